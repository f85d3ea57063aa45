// RIRUZU, the agent security framework: behaviour baselines and insights, integrity hashes
// and runtime integrity monitors, escalation by a fixed rule table, and a bounded audit
// list. Everything lives in memory and starts empty with the process; escalation actions
// are recorded and announced in the log, they do not act on agents.
//
// Log lines go through the process logger: "RIRUZU: ..." for the components and the
// framework, "RIRUZU AUDIT: ..." for the audit list. Record ids are "verify_",
// "escalation_" and "audit_" followed by the Unix time in nanoseconds.
//
// Runtime integrity monitors all tick on one thread of the integrity system (started with
// the first monitor, ended by `Stop`). There is one monitor per agent: asking again for an
// agent whose monitor is active gives that monitor back; a stopped monitor is replaced by
// a new one.
//
// Lock order: the framework's lock before a component's lock. The framework holds its own
// lock only to read its switch, to handle one security event (audit, then escalation) and
// to build its status; a nested security event takes it anew after the component's lock
// has been released, so no shared lock is ever taken twice by one thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"
#include "platform/text/json.h"

namespace orvane::zelvix::riruzu {

using json::Json;
using json::OrderedJson;

// ---- Monitoring ---------------------------------------------------------------------------

struct ReasoningPattern {
  std::string Pattern;
  int Frequency = 0;
  std::string Context;
  Time LastSeen;
};

struct ResourceProfile {
  double AvgMemoryMB = 0;
  double AvgCPUPercent = 0;
  double AvgNetworkKBps = 0;
  double AvgDiskIOKBps = 0;
};

struct ResponseProfile {
  std::chrono::nanoseconds AvgResponseTime{0};
  int AvgResponseLength = 0;
  std::vector<std::string> CommonPhrases;
  std::string SentimentProfile;
};

struct AgentBehaviorBaseline {
  std::string AgentID;
  std::vector<ReasoningPattern> ReasoningPatterns;
  std::map<std::string, int> ToolUsageFrequency;
  std::map<std::string, double> APICallDistribution;
  ResourceProfile ResourceUtilization;
  ResponseProfile ResponseCharacteristics;
  Time EstablishedAt;
  Time LastUpdated;
};

struct SecurityInsight {
  std::string Type;      // "reasoning_anomaly", "resource_anomaly", "suspicious_log", "security_error"
  std::string Severity;  // "high" or "medium"
  std::string Description;
  OrderedJson Evidence;  // a map (keys in ascending order) of what caused the finding
  Time Timestamp;
  std::string AgentID;
};

struct LogEntry {
  std::string ID;
  std::string AgentID;
  std::string Level;
  std::string Message;
  Time Timestamp;
  std::string Source;
  Json Context;
};

// JSON forms, members in declaration order with their snake_case keys; durations as
// nanoseconds, times in RFC 3339.
OrderedJson toJson(const ResourceProfile& v);
OrderedJson toJson(const AgentBehaviorBaseline& v);
OrderedJson toJson(const SecurityInsight& v);
OrderedJson toJson(const LogEntry& v);

// Observed behaviour handed to anomaly detection: "reasoning_patterns" counts when it holds
// a std::vector<std::string>, "resource_usage" when it holds a ResourceProfile; values of
// other types are passed over.
using ObservedBehavior = std::map<std::string, std::any>;

class AgentMonitoringSystem {
 public:
  // A fixed baseline for the agent, replacing an earlier one; `duration` only shows in the log.
  AgentBehaviorBaseline EstablishBaseline(const std::string& agentID, std::chrono::nanoseconds duration);
  // Insights for reasoning patterns the baseline lacks and for memory or CPU above twice
  // the baseline's; "no baseline found for agent %s" without a baseline.
  Result<std::vector<SecurityInsight>> DetectAnomalies(const std::string& agentID, const ObservedBehavior& behavior);
  // Insights for suspicious log messages and security-relevant errors; needs no baseline.
  std::vector<SecurityInsight> AnalyzeLogs(const std::string& agentID, const std::vector<LogEntry>& logs);

  size_t BaselineCount() const;
  size_t InsightCount() const;
  std::vector<SecurityInsight> Insights() const;

