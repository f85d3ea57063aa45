// The in-memory security audit log: the newest `maxEvents` (10000) security events.
//
// An event names its request by method and URL path only (never the query or a header
// value other than "User-Agent"), so no secret of a request reaches it.
//
// The events are kept in a ring: once it is full, a new event is written over the oldest,
// into the strings already there, so that recording an event of the usual sizes allocates
// nothing (a string much smaller than the place it lands in gets a fresh, small one, so a
// rare long value does not keep its memory for ever).
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// The parts of an event as the request-security layer has them at hand; `nanos` (Unix
// nanoseconds) gives both the id ("sec_<nanos>") and the time (shown in UTC, written in local
// time). Details are either absent (an empty key: null) or one text member.
struct SecurityEventParts {
  std::string_view type;
  std::string_view severity;
  std::string_view ipAddress;
  std::string_view userAgent;
  std::string_view userID;
  std::string_view method;
  std::string_view path;
  std::string_view detailKey;
  std::string_view detailValue;
  int64_t nanos = 0;
  bool blocked = false;
};

class SecurityAuditLogger {
 public:
  static constexpr size_t kMaxEvents = 10000;
  explicit SecurityAuditLogger(size_t maxEvents = kMaxEvents);

  // Appends the event, dropping the oldest beyond the maximum.
  void LogEvent(SecurityEvent event);
  // The same for an event given by its parts.
  void LogEvent(const SecurityEventParts& parts);
  // The last n events, oldest first; n below 1 or above the number held gives all of them.
  std::vector<SecurityEvent> GetEvents(int n) const;
  // Up to n events of the type, newest first; n of 0 or less gives none.
  std::vector<SecurityEvent> GetEventsByType(const std::string& type, int n) const;
  size_t Count() const;

 private:
  // The place of the next event (the oldest one once the ring is full); under the lock.
  SecurityEvent* nextPlace();
  // The i-th event held, oldest first; under the lock.
  const SecurityEvent& at(size_t i) const { return events_[(head_ + i) % events_.size()]; }

  std::vector<SecurityEvent> events_;  // grows to maxEvents_, then a ring
  size_t head_ = 0;                    // the oldest event once the ring is full
  size_t maxEvents_;
  mutable std::shared_mutex mu_;
};

}  // namespace orvane::api
