// The API server's cache and performance machinery: a least-recently-used cache whose
// entries expire after a lifetime (swept every 5 minutes), a query optimiser with a plan
// table and a log of the last 100 slow queries, a resource monitor over the host's figures,
// and a table of named connection pools. The performance routes report `GetStats` of the
// manager and of the cache and the slow-query list, and empty the cache.
//
// Durations in the JSON forms are whole nanoseconds; times are RFC 3339 in local time,
// except the "timestamp" of the manager's statistics, which is UTC.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"
#include "platform/text/json.h"

namespace orvane::api {

using json::Json;
using json::OrderedJson;

// ---- Cache --------------------------------------------------------------------------------

struct CacheEntry {
  std::string Key;
  Json Value;
  Time ExpiresAt;
  int64_t AccessCount = 0;
  Time LastAccess;
  int64_t Size = 0;  // bytes of the value's JSON form
};

struct CacheStats {
  int64_t TotalEntries = 0;
  int64_t TotalSize = 0;
  double HitRate = 0;
  double MissRate = 0;
  int64_t TotalHits = 0;
  int64_t TotalMisses = 0;
  int64_t EvictionCount = 0;
  int64_t CleanupCount = 0;
  double AverageAccess = 0;  // mean access count of the entries
  Time LastCleanup;          // the time of the call
};
OrderedJson toJson(const CacheStats& v);

struct CacheOptions {
  std::chrono::nanoseconds sweepInterval = std::chrono::minutes(5);
  std::function<Time()> clock;  // empty: Time::now
};

// At most `maxSize` entries; a store into a full cache first drops the entry read or stored
// longest ago. An entry is still valid at its expiry instant. The hit, miss, eviction and
// clean-up figures of the statistics are not counted and read 0.
class CacheManager {
 public:
  // Starts the sweep (every 5 minutes, the first 5 minutes from now).
  CacheManager(size_t maxSize, std::chrono::nanoseconds defaultTTL, CacheOptions opts = {});
  ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // A lifetime of 0 is the default lifetime. Never fails.
  Error Set(const std::string& key, const Json& value, std::chrono::nanoseconds ttl);
  // The value of a valid entry (counted as an access); an expired one is removed.
  std::optional<Json> Get(const std::string& key);
  void Delete(const std::string& key);
  void Clear();
  CacheStats GetStats() const;
  // One sweep: removes the entries whose expiry lies before now.
  void Sweep();
  // Ends the sweep; true for the call that ended it, false for later ones.
  bool Stop();

 private:
  static int64_t calculateSize(const Json& value);
  void evictLRU();
  Time now() const { return opts_.clock ? opts_.clock() : Time::now(); }

  std::map<std::string, CacheEntry> cache_;
  mutable std::shared_mutex mu_;
  size_t maxSize_;
  std::chrono::nanoseconds defaultTTL_;
  CacheOptions opts_;
  Timer cleanupTicker_{"cache-sweep"};
  std::atomic<bool> stopped_{false};
};

// ---- Queries ------------------------------------------------------------------------------

struct QueryPlan {
  std::string Query;
  std::string OptimizedSQL;
  std::chrono::nanoseconds EstimatedTime{0};
  std::vector<std::string> IndexHints;
  std::string CacheKey;  // "query_" and the text's bytes in lower-case hexadecimal
  Time LastUsed;
};
OrderedJson toJson(const QueryPlan& v);

struct SlowQuery {
  std::string Query;
  std::chrono::nanoseconds Duration{0};
  Time Timestamp;
  Json Parameters;  // the caller's list, as passed
  std::string StackTrace;  // always empty
};
OrderedJson toJson(const SlowQuery& v);

class QueryOptimizer {
 public:
  static constexpr size_t kMaxSlowQueries = 100;
  explicit QueryOptimizer(std::chrono::nanoseconds slowThreshold);

  // The stored plan of the exact text, or a new one (the arguments take no part). Never fails.
  Result<QueryPlan> OptimizeQuery(const std::string& query, const Json& args);
  // Records a query that took at least the slow threshold (the last 100 are kept).
  void RecordSlowQuery(const std::string& query, std::chrono::nanoseconds duration, const Json& parameters);
  // The newest `limit` slow queries, oldest first; a limit below 1 or above the number held: all.
  std::vector<SlowQuery> GetSlowQueries(int limit) const;
  size_t SlowQueryCount() const;

