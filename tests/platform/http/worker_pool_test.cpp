#include "platform/http/worker_pool.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <system_error>

#include "support/thread_count.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// A pool that cannot start a thread reports it instead of throwing (the server answers 503).
TEST(WorkerPoolTest, NoThreadMeansNoTaskAndNoThrow) {
  WorkerPool pool(4, 16, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  pool.stop();
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, RunningThreadsTakeTasksWhenNoMoreCanStart) {
  std::atomic<int> started{0};
  WorkerPool pool(4, 16, [&](std::function<void()> body) {
    if (started++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::atomic<int> done{0};
  EXPECT_TRUE(pool.submit([&] {
    open.wait();
    ++done;
  }));
  EXPECT_TRUE(pool.submit([&] { ++done; }));  // no second thread: it waits for the first
  gate.set_value();
  for (int i = 0; i < 500 && done.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkerPoolTest, QueueIsBounded) {
  WorkerPool pool(1, 2);
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::promise<void> running;
  EXPECT_TRUE(pool.submit([&] {
    running.set_value();
    open.wait();
  }));
  running.get_future().wait();
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_TRUE(pool.submit([] {}));
  EXPECT_FALSE(pool.submit([] {}));
  gate.set_value();
  pool.stop();
  EXPECT_FALSE(pool.submit([] {}));  // stopped
}

// A task may stop its own pool: the other threads are joined at once, the task's own thread
// once it has returned, by the destructor; no thread of the pool outlives it.
TEST(WorkerPoolTest, ATaskThatStopsItsPoolLeavesNoThreadBehind) {
  const size_t before = orvane::testing::threadCount();
  {
    WorkerPool pool(3, 8);
    std::promise<void> othersRunning[2];
    std::promise<void> release;
    auto open = release.get_future().share();
    std::atomic<int> othersDone{0};
    for (auto& p : othersRunning) {
      ASSERT_TRUE(pool.submit([&p, open, &othersDone] {
        p.set_value();
        open.wait();
        ++othersDone;
      }));
    }
    for (auto& p : othersRunning) p.get_future().wait();
    std::promise<void> stopped;
    ASSERT_TRUE(pool.submit([&] {
      release.set_value();
      pool.stop();  // joins the two others, not itself
      stopped.set_value();
    }));
    stopped.get_future().wait();
    EXPECT_EQ(othersDone.load(), 2);
    EXPECT_FALSE(pool.submit([] {}));
  }
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, 5s), before);
}

}  // namespace
}  // namespace orvane::http
