/*
 * Checks workflow analytics at three levels: the computation over a list of results, the cache
 * that keeps one summary per user, and the HTTP routes that return it as JSON. The computation
 * tests build results by hand and pass in the reference time, which also decides what counts as
 * today. The later tests start workflows through a shared WorkflowOrchestrationService and read
 * the counts back through AnalyticsService or a router. Because a summary is reused until its
 * lifetime ends, workflows must be started before the first read that is meant to count them.
 */
#include "api/ops/analytics_service.h"
#include "api/route_request.h"
#include "api/route_table.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// Builds one result owned by user 1. A negative duration means the run has no end time, whereas
// zero is a real duration whose end equals its start.
WorkflowResult workflow(std::string status, std::string capability, Time start, std::chrono::milliseconds took,
                        std::string agent = "A", std::string target = "T") {
  WorkflowResult w;
  w.status = std::move(status);
  w.capabilityId = std::move(capability);
  w.agentId = std::move(agent);
  w.targetId = std::move(target);
  w.startTime = start;
  if (took.count() >= 0) w.endTime = start.add(took);
  w.ownerId = 1;
  return w;
}

using api::testing::routeReply;

TEST(AnalyticsTest, TheSummaryCountsRatesDaysAndDistinctIds) {
  const Time now = Time::fromUnix(1705314600);  // 2024-01-15T10:30:00Z
  const Time today = Time::fromUnix(1705276800);  // 00:00:00 UTC that day
  const std::vector<WorkflowResult> ws = {
      workflow("completed", "C", today, 2000ms, "A", "T"),
      workflow("completed", "C", today.add(-1ns), std::chrono::milliseconds(2001), "", "T"),  // yesterday
      workflow("failed", "C", now, 0ms, "B", ""),
      workflow("running", "D", now, -1ms, "A", "T"),
      workflow("completed", "D", now, -1ms, "A", "T"),  // no end time: counted, not timed
      workflow("cancelled", "E", now, 5ms, "A", "U"),
  };
  const auto s = summarizeWorkflows(ws, now);
  EXPECT_EQ(s.totalWorkflows, 6);
  EXPECT_EQ(s.completedWorkflows, 3);
  EXPECT_EQ(s.failedWorkflows, 1);
  // Three completed out of all six: running, failed and cancelled runs stay in the divisor.
  EXPECT_EQ(s.successRate, 50);
  // Only completed runs add time, so the cancelled run's 5 ms is left out, but the divisor is
  // every completed run, including the one without an end time: 4001 / 3, about 1333.67.
  EXPECT_EQ(s.averageResponseTimeMs, (2000.0 + 2001.0) / 3);
  // The day starts at midnight UTC, inclusive. The first run starts exactly then and counts; the
  // second starts one nanosecond earlier and is the only one of the six left out.
  EXPECT_EQ(s.todayWorkflows, 5);
  EXPECT_EQ(s.agentCount, 3);   // "A", "", "B"
  EXPECT_EQ(s.targetCount, 3);  // "T", "", "U"
  ASSERT_EQ(s.topCapabilities.size(), 3u);
  EXPECT_EQ(s.topCapabilities[0].id, "C");
  // The name shown is the capability ID itself.
  EXPECT_EQ(s.topCapabilities[0].name, "C");
  EXPECT_EQ(s.topCapabilities[0].count, 3);
  EXPECT_EQ(s.topCapabilities[1].count, 2);
  EXPECT_EQ(s.topCapabilities[2].count, 1);

  // The exact text pins the key order, whole numbers written without a decimal point, and
  // last_updated taken from the time passed in.
  auto form = json::write(toJson(s));
  EXPECT_EQ(form,
            "{\"total_workflows\":6,\"completed_workflows\":3,\"failed_workflows\":1,\"success_rate\":50,"
            "\"average_response_time_ms\":1333.6666666666667,\"today_workflows\":5,\"top_capabilities\":["
            "{\"id\":\"C\",\"name\":\"C\",\"count\":3},{\"id\":\"D\",\"name\":\"D\",\"count\":2},"
            "{\"id\":\"E\",\"name\":\"E\",\"count\":1}],\"agent_count\":3,\"target_count\":3,"
            "\"last_updated\":\"2024-01-15T10:30:00Z\"}");
}

