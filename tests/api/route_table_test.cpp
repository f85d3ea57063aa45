// The whole route table of the API port, pinned from one fixture: every route's methods,
// path, place in the order, access rule, blocking flag and handler group.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/accounts/user_service.h"
#include "api/ops/analytics_service.h"
#include "api/ops/web_connections.h"
#include "api/ops/workflow_orchestration.h"
#include "api/server_fixture.h"
#include "database/role_repository.h"
#include "database/user_repository.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"

namespace orvane::api {
namespace {

// "GET", "POST OPTIONS"; "*" for every method.
std::string methodsText(const RouteEntry& e) {
  if (e.methods.empty()) return "*";
  std::string out;
  for (const auto& m : e.methods) out += (out.empty() ? "" : " ") + m;
  return out;
}

std::string accessText(const RouteAccess& a) {
  switch (a.rule) {
    case RouteAccess::Rule::open:
      return "open";
    case RouteAccess::Rule::signedIn:
      return a.tokenInQuery ? "signed in, token in query" : "signed in";
    case RouteAccess::Rule::permission:
      return "permission " + a.permission;
  }
  return "?";
}

struct Row {
  const char* methods;
  const char* path;
  const char* access;
  bool blocks;
  const char* group;
};

std::string rowText(const Row& r) {
  std::ostringstream out;
  out << r.methods << " " << r.path << " [" << r.access << "] " << (r.blocks ? "blocks" : "quick") << " " << r.group;
  return out.str();
}

std::string rowText(const RouteEntry& e) {
  return rowText(Row{methodsText(e).c_str(), e.path.c_str(), accessText(e.access).c_str(), e.blocking, e.group.c_str()});
}

// Every route of the program with every service present, in the order the router tries them:
// methods, path, access rule, whether the handler blocks, handler group.
const Row kTable[] = {
    {"GET", "/api/v1/health", "open", false, "process"},
    {"POST", "/api/v1/agents", "open", true, "agents"},
    {"GET", "/api/v1/agents", "open", true, "agents"},
    {"GET", "/api/v1/agents/all", "open", true, "sync-templates"},
    {"POST", "/api/v1/agents/sync", "open", true, "sync-templates"},
    {"GET", "/api/v1/agents/{id}", "open", true, "agents"},
    {"PUT", "/api/v1/agents/{id}", "open", true, "agents"},
    {"DELETE", "/api/v1/agents/{id}", "open", true, "agents"},
    {"POST", "/api/v1/agents/{id}/stop", "open", true, "agents"},
    {"POST", "/api/v1/agents/{id}/build", "signed in", true, "builds"},
    {"GET", "/api/v1/agents/{id}/build", "open", true, "builds"},
    {"POST", "/api/v1/agents/{id}/versions", "open", true, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/versions", "open", true, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/backup", "open", true, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/backups", "open", true, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/restore/{backupId}", "open", true, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/health", "open", true, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/health/history", "open", true, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/analytics/{period}", "open", true, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/rebuild", "signed in", true, "builds"},
    {"GET", "/api/v1/templates", "open", true, "sync-templates"},
    {"GET", "/api/v1/plugins", "open", true, "sync-templates"},
    {"DELETE", "/api/v1/plugins/{id}", "signed in", true, "sync-templates"},
    {"POST", "/api/v1/agents/{id}/sub-agents", "signed in", true, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents", "open", true, "sub-agents"},
    {"DELETE", "/api/v1/agents/{id}/sub-agents/{subId}", "open", true, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents/{subId}/terminal", "open", true, "sub-agents"},
    {"POST", "/api/v1/agents/{id}/sub-agents/{subId}/command", "signed in", true, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents/{subId}/logs", "open", true, "sub-agents"},
    {"GET", "/api/v1/targets", "open", true, "agents"},
    {"GET", "/api/v1/zid/agents", "open", true, "runtime"},
    {"POST", "/api/v1/zid/agents/activate", "signed in", true, "runtime"},
    {"POST", "/api/v1/zid/agents/deactivate", "signed in", true, "runtime"},
    {"GET", "/api/v1/zid/agents/capabilities", "open", true, "runtime"},
    {"GET", "/api/v1/zid/agents/schema", "open", true, "runtime"},
    {"POST", "/api/v1/zid/agents/inference", "signed in", true, "runtime"},
    {"POST", "/api/v1/zid/agents/memory", "signed in", true, "runtime"},
    {"GET", "/api/v1/zid/agents/memory", "signed in", true, "runtime"},
    {"GET", "/api/v1/plugins/discover", "open", true, "plugin-directory"},
    {"POST", "/api/v1/plugins/import", "signed in", true, "plugin-directory"},
    {"POST", "/api/v1/terminal/create", "signed in", true, "terminals"},
    {"POST", "/api/v1/terminal/write", "signed in", true, "terminals"},
    {"GET", "/api/v1/terminal/read", "signed in", true, "terminals"},
    {"POST", "/api/v1/terminal/resize", "signed in", true, "terminals"},
    {"POST", "/api/v1/terminal/close", "signed in", true, "terminals"},
    {"GET", "/api/v1/terminal/ws", "signed in, token in query", false, "terminals"},
    {"GET", "/api/v1/ws", "open", true, "channels"},
    {"GET", "/api/v1/desktop/secure-ws", "open", true, "channels"},
    {"POST", "/api/v1/settings/api-keys", "signed in", true, "llm"},
    {"GET", "/api/v1/inference/models", "open", true, "llm"},
    {"POST", "/api/v1/inference/moa/{type}", "open", true, "llm"},
    {"POST", "/api/v1/inference/analyze-error", "open", true, "llm"},
    {"POST", "/api/v1/inference/chat-error", "open", true, "llm"},
    {"POST", "/api/v1/debug/toggle-demo-data", "signed in", true, "demo-data"},
    {"GET", "/api/v1/debug/demo-data-status", "open", true, "demo-data"},
    {"GET", "/api/v1/capabilities", "open", true, "capabilities"},
    {"GET", "/api/v1/capabilities/mcp", "open", true, "capabilities"},
    {"GET", "/api/v1/users", "permission user:read", true, "users"},
    {"GET", "/api/v1/users/{id}", "permission user:read", true, "users"},
    {"POST", "/api/v1/users", "permission user:create", true, "users"},
    {"PUT", "/api/v1/users/{id}", "permission user:update", true, "users"},
    {"DELETE", "/api/v1/users/{id}", "permission user:delete", true, "users"},
    {"GET", "/api/v1/users/profile", "signed in", true, "users"},
    {"PUT", "/api/v1/users/profile", "signed in", true, "users"},
    {"PUT", "/api/v1/users/profile/password", "signed in", true, "users"},
    {"POST OPTIONS", "/api/v1/auth/login", "open", true, "auth"},
    {"POST OPTIONS", "/api/v1/auth/register", "open", true, "auth"},
    {"POST OPTIONS", "/api/v1/auth/refresh", "open", true, "auth"},
    {"POST OPTIONS", "/api/v1/auth/logout", "open", true, "auth"},
    {"GET OPTIONS", "/api/v1/auth/csrf-token", "open", true, "auth"},
    {"GET OPTIONS", "/api/v1/auth/tokens", "signed in", true, "auth"},
    {"POST OPTIONS", "/api/v1/auth/tokens", "signed in", true, "auth"},
    {"DELETE OPTIONS", "/api/v1/auth/tokens/{id}", "signed in", true, "auth"},
    {"GET", "/api/v1/analytics/summary", "open", false, "analytics"},
    {"GET", "/api/v1/analytics/top-capabilities", "open", false, "analytics"},
    {"GET", "/api/v1/analytics/agent/{agentId}/activity", "open", false, "analytics"},
    {"GET", "/api/v1/analytics/agent/{agentId}/performance", "open", false, "analytics"},
    {"GET", "/api/v1/web-connections", "open", false, "web-connections"},
    {"POST", "/api/v1/web-connections", "open", false, "web-connections"},
    {"GET", "/api/v1/web-connections/{id}", "open", false, "web-connections"},
    {"PUT", "/api/v1/web-connections/{id}", "open", false, "web-connections"},
    {"DELETE", "/api/v1/web-connections/{id}", "open", false, "web-connections"},
    {"POST", "/api/v1/web-connections/{id}/test", "open", false, "web-connections"},
    {"GET", "/api/v1/web-connections/oauth/callback", "open", false, "web-connections"},
    {"POST", "/api/v1/authkit-token", "open", false, "web-connections"},
    {"POST", "/api/v1/targets", "open", true, "targets"},
    {"GET", "/api/v1/targets/{id}", "open", true, "targets"},
    {"PUT", "/api/v1/targets/{id}", "open", true, "targets"},
    {"DELETE", "/api/v1/targets/{id}", "open", true, "targets"},
    {"POST", "/api/v1/targets/{id}/connect", "signed in", true, "targets"},
    {"POST", "/api/v1/targets/{id}/disconnect", "open", true, "targets"},
    {"POST", "/api/v1/targets/{id}/test", "signed in", true, "targets"},
    {"POST", "/api/v1/targets/{id}/execute", "signed in", true, "targets"},
    {"GET", "/api/v1/targets/{id}/status", "open", true, "targets"},
    {"POST", "/api/v1/targets/{id}/security", "signed in", true, "targets"},
    {"DELETE", "/api/v1/targets/{id}/security/{sessionId}", "signed in", true, "targets"},
    {"POST", "/api/v1/workflows", "open", false, "workflows"},
    {"GET", "/api/v1/workflows", "open", false, "workflows"},
    {"GET", "/api/v1/workflows/{id}", "open", false, "workflows"},
    {"POST", "/api/v1/workflows/{id}/cancel", "open", false, "workflows"},
    {"GET", "/api/v1/mcp/servers", "open", false, "mcp-registry"},
    {"GET", "/api/v1/mcp/servers/{id}", "open", false, "mcp-registry"},
    {"POST", "/api/v1/mcp/servers/sync", "open", true, "mcp-registry"},
    {"POST", "/api/v1/mcp/servers/{id}/install", "signed in", true, "mcp-installation"},
    {"GET", "/api/v1/mcp/servers/{id}/status", "open", false, "mcp-installation"},
    {"POST", "/api/v1/mcp/servers/{id}/start", "signed in", true, "mcp-lifecycle"},
    {"POST", "/api/v1/mcp/servers/{id}/stop", "signed in", true, "mcp-lifecycle"},
    {"GET", "/api/v1/mcp/servers/running", "open", false, "mcp-lifecycle"},
    {"GET", "/api/v1/mcp/servers/{id}/config", "open", false, "mcp-config"},
    {"PUT", "/api/v1/mcp/servers/{id}/config", "signed in", false, "mcp-config"},
    {"DELETE", "/api/v1/mcp/servers/{id}/config", "signed in", false, "mcp-config"},
    {"GET", "/api/v1/mcp/configs", "open", false, "mcp-config"},
    {"GET", "/api/v1/mcp/metrics", "open", false, "mcp-monitoring"},
    {"GET", "/api/v1/mcp/logs", "open", false, "mcp-monitoring"},
    {"GET", "/api/v1/mcp/alerts", "open", false, "mcp-monitoring"},
    {"POST", "/api/v1/mcp/alerts/{id}/resolve", "open", false, "mcp-monitoring"},
    {"POST OPTIONS", "/api/shutdown", "signed in", true, "process"},
    {"GET OPTIONS", "/api/v1/security/status", "open", true, "status"},
    {"GET OPTIONS", "/api/v1/security/events", "open", true, "status"},
    {"GET OPTIONS", "/api/v1/security/riruzu/status", "open", true, "status"},
    {"POST OPTIONS", "/api/v1/security/riruzu/agents/{agentId}/monitor", "signed in", true, "status"},
    {"POST OPTIONS", "/api/v1/security/riruzu/agents/{agentId}/verify", "signed in", true, "status"},
    {"GET OPTIONS", "/api/v1/performance/status", "open", true, "status"},
    {"GET OPTIONS", "/api/v1/performance/cache/stats", "open", true, "status"},
    {"POST OPTIONS", "/api/v1/performance/cache/clear", "open", true, "status"},
    {"GET OPTIONS", "/api/v1/performance/queries/slow", "open", true, "status"},
    {"*", "/", "open", false, "static"},
};

class RouteTableTest : public testing::SignedInServerTest {
 protected:
  std::unique_ptr<SimpleAPIServer> build() {
    SimpleAPIServerDeps deps;
    deps.dbPath = tmp_.file("domain.db");
    deps.authService = auth_;
    deps.userService = NewUserService(database::NewUserRepository(db()), database::NewPermissionRepository(db()),
                                      database::NewRoleRepository(db()));
    deps.analyticsService =
        NewAnalyticsService(std::make_shared<WorkflowOrchestrationService>(nullptr), std::chrono::minutes(5));
    deps.webConnectionsService = NewWebConnectionsService("http://localhost:8080");
    auto server = NewSimpleAPIServer(std::move(deps));
    EXPECT_TRUE(server.ok()) << server.error().message();
    return server.ok() ? std::move(*server) : nullptr;
  }
};

TEST_F(RouteTableTest, EveryRouteInItsPlaceWithItsRuleFlagAndGroup) {
  auto server = build();
  ASSERT_TRUE(server);
  const auto& routes = server->routes();
  std::string listing;
  for (const auto& e : routes) listing += rowText(e) + "\n";
  ASSERT_EQ(routes.size(), std::size(kTable)) << listing;
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(rowText(routes[i]), rowText(kTable[i])) << "route " << i;
  }
}

TEST_F(RouteTableTest, NoMethodAndPathIsListedTwiceAndEveryHandlerIsSet) {
  auto server = build();
  ASSERT_TRUE(server);
  std::set<std::string> seen;
  for (const auto& e : server->routes()) {
    EXPECT_TRUE(e.handler) << rowText(e);
    if (e.prefix) continue;
    EXPECT_FALSE(e.methods.empty()) << rowText(e);
    for (const auto& m : e.methods) {
      // Pre-flights are answered by the cross-origin layer, whichever route takes them.
      if (m == "OPTIONS") continue;
      EXPECT_TRUE(seen.insert(m + " " + e.path).second) << "listed twice: " << m << " " << e.path;
    }
  }
}

// Requests whose answer depends on the order and the literal-over-variable rule, on the
// cleaning of paths and on the methods a route takes.
TEST_F(RouteTableTest, TheRouterAnswersByOrderLiteralsAndMethods) {
  auto server = build();
  ASSERT_TRUE(server);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the start of the body
  } cases[] = {
      // "profile" is no user id; a user route with its permission asks for sign-in first.
      {"GET", "/api/v1/users/profile", 401, "{\"error\":\"Authorization header required\"}"},
      {"DELETE", "/api/v1/users/profile", 401, "{\"error\":\"Authorization header required\"}"},
      {"GET", "/api/v1/mcp/servers/running", 200, "{\"count\":0,\"servers\":null}"},
      // The fixed target list of the agents group answers before the target service's.
      {"GET", "/api/v1/targets", 200, "{\"targets\":[{\"capabilities\":[\"web_scraping\""},
      {"GET", "/api/v1/health", 200, "{\"status\":\"healthy\""},
      {"GET", "/api/v1/..//api/v1/health", 301, ""},
      // Pre-flights: answered by the cross-origin layer where the route takes OPTIONS.
      {"OPTIONS", "/api/v1/auth/login", 200, ""},
      {"OPTIONS", "/api/v1/security/status", 200, ""},
      {"OPTIONS", "/api/shutdown", 200, ""},
      // The static files take every path and method no route took.
      {"PATCH", "/api/v1/agents/x", 404, "404 page not found"},
      {"GET", "/api/v1/agents/x/nothing", 404, "404 page not found"},
  };
  int client = 0;
  for (const auto& c : cases) {
    http::ServerRequest req = testing::routeRequest(c.method, c.target);
    req.headers.emplace_back("X-Forwarded-For", "192.0.2." + std::to_string(++client));
    auto res = server->router().serve(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
    EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << c.method << " " << c.target << ": " << res.body;
  }
}

// The permissions the seeded role "user" (self-registration) holds.
bool userRoleHolds(const std::string& permission) {
  static const std::set<std::string> held = {"agent:read",    "target:read",      "capability:read", "workflow:read",
                                             "workflow:execute", "analytics:read", "settings:read"};
  return held.count(permission) == 1;
}

// A concrete path for a route's template: every "{var}" becomes "x".
std::string concretePath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    out += "x";
    i = path.find('}', i);
  }
  return out;
}

// Every route without a token, with a token of the role "user" and with an administrator's
// token: the sign-in layer's 401, the permission check's 403, or the route's own answer, as
// the route's entry says.
TEST_F(RouteTableTest, EveryRouteAnswersNoTokenAUserAndAnAdministratorAsItsRuleSays) {
  // The catalogue sync reads its README from loopback.
  orvane::testing::LoopbackServer readme(orvane::testing::LoopbackServer::fixed(200, orvane::testing::kMCPReadme));
  env_.set("ORVANE_MCP_README_URL", readme.url() + "/README.md");
  auto server = build();
  ASSERT_TRUE(server);
  database::User plain;
  plain.Username = "plain";
  plain.Email = "plain@example.com";
  plain.Role = "user";
  ASSERT_FALSE(database::NewUserRepository(db())->CreateUser(plain, "plain-password-1"));
  const std::string userToken = *auth_->generateJWT(plain);
  const std::string admin = adminToken();

  int client = 0;
  auto send = [&](const std::string& method, const std::string& target, const std::string& token) {
    http::ServerRequest csrfReq = testing::routeRequest("GET", "/api/v1/auth/csrf-token");
    csrfReq.headers.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++client % 250));
    const auto csrf = json::parse(server->router().serve(csrfReq).body);
    http::ServerRequest req = testing::routeRequest(method, target);
    req.headers.emplace_back("X-Forwarded-For", "203.0.113." + std::to_string(++client % 250));
    req.headers.emplace_back("X-CSRF-Token", csrf.ok() ? csrf->value("csrf_token", "") : "");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    return server->router().serve(req);
  };
  const std::string signInRefusal = "{\"error\":\"Authorization header required\"}\n";
  const std::string permissionRefusal = "{\"error\":\"Insufficient permissions\"}\n";
  // The route's own answer: neither refusal of the access layers.
  auto ownAnswer = [&](const http::ServerResponse& res) {
    return !(res.status == 401 && res.body == signInRefusal) &&
           !(res.status == 403 && (res.body == permissionRefusal || res.body == "{\"error\":\"Permission denied\"}\n"));
  };