 private:
  std::map<std::string, AgentBehaviorBaseline> baselines_;
  std::vector<SecurityInsight> insights_;
  std::map<std::string, bool> monitoringActive_;
  mutable std::shared_mutex mu_;
};

// ---- Integrity ----------------------------------------------------------------------------

struct VerificationEvent {
  std::string ID;
  std::string Type;    // "initial_verification" or "integrity_check"
  std::string AgentID;
  std::string Result;  // "success" or "failure"
  Json Details;
  Time Timestamp;
};

// An agent's memory as handed to memory verification. `Checksum` is empty when none was
// recorded; `mutex` guards the store while it is read.
struct AgentMemoryStore {
  std::string AgentID;
  Json Memories = Json::object();
  std::string Checksum;
  Time LastUpdated;
  mutable std::shared_mutex mutex;
};

struct MemoryIntegrityIssue {
  std::string Type;
  std::string Description;
  std::string Location;
  OrderedJson Evidence;  // a map (keys in ascending order)
  std::string Severity;
};

// The hash that memory verification compares: SHA-256 (hex) of the memories' value-dump
// form, "map[key:value ...]" with the keys in ascending order.
std::string memoryChecksum(const Json& memories);

class RuntimeIntegrityMonitor {
 public:
  RuntimeIntegrityMonitor(std::string agentID, std::chrono::nanoseconds interval);
  RuntimeIntegrityMonitor(const RuntimeIntegrityMonitor&) = delete;
  RuntimeIntegrityMonitor& operator=(const RuntimeIntegrityMonitor&) = delete;

  const std::string AgentID;
  const Time StartTime;
  const std::chrono::nanoseconds CheckInterval;
  const std::vector<MemoryIntegrityIssue> Issues;  // nothing adds to it

  Time LastCheck() const;
  std::string Status() const;  // "active", then "stopped"
  // Ends the monitor's ticks; a second call does nothing.
  void Stop();

 private:
  friend class IntegrityVerificationSystem;
  void tick();
  void markStopped();

  Time lastCheck_;
  std::string status_ = "active";
  std::weak_ptr<Timer> timer_;
  Timer::JobId job_ = 0;
  mutable std::shared_mutex mu_;
};

class IntegrityVerificationSystem {
 public:
  explicit IntegrityVerificationSystem(std::chrono::nanoseconds checkInterval = std::chrono::seconds(30));
  ~IntegrityVerificationSystem();
  IntegrityVerificationSystem(const IntegrityVerificationSystem&) = delete;
  IntegrityVerificationSystem& operator=(const IntegrityVerificationSystem&) = delete;

  // True when the data's hash equals the agent's trusted hash, or when the agent had none
  // (the hash then becomes the trusted one, never to be replaced).
  bool VerifyAgentIntegrity(const std::string& agentID, std::string_view data);
  // True when no issue was found, and the issues: a checksum mismatch first, then values
  // that look like memory poisoning.
  std::pair<bool, std::vector<MemoryIntegrityIssue>> VerifyMemoryIntegrity(const std::string& agentID,
                                                                            const AgentMemoryStore& store);
  // The agent's active monitor, or a new one ticking every check interval.
  std::shared_ptr<RuntimeIntegrityMonitor> MonitorRuntimeIntegrity(const std::string& agentID);

  // Stops every monitor and ends the monitors' thread; later calls do nothing.
  void Stop();

  size_t ActiveMonitorCount() const;
  std::vector<VerificationEvent> VerificationLogs() const;
  std::string TrustedHash(const std::string& agentID) const;

 private:
  std::map<std::string, std::string> trustedHashes_;
  std::map<std::string, std::string> signatureKeys_;
  std::vector<VerificationEvent> verificationLogs_;
  std::map<std::string, std::shared_ptr<RuntimeIntegrityMonitor>> monitors_;
  std::chrono::nanoseconds checkInterval_;
  std::shared_ptr<Timer> timer_ = std::make_shared<Timer>("riruzu-monitor");
  mutable std::shared_mutex mu_;
};

// ---- Escalation ---------------------------------------------------------------------------

struct EscalationRule {
  std::string TriggerType;
  std::string Severity;
  std::string ActionType;
  int Threshold = 0;                    // kept with the rule; matching does not use it
  std::chrono::nanoseconds TimeWindow{0};  // kept with the rule; matching does not use it
  bool Enabled = false;
};

struct EscalationAction {
  std::string ID;
  std::string Type;
  std::string AgentID;
  std::string Trigger;
  std::string Action;
  std::string Status;  // "pending"
  Time Timestamp;
  Json Details;
};

// Carries out an action: one log line for each known action type, else
// "unknown escalation action type: %s".
Error executeEscalationAction(const EscalationAction& action);

class EscalationControlSystem {
 public:
  EscalationControlSystem();  // the three built-in rules
  // Fires the enabled rule whose trigger type and severity equal the event's (exact), if any:
  // records a "pending" action and executes it. No matching rule is success.
  Error ProcessSecurityEvent(const std::string& agentID, const std::string& triggerType, const std::string& severity,
                             const Json& details);
  size_t ActionCount() const;
  std::vector<EscalationAction> Actions() const;
  std::map<std::string, EscalationRule> Rules() const;

