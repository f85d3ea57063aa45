#include "platform/http/worker_pool.h"

#include <exception>

namespace orvane::http {

WorkerPool::WorkerPool(int maxThreads, size_t maxQueued, ThreadStarter starter)
    : maxThreads_(maxThreads < 1 ? 1 : static_cast<size_t>(maxThreads)),
      maxQueued_(maxQueued < 1 ? 1 : maxQueued),
      starter_(std::move(starter)) {
  if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

WorkerPool::~WorkerPool() {
  stop();
  // What is left is a thread whose task stopped the pool; it has nothing more to run.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  // Tasks that an idle thread will take at once do not count as waiting.
  const size_t waiting = queue_.size() >= idle_ ? queue_.size() - idle_ : 0;
  if (waiting >= maxQueued_) return false;
  if (queue_.size() >= idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.push_back(starter_([this] { loop(); }));
    } catch (const std::exception&) {
      // No thread now: a running one takes the task later, if there is one.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  const bool wake = idle_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();  // outside the lock, so that the woken thread need not wait for it
  return true;
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    // A task that stops the pool runs on one of its threads: that thread stays in the pool
    // (it ends once the task returns) and the destructor joins it.
    const auto me = std::this_thread::get_id();
    for (auto& t : threads_) {
      if (t.get_id() != me) threads.push_back(std::move(t));
    }
    std::erase_if(threads_, [](const std::thread& t) { return !t.joinable(); });
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the thread.
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace orvane::http