  size_t checked = 0;
  for (const auto& e : server->routes()) {
    if (e.prefix) continue;
    const std::string target = concretePath(e.path);
    for (const auto& method : e.methods) {
      if (method == "OPTIONS") continue;  // answered by the cross-origin layer
      const std::string what = method + " " + e.path;
      auto anonymous = send(method, target, "");
      auto user = send(method, target, userToken);
      auto administrator = send(method, target, admin);
      ++checked;
      switch (e.access.rule) {
        case RouteAccess::Rule::open:
          EXPECT_TRUE(ownAnswer(anonymous)) << what << ": " << anonymous.status << " " << anonymous.body;
          break;
        case RouteAccess::Rule::signedIn:
          EXPECT_EQ(anonymous.status, 401) << what;
          EXPECT_EQ(anonymous.body, signInRefusal) << what;
          EXPECT_TRUE(ownAnswer(user)) << what << ": " << user.status << " " << user.body;
          break;
        case RouteAccess::Rule::permission:
          EXPECT_EQ(anonymous.status, 401) << what;
          EXPECT_EQ(anonymous.body, signInRefusal) << what;
          if (userRoleHolds(e.access.permission)) {
            EXPECT_TRUE(ownAnswer(user)) << what << ": " << user.status << " " << user.body;
          } else {
            EXPECT_EQ(user.status, 403) << what;
            EXPECT_EQ(user.body, "{\"error\":\"" + e.access.refusal + "\"}\n") << what;
          }
          break;
      }
      EXPECT_TRUE(ownAnswer(administrator)) << what << ": " << administrator.status << " " << administrator.body;
    }
  }
  EXPECT_GT(checked, 120u);
}

// Every state-changing route asks for a signed-in caller, except sign-in, registration and
// the token refresh.
TEST_F(RouteTableTest, EveryStateChangingRouteAsksForSignInButTheSignInRoutes) {
  auto server = build();
  ASSERT_TRUE(server);
  const std::set<std::string> openWrites = {"/api/v1/auth/login", "/api/v1/auth/register", "/api/v1/auth/refresh"};
  for (const auto& e : server->routes()) {
    for (const auto& m : e.methods) {
      if (m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") continue;
      EXPECT_EQ(e.access.rule == RouteAccess::Rule::open, openWrites.count(e.path) == 1) << m << " " << e.path;
    }
  }
}

TEST_F(RouteTableTest, AnAbsentServiceHasNoRoutes) {
  SimpleAPIServerDeps deps;
  deps.dbPath = tmp_.file("domain.db");
  auto server = NewSimpleAPIServer(std::move(deps));
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const auto& e : (*server)->routes()) {
    for (const char* gone : {"auth", "users", "analytics", "web-connections", "workflows"}) {
      EXPECT_NE(e.group, gone) << rowText(e);
    }
  }
}

}  // namespace
}  // namespace orvane::api
