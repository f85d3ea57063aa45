/*
 * Tests the performance helpers: a size-limited cache with expiry, a query planner with a
 * slow-query log, a bounded connection pool, and the manager that reports on them together. Most
 * cache rules run on a clock the test moves by hand, while the sweep thread and the pool use real
 * time with generous upper bounds. Many checks read log lines, so a LogCapture is opened just
 * before the action whose lines it should hold, and its scope ends before the next one opens where
 * both need a fresh start.
 */
#include "api/ops/performance_cache.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "inference/log_capture.h"
#include "support/thread_count.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;

// A cache on a clock the test moves.
struct ClockedCache {
  // Declared before the cache, whose clock reads it through the captured pointer. That capture
  // also means the struct must stay where it was built.
  Time now = Time::fromUnix(1700000000);
  // Holds three entries with a default lifetime of 30 minutes. The hour between sweeps keeps the
  // background thread out of these tests, so entries disappear only through calls the test makes.
  CacheManager cache{3, 30min, CacheOptions{.sweepInterval = 1h, .clock = [this] { return now; }}};
  void advance(std::chrono::nanoseconds d) { now = now.add(d); }
};

TEST(CacheManagerTest, StoresWithTheDefaultLifetimeAndLogsIt) {
  ClockedCache c;
  LogCapture log;
  // A lifetime of zero selects the cache's default, shown as 30m0s in the log line.
  ASSERT_FALSE(c.cache.Set("k", Json{{"a", 1}}, 0ns));
  ASSERT_FALSE(c.cache.Set("short", "v", 1500ms));
  auto lines = log.lines();
  // The size is the length of the value written as JSON: {"a":1} takes 7 bytes and "v" with its
  // quotes takes 3, which makes the total of 10 below.
  EXPECT_EQ(lines[0], "Cache: Stored key k (size: 7 bytes, TTL: 30m0s)");
  EXPECT_EQ(lines[1], "Cache: Stored key short (size: 3 bytes, TTL: 1.5s)");
  auto stats = c.cache.GetStats();
  EXPECT_EQ(stats.TotalEntries, 2);
  EXPECT_EQ(stats.TotalSize, 10);
}

TEST(CacheManagerTest, ExpiryAtTheInstantIsStillAHit) {
  ClockedCache c;
  c.cache.Set("k", "v", 10s);
  c.advance(10s);
  EXPECT_EQ(c.cache.Get("k"), Json("v"));  // at its expiry instant: valid
  c.advance(1ns);
  EXPECT_EQ(c.cache.Get("k"), std::nullopt);  // past it: removed
  // The failed Get itself dropped the entry, as no sweep has run.
  EXPECT_EQ(c.cache.GetStats().TotalEntries, 0);
  EXPECT_EQ(c.cache.Get("never"), std::nullopt);
}

TEST(CacheManagerTest, AFullCacheEvictsTheLeastRecentlyUsed) {
  ClockedCache c;
  c.cache.Set("a", 1, 0ns);
  // Each step gives the entries distinct access times, so the eviction order is certain: "a" at 0
  // s, "b" at 1 s, "c" at 2 s.
  c.advance(1s);
  c.cache.Set("b", 2, 0ns);
  c.advance(1s);
  c.cache.Set("c", 3, 0ns);
  c.advance(1s);
  ASSERT_TRUE(c.cache.Get("a"));  // "a" is now the most recently used
  c.advance(1s);
  {
    LogCapture log;
    c.cache.Set("d", 4, 0ns);
    // The read at 3 s moved "a" ahead, which leaves "b", last used at 1 s, as the oldest.
    EXPECT_EQ(log.lines()[0], "Cache: Evicted LRU entry b");
  }
  EXPECT_FALSE(c.cache.Get("b"));
  EXPECT_EQ(c.cache.GetStats().TotalEntries, 3);
  // Storing over an existing key of a full cache evicts too: here the oldest, "c".
  c.advance(1s);
  c.cache.Set("a", 5, 0ns);
  EXPECT_FALSE(c.cache.Get("c"));
  // Three entries less the evicted "c"; "a" was replaced, not added.
  EXPECT_EQ(c.cache.GetStats().TotalEntries, 2);
  EXPECT_EQ(c.cache.Get("a"), Json(5));
}

