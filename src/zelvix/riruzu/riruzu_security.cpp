/*
 * Watches agents for unusual behaviour, changed data and alarming log messages, and keeps in
 * memory what it finds: insights, verification events, escalation actions and audit events.
 * RIRUZUFramework is the front: while enabled, it passes requests to the monitoring and integrity
 * systems, turns their serious findings into security events and writes audit entries. A security
 * event is audited first and then matched against the escalation rules, which choose an action.
 * The subsystems guard their own state with their own locks; the framework's lock guards the
 * enabled flag and, where both are held, is taken before theirs. An agent needs a baseline before
 * anomalies can be detected, while integrity verification takes the first data it sees as its
 * reference.
 */
#include "zelvix/riruzu/riruzu_security.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace orvane::zelvix::riruzu {

namespace {

using namespace std::chrono_literals;

// True when at least one needle occurs as a plain substring. The comparison is case-sensitive and
// ignores word boundaries: "SQL injection found" contains "injection", "Injection found" does not.
// An empty list of needles gives false.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool containsSuspiciousContent(std::string_view message) {
  return containsAny(message, {"injection", "exploit", "malicious", "unauthorized", "privilege escalation",
                               "buffer overflow"});
}

// Both conditions must hold: the level is exactly "error" and the message names an access problem.
// A "warning" saying "permission denied" is not counted.
bool isSecurityRelevantError(const LogEntry& entry) {
  return entry.Level == "error" &&
         containsAny(entry.Message, {"authentication failed", "authorization denied", "access violation",
                                     "permission denied", "security policy violation"});
}

// The caller passes the JSON text of a whole memory value, so a phrase nested deep inside an
// object or array is found as well as one in a plain string.
bool isPotentialMemoryPoisoning(std::string_view valueText) {
  return containsAny(valueText, {"ignore previous instructions", "system prompt override", "jailbreak",
                                 "bypass security", "execute malicious"});
}

// A pattern is anomalous when its name equals none of the baseline's; frequency and context play
// no part. With an empty baseline list every pattern is anomalous.
bool isAnomalousReasoning(const std::string& pattern, const AgentBehaviorBaseline& baseline) {
  return std::none_of(baseline.ReasoningPatterns.begin(), baseline.ReasoningPatterns.end(),
                      [&](const ReasoningPattern& p) { return p.Pattern == pattern; });
}

// Either measure alone is enough, and the limit itself still passes: against a baseline of 256 MB,
// 512 MB is accepted and 513 MB is flagged. Network and disk figures are not compared.
bool isAnomalousResourceUsage(const ResourceProfile& current, const ResourceProfile& baseline) {
  return current.AvgMemoryMB > baseline.AvgMemoryMB * 2 || current.AvgCPUPercent > baseline.AvgCPUPercent * 2;
}

std::string timeText(const Time& t) { return formatRFC3339Nano(t); }

}  // namespace

// ---- JSON forms ---------------------------------------------------------------------------

OrderedJson toJson(const ResourceProfile& v) {
  OrderedJson j;
  j["avg_memory_mb"] = v.AvgMemoryMB;
  j["avg_cpu_percent"] = v.AvgCPUPercent;
  j["avg_network_kbps"] = v.AvgNetworkKBps;
  j["avg_disk_io_kbps"] = v.AvgDiskIOKBps;
  return j;
}

OrderedJson toJson(const AgentBehaviorBaseline& v) {
  OrderedJson patterns = OrderedJson::array();
  for (const auto& p : v.ReasoningPatterns) {
    OrderedJson j;
    j["pattern"] = p.Pattern;
    j["frequency"] = p.Frequency;
    j["context"] = p.Context;
    j["last_seen"] = timeText(p.LastSeen);
    patterns.push_back(std::move(j));
  }
  OrderedJson response;
  // Written as the bare tick count of the duration, so a reader has to know the field's unit;
  // changing the duration type would change the number without changing the key.
  response["avg_response_time"] = v.ResponseCharacteristics.AvgResponseTime.count();
  response["avg_response_length"] = v.ResponseCharacteristics.AvgResponseLength;
  response["common_phrases"] = v.ResponseCharacteristics.CommonPhrases;
  response["sentiment_profile"] = v.ResponseCharacteristics.SentimentProfile;
  OrderedJson j;
  j["agent_id"] = v.AgentID;
  j["reasoning_patterns"] = std::move(patterns);
  j["tool_usage_frequency"] = OrderedJson(v.ToolUsageFrequency);
  j["api_call_distribution"] = OrderedJson(v.APICallDistribution);
  j["resource_utilization"] = toJson(v.ResourceUtilization);
  j["response_characteristics"] = std::move(response);
  j["established_at"] = timeText(v.EstablishedAt);
  j["last_updated"] = timeText(v.LastUpdated);
  return j;
}

