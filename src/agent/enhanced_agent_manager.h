// The life-cycle records of registered agents, kept as files in four folders below one base
// folder: version records ("versions"), backups ("backups": a gzip-compressed tar archive
// and its record), health records ("health") and analytics records ("analytics").
//
// Every record describes the agent's configuration as the agent registry holds it at that
// moment. Record files are one JSON object, indented by two spaces, written whole (a
// temporary file renamed into place) with mode 0644 (backups and what is unpacked from
// them: 0600, since they hold whole registry records), members in declaration order, map keys
// sorted, times in RFC 3339 local time with up to nine fraction digits, durations as
// integer nanoseconds.
//
// Agent ids, versions, backup ids and periods become parts of file names: each must be a
// safe identifier (fs::isSafeIdentifier; a backup id may also be an agent id with the
// numbers a backup adds, see `invalidBackupId`), else the operation fails with
// "invalid <what>: invalid identifier: ..." (see `invalidIdentifier`) and writes nothing.
// Listings match the agent id exactly: agent "a" never lists the records of agent "a_b".
//
// The manager keeps no state beyond its folder paths and takes no lock; two writers of the
// same file leave one complete content, the last one's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_registry.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/text/json.h"

namespace orvane::agent {

class AgentBuilder;

// One version record.
struct AgentVersion {
  std::string Version;                          // "version"
  std::string AgentID;                          // "agent_id"
  std::string Name;                             // "name", the record's "name" text
  std::string Description;                      // "description", the record's "description" text
  AnyMap Config;                                // "config", the whole registry record
  std::string PluginPath;                       // "plugin_path", the record's "plugin_path" text
  Time CreatedAt;                               // "created_at"
  std::string CreatedBy;                        // "created_by", "system"
  std::string ChangeLog;                        // "change_log"
  std::optional<std::vector<std::string>> Tags; // "tags", null when none were given
  std::string Status;                           // "status", "active"
};

// One backup record.
struct AgentBackup {
  std::string BackupID;     // "backup_id": "<agent id>_<unix seconds>", "_<n>" after it from the second of a second
  std::string AgentID;      // "agent_id"
  std::string Version;      // "version", the record's "version" text
  std::string BackupPath;   // "backup_path", the archive's path
  Time CreatedAt;           // "created_at", after the archive was written
  int64_t Size = 0;         // "size", the archive's size in bytes
  std::string Description;  // "description"
  std::string Type;         // "type"
};

// One health record.
struct AgentHealthStatus {
  std::string AgentID;                       // "agent_id"
  std::string Status;                        // "status": healthy, warning, critical, unknown
  Time LastHealthCheck;                      // "last_health_check"
  double HealthScore = 0;                    // "health_score", 0 to 100
  std::vector<std::string> Issues;           // "issues", [] when none
  std::vector<std::string> Recommendations;  // "recommendations", always []
  AnyMap PerformanceMetrics;                 // "performance_metrics"
  std::chrono::nanoseconds Uptime{0};        // "uptime"
  std::string LastError;                     // "last_error", omitted when empty
};

// One analytics record (fixed sample figures; no measurement stands behind them).
struct AgentPerformanceAnalytics {
  std::string AgentID;                            // "agent_id"
  std::string AnalyticsPeriod;                    // "analytics_period"
  int64_t TotalRequests = 0;                      // "total_requests"
  int64_t SuccessfulRequests = 0;                 // "successful_requests"
  int64_t FailedRequests = 0;                     // "failed_requests"
  double SuccessRate = 0;                         // "success_rate", percent
  std::chrono::nanoseconds AverageResponseTime{}; // "average_response_time"
  std::chrono::nanoseconds MedianResponseTime{};  // "median_response_time"
  std::chrono::nanoseconds P95ResponseTime{};     // "p95_response_time"
  std::chrono::nanoseconds P99ResponseTime{};     // "p99_response_time"
  double ThroughputPerSecond = 0;                 // "throughput_per_second"
  std::map<std::string, int64_t> ErrorDistribution;  // "error_distribution"
  AnyMap ResourceUtilization;                     // "resource_utilization"
  AnyMap SubAgentMetrics;                         // "sub_agent_metrics"
  AnyMap OrchestrationMetrics;                    // "orchestration_metrics"
  Time GeneratedAt;                               // "generated_at"
};

json::OrderedJson toJson(const AgentVersion& v);
json::OrderedJson toJson(const AgentBackup& b);
json::OrderedJson toJson(const AgentHealthStatus& h);
json::OrderedJson toJson(const AgentPerformanceAnalytics& a);
// Readers of decoded record files: a member of the wrong kind is an error, a missing one
// leaves the field's empty value.
Result<AgentVersion> agentVersionFromJson(const json::Json& j);
Result<AgentBackup> agentBackupFromJson(const json::Json& j);
Result<AgentHealthStatus> agentHealthStatusFromJson(const json::Json& j);

// The error of an identifier that cannot become part of a file name:
// "invalid <what>: invalid identifier: <why>"; none when `id` is safe.
Error invalidIdentifier(std::string_view what, std::string_view id);
// The same for a backup id: a safe identifier, or one that a backup names itself with, "<agent
// id>_<unix seconds>" or "<agent id>_<unix seconds>_<n>" (a safe agent id and numbers), which
// may be longer than an identifier.
Error invalidBackupId(std::string_view id);

// The cause of a restore asked for through another agent than the backup's own.
const Error& backupOfAnotherAgent();

class EnhancedAgentManager {
 public:
  // Creates "backups", "versions", "analytics" and "health" below `baseDir` (with parents,
  // 0755), in that order: "failed to create directory <dir>: <cause>".
  static Result<std::shared_ptr<EnhancedAgentManager>> create(std::shared_ptr<AgentRegistry> registry,
                                                              std::shared_ptr<AgentBuilder> builder,
                                                              const std::string& baseDir);

