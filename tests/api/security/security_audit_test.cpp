#include "api/security/security_audit.h"

#include <string>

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
  for (int n : {0, -5, 20000, 6}) EXPECT_EQ(log.GetEvents(n).size(), 6u) << n;
  auto last = log.GetEvents(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].ID, "sec_4");  // oldest first
  EXPECT_EQ(last[1].ID, "sec_5");

  auto byType = log.GetEventsByType("csrf_validation_failed", 2);
  ASSERT_EQ(byType.size(), 2u);
  EXPECT_EQ(byType[0].ID, "sec_5");  // newest first
  EXPECT_EQ(byType[1].ID, "sec_3");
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
  EXPECT_TRUE(formatRFC3339Nano(e.Timestamp.local()).starts_with("2023-11-1")) << formatRFC3339Nano(e.Timestamp.local());
  e.Details = {{"validation_error", "bad"}, {"a", 1}};
  EXPECT_EQ(toJson(e)["details"].dump(), R"({"a":1,"validation_error":"bad"})");
}

}  // namespace
}  // namespace orvane::api