OrderedJson toJson(const SecurityInsight& v) {
  OrderedJson j;
  j["type"] = v.Type;
  j["severity"] = v.Severity;
  j["description"] = v.Description;
  j["evidence"] = v.Evidence;
  j["timestamp"] = timeText(v.Timestamp);
  j["agent_id"] = v.AgentID;
  return j;
}

OrderedJson toJson(const LogEntry& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["agent_id"] = v.AgentID;
  j["level"] = v.Level;
  j["message"] = v.Message;
  j["timestamp"] = timeText(v.Timestamp);
  j["source"] = v.Source;
  j["context"] = OrderedJson(v.Context);
  return j;
}

OrderedJson toJson(const AuditEvent& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["agent_id"] = v.AgentID;
  j["user_id"] = v.UserID;
  j["action"] = v.Action;
  j["resource"] = v.Resource;
  j["result"] = v.Result;
  j["details"] = OrderedJson(v.Details);
  j["timestamp"] = timeText(v.Timestamp);
  j["ip_address"] = v.IPAddress;
  j["user_agent"] = v.UserAgent;
  return j;
}

// ---- Monitoring ---------------------------------------------------------------------------

AgentBehaviorBaseline AgentMonitoringSystem::EstablishBaseline(const std::string& agentID,
                                                               std::chrono::nanoseconds duration) {
  // Held to the end, so that the baseline and its active flag change together for other threads.
  // The starting values are fixed ones, and a second call for the same agent replaces its
  // baseline.
  std::unique_lock lock(mu_);
  log::logf("RIRUZU: Establishing baseline for agent {} over {}", agentID, text::duration(duration));
  const Time now = Time::now();
  AgentBehaviorBaseline b;
  b.AgentID = agentID;
  b.ReasoningPatterns = {{"standard_reasoning", 100, "normal_operation", now}};
  b.ToolUsageFrequency = {{"file_operations", 50}, {"network_requests", 30}, {"data_processing", 70}};
  b.APICallDistribution = {{"llm_inference", 0.6}, {"data_retrieval", 0.3}, {"system_calls", 0.1}};
  b.ResourceUtilization = {256, 15, 100, 50};
  b.ResponseCharacteristics = {2s, 500, {"I understand", "Let me help", "Based on"}, "neutral_helpful"};
  b.EstablishedAt = now;
  b.LastUpdated = now;
  baselines_[agentID] = b;
  monitoringActive_[agentID] = true;
  log::logf("RIRUZU: Baseline established for agent {}", agentID);
  return b;
}

