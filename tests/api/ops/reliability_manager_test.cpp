#include "api/ops/reliability_manager.h"

#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "inference/log_capture.h"
#include "support/thread_count.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;

ReliableFunc failing(std::string text, int* calls = nullptr) {
  return [text, calls]() -> ReliableResult {
    if (calls) ++*calls;
    return Error(text);
  };
}
ReliableFunc succeeding(int* calls = nullptr) {
  return [calls]() -> ReliableResult {
    if (calls) ++*calls;
    return std::any(42);
  };
}

TEST(CircuitBreakerTest, StateChanges) {
  Time now = Time::fromUnix(1700000000);
  CircuitBreaker b("database", 5, 30s, 60s, [&] { return now; });
  EXPECT_EQ(json::write(toJson(b.GetStats())),
            R"({"name":"database","state":"CLOSED","failures":0,"max_failures":5,"last_failure":"0001-01-01T00:00:00Z","timeout":30000000000,"reset_timeout":60000000000})");
  std::vector<std::string> changes;
  b.SetOnStateChange([&](const std::string&, CircuitState from, CircuitState to) {
    changes.push_back(toString(from) + ">" + toString(to));
  });
  LogCapture log;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Execute(failing("boom")).error().message(), "boom");
  EXPECT_EQ(b.State(), CircuitState::CLOSED);
  EXPECT_EQ(std::any_cast<int>(*b.Execute(succeeding())), 42);  // a success resets the count
  EXPECT_EQ(b.GetStats().Failures, 0);
  for (int i = 0; i < 5; ++i) (void)b.Execute(failing("boom"));
  EXPECT_EQ(b.State(), CircuitState::OPEN);

  int calls = 0;
  now = now.add(60s);  // at most the reset time-out after the last failure: refused
  EXPECT_EQ(b.Execute(succeeding(&calls)).error().message(), "circuit breaker database is open");
  EXPECT_EQ(calls, 0);
  now = now.add(1ns);  // later: a trial call in HALF_OPEN, which fails and opens again
  EXPECT_EQ(b.Execute(failing("still", &calls)).error().message(), "still");
  EXPECT_EQ(b.State(), CircuitState::OPEN);
  now = now.add(61s);
  EXPECT_TRUE(b.Execute(succeeding(&calls)).ok());
  EXPECT_EQ(b.State(), CircuitState::CLOSED);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(changes, (std::vector<std::string>{"CLOSED>OPEN", "OPEN>HALF_OPEN", "HALF_OPEN>OPEN", "OPEN>HALF_OPEN",
                                               "HALF_OPEN>CLOSED"}));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Circuit breaker database state changed: CLOSED -> OPEN"),
            lines.end());
  EXPECT_EQ(toString(static_cast<CircuitState>(7)), "UNKNOWN");
}

TEST(RetryPolicyTest, DelaysOfTheDefaults) {
  struct Case {
    RetryPolicy policy;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      {{3, 100ms, 2s, 2.0}, {200ms, 400ms}},
      {{2, 500ms, 5s, 1.5}, {750ms}},
      {{5, 1s, 30s, 2.0}, {2s, 4s, 6s, 8s}},
      {{4, 1s, 2500ms, 2.0}, {2s, 2500ms, 2500ms}},  // capped at the maximum
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(c.policy.calculateDelay(static_cast<int>(i) + 1), c.waits[i]);
  }
}

TEST(RetryPolicyTest, RetriesOnlyTheExactRetryableTextsAndWrapsTheLastError) {
  RetryPolicy policy(3, 1ms, 5ms, 2.0);
  struct Case {
    std::string text;
    int calls;
  } cases[] = {{"timeout", 3}, {"connection refused", 3}, {"temporary failure", 3},
               {"Timeout", 1}, {"timeout after 5s", 1},    {"disk full", 1}};
  for (const auto& c : cases) {
    int calls = 0;
    LogCapture log;
    auto r = policy.Execute(Context::background(), failing(c.text, &calls));
    EXPECT_EQ(calls, c.calls) << c.text;
    if (c.calls == 1) {
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(r.error().message(), "all 3 retry attempts failed, last error: " + c.text);
      EXPECT_EQ(r.error().cause().message(), c.text);
      auto lines = log.lines();
      EXPECT_EQ(lines[0], "Retry attempt 1/3 failed: " + c.text + ". Retrying in 2ms");
      EXPECT_EQ(lines[1], "Retry attempt 2/3 failed: " + c.text + ". Retrying in 4ms");
    }
  }
  int calls = 0;
  auto flaky = [&]() -> ReliableResult {
    if (++calls < 2) return Error("timeout");
    return std::any(std::string("ok"));
  };
  EXPECT_EQ(std::any_cast<std::string>(*policy.Execute(Context::background(), flaky)), "ok");

  RetryPolicy once(1, 1h, 1h, 2.0);  // one attempt never waits
  EXPECT_EQ(once.Execute(Context::background(), failing("timeout")).error().message(),
            "all 1 retry attempts failed, last error: timeout");
}

