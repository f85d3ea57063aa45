// The API server's reliability machinery: named circuit breakers, retry policies and
// periodic health checkers, and an error handler that counts errors by kind and answers
// with a registered fallback once a kind's count reaches its pattern's threshold.
// `ExecuteWithReliability` runs a function through the breaker and the retry policy of a
// name. The server registers the defaults (`SetupDefaultReliability`), which start the
// "database" health check every 30 seconds.
//
// Durations in the JSON forms are whole nanoseconds; times are RFC 3339 (the zero time
// before a first failure or check), the "timestamp" of the manager's statistics in UTC.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"
#include "platform/text/json.h"

namespace orvane::api {

using json::Json;
using json::OrderedJson;

// A protected function's value (any kind) or its error.
using ReliableResult = Result<std::any>;
using ReliableFunc = std::function<ReliableResult()>;

// ---- Circuit breakers ---------------------------------------------------------------------

enum class CircuitState : int { CLOSED = 0, OPEN = 1, HALF_OPEN = 2 };
// "CLOSED", "OPEN", "HALF_OPEN", and "UNKNOWN" for any other value.
std::string toString(CircuitState state);

struct CircuitBreakerStats {
  std::string Name;
  std::string State;
  int Failures = 0;
  int MaxFailures = 0;
  Time LastFailure;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ResetTimeout{0};
};
OrderedJson toJson(const CircuitBreakerStats& v);

// CLOSED until `maxFailures` failures in a row, then OPEN: calls are refused until
// `resetTimeout` has passed since the last failure; the next call runs HALF_OPEN and closes
// the breaker on success or opens it again on failure. Calls through one breaker run one
// after the other (the protected function must not use the same breaker). `timeout` is
// reported only; it limits nothing.
class CircuitBreaker {
 public:
  using StateChange = std::function<void(const std::string& name, CircuitState from, CircuitState to)>;
  CircuitBreaker(std::string name, int maxFailures, std::chrono::nanoseconds timeout,
                 std::chrono::nanoseconds resetTimeout, std::function<Time()> clock = {});

  // The function's outcome; "circuit breaker %s is open" without calling it while open.
  ReliableResult Execute(const ReliableFunc& fn);
  CircuitBreakerStats GetStats() const;
  CircuitState State() const;
  void SetOnStateChange(StateChange callback);

 private:
  void setState(CircuitState to);
  Time now() const { return clock_ ? clock_() : Time::now(); }

  std::string name_;
  int maxFailures_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds resetTimeout_;
  CircuitState state_ = CircuitState::CLOSED;
  int failures_ = 0;
  Time lastFailureTime_;
  mutable std::shared_mutex mu_;
  StateChange onStateChange_;
  std::function<Time()> clock_;
};

// ---- Retry policies -----------------------------------------------------------------------

// Up to `maxAttempts` calls; an error is retried only when its text equals one of the
// retryable texts exactly ("connection refused", "timeout", "temporary failure"). The wait
// after attempt n is baseDelay × n × backoffFactor, at most `maxDelay`.
class RetryPolicy {
 public:
  RetryPolicy(int maxAttempts, std::chrono::nanoseconds baseDelay, std::chrono::nanoseconds maxDelay,
              double backoffFactor);

  // The first success, a non-retryable error unchanged, the context's error when it ends
  // during a wait, or "all %d retry attempts failed, last error: %w".
  ReliableResult Execute(const Context& ctx, const ReliableFunc& fn) const;
  std::chrono::nanoseconds calculateDelay(int attempt) const;
  bool isRetryable(const Error& err) const;

 private:
  int maxAttempts_;
  std::chrono::nanoseconds baseDelay_;
  std::chrono::nanoseconds maxDelay_;
  double backoffFactor_;
  std::vector<Error> retryableErrors_;
};

// ---- Health checkers ----------------------------------------------------------------------

struct HealthStatus {
  std::string Name;
  bool IsHealthy = true;
  Time LastCheck;
  std::string LastError;  // empty when none
  int ConsecutiveFails = 0;
  int MaxFails = 0;
};
OrderedJson toJson(const HealthStatus& v);

// Runs its check every interval (the first one interval after `Start`) on a thread of its
// own. The check function runs on the checker's probe thread, so that a check that outlives
// its time-out counts as a failure ("context deadline exceeded"): it keeps the probe until
// it returns, its late result is dropped, and a check asked for meanwhile waits its turn.
// Unhealthy after `maxFails` failures in a row.
class HealthChecker {
 public:
  static constexpr int kMaxFails = 3;
  HealthChecker(std::string name, std::function<Error()> checkFunc, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds timeout);
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  void Start();
  // Ends the checks and both threads, waiting for a check under way; later calls do nothing.
  void Stop();
  HealthStatus GetStatus() const;
  // One check (what each tick runs); after `Stop` it does nothing.
  void performCheck();