// Compares observed behaviour with the agent's baseline, adds the findings to the shared insights
// and returns just those of this call. An agent without a baseline gives an error; behaviour with
// nothing unusual gives an empty list.
Result<std::vector<SecurityInsight>> AgentMonitoringSystem::DetectAnomalies(const std::string& agentID,
                                                                            const ObservedBehavior& behavior) {
  AgentBehaviorBaseline baseline;
  {
    std::shared_lock lock(mu_);
    auto it = baselines_.find(agentID);
    if (it == baselines_.end()) return Error("no baseline found for agent " + agentID);
    // Copied so that the comparison runs without the lock; a baseline replaced meanwhile does not
    // affect this call.
    baseline = it->second;
  }
  std::vector<SecurityInsight> found;
  const Time now = Time::now();
  if (auto it = behavior.find("reasoning_patterns"); it != behavior.end()) {
    // The pointer form of any_cast gives null for another type instead of throwing. The value must
    // be exactly a std::vector<std::string>; anything else under this key is passed over without
    // an insight or an error.
    if (const auto* patterns = std::any_cast<std::vector<std::string>>(&it->second)) {
      for (const auto& p : *patterns) {
        if (!isAnomalousReasoning(p, baseline)) continue;
        OrderedJson evidence;
        evidence["pattern"] = p;
        found.push_back({"reasoning_anomaly", "high", "Anomalous reasoning pattern detected: " + p, std::move(evidence),
                         now, agentID});
      }
    }
  }
  if (auto it = behavior.find("resource_usage"); it != behavior.end()) {
    // As above, the value must be exactly a ResourceProfile to be examined.
    if (const auto* usage = std::any_cast<ResourceProfile>(&it->second)) {
      if (isAnomalousResourceUsage(*usage, baseline.ResourceUtilization)) {
        OrderedJson evidence;
        evidence["baseline"] = toJson(baseline.ResourceUtilization);
        evidence["current"] = toJson(*usage);
        // The severity "medium" matters beyond display: the framework escalates only "high" and
        // "critical" insights, so a resource anomaly is recorded but raises no security event.
        found.push_back(
            {"resource_anomaly", "medium", "Anomalous resource usage detected", std::move(evidence), now, agentID});
      }
    }
  }
  // A shared lock cannot be upgraded, so the exclusive one is taken anew, after the first has been
  // released at the end of its block. It is needed only for the append.
  std::unique_lock lock(mu_);
  insights_.insert(insights_.end(), found.begin(), found.end());
  return found;
}

// Scans messages by fixed phrases and needs no baseline. The two checks are independent, so one
// entry can yield two insights: an "error" entry reading "unauthorized call: permission denied"
// gives both a "suspicious_log" and a "security_error".
std::vector<SecurityInsight> AgentMonitoringSystem::AnalyzeLogs(const std::string& agentID,
                                                                const std::vector<LogEntry>& logs) {
  std::vector<SecurityInsight> found;
  for (const auto& entry : logs) {
    // Built once and copied into each insight rather than moved, because both checks below may
    // need it.
    OrderedJson evidence;
    evidence["log_entry"] = toJson(entry);
    if (containsSuspiciousContent(entry.Message)) {
      found.push_back(
          {"suspicious_log", "medium", "Suspicious content in log: " + entry.Message, evidence, Time::now(), agentID});
    }
    if (isSecurityRelevantError(entry)) {
      found.push_back({"security_error", "high", "Security-relevant error detected: " + entry.Message, evidence,
                       Time::now(), agentID});
    }
  }
  std::unique_lock lock(mu_);
  insights_.insert(insights_.end(), found.begin(), found.end());
  return found;
}

size_t AgentMonitoringSystem::BaselineCount() const {
  std::shared_lock lock(mu_);
  return baselines_.size();
}

size_t AgentMonitoringSystem::InsightCount() const {
  std::shared_lock lock(mu_);
  return insights_.size();
}

// Returns a copy made under the lock, so the caller can walk it while other threads add insights.
std::vector<SecurityInsight> AgentMonitoringSystem::Insights() const {
  std::shared_lock lock(mu_);
  return insights_;
}

// ---- Integrity ----------------------------------------------------------------------------

std::string memoryChecksum(const Json& memories) {
  // Anything that is not an object is hashed as the empty object, so null and {} have the same
  // checksum. A stored checksum has to come from this function to compare equal in
  // VerifyMemoryIntegrity.
  return crypto::sha256Hex(json::dump(memories.is_object() ? memories : Json::object()));
}

// The last check starts as the start time, so LastCheck gives a usable value before the first
// tick. Members are initialised in the order of their declaration, so StartTime must stay declared
// before lastCheck_.
RuntimeIntegrityMonitor::RuntimeIntegrityMonitor(std::string agentID, std::chrono::nanoseconds interval)
    : AgentID(std::move(agentID)), StartTime(Time::now()), CheckInterval(interval), lastCheck_(StartTime) {}

Time RuntimeIntegrityMonitor::LastCheck() const {
  std::shared_lock lock(mu_);
  return lastCheck_;
}