TEST(AnalyticsTest, TwoCompletedAndOneFailedGiveTwoThirdsAndTheTopListKeepsFive) {
  const Time now = Time::now();
  auto s = summarizeWorkflows({workflow("completed", "C", now, 2000ms), workflow("completed", "C", now, 2002ms),
                               workflow("failed", "C", now, 0ms)},
                              now);
  // Compared as written JSON, which fixes the digits a client sees for 2 / 3 of 100.
  EXPECT_EQ(json::write(json::Json(s.successRate)), "66.66666666666667");
  // (2000 + 2002) / 2: the failed run is not part of the divisor, which would otherwise give 1334.
  EXPECT_EQ(s.averageResponseTimeMs, 2001);

  std::vector<WorkflowResult> many;
  // Deliberately out of order, so the ranking has to come from sorting. The tie between "a" and
  // "g" at 1 falls outside the five kept places, so the result does not depend on how ties are
  // broken.
  const std::vector<std::pair<std::string, int>> counts = {{"a", 1}, {"b", 4}, {"c", 2}, {"d", 6}, {"e", 3}, {"f", 5}, {"g", 1}};
  for (const auto& [cap, n] : counts) {
    for (int i = 0; i < n; ++i) many.push_back(workflow("running", cap, now, -1ms));
  }
  s = summarizeWorkflows(many, now);
  std::vector<std::string> order;
  for (const auto& t : s.topCapabilities) order.push_back(t.id + std::to_string(t.count));
  EXPECT_EQ(order, (std::vector<std::string>{"d6", "f5", "b4", "e3", "c2"}));
  EXPECT_EQ(s.successRate, 0);
  // None of these 22 runs completed, and the average must then be 0 rather than the result of a
  // division by zero.
  EXPECT_EQ(s.averageResponseTimeMs, 0);

  const auto none = summarizeWorkflows({}, now);
  // With no workflows the rates are plain zeros and the top list is null, not an empty array.
  EXPECT_NE(json::write(toJson(none)).find("\"success_rate\":0,\"average_response_time_ms\":0,\"today_workflows\":0,"
                                           "\"top_capabilities\":null,\"agent_count\":0,\"target_count\":0"),
            std::string::npos);
}

TEST(AnalyticsTest, ASummaryIsCachedPerUserForItsLifetime) {
  auto workflows = std::make_shared<WorkflowOrchestrationService>(nullptr, 10s);
  AnalyticsService cached(workflows, 5min);
  // Both services read the same workflows and differ only in lifetime, so any difference between
  // their answers comes from caching.
  AnalyticsService fresh(workflows, 20ms);
  auto first = cached.GetAnalyticsSummary(1);
  EXPECT_EQ(first->totalWorkflows, 0);
  // Fills this cache before the workflow starts. Without it, the later read would be a first
  // computation and would prove nothing about expiry.
  fresh.GetAnalyticsSummary(1);
  (void)workflows->StartWorkflow({"A", "T", "C", {{"prompt", "p"}}}, 1);
  EXPECT_EQ(cached.GetAnalyticsSummary(1), first);  // the very same summary
  EXPECT_EQ(cached.GetAnalyticsSummary(1)->totalWorkflows, 0);
  // The new workflow belongs to user 1, so user 2 sees zero even though this summary is computed
  // after it started.
  EXPECT_EQ(cached.GetAnalyticsSummary(2)->totalWorkflows, 0);  // another user's own summary
  // Longer than the 20 ms lifetime, so the next read has to compute the summary again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fresh.GetAnalyticsSummary(1)->totalWorkflows, 1);
  EXPECT_EQ(cached.workflowService(), workflows);
}