 private:
  std::map<std::string, QueryPlan> queryCache_;
  std::deque<SlowQuery> slowQueries_;
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds slowThreshold_;
};

// ---- Resources ----------------------------------------------------------------------------

// The host's figures as last read by `UpdateMetrics`: processor use in percent, memory and
// disk space in use in megabytes, network traffic in kilobits per second since the previous
// update. All 0 until the first update.
class ResourceMonitor {
 public:
  ResourceMonitor();
  // Reads the host's figures; a figure that cannot be read keeps its value.
  void UpdateMetrics();
  // "cpu_usage_percent", "disk_usage_mb", "last_update", "memory_usage_mb", "network_io_kbps".
  OrderedJson GetMetrics() const;

 private:
  double cpuUsage_ = 0;
  int64_t memoryUsage_ = 0;
  int64_t diskUsage_ = 0;
  int64_t networkIO_ = 0;
  mutable std::shared_mutex mu_;
  Time lastUpdate_;
  std::optional<uint64_t> lastNetworkBytes_;
  std::chrono::steady_clock::time_point lastNetworkRead_;
};

// ---- Connection pools ---------------------------------------------------------------------

struct PoolStats {
  int MaxSize = 0;
  int CurrentSize = 0;  // as the pool was made; the pool counts its size elsewhere
  int ActiveConns = 0;
  int IdleConns = 0;
  int64_t TotalCreated = 0;
  int64_t TotalClosed = 0;
  int64_t TotalAcquired = 0;
  int64_t TotalReleased = 0;
  std::chrono::nanoseconds AcquireTime{0};  // of the latest acquisition
};
OrderedJson toJson(const PoolStats& v);

// Up to `maxSize` connections made by `createFunc`; released ones wait in an idle queue of
// `idleCapacity`, and one released into a full queue is closed.
class ConnectionPool {
 public:
  using Connection = std::shared_ptr<void>;
  ConnectionPool(int maxSize, size_t idleCapacity, std::function<Result<Connection>()> createFunc,
                 std::function<Error(const Connection&)> closeFunc = {});

  // An idle connection, a new one while below the maximum, or the next one released; the
  // context's error when it ends first, or the failure of `createFunc` unchanged.
  Result<Connection> Acquire(const Context& ctx);
  void Release(Connection conn);
  PoolStats GetStats() const;

 private:
  std::deque<Connection> connections_;
  size_t idleCapacity_;
  int maxSize_;
  int currentSize_ = 0;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::function<Result<Connection>()> createFunc_;
  std::function<Error(const Connection&)> closeFunc_;
  PoolStats stats_;
};

// ---- Manager ------------------------------------------------------------------------------

class PerformanceManager {
 public:
  explicit PerformanceManager(CacheOptions cacheOptions = {});
  PerformanceManager(const PerformanceManager&) = delete;
  PerformanceManager& operator=(const PerformanceManager&) = delete;

  CacheManager& GetCacheManager() { return cacheManager_; }
  QueryOptimizer& GetQueryOptimizer() { return queryOptimizer_; }
  ResourceMonitor& GetResourceMonitor() { return resourceMonitor_; }
  std::shared_ptr<ConnectionPool> GetConnectionPool(const std::string& name) const;
  void AddConnectionPool(const std::string& name, std::shared_ptr<ConnectionPool> pool);

  // "cache_stats", "connection_pools", "enabled", "resource_metrics", "slow_queries" (the
  // number recorded), "timestamp" (UTC).
  OrderedJson GetStats() const;
  void Enable();
  void Disable();
  // Ends the cache's sweep; later calls do nothing.
  void Stop();

 private:
  CacheManager cacheManager_;
  std::map<std::string, std::shared_ptr<ConnectionPool>> connectionPools_;
  QueryOptimizer queryOptimizer_;
  ResourceMonitor resourceMonitor_;
  bool enabled_ = true;
  mutable std::shared_mutex mu_;
};

// A cache of 1000 entries with a 30-minute default lifetime (its sweep running), a query
// optimiser with a 100-millisecond slow threshold, a resource monitor; enabled.
std::shared_ptr<PerformanceManager> NewPerformanceManager(CacheOptions cacheOptions = {});

}  // namespace orvane::api