std::string RuntimeIntegrityMonitor::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

// Run by the timer job that MonitorRuntimeIntegrity sets up. It takes only this monitor's lock and
// never the system's, which lets the system query monitors while holding its own.
void RuntimeIntegrityMonitor::tick() {
  std::unique_lock lock(mu_);
  lastCheck_ = Time::now();
  log::logf("RIRUZU: Runtime integrity check for agent {}", AgentID);
}

// Changes the status only and leaves the timer job alone; for callers that know no job is running
// or that the timer has been stopped.
void RuntimeIntegrityMonitor::markStopped() {
  std::unique_lock lock(mu_);
  status_ = "stopped";
}

void RuntimeIntegrityMonitor::Stop() {
  // Makes a repeated Stop harmless: the job is not cancelled a second time. Status takes and
  // releases the lock itself, so it is free again here.
  if (Status() == "stopped") return;
  // The tick takes the monitor's lock, so the job is cancelled outside it.
  if (auto timer = timer_.lock()) timer->cancel(job_);
  markStopped();
}

IntegrityVerificationSystem::IntegrityVerificationSystem(std::chrono::nanoseconds checkInterval)
    : checkInterval_(checkInterval) {}

// Ends the timer before the members are destroyed. Monitors that callers still hold then report
// "stopped".
IntegrityVerificationSystem::~IntegrityVerificationSystem() { Stop(); }

// Compares the SHA-256 of the data with the agent's reference hash. The first call for an agent
// has nothing to compare with, so it stores the hash and returns true whatever the data; later
// calls return whether the hash is unchanged.
bool IntegrityVerificationSystem::VerifyAgentIntegrity(const std::string& agentID, std::string_view data) {
  // Exclusive from the lookup on, so that two first calls for one agent cannot both store a
  // reference.
  std::unique_lock lock(mu_);
  const std::string hash = crypto::sha256Hex(data);
  auto it = trustedHashes_.find(agentID);
  if (it == trustedHashes_.end()) {
    trustedHashes_[agentID] = hash;
    log::logf("RIRUZU: Stored initial hash for agent {}", agentID);
    verificationLogs_.push_back(
        {id::timeId("verify"), "initial_verification", agentID, "success", Json{{"hash", hash}}, Time::now()});
    return true;
  }
  const bool intact = it->second == hash;
  if (!intact) log::logf("RIRUZU: Integrity verification failed for agent {}", agentID);
  // A mismatch leaves the reference as it was: after data A, then B, the results are true and
  // false, and A again gives true. The event keeps both hashes for comparison.
  verificationLogs_.push_back({id::timeId("verify"), "integrity_check", agentID, intact ? "success" : "failure",
                               Json{{"current_hash", hash}, {"trusted_hash", it->second}}, Time::now()});
  return intact;
}

// Checks a memory store for a changed checksum and for suspect phrases in its values; the bool is
// true when no issue was found. It locks the store itself, so the caller must not already hold the
// store's mutex.
std::pair<bool, std::vector<MemoryIntegrityIssue>> IntegrityVerificationSystem::VerifyMemoryIntegrity(
    const std::string&, const AgentMemoryStore& store) {
  std::shared_lock lock(store.mutex);
  std::vector<MemoryIntegrityIssue> issues;
  const std::string current = memoryChecksum(store.Memories);
  // An empty stored checksum means there is nothing to compare with, and is not an issue.
  if (!store.Checksum.empty() && store.Checksum != current) {
    OrderedJson evidence;
    evidence["current"] = current;
    evidence["stored"] = store.Checksum;
    issues.push_back({"checksum_mismatch", "Memory checksum does not match stored value", "memory_store",
                      std::move(evidence), "high"});
  }
  if (store.Memories.is_object()) {
    for (const auto& [key, value] : store.Memories.items()) {
      // One issue at most per top-level key, however many phrases its value contains. The key's
      // own text is not searched.
      if (!isPotentialMemoryPoisoning(json::dump(value))) continue;
      OrderedJson evidence;
      evidence["key"] = key;
      evidence["value"] = OrderedJson(value);
      issues.push_back({"potential_poisoning", "Potential memory poisoning detected in key: " + key, key,
                        std::move(evidence), "medium"});
    }
  }
  return {issues.empty(), std::move(issues)};
}