 private:
  struct CheckSlot;
  void probeLoop();

  std::string name_;
  std::function<Error()> checkFunc_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds timeout_;
  bool isHealthy_ = true;
  Time lastCheck_;
  Error lastError_;
  int consecutiveFails_ = 0;
  int maxFails_ = kMaxFails;
  mutable std::shared_mutex mu_;
  Timer ticker_{"health-check"};
  std::atomic<bool> started_{false};
  std::mutex probeMu_;
  std::condition_variable probeCv_;
  std::shared_ptr<CheckSlot> nextCheck_;  // asked for, not yet begun
  bool probeStopping_ = false;
  std::thread probe_;  // "health-probe", from the first check until `Stop`
};

// ---- Errors -------------------------------------------------------------------------------

struct ErrorPattern {
  std::string Pattern;  // these three take no part in the handling
  std::string Action;
  int Threshold = 0;
  std::chrono::nanoseconds TimeWindow{0};
  std::string Fallback;  // the name of a registered fallback
};

class ErrorHandler {
 public:
  using Fallback = std::function<std::any()>;
  // Counts the error under its kind; from the kind's pattern threshold on, the value of the
  // pattern's fallback (when registered). Otherwise "Error handled: ..." and no value.
  std::any HandleError(const std::string& kind, const Error& err);
  void RegisterErrorPattern(const std::string& kind, ErrorPattern pattern);
  void RegisterFallback(const std::string& name, Fallback fn);
  // "error_counts", "error_patterns" (their number), "fallbacks" (their number).
  OrderedJson GetErrorStats() const;

 private:
  std::map<std::string, int64_t> errorCounts_;
  std::map<std::string, ErrorPattern> errorPatterns_;
  std::map<std::string, Fallback> fallbackFuncs_;
  mutable std::shared_mutex mu_;
};

// ---- Manager ------------------------------------------------------------------------------

class ReliabilityManager {
 public:
  ReliabilityManager();
  ~ReliabilityManager();
  ReliabilityManager(const ReliabilityManager&) = delete;
  ReliabilityManager& operator=(const ReliabilityManager&) = delete;

  void AddCircuitBreaker(const std::string& name, std::shared_ptr<CircuitBreaker> breaker);
  void AddRetryPolicy(const std::string& name, std::shared_ptr<RetryPolicy> policy);
  // Stores the checker and starts it; a checker it replaces keeps running until `Stop`.
  void AddHealthChecker(const std::string& name, std::shared_ptr<HealthChecker> checker);
  std::shared_ptr<CircuitBreaker> GetCircuitBreaker(const std::string& name) const;
  std::shared_ptr<RetryPolicy> GetRetryPolicy(const std::string& name) const;
  std::shared_ptr<HealthChecker> GetHealthChecker(const std::string& name) const;
  ErrorHandler& GetErrorHandler() { return errorHandler_; }

  // The function through the name's breaker and retry policy (made with their defaults,
  // 5 failures / 30 s / 60 s and 3 attempts / 100 ms / 5 s / 2.0, when missing); a run of
  // retries that fails is one failure of the breaker. When disabled: the function alone.
  ReliableResult ExecuteWithReliability(const Context& ctx, const std::string& name, const ReliableFunc& fn);
  // "circuit_breakers", "enabled", "error_stats", "health_checkers", "retry_policies" (their
  // number), "timestamp" (UTC).
  OrderedJson GetStats() const;
  void Enable();
  void Disable();
  // Ends every health checker's thread; later calls do nothing.
  void Stop();
  // The breakers, retry policies, "database" health checker, error pattern and fallback
  // the server runs with.
  void SetupDefaultReliability();

 private:
  std::map<std::string, std::shared_ptr<CircuitBreaker>> circuitBreakers_;
  std::map<std::string, std::shared_ptr<RetryPolicy>> retryPolicies_;
  std::map<std::string, std::shared_ptr<HealthChecker>> healthCheckers_;
  std::vector<std::shared_ptr<HealthChecker>> replacedCheckers_;  // still running until Stop
  ErrorHandler errorHandler_;
  bool enabled_ = true;
  bool stopped_ = false;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<ReliabilityManager> NewReliabilityManager();

}  // namespace orvane::api