TEST(RetryPolicyTest, AnEndedContextDuringAWaitGivesItsError) {
  RetryPolicy policy(3, 1h, 1h, 1.0);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  LogCapture log;
  auto r = policy.Execute(ctx, failing("timeout"));
  canceller.join();
  EXPECT_TRUE(isError(r.error(), contextCanceled()));
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(HealthCheckerTest, FailuresTimeoutsAndALateResultThatNeverBlocks) {
  std::atomic<int> mode{0};  // 0 success, 1 failure, 2 hang until released
  std::atomic<bool> release{false}, returned{false};
  HealthChecker h("db", [&]() -> Error {
    if (mode == 1) return Error("down");
    if (mode == 2) {
      while (!release) std::this_thread::sleep_for(1ms);
      returned = true;
      return Error("late");
    }
    return Error();
  }, 1h, 30ms);
  EXPECT_EQ(json::write(toJson(h.GetStatus())),
            R"({"name":"db","is_healthy":true,"last_check":"0001-01-01T00:00:00Z","last_error":"","consecutive_fails":0,"max_fails":3})");
  LogCapture log;
  mode = 1;
  h.performCheck();
  h.performCheck();
  EXPECT_TRUE(h.GetStatus().IsHealthy);
  mode = 2;
  h.performCheck();  // outlives its limit: the third failure in a row
  auto status = h.GetStatus();
  EXPECT_FALSE(status.IsHealthy);
  EXPECT_EQ(status.ConsecutiveFails, 3);
  EXPECT_EQ(status.LastError, "context deadline exceeded");
  EXPECT_FALSE(status.LastCheck.isZero());
  release = true;  // the late result is dropped; its thread ends
  for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  EXPECT_EQ(h.GetStatus().LastError, "context deadline exceeded");
  mode = 0;
  h.performCheck();
  EXPECT_TRUE(h.GetStatus().IsHealthy);
  EXPECT_EQ(h.GetStatus().ConsecutiveFails, 0);
  auto lines = log.lines();
  EXPECT_EQ(lines[0], "Health check failed for db: down (consecutive fails: 1)");
  EXPECT_EQ(lines[2], "Health check timeout for db (consecutive fails: 3)");
}

// The checks run one at a time on the checker's probe thread: a check asked for while an
// earlier one still runs waits its turn (and times out meanwhile); `Stop` waits for the check
// under way and ends the probe with it.
TEST(HealthCheckerTest, ChecksTakeTurnsOnOneProbeThreadThatStopEnds) {
  const size_t before = orvane::testing::threadCount();
  // The check tells when it begins and when it ends; it runs until the test releases it.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  bool ended = false;
  auto h = std::make_unique<HealthChecker>("db", [&]() -> Error {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ended = true;
    return Error();
  }, 1h, 20ms);
  auto callsSoFar = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  auto releaseCheck = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Released whatever happens, before the checker's own stop waits for the check.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } releaseAtEnd{releaseCheck};
  EXPECT_EQ(orvane::testing::threadCount(), before);  // nothing runs before the first check
  h->performCheck();  // times out: the check never returns by itself
  {
    std::unique_lock lock(mu);  // however late the probe thread began it
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return calls == 1; }));
  }
  h->performCheck();
  EXPECT_EQ(callsSoFar(), 1);  // the second waits for the first, which still runs
  EXPECT_EQ(h->GetStatus().ConsecutiveFails, 2);
  EXPECT_EQ(orvane::testing::threadsNamed("health-probe"), 1u);

  // The stop is asked for while the check is under way (it is released only after that), so
  // the check has ended by the time the stop returns.
  std::atomic<bool> stopAsked{false};
  bool endedBeforeStopReturned = false;
  std::thread stopper([&] {
    stopAsked = true;
    stopAsked.notify_all();
    h->Stop();
    std::lock_guard lock(mu);
    endedBeforeStopReturned = ended;
  });
  stopAsked.wait(false);
  releaseCheck();
  stopper.join();
  EXPECT_TRUE(endedBeforeStopReturned);
  const int callsAtStop = callsSoFar();
  EXPECT_LE(callsAtStop, 2);  // the waiting check may have begun; nothing after the stop
  h->performCheck();  // after the stop: no check
  EXPECT_EQ(callsSoFar(), callsAtStop);
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, 5s), before);
  h.reset();
}

