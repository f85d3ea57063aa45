/*
 * Holds cached values, query plans, slow queries, host figures and connection pools, and renders
 * their statistics as ordered JSON. A stored value is stamped with an expiry and a last access:
 * Get renews the access, evictLRU picks its victim by it, and Get and Sweep drop what has expired.
 * A pool hands out idle connections first, makes new ones up to its maximum, then waits for a
 * release. Each part has its own mutex, and the manager's GetStats takes them while holding its
 * own, so code under a part's lock must not call back into the manager.
 */
#include "api/ops/performance_cache.h"

#include <algorithm>

#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/os/host_metrics.h"
#include "platform/text/text.h"

namespace orvane::api {

// ---- Cache --------------------------------------------------------------------------------

OrderedJson toJson(const CacheStats& v) {
  OrderedJson j;
  j["total_entries"] = v.TotalEntries;
  j["total_size"] = v.TotalSize;
  j["hit_rate"] = v.HitRate;
  j["miss_rate"] = v.MissRate;
  j["total_hits"] = v.TotalHits;
  j["total_misses"] = v.TotalMisses;
  j["eviction_count"] = v.EvictionCount;
  j["cleanup_count"] = v.CleanupCount;
  j["average_access"] = v.AverageAccess;
  j["last_cleanup"] = formatRFC3339Nano(v.LastCleanup);
  return j;
}

CacheManager::CacheManager(size_t maxSize, std::chrono::nanoseconds defaultTTL, CacheOptions opts)
    : maxSize_(maxSize), defaultTTL_(defaultTTL), opts_(std::move(opts)) {
  // The callback holds a plain this, so the timer has to be stopped before the members go; the
  // destructor does so through Stop.
  cleanupTicker_.every(opts_.sweepInterval, [this] { Sweep(); });
}

CacheManager::~CacheManager() { Stop(); }

int64_t CacheManager::calculateSize(const Json& value) {
  // The wire writer encodes every value (NaN as null, bad bytes as U+FFFD); 100 bytes is
  // the size of a value without a JSON form, should one ever be stored.
  try {
    return static_cast<int64_t>(json::write(value).size());
  } catch (...) {
    return 100;
  }
}

Error CacheManager::Set(const std::string& key, const Json& value, std::chrono::nanoseconds ttl) {
  std::unique_lock lock(mu_);
  // Zero is the one lifetime that is replaced. A negative one gives an expiry already past, so the
  // next Get or Sweep removes the entry.
  if (ttl == std::chrono::nanoseconds(0)) ttl = defaultTTL_;
  const int64_t size = calculateSize(value);
  // Room is made before the store, so the new entry cannot be its own victim.
  if (cache_.size() >= maxSize_) evictLRU();
  const Time t = now();
  // Storing under a key already held starts afresh: the access count returns to 0, and the store
  // itself counts as the last access.
  cache_[key] = CacheEntry{key, value, t.add(ttl), 0, t, size};
  log::logf("Cache: Stored key {} (size: {} bytes, TTL: {})", key, size, text::duration(ttl));
  return Error();
}

// Needs mu_ held exclusively. It scans the whole map, so its cost grows with the number of
// entries; among equal access times the smallest key goes.
void CacheManager::evictLRU() {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (oldest == cache_.end() || it->second.LastAccess < oldest->second.LastAccess) oldest = it;
  }
  if (oldest == cache_.end()) return;
  log::logf("Cache: Evicted LRU entry {}", oldest->first);
  cache_.erase(oldest);
}

std::optional<Json> CacheManager::Get(const std::string& key) {
  // Exclusive even for a read, because a hit changes the entry's count and time and an expired
  // entry is erased.
  std::unique_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  const Time t = now();
  if (it->second.ExpiresAt < t) {
    cache_.erase(it);
    return std::nullopt;
  }
  it->second.AccessCount++;
  it->second.LastAccess = t;
  return it->second.Value;
}

void CacheManager::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  cache_.erase(key);
}

void CacheManager::Clear() {
  std::unique_lock lock(mu_);
  cache_.clear();
  log::logLine("Cache: All entries cleared");
}