TEST(CacheManagerTest, SweepRemovesOnlyExpiredEntriesAndClearAlwaysLogs) {
  ClockedCache c;
  c.cache.Set("old", 1, 1s);
  c.cache.Set("edge", 2, 2s);
  c.cache.Set("new", 3, 1h);
  c.advance(2s);
  {
    LogCapture log;
    c.cache.Sweep();
    // After two seconds "old" is past its one-second life, but "edge" is exactly at its expiry
    // instant and still counts as valid.
    EXPECT_EQ(log.lines()[0], "Cache: Cleaned up 1 expired entries");
  }
  EXPECT_EQ(c.cache.GetStats().TotalEntries, 2);
  {
    LogCapture log;
    c.cache.Sweep();  // nothing expired: no line
    EXPECT_TRUE(log.lines().empty());
  }
  c.cache.Get("new");
  c.cache.Get("new");
  auto stats = c.cache.GetStats();
  // Two reads of "new" spread over the two remaining entries: 2 / 2.
  EXPECT_EQ(stats.AverageAccess, 1.0);
  EXPECT_EQ(stats.TotalHits, 0);  // the cache keeps no counters
  LogCapture log;
  c.cache.Clear();
  c.cache.Clear();
  auto lines = log.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"Cache: All entries cleared", "Cache: All entries cleared"}));
  // A result of 0 means the text starts with this prefix. The value of last_cleanup is left out of
  // the comparison.
  EXPECT_EQ(json::write(toJson(c.cache.GetStats())).rfind(
                R"({"total_entries":0,"total_size":0,"hit_rate":0,"miss_rate":0,"total_hits":0,"total_misses":0,"eviction_count":0,"cleanup_count":0,"average_access":0,"last_cleanup":")",
                0),
            0u);
}

TEST(CacheManagerTest, TheSweepRunsOnItsOwnThreadUntilStop) {
  const size_t before = orvane::testing::threadCount();
  Time now = Time::fromUnix(1700000000);
  // Atomic because the sweep thread reads it through the clock while the test sets it. The clock
  // captures by reference, so both variables are declared before the cache and outlive it.
  std::atomic<bool> late{false};
  CacheManager cache(10, 1s, {.sweepInterval = 2ms, .clock = [&] { return late ? now.add(1h) : now; }});
  cache.Set("k", 1, 0ns);
  late = true;
  // Polls the statistics and not Get, which would remove the expired entry itself and hide whether
  // the sweep did.
  for (int i = 0; i < 2000 && cache.GetStats().TotalEntries > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cache.GetStats().TotalEntries, 0);
  EXPECT_EQ(orvane::testing::threadCount(), before + 1);
  EXPECT_TRUE(cache.Stop());
  // The first Stop ends the thread and returns true; a repeated call has nothing to end and
  // returns false.
  EXPECT_FALSE(cache.Stop());
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);  // an ended thread leaves /proc soon after its join
}

