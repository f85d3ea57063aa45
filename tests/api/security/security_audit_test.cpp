/*
 * Checks the in-memory log of security events: how many it keeps, the order in which its readers
 * return them, and the JSON made from one event. Events go in whole or as parts through LogEvent
 * and come back through GetEvents, GetEventsByType and Count. A test that needs a log builds its
 * own, so nothing carries over between tests. The ring test compares events by their JSON text and
 * so leans on the form that the JSON test pins down.
 */
#include "api/security/security_audit.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

SecurityEvent event(int n, const std::string& type = "request_processed") {
  SecurityEvent e;
  e.ID = "sec_" + std::to_string(n);
  e.Type = type;
  return e;
}

TEST(SecurityAuditLoggerTest, KeepsTheNewestEvents) {
  SecurityAuditLogger log;
  // One event more than the log holds by default: event 0 is dropped, so the front is "sec_1" and
  // the back "sec_10000".
  for (int i = 0; i < 10001; ++i) log.LogEvent(event(i));
  EXPECT_EQ(log.Count(), 10000u);
  auto all = log.GetEvents(0);
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().ID, "sec_1");
  EXPECT_EQ(all.back().ID, "sec_10000");
}

TEST(SecurityAuditLoggerTest, Readers) {
  SecurityAuditLogger log;
  for (int i = 0; i < 6; ++i) log.LogEvent(event(i, i % 2 ? "csrf_validation_failed" : "request_processed"));
  // Zero, a negative number and one above the count held all mean "everything".
  for (int n : {0, -5, 20000, 6}) EXPECT_EQ(log.GetEvents(n).size(), 6u) << n;
  auto last = log.GetEvents(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].ID, "sec_4");  // oldest first
  EXPECT_EQ(last[1].ID, "sec_5");

  auto byType = log.GetEventsByType("csrf_validation_failed", 2);
  ASSERT_EQ(byType.size(), 2u);
  EXPECT_EQ(byType[0].ID, "sec_5");  // newest first
  EXPECT_EQ(byType[1].ID, "sec_3");
  // Here a limit of 0 gives nothing, unlike GetEvents, where 0 gives all.
  EXPECT_TRUE(log.GetEventsByType("csrf_validation_failed", 0).empty());
  EXPECT_EQ(log.GetEventsByType("request_processed", 100).size(), 3u);
}

TEST(SecurityAuditLoggerTest, JsonForm) {
  SecurityEvent e = event(5, "input_validation_failed");
  e.Severity = "high";
  e.IPAddress = "10.0.0.1";
  e.UserAgent = "curl/8";
  e.UserID = "anonymous";
  e.Method = "GET";
  e.Path = "/x";
  e.Timestamp = Time::fromUnix(1700000000, 500000000);
  e.Blocked = true;
  EXPECT_EQ(json::write(toJson(e)),
            R"({"id":"sec_5","type":"input_validation_failed","severity":"high","ip_address":"10.0.0.1",)"
            R"("user_agent":"curl/8","user_id":"anonymous","method":"GET","path":"/x","details":null,)"
            R"("timestamp":")" +
                formatRFC3339Nano(e.Timestamp.local()) + R"(","blocked":true})");
  // The instant is 22:13:20 UTC on 14 November 2023, so the local date is the 14th or 15th
  // depending on the machine's zone; the prefix fits both.
  EXPECT_TRUE(formatRFC3339Nano(e.Timestamp.local()).starts_with("2023-11-1")) << formatRFC3339Nano(e.Timestamp.local());
  e.Details = {{"validation_error", "bad"}, {"a", 1}};
  // Keys come out sorted, not in the order they were put in.
  EXPECT_EQ(toJson(e)["details"].dump(), R"({"a":1,"validation_error":"bad"})");
}

// Events given by their parts and whole events share the ring; once it has wrapped, every
// event reads back exactly as recorded, whatever longer or shorter values its place held.
TEST(SecurityAuditLoggerTest, RingHoldsExactEventsAcrossWraps) {
  SecurityAuditLogger log(3);
  std::vector<SecurityEvent> recorded;
  const std::string longText(5000, 'u');
  for (int i = 0; i < 11; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    const std::string agent = i == 4 ? longText : i % 3 ? "probe/" + std::to_string(i) : "";
    const std::string path = i == 5 ? "/" + longText : "/api/v1/item/" + std::to_string(i * 7);
    const std::string detail = "bad value " + std::to_string(i);
    SecurityEvent want;
    // Parts carry no ID: the log forms it as "sec_" plus the nanoseconds, so this number must
    // equal parts.nanos below.
    want.ID = "sec_" + std::to_string(1700000000123456789LL + i);
    want.Type = i % 2 ? "rate_limit_exceeded" : "request_processed";
    want.Severity = i % 2 ? "medium" : "info";
    want.IPAddress = ip;
    want.UserAgent = agent;
    want.UserID = i % 4 ? "anonymous" : std::to_string(i);
    want.Method = i % 3 ? "GET" : "DELETE";
    want.Path = path;
    if (i % 2) want.Details = {{"limit_type", "rate_limit"}};
    // Replaces the line above for event 7, which is odd and also leaves 2 when divided by 5.
    // Events 0, 4, 6, 8 and 10 keep null details.
    if (i % 5 == 2) want.Details = {{"validation_error", detail}};
    want.Timestamp = Time::fromUnix(1700000000, 123456789 + i);
    want.Blocked = i % 2 == 1;
    if (i == 6) {
      log.LogEvent(want);
    } else {
      SecurityEventParts parts;
      parts.type = want.Type;
      parts.severity = want.Severity;
      parts.ipAddress = want.IPAddress;
      parts.userAgent = want.UserAgent;
      parts.userID = want.UserID;
      parts.method = want.Method;
      parts.path = want.Path;
      if (want.Details.is_object()) {
        parts.detailKey = want.Details.begin().key();
        parts.detailValue = want.Details.begin()->get_ref<const std::string&>();
      }
      parts.nanos = 1700000000123456789LL + i;
      parts.blocked = want.Blocked;
      log.LogEvent(parts);
    }
    recorded.push_back(want);
    auto held = log.GetEvents(0);
    ASSERT_EQ(held.size(), std::min<size_t>(i + 1, 3)) << i;
    for (size_t k = 0; k < held.size(); ++k) {
      // Lines up the ends of both lists: with 5 recorded and 3 held, place 0 is compared with
      // recorded[2].
      EXPECT_EQ(json::write(toJson(held[k])), json::write(toJson(recorded[recorded.size() - held.size() + k])))
          << "after event " << i << ", place " << k;
    }
  }
  auto byType = log.GetEventsByType("request_processed", 5);
  // The ring ends with events 8, 9 and 10; 9 is odd and has the other type, which leaves two.
  ASSERT_EQ(byType.size(), 2u);
  EXPECT_EQ(byType[0].ID, recorded[10].ID);  // newest first
  EXPECT_EQ(byType[1].ID, recorded[8].ID);
  EXPECT_EQ(log.Count(), 3u);
}

}  // namespace
}  // namespace orvane::api
