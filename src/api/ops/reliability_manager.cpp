/*
 * Runs functions that may fail behind a circuit breaker and a retry policy chosen by name, checks
 * health on a timer, and counts errors by kind with optional fallbacks. The breaker wraps the
 * retries, so it sees only the final result of a series. A health check passes from the timer's
 * callback to a separate probe thread and comes back through a shared slot, which lets the
 * callback give up after a timeout while the check is still running. The manager shares ownership
 * of the named parts and stops its checkers when it is destroyed.
 */
#include "api/ops/reliability_manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

}  // namespace

// ---- Circuit breakers ---------------------------------------------------------------------

std::string toString(CircuitState state) {
  switch (state) {
    case CircuitState::CLOSED:
      return "CLOSED";
    case CircuitState::OPEN:
      return "OPEN";
    case CircuitState::HALF_OPEN:
      return "HALF_OPEN";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

OrderedJson toJson(const CircuitBreakerStats& v) {
  OrderedJson j;
  j["name"] = v.Name;
  j["state"] = v.State;
  j["failures"] = v.Failures;
  j["max_failures"] = v.MaxFailures;
  j["last_failure"] = formatRFC3339Nano(v.LastFailure);
  j["timeout"] = v.Timeout.count();
  j["reset_timeout"] = v.ResetTimeout.count();
  return j;
}

CircuitBreaker::CircuitBreaker(std::string name, int maxFailures, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds resetTimeout, std::function<Time()> clock)
    : name_(std::move(name)),
      maxFailures_(maxFailures),
      timeout_(timeout),
      resetTimeout_(resetTimeout),
      clock_(std::move(clock)) {}

// Needs mu_ held exclusively. The callback runs under that lock, so it must not call Execute,
// State, GetStats or SetOnStateChange on the same breaker.
void CircuitBreaker::setState(CircuitState to) {
  const CircuitState from = state_;
  state_ = to;
  log::logf("Circuit breaker {} state changed: {} -> {}", name_, toString(from), toString(to));
  if (onStateChange_) onStateChange_(name_, from, to);
}

// The lock is held for the whole call, fn included. Calls through one breaker therefore run one
// after another, State and GetStats wait for the running one, and fn must not use the same
// breaker.
ReliableResult CircuitBreaker::Execute(const ReliableFunc& fn) {
  std::unique_lock lock(mu_);
  if (state_ == CircuitState::OPEN) {
    // With a reset timeout of 60 s, a call exactly 60 s after the last failure is still refused;
    // the first one later than that goes through as a trial. A refused call changes neither the
    // count nor the time, so steady traffic does not prolong the pause.
    if (now().since(lastFailureTime_) <= resetTimeout_) return Error("circuit breaker " + name_ + " is open");
    setState(CircuitState::HALF_OPEN);
  }
  auto result = fn();
  if (!result.ok()) {
    failures_++;
    lastFailureTime_ = now();
    // A success sets the count to 0, so only failures in a row add up: with a maximum of 5, the
    // fifth opens the breaker. Going half open does not clear the count, so a failed trial makes
    // it 6 and opens the breaker again at once.
    if (failures_ >= maxFailures_ && state_ != CircuitState::OPEN) setState(CircuitState::OPEN);
    return result;
  }
  failures_ = 0;
  if (state_ == CircuitState::HALF_OPEN) setState(CircuitState::CLOSED);
  return result;
}

CircuitBreakerStats CircuitBreaker::GetStats() const {
  std::shared_lock lock(mu_);
  return {name_, toString(state_), failures_, maxFailures_, lastFailureTime_, timeout_, resetTimeout_};
}

CircuitState CircuitBreaker::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void CircuitBreaker::SetOnStateChange(StateChange callback) {
  std::unique_lock lock(mu_);
  onStateChange_ = std::move(callback);
}

// ---- Retry policies -----------------------------------------------------------------------

RetryPolicy::RetryPolicy(int maxAttempts, std::chrono::nanoseconds baseDelay, std::chrono::nanoseconds maxDelay,
                         double backoffFactor)
    : maxAttempts_(maxAttempts),
      baseDelay_(baseDelay),
      maxDelay_(maxDelay),
      backoffFactor_(backoffFactor),
      retryableErrors_{Error("connection refused"), Error("timeout"), Error("temporary failure")} {}

// The delay grows in a straight line with the attempt: a base of 100 ms and a factor of 2.0 give
// 200 ms after the first attempt and 400 ms after the second.
std::chrono::nanoseconds RetryPolicy::calculateDelay(int attempt) const {
  const double ns = static_cast<double>(baseDelay_.count()) * attempt * backoffFactor_;
  // Compared as a double before the conversion, so a product too large for int64_t ends at the
  // maximum instead of overflowing in the cast.
  if (ns >= static_cast<double>(maxDelay_.count())) return maxDelay_;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// The whole message must be equal: "timeout" is retried, "read timeout" is not.
bool RetryPolicy::isRetryable(const Error& err) const {
  return std::any_of(retryableErrors_.begin(), retryableErrors_.end(),
                     [&](const Error& e) { return e.message() == err.message(); });
}

// fn runs at least once, even with a maximum of 0. A maximum of 3 allows three calls with two
// pauses between them and none after the last.
ReliableResult RetryPolicy::Execute(const Context& ctx, const ReliableFunc& fn) const {
  Error last;
  for (int attempt = 1;; ++attempt) {
    auto result = fn();
    if (result.ok()) return result;
    last = result.error();
    if (!isRetryable(last)) return last;
    if (attempt >= maxAttempts_) break;
    const auto delay = calculateDelay(attempt);
    log::logf("Retry attempt {}/{} failed: {}. Retrying in {}", attempt, maxAttempts_, last.message(),
              text::duration(delay));
    // A context that ends during the pause stops the series, and its error is returned in place of
    // fn's.
    if (auto err = ctx.sleepFor(delay)) return err;
  }
  return Error::wrap("all " + std::to_string(maxAttempts_) + " retry attempts failed, last error", last);
}

// ---- Health checkers ----------------------------------------------------------------------

OrderedJson toJson(const HealthStatus& v) {
  OrderedJson j;
  j["name"] = v.Name;
  j["is_healthy"] = v.IsHealthy;
  j["last_check"] = formatRFC3339Nano(v.LastCheck);
  j["last_error"] = v.LastError;
  j["consecutive_fails"] = v.ConsecutiveFails;
  j["max_fails"] = v.MaxFails;
  return j;
}

HealthChecker::HealthChecker(std::string name, std::function<Error()> checkFunc, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout)
    : name_(std::move(name)), checkFunc_(std::move(checkFunc)), interval_(interval), timeout_(timeout) {}

HealthChecker::~HealthChecker() { Stop(); }

// Only the first call sets the ticker, so adding the same checker to a manager again does not
// start it twice.
void HealthChecker::Start() {
  if (started_.exchange(true)) return;
  ticker_.every(interval_, [this] { performCheck(); });
}

// The ticker goes first so that no further checks are scheduled. The flag is set under probeMu_ so
// that the probe cannot miss the wake-up between testing its condition and sleeping; once it is
// set, performCheck creates no thread, so probe_ no longer changes. A check function still running
// is waited for.
void HealthChecker::Stop() {
  ticker_.stop();
  {
    std::lock_guard lock(probeMu_);
    probeStopping_ = true;
  }
  probeCv_.notify_all();
  // A thread cannot join itself, which matters if Stop is called from within the check function.
  if (probe_.joinable() && probe_.get_id() != std::this_thread::get_id()) probe_.join();
}

// The result of one check: the probe leaves it here, whether or not anyone still waits.
struct HealthChecker::CheckSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
};

// Runs on the probe thread, one check at a time. probeMu_ is released around checkFunc_, so Stop
// and performCheck can reach the shared fields during a long check.
void HealthChecker::probeLoop() {
  std::unique_lock lock(probeMu_);
  for (;;) {
    probeCv_.wait(lock, [this] { return probeStopping_ || nextCheck_; });
    if (probeStopping_) return;  // a check asked for but not begun is dropped
    // Moving the pointer out leaves nextCheck_ null, so the same request is not taken twice.
    auto slot = std::move(nextCheck_);
    lock.unlock();
    Error err = checkFunc_();
    {
      std::lock_guard l(slot->mu);
      slot->result = std::move(err);
    }
    slot->cv.notify_all();
    lock.lock();
  }
}

HealthStatus HealthChecker::GetStatus() const {
  std::shared_lock lock(mu_);
  return {name_, isHealthy_, lastCheck_, lastError_.message(), consecutiveFails_, maxFails_};
}

// Hands a slot to the probe, waits for it at most timeout_ and records the outcome. mu_ is held
// throughout, so GetStatus may have to wait as long.
void HealthChecker::performCheck() {
  std::unique_lock lock(mu_);
  // Owned by both sides: after a timeout the probe can still write its late result here, and the
  // recorded status is not affected.
  auto slot = std::make_shared<CheckSlot>();
  {
    std::lock_guard probe(probeMu_);
    if (probeStopping_) return;
    if (!probe_.joinable()) {
      probe_ = std::thread([this] { probeLoop(); });
      pthread_setname_np(probe_.native_handle(), "health-probe");
    }
    nextCheck_ = slot;  // one asked for earlier and not yet begun has timed out already
  }
  probeCv_.notify_all();

  std::optional<Error> result;
  {
    std::unique_lock wait(slot->mu);
    // The predicate covers a probe that finishes before this wait begins. If an earlier check is
    // still running for the whole wait, this one times out without having begun and counts as one
    // more failure.
    if (slot->cv.wait_for(wait, timeout_, [&] { return slot->result.has_value(); })) result = slot->result;
  }
  lastCheck_ = Time::now();
  // No value means a timeout, a value holding an error means a failed check, and a value holding
  // an empty Error means success. Timeouts and errors share one count, and a single success clears
  // it.
  if (!result) {
    lastError_ = deadlineExceeded();
    consecutiveFails_++;
    if (consecutiveFails_ >= maxFails_) isHealthy_ = false;
    log::logf("Health check timeout for {} (consecutive fails: {})", name_, consecutiveFails_);
  } else if (*result) {
    lastError_ = *result;
    consecutiveFails_++;
    if (consecutiveFails_ >= maxFails_) isHealthy_ = false;
    log::logf("Health check failed for {}: {} (consecutive fails: {})", name_, result->message(), consecutiveFails_);
  } else {
    lastError_ = Error();
    consecutiveFails_ = 0;
    isHealthy_ = true;
  }
}

// ---- Errors -------------------------------------------------------------------------------

std::any ErrorHandler::HandleError(const std::string& kind, const Error& err) {
  std::unique_lock lock(mu_);
  const int64_t count = ++errorCounts_[kind];
  if (auto p = errorPatterns_.find(kind); p != errorPatterns_.end() && count >= p->second.Threshold) {
    log::logf("Error threshold exceeded for {}: {} >= {}", kind, count, p->second.Threshold);
    // The fallback runs with mu_ held, so it must not call this handler.
    if (auto f = fallbackFuncs_.find(p->second.Fallback); f != fallbackFuncs_.end()) return f->second();
  }
  log::logf("Error handled: {} - {}", kind, err.message());
  return {};
}

void ErrorHandler::RegisterErrorPattern(const std::string& kind, ErrorPattern pattern) {
  std::unique_lock lock(mu_);
  errorPatterns_[kind] = std::move(pattern);
}

void ErrorHandler::RegisterFallback(const std::string& name, Fallback fn) {
  std::unique_lock lock(mu_);
  fallbackFuncs_[name] = std::move(fn);
}

OrderedJson ErrorHandler::GetErrorStats() const {
  std::shared_lock lock(mu_);
  OrderedJson j;
  j["error_counts"] = OrderedJson(errorCounts_);
  j["error_patterns"] = errorPatterns_.size();
  j["fallbacks"] = fallbackFuncs_.size();
  return j;
}

// ---- Manager ------------------------------------------------------------------------------

ReliabilityManager::ReliabilityManager() = default;
ReliabilityManager::~ReliabilityManager() { Stop(); }

std::shared_ptr<ReliabilityManager> NewReliabilityManager() { return std::make_shared<ReliabilityManager>(); }

void ReliabilityManager::AddCircuitBreaker(const std::string& name, std::shared_ptr<CircuitBreaker> breaker) {
  std::unique_lock lock(mu_);
  circuitBreakers_[name] = std::move(breaker);
}

void ReliabilityManager::AddRetryPolicy(const std::string& name, std::shared_ptr<RetryPolicy> policy) {
  std::unique_lock lock(mu_);
  retryPolicies_[name] = std::move(policy);
}

void ReliabilityManager::AddHealthChecker(const std::string& name, std::shared_ptr<HealthChecker> checker) {
  std::unique_lock lock(mu_);
  auto& slot = healthCheckers_[name];
  // A replaced checker goes on running; it is kept here so that Stop can end it too. Adding the
  // same checker again does not put it on this list.
  if (slot && slot != checker) replacedCheckers_.push_back(slot);
  slot = checker;
  if (!stopped_) checker->Start();
}

std::shared_ptr<CircuitBreaker> ReliabilityManager::GetCircuitBreaker(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = circuitBreakers_.find(name);
  return it == circuitBreakers_.end() ? nullptr : it->second;
}

std::shared_ptr<RetryPolicy> ReliabilityManager::GetRetryPolicy(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = retryPolicies_.find(name);
  return it == retryPolicies_.end() ? nullptr : it->second;
}

std::shared_ptr<HealthChecker> ReliabilityManager::GetHealthChecker(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = healthCheckers_.find(name);
  return it == healthCheckers_.end() ? nullptr : it->second;
}

ReliableResult ReliabilityManager::ExecuteWithReliability(const Context& ctx, const std::string& name,
                                                          const ReliableFunc& fn) {
  std::shared_ptr<CircuitBreaker> breaker;
  std::shared_ptr<RetryPolicy> policy;
  {
    std::unique_lock lock(mu_);
    if (!enabled_) {
      // Released first, so fn can use the manager and does not block other callers.
      lock.unlock();
      return fn();
    }
    // Looking up a new name inserts a null pointer, hence the exclusive lock. The default made
    // here stays in the map, so later calls with this name share its failure count.
    auto& b = circuitBreakers_[name];
    if (!b) b = std::make_shared<CircuitBreaker>(name, 5, 30s, 60s);
    auto& p = retryPolicies_[name];
    if (!p) p = std::make_shared<RetryPolicy>(3, 100ms, 5s, 2.0);
    // Copied out so that the call runs without mu_ and finishes with the parts it took, even if
    // they are replaced meanwhile.
    breaker = b;
    policy = p;
  }
  // A whole series counts as one failure: with the defaults, five failed series, up to 15 calls of
  // fn, open the breaker. While it refuses calls, fn is not run at all.
  return breaker->Execute([&] { return policy->Execute(ctx, fn); });
}

OrderedJson ReliabilityManager::GetStats() const {
  std::shared_lock lock(mu_);
  OrderedJson breakers = OrderedJson::object();
  // Waits for a call running through the breaker, since Execute holds the breaker's lock until fn
  // returns.
  for (const auto& [name, b] : circuitBreakers_) breakers[name] = toJson(b->GetStats());
  OrderedJson checkers = OrderedJson::object();
  for (const auto& [name, c] : healthCheckers_) checkers[name] = toJson(c->GetStatus());
  OrderedJson j;
  j["circuit_breakers"] = std::move(breakers);
  j["enabled"] = enabled_;
  j["error_stats"] = errorHandler_.GetErrorStats();
  j["health_checkers"] = std::move(checkers);
  j["retry_policies"] = retryPolicies_.size();
  j["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  return j;
}

void ReliabilityManager::Enable() {
  std::unique_lock lock(mu_);
  enabled_ = true;
  log::logLine("Reliability manager enabled");
}

void ReliabilityManager::Disable() {
  std::unique_lock lock(mu_);
  enabled_ = false;
  log::logLine("Reliability manager disabled");
}

void ReliabilityManager::Stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // Set under the lock that AddHealthChecker holds when it tests the flag, so a checker is either
  // started before this and stopped below, or stored without being started.
  stopped_ = true;
  // This may wait for a running check with mu_ held, so a check function must not call manager
  // methods that take mu_.
  for (auto& [name, checker] : healthCheckers_) checker->Stop();
  for (auto& checker : replacedCheckers_) checker->Stop();
  log::logLine("Reliability manager stopped");
}

// Takes no lock here, because each Add call locks mu_ itself. Entries already under these names
// are replaced.
void ReliabilityManager::SetupDefaultReliability() {
  AddCircuitBreaker("database", std::make_shared<CircuitBreaker>("database", 5, 30s, 60s));
  AddCircuitBreaker("llm_service", std::make_shared<CircuitBreaker>("llm_service", 3, 10s, 30s));
  AddCircuitBreaker("external_api", std::make_shared<CircuitBreaker>("external_api", 10, 60s, 120s));
  // The pauses that result are 200 and 400 ms for database, one of 750 ms for llm_service, and 2,
  // 4, 6 and 8 s for external_api, all below their maximum.
  AddRetryPolicy("database", std::make_shared<RetryPolicy>(3, 100ms, 2s, 2.0));
  AddRetryPolicy("llm_service", std::make_shared<RetryPolicy>(2, 500ms, 5s, 1.5));
  AddRetryPolicy("external_api", std::make_shared<RetryPolicy>(5, 1s, 30s, 2.0));
  AddHealthChecker("database", std::make_shared<HealthChecker>("database", [] { return Error(); }, 30s, 5s));
  // The 5 is the threshold, so the fifth database_error is the first to reach it.
  errorHandler_.RegisterErrorPattern("database_error",
                                     {"database connection failed", "fallback", 5, 5min, "cache_fallback"});
  errorHandler_.RegisterFallback("cache_fallback", [] {
    return std::any(Json{{"status", "degraded"}, {"message", "Using cached data due to database issues"}});
  });
  log::logLine("Default reliability configurations set up");
}

}  // namespace orvane::api
