#include "api/security/security_audit.h"

#include <mutex>
#include <utility>

namespace orvane::api {

json::OrderedJson toJson(const SecurityEvent& event) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = event.ID;
  out["type"] = event.Type;
  out["severity"] = event.Severity;
  out["ip_address"] = event.IPAddress;
  out["user_agent"] = event.UserAgent;
  out["user_id"] = event.UserID;
  out["method"] = event.Method;
  out["path"] = event.Path;
  out["details"] = json::OrderedJson(event.Details);
  out["timestamp"] = formatRFC3339Nano(event.Timestamp.local());
  out["blocked"] = event.Blocked;
  return out;
}

SecurityAuditLogger::SecurityAuditLogger(size_t maxEvents) : maxEvents_(maxEvents) {}

void SecurityAuditLogger::LogEvent(SecurityEvent event) {
  std::unique_lock lock(mu_);
  events_.push_back(std::move(event));
  while (events_.size() > maxEvents_) events_.pop_front();
}

std::vector<SecurityEvent> SecurityAuditLogger::GetEvents(int n) const {
  std::shared_lock lock(mu_);
  size_t count = events_.size();
  if (n >= 1 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return std::vector<SecurityEvent>(events_.end() - static_cast<std::ptrdiff_t>(count), events_.end());
}

std::vector<SecurityEvent> SecurityAuditLogger::GetEventsByType(const std::string& type, int n) const {
  std::vector<SecurityEvent> out;
  if (n <= 0) return out;
  std::shared_lock lock(mu_);
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < static_cast<size_t>(n); ++it) {
    if (it->Type == type) out.push_back(*it);
  }
  return out;
}

size_t SecurityAuditLogger::Count() const {
  std::shared_lock lock(mu_);
  return events_.size();
}

}  // namespace orvane::api