TEST(ErrorHandlerTest, TheFifthDatabaseErrorFallsBack) {
  auto rm = NewReliabilityManager();
  LogCapture setup;
  rm->SetupDefaultReliability();
  (void)setup.lines();
  auto& handler = rm->GetErrorHandler();
  LogCapture log;
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(handler.HandleError("database_error", Error("gone")).has_value());
  auto fallback = handler.HandleError("database_error", Error("gone"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(json::write(std::any_cast<Json>(fallback)),
            R"({"message":"Using cached data due to database issues","status":"degraded"})");
  EXPECT_TRUE(handler.HandleError("database_error", Error("gone")).has_value());
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(handler.HandleError("other", Error("x")).has_value());
  auto lines = log.lines();
  EXPECT_EQ(lines[0], "Error handled: database_error - gone");
  EXPECT_EQ(lines[4], "Error threshold exceeded for database_error: 5 >= 5");
  EXPECT_EQ(lines.back(), "Error handled: other - x");
  EXPECT_EQ(json::write(handler.GetErrorStats()),
            R"({"error_counts":{"database_error":6,"other":7},"error_patterns":1,"fallbacks":1})");
  rm->Stop();
}

TEST(ReliabilityManagerTest, DefaultsStatsExecutionAndStop) {
  const size_t before = orvane::testing::threadCount();
  auto rm = NewReliabilityManager();
  {
    LogCapture log;
    rm->SetupDefaultReliability();
    EXPECT_EQ(log.lines()[0], "Default reliability configurations set up");
  }
  EXPECT_EQ(orvane::testing::threadCount(), before + 1);  // the "database" health checker
  auto stats = rm->GetStats();
  std::vector<std::string> keys;
  for (auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"circuit_breakers", "enabled", "error_stats", "health_checkers",
                                            "retry_policies", "timestamp"}));
  EXPECT_EQ(stats["retry_policies"], 3);
  EXPECT_EQ(stats["circuit_breakers"]["llm_service"]["max_failures"], 3);
  EXPECT_EQ(stats["circuit_breakers"]["external_api"]["reset_timeout"], 120000000000);
  EXPECT_EQ(stats["health_checkers"]["database"]["last_check"], "0001-01-01T00:00:00Z");

  // A run of retries that fails is one failure of the breaker; a missing name gets defaults.
  int calls = 0;
  LogCapture log;
  auto r = rm->ExecuteWithReliability(Context::background(), "database", failing("disk full", &calls));
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(rm->GetCircuitBreaker("database")->GetStats().Failures, 1);
  EXPECT_TRUE(rm->ExecuteWithReliability(Context::background(), "fresh", succeeding(&calls)).ok());
  EXPECT_EQ(rm->GetCircuitBreaker("fresh")->GetStats().MaxFailures, 5);
  EXPECT_NE(rm->GetRetryPolicy("fresh"), nullptr);
  rm->Disable();
  EXPECT_TRUE(rm->ExecuteWithReliability(Context::background(), "unseen", succeeding(&calls)).ok());
  EXPECT_EQ(rm->GetCircuitBreaker("unseen"), nullptr);
  EXPECT_EQ(calls, 3);

  // A replaced checker keeps running until the manager stops.
  rm->AddHealthChecker("database", std::make_shared<HealthChecker>("database", [] { return Error(); }, 1h, 1s));
  EXPECT_EQ(orvane::testing::threadCount(), before + 2);
  rm->Stop();
  rm->Stop();
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);  // an ended thread leaves /proc soon after its join
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reliability manager stopped"), 1);
  EXPECT_EQ(lines[0], "Reliability manager disabled");
}

}  // namespace
}  // namespace orvane::api