 private:
  std::map<std::string, EscalationRule> escalationRules_;
  std::vector<EscalationAction> actions_;
  mutable std::shared_mutex mu_;
};

// ---- Audit --------------------------------------------------------------------------------

struct AuditEvent {
  std::string ID;
  std::string Type;
  std::string AgentID;
  std::string UserID;
  std::string Action;
  std::string Resource;
  std::string Result;
  Json Details;
  Time Timestamp;
  std::string IPAddress;
  std::string UserAgent;
};
OrderedJson toJson(const AuditEvent& v);

class AuditLogger {
 public:
  static constexpr size_t kMaxEvents = 10000;
  AuditLogger() = default;

  // Appends an event (the newest `kMaxEvents` are kept) and writes its audit line.
  void LogEvent(const std::string& eventType, const std::string& agentID, const std::string& userID,
                const std::string& action, const std::string& resource, const std::string& result, const Json& details,
                const std::string& ipAddress, const std::string& userAgent);
  size_t Count() const;
  std::vector<AuditEvent> Events() const;

 private:
  const std::string logFile_ = "audit.log";  // named only: the list stays in memory
  std::deque<AuditEvent> events_;
  const size_t maxEvents_ = kMaxEvents;
  mutable std::shared_mutex mu_;
};

// ---- Framework ----------------------------------------------------------------------------

struct RIRUZUOptions {
  std::chrono::nanoseconds checkInterval = std::chrono::seconds(30);  // of runtime integrity monitors
};

// The options as the process sets them: the check interval may be shortened (for tests)
// with ORVANE_RIRUZU_CHECK_INTERVAL_MS, a positive number of milliseconds.
RIRUZUOptions RIRUZUOptionsFromEnvironment();

class RIRUZUFramework {
 public:
  explicit RIRUZUFramework(RIRUZUOptions options = {});
  RIRUZUFramework(const RIRUZUFramework&) = delete;
  RIRUZUFramework& operator=(const RIRUZUFramework&) = delete;

  Error ProcessSecurityEvent(const std::string& agentID, const std::string& eventType, const std::string& severity,
                             const Json& details);
  // A baseline, the agent's runtime integrity monitor, one audit event.
  Error MonitorAgent(const std::string& agentID, std::chrono::nanoseconds duration);
  // Whether the data is intact; a failure raises "integrity_verification_failed" ("critical").
  Result<bool> VerifyAgentIntegrity(const std::string& agentID, std::string_view data);
  // The insights; each of severity "high" or "critical" raises "anomaly_detected".
  Result<std::vector<SecurityInsight>> DetectAnomalies(const std::string& agentID, const ObservedBehavior& behavior);
  void Enable();
  void Disable();
  // "enabled", "monitored_agents", "security_insights", "escalation_actions", "audit_events".
  Json GetStatus() const;
  // Ends the runtime integrity monitors' thread (the server's stop).
  void Stop();

  AgentMonitoringSystem& monitoring() { return monitoring_; }
  IntegrityVerificationSystem& integrity() { return integrity_; }
  EscalationControlSystem& escalation() { return escalation_; }
  AuditLogger& auditLogger() { return auditLogger_; }

 private:
  bool enabled() const;

  AgentMonitoringSystem monitoring_;
  IntegrityVerificationSystem integrity_;
  EscalationControlSystem escalation_;
  AuditLogger auditLogger_;
  bool enabled_ = true;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<RIRUZUFramework> NewRIRUZUFramework(RIRUZUOptions options = {});

}  // namespace orvane::zelvix::riruzu