  // --- versions and backups ---
  Result<AgentVersion> CreateAgentVersion(const std::string& agentId, const std::string& version,
                                          const std::string& changeLog,
                                          const std::optional<std::vector<std::string>>& tags);
  // Newest first; unreadable files are left out; a missing folder gives an empty list.
  Result<std::vector<AgentVersion>> ListAgentVersions(const std::string& agentId);
  Result<AgentBackup> CreateAgentBackup(const std::string& agentId, const std::string& description,
                                        const std::string& backupType);
  Result<std::vector<AgentBackup>> ListAgentBackups(const std::string& agentId);
  // Unpacks the backup's archive into "backups/extracts/<agent id>" and writes its
  // "config.json" back into the registry as the agent's record. Only a backup of `agentId`
  // is restored: another agent's is answered as a missing one ("failed to load backup
  // metadata: open <file>: no such file or directory", testable with
  // `backupOfAnotherAgent()`), and nothing is written.
  Error RestoreAgentFromBackup(const std::string& agentId, const std::string& backupId);

  // --- health and analytics ---
  Result<AgentHealthStatus> PerformHealthCheck(const std::string& agentId);
  Result<std::vector<AgentHealthStatus>> GetAgentHealthHistory(const std::string& agentId);
  Result<AgentPerformanceAnalytics> GeneratePerformanceAnalytics(const std::string& agentId,
                                                                 const std::string& period);

  // Score of a record's issues: 100, less 50 per issue holding "critical" or "not found",
  // 20 per issue holding "warning" or "access", 10 per other issue; never below 0.
  static double calculateHealthScore(const AgentHealthStatus& status);
  // "healthy" from 80, "warning" from 60, "critical" from 20, else "unknown".
  static std::string determineHealthStatus(double score);

  // Writes the archive of a registry record (one ustar entry "config.json", mode 0644,
  // owner and group 0, no names, time 0; a gzip stream without a time stamp, so the same
  // record always gives the same bytes) into a new file of mode 0600 and returns its size;
  // an existing file is never overwritten ("open <path>: file exists").
  static Result<int64_t> createBackupArchive(const AnyMap& record, const std::string& path);
  // Unpacks an archive into "backups/extracts/<agent id>" (regular files only; names that
  // are absolute or hold a ".." part are refused) and returns the content of its
  // "config.json" entry (empty when there is none).
  Result<std::optional<std::string>> extractBackupArchive(const std::string& archivePath,
                                                          const std::string& agentId) const;

  const std::string& backupDir() const { return backupDir_; }
  const std::string& versionsDir() const { return versionsDir_; }
  const std::string& analyticsDir() const { return analyticsDir_; }
  const std::string& healthCheckDir() const { return healthCheckDir_; }

  struct Key {};
  EnhancedAgentManager(Key, std::shared_ptr<AgentRegistry> registry, std::shared_ptr<AgentBuilder> builder,
                       const std::string& baseDir);

 private:
  // The archive into `fd` (taken over and closed), `path` naming it in errors.
  static Result<int64_t> writeBackupArchive(const AnyMap& record, int fd, const std::string& path);

  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<AgentBuilder> builder_;  // lent for the life of the process; no operation uses it
  const std::string backupDir_;
  const std::string versionsDir_;
  const std::string analyticsDir_;
  const std::string healthCheckDir_;
};

Result<std::shared_ptr<EnhancedAgentManager>> NewEnhancedAgentManager(std::shared_ptr<AgentRegistry> registry,
                                                                      std::shared_ptr<AgentBuilder> builder,
                                                                      const std::string& baseDir);

}  // namespace orvane::agent
