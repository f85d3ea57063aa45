// The whole route table of the API port, pinned from one fixture: every route's methods,
// path, place in the order, access rule, where the handler runs and handler group.
#include <future>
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
#include "inference/log_capture.h"
#include "platform/os/fs.h"
#include "platform/store/sqlite.h"
#include "platform/store/vector_store.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"

namespace orvane::api {
namespace {

// "GET", "POST OPTIONS"; "*" for every method.
std::string methodsText(const RouteEntry& e) {
  // An empty method list stands for a route that takes every method; in kTable that is the static
  // files' row, written "*".
  if (e.methods.empty()) return "*";
  std::string out;
  // The separator goes in once something has been written, so {"POST", "OPTIONS"} gives "POST
  // OPTIONS" with no space at either end. The order is that of the entry, so a route whose methods
  // are swapped no longer matches its row.
  for (const auto& m : e.methods) out += (out.empty() ? "" : " ") + m;
  return out;
}

// Puts a route's access rule into the words of kTable's third column. What is written here must
// match those literals character for character, commas and quotes included.
std::string accessText(const RouteAccess& a) {
  switch (a.rule) {
    case RouteAccess::Rule::open:
      return "open";
    case RouteAccess::Rule::signedIn:
      return a.tokenInQuery ? "signed in, token in query" : "signed in";
    case RouteAccess::Rule::permission:
      // The common refusal, "Insufficient permissions", is left out to keep the rows short, so a
      // row spells out a refusal when it is another one: `permission user:read, "Permission
      // denied"`. The query mark comes last, as in "permission agent:update, token in query".
      return "permission " + a.permission + (a.refusal == "Insufficient permissions" ? "" : ", \"" + a.refusal + "\"") +
             (a.tokenInQuery ? ", token in query" : "");
  }
  // Reached with a value outside the three rules. The switch has no default, so a compiler can
  // warn when a new rule is added without its text, and "?" matches no row of the table.
  return "?";
}

// The fourth column as text, so that a mismatch prints "reads" or "blocks" and not a bare number.
const char* runsText(Runs r) {
  switch (r) {
    case Runs::quick:
      return "quick";
    case Runs::reads:
      return "reads";
    case Runs::blocks:
      return "blocks";
  }
  return "?";
}

constexpr Runs Q = Runs::quick, R = Runs::reads, B = Runs::blocks;

// One expected route. The pointers own nothing: in kTable they point to string literals, and in
// the RouteEntry overload of rowText to strings that last just as long as the call.
struct Row {
  const char* methods;
  const char* path;
  const char* access;
  Runs runs;
  const char* group;
};

// The one place that lays out a row, used for both the expected and the actual side, so a
// difference between two texts is a difference in the routes. The first row gives "GET
// /api/v1/health [open] quick process".
std::string rowText(const Row& r) {
  std::ostringstream out;
  out << r.methods << " " << r.path << " [" << r.access << "] " << runsText(r.runs) << " " << r.group;
  return out.str();
}

std::string rowText(const RouteEntry& e) {
  // The temporary strings behind these c_str() pointers live until the end of the full expression,
  // by which time the inner rowText has returned a string of its own. Keeping the Row in a
  // variable and formatting it on the next line would read freed memory.
  return rowText(Row{methodsText(e).c_str(), e.path.c_str(), accessText(e.access).c_str(), e.runs, e.group.c_str()});
}

// Every route of the program with every service present, in the order the router tries them:
// methods, path, access rule, where the handler runs, handler group.
const Row kTable[] = {
    {"GET", "/api/v1/health", "open", Q, "process"},
    {"POST", "/api/v1/agents", "permission agent:create", B, "agents"},
    {"GET", "/api/v1/agents", "open", R, "agents"},
    {"GET", "/api/v1/agents/all", "open", B, "sync-templates"},
    {"POST", "/api/v1/agents/sync", "permission agent:update", B, "sync-templates"},
    {"GET", "/api/v1/agents/{id}", "open", R, "agents"},
    {"PUT", "/api/v1/agents/{id}", "permission agent:update", B, "agents"},
    {"DELETE", "/api/v1/agents/{id}", "permission agent:delete", B, "agents"},
    {"POST", "/api/v1/agents/{id}/stop", "permission agent:update", B, "agents"},
    {"POST", "/api/v1/agents/{id}/build", "permission agent:create", B, "builds"},
    {"GET", "/api/v1/agents/{id}/build", "open", B, "builds"},
    {"POST", "/api/v1/agents/{id}/versions", "permission agent:create", B, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/versions", "open", B, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/backup", "permission agent:create", B, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/backups", "open", B, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/restore/{backupId}", "permission agent:update", B, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/health", "open", B, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/health/history", "open", B, "lifecycle"},
    {"GET", "/api/v1/agents/{id}/analytics/{period}", "open", B, "lifecycle"},
    {"POST", "/api/v1/agents/{id}/rebuild", "permission agent:update", B, "builds"},
    {"GET", "/api/v1/templates", "open", Q, "sync-templates"},
    {"GET", "/api/v1/plugins", "open", B, "sync-templates"},
    {"DELETE", "/api/v1/plugins/{id}", "permission agent:delete", B, "sync-templates"},
    {"POST", "/api/v1/agents/{id}/sub-agents", "permission agent:create", B, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents", "open", B, "sub-agents"},
    {"DELETE", "/api/v1/agents/{id}/sub-agents/{subId}", "permission agent:delete", B, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents/{subId}/terminal", "open", B, "sub-agents"},
    {"POST", "/api/v1/agents/{id}/sub-agents/{subId}/command", "permission agent:update", B, "sub-agents"},
    {"GET", "/api/v1/agents/{id}/sub-agents/{subId}/logs", "open", B, "sub-agents"},
    {"GET", "/api/v1/targets", "open", Q, "agents"},
    {"GET", "/api/v1/zid/agents", "open", B, "runtime"},
    {"POST", "/api/v1/zid/agents/activate", "permission agent:update", B, "runtime"},
    {"POST", "/api/v1/zid/agents/deactivate", "permission agent:update", B, "runtime"},
    {"GET", "/api/v1/zid/agents/capabilities", "open", B, "runtime"},
    {"GET", "/api/v1/zid/agents/schema", "open", B, "runtime"},
    {"POST", "/api/v1/zid/agents/inference", "permission agent:update", B, "runtime"},
    {"POST", "/api/v1/zid/agents/memory", "permission agent:update", B, "runtime"},
    {"GET", "/api/v1/zid/agents/memory", "signed in", B, "runtime"},
    {"GET", "/api/v1/plugins/discover", "open", B, "plugin-directory"},
    {"POST", "/api/v1/plugins/import", "permission agent:create", B, "plugin-directory"},
    {"POST", "/api/v1/terminal/create", "permission agent:update", B, "terminals"},
    {"POST", "/api/v1/terminal/write", "permission agent:update", B, "terminals"},
    {"GET", "/api/v1/terminal/read", "permission agent:update", B, "terminals"},
    {"POST", "/api/v1/terminal/resize", "permission agent:update", B, "terminals"},
    {"POST", "/api/v1/terminal/close", "permission agent:update", B, "terminals"},
    {"GET", "/api/v1/terminal/ws", "permission agent:update, token in query", Q, "terminals"},
    {"GET", "/api/v1/ws", "open", B, "channels"},
    {"GET", "/api/v1/desktop/secure-ws", "open", B, "channels"},
    {"POST", "/api/v1/settings/api-keys", "permission settings:update", B, "llm"},
    {"GET", "/api/v1/inference/models", "open", Q, "llm"},
    {"POST", "/api/v1/inference/moa/{type}", "permission settings:update", B, "llm"},
    {"POST", "/api/v1/inference/analyze-error", "permission settings:read", B, "llm"},
    {"POST", "/api/v1/inference/chat-error", "permission settings:read", B, "llm"},
    {"POST", "/api/v1/debug/toggle-demo-data", "permission settings:update", B, "demo-data"},
    {"GET", "/api/v1/debug/demo-data-status", "open", B, "demo-data"},
    {"GET", "/api/v1/capabilities", "open", B, "capabilities"},
    {"GET", "/api/v1/capabilities/mcp", "open", B, "capabilities"},
    {"GET", "/api/v1/users", "permission user:read, \"Permission denied\"", R, "users"},
    {"GET", "/api/v1/users/{id}", "permission user:read, \"Permission denied\"", R, "users"},
    {"POST", "/api/v1/users", "permission user:create, \"Permission denied\"", B, "users"},
    {"PUT", "/api/v1/users/{id}", "permission user:update, \"Permission denied\"", B, "users"},
    {"DELETE", "/api/v1/users/{id}", "permission user:delete, \"Permission denied\"", B, "users"},
    {"GET", "/api/v1/users/profile", "signed in", R, "users"},
    {"PUT", "/api/v1/users/profile", "signed in", B, "users"},
    {"PUT", "/api/v1/users/profile/password", "signed in", B, "users"},
    {"POST OPTIONS", "/api/v1/auth/login", "open", B, "auth"},
    {"POST OPTIONS", "/api/v1/auth/register", "open", B, "auth"},
    {"POST OPTIONS", "/api/v1/auth/refresh", "open", B, "auth"},
    {"POST OPTIONS", "/api/v1/auth/logout", "signed in", B, "auth"},
    {"GET OPTIONS", "/api/v1/auth/csrf-token", "open", B, "auth"},
    {"GET OPTIONS", "/api/v1/auth/tokens", "signed in", R, "auth"},
    {"POST OPTIONS", "/api/v1/auth/tokens", "signed in", B, "auth"},
    {"DELETE OPTIONS", "/api/v1/auth/tokens/{id}", "signed in", B, "auth"},
    {"GET", "/api/v1/analytics/summary", "open", Q, "analytics"},
    {"GET", "/api/v1/analytics/top-capabilities", "open", Q, "analytics"},
    {"GET", "/api/v1/analytics/agent/{agentId}/activity", "open", Q, "analytics"},
    {"GET", "/api/v1/analytics/agent/{agentId}/performance", "open", Q, "analytics"},
    {"GET", "/api/v1/web-connections", "open", Q, "web-connections"},
    {"POST", "/api/v1/web-connections", "permission settings:update", Q, "web-connections"},
    {"GET", "/api/v1/web-connections/{id}", "open", Q, "web-connections"},
    {"PUT", "/api/v1/web-connections/{id}", "permission settings:update", Q, "web-connections"},
    {"DELETE", "/api/v1/web-connections/{id}", "permission settings:update", Q, "web-connections"},
    {"POST", "/api/v1/web-connections/{id}/test", "permission settings:update", Q, "web-connections"},
    {"GET", "/api/v1/web-connections/oauth/callback", "open", Q, "web-connections"},
    {"POST", "/api/v1/authkit-token", "signed in", Q, "web-connections"},
    {"POST", "/api/v1/targets", "permission target:create", B, "targets"},
    {"GET", "/api/v1/targets/{id}", "open", B, "targets"},
    {"PUT", "/api/v1/targets/{id}", "permission target:update", B, "targets"},
    {"DELETE", "/api/v1/targets/{id}", "permission target:delete", B, "targets"},
    {"POST", "/api/v1/targets/{id}/connect", "permission target:update", B, "targets"},
    {"POST", "/api/v1/targets/{id}/disconnect", "permission target:update", B, "targets"},
    {"POST", "/api/v1/targets/{id}/test", "permission target:update", B, "targets"},
    {"POST", "/api/v1/targets/{id}/execute", "permission target:update", B, "targets"},
    {"GET", "/api/v1/targets/{id}/status", "open", B, "targets"},
    {"POST", "/api/v1/targets/{id}/security", "permission target:update", B, "targets"},
    {"DELETE", "/api/v1/targets/{id}/security/{sessionId}", "permission target:update", B, "targets"},
    {"POST", "/api/v1/workflows", "permission workflow:execute", Q, "workflows"},
    {"GET", "/api/v1/workflows", "open", Q, "workflows"},
    {"GET", "/api/v1/workflows/{id}", "open", Q, "workflows"},
    {"POST", "/api/v1/workflows/{id}/cancel", "permission workflow:cancel", Q, "workflows"},
    {"GET", "/api/v1/mcp/servers", "open", Q, "mcp-registry"},
    {"GET", "/api/v1/mcp/servers/{id}", "open", Q, "mcp-registry"},
    {"POST", "/api/v1/mcp/servers/sync", "permission settings:update", B, "mcp-registry"},
    {"POST", "/api/v1/mcp/servers/{id}/install", "permission settings:update", B, "mcp-installation"},
    {"GET", "/api/v1/mcp/servers/{id}/status", "open", Q, "mcp-installation"},
    {"POST", "/api/v1/mcp/servers/{id}/start", "permission settings:update", B, "mcp-lifecycle"},
    {"POST", "/api/v1/mcp/servers/{id}/stop", "permission settings:update", B, "mcp-lifecycle"},
    {"GET", "/api/v1/mcp/servers/running", "open", Q, "mcp-lifecycle"},
    {"GET", "/api/v1/mcp/servers/{id}/config", "permission settings:update", B, "mcp-config"},
    {"PUT", "/api/v1/mcp/servers/{id}/config", "permission settings:update", B, "mcp-config"},
    {"DELETE", "/api/v1/mcp/servers/{id}/config", "permission settings:update", B, "mcp-config"},
    {"GET", "/api/v1/mcp/configs", "permission settings:update", B, "mcp-config"},
    {"GET", "/api/v1/mcp/metrics", "open", Q, "mcp-monitoring"},
    {"GET", "/api/v1/mcp/logs", "open", Q, "mcp-monitoring"},
    {"GET", "/api/v1/mcp/alerts", "open", Q, "mcp-monitoring"},
    {"POST", "/api/v1/mcp/alerts/{id}/resolve", "permission settings:update", Q, "mcp-monitoring"},
    {"POST OPTIONS", "/api/shutdown", "permission settings:update", B, "process"},
    {"GET OPTIONS", "/api/v1/security/status", "open", B, "status"},
    {"GET OPTIONS", "/api/v1/security/events", "open", B, "status"},
    {"GET OPTIONS", "/api/v1/security/riruzu/status", "open", B, "status"},
    {"POST OPTIONS", "/api/v1/security/riruzu/agents/{agentId}/monitor", "permission agent:update", B, "status"},
    {"POST OPTIONS", "/api/v1/security/riruzu/agents/{agentId}/verify", "permission agent:update", B, "status"},
    {"GET OPTIONS", "/api/v1/performance/status", "open", B, "status"},
    {"GET OPTIONS", "/api/v1/performance/cache/stats", "open", B, "status"},
    {"POST OPTIONS", "/api/v1/performance/cache/clear", "permission settings:update", B, "status"},
    {"GET OPTIONS", "/api/v1/performance/queries/slow", "open", B, "status"},
    {"*", "/", "open", Q, "static"},
};

// Each test calls build() itself and not in SetUp, which lets a test prepare the environment
// before the server exists.
class RouteTableTest : public testing::SignedInServerTest {
 protected:
  // A server with the optional services set, so that their route groups are in the table. On
  // failure it records the error and returns null, which is why callers follow it with
  // ASSERT_TRUE(server) before using the pointer.
  std::unique_ptr<SimpleAPIServer> build() {
    SimpleAPIServerDeps deps;
    deps.dbPath = tmp_.file("domain.db");
    deps.authService = auth_;
    // The user service works on the fixture's db(), the same database from which the role test
    // changes a user's role by SQL.
    deps.userService = NewUserService(database::NewUserRepository(db()), database::NewPermissionRepository(db()),
                                      database::NewRoleRepository(db()));
    deps.analyticsService =
        NewAnalyticsService(std::make_shared<WorkflowOrchestrationService>(nullptr), std::chrono::minutes(5));
    deps.webConnectionsService = NewWebConnectionsService("http://localhost:8080");
    auto server = NewSimpleAPIServer(std::move(deps));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_TRUE(server.ok()) << server.error().message();
    return server.ok() ? std::move(*server) : nullptr;
  }
};

TEST_F(RouteTableTest, EveryRouteInItsPlaceWithItsRuleFlagAndGroup) {
  auto server = build();
  ASSERT_TRUE(server);
  const auto& routes = server->routes();
  // The whole actual table is collected first, so that a differing count prints every route there
  // is. A bare pair of numbers would not tell which route came or went.
  std::string listing;
  for (const auto& e : routes) listing += rowText(e) + "\n";
  // Must stop the test here: the loop below indexes kTable with the server's count and would run
  // past its end if the server had more routes.
  ASSERT_EQ(routes.size(), std::size(kTable)) << listing;
  for (size_t i = 0; i < routes.size(); ++i) {
    // Compared place by place, since the order is part of what is pinned. Two swapped entries show
    // as two failures, one at each index.
    EXPECT_EQ(rowText(routes[i]), rowText(kTable[i])) << "route " << i;
  }
}

TEST_F(RouteTableTest, NoMethodAndPathIsListedTwiceAndEveryHandlerIsSet) {
  auto server = build();
  ASSERT_TRUE(server);
  std::set<std::string> seen;
  for (const auto& e : server->routes()) {
    EXPECT_TRUE(e.handler) << rowText(e);
    // A prefix route is left out before the method checks, because it may have an empty method
    // list and would fail the next line.
    if (e.prefix) continue;
    EXPECT_FALSE(e.methods.empty()) << rowText(e);
    for (const auto& m : e.methods) {
      // Pre-flights are answered by the cross-origin layer, whichever route takes them.
      if (m == "OPTIONS") continue;
      // The key is method and template, so "GET /api/v1/agents" and "POST /api/v1/agents" are
      // different entries. insert() returns false in `second` when the key is already there.
      // Templates are compared as text, variable names included.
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
    // The request goes to the router without a socket and with its path untouched, which is how
    // the "/api/v1/..//api/v1/health" case reaches the router uncleaned.
    http::ServerRequest req = testing::routeRequest(c.method, c.target);
    req.remoteAddress = "192.0.2." + std::to_string(++client) + ":4000";
    auto res = server->router().serve(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
    // rfind with position 0 tries a match at the start only, so this is a test for a prefix. An
    // empty expected body matches every reply; those cases check the status alone.
    EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << c.method << " " << c.target << ": " << res.body;
  }
}

// The permissions the seeded role "user" (self-registration) holds.
bool userRoleHolds(const std::string& permission) {
  // A copy of what the seeded role holds, to be kept in step with the seed. It decides which
  // answer a plain user is expected to get: workflow:execute is here, so POST /api/v1/workflows
  // must admit that user, while agent:update is not, so POST /api/v1/agents/sync must answer 403.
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
    // Jumps to the closing brace, and the loop's ++i steps past it:
    // "/api/v1/agents/{id}/restore/{backupId}" becomes "/api/v1/agents/x/restore/x". Every "{" in
    // a template needs its "}", since the position found here is used unchecked.
    i = path.find('}', i);
  }
  return out;
}

// The refusals of the layers in front of the routes (rate limit, CSRF check, sign-in,
// permission check): never a route's own answer.
bool layerRefusal(const http::ServerResponse& res) {
  // Whole bodies, with the newline that ends them. A route entry that brings a new refusal text
  // needs its body added here, or a refusal in those words would pass for the route's own answer.
  static const std::set<std::string> guard = {
      "{\"error\":\"Authorization header required\"}\n", "{\"error\":\"Invalid Authorization header format\"}\n",
      "{\"error\":\"Invalid token\"}\n",                 "{\"error\":\"Unauthorized\"}\n",
      "{\"error\":\"Insufficient permissions\"}\n",      "{\"error\":\"Permission denied\"}\n",
  };
  // The rate limit is known by its status alone, whatever the body.
  if (res.status == 429) return true;
  // The CSRF check is known by the start of its text, so the different endings of that message all
  // count.
  if (res.status == 403 && res.body.rfind("CSRF token", 0) == 0) return true;
  // Status and body must both fit. A 401 or 403 in other words counts as the route's own answer,
  // which the callers accept.
  return (res.status == 401 || res.status == 403) && guard.count(res.body) == 1;
}

// Every route of the table, without a token, with the token of an account that registered
// itself (role "user") and with the administrator's token: the sign-in layer's 401, the
// permission check's 403, or the route's own answer, as the route's entry says. A route that
// takes its token in the query is asked both ways.
TEST_F(RouteTableTest, EveryRouteAnswersNoTokenAUserAndAnAdministratorAsItsRuleSays) {
  // The catalogue sync reads its README from loopback.
  orvane::testing::LoopbackServer readme(orvane::testing::LoopbackServer::fixed(200, orvane::testing::kMCPReadme));
  // Set before build(), so the address is in place whether it is read when the server is made or
  // when the sync route runs. `readme` is declared before `server` and so is destroyed after it.
  env_.set("ORVANE_MCP_README_URL", readme.url() + "/README.md");
  auto server = build();
  ASSERT_TRUE(server);

  // Each request comes from a peer address of its own, so that the rate limit never answers.
  int client = 0;
  auto serve = [&](http::ServerRequest req) {
    ++client;
    req.remoteAddress = "10.1." + std::to_string(client / 250) + "." + std::to_string(client % 250 + 1) + ":4000";
    return server->router().serve(req);
  };
  // Sends no CSRF token and no bearer token. Registration and sign-in go through here before
  // either has been fetched.
  auto post = [&](const std::string& path, const json::Json& body) {
    return serve(testing::routeRequest("POST", path, json::write(body)));
  };
  // Fatal, because the plain user's token below depends on this account. Registering through the
  // route, and not through the repository, gives the account the role that self-registration
  // really assigns.
  ASSERT_EQ(post("/api/v1/auth/register",
                 {{"username", "plain"}, {"email", "plain@example.com"}, {"password", "plain-password-1"}})
                .status,
            201);
  // Returns "" when the reply is not JSON or has no "token". A fatal assertion cannot be used in a
  // lambda that returns a value, so the two ASSERT_FALSE lines below do the stopping; with an
  // empty token the later requests would silently be anonymous ones.
  auto tokenOf = [&](const std::string& user, const std::string& password) {
    auto res = post("/api/v1/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::parse(res.body);
    return v.ok() ? v->value("token", "") : "";
  };
  const std::string userToken = tokenOf("plain", "plain-password-1");
  const std::string adminToken = tokenOf("admin", database::testing::kAdminPassword);
  ASSERT_FALSE(userToken.empty());
  ASSERT_FALSE(adminToken.empty());
  auto csrf = json::parse(serve(testing::routeRequest("GET", "/api/v1/auth/csrf-token")).body);
  ASSERT_TRUE(csrf.ok());
  // One CSRF token serves all the requests made by `send`. Were it missing or refused, the replies
  // would begin with "CSRF token" and layerRefusal would report them.
  const std::string csrfToken = csrf->value("csrf_token", "");

  // The token as the bearer header, or (`inQuery`) as the "token" query parameter.
  auto send = [&](const std::string& method, const std::string& path, const std::string& token, bool inQuery) {
    // With an empty token the path is left alone, so the anonymous request is the same in both
    // rounds and gets no "?token=" with nothing after it.
    const std::string target = inQuery && !token.empty() ? path + "?token=" + token : path;
    http::ServerRequest req = testing::routeRequest(method, target);
    // Sent with every request, the anonymous ones too, so that the 401 expected there comes from
    // the sign-in layer and not from the CSRF check.
    req.headers.emplace_back("X-CSRF-Token", csrfToken);
    if (!token.empty() && !inQuery) req.headers.emplace_back("Authorization", "Bearer " + token);
    return serve(std::move(req));
  };
  const std::string signInRefusal = "{\"error\":\"Authorization header required\"}\n";

  const auto& routes = server->routes();
  // Without this, an empty or shortened table would make the loop pass with little or nothing
  // checked.
  ASSERT_EQ(routes.size(), std::size(kTable));
  for (const auto& e : routes) {
    // A prefix is itself a path that its route takes, here "/", so it is asked for as it stands.
    const std::string path = e.prefix ? e.path : concretePath(e.path);
    // A route that takes every method lists none, and the loop below would skip it. GET and POST
    // stand in for the rest.
    const std::vector<std::string> methods = e.methods.empty() ? std::vector<std::string>{"GET", "POST"} : e.methods;
    for (const auto& method : methods) {
      if (method == "OPTIONS") continue;  // answered by the cross-origin layer
      // A route that reads its token from the query is still held to the Authorization header as
      // well, so each of its methods is tried in both forms.
      for (bool inQuery : e.access.tokenInQuery ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        const std::string what = method + " " + e.path + (inQuery ? " (token in query)" : "");
        // The three requests run in table order against one server and with the same two tokens
        // throughout. What an admitted request does therefore stays in force for the rows after
        // it: the tokens must still be admitted after the logout row, and the status routes must
        // still answer after an administrator's POST to /api/shutdown.
        auto anonymous = send(method, path, "", inQuery);
        auto user = send(method, path, userToken, inQuery);
        auto administrator = send(method, path, adminToken, inQuery);
        if (e.access.rule == RouteAccess::Rule::open) {
          // A route may refuse by itself in the words of a layer (the refresh reads its own
          // bearer token): then its bare handler answers the same.
          if (layerRefusal(anonymous)) {
            // The handler is called directly, past all the layers, with a request that has no
            // token. If a layer had refused an open route by mistake, the bare handler would give
            // some other answer and the comparison would fail.
            http::ServerRequest bare = testing::routeRequest(method, path);
            const auto own = e.handler(bare);
            EXPECT_EQ(anonymous.status, own.status) << what << ": " << anonymous.body;
            EXPECT_EQ(anonymous.body, own.body) << what;
          }
        } else {
          // Holds for signed-in and permission routes alike: without a token the refusal is the
          // 401 for sign-in, even where a permission is missing too.
          EXPECT_EQ(anonymous.status, 401) << what;
          EXPECT_EQ(anonymous.body, signInRefusal) << what;
        }
        // Open and signed-in routes must admit the plain user; a permission route does so only if
        // the role holds its permission.
        const bool userMay = e.access.rule != RouteAccess::Rule::permission || userRoleHolds(e.access.permission);
        if (userMay) {
          // Any other answer will do, be it a 400 or a 404, as the requests carry no body and the
          // id "x". What is tested is that the request got as far as the route.
          EXPECT_FALSE(layerRefusal(user)) << what << ": " << user.status << " " << user.body;
        } else {
          EXPECT_EQ(user.status, 403) << what;
          // The wording comes from the route's own entry, so the user routes must say "Permission
          // denied" where others say "Insufficient permissions".
          EXPECT_EQ(user.body, "{\"error\":\"" + e.access.refusal + "\"}\n") << what;
        }
        // The administrator must get through on every route, whatever the rule, which covers each
        // permission named in the table.
        EXPECT_FALSE(layerRefusal(administrator)) << what << ": " << administrator.status << " " << administrator.body;
      }
    }
  }
}

// The permission check reads the caller's role at each request: the same token is refused,
// admitted after the role changes to "admin", and refused again once it is "user" again.
TEST_F(RouteTableTest, APermissionIsReadAtEachRequest) {
  auto server = build();
  ASSERT_TRUE(server);
  auto users = database::NewUserRepository(db());
  database::User plain;
  plain.Username = "plain";
  plain.Email = "plain@example.com";
  plain.Role = "user";
  // CreateUser returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(users->CreateUser(plain, "plain-password-1"));
  // Read back from the database because setRole below needs the stored row's ID.
  auto stored = users->GetUserByUsername("plain");
  ASSERT_TRUE(stored.ok());
  // Made once, while the role is "user", and not renewed afterwards. If the check trusted a role
  // kept in the token, the request after setRole("admin") would still be refused.
  const std::string token = *auth_->generateJWT(*stored);
  int client = 0;
  // The route needs target:update, which the role "user" lacks and "admin" has. The request
  // carries no X-CSRF-Token, and the assertions below expect a bearer request to get past that
  // check without one.
  auto disconnect = [&] {
    http::ServerRequest req = testing::routeRequest("POST", "/api/v1/targets/x/disconnect");
    req.remoteAddress = "192.0.2." + std::to_string(++client) + ":4000";
    req.headers.emplace_back("Authorization", "Bearer " + token);
    return server->router().serve(req);
  };
  // Writes the role by SQL, past the repository and the services, so nothing tells them of the
  // change. A role remembered from the request before would show up as a wrong answer. The fatal
  // assertion leaves just this lambda, not the test.
  auto setRole = [&](const std::string& role) {
    auto err = db()->exec(Context(), "UPDATE users SET role = ? WHERE id = ?", {role, stored->ID});
    ASSERT_TRUE(err.ok());
  };
  EXPECT_EQ(disconnect().body, "{\"error\":\"Insufficient permissions\"}\n");
  setRole("admin");
  auto admitted = disconnect();
  // Only the absence of a refusal is checked, since the route's own answer for target "x" is not
  // the point here.
  EXPECT_FALSE(layerRefusal(admitted)) << admitted.status << " " << admitted.body;
  setRole("user");
  EXPECT_EQ(disconnect().status, 403);
}

// Every state-changing route asks for a signed-in caller, except sign-in, registration and
// the token refresh (the CSRF-token route and the OAuth callback page are reads).
TEST_F(RouteTableTest, EveryStateChangingRouteAsksForSignInButTheSignInRoutes) {
  auto server = build();
  ASSERT_TRUE(server);
  // The full list of exceptions. A new route that changes state without sign-in fails the test
  // below until its path is added here.
  const std::set<std::string> openWrites = {"/api/v1/auth/login", "/api/v1/auth/register", "/api/v1/auth/refresh"};
  for (const auto& e : server->routes()) {
    for (const auto& m : e.methods) {
      if (m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") continue;
      // An equality, so it works both ways: an open write that is not listed fails, and so does a
      // listed path that has come to ask for sign-in.
      EXPECT_EQ(e.access.rule == RouteAccess::Rule::open, openWrites.count(e.path) == 1) << m << " " << e.path;
    }
  }
}

// A handler marked `reads` runs on the I/O thread, where it may be run again: a store write it
// attempts there (a database statement, a document, a file) is refused and logged before
// anything is written, so that such a handler fails where it is tested. Marked `blocks`, the
// same handler writes each of them once.
TEST(ReadsRuleTest, AHandlerMarkedReadsThatWritesIsCaught) {
  // Declared first and so destroyed last, after the database and the document store that keep
  // their files in it.
  orvane::testing::TempDir dir;
  auto db = sqlite::Database::open(dir.file("t.db"));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->exec(Context(), "CREATE TABLE t (n INTEGER)").ok());
  auto store = VectorStore::openPersistent(dir.file("docs"), false);
  ASSERT_TRUE(store.ok());
  auto docs = (*store)->getOrCreateCollection("c", {});
  ASSERT_TRUE(docs.ok());
  const std::string file = dir.file("kept.json");

  // Tries all three writes whatever became of the ones before, and gathers the errors, so a single
  // reply shows whether each kind of store refuses. The file write is given no context, so its
  // refusal cannot come from the request's context being passed in.
  auto writes = [&](http::ServerRequest& req) {
    std::string failed;
    auto row = (*db)->exec(req.context, "INSERT INTO t (n) VALUES (1)");
    if (!row.ok()) failed += "row: " + row.error().message() + "\n";
    Document doc;
    doc.id = "d";
    doc.embedding = {1.0f};
    if (auto e = (*docs)->addDocument(req.context, doc)) {
      failed += "document: " + e.message() + "\n";
    }
    if (auto e = fs::writeFileAtomic(file, "{}")) failed += "file: " + e.message() + "\n";
    return http::plainTextReply(failed.empty() ? 200 : 500, failed);
  };
  auto rows = [&] {
    // Starts at -1 so that a query that fails cannot pass for an empty table. The count is read on
    // the test's own thread with a fresh Context.
    int64_t n = -1;
    EXPECT_FALSE((*db)->queryRow(Context(), "SELECT COUNT(*) FROM t").scan(n));
    return n;
  };

  // `reads` has to come first: both rounds share the database, the documents and the file, and the
  // zero counts hold only while nothing has been written. The second round then finds exactly one
  // of each.
  for (Runs runs : {Runs::reads, Runs::blocks}) {
    http::Router router;
    installRoutes(router, {RouteEntry{{"POST"}, "/write", RouteAccess::open(), runs, "test", writes}}, nullptr);
    // A real server and not a direct router.serve(), because the rule is about the thread a
    // handler runs on, and that is decided by the server.
    http::Server server(http::ServerOptions{}, [&](http::ServerRequest& req) { return router.serve(req); });
    ASSERT_FALSE(server.listen());
    // serve() blocks until shutdown, so it needs a thread of its own. std::launch::async is
    // required: under the default policy the call may be put off until get(), and the request
    // below would wait for an answer that does not come.
    auto serving = std::async(std::launch::async, [&] { return server.serve(); });
    orvane::testing::LogCapture log;
    // The last argument makes this a POST despite the helper's name; the route takes no other
    // method.
    auto res = orvane::testing::HttpProbe::get(server.port(), "/write", {"Host: 127.0.0.1"}, "POST");
    const std::string logged = log.text();
    if (runs == Runs::reads) {
      EXPECT_EQ(res.status, 500);
      const std::string refused = "store write refused: the work may not change anything here";
      // The handler ends each error with a newline; the second newline at the end is the one added
      // to the reply's text.
      EXPECT_EQ(res.body, "row: " + refused + "\ndocument: " + refused + "\nfile: " + refused + "\n\n");
      EXPECT_EQ(rows(), 0);
      EXPECT_EQ((*docs)->count(), 0u);
      EXPECT_FALSE(fs::exists(file));
      // The log names the database file and the statement, which leads a maintainer from the
      // failed request to the write that has to move or to the route that has to be marked
      // `blocks`.
      EXPECT_NE(logged.find("Store write refused where the work only reads: " + dir.file("t.db") +
                            ": INSERT INTO t (n) VALUES (1)"),
                std::string::npos)
          << logged;
      EXPECT_NE(logged.find("Store write refused where the work only reads: write " + file), std::string::npos);
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      // Exactly 1 and not merely more than 0: a handler that had been run a second time would have
      // inserted another row.
      EXPECT_EQ(rows(), 1);
      EXPECT_EQ((*docs)->count(), 1u);
      EXPECT_TRUE(fs::exists(file));
      EXPECT_EQ(logged.find("Store write refused"), std::string::npos) << logged;
    }
    // Before get(), which waits for serve() to return and would otherwise hang. Both come before
    // the end of the round, as the serving thread uses `server` and `router` by reference.
    server.shutdown(Context::background());
    serving.get();
  }
}

TEST_F(RouteTableTest, AnAbsentServiceHasNoRoutes) {
  // Only the database path is set, so the services that build() passes in are left null. The
  // server must still come up.
  SimpleAPIServerDeps deps;
  deps.dbPath = tmp_.file("domain.db");
  auto server = NewSimpleAPIServer(std::move(deps));
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const auto& e : (*server)->routes()) {
    // These names must be spelt as in kTable's last column. If a group is renamed there and not
    // here, the comparison below holds for every route and checks nothing.
    for (const char* gone : {"auth", "users", "analytics", "web-connections", "workflows"}) {
      EXPECT_NE(e.group, gone) << rowText(e);
    }
  }
}

}  // namespace
}  // namespace orvane::api
