// Background tasks of the MCP services (installations, server processes, periodic passes),
// owned by the service that starts them: each task runs on a named thread of its own,
// detached from the request that started it, and periodic passes run on the service's
// timer. The owner cancels their context and joins every one of them when it goes.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/timer.h"

namespace orvane::api {

class MCPTasks {
 public:
  // `name` names the threads (at most 15 bytes, as /proc shows them).
  explicit MCPTasks(std::string name = "mcp-task") : name_(std::move(name)), timer_(name_) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~MCPTasks() { stopAll(); }
  MCPTasks(const MCPTasks&) = delete;
  MCPTasks& operator=(const MCPTasks&) = delete;

  // Ends when the owner goes; the tasks' commands and waits honour it.
  const Context& context() const { return ctx_; }

  // Runs `fn` on a thread of its own; threads of tasks that have ended are joined here.
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    joinEndedLocked();
    if (stopping_) return;
    tasks_.emplace_back();
    Task& task = tasks_.back();
    task.thread = std::thread([this, &task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes while the owner is still there
      std::lock_guard l(mu_);
      task.ended = true;
    });
    pthread_setname_np(task.thread.native_handle(), name_.substr(0, 15).c_str());
  }

  // Cancels the context, ends the periodic passes and joins every task. Idempotent.
  void stopAll() {
    cancel_();
    timer_.stop();  // waits for a pass under way
    std::list<Task> joining;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      joining.swap(tasks_);
    }
    for (auto& t : joining) {
      if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    }
  }

  // Runs `pass` every `period` on the owner's timer until the owner goes; the first run
  // comes one period after.
  void every(std::chrono::nanoseconds period, std::function<void()> pass) {
    timer_.every(period, [this, pass = std::move(pass)] {
      if (!ctx_.done()) pass();
    });
  }

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };
  void joinEndedLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      // It has set its flag under this lock as its last step: the join is at once.
      it->thread.join();
      it = tasks_.erase(it);
    }
  }

  std::string name_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopping_ = false;
  Timer timer_;
};

}  // namespace orvane::api
