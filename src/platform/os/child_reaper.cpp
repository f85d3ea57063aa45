/*
 * Polls watched children from one repeating timer job: the first watch starts it, and a sweep that
 * leaves the list empty cancels it. mu_ guards the list, the job's id and the stopped flag. A
 * sweep gathers the callbacks of ended children under the lock and runs them after releasing it,
 * so that a callback can call watch.
 */
#include "platform/os/child_reaper.h"

#include <utility>

namespace orvane {

ChildReaper::ChildReaper(std::string threadName, Timer::Clock::duration every)
    : every_(every), timer_(std::move(threadName)) {}

ChildReaper::~ChildReaper() { stop(); }

void ChildReaper::watch(std::unique_ptr<ChildProcess> child, OnEnd onEnd) {
  if (!child) return;
  std::lock_guard lock(mu_);
  if (stopped_) {
    child->release();
    return;
  }
  children_.push_back({std::move(child), std::move(onEnd)});
  if (job_ == 0) job_ = timer_.every(every_, [this] { sweep(); });
}

void ChildReaper::sweep() {
  std::vector<std::pair<OnEnd, ProcessResult>> ended;
  {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [&](Watched& w) {
      auto status = w.child->poll();
      if (!status) return false;
      ProcessResult r;
      r.waitStatus = *status;
      if (w.onEnd) ended.emplace_back(std::move(w.onEnd), r);
      return true;
    });
    if (children_.empty() && job_ != 0) {
      timer_.cancel(job_);  // from inside the job: ends the repetition only
      job_ = 0;
    }
  }
  for (auto& [onEnd, result] : ended) onEnd(result);
}

void ChildReaper::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Called without mu_ held: a sweep under way needs that lock to finish, and this call waits for
  // the sweep.
  timer_.stop();  // a sweep under way finishes first
  std::lock_guard lock(mu_);
  for (auto& w : children_) w.child->release();
  children_.clear();
  job_ = 0;
}

size_t ChildReaper::watching() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

}  // namespace orvane
