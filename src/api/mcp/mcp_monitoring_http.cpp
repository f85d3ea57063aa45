/*
 * Keeps metrics per server in memory, derives alerts from them and serves both over HTTP together
 * with an event log. Each timer tick asks the lifecycle service for the running servers, updates
 * their rows and then compares every row with fixed limits. Load figures such as memory, CPU and
 * response time are computed from restart and request counters, not measured on the process. One
 * mutex guards the rows, logs and alerts, and the queues drop their oldest items when full.
 */
#include "api/mcp/mcp_monitoring_http.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "api/utils.h"
#include "platform/core/id.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata.h"

namespace orvane::api {

namespace {

constexpr size_t kMaxLogEntries = 1000;
constexpr size_t kMaxAlerts = 100;
// Applies to each server's history separately, whereas the two limits above are shared by all
// servers.
constexpr size_t kMaxSnapshots = 100;

// A map-form value (members in ascending order) inside a record.
json::OrderedJson ordered(const json::Json& v) {
  // Recurses so that nested objects and arrays are converted as well.
  if (v.is_object()) {
    json::OrderedJson o = json::OrderedJson::object();
    for (const auto& [k, e] : v.items()) o[k] = ordered(e);
    return o;
  }
  if (v.is_array()) {
    json::OrderedJson a = json::OrderedJson::array();
    for (const auto& e : v) a.push_back(ordered(e));
    return a;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Must come before the signed test, which is also true for unsigned numbers; a value above the
  // int64_t maximum would otherwise be changed by the conversion.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

}  // namespace

json::OrderedJson MCPServerMetrics::toJson() const {
  json::OrderedJson o;
  o["server_id"] = ServerID;
  o["status"] = Status;
  o["uptime"] = Uptime;
  o["restart_count"] = RestartCount;
  o["last_restart"] = mcpTime(LastRestart);
  o["memory_usage"] = MemoryUsage;
  o["cpu_usage"] = CPUUsage;
  o["request_count"] = RequestCount;
  o["error_count"] = ErrorCount;
  o["last_health_check"] = mcpTime(LastHealthCheck);
  o["health_status"] = HealthStatus;
  o["log_level"] = LogLevel;
  o["created_at"] = mcpTime(CreatedAt);
  o["updated_at"] = mcpTime(UpdatedAt);
  o["response_time_ms"] = ResponseTimeMs;
  o["throughput_rps"] = ThroughputRPS;
  o["success_rate"] = SuccessRate;
  o["disk_usage_bytes"] = DiskUsageBytes;
  o["network_bytes_in"] = NetworkBytesIn;
  o["network_bytes_out"] = NetworkBytesOut;
  o["active_connections"] = ActiveConnections;
  o["queue_size"] = QueueSize;
  // The text is left out while there is no error, but last_error_time is written regardless.
  if (!LastError.empty()) o["last_error"] = LastError;
  o["last_error_time"] = mcpTime(LastErrorTime);
  json::OrderedJson history = json::OrderedJson::array();
  for (const auto& s : PerformanceHistory) {
    json::OrderedJson h;
    h["timestamp"] = mcpTime(s.Timestamp);
    h["cpu_usage"] = s.CPUUsage;
    h["memory_usage"] = s.MemoryUsage;
    h["response_time_ms"] = s.ResponseTimeMs;
    h["request_count"] = s.RequestCount;
    history.push_back(h);
  }
  o["performance_history"] = history;
  // Null until the first collection has filled the custom metrics.
  o["custom_metrics"] = CustomMetrics ? ordered(*CustomMetrics) : json::OrderedJson(nullptr);
  return o;
}

json::OrderedJson MCPLogEntry::toJson() const {
  json::OrderedJson o;
  o["id"] = ID;
  o["server_id"] = ServerID;
  o["level"] = Level;
  o["message"] = Message;
  o["timestamp"] = mcpTime(Timestamp);
  o["source"] = Source;
  if (Metadata.is_object() && !Metadata.empty()) o["metadata"] = ordered(Metadata);
  return o;
}

json::OrderedJson MCPAlert::toJson() const {
  json::OrderedJson o;
  o["id"] = ID;
  o["server_id"] = ServerID;
  o["type"] = Type;
  o["title"] = Title;
  o["description"] = Description;
  o["severity"] = Severity;
  o["status"] = Status;
  o["created_at"] = mcpTime(CreatedAt);
  // Present only once ResolveAlert has set the time.
  if (ResolvedAt) o["resolved_at"] = mcpTime(*ResolvedAt);
  if (Metadata.is_object() && !Metadata.empty()) o["metadata"] = ordered(Metadata);
  return o;
}

MCPMonitoringService::MCPMonitoringService(std::shared_ptr<MCPRegistryService>,
                                           std::shared_ptr<MCPLifecycleService> lifecycle, std::string logDir,
                                           std::chrono::milliseconds interval)
    : lifecycle_(std::move(lifecycle)), interval_(interval), logDir_(std::move(logDir)) {
  // An empty argument selects the application-data folder, and a relative folder if that cannot be
  // determined.
  if (logDir_.empty()) logDir_ = utils::GetMCPMonitoringDir().valueOr("./mcp_monitoring");
  (void)fs::makeDirs(logDir_, 0755);
}

Error MCPMonitoringService::Start() {
  tasks_.every(interval_, [this] { collectAndCheck(); });
  return Error();
}

// The order matters: alerts are judged on the figures just collected. Each step takes mu_ itself,
// so it must not be held here, and a reader may get in between the two.
void MCPMonitoringService::collectAndCheck() {
  collectMetrics();
  checkAlerts();
}

void MCPMonitoringService::collectMetrics() {
  // mu_ is held while GetRunningServers takes the lifecycle service's own lock. Code holding that
  // lock must therefore not call into this service, or the two could deadlock.
  std::unique_lock lock(mu_);
  const auto running = lifecycle_->GetRunningServers();
  std::set<std::string> listed;
  for (const auto& p : running) {
    listed.insert(p.ServerID);
    const Time now = Time::now();
    // Keeps an existing row, so its counters and history carry on across ticks and restarts; the
    // fields below are set only for a new one.
    auto [it, created] = metrics_.try_emplace(p.ServerID);
    MCPServerMetrics& m = it->second;
    if (created) {
      m.ServerID = p.ServerID;
      m.CreatedAt = now;
      m.LogLevel = "info";
    }
    m.Status = p.Status;
    m.RestartCount = p.RestartCount;
    m.LastHealthCheck = p.HealthCheck;
    m.UpdatedAt = now;
    if (p.Status == "running") {
      // Whole seconds, rounded down, since the current process was started.
      m.Uptime = std::chrono::duration_cast<std::chrono::seconds>(now.since(p.StartedAt)).count();
      m.HealthStatus = "healthy";
    } else {
      m.Uptime = 0;
      m.HealthStatus = "unhealthy";
    }
    const double r = static_cast<double>(m.RestartCount);
    // The count before this tick. RequestCount rises by one per collection, so it counts
    // collections rather than client requests.
    const int64_t c = m.RequestCount;
    // With 2 restarts the response time is 49.4 ms, the throughput 140, the memory 73400320 bytes
    // and the CPU usage 20.5.
    m.ResponseTimeMs = 45.2 + 2.1 * r;
    m.ThroughputRPS = 150 - 5 * r;
    // The zero case avoids a division by zero. With 50 requests and 1 error the rate is 49 / 50 *
    // 100 = 98.
    m.SuccessRate = c == 0 ? 100 : static_cast<double>(c - m.ErrorCount) / static_cast<double>(c) * 100;
    m.MemoryUsage = 52428800 + m.RestartCount * 10485760;
    m.CPUUsage = 15.5 + 2.5 * r;
    m.DiskUsageBytes = 104857600;
    m.NetworkBytesIn = c * 1024;
    m.NetworkBytesOut = c * 2048;
    // For c = 23 this gives 4 connections and a queue of 3; the ranges are 1 to 10 and 0 to 4.
    m.ActiveConnections = c % 10 + 1;
    m.QueueSize = c % 5;
    m.RequestCount = c + 1;
    // Every 50th collection counts as an error. The success rate was computed above, so it
    // reflects this error only from the next tick on.
    if ((c + 1) % 50 == 0) {
      ++m.ErrorCount;
      m.LastError = "Simulated timeout error";
      m.LastErrorTime = now;
    }
    if (!m.CustomMetrics) m.CustomMetrics = json::Json::object();
    (*m.CustomMetrics)["server_version"] = "1.0.0";
    (*m.CustomMetrics)["protocol_version"] = "2023-11-05";
    (*m.CustomMetrics)["feature_flags"] = json::Json::array({"streaming", "tools", "resources"});
    // Taken after the counter was raised, so the snapshot holds c + 1 requests beside figures
    // derived from c.
    m.PerformanceHistory.push_back({now, m.CPUUsage, m.MemoryUsage, m.ResponseTimeMs, m.RequestCount});
    while (m.PerformanceHistory.size() > kMaxSnapshots) m.PerformanceHistory.pop_front();
  }
  // Servers that are no longer running keep their row with its last load figures and history; only
  // state, uptime and update time change.
  for (auto& [id, m] : metrics_) {
    if (listed.count(id)) continue;
    m.Status = "stopped";
    m.HealthStatus = "unhealthy";
    m.Uptime = 0;
    m.UpdatedAt = Time::now();
  }
}

// The rules are independent, so one row can raise several alerts in a pass. createAlert relies on
// the exclusive lock taken here.
void MCPMonitoringService::checkAlerts() {
  std::unique_lock lock(mu_);
  for (const auto& [id, m] : metrics_) {
    // The fourth restart is the first to raise this alert.
    if (m.RestartCount > 3) {
      createAlert(id, "warning", "High Restart Count", fmt::format("Server has restarted {} times", m.RestartCount),
                  "medium", {{"restart_count", m.RestartCount}});
    }
    // A server that has gone from the running list is marked both unhealthy and stopped, so the
    // second test keeps an ordinary stop from raising an alert.
    if (m.HealthStatus == "unhealthy" && m.Status != "stopped") {
      createAlert(id, "error", "Server Unhealthy", "Server is running but health check failed", "high",
                  {{"status", m.Status}});
    }
    // By the formula in collectMetrics, 5 restarts give exactly this limit and raise nothing; 6
    // give 115343360 bytes, reported as 110 MB.
    if (m.MemoryUsage > 104857600) {
      createAlert(id, "warning", "High Memory Usage", fmt::format("Memory usage: {} MB", m.MemoryUsage / 1048576),
                  "medium", {{"memory_usage", m.MemoryUsage}});
    }
    // Reached from 26 restarts on, where the formula gives 80.5.
    if (m.CPUUsage > 80) {
      createAlert(id, "warning", "High CPU Usage", fmt::format("CPU usage: {:.1f}%", m.CPUUsage), "medium",
                  {{"cpu_usage", m.CPUUsage}});
    }
    // The request count keeps a few early errors from weighing too heavily in the rate.
    if (m.SuccessRate < 95 && m.RequestCount > 10) {
      createAlert(id, "error", "Low Success Rate", fmt::format("Success rate: {:.1f}%", m.SuccessRate), "high",
                  {{"success_rate", m.SuccessRate}, {"error_count", m.ErrorCount}});
    }
    if (m.ResponseTimeMs > 1000) {
      createAlert(id, "warning", "High Response Time", fmt::format("Average response time: {:.1f} ms", m.ResponseTimeMs),
                  "medium", {{"response_time", m.ResponseTimeMs}});
    }
    // The zero test skips servers that have had no error. If the alert is resolved within the five
    // minutes, the next check raises a new one.
    if (!m.LastErrorTime.isZero() && Time::now().since(m.LastErrorTime) < std::chrono::minutes(5)) {
      createAlert(id, "error", "Recent Error", "Recent error: " + m.LastError, "high",
                  {{"last_error", m.LastError}, {"error_time", mcpTime(m.LastErrorTime)}});
    }
    if (m.QueueSize > 10) {
      createAlert(id, "warning", "High Queue Size", fmt::format("Queue size: {}", m.QueueSize), "medium",
                  {{"queue_size", m.QueueSize}});
    }
    // Stopped rows keep their last throughput, so the status is tested too. A running server gets
    // here at 29 restarts, with 150 - 145 = 5.
    if (m.ThroughputRPS < 10 && m.Status == "running") {
      createAlert(id, "info", "Low Throughput", fmt::format("Throughput: {:.1f} RPS", m.ThroughputRPS), "low",
                  {{"throughput", m.ThroughputRPS}});
    }
  }
}

// The caller must hold mu_ exclusively, since this changes both the alerts and the logs.
void MCPMonitoringService::createAlert(const std::string& serverID, const std::string& type, const std::string& title,
                                       const std::string& description, const std::string& severity,
                                       const json::Json& metadata) {
  for (const auto& a : alerts_) {
    // Server and title together identify a condition. While its alert is active the first one
    // stands unchanged: raised at 4 restarts, it still says 4 when the count reaches 5. A resolved
    // alert does not block a new one.
    if (a.ServerID == serverID && a.Title == title && a.Status == "active") return;
  }
  MCPAlert a;
  a.ID = "alert_" + std::to_string(id::uniqueNanos());
  a.ServerID = serverID;
  a.Type = type;
  a.Title = title;
  a.Description = description;
  a.Severity = severity;
  a.Status = "active";
  a.CreatedAt = Time::now();
  a.Metadata = metadata;
  // The oldest alert is dropped at the limit even if still active, after which its condition can
  // raise a fresh one.
  alerts_.push_back(std::move(a));
  while (alerts_.size() > kMaxAlerts) alerts_.pop_front();
  // Uses the variant that does not lock: AddLogEntry would try to take mu_ again, and the mutex is
  // not recursive.
  addLogEntry(serverID, "warn", "Alert created: " + title, "system", metadata);
}

// Expects mu_ to be held exclusively. The file is written on a best-effort basis: if the name is
// refused or the file cannot be opened, the entry still goes into memory.
void MCPMonitoringService::addLogEntry(const std::string& serverID, const std::string& level,
                                       const std::string& message, const std::string& source,
                                       const json::Json& metadata) {
  MCPLogEntry e;
  e.ID = "log_" + std::to_string(id::uniqueNanos());
  e.ServerID = serverID;
  e.Level = level;
  e.Message = message;
  e.Timestamp = Time::now();
  e.Source = source;
  // Metadata that is not an object is replaced by an empty one, which toJson then leaves out.
  e.Metadata = metadata.is_object() ? metadata : json::Json::object();
  // The event log file: "[2006-01-02 15:04:05] LEVEL [source] message"; only ids that are
  // safe file names name a file.
  if (auto path = fs::joinIdentifier(logDir_, serverID + ".log"); path.ok()) {
    // O_APPEND puts each line at the end of the file, so earlier events are kept, also across
    // restarts of the program.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      // The line goes out in a single write. A level of "warn" appears as WARN in the file but
      // stays as given in memory.
      const std::string line = "[" + text::replaceAll(formatLogStamp(e.Timestamp), "/", "-") + "] " +
                               text::toUpper(level) + " [" + source + "] " + message + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  // Comes last because the entry is moved from, and the line above still needs its timestamp.
  logs_.push_back(std::move(e));
  while (logs_.size() > kMaxLogEntries) logs_.pop_front();
}

// The entry point for callers that do not hold the lock.
void MCPMonitoringService::AddLogEntry(const std::string& serverID, const std::string& level,
                                       const std::string& message, const std::string& source,
                                       const json::Json& metadata) {
  std::unique_lock lock(mu_);
  addLogEntry(serverID, level, message, source, metadata);
}

// An empty id returns every row. An unknown one gives an empty map and no error, so the route
// answers 200 with a count of 0.
std::map<std::string, MCPServerMetrics> MCPMonitoringService::GetMetrics(const std::string& serverID) const {
  std::shared_lock lock(mu_);
  if (serverID.empty()) return metrics_;
  std::map<std::string, MCPServerMetrics> out;
  if (auto it = metrics_.find(serverID); it != metrics_.end()) out.emplace(*it);
  return out;
}

std::vector<MCPLogEntry> MCPMonitoringService::GetLogs(const std::string& serverID, const std::string& level,
                                                       int64_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<MCPLogEntry> out;
  // Walks from the back, so the newest entries come first and the limit keeps the newest matches.
  for (auto it = logs_.rbegin(); it != logs_.rend(); ++it) {
    if (!serverID.empty() && it->ServerID != serverID) continue;
    if (!level.empty() && it->Level != level) continue;
    out.push_back(*it);
    // Counts matching entries, not those looked at; a limit of zero or less returns all matches.
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Newest first, with empty filters matching everything; the queue's own size limit is the only
// bound.
std::vector<MCPAlert> MCPMonitoringService::GetAlerts(const std::string& serverID, const std::string& status) const {
  std::shared_lock lock(mu_);
  std::vector<MCPAlert> out;
  for (auto it = alerts_.rbegin(); it != alerts_.rend(); ++it) {
    if (!serverID.empty() && it->ServerID != serverID) continue;
    if (!status.empty() && it->Status != status) continue;
    out.push_back(*it);
  }
  return out;
}

Error MCPMonitoringService::ResolveAlert(const std::string& alertID) {
  std::unique_lock lock(mu_);
  for (auto& a : alerts_) {
    if (a.ID != alertID) continue;
    // The alert stays in the queue and can still be listed. Resolving it again succeeds and
    // overwrites the time.
    a.Status = "resolved";
    a.ResolvedAt = Time::now();
    return Error();
  }
  return Error("alert not found: " + alertID);
}

http::ServerResponse MCPMonitoringService::handleMetrics(http::ServerRequest& req) const {
  const auto all = GetMetrics(req.query("server_id"));
  // An object from the start, so no rows gives {} and not null.
  json::OrderedJson metrics = json::OrderedJson::object();
  for (const auto& [id, m] : all) metrics[id] = m.toJson();
  json::OrderedJson out;
  out["count"] = all.size();
  out["metrics"] = metrics;
  return respondWithJSON(200, out);
}

http::ServerResponse MCPMonitoringService::handleLogs(http::ServerRequest& req) const {
  int64_t limit = 100;
  if (const std::string l = req.query("limit"); !l.empty()) {
    try {
      size_t used = 0;
      const long long v = std::stoll(l, &used);
      // The whole text must be a number: "20x" stops after 2 of 3 characters and keeps the default
      // of 100. Text without a number or out of range throws and keeps it too.
      if (used == l.size()) limit = v;
    } catch (const std::exception&) {
    }
  }
  const auto logs = GetLogs(req.query("server_id"), req.query("level"), limit);
  // Becomes an array at the first push_back, so an empty result is sent as null.
  json::OrderedJson list = nullptr;
  for (const auto& e : logs) list.push_back(e.toJson());
  json::OrderedJson out;
  out["count"] = logs.size();
  out["logs"] = list;
  return respondWithJSON(200, out);
}

http::ServerResponse MCPMonitoringService::handleAlerts(http::ServerRequest& req) const {
  const auto alerts = GetAlerts(req.query("server_id"), req.query("status"));
  json::OrderedJson list = nullptr;
  for (const auto& a : alerts) list.push_back(a.toJson());
  json::OrderedJson out;
  out["alerts"] = list;
  out["count"] = alerts.size();
  return respondWithJSON(200, out);
}

http::ServerResponse MCPMonitoringService::handleResolveAlert(http::ServerRequest& req) {
  // An unknown id is the only failure ResolveAlert reports, hence the 404.
  if (auto err = ResolveAlert(req.var("id"))) return respondWithText(404, err.message());
  return respondWithJSON(200, json::OrderedJson{{"message", "Alert resolved successfully"}});
}

}  // namespace orvane::api
