// Black-box tests of the security and performance status routes against a copy of the
// built program: their replies, RIRUZU monitoring and verification over HTTP, and the one
// thread that carries every runtime integrity monitor.
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "api_e2e.h"
#include "platform/core/time.h"
#include "support/thread_count.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

class StatusE2E : public ApiE2E {
 protected:
  // A signed-in state-changing call with a cross-site token from the token route.
  http::Response post(const std::string& path, const std::string& token) {
    if (csrf_.empty()) csrf_ = api_.csrf();
    http::Headers headers = csrf_;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return call("POST", path, "", headers);
  }
  // The "data" of a status reply, after checking the reply's frame.
  json::Json data(const http::Response& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "");  // no Origin, none named
    EXPECT_EQ(res.body.rfind("{\"data\":{", 0), 0u) << res.body;
    EXPECT_EQ(res.body.substr(res.body.size() - std::string(",\"status\":\"success\"}\n").size()),
              ",\"status\":\"success\"}\n");
    auto d = body(res)["data"];
    const std::string stamp = d.value("timestamp", "");
    auto t = parseRFC3339(stamp);
    EXPECT_TRUE(t.ok() && t->offset == 0 && stamp.back() == 'Z') << stamp;
    return d;
  }
  static std::vector<std::string> keys(const json::Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  size_t linesWith(const std::string& text) const {
    auto lines = prog_->lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  http::Headers csrf_;
};

TEST_F(StatusE2E, EveryStatusRouteAnswersItsShape) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);

  auto security = data(call("GET", "/api/v1/security/status"));
  EXPECT_EQ(keys(security), (std::vector<std::string>{"security_middleware", "timestamp"}));
  EXPECT_EQ(security["security_middleware"]["enabled"], true);

  for (int i = 0; i < 60; ++i) call("GET", "/api/v1/health");
  for (const std::string limit : {"", "?limit=abc", "?limit=0", "?limit=-5"}) {
    auto events = data(call("GET", "/api/v1/security/events" + limit));
    EXPECT_EQ(keys(events), (std::vector<std::string>{"count", "events", "timestamp"}));
    EXPECT_EQ(events["count"], 50) << limit;
    EXPECT_EQ(events["events"].size(), 50u) << limit;
  }
  auto two = data(call("GET", "/api/v1/security/events?limit=2"));
  ASSERT_EQ(two["events"].size(), 2u);
  EXPECT_EQ(two["events"][1]["type"], "request_processed");

  auto riruzu = call("GET", "/api/v1/security/riruzu/status");
  EXPECT_NE(riruzu.body.find(
                R"({"data":{"riruzu_framework":{"audit_events":0,"enabled":true,"escalation_actions":0,"monitored_agents":0,"security_insights":0},"timestamp":")"),
            std::string::npos)
      << riruzu.body;
  data(riruzu);

  auto perf = data(call("GET", "/api/v1/performance/status"));
  EXPECT_EQ(keys(perf), (std::vector<std::string>{"performance_manager", "timestamp"}));
  const auto& pm = perf["performance_manager"];
  EXPECT_EQ(pm["enabled"], true);
  EXPECT_EQ(pm["slow_queries"], 0);
  EXPECT_EQ(pm["connection_pools"], json::Json::object());
  EXPECT_EQ(pm["cache_stats"]["total_entries"], 0);
  EXPECT_EQ(pm["resource_metrics"]["cpu_usage_percent"], 0);
  auto raw = call("GET", "/api/v1/performance/status").body;
  EXPECT_NE(raw.find(R"("cache_stats":{"total_entries":0,"total_size":0,"hit_rate":0,)"), std::string::npos) << raw;

  auto slow = call("GET", "/api/v1/performance/queries/slow?limit=abc");
  EXPECT_NE(slow.body.find(R"({"data":{"count":0,"slow_queries":[],"timestamp":")"), std::string::npos) << slow.body;
  data(slow);

  // The cache clear is a state-changing call: without a cross-site token the layer refuses it.
  EXPECT_EQ(call("POST", "/api/v1/performance/cache/clear").status, 403);
  EXPECT_EQ(post("/api/v1/performance/cache/clear", "").status, 401);
  auto cleared = data(post("/api/v1/performance/cache/clear", admin));
  EXPECT_EQ(cleared["message"], "Cache cleared successfully");
  EXPECT_TRUE(prog_->waitForLine("Cache: All entries cleared", kWait));
  EXPECT_EQ(data(call("GET", "/api/v1/performance/cache/stats"))["cache_stats"]["total_entries"], 0);

  // Monitoring and verification need a signed-in caller.
  auto refused = post("/api/v1/security/riruzu/agents/a1/monitor", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"Authorization header required\"}\n");
  EXPECT_EQ(post("/api/v1/security/riruzu/agents/a1/verify", "").status, 401);

  auto monitor = data(post("/api/v1/security/riruzu/agents/a1/monitor", admin));
  EXPECT_EQ(keys(monitor), (std::vector<std::string>{"agent_id", "monitoring_started", "timestamp", "training_period"}));
  EXPECT_EQ(monitor["agent_id"], "a1");
  EXPECT_EQ(monitor["monitoring_started"], true);
  EXPECT_EQ(monitor["training_period"], "5m0s");

  // Verify twice: the first stores the hash; a second in a later second checks it and fails,
  // since the verified text holds the current second.
  auto first = data(post("/api/v1/security/riruzu/agents/v1/verify", admin));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"agent_id", "integrity_valid", "timestamp"}));
  EXPECT_EQ(first["integrity_valid"], true);
  EXPECT_TRUE(prog_->waitForLine("RIRUZU: Stored initial hash for agent v1", kWait));
  const int64_t second = Time::now().unix();
  while (Time::now().unix() == second) std::this_thread::sleep_for(10ms);
  auto again = data(post("/api/v1/security/riruzu/agents/v1/verify", admin));
  EXPECT_EQ(again["integrity_valid"], false);
  EXPECT_TRUE(prog_->waitForLine("RIRUZU: Terminating agent v1", kWait)) << prog_->text();
  EXPECT_TRUE(prog_->waitForLine("RIRUZU: Escalation rule integrity_failure triggered for agent v1", kWait));
  auto status = data(call("GET", "/api/v1/security/riruzu/status"))["riruzu_framework"];
  EXPECT_EQ(status["escalation_actions"], 1);
  EXPECT_EQ(status["audit_events"], 4);  // monitoring, two verifications, one security event
  EXPECT_EQ(status["monitored_agents"], 1);

  // Every status path answers a preflight with the cross-origin layer's headers.
  auto preflight = call("OPTIONS", "/api/v1/security/riruzu/agents/a1/monitor");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  stop();
}