TEST(QueryOptimizerTest, PlansAndSlowQueries) {
  QueryOptimizer q(100ms);
  struct Case {
    size_t length;
    std::chrono::milliseconds want;
  } cases[] = {{0, 10ms}, {100, 10ms}, {101, 15ms}, {500, 15ms}, {501, 25ms}};
  // The estimate rises only above a boundary: 100 characters still cost 10 ms and 101 cost 15, 500
  // still cost 15 and 501 cost 25.
  for (const auto& c : cases) {
    EXPECT_EQ(q.OptimizeQuery(std::string(c.length, 'q'), Json())->EstimatedTime, c.want) << c.length;
  }
  auto plan = *q.OptimizeQuery("abc", Json::array({1}));
  // The key is the query text in hexadecimal: a, b and c are 61, 62 and 63.
  EXPECT_EQ(plan.CacheKey, "query_616263");
  EXPECT_EQ(plan.OptimizedSQL, "abc");
  EXPECT_EQ(plan.IndexHints, std::vector<std::string>{"Consider adding index on frequently queried columns"});
  EXPECT_TRUE(q.OptimizeQuery("", Json())->IndexHints.empty());

  EXPECT_TRUE(q.GetSlowQueries(0).empty());
  // Just under the 100 ms threshold, so it is not kept. The loop below records at exactly 100 ms,
  // which is enough.
  q.RecordSlowQuery("fast", 99ms, Json());
  EXPECT_EQ(q.SlowQueryCount(), 0u);
  {
    LogCapture log;
    q.RecordSlowQuery("select 1", 1500ms, Json::array({"p"}));
    EXPECT_EQ(log.lines()[0], "Query Optimizer: Recorded slow query (duration: 1.5s): select 1");
  }
  LogCapture quiet;
  for (int i = 2; i <= 105; ++i) q.RecordSlowQuery("q" + std::to_string(i), 100ms, Json());
  // One query plus 104 from the loop makes 105, and only the latest 100 stay.
  EXPECT_EQ(q.SlowQueryCount(), 100u);
  // A negative limit returns the whole log, oldest first. The five dropped records are "select 1"
  // and q2 to q5, so q6 now leads.
  EXPECT_EQ(q.GetSlowQueries(-1).front().Query, "q6");
  auto last3 = q.GetSlowQueries(3);
  ASSERT_EQ(last3.size(), 3u);
  // A positive limit takes the newest records but keeps them in the order they were recorded.
  EXPECT_EQ(last3[0].Query, "q103");
  EXPECT_EQ(last3[2].Query, "q105");
  EXPECT_EQ(q.GetSlowQueries(1000).size(), 100u);
  auto j = toJson(last3[0]);
  // Durations are written in nanoseconds: 100 ms is 100000000.
  EXPECT_EQ(j["duration"], 100000000);
  EXPECT_EQ(j["stack_trace"], "");
}

TEST(ConnectionPoolTest, ReusesIdleConnectionsWaitsAtTheMaximumAndHonoursTheContext) {
  int made = 0, closed = 0;
  // At most two connections may exist and at most one may sit idle.
  ConnectionPool pool(
      2, 1,
      [&]() -> Result<ConnectionPool::Connection> {
        if (made == 99) return Error("cannot connect");
        return ConnectionPool::Connection(std::make_shared<int>(++made));
      },
      [&](const ConnectionPool::Connection&) {
        ++closed;
        return Error();
      });
  auto a = *pool.Acquire(Context::background());
  auto b = *pool.Acquire(Context::background());
  EXPECT_EQ(made, 2);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto waited = pool.Acquire(ctx);  // at the maximum: waits, then the context ends
  EXPECT_TRUE(isError(waited.error(), deadlineExceeded()));

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    pool.Release(a);
  });
  auto c = pool.Acquire(Context::background());  // the released one
  // Joined before the assertion, since leaving the test with a joinable thread would terminate the
  // process.
  releaser.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, a);
  pool.Release(b);
  pool.Release(*c);  // the idle queue holds one: this one is closed
  EXPECT_EQ(closed, 1);
  auto stats = pool.GetStats();
  EXPECT_EQ(stats.TotalCreated, 2);
  // Counts the attempt that timed out as well: a, b, the failed wait and c.
  EXPECT_EQ(stats.TotalAcquired, 4);
  EXPECT_EQ(stats.TotalReleased, 3);
  EXPECT_EQ(stats.TotalClosed, 1);
  EXPECT_EQ(stats.IdleConns, 1);
  EXPECT_EQ(stats.ActiveConns, 0);
  EXPECT_EQ(toJson(stats)["max_size"], 2);
}

