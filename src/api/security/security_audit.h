// The in-memory security audit log: the newest `maxEvents` (10000) security events.
//
// An event names its request by method and URL path only (never the query or a header
// value other than "User-Agent"), so no secret of a request reaches it.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/text/json.h"

namespace orvane::api {

struct SecurityEvent {
  std::string ID;
  std::string Type;      // "rate_limit_exceeded", "input_validation_failed", ...
  std::string Severity;  // "info", "medium", "high" or "critical"
  std::string IPAddress;
  std::string UserAgent;
  std::string UserID;
  std::string Method;
  std::string Path;
  json::Json Details;  // an object, or null when absent
  Time Timestamp;  // written in local time
  bool Blocked = false;
};

// The event's JSON form: "id", "type", "severity", "ip_address", "user_agent", "user_id",
// "method", "path", "details", "timestamp" (RFC 3339 in local time), "blocked", in this order.
json::OrderedJson toJson(const SecurityEvent& event);

class SecurityAuditLogger {
 public:
  static constexpr size_t kMaxEvents = 10000;
  explicit SecurityAuditLogger(size_t maxEvents = kMaxEvents);

  // Appends the event, dropping the oldest beyond the maximum.
  void LogEvent(SecurityEvent event);
  // The last n events, oldest first; n below 1 or above the number held gives all of them.
  std::vector<SecurityEvent> GetEvents(int n) const;
  // Up to n events of the type, newest first; n of 0 or less gives none.
  std::vector<SecurityEvent> GetEventsByType(const std::string& type, int n) const;
  size_t Count() const;

 private:
  std::deque<SecurityEvent> events_;
  size_t maxEvents_;
  mutable std::shared_mutex mu_;
};

}  // namespace orvane::api