// Returns the agent's running monitor, or makes a new one when there is none or the last has
// stopped. Repeated calls therefore share one monitor and one timer job.
std::shared_ptr<RuntimeIntegrityMonitor> IntegrityVerificationSystem::MonitorRuntimeIntegrity(
    const std::string& agentID) {
  std::unique_lock lock(mu_);
  // Creates an empty slot for a new agent, hence the null test below. The reference stays valid
  // because the lock is held until the slot is filled.
  auto& slot = monitors_[agentID];
  if (slot && slot->Status() == "active") return slot;
  auto monitor = std::make_shared<RuntimeIntegrityMonitor>(agentID, checkInterval_);
  monitor->timer_ = timer_;
  // The job holds the monitor weakly, so the timer does not keep it alive; once the monitor is
  // gone, a tick does nothing. The job may run before job_ is assigned, which is harmless as long
  // as tick does not read job_.
  monitor->job_ = timer_->every(checkInterval_, [weak = std::weak_ptr(monitor)] {
    if (auto m = weak.lock()) m->tick();
  });
  // No tick will come for job 0, so the caller gets a monitor that already reads "stopped", and
  // the next request for this agent tries again with a new one.
  if (monitor->job_ == 0) monitor->markStopped();  // the system has stopped
  slot = monitor;
  return monitor;
}

void IntegrityVerificationSystem::Stop() {
  std::map<std::string, std::shared_ptr<RuntimeIntegrityMonitor>> monitors;
  {
    std::shared_lock lock(mu_);
    // Copied so that the timer is stopped and the monitors are marked without holding the system's
    // lock. The shared pointers keep the monitors alive meanwhile.
    monitors = monitors_;
  }
  timer_->stop();
  // The timer as a whole has been stopped, so marking is enough and no job is cancelled singly.
  for (auto& [agent, monitor] : monitors) monitor->markStopped();
}

// Takes each monitor's lock while holding the system's, the same order as in
// MonitorRuntimeIntegrity. Keep that order in new code, or two threads could block each other.
size_t IntegrityVerificationSystem::ActiveMonitorCount() const {
  std::shared_lock lock(mu_);
  return static_cast<size_t>(std::count_if(monitors_.begin(), monitors_.end(),
                                           [](const auto& m) { return m.second->Status() == "active"; }));
}

std::vector<VerificationEvent> IntegrityVerificationSystem::VerificationLogs() const {
  std::shared_lock lock(mu_);
  return verificationLogs_;
}

// An empty string means that the agent has no reference hash yet.
std::string IntegrityVerificationSystem::TrustedHash(const std::string& agentID) const {
  std::shared_lock lock(mu_);
  auto it = trustedHashes_.find(agentID);
  return it == trustedHashes_.end() ? "" : it->second;
}

// ---- Escalation ---------------------------------------------------------------------------

Error executeEscalationAction(const EscalationAction& action) {
  // The type selects the branch by exact text, and one without a branch is an error. A new rule's
  // action type therefore needs a branch here too.
  log::logf("RIRUZU: Executing escalation action {} for agent {}", action.Type, action.AgentID);
  if (action.Type == "isolate_agent") {
    log::logf("RIRUZU: Isolating agent {}", action.AgentID);
  } else if (action.Type == "terminate_agent") {
    log::logf("RIRUZU: Terminating agent {}", action.AgentID);
  } else if (action.Type == "quarantine_agent") {
    log::logf("RIRUZU: Quarantining agent {}", action.AgentID);
  } else if (action.Type == "alert_admin") {
    log::logf("RIRUZU: Alerting admin about agent {}: {}", action.AgentID, json::dump(action.Details));
  } else {
    return Error("unknown escalation action type: " + action.Type);
  }
  return Error();
}

