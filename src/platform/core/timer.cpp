#include "platform/core/timer.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace orvane {

namespace {

// The holds of `holdThreads` and the timers waiting for their release. Taken before a
// timer's own lock.
struct Holds {
  std::mutex mu;
  int count = 0;
  std::vector<Timer*> waiting;
};

Holds& holds() {
  static Holds* h = new Holds();  // never destroyed: timers may outlive static objects
  return *h;
}

}  // namespace

Timer::~Timer() { stop(); }

void Timer::holdThreads() {
  std::lock_guard lock(holds().mu);
  ++holds().count;
}

void Timer::releaseThreads() {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  if (h.count == 0 || --h.count > 0) return;
  // Under the holds' lock, so that no waiting timer is stopped (and freed) meanwhile.
  for (Timer* t : h.waiting) {
    std::lock_guard own(t->mu_);
    t->makeThreadLocked();
  }
  h.waiting.clear();
}

void Timer::makeThreadLocked() {
  starting_ = false;
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
  if (!threadName_.empty()) pthread_setname_np(thread_.native_handle(), threadName_.substr(0, 15).c_str());
}

void Timer::startThread() {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  if (h.count > 0) {
    h.waiting.push_back(this);
    return;
  }
  std::lock_guard own(mu_);
  makeThreadLocked();
}

Timer::JobId Timer::every(Clock::duration interval, std::function<void()> fn) {
  interval = std::max<Clock::duration>(interval, std::chrono::nanoseconds(1));
  return schedule(Job{interval, Clock::now() + interval, std::move(fn), false});
}

Timer::JobId Timer::after(Clock::duration delay, std::function<void()> fn) {
  return schedule(Job{Clock::duration::zero(), Clock::now() + delay, std::move(fn), true});
}

Timer::JobId Timer::schedule(Job job) {
  JobId id = 0;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = nextId_++;
    jobs_.emplace(id, std::move(job));
    start = !thread_.joinable() && !starting_;
    starting_ = starting_ || start;
    cv_.notify_all();
  }
  if (start) startThread();
  return id;
}

void Timer::cancel(JobId id) {
  // No job has id 0 (what a stopped timer gives); waiting for "not running 0" would last
  // as long as no job runs.
  if (id == 0) return;
  std::unique_lock lock(mu_);
  jobs_.erase(id);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  cv_.wait(lock, [&] { return runningJob_ != id; });
}

void Timer::stop() {
  {
    Holds& h = holds();
    std::lock_guard held(h.mu);
    std::erase(h.waiting, this);
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t Timer::jobs() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool Timer::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void Timer::loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      continue;
    }
    auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const auto now = Clock::now();
    if (next->second.due > now) {
      // A copy: the job may be cancelled (and its entry freed) while this waits.
      const Clock::time_point due = next->second.due;
      cv_.wait_until(lock, due);
      continue;
    }
    Job& job = next->second;
    const JobId id = next->first;
    auto fn = job.fn;  // the job may be cancelled while it runs
    if (job.once) {
      jobs_.erase(next);
    } else {
      job.due += job.interval;
      if (job.due <= now) job.due = now + job.interval;
    }
    runningJob_ = id;
    lock.unlock();
    fn();
    lock.lock();
    runningJob_ = 0;
    cv_.notify_all();
  }
}

}  // namespace orvane
