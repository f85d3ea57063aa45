// Request rates per client address and per user identity, as token buckets.
//
// Every bucket holds at most `burst` tokens, is full when it is made and refills
// continuously at its rate. `Allow` takes one token from the client address's bucket and,
// unless the identity is "anonymous", one from the identity's bucket; it never waits.
//
// Memory stays bounded: a clean-up on the limiter's timer (every 5 minutes until `Stop` or
// destruction)
// replaces a table of more than 1000 buckets by an empty one, and a table that reaches
// `maxBuckets` between two clean-ups first drops its full buckets (a full bucket is the same
// as a new one) and, when that frees nothing, is emptied too. Emptying a table gives every
// client of it a full bucket again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/core/timer.h"

namespace orvane::api {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  TokenBucket(double rate, int burst, TimePoint now);
  // Takes one token when a whole token is there; a failed attempt takes nothing.
  bool Take(TimePoint now);
  // True when the bucket has refilled to its capacity.
  bool Full(TimePoint now) const;

 private:
  double level(TimePoint now) const;
  double rate_;
  double burst_;
  double tokens_;
  TimePoint last_;
};

struct RateLimiterOptions {
  std::chrono::milliseconds cleanupInterval = std::chrono::minutes(5);
  size_t maxBuckets = 10000;  // per table, between two clean-ups
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

class RateLimiter {
 public:
  using Options = RateLimiterOptions;
  // Tables above this size are emptied by the clean-up.
  static constexpr size_t kCleanupThreshold = 1000;

  // Starts the clean-up.
  RateLimiter(double ipLimit, double userLimit, int burst, Options opts = {});
  ~RateLimiter();  // stops the clean-up
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when the request may pass.
  bool Allow(const std::string& clientAddress, const std::string& identity);
  // One pass of the clean-up (the timer runs it on every tick).
  void Cleanup();
  // Ends the clean-up and its thread; a second call does nothing.
  void Stop();

  size_t IPLimiterCount() const;
  size_t UserLimiterCount() const;

 private:
  using Table = std::unordered_map<std::string, TokenBucket>;
  bool take(Table& table, const std::string& key, double rate, TokenBucket::TimePoint now);

  Table ipLimiters_;
  Table userLimiters_;
  double ipLimit_;
  double userLimit_;
  int burst_;
  Options opts_;
  mutable std::shared_mutex mu_;

  Timer cleanupTimer_{"rate-cleanup"};  // last: stopped before the tables go
};

}  // namespace orvane::api