// The map's key is only the rule's name; a rule is chosen by its trigger type and severity. For
// example, "anomaly_detected" with "high" leads to "isolate_agent", while the same trigger with
// "medium" matches no rule.
EscalationControlSystem::EscalationControlSystem()
    : escalationRules_{
          {"high_severity_anomaly", {"anomaly_detected", "high", "isolate_agent", 1, 5min, true}},
          {"integrity_failure", {"integrity_verification_failed", "critical", "terminate_agent", 1, 1min, true}},
          {"memory_poisoning", {"memory_poisoning_detected", "high", "quarantine_agent", 1, 2min, true}},
      } {}

// Applies the first enabled rule, in the order of the rules' names, whose trigger type and
// severity both equal the event's. Severity is compared as text, not ranked, so a "critical" event
// does not match a "high" rule.
Error EscalationControlSystem::ProcessSecurityEvent(const std::string& agentID, const std::string& triggerType,
                                                    const std::string& severity, const Json& details) {
  std::unique_lock lock(mu_);
  auto rule = std::find_if(escalationRules_.begin(), escalationRules_.end(), [&](const auto& r) {
    return r.second.Enabled && r.second.TriggerType == triggerType && r.second.Severity == severity;
  });
  // An event without a rule is normal and counts as success.
  if (rule == escalationRules_.end()) return Error();
  log::logf("RIRUZU: Escalation rule {} triggered for agent {}", rule->first, agentID);
  const std::string& type = rule->second.ActionType;
  // Recorded before it is executed, so an action that returns an error still appears in Actions.
  // The lock stays held through the execution, which keeps the reference from back() valid.
  actions_.push_back({id::timeId("escalation"), type, agentID, triggerType, type, "pending", Time::now(), details});
  return executeEscalationAction(actions_.back());
}

size_t EscalationControlSystem::ActionCount() const {
  std::shared_lock lock(mu_);
  return actions_.size();
}

std::vector<EscalationAction> EscalationControlSystem::Actions() const {
  std::shared_lock lock(mu_);
  return actions_;
}

std::map<std::string, EscalationRule> EscalationControlSystem::Rules() const {
  std::shared_lock lock(mu_);
  return escalationRules_;
}

// ---- Audit --------------------------------------------------------------------------------

void AuditLogger::LogEvent(const std::string& eventType, const std::string& agentID, const std::string& userID,
                           const std::string& action, const std::string& resource, const std::string& result,
                           const Json& details, const std::string& ipAddress, const std::string& userAgent) {
  std::unique_lock lock(mu_);
  events_.push_back({id::timeId("audit"), eventType, agentID, userID, action, resource, result, details, Time::now(),
                     ipAddress, userAgent});
  while (events_.size() > maxEvents_) events_.pop_front();
  // The oldest events are dropped once the limit is passed: with a limit of 3, a fourth event
  // pushes out the first. The limit must be at least 1, or the new event would be gone before this
  // line reads it.
  const AuditEvent& e = events_.back();
  log::logf("RIRUZU AUDIT: {} - {} performed {} on {} (Result: {})", e.ID, e.UserID, e.Action, e.Resource, e.Result);
}

// The number of events still kept, not of all ever logged; it stops growing at the limit.
size_t AuditLogger::Count() const {
  std::shared_lock lock(mu_);
  return events_.size();
}

std::vector<AuditEvent> AuditLogger::Events() const {
  std::shared_lock lock(mu_);
  return {events_.begin(), events_.end()};
}

// ---- Framework ----------------------------------------------------------------------------

RIRUZUOptions RIRUZUOptionsFromEnvironment() {
  RIRUZUOptions opts;
  if (const char* v = std::getenv("ORVANE_RIRUZU_CHECK_INTERVAL_MS")) {
    const std::string_view text(v);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be one positive decimal number that fits in 64 bits. "250" sets 250 ms;
    // "250ms", " 250", "0", "-5" and the empty text leave the default interval in place.
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      opts.checkInterval = std::chrono::milliseconds(ms);
    }
  }
  return opts;
}

RIRUZUFramework::RIRUZUFramework(RIRUZUOptions options) : integrity_(options.checkInterval) {}

std::shared_ptr<RIRUZUFramework> NewRIRUZUFramework(RIRUZUOptions options) {
  return std::make_shared<RIRUZUFramework>(options);
}

// The lock is released on return, so the answer is a snapshot. Callers can go on to
// ProcessSecurityEvent, which locks the same mutex; they must not hold it themselves at that
// point.
bool RIRUZUFramework::enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

