#include "platform/core/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <set>
#include <unordered_map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace orvane {

const Error& contextCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& deadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

namespace {
class DeadlineTimer;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  std::string key;
  std::any value;
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // Callbacks waiting for the end; each entry can be removed by its registration.
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  // Link to the parent's callback list, undone when this context ends or goes away.
  std::shared_ptr<Context::Registration::Impl> parentLink;
  // The callback being run by `finish` (0: none) and the thread running it.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  // This context's entry with the deadline thread (0: none).
  uint64_t timerId = 0;

  ~State();
  void finish(const Error& why);
  Error currentErr();
};

struct Context::Registration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
  // Unregisters the callback; when it is running on another thread right now, waits for
  // it to return, so that nothing it uses is freed under it.
  void remove() {
    if (auto s = state.lock()) {
      std::unique_lock<std::mutex> lk(s->mu);
      s->callbacks.remove_if([&](auto& p) { return p.first == id; });
      const auto me = std::this_thread::get_id();
      s->cv.wait(lk, [&] { return s->runningId != id || s->runningThread == me; });
    }
  }
};

Context::Registration::Registration(Registration&& o) noexcept : impl_(std::move(o.impl_)) {}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->remove();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Registration::~Registration() {
  if (impl_) impl_->remove();
}

namespace {

// One thread serves every deadline: it sleeps until the earliest one and ends that context.
// A context that ends early or goes away takes its entry out, so pending deadlines cost
// memory only while their contexts live. The thread runs only while a deadline is pending:
// it ends when the last entry is gone, and the next deadline starts it again (joining the
// one that ended), so an idle process keeps no thread for its deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: it must outlive every context, and no destructor runs at exit.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  uint64_t add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lk(mu_);
    const uint64_t id = nextId_++;
    queue_.emplace(when, id);
    states_.emplace(id, Entry{when, std::move(s)});
    if (!running_) {
      // The thread that ended let go of the lock for good before it returned: joining it
      // here waits for nothing of ours.
      if (thread_.joinable()) thread_.join();
      thread_ = std::thread([this] { run(); });
      pthread_setname_np(thread_.native_handle(), "ctx-deadline");
      running_ = true;
    }
    cv_.notify_one();
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return;
    queue_.erase({it->second.when, id});
    states_.erase(it);
    if (queue_.empty()) cv_.notify_one();  // the thread ends now rather than at that deadline
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
  };

  DeadlineTimer() = default;
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      const auto [when, id] = *queue_.begin();
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = states_.find(id);
      std::shared_ptr<Context::State> s = it->second.state.lock();
      states_.erase(it);
      if (s) {
        lk.unlock();
        s->finish(deadlineExceeded());
        s.reset();  // may destroy the context, which takes this lock
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Context::Clock::time_point, uint64_t>> queue_;
  std::unordered_map<uint64_t, Entry> states_;
  uint64_t nextId_ = 1;
  std::thread thread_;
  bool running_ = false;  // thread_ runs and will look at the queue again
};

}  // namespace

Context::State::~State() {
  // A context dropped without being cancelled leaves nothing behind in its parent or the
  // deadline thread.
  if (parentLink) parentLink->remove();
  if (timerId) DeadlineTimer::instance().remove(timerId);
}

void Context::State::finish(const Error& why) {
  std::shared_ptr<Context::Registration::Impl> link;
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (err) return;
    err = why;
    link = std::move(parentLink);
    timer = timerId;
    timerId = 0;
  }
  cv.notify_all();
  if (link) link->remove();
  if (timer) DeadlineTimer::instance().remove(timer);
  // Callbacks are taken one at a time, so that a registration dropped before its turn
  // keeps its callback from running at all.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (callbacks.empty()) break;
      runningId = callbacks.front().first;
      runningThread = std::this_thread::get_id();
      fn = std::move(callbacks.front().second);
      callbacks.pop_front();
    }
    fn();
    fn = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu);
      runningId = 0;
    }
    cv.notify_all();
  }
}

Error Context::State::currentErr() {
  std::lock_guard<std::mutex> lk(mu);
  return err;
}

Context::Context() = default;

static std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  return s;
}

// Finds the nearest ancestor (or self) that can end; values-only layers never end on their own.
static std::shared_ptr<Context::State> nearestCancellable(std::shared_ptr<Context::State> s) {
  while (s && !s->cancellable) s = s->parent;
  return s;
}

static void linkToParent(const std::shared_ptr<Context::State>& child) {
  auto p = nearestCancellable(child->parent);
  if (!p) return;
  std::weak_ptr<Context::State> weakChild = child;
  std::unique_lock<std::mutex> lk(p->mu);
  if (p->err) {
    Error why = p->err;
    lk.unlock();
    child->finish(why);
    return;
  }
  uint64_t id = p->nextId++;
  p->callbacks.emplace_back(id, [weakChild, p = std::weak_ptr<Context::State>(p)] {
    auto c = weakChild.lock();
    auto parent = p.lock();
    if (c && parent) c->finish(parent->currentErr());
  });
  auto impl = std::make_shared<Context::Registration::Impl>();
  impl->state = p;
  impl->id = id;
  lk.unlock();
  std::lock_guard<std::mutex> clk(child->mu);
  child->parentLink = impl;
}

std::pair<Context, Context::CancelFunc> Context::withCancel(const Context& parent) {
  auto s = newChild(parent.state_);
  linkToParent(s);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->finish(contextCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel] = withCancel(parent);
  ctx.state_->deadline = t;
  const auto inherited = parent.deadline();
  if (Clock::now() >= t) {
    ctx.state_->finish(deadlineExceeded());
  } else if (!inherited || *inherited > t) {  // an earlier parent deadline ends it anyway
    const uint64_t id = DeadlineTimer::instance().add(t, ctx.state_);
    std::unique_lock<std::mutex> lk(ctx.state_->mu);
    if (ctx.state_->err) {
      lk.unlock();
      DeadlineTimer::instance().remove(id);  // ended meanwhile
    } else {
      ctx.state_->timerId = id;
    }
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

Context Context::withValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

Error Context::err() const {
  auto s = nearestCancellable(state_);
  return s ? s->currentErr() : Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> best;
  for (auto s = state_; s; s = s->parent) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

std::any Context::value(const std::string& key) const {
  for (auto s = state_; s; s = s->parent) {
    if (!s->cancellable && s->key == key && s->value.has_value()) return s->value;
  }
  return {};
}

Error Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  auto s = nearestCancellable(state_);
  if (!s) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock<std::mutex> lk(s->mu);
  s->cv.wait_until(lk, until, [&] { return static_cast<bool>(s->err); });
  return s->err;
}

void Context::waitUntilDone() const {
  auto s = nearestCancellable(state_);
  if (!s) return;
  std::unique_lock<std::mutex> lk(s->mu);
  s->cv.wait(lk, [&] { return static_cast<bool>(s->err); });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  auto s = nearestCancellable(state_);
  if (!s) return reg;
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->err) {
    lk.unlock();
    fn();
    return reg;
  }
  uint64_t id = s->nextId++;
  s->callbacks.emplace_back(id, std::move(fn));
  reg.impl_ = std::make_shared<Registration::Impl>();
  reg.impl_->state = s;
  reg.impl_->id = id;
  return reg;
}

}  // namespace orvane
