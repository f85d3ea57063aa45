// Analytics: a summary of a user's workflows, computed from the workflow service and cached
// per user for a fixed lifetime (5 minutes in the program), the user's most used
// capabilities, and fixed sample activity and performance data for any agent. Every route
// acts for user 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/ops/workflow_orchestration.h"
#include "platform/core/time.h"
#include "platform/http/router.h"
#include "platform/text/json.h"

namespace orvane::api {

struct TopCapabilityUsage {
  std::string id;
  std::string name;  // the capability id again
  int64_t count = 0;
};

struct AnalyticsSummary {
  int64_t totalWorkflows = 0;
  int64_t completedWorkflows = 0;
  int64_t failedWorkflows = 0;
  double successRate = 0;            // completed ÷ total × 100
  double averageResponseTimeMs = 0;  // over the completed workflows, whole milliseconds each
  int64_t todayWorkflows = 0;        // started since 00:00:00 UTC today
  // At most 5, most used first; empty (written as null) only when there are no workflows.
  std::vector<TopCapabilityUsage> topCapabilities;
  int64_t agentCount = 0;   // distinct agent ids, the empty one included
  int64_t targetCount = 0;  // distinct target ids, the empty one included
  Time lastUpdated;
};

json::OrderedJson toJson(const AnalyticsSummary& s);

// The summary of these workflows as of `now`.
AnalyticsSummary summarizeWorkflows(const std::vector<WorkflowResult>& workflows, const Time& now);

class AnalyticsService {
 public:
  AnalyticsService(std::shared_ptr<WorkflowOrchestrationService> workflows, std::chrono::nanoseconds cacheExpiry);

  // The user's summary: the cached one while it is younger than the lifetime, else a new one.
  std::shared_ptr<const AnalyticsSummary> GetAnalyticsSummary(int64_t userId);
  // The workflow service the summaries are computed from.
  const std::shared_ptr<WorkflowOrchestrationService>& workflowService() const { return workflowRepo_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleGetAnalyticsSummary(http::ServerRequest& req);
  http::ServerResponse handleGetTopCapabilities(http::ServerRequest& req);
  http::ServerResponse handleGetAgentActivity(http::ServerRequest& req);
  http::ServerResponse handleGetAgentPerformance(http::ServerRequest& req);

 private:

  std::shared_ptr<WorkflowOrchestrationService> workflowRepo_;
  std::map<int64_t, std::shared_ptr<const AnalyticsSummary>> cache_;
  mutable std::shared_mutex cacheMutex_;
  const std::chrono::nanoseconds cacheExpiry_;
};

std::shared_ptr<AnalyticsService> NewAnalyticsService(std::shared_ptr<WorkflowOrchestrationService> workflows,
                                                      std::chrono::nanoseconds cacheExpiry);

}  // namespace orvane::api
