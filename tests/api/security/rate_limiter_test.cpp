#include "api/security/rate_limiter.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/thread_count.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>(std::chrono::steady_clock::now());
  RateLimiterOptions options() const {
    RateLimiterOptions opts;
    opts.clock = [now = now] { return *now; };
    return opts;
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

TEST(RateLimiterTest, BurstThenRefillAtTheRate) {
  ManualClock clock;
  RateLimiter limiter(100, 1000, 10, clock.options());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", "anonymous")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1", "anonymous"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1", "anonymous"));  // a failed attempt takes nothing...
  clock.advance(9ms);
  EXPECT_FALSE(limiter.Allow("10.0.0.1", "anonymous"));  // ...and 0.9 tokens are not a token
  clock.advance(1ms);
  EXPECT_TRUE(limiter.Allow("10.0.0.1", "anonymous"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1", "anonymous"));
  // Another address has a bucket of its own; a long pause refills only up to the capacity.
  EXPECT_TRUE(limiter.Allow("10.0.0.2", "anonymous"));
  clock.advance(1h);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", "anonymous")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1", "anonymous"));
}

TEST(RateLimiterTest, PerUserBucketsOnlyForNamedIdentities) {
  ManualClock clock;
  RateLimiter limiter(1000, 1000, 10, clock.options());
  EXPECT_TRUE(limiter.Allow("10.0.0.1", "anonymous"));
  EXPECT_EQ(limiter.IPLimiterCount(), 1u);
  EXPECT_EQ(limiter.UserLimiterCount(), 0u);

  // User 7 spends its ten tokens from two addresses; the eleventh is refused and the
  // address's token stays taken.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow(i < 5 ? "10.0.0.2" : "10.0.0.3", "7")) << i;
  EXPECT_EQ(limiter.UserLimiterCount(), 1u);
  EXPECT_FALSE(limiter.Allow("10.0.0.4", "7"));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.4", "anonymous")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.4", "anonymous"));
}

TEST(RateLimiterTest, CleanupEmptiesOnlyTablesAboveTheThreshold) {
  ManualClock clock;
  RateLimiter limiter(100, 1000, 10, clock.options());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.Allow("a" + std::to_string(i), std::to_string(i)));
  limiter.Cleanup();
  EXPECT_EQ(limiter.IPLimiterCount(), 1000u);
  EXPECT_EQ(limiter.UserLimiterCount(), 1000u);

  ASSERT_TRUE(limiter.Allow("one more", "anonymous"));
  limiter.Cleanup();
  EXPECT_EQ(limiter.IPLimiterCount(), 0u);
  EXPECT_EQ(limiter.UserLimiterCount(), 1000u);
}

TEST(RateLimiterTest, TableStaysBoundedBetweenCleanups) {
  ManualClock clock;
  RateLimiterOptions opts = clock.options();
  opts.maxBuckets = 50;
  RateLimiter limiter(100, 1000, 10, opts);
  // A busy client keeps its partly used bucket while full (idle) buckets make room.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Allow("busy", "anonymous"));
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(limiter.Allow("idle" + std::to_string(i), "anonymous"));
  clock.advance(20ms);  // refills the idle buckets, not "busy" (5 tokens need 50 ms)
  ASSERT_TRUE(limiter.Allow("newcomer", "anonymous"));
  EXPECT_EQ(limiter.IPLimiterCount(), 2u);  // "busy" and the newcomer; the idle ones are gone
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(limiter.Allow("busy", "anonymous")) << i;
  EXPECT_FALSE(limiter.Allow("busy", "anonymous"));

  // When every bucket is in use, the table is emptied rather than grown.
  for (int i = 0; i < 200; ++i) {
    std::string address = "new" + std::to_string(i);
    ASSERT_TRUE(limiter.Allow(address, "anonymous"));
    ASSERT_TRUE(limiter.Allow(address, "anonymous"));  // used: not full any more
    ASSERT_LE(limiter.IPLimiterCount(), 50u);
  }
}

TEST(RateLimiterTest, CleanupThreadRunsAndStopsPromptly) {
  RateLimiterOptions opts;
  opts.cleanupInterval = 5ms;
  RateLimiter limiter(100, 1000, 10, opts);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(limiter.Allow("a" + std::to_string(i), "anonymous"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (limiter.IPLimiterCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(limiter.IPLimiterCount(), 0u);

  // With the product's five-minute interval, Stop and destruction end the thread at once.
  limiter.Stop();
  for (int i = 0; i < 500 && orvane::testing::threadsNamed("rate-cleanup") > 0; ++i) std::this_thread::sleep_for(1ms);
  const size_t before = orvane::testing::threadCount();
  auto started = std::chrono::steady_clock::now();
  {
    RateLimiter slow(100, 1000, 10);
    EXPECT_EQ(orvane::testing::threadsNamed("rate-cleanup"), 1u);
    slow.Stop();
    slow.Stop();
    EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, 5s), before);
  }
  {
    RateLimiter dropped(100, 1000, 10);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, 5s), before);
}

}  // namespace
}  // namespace orvane::api
