// Threads for work that blocks (the HTTP server's blocking handlers and streamed replies):
// started as tasks need them, up to a limit, and kept until the pool stops; tasks beyond the
// running ones wait in a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::http {

class WorkerPool {
 public:
  // Starts one thread running `body`; may throw (std::system_error) when no thread can be made.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  WorkerPool(int maxThreads, size_t maxQueued, ThreadStarter starter = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false (the task is dropped, nothing thrown) when the pool is stopping,
  // when `maxQueued` tasks already wait, or when no thread runs and none can be started.
  bool submit(std::function<void()> task);
  // Lets running tasks finish, drops queued ones, joins the threads. Idempotent. Called from
  // a task of the pool, it joins the others and the destructor joins the caller's own
  // (the pool is never destroyed from one of its own tasks).
  void stop();

 private:
  void loop();

  const size_t maxThreads_;
  const size_t maxQueued_;
  ThreadStarter starter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane::http
