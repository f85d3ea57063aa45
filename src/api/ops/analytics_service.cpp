/*
 * Condenses a user's workflow results into one summary of counts, rates and most used
 * capabilities, and keeps it per user until it expires. GetAnalyticsSummary looks in the cache,
 * otherwise lists the workflows, passes them to summarizeWorkflows and stores the result. Cached
 * summaries are const and shared, so a reader can go on using one after it has been replaced. The
 * summary and capability routes both read the entry of kRouteUser; the agent activity and
 * performance routes answer with constants written here.
 */
#include "api/ops/analytics_service.h"

#include <mutex>
#include <set>
#include <utility>

#include "api/utils.h"

namespace orvane::api {

namespace {

constexpr size_t kTopCapabilities = 5;
constexpr int64_t kSecondsPerDay = 86400;

// 00:00:00 UTC of the day `now` lies in.
Time startOfUTCDay(const Time& now) {
  int64_t days = now.unix() / kSecondsPerDay;
  // Integer division rounds toward zero, which is a day too late for times before 1970: second -1
  // gives day 0 with remainder -1, and this step makes it day -1, starting at -86400.
  if (now.unix() % kSecondsPerDay < 0) --days;
  return Time::fromUnix(days * kSecondsPerDay);
}

json::OrderedJson topCapabilitiesJson(const std::vector<TopCapabilityUsage>& list, size_t limit) {
  // Stays null when there is nothing to list, so clients receive null instead of an empty array.
  json::OrderedJson out = nullptr;
  for (size_t i = 0; i < list.size() && i < limit; ++i) {
    json::OrderedJson entry;
    entry["id"] = list[i].id;
    entry["name"] = list[i].name;
    entry["count"] = list[i].count;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

json::OrderedJson toJson(const AnalyticsSummary& s) {
  json::OrderedJson out;
  out["total_workflows"] = s.totalWorkflows;
  out["completed_workflows"] = s.completedWorkflows;
  out["failed_workflows"] = s.failedWorkflows;
  out["success_rate"] = s.successRate;
  out["average_response_time_ms"] = s.averageResponseTimeMs;
  out["today_workflows"] = s.todayWorkflows;
  out["top_capabilities"] = topCapabilitiesJson(s.topCapabilities, s.topCapabilities.size());
  out["agent_count"] = s.agentCount;
  out["target_count"] = s.targetCount;
  out["last_updated"] = formatRFC3339Nano(s.lastUpdated);
  return out;
}

// The result depends only on the arguments, as the clock is passed in. Workflows that are neither
// completed nor failed still count in the total: two completed, one failed and one running give a
// success rate of 50. An empty list leaves the rates at 0, since the divisions are skipped.
AnalyticsSummary summarizeWorkflows(const std::vector<WorkflowResult>& workflows, const Time& now) {
  AnalyticsSummary s;
  s.lastUpdated = now;
  s.totalWorkflows = static_cast<int64_t>(workflows.size());
  const Time today = startOfUTCDay(now);
  std::set<std::string> agents, targets;
  std::map<std::string, int64_t> perCapability;
  int64_t totalMs = 0;
  for (const auto& w : workflows) {
    // A start at exactly midnight UTC belongs to today.
    if (w.startTime >= today) ++s.todayWorkflows;
    targets.insert(w.targetId);
    agents.insert(w.agentId);
    if (w.status == kWorkflowFailed) {
      ++s.failedWorkflows;
    } else if (w.status == kWorkflowCompleted) {
      ++s.completedWorkflows;
      if (!w.endTime.isZero()) {
        // Each duration is cut to whole milliseconds before it is added, so 1.9 ms counts as 1.
        totalMs += std::chrono::duration_cast<std::chrono::milliseconds>(w.endTime.since(w.startTime)).count();
      }
    }
    // Counts use, not success: failed and unfinished workflows are included.
    ++perCapability[w.capabilityId];
  }
  // Scaled before the division, so the rate is the correctly rounded percentage
  // (two of three: 66.66666666666667).
  if (s.totalWorkflows > 0) {
    s.successRate = static_cast<double>(s.completedWorkflows) * 100 / static_cast<double>(s.totalWorkflows);
  }
  if (s.completedWorkflows > 0) {
    s.averageResponseTimeMs = static_cast<double>(totalMs) / static_cast<double>(s.completedWorkflows);
  }
  s.agentCount = static_cast<int64_t>(agents.size());
  s.targetCount = static_cast<int64_t>(targets.size());

  // Most used first: each position takes the highest count of the positions after it.
  std::vector<TopCapabilityUsage> top;
  // The workflows carry only the capability's id, so it serves as the name too.
  for (const auto& [id, count] : perCapability) top.push_back({id, id, count});
  for (size_t i = 0; i < top.size(); ++i) {
    for (size_t j = i + 1; j < top.size(); ++j) {
      // Only a strictly higher count swaps, yet ties need not stay in id order: a=1, b=1, c=2
      // becomes c, b, a, because the swap sends a to the end.
      if (top[j].count > top[i].count) std::swap(top[i], top[j]);
    }
  }
  if (top.size() > kTopCapabilities) top.resize(kTopCapabilities);
  s.topCapabilities = std::move(top);
  return s;
}

std::shared_ptr<AnalyticsService> NewAnalyticsService(std::shared_ptr<WorkflowOrchestrationService> workflows,
                                                      std::chrono::nanoseconds cacheExpiry) {
  return std::make_shared<AnalyticsService>(std::move(workflows), cacheExpiry);
}

AnalyticsService::AnalyticsService(std::shared_ptr<WorkflowOrchestrationService> workflows,
                                   std::chrono::nanoseconds cacheExpiry)
    : workflowRepo_(std::move(workflows)), cacheExpiry_(cacheExpiry) {}

std::shared_ptr<const AnalyticsSummary> AnalyticsService::GetAnalyticsSummary(int64_t userId) {
  {
    std::shared_lock lock(cacheMutex_);
    auto it = cache_.find(userId);
    // The age is measured from lastUpdated, and an entry exactly cacheExpiry_ old is already
    // stale. The pointer is copied while the lock is held, so a later store cannot free the
    // summary under the caller.
    if (it != cache_.end() && Time::now().since(it->second->lastUpdated) < cacheExpiry_) return it->second;
  }
  // Computed without the cache lock: two requests may both compute, the later store wins.
  const Time now = Time::now();
  std::vector<WorkflowResult> workflows;
  // Without a workflow service the list stays empty, and a summary of zeros is cached like any
  // other.
  if (workflowRepo_) workflows = workflowRepo_->ListWorkflows(userId);
  auto summary = std::make_shared<const AnalyticsSummary>(summarizeWorkflows(workflows, now));
  std::unique_lock lock(cacheMutex_);
  cache_[userId] = summary;
  return summary;
}

// ---- routes ----

http::ServerResponse AnalyticsService::handleGetAnalyticsSummary(http::ServerRequest&) {
  json::OrderedJson out;
  out["summary"] = toJson(*GetAnalyticsSummary(kRouteUser));
  return respondWithJSON(200, out);
}

http::ServerResponse AnalyticsService::handleGetTopCapabilities(http::ServerRequest& req) {
  size_t limit = kTopCapabilities;
  // A limit that is absent, unparsable, zero or negative leaves the default of 5. A larger one has
  // no further effect, because the summary itself holds at most kTopCapabilities entries.
  if (auto n = parseInt64(req.query("limit")); n && *n > 0) limit = static_cast<size_t>(*n);
  const auto summary = GetAnalyticsSummary(kRouteUser);
  json::OrderedJson out;
  out["capabilities"] = topCapabilitiesJson(summary->topCapabilities, limit);
  return respondWithJSON(200, out);
}

http::ServerResponse AnalyticsService::handleGetAgentActivity(http::ServerRequest&) {
  json::OrderedJson activities = json::OrderedJson::array();
  // Every record built here gets the status "completed"; the other members come from the
  // arguments.
  auto activity = [&](const char* id, const char* timestamp, const char* type, int64_t duration, const char* details) {
    json::OrderedJson a;
    a["id"] = id;
    a["timestamp"] = timestamp;
    a["type"] = type;
    a["status"] = "completed";
    a["duration"] = duration;
    a["details"] = details;
    activities.push_back(std::move(a));
  };
  activity("activity_1", "2024-01-15T10:30:00Z", "inference", 1200, "Processed user query about data analysis");
  activity("activity_2", "2024-01-15T10:25:00Z", "memory_update", 300, "Updated agent memory with new context");
  json::OrderedJson out;
  out["activities"] = std::move(activities);
  return respondWithJSON(200, out);
}

http::ServerResponse AnalyticsService::handleGetAgentPerformance(http::ServerRequest&) {
  static const char* const dates[] = {"2024-01-15", "2024-01-14", "2024-01-13"};
  // Pairs dates[i] with values[i] under the given member name, so the first rate, 95.5, belongs to
  // 2024-01-15.
  auto series = [&](const char* member, auto values) {
    json::OrderedJson list = json::OrderedJson::array();
    // The arrays arrive as plain pointers and their length is lost, so this bound has to match the
    // dates and each of the value arrays below.
    for (size_t i = 0; i < 3; ++i) {
      json::OrderedJson day;
      day["date"] = dates[i];
      day[member] = values[i];
      list.push_back(std::move(day));
    }
    return list;
  };
  const double rates[] = {95.5, 92.3, 97.1};
  const int64_t avgMs[] = {1200, 1350, 1100};
  const int64_t counts[] = {45, 38, 52};
  json::OrderedJson performance;
  performance["successRate"] = series("rate", rates);
  performance["responseTime"] = series("avgMs", avgMs);
  performance["usage"] = series("count", counts);
  json::OrderedJson out;
  out["performance"] = std::move(performance);
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