// A deadline that ends a waiting Acquire at the moment a connection comes back: the waiter
// and the context's callback meet at the pool's lock. Every round must end; a round that
// hangs holds the one thread that serves every deadline, so the test gives up on the whole
// process rather than wait for it.
TEST(ConnectionPoolTest, AcquireEndsWhenItsDeadlineMeetsARelease) {
  ConnectionPool pool(1, 1, [] { return Result<ConnectionPool::Connection>(std::make_shared<int>(1)); });
  auto rounds = std::make_shared<std::atomic<int>>(0);
  std::promise<void> finished;
  // Taken before the promise moves into the thread, after which it can no longer be reached from
  // here.
  auto done = finished.get_future();
  std::thread racer([&pool, rounds, finished = std::move(finished)]() mutable {
    auto held = *pool.Acquire(Context::background());
    for (int i = 0; i < 3000; ++i) {
      // Cycles through 50 to 290 microseconds. The release sleeps for the same time as the
      // deadline, so the two events fall close together, in either order, over many rounds.
      const auto wait = std::chrono::microseconds(50 + (i % 7) * 40);
      auto [ctx, cancel] = Context::withTimeout(Context::background(), wait);
      std::thread releaser([&pool, held, wait] {
        std::this_thread::sleep_for(wait);
        pool.Release(held);
      });
      auto got = pool.Acquire(ctx);
      releaser.join();
      cancel();
      // Whoever won, the next round must start with the connection held. If the deadline came
      // first, the joined releaser has already returned it, so this Acquire need not wait for
      // anyone.
      held = got.ok() ? *got : *pool.Acquire(Context::background());  // the released one waits idle
      rounds->fetch_add(1);
    }
    pool.Release(held);
    finished.set_value();
  });
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "Acquire hung after " << rounds->load() << " rounds";
    // _Exit does not flush the standard streams, so the failure message would be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(1);  // the racer cannot be joined
  }
  racer.join();
  EXPECT_EQ(rounds->load(), 3000);
  auto stats = pool.GetStats();
  // One connection served all 3000 rounds, so none was lost and replaced.
  EXPECT_EQ(stats.TotalCreated, 1);
  EXPECT_EQ(stats.ActiveConns, 0);
  EXPECT_EQ(stats.IdleConns, 1);
}

TEST(PerformanceManagerTest, StatsAndIdempotentStop) {
  auto pm = NewPerformanceManager();
  // The connector is never needed, as the test only reads the pool's limits.
  pm->AddConnectionPool("db", std::make_shared<ConnectionPool>(4, 4, [] {
    return Result<ConnectionPool::Connection>(ConnectionPool::Connection());
  }));
  auto stats = pm->GetStats();
  std::vector<std::string> keys;
  for (auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_stats", "connection_pools", "enabled", "resource_metrics",
                                            "slow_queries", "timestamp"}));
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["slow_queries"], 0);
  EXPECT_EQ(stats["connection_pools"]["db"]["max_size"], 4);
  EXPECT_EQ(stats["resource_metrics"]["cpu_usage_percent"], 0.0);
  EXPECT_EQ(stats["timestamp"].get<std::string>().back(), 'Z');
  // An unknown name gives a null pointer and does not create a pool.
  EXPECT_EQ(pm->GetConnectionPool("none"), nullptr);

  pm->GetResourceMonitor().UpdateMetrics();
  auto metrics = pm->GetResourceMonitor().GetMetrics();
  // Memory and disk use depend on the machine, so the checks only ask for a value above zero.
  EXPECT_GT(metrics["memory_usage_mb"].get<int64_t>(), 0);
  EXPECT_GT(metrics["disk_usage_mb"].get<int64_t>(), 0);

  LogCapture log;
  pm->Disable();
  EXPECT_EQ(pm->GetStats()["enabled"], false);
  pm->Stop();
  pm->Stop();
  // Stop is called twice but logs once, and statistics remain readable after Disable.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Performance optimizations disabled", "Performance manager stopped"}));
}

}  // namespace
}  // namespace orvane::api
