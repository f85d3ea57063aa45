// Background tasks of the MCP services (installations, server processes, periodic passes):
// each runs on a thread of its own, detached from the request that started it; the owner
// cancels their context and waits for all of them when it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/core/context.h"

namespace orvane::api {

class MCPTasks {
 public:
  MCPTasks() {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~MCPTasks() { stopAll(); }
  MCPTasks(const MCPTasks&) = delete;
  MCPTasks& operator=(const MCPTasks&) = delete;

  // Ends when the owner goes; the tasks' commands and waits honour it.
  const Context& context() const { return ctx_; }

  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      --active_;
      cv_.notify_all();  // under the lock: the owner may be gone once it is released
    }).detach();
  }

  void stopAll() {
    cancel_();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
  }

  // Runs `pass` every `period` until the owner goes; the first run comes one period after.
  void every(std::chrono::nanoseconds period, std::function<void()> pass) {
    spawn([this, period, pass = std::move(pass)] {
      while (!ctx_.sleepFor(period)) pass();
    });
  }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace orvane::api
