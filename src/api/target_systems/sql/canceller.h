// Runs a cancel action on a thread of its own when a context ends while a statement runs,
// and waits for that thread before the statement's call returns, so the action never
// reaches a later statement of the same connection.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "platform/core/context.h"

namespace orvane::api::target_systems::sql {

class Canceller {
 public:
  Canceller(const Context& ctx, std::function<void()> action) : action_(std::move(action)) {
    reg_ = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      fired_ = true;
      thread_ = std::thread(action_);
    });
  }
  ~Canceller() { finish(); }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Stops watching the context and waits for a cancel action under way; true when one ran.
  bool finish() {
    reg_ = Context::Registration();
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::function<void()> action_;
  std::mutex mu_;
  bool fired_ = false;
  std::thread thread_;
  Context::Registration reg_;
};

}  // namespace orvane::api::target_systems::sql