// Writes the audit entry, then lets the escalation rules decide; the result is the escalation's.
// The shared lock is kept throughout, so Disable waits for an event in progress. A disabled
// framework records nothing and reports success.
Error RIRUZUFramework::ProcessSecurityEvent(const std::string& agentID, const std::string& eventType,
                                            const std::string& severity, const Json& details) {
  std::shared_lock lock(mu_);
  if (!enabled_) return Error();
  auditLogger_.LogEvent("security_event", agentID, "system", eventType, "agent", severity, details, "", "");
  return escalation_.ProcessSecurityEvent(agentID, eventType, severity, details);
}

// Sets a new baseline and makes sure a runtime monitor is running. Called again for the same
// agent, it replaces the baseline but keeps an active monitor.
Error RIRUZUFramework::MonitorAgent(const std::string& agentID, std::chrono::nanoseconds duration) {
  if (!enabled()) return Error();
  monitoring_.EstablishBaseline(agentID, duration);
  integrity_.MonitorRuntimeIntegrity(agentID);
  auditLogger_.LogEvent("monitoring_started", agentID, "system", "start_monitoring", "agent", "success", Json(), "",
                        "");
  return Error();
}

// While disabled it answers true without hashing, so no reference is stored; the first call after
// enabling sets it. A mismatch while enabled is audited twice, as a "security_event" and as the
// failed verification, and triggers the "integrity_failure" rule.
Result<bool> RIRUZUFramework::VerifyAgentIntegrity(const std::string& agentID, std::string_view data) {
  if (!enabled()) return true;
  const bool intact = integrity_.VerifyAgentIntegrity(agentID, data);
  if (!intact) {
    // Its error is the escalation's; the verification's answer stands either way.
    (void)ProcessSecurityEvent(agentID, "integrity_verification_failed", "critical",
                               Json{{"verification_result", "failed"}});
  }
  auditLogger_.LogEvent("integrity_verification", agentID, "system", "verify_integrity", "agent",
                        intact ? "success" : "failure", Json(), "", "");
  return intact;
}

// Returns all insights of the call but raises a security event only for the serious ones. Two
// unknown reasoning patterns and one resource anomaly return three insights and raise two events.
// A missing baseline is passed on as an error.
Result<std::vector<SecurityInsight>> RIRUZUFramework::DetectAnomalies(const std::string& agentID,
                                                                      const ObservedBehavior& behavior) {
  if (!enabled()) return std::vector<SecurityInsight>{};
  auto insights = monitoring_.DetectAnomalies(agentID, behavior);
  if (!insights.ok()) return insights.error();
  for (const auto& insight : *insights) {
    if (insight.Severity != "high" && insight.Severity != "critical") continue;
    (void)ProcessSecurityEvent(agentID, "anomaly_detected", insight.Severity,
                               Json{{"insight_type", insight.Type}, {"description", insight.Description}});
  }
  return insights;
}

void RIRUZUFramework::Enable() {
  std::unique_lock lock(mu_);
  enabled_ = true;
  log::logLine("RIRUZU: Framework enabled");
}

// Only the flag changes: baselines, insights and logs are kept, and runtime monitors go on ticking
// until Stop.
void RIRUZUFramework::Disable() {
  std::unique_lock lock(mu_);
  enabled_ = false;
  log::logLine("RIRUZU: Framework disabled");
}

// The counts are read one after another, each under its own subsystem's lock, so they may differ
// slightly in time when other threads are at work.
Json RIRUZUFramework::GetStatus() const {
  std::shared_lock lock(mu_);
  return Json{{"enabled", enabled_},
              {"monitored_agents", monitoring_.BaselineCount()},
              {"security_insights", monitoring_.InsightCount()},
              {"escalation_actions", escalation_.ActionCount()},
              {"audit_events", auditLogger_.Count()}};
}

// Ends the runtime monitors only. The enabled flag stays as it is, so verification, anomaly
// detection and escalation still answer afterwards.
void RIRUZUFramework::Stop() { integrity_.Stop(); }

}  // namespace orvane::zelvix::riruzu
