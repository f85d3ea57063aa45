/*
 * Keeps security events in a ring of limited size in memory and hands out copies of them. Both
 * LogEvent forms get a slot from nextPlace under the exclusive lock and fill it before releasing
 * the lock. Readers share the lock and go through at, which turns age order into ring positions.
 */
#include "api/security/security_audit.h"

#include <algorithm>
#include <charconv>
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

namespace {

// A value written into a string of the ring, reusing its memory unless that is much larger
// than the value needs.
void assignInPlace(std::string& place, std::string_view value) {
  constexpr size_t kKeepUpTo = 1024;
  // A place of capacity 4096 is given up for a 100-byte value but kept for one of 1024, which is
  // not below a quarter.
  if (place.capacity() > kKeepUpTo && value.size() < place.capacity() / 4) {
    place = std::string(value);
  } else {
    place.assign(value.data(), value.size());
  }
}

}  // namespace

SecurityAuditLogger::SecurityAuditLogger(size_t maxEvents) : maxEvents_(maxEvents) {}

SecurityEvent* SecurityAuditLogger::nextPlace() {
  if (maxEvents_ == 0) return nullptr;
  if (events_.size() < maxEvents_) {
    if (events_.empty()) events_.reserve(std::min<size_t>(maxEvents_, 1024));
    return &events_.emplace_back();
  }
  // With a maximum of 3, the fourth event overwrites slot 0 and moves head_ to 1, so at(0) is then
  // the second event, now the oldest.
  SecurityEvent* place = &events_[head_];
  head_ = (head_ + 1) % events_.size();
  return place;
}

void SecurityAuditLogger::LogEvent(SecurityEvent event) {
  std::unique_lock lock(mu_);
  if (SecurityEvent* place = nextPlace()) *place = std::move(event);
}

void SecurityAuditLogger::LogEvent(const SecurityEventParts& parts) {
  // The sign and digits of a 64-bit number take at most 20 characters, so they fit behind the 4 of
  // the prefix.
  char id[32] = "sec_";
  auto end = std::to_chars(id + 4, id + sizeof id, parts.nanos).ptr;
  std::unique_lock lock(mu_);
  SecurityEvent* place = nextPlace();
  if (!place) return;
  SecurityEvent& e = *place;
  assignInPlace(e.ID, std::string_view(id, static_cast<size_t>(end - id)));
  assignInPlace(e.Type, parts.type);
  assignInPlace(e.Severity, parts.severity);
  assignInPlace(e.IPAddress, parts.ipAddress);
  assignInPlace(e.UserAgent, parts.userAgent);
  assignInPlace(e.UserID, parts.userID);
  assignInPlace(e.Method, parts.method);
  assignInPlace(e.Path, parts.path);
  // Slots are reused, so details left by the overwritten event have to be cleared or replaced in
  // each branch.
  if (parts.detailKey.empty()) {
    e.Details = nullptr;
  } else if (e.Details.is_object() && e.Details.size() == 1 && e.Details.begin().key() == parts.detailKey &&
             e.Details.begin()->is_string()) {
    assignInPlace(e.Details.begin()->get_ref<std::string&>(), parts.detailValue);
  } else {
    e.Details = json::Json::object();
    e.Details[std::string(parts.detailKey)] = std::string(parts.detailValue);
  }
  // 1500000000 nanoseconds become 1 second and 500000000 nanoseconds.
  e.Timestamp = Time::fromUnix(parts.nanos / 1000000000, static_cast<int32_t>(parts.nanos % 1000000000));
  e.Blocked = parts.blocked;
}

std::vector<SecurityEvent> SecurityAuditLogger::GetEvents(int n) const {
  std::shared_lock lock(mu_);
  size_t count = events_.size();
  if (n >= 1 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::vector<SecurityEvent> out;
  out.reserve(count);
  for (size_t i = events_.size() - count; i < events_.size(); ++i) out.push_back(at(i));
  return out;
}

std::vector<SecurityEvent> SecurityAuditLogger::GetEventsByType(const std::string& type, int n) const {
  std::vector<SecurityEvent> out;
  if (n <= 0) return out;
  std::shared_lock lock(mu_);
  // i stays one above the index read, since an unsigned index counting down could not go below
  // zero to end the loop.
  for (size_t i = events_.size(); i > 0 && out.size() < static_cast<size_t>(n); --i) {
    if (at(i - 1).Type == type) out.push_back(at(i - 1));
  }
  return out;
}

size_t SecurityAuditLogger::Count() const {
  std::shared_lock lock(mu_);
  return events_.size();
}

}  // namespace orvane::api