TEST(AnalyticsTest, RoutesAnswerTheTopListWithinItsLimitAndTheFixedAgentData) {
  auto workflows = std::make_shared<WorkflowOrchestrationService>(nullptr, 10s);
  for (const auto& [cap, n] : std::vector<std::pair<std::string, int>>{{"x", 3}, {"y", 2}, {"z", 1}}) {
    for (int i = 0; i < n; ++i) (void)workflows->StartWorkflow({"A", "T", cap, nullptr}, 1);
  }
  // Created after the workflows, so its first summary, which is then kept for five minutes,
  // already holds all six.
  AnalyticsService service(workflows, 5min);
  http::Router router;
  RouteGroups groups;
  groups.analytics = &service;
  orvane::testing::installHandlers(router, groups);

  auto summary = routeReply(router, "/api/v1/analytics/summary");
  EXPECT_EQ(summary.status, 200);
  auto s = json::parse(summary.body)->at("summary");
  EXPECT_EQ(s["total_workflows"], 6);
  EXPECT_EQ(s["failed_workflows"], 6);  // no prompt: every one failed

  struct Limit {
    std::string query;
    size_t entries;
  };
  // Only a positive number shortens the list. Zero, a negative value and text that is no number
  // act as if no limit were given, and a limit above the three entries returns just those three.
  for (const auto& c : std::vector<Limit>{{"", 3}, {"?limit=2", 2}, {"?limit=1", 1}, {"?limit=0", 3},
                                          {"?limit=-1", 3}, {"?limit=abc", 3}, {"?limit=10", 3}}) {
    auto res = routeReply(router, "/api/v1/analytics/top-capabilities" + c.query);
    EXPECT_EQ(res.status, 200);
    auto caps = json::parse(res.body)->at("capabilities");
    EXPECT_EQ(caps.size(), c.entries) << c.query;
    // The most used capability must come first whatever the limit, so shortening drops entries
    // from the end.
    EXPECT_EQ(caps[0], (json::Json{{"id", "x"}, {"name", "x"}, {"count", 3}})) << c.query;
  }

  // Two different IDs must give identical bodies, since this data does not depend on the agent.
  // The trailing newline is part of the response.
  for (const char* agent : {"a1", "other"}) {
    auto activity = routeReply(router, std::string("/api/v1/analytics/agent/") + agent + "/activity");
    EXPECT_EQ(activity.body,
              "{\"activities\":[{\"id\":\"activity_1\",\"timestamp\":\"2024-01-15T10:30:00Z\",\"type\":\"inference\","
              "\"status\":\"completed\",\"duration\":1200,\"details\":\"Processed user query about data analysis\"},"
              "{\"id\":\"activity_2\",\"timestamp\":\"2024-01-15T10:25:00Z\",\"type\":\"memory_update\","
              "\"status\":\"completed\",\"duration\":300,\"details\":\"Updated agent memory with new context\"}]}\n");
    auto performance = routeReply(router, std::string("/api/v1/analytics/agent/") + agent + "/performance");
    EXPECT_EQ(performance.body,
              "{\"performance\":{\"successRate\":[{\"date\":\"2024-01-15\",\"rate\":95.5},{\"date\":\"2024-01-14\","
              "\"rate\":92.3},{\"date\":\"2024-01-13\",\"rate\":97.1}],\"responseTime\":[{\"date\":\"2024-01-15\","
              "\"avgMs\":1200},{\"date\":\"2024-01-14\",\"avgMs\":1350},{\"date\":\"2024-01-13\",\"avgMs\":1100}],"
              "\"usage\":[{\"date\":\"2024-01-15\",\"count\":45},{\"date\":\"2024-01-14\",\"count\":38},"
              "{\"date\":\"2024-01-13\",\"count\":52}]}}\n");
  }

  // A service without any workflows shows that the route passes the null list on instead of
  // turning it into an empty array.
  AnalyticsService empty(std::make_shared<WorkflowOrchestrationService>(nullptr), 5min);
  http::Router emptyRouter;
  groups.analytics = &empty;
  orvane::testing::installHandlers(emptyRouter, groups);
  EXPECT_EQ(routeReply(emptyRouter, "/api/v1/analytics/top-capabilities").body, "{\"capabilities\":null}\n");
}

}  // namespace
}  // namespace orvane::api
