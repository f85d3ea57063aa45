// Monitoring of the running MCP servers: every 30 seconds one metrics record per server
// (its state from the lifecycle service, performance figures simulated from its restart
// count and a per-server request counter), nine threshold rules that raise alerts, a
// bounded list of log entries with one event log file per server, and their routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/mcp/mcp_lifecycle_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/mcp/mcp_tasks.h"
#include "platform/http/router.h"

namespace orvane::api {

struct PerformanceSnapshot {
  Time Timestamp;
  double CPUUsage = 0;
  int64_t MemoryUsage = 0;
  double ResponseTimeMs = 0;
  int64_t RequestCount = 0;
};

struct MCPServerMetrics {
  std::string ServerID;
  std::string Status;
  int64_t Uptime = 0;
  int64_t RestartCount = 0;
  Time LastRestart;
  int64_t MemoryUsage = 0;
  double CPUUsage = 0;
  int64_t RequestCount = 0;
  int64_t ErrorCount = 0;
  Time LastHealthCheck;
  std::string HealthStatus;
  std::string LogLevel;
  Time CreatedAt;
  Time UpdatedAt;
  double ResponseTimeMs = 0;
  double ThroughputRPS = 0;
  double SuccessRate = 0;
  int64_t DiskUsageBytes = 0;
  int64_t NetworkBytesIn = 0;
  int64_t NetworkBytesOut = 0;
  int64_t ActiveConnections = 0;
  int64_t QueueSize = 0;
  std::string LastError;
  Time LastErrorTime;
  std::deque<PerformanceSnapshot> PerformanceHistory;
  std::optional<json::Json> CustomMetrics;

  json::OrderedJson toJson() const;
};

struct MCPLogEntry {
  std::string ID, ServerID, Level, Message;
  Time Timestamp;
  std::string Source;
  json::Json Metadata = json::Json::object();
  json::OrderedJson toJson() const;
};

struct MCPAlert {
  std::string ID, ServerID, Type, Title, Description, Severity, Status;
  Time CreatedAt;
  std::optional<Time> ResolvedAt;
  json::Json Metadata = json::Json::object();
  json::OrderedJson toJson() const;
};

class MCPMonitoringService {
 public:
  // `logDir` empty: the MCP monitoring folder (else "./mcp_monitoring").
  MCPMonitoringService(std::shared_ptr<MCPRegistryService> registry, std::shared_ptr<MCPLifecycleService> lifecycle,
                       std::string logDir = "", std::chrono::milliseconds interval = std::chrono::seconds(30));

  Error Start();
  std::map<std::string, MCPServerMetrics> GetMetrics(const std::string& serverID) const;
  std::vector<MCPLogEntry> GetLogs(const std::string& serverID, const std::string& level, int64_t limit) const;
  std::vector<MCPAlert> GetAlerts(const std::string& serverID, const std::string& status) const;
  Error ResolveAlert(const std::string& alertID);
  void AddLogEntry(const std::string& serverID, const std::string& level, const std::string& message,
                   const std::string& source, const json::Json& metadata);
  // One collection and alert check, as the task runs them.
  void collectAndCheck();
  const std::string& logDir() const { return logDir_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleMetrics(http::ServerRequest& req) const;
  http::ServerResponse handleLogs(http::ServerRequest& req) const;
  http::ServerResponse handleAlerts(http::ServerRequest& req) const;
  http::ServerResponse handleResolveAlert(http::ServerRequest& req);

 private:
  void collectMetrics();
  void checkAlerts();
  void createAlert(const std::string& serverID, const std::string& type, const std::string& title,
                   const std::string& description, const std::string& severity, const json::Json& metadata);
  void addLogEntry(const std::string& serverID, const std::string& level, const std::string& message,
                   const std::string& source, const json::Json& metadata);

  std::shared_ptr<MCPLifecycleService> lifecycle_;
  const std::chrono::milliseconds interval_;
  mutable std::shared_mutex mu_;
  std::map<std::string, MCPServerMetrics> metrics_;
  std::deque<MCPLogEntry> logs_;
  std::deque<MCPAlert> alerts_;
  std::string logDir_;
  MCPTasks tasks_{"mcp-monitor"};  // last: the task ends before the rest goes
};

}  // namespace orvane::api