TEST_F(StatusE2E, OneMonitorPerAgentTicksOnOneThread) {
  setEnv(env_, "ORVANE_RIRUZU_CHECK_INTERVAL_MS", "100");
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  const std::string tick = "RIRUZU: Runtime integrity check for agent twice";
  ASSERT_EQ(post("/api/v1/security/riruzu/agents/twice/monitor", admin).status, 200);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(post("/api/v1/security/riruzu/agents/twice/monitor", admin).status, 200);
  EXPECT_TRUE(prog_->waitForLine(tick, kWait));
  std::this_thread::sleep_for(1s);
  const size_t ticks = linesWith(tick);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // One monitor: at most one line per interval (two monitors would log twice as many).
  EXPECT_GE(ticks, 3u);
  EXPECT_LE(ticks, static_cast<size_t>(elapsed / 100ms) + 1);
  auto status = data(call("GET", "/api/v1/security/riruzu/status"))["riruzu_framework"];
  EXPECT_EQ(status["monitored_agents"], 1);
  EXPECT_EQ(status["audit_events"], 2);
  EXPECT_EQ(linesWith("RIRUZU: Baseline established for agent twice"), 2u);
  EXPECT_EQ(testing::threadsNamed("riruzu-monitor", prog_->pid()), 1u);
  stop();
}

TEST_F(StatusE2E, AThousandMonitorRequestsMakeNoMoreThanOneThread) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  const size_t threads = testing::threadCount(prog_->pid());
  // Sequential requests, each from one of 250 client addresses: under every rate limit.
  for (int i = 0; i < 1000; ++i) {
    auto res = post("/api/v1/security/riruzu/agents/agent-" + std::to_string(i % 400) + "/monitor", admin);
    ASSERT_EQ(res.status, 200) << i << ": " << res.body;
  }
  // The monitors' one thread; the listener's pool of request handlers may grow by a few
  // (a thread per monitor would add hundreds).
  EXPECT_LE(testing::threadCount(prog_->pid()), threads + 16);
  EXPECT_EQ(testing::threadsNamed("riruzu-monitor", prog_->pid()), 1u);
  auto status = data(call("GET", "/api/v1/security/riruzu/status"))["riruzu_framework"];
  EXPECT_EQ(status["monitored_agents"], 400);
  EXPECT_EQ(status["audit_events"], 1000);
  stop();
}

}  // namespace
}  // namespace orvane::e2e
