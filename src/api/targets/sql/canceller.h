// Runs a cancel action on a thread of its own when a context ends while a statement runs,
// and again every 200 ms until the statement's call is over (a first request may reach the
// server before the statement has started there). The call waits for that thread before it
// returns, so no action reaches a later statement; a connection on which one ran is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/core/context.h"

namespace orvane::api::targets::sql {

class Canceller {
 public:
  Canceller(const Context& ctx, std::function<void()> action) : action_(std::move(action)) {
    reg_ = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      fired_ = true;
      thread_ = std::thread([this] {
        std::unique_lock repeat(repeatMu_);
        do {
          repeat.unlock();
          action_();
          repeat.lock();
        } while (!over_.wait_for(repeat, std::chrono::milliseconds(200), [this] { return finished_; }));
      });
    });
  }
  ~Canceller() { finish(); }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Stops watching the context and ends the cancel thread; true when an action ran.
  bool finish() {
    reg_ = Context::Registration();
    {
      std::lock_guard lock(repeatMu_);
      finished_ = true;
    }
    over_.notify_all();
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::function<void()> action_;
  std::mutex mu_;  // fired_ and thread_
  bool fired_ = false;
  std::thread thread_;
  std::mutex repeatMu_;
  std::condition_variable over_;
  bool finished_ = false;
  Context::Registration reg_;
};

}  // namespace orvane::api::targets::sql
