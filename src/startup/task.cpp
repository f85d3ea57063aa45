/*
 * Runs a body on its own thread and lets another thread wait for its end under a context, with
 * ended_, guarded by mu_, as the signal between them.
 */
#include <pthread.h>

#include "startup/startup.h"

namespace orvane::startup {

StartupTask::~StartupTask() {
  if (thread_.joinable()) thread_.join();
}

void StartupTask::start(const std::string& name, std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)]() mutable {
    body();
    // Frees what the body captured before ended_ is set, so join never returns true while those
    // captures live.
    body = nullptr;
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

bool StartupTask::join(const Context& ctx) {
  if (!thread_.joinable()) return true;
  {
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || ctx.done(); });
    if (!ended_) return false;
  }
  thread_.join();
  return true;
}

}  // namespace orvane::startup