void CacheManager::Sweep() {
  std::unique_lock lock(mu_);
  const Time t = now();
  // The same strict comparison as in Get, so a sweep leaves alone what Get would still return at
  // that instant.
  const size_t removed = std::erase_if(cache_, [&](const auto& e) { return e.second.ExpiresAt < t; });
  if (removed > 0) log::logf("Cache: Cleaned up {} expired entries", removed);
}

// Expired entries that neither Get nor a sweep has removed yet are still counted. Two entries read
// 3 times and once give an average of 4 / 2 = 2.
CacheStats CacheManager::GetStats() const {
  std::shared_lock lock(mu_);
  CacheStats s;
  int64_t accesses = 0;
  for (const auto& [key, e] : cache_) {
    s.TotalSize += e.Size;
    accesses += e.AccessCount;
  }
  s.TotalEntries = static_cast<int64_t>(cache_.size());
  if (!cache_.empty()) s.AverageAccess = static_cast<double>(accesses) / static_cast<double>(cache_.size());
  s.LastCleanup = Time::now();
  return s;
}

bool CacheManager::Stop() {
  // The atomic exchange lets one caller through, so the destructor's call does nothing after an
  // explicit Stop.
  if (stopped_.exchange(true)) return false;
  cleanupTicker_.stop();
  return true;
}

// ---- Queries ------------------------------------------------------------------------------

OrderedJson toJson(const QueryPlan& v) {
  OrderedJson j;
  j["query"] = v.Query;
  j["optimized_sql"] = v.OptimizedSQL;
  j["estimated_time"] = v.EstimatedTime.count();
  j["index_hints"] = v.IndexHints;
  j["cache_key"] = v.CacheKey;
  j["last_used"] = formatRFC3339Nano(v.LastUsed);
  return j;
}

OrderedJson toJson(const SlowQuery& v) {
  OrderedJson j;
  j["query"] = v.Query;
  j["duration"] = v.Duration.count();
  j["timestamp"] = formatRFC3339Nano(v.Timestamp);
  j["parameters"] = OrderedJson(v.Parameters);
  j["stack_trace"] = v.StackTrace;
  return j;
}

QueryOptimizer::QueryOptimizer(std::chrono::nanoseconds slowThreshold) : slowThreshold_(slowThreshold) {}

// Lookup and store take the lock separately, so two threads may both miss on the same text and
// build a plan each. The later store replaces the earlier, and the two differ only in LastUsed.
Result<QueryPlan> QueryOptimizer::OptimizeQuery(const std::string& query, const Json&) {
  using namespace std::chrono_literals;
  {
    std::unique_lock lock(mu_);  // a hit changes the plan's last use
    auto it = queryCache_.find(query);
    if (it != queryCache_.end()) {
      it->second.LastUsed = Time::now();
      return it->second;
    }
  }
  QueryPlan plan;
  plan.Query = query;
  plan.OptimizedSQL = query;
  // Chosen by the text's length in bytes: 100 gives 10 ms, 101 and 500 give 15 ms, 501 gives 25
  // ms.
  plan.EstimatedTime = query.size() <= 100 ? 10ms : query.size() <= 500 ? 15ms : 25ms;
  if (!query.empty()) plan.IndexHints = {"Consider adding index on frequently queried columns"};
  // The text "ab" gives "query_6162", so the key grows by two characters per byte.
  plan.CacheKey = "query_" + crypto::hex(query);
  plan.LastUsed = Time::now();
  std::unique_lock lock(mu_);
  queryCache_[query] = plan;
  return plan;
}

void QueryOptimizer::RecordSlowQuery(const std::string& query, std::chrono::nanoseconds duration,
                                     const Json& parameters) {
  // A duration equal to the threshold is recorded: with 100 ms, a query of 100 ms goes in and one
  // of 99 ms does not.
  if (duration < slowThreshold_) return;
  std::unique_lock lock(mu_);
  slowQueries_.push_back({query, duration, Time::now(), parameters, ""});
  while (slowQueries_.size() > kMaxSlowQueries) slowQueries_.pop_front();
  log::logf("Query Optimizer: Recorded slow query (duration: {}): {}", text::duration(duration), query);
}

