// The security and performance status routes: the request-security layer's figures and
// events, the RIRUZU framework's status, monitoring and verification, and the performance
// manager's figures, cache and slow queries. Every success is 200 with
// {"data": {..., "timestamp": UTC time}, "status": "success"}.
#include <charconv>
#include <map>

#include "api/simple_server.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// The reply of every status route; the members of "data" in ascending order of their names.
http::ServerResponse statusReply(std::map<std::string, json::OrderedJson> data) {
  // The time is set after the handler's own members, so a "timestamp" passed in would be replaced.
  data["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  json::OrderedJson members = json::OrderedJson::object();
  // An ordered object keeps insertion order, so copying out of the sorted map is what fixes the
  // order in the reply, for example "count", "events", "timestamp". The values may be moved
  // because the map is this function's own copy.
  for (auto& [key, value] : data) members[key] = std::move(value);
  json::OrderedJson body;
  body["data"] = std::move(members);
  body["status"] = "success";
  return respondWithJSON(200, body);
}

// The query parameter "limit" as a signed decimal integer; absent, unreadable or below 1:
// the fallback.
int limitParam(const http::ServerRequest& req, int fallback) {
  std::string text = req.query("limit");
  // std::from_chars does not accept a leading plus, so one is removed first: "+5" reads as 5,
  // while "++5" still fails and gives the fallback.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "12abc" gives the fallback and not 12. A number
  // too large for int sets ec and ends the same way, and "+" alone is empty by now.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return value;
}

// Converts each record with the toJson overload for its type, keeping the order of the records.
// Starting from an array makes an empty result appear as [] and not as null.
json::OrderedJson listOf(const auto& records) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& r : records) list.push_back(toJson(r));
  return list;
}

}  // namespace

http::ServerResponse SimpleAPIServer::handleSecurityStatus(http::ServerRequest&) const {
  return statusReply({{"security_middleware", json::OrderedJson(securityMiddleware_->GetStats())}});
}

// Without a usable "limit" the audit logger is asked for 50 events. "count" is the number of
// events returned in this reply, which can be lower than the limit.
http::ServerResponse SimpleAPIServer::handleSecurityEvents(http::ServerRequest& req) const {
  auto events = listOf(securityMiddleware_->auditLogger().GetEvents(limitParam(req, 50)));
  // Taken before the list is moved into the reply, since a moved-from list can't be relied on for
  // its size.
  const size_t count = events.size();
  return statusReply({{"count", count}, {"events", std::move(events)}});
}

http::ServerResponse SimpleAPIServer::handleRIRUZUStatus(http::ServerRequest&) const {
  return statusReply({{"riruzu_framework", json::OrderedJson(riruzuFramework_->GetStatus())}});
}

http::ServerResponse SimpleAPIServer::handleStartAgentMonitoring(http::ServerRequest& req) const {
  const std::string agentID = req.var("agentId");
  if (agentID.empty()) return respondWithText(400, "Agent ID is required");
  // One constant feeds both the framework call and the reply, so the period reported is the one
  // requested.
  constexpr auto kTrainingPeriod = 5min;
  if (auto err = riruzuFramework_->MonitorAgent(agentID, kTrainingPeriod)) {
    log::logf("Failed to start monitoring for agent {}: {}", agentID, err.message());
    return respondWithText(500, "Failed to start monitoring: " + err.message());
  }
  return statusReply({{"agent_id", agentID},
                      {"monitoring_started", true},
                      {"training_period", text::duration(kTrainingPeriod)}});
}

// A failed check and a negative verdict are different answers: the first is logged and gives 500,
// the second is still 200 with "integrity_valid" false. Callers therefore have to read the member
// and not only the status code.
http::ServerResponse SimpleAPIServer::handleVerifyAgentIntegrity(http::ServerRequest& req) const {
  const std::string agentID = req.var("agentId");
  if (agentID.empty()) return respondWithText(400, "Agent ID is required");
  const std::string data = "agent_data_" + agentID + "_" + std::to_string(Time::now().unix());
  auto intact = riruzuFramework_->VerifyAgentIntegrity(agentID, data);
  if (!intact.ok()) {
    log::logf("Failed to verify integrity for agent {}: {}", agentID, intact.error().message());
    return respondWithText(500, "Failed to verify integrity: " + intact.error().message());
  }
  return statusReply({{"agent_id", agentID}, {"integrity_valid", *intact}});
}

http::ServerResponse SimpleAPIServer::handlePerformanceStatus(http::ServerRequest&) const {
  return statusReply({{"performance_manager", performanceManager_->GetStats()}});
}

http::ServerResponse SimpleAPIServer::handleCacheStats(http::ServerRequest&) const {
  return statusReply({{"cache_stats", toJson(performanceManager_->GetCacheManager().GetStats())}});
}

// Acts on the same cache manager whose figures handleCacheStats reports, and replies only once
// Clear has returned.
http::ServerResponse SimpleAPIServer::handleCacheClear(http::ServerRequest&) const {
  performanceManager_->GetCacheManager().Clear();
  return statusReply({{"message", "Cache cleared successfully"}});
}

// Works like handleSecurityEvents, with a default limit of 20; "count" again describes the
// returned list.
http::ServerResponse SimpleAPIServer::handleSlowQueries(http::ServerRequest& req) const {
  auto queries = listOf(performanceManager_->GetQueryOptimizer().GetSlowQueries(limitParam(req, 20)));
  const size_t count = queries.size();
  return statusReply({{"count", count}, {"slow_queries", std::move(queries)}});
}

}  // namespace orvane::api
