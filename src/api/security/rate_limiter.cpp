/*
 * Decides whether a request may pass by spending tokens from in-memory buckets, one table keyed by
 * client address and one by identity. Allow reads the clock, locks both tables with one mutex and
 * lets take find or create the bucket, which works out its refill from the elapsed time only when
 * asked. The timer's Cleanup takes the same lock.
 */
#include "api/security/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace orvane::api {

TokenBucket::TokenBucket(double rate, int burst, TimePoint now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

double TokenBucket::level(TimePoint now) const {
  // Allow reads its time before it gets the lock, so a time older than last_ can arrive; it earns
  // no refill. With rate 2, burst 10 and 3 tokens, 1.5 seconds later gives 3 + 3 = 6.
  if (now <= last_) return tokens_;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min(burst_, tokens_ + elapsed * rate_);
}

bool TokenBucket::Take(TimePoint now) {
  double available = level(now);
  if (available < 1) return false;  // the bucket stays as it was
  tokens_ = available - 1;
  // Not moved back for an older time, or the same interval would be credited twice.
  last_ = std::max(last_, now);
  return true;
}

bool TokenBucket::Full(TimePoint now) const { return level(now) >= burst_; }

RateLimiter::RateLimiter(double ipLimit, double userLimit, int burst, Options opts)
    : ipLimit_(ipLimit), userLimit_(userLimit), burst_(burst), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return std::chrono::steady_clock::now(); };
  cleanupTimer_.every(opts_.cleanupInterval, [this] { Cleanup(); });
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() { cleanupTimer_.stop(); }

void RateLimiter::Cleanup() {
  std::unique_lock lock(mu_);
  if (ipLimiters_.size() > kCleanupThreshold) ipLimiters_ = Table();
  if (userLimiters_.size() > kCleanupThreshold) userLimiters_ = Table();
}

bool RateLimiter::take(Table& table, const std::string& key, double rate, TokenBucket::TimePoint now) {
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= opts_.maxBuckets) {
      std::erase_if(table, [now](const auto& entry) { return entry.second.Full(now); });
      if (table.size() >= opts_.maxBuckets) table = Table();
    }
    it = table.emplace(key, TokenBucket(rate, burst_, now)).first;
  }
  return it->second.Take(now);
}

bool RateLimiter::Allow(const std::string& clientAddress, const std::string& identity) {
  auto now = opts_.clock();
  std::unique_lock lock(mu_);
  // A refusal here leaves the identity's bucket untouched.
  if (!take(ipLimiters_, clientAddress, ipLimit_, now)) return false;
  if (identity == "anonymous") return true;
  return take(userLimiters_, identity, userLimit_, now);
}

size_t RateLimiter::IPLimiterCount() const {
  std::shared_lock lock(mu_);
  return ipLimiters_.size();
}

size_t RateLimiter::UserLimiterCount() const {
  std::shared_lock lock(mu_);
  return userLimiters_.size();
}

}  // namespace orvane::api