std::vector<SlowQuery> QueryOptimizer::GetSlowQueries(int limit) const {
  std::shared_lock lock(mu_);
  size_t n = slowQueries_.size();
  if (limit >= 1 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  // Counts back from the end: with 100 held and a limit of 10, the entries at 90 to 99 are copied.
  // n is at most the size, so the start iterator stays within the deque.
  return {slowQueries_.end() - static_cast<std::ptrdiff_t>(n), slowQueries_.end()};
}

size_t QueryOptimizer::SlowQueryCount() const {
  std::shared_lock lock(mu_);
  return slowQueries_.size();
}

// ---- Resources ----------------------------------------------------------------------------

ResourceMonitor::ResourceMonitor() : lastUpdate_(Time::now()) {}

void ResourceMonitor::UpdateMetrics() {
  constexpr double kMB = 1024.0 * 1024.0;
  // The host is read before the lock is taken, so a slow reading does not hold up GetMetrics.
  auto cpu = hostmetrics::cpuPercent();
  auto memory = hostmetrics::memoryUsedBytes();
  auto disk = hostmetrics::diskUsedBytes("/");
  auto network = hostmetrics::networkBytesTotal();
  const auto readAt = std::chrono::steady_clock::now();

  std::unique_lock lock(mu_);
  if (cpu.ok()) cpuUsage_ = *cpu;
  if (memory.ok()) memoryUsage_ = static_cast<int64_t>(static_cast<double>(*memory) / kMB);
  if (disk.ok()) diskUsage_ = static_cast<int64_t>(static_cast<double>(*disk) / kMB);
  if (network.ok()) {
    // A rate needs two readings. The first only sets the baseline; a counter that has gone down
    // would wrap in the unsigned subtraction, so it leaves the old rate and becomes the new
    // baseline.
    if (lastNetworkBytes_ && *network >= *lastNetworkBytes_) {
      const double seconds = std::chrono::duration<double>(readAt - lastNetworkRead_).count();
      // Bytes become kilobits per second: 1,250,000 more bytes over 10 seconds are 1,250,000 × 8 /
      // 1000 / 10 = 1000.
      if (seconds > 0) networkIO_ = static_cast<int64_t>(static_cast<double>(*network - *lastNetworkBytes_) * 8 / 1000 / seconds);
    }
    lastNetworkBytes_ = *network;
    lastNetworkRead_ = readAt;
  }
  lastUpdate_ = Time::now();
}

OrderedJson ResourceMonitor::GetMetrics() const {
  std::shared_lock lock(mu_);
  OrderedJson j;
  j["cpu_usage_percent"] = cpuUsage_;
  j["disk_usage_mb"] = diskUsage_;
  j["last_update"] = formatRFC3339Nano(lastUpdate_);
  j["memory_usage_mb"] = memoryUsage_;
  j["network_io_kbps"] = networkIO_;
  return j;
}

// ---- Connection pools ---------------------------------------------------------------------

OrderedJson toJson(const PoolStats& v) {
  OrderedJson j;
  j["max_size"] = v.MaxSize;
  j["current_size"] = v.CurrentSize;
  j["active_connections"] = v.ActiveConns;
  j["idle_connections"] = v.IdleConns;
  j["total_created"] = v.TotalCreated;
  j["total_closed"] = v.TotalClosed;
  j["total_acquired"] = v.TotalAcquired;
  j["total_released"] = v.TotalReleased;
  j["average_acquire_time"] = v.AcquireTime.count();
  return j;
}

ConnectionPool::ConnectionPool(int maxSize, size_t idleCapacity, std::function<Result<Connection>()> createFunc,
                               std::function<Error(const Connection&)> closeFunc)
    : idleCapacity_(idleCapacity),
      maxSize_(maxSize),
      createFunc_(std::move(createFunc)),
      closeFunc_(std::move(closeFunc)) {
  stats_.MaxSize = maxSize;
}

// An idle connection is handed out even when the context has already ended; the context is tested
// only before creating or waiting. The lock is held except while createFunc_ runs and during the
// wait.
Result<ConnectionPool::Connection> ConnectionPool::Acquire(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  // Registered before the lock is taken: the callback takes the lock itself, may run at once
  // on this thread, and its unregistering (when this returns, after the lock is given up)
  // waits for a call under way on the canceller's thread.
  auto wake = ctx.onDone([this] {
    std::lock_guard l(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Runs on every way out, failures included, so TotalAcquired counts finished attempts, and
  // AcquireTime includes any creation or waiting.
  auto finish = [&] {
    stats_.TotalAcquired++;
    stats_.AcquireTime = std::chrono::steady_clock::now() - start;
  };
  // Needs the lock held and a non-empty queue. The connection released longest ago goes out first.
  auto takeIdle = [&] {
    Connection c = std::move(connections_.front());
    connections_.pop_front();
    stats_.ActiveConns++;
    stats_.IdleConns--;
    finish();
    return c;
  };
  if (!connections_.empty()) return takeIdle();
  if (auto err = ctx.err()) {
    finish();
    return err;
  }
  if (currentSize_ < maxSize_) {
    // The place is reserved before the lock is given up; otherwise several threads could each see
    // room for one more and together exceed the maximum.
    currentSize_++;
    lock.unlock();
    auto conn = createFunc_();
    lock.lock();
    if (!conn.ok()) {
      // Gives the reserved place back, so a failed creation does not use up capacity.
      currentSize_--;
      finish();
      return conn.error();
    }
    stats_.TotalCreated++;
    stats_.ActiveConns++;
    finish();
    return conn;
  }
  // The predicate is tested again after each wake-up, so a connection that another thread took
  // first leads back to waiting.
  idle_.wait(lock, [&] { return !connections_.empty() || ctx.done(); });
  if (!connections_.empty()) return takeIdle();
  finish();
  return ctx.err();
}

// Expects a connection that came from Acquire and has not been released since, as the counters are
// adjusted on that assumption.
void ConnectionPool::Release(Connection conn) {
  std::unique_lock lock(mu_);
  stats_.TotalReleased++;
  stats_.ActiveConns--;
  stats_.IdleConns++;
  if (connections_.size() < idleCapacity_) {
    connections_.push_back(std::move(conn));
    idle_.notify_one();
    return;
  }
  // Runs with mu_ held, so the close function must not call into this pool. Its error is dropped
  // and the connection counts as closed either way.
  if (closeFunc_) (void)closeFunc_(conn);
  currentSize_--;
  stats_.TotalClosed++;
  stats_.IdleConns--;
}

PoolStats ConnectionPool::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// ---- Manager ------------------------------------------------------------------------------

PerformanceManager::PerformanceManager(CacheOptions cacheOptions)
    : cacheManager_(1000, std::chrono::minutes(30), std::move(cacheOptions)),
      queryOptimizer_(std::chrono::milliseconds(100)) {}

std::shared_ptr<PerformanceManager> NewPerformanceManager(CacheOptions cacheOptions) {
  return std::make_shared<PerformanceManager>(std::move(cacheOptions));
}

std::shared_ptr<ConnectionPool> PerformanceManager::GetConnectionPool(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = connectionPools_.find(name);
  return it == connectionPools_.end() ? nullptr : it->second;
}

// A pool already under this name is replaced; callers holding it keep it alive through shared
// ownership. The new one must not be null, since GetStats calls into each pool.
void PerformanceManager::AddConnectionPool(const std::string& name, std::shared_ptr<ConnectionPool> pool) {
  std::unique_lock lock(mu_);
  connectionPools_[name] = std::move(pool);
}

OrderedJson PerformanceManager::GetStats() const {
  std::shared_lock lock(mu_);
  OrderedJson pools = OrderedJson::object();
  for (const auto& [name, pool] : connectionPools_) pools[name] = toJson(pool->GetStats());
  OrderedJson j;
  j["cache_stats"] = toJson(cacheManager_.GetStats());
  j["connection_pools"] = std::move(pools);
  j["enabled"] = enabled_;
  j["resource_metrics"] = resourceMonitor_.GetMetrics();
  j["slow_queries"] = queryOptimizer_.SlowQueryCount();
  j["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  return j;
}

void PerformanceManager::Enable() {
  std::unique_lock lock(mu_);
  enabled_ = true;
  log::logLine("Performance optimizations enabled");
}

void PerformanceManager::Disable() {
  std::unique_lock lock(mu_);
  enabled_ = false;
  log::logLine("Performance optimizations disabled");
}

void PerformanceManager::Stop() {
  if (cacheManager_.Stop()) log::logLine("Performance manager stopped");
}

}  // namespace orvane::api
