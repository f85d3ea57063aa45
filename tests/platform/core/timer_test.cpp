#include "platform/core/timer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <gtest/gtest.h>
#include <thread>

#include "support/thread_count.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TimerTest, JobsRepeatOnOneThreadUntilCancelledAndStopEndsTheThread) {
  const size_t before = testing::threadCount();
  Timer timer;
  EXPECT_FALSE(timer.running());  // no thread before the first job
  timer.cancel(0);                // unknown ids do nothing, before the first job too
  std::atomic<int> a{0}, b{0};
  std::atomic<std::thread::id> threadA, threadB;
  auto jobA = timer.every(2ms, [&] {
    threadA = std::this_thread::get_id();
    ++a;
  });
  timer.every(3ms, [&] {
    threadB = std::this_thread::get_id();
    ++b;
  });
  ASSERT_TRUE(waitFor([&] { return a >= 3 && b >= 3; }));
  EXPECT_EQ(threadA.load(), threadB.load());
  EXPECT_EQ(testing::threadCount(), before + 1);

  timer.cancel(jobA);
  const int after = a;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a, after);  // a cancelled job never runs again
  EXPECT_EQ(timer.jobs(), 1u);

  timer.stop();
  timer.stop();
  EXPECT_EQ(testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);  // an ended thread leaves /proc soon after its join
  EXPECT_EQ(timer.every(1ms, [] {}), 0u);  // a stopped timer takes no more jobs
  timer.cancel(timer.after(1ms, [] {}));  // cancelling what it gave instead returns at once
}

// Held threads: a timer made meanwhile gets its thread (and runs its jobs) at the last
// release; one stopped or destroyed meanwhile gets none, and holds are counted.
TEST(TimerTest, TimersMadeWhileThreadsAreHeldStartAtTheLastRelease) {
  const size_t before = testing::threadCount();
  std::atomic<int> ran{0};
  Timer::holdThreads();
  Timer::holdThreads();
  Timer held("held-timer");
  held.after(0ms, [&] { ++ran; });
  held.every(1ms, [&] { ++ran; });
  auto gone = std::make_unique<Timer>();
  gone->after(0ms, [&] { ran += 100; });
  Timer stopped;
  stopped.after(0ms, [&] { ran += 100; });
  stopped.stop();
  gone.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(held.running());
  EXPECT_EQ(testing::threadCount(), before);

  Timer::releaseThreads();  // one hold left
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(held.running());
  Timer::releaseThreads();
  ASSERT_TRUE(waitFor([&] { return ran >= 3; }));
  EXPECT_TRUE(held.running());
  EXPECT_LT(ran, 100);  // the stopped and destroyed timers never ran
  EXPECT_FALSE(stopped.running());
  Timer::releaseThreads();  // more releases than holds do nothing
  held.stop();
  EXPECT_EQ(testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);
}

TEST(TimerTest, CancelWaitsForARunUnderWay) {
  Timer timer;
  std::atomic<bool> inside{false}, finished{false};
  auto job = timer.every(1ms, [&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  timer.cancel(job);
  EXPECT_TRUE(finished);
}

TEST(TimerTest, AJobMayCancelItself) {
  Timer timer;
  std::atomic<int> runs{0};
  Timer::JobId self = 0;
  std::atomic<bool> ready{false};
  self = timer.every(1ms, [&] {
    while (!ready) std::this_thread::yield();
    ++runs;
    timer.cancel(self);
  });
  ready = true;
  ASSERT_TRUE(waitFor([&] { return timer.jobs() == 0; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 1);
}

TEST(TimerTest, OneShotJobsRunOnceInTheOrderTheyAreDueAndCanBeCancelled) {
  Timer timer;
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  timer.after(30ms, record(3));
  timer.after(0ms, record(1));
  const auto dropped = timer.after(20ms, record(99));
  timer.after(10ms, record(2));
  timer.cancel(dropped);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(timer.jobs(), 0u);  // a one-shot job leaves the queue when it runs
  std::this_thread::sleep_for(40ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace orvane
