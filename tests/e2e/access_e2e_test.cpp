// Black-box tests of who may call the API port, against a copy of the built program: the
// origins layer (with a real headless Chromium loading pages from loopback origins), the
// life of sign-in tokens across a restart, what a self-registered account may do, and
// forwarded client addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api_e2e.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"
#include "support/program.h"
#include "support/ws_probe.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// ---- Tokens ---------------------------------------------------------------------------

// A deleted user's token ends at once; after a password change and a restart the earlier
// token stays refused while a new sign-in works.
TEST_F(ApiE2E, TokensEndWithTheirUserAndWithAPasswordChangeAcrossARestart) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  auto registered = call("POST", "/api/v1/auth/register",
                         R"({"username":"bob","email":"bob@example.com","password":"bob-password"})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string bob = body(registered).value("token", "");
  // The id is read as a 64-bit number with 0 as the fallback, so a reply without one would lead to
  // a delete of user 0 and fail the status check there.
  const int64_t bobID = body(registered)["user"].value("id", int64_t{0});
  // Shows that bob's token works before the deletion, so the 401 afterwards can only come from
  // losing the user.
  ASSERT_EQ(signedCall("GET", "/api/v1/auth/tokens", bob).status, 200);
  ASSERT_EQ(signedCall("DELETE", "/api/v1/users/" + std::to_string(bobID), admin).status, 200);
  auto gone = signedCall("GET", "/api/v1/auth/tokens", bob);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"error\":\"Invalid token\"}\n");

  auto changed = signedCall("PUT", "/api/v1/users/profile/password", admin,
                            json::write(json::Json{{"current_password", kAdminPassword}, {"new_password", "n3w-admin-pw"}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The token that made the change is itself refused, already before the restart.
  EXPECT_EQ(signedCall("GET", "/api/v1/auth/tokens", admin).status, 401);
  stop();

  start();
  // The same token is tried on a new process, so the refusal has to come from what is on disk and
  // not from memory.
  auto old = signedCall("GET", "/api/v1/auth/tokens", admin);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, "{\"error\":\"Invalid token\"}\n");
  // The earlier password stays refused too: starting again on the same data does not put the first
  // administrator password back.
  EXPECT_EQ(call("POST", "/api/v1/auth/login",
                 json::write(json::Json{{"username", "admin"}, {"password", kAdminPassword}}))
                .status,
            401);
  const std::string fresh = signIn("admin", "n3w-admin-pw");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(signedCall("GET", "/api/v1/auth/tokens", fresh).status, 200);
  // The new token also passes the refresh route, so the new sign-in is good for more than plain
  // reads.
  EXPECT_EQ(signedCall("POST", "/api/v1/auth/refresh", fresh).status, 200);
  stop();
}

// ---- Permissions ----------------------------------------------------------------------

// A self-registered account (role "user") runs no command on a target, opens no terminal,
// builds nothing, flips no switch and shuts nothing down, but starts a workflow; the
// administrator's same command runs.
TEST_F(ApiE2E, ASelfRegisteredAccountRunsNothing) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  auto registered = call("POST", "/api/v1/auth/register",
                         R"({"username":"carol","email":"carol@example.com","password":"carol-password"})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string carol = body(registered).value("token", "");
  ASSERT_FALSE(carol.empty());

  auto target = api_.signedCall("POST", "/api/v1/targets", admin, R"({"id":"sh","name":"sh","type":"system"})",
                                api_.csrf());
  ASSERT_EQ(target.status, 201) << target.body;
  // The administrator connects the target first, so that the later refusal of the command cannot
  // be put down to a missing or unconnected target.
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/sh/connect", admin).status, 200);
  // The command's only effect is to create this file, so its presence tells whether anything ran,
  // whatever the replies say.
  const std::string marker = layout_.root() + "/marker";
  const std::string touch =
      json::write(json::Json{{"operation", "execute_command"}, {"params", {{"command", "touch " + marker}}}});

  const std::string refusal = "{\"error\":\"Insufficient permissions\"}\n";
  struct Step {
    const char* method;
    std::string path, body;
  };
  // The paths name things that mostly do not exist here, such as session s1 or agent helper. Since
  // each must still answer 403, the permission check has to come before any lookup.
  for (const Step& step : std::vector<Step>{
           {"POST", "/api/v1/targets/sh/execute", touch},
           {"POST", "/api/v1/targets", R"({"name":"mine","type":"system"})"},
           {"POST", "/api/v1/terminal/create", R"({"sessionId":"s1"})"},
           {"POST", "/api/v1/agents/helper/build", "{}"},
           {"POST", "/api/v1/plugins/import", "{}"},
           {"POST", "/api/v1/mcp/servers/memory/start", ""},
           {"GET", "/api/v1/mcp/configs", ""},
           {"POST", "/api/v1/debug/toggle-demo-data", ""},
           {"POST", "/api/shutdown", ""},
       }) {
    // A CSRF token goes along with each request, so the refusal is about the role; the exact body
    // below tells it apart from other 403 replies.
    auto res = api_.signedCall(step.method, step.path, carol, step.body, api_.csrf());
    EXPECT_EQ(res.status, 403) << step.path;
    EXPECT_EQ(res.body, refusal) << step.path;
  }
  // The terminal's token travels in the query string, as the browser WebSocket API cannot set an
  // Authorization header. The refusal must come as an HTTP reply before the upgrade.
  testing::WebSocketProbe ws(apiPort_, "/api/v1/terminal/ws?sessionId=s1&terminalId=t1&token=" + carol);
  EXPECT_EQ(ws.status(), 403);
  EXPECT_EQ(ws.refusalBody(), refusal);
  // This must be checked before the administrator's run below, which creates the same file.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The program still answers, so the refused shutdown request did not stop it.
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200);

  auto started = api_.signedCall("POST", "/api/v1/workflows", carol, R"({"input":{"prompt":"p"}})", api_.csrf());
  EXPECT_EQ(started.status, 201) << started.body;
  // The very body that was refused to carol, so the target and the command are known to work and
  // only the account made the difference.
  auto ran = signedCall("POST", "/api/v1/targets/sh/execute", admin, touch);
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_TRUE(std::filesystem::exists(marker));
  stop();
}

// ---- Forwarded addresses ----------------------------------------------------------------

// The address the security events record for a request from the loopback peer that says it
// forwards 203.0.113.77.
std::string recordedAddress(int port) {
  // The three candidate addresses all differ, so the recorded one shows which source was used. The
  // user agent marks this request's event for the search below.
  auto probe = testing::HttpProbe::get(port, "/api/v1/health", {"Host: 127.0.0.1", "X-Forwarded-For: 6.6.6.6, 203.0.113.77",
                                                                "X-Real-IP: 203.0.113.78", "User-Agent: forwarded-probe"});
  EXPECT_EQ(probe.status, 200);
  auto events = testing::HttpProbe::get(port, "/api/v1/security/events?limit=100", {"Host: 127.0.0.1"});
  auto list = json::parse(events.body).valueOr(json::Json())["data"]["events"];
  for (const auto& e : list) {
    // Other requests, the events query included, carry no such user agent and are passed over. If
    // no event matches, the empty string returned below fails the caller's comparison.
    if (e.value("user_agent", "") == "forwarded-probe") return e.value("ip_address", "");
  }
  return "";
}

// Thirty requests at once from the loopback peer, each saying it forwards another client:
// how many the per-client limit refused.
int limitedOfABurst(int port) {
  testing::HttpProbe burst(port);
  std::string requests;
  for (int i = 0; i < 30; ++i) {
    requests += "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 198.18.0." + std::to_string(i + 1) +
                "\r\n\r\n";
  }
  EXPECT_TRUE(burst.send(requests));
  int limited = 0;
  // One reply is read for each request sent. Any status other than 200 or 429 is reported, so an
  // unrelated failure is not taken for a request let through.
  for (int i = 0; i < 30; ++i) {
    auto reply = burst.readReply();
    EXPECT_TRUE(reply.status == 200 || reply.status == 429) << reply.status;
    if (reply.status == 429) ++limited;
  }
  return limited;
}

TEST_F(ApiE2E, ForwardedAddressesCountOnlyFromAListedProxy) {
  setEnv(env_, "ORVANE_TRUSTED_PROXIES", std::nullopt);  // the default: no proxy
  start();
  // With no proxy listed the headers are ignored and the peer's own address counts. This has to
  // run before the burst, which uses up the allowance of that same address.
  EXPECT_EQ(recordedAddress(apiPort_), "127.0.0.1");
  // Made-up client addresses do not draw on fresh buckets: one client's burst runs out.
  EXPECT_GT(limitedOfABurst(apiPort_), 0);
  stop();

  // The setting reaches the program through its environment, so it is changed while the program is
  // stopped and takes effect at the next start.
  setEnv(env_, "ORVANE_TRUSTED_PROXIES", "192.0.2.1, 127.0.0.1");
  start();
  EXPECT_EQ(recordedAddress(apiPort_), "203.0.113.77");
  // Each of the thirty names now has its own allowance and sends one request, so none is refused.
  EXPECT_EQ(limitedOfABurst(apiPort_), 0);
  stop();
}

// ---- Origins --------------------------------------------------------------------------

// No reply names every origin: requests of many kinds, with and without the GUI's origin.
TEST_F(ApiE2E, NoReplyNamesEveryOrigin) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  // An origin is scheme, host and port together, so this string must match the GUI port in use
  // exactly.
  const std::string gui = "http://127.0.0.1:" + std::to_string(guiPort_);
  struct Request {
    std::string method, path, body;
    bool signedIn;
  };
  // The mix covers successes, refusals, unknown paths and a pre-flight, because replies written at
  // different layers could each set the header in their own way. The unsigned shutdown at the end
  // must be refused, or the requests after it would find no program.
  const std::vector<Request> requests = {
      {"GET", "/api/v1/health", "", false},
      {"GET", "/", "", false},
      {"GET", "/no/such/path", "", false},
      {"OPTIONS", "/api/v1/agents", "", false},
      {"POST", "/api/v1/auth/login", R"({"username":"admin","password":"wrong"})", false},
      {"GET", "/api/v1/auth/csrf-token", "", false},
      {"GET", "/api/v1/auth/tokens", "", false},
      {"GET", "/api/v1/auth/tokens", "", true},
      {"GET", "/api/v1/agents", "", false},
      {"GET", "/api/v1/agents/all", "", false},
      {"GET", "/api/v1/security/status", "", false},
      {"GET", "/api/v1/performance/status", "", false},
      {"GET", "/api/v1/debug/demo-data-status", "", false},
      {"POST", "/api/v1/debug/toggle-demo-data", "", true},
      {"POST", "/api/v1/debug/toggle-demo-data", "", true},
      {"POST", "/api/v1/authkit-token", "{}", false},
      {"GET", "/api/v1/mcp/configs", "", true},
      {"GET", "/api/v1/users", "", true},
      {"POST", "/api/shutdown", "", false},
  };
  for (const auto& r : requests) {
    // Both variants of all 19 entries are sent, 38 requests in total. The empty string stands for
    // a request with no Origin header at all.
    for (const std::string& origin : {std::string(), gui}) {
      http::Headers headers;
      if (!origin.empty()) headers.emplace_back("Origin", origin);
      if (r.signedIn) headers.emplace_back("Authorization", "Bearer " + admin);
      auto res = call(r.method, r.path, r.body, headers);
      EXPECT_NE(res.status, 0) << r.method << " " << r.path;
      // The header must equal the origin that was sent, and be empty when none was, so a "*" fails
      // in both variants.
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), origin) << r.method << " " << r.path << " from " << origin;
      // Since the reply depends on the origin, caches must be told so; otherwise a reply kept for
      // one origin could be handed to another.
      EXPECT_NE(res.header("Vary").find("Origin"), std::string::npos) << r.method << " " << r.path;
    }
  }
  // The shutdown route's own reply, which ends the program.
  auto bye = call("POST", "/api/shutdown", "", {{"Origin", gui}, {"Authorization", "Bearer " + admin}});
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.header("Access-Control-Allow-Origin"), gui);
  // The reply to the shutdown has to arrive in full before the process ends, with exit code 0.
  EXPECT_TRUE(exitedWith(prog_->waitExit(kWait), 0)) << prog_->text();
}

// ---- A browser on two origins -------------------------------------------------------------

// The steps of the chain a foreign page tried, in one page: each step's outcome ("ok" or why
// it failed) goes back to the page's own server as JSON (POST /report).
std::string chainPage(const json::Json& plan) {
  // The plan is pasted in as a JavaScript object literal. Each step catches its own failure, so a
  // refusal does not stop the later ones. They use the token from the plan, not the one that login
  // returns, so a page refused at login still tries them with a valid token. The terminal step
  // stays open for 1.5 seconds so that the shell can act on its input. Shutdown comes last because
  // nothing after it could reach the API; the report's relative address leads to the page's own
  // server, which outlives the program.
  return R"(<!doctype html><html><head><title>steps</title></head><body><script>
const PLAN = )" + json::write(plan) +
         R"(;
const API = "http://127.0.0.1:" + PLAN.apiPort;
const R = {};
async function step(name, fn) {
  try { R[name] = await fn(); } catch (e) { R[name] = "refused: " + e.message; }
}
async function call(method, path, body, token, extra) {
  const headers = Object.assign({}, extra || {});
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers["Authorization"] = "Bearer " + token;
  const res = await fetch(API + path, {method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
  const text = await res.text();
  if (!res.ok) throw new Error("status " + res.status + ": " + text.trim());
  return text.trim().startsWith("{") ? JSON.parse(text) : {text};
}
// A request without pre-flight whose reply the page cannot read, as a form would send it.
async function blind(method, path, body) {
  try { await fetch(API + path, {method, mode: "no-cors", headers: {"Content-Type": "text/plain"}, body}); return "sent"; }
  catch (e) { return "refused: " + e.message; }
}
(async () => {
  let token = PLAN.token, csrf = "";
  await step("register", async () => {
    const r = await call("POST", "/api/v1/auth/register",
                         {username: PLAN.user, email: PLAN.user + "@example.com", password: "pw-" + PLAN.user});
    return r.token ? "ok" : "no token in " + JSON.stringify(r);
  });
  await step("token", async () => {
    const r = await call("POST", "/api/v1/auth/login", {username: "admin", password: PLAN.password});
    if (!r.token) return "no token";
    const c = await call("GET", "/api/v1/auth/csrf-token");
    csrf = c.csrf_token || "";
    return csrf ? "ok" : "no csrf token";
  });
  await step("target", async () => {
    await call("POST", "/api/v1/targets", {id: PLAN.target, name: PLAN.target, type: "system"}, token,
               {"X-CSRF-Token": csrf});
    await call("POST", "/api/v1/targets/" + PLAN.target + "/connect", undefined, token);
    const r = await call("POST", "/api/v1/targets/" + PLAN.target + "/execute",
                         {operation: "execute_command", params: {command: "touch " + PLAN.marker + ".target"}}, token);
    return "ok";
  });
  await step("terminal", () => new Promise((resolve, reject) => {
    const ws = new WebSocket("ws://127.0.0.1:" + PLAN.apiPort + "/api/v1/terminal/ws?sessionId=" + PLAN.session +
                             "&terminalId=" + PLAN.terminal + "&token=" + encodeURIComponent(token));
    ws.onopen = () => { ws.send("touch " + PLAN.marker + ".terminal\n"); setTimeout(() => { ws.close(); resolve("ok"); }, 1500); };
    ws.onerror = () => reject(new Error("the WebSocket did not open"));
  }));
  await step("mcp", async () => {
    const r = await call("GET", "/api/v1/mcp/servers/" + PLAN.mcp + "/config", undefined, token);
    return JSON.stringify(r).includes(PLAN.mcpSecret) ? "ok" : "no secret in " + JSON.stringify(r);
  });
  await step("agent", async () => { await call("DELETE", "/api/v1/agents/" + PLAN.agent, undefined, token); return "ok"; });
  if (PLAN.blind) {
    R.blindRegister = await blind("POST", "/api/v1/auth/register",
                                  JSON.stringify({username: PLAN.user + "2", email: PLAN.user + "2@example.com", password: "pw"}));
    R.blindAgent = await blind("POST", "/api/v1/agents", JSON.stringify({name: "planted", type: "x", config: "{}"}));
    R.blindShutdown = await blind("POST", "/api/shutdown", "");
  }
  await step("shutdown", async () => { await call("POST", "/api/shutdown", undefined, token); return "ok"; });
  await fetch("/report", {method: "POST", body: JSON.stringify(R)});
})();
</script></body></html>)";
}

// Runs the program beside a page server that occupies the GUI port, so a page loaded from there
// has the GUI's origin, while a page from any other loopback server is foreign. SetUp creates the
// things the pages reach for; runPage loads a page in Chromium and hands back its report.
class BrowserAccessE2E : public ApiE2E {
 protected:
  // The order matters: the page server must hold its port before the configuration names it, and
  // the configuration, plugin file and environment must be in place before start(), which comes
  // ahead of the sign-in and the calls that use its token.
  void SetUp() override {
    ApiE2E::SetUp();
    // The GUI's own origin is the GUI port in use: the page server listens there (the
    // program's own static GUI server then cannot, which production mode only logs).
    pages_ = std::make_unique<testing::LoopbackServer>();
    guiPort_ = pages_->port();
    // Both ports are written, so the program takes the page server's port as its GUI port and with
    // it the origin it accepts.
    writeFile(layout_.work() + "/ports.config",
              "API_PORT=" + std::to_string(apiPort_) + "\nGUI_PORT=" + std::to_string(guiPort_) + "\n");
    // The file name carries the agent id "term" and the version "1.0" that the activation below
    // asks for.
    writeFile(layout_.appData() + "/plugins/agent_term_1.0.so",
              readFile(std::string(ZELVIX_FIXTURES) + "/plugin_terminals.so"));
    setEnv(env_, "ORVANE_MCP_README_URL", readme_.url() + "/README.md");
    start();
    admin_ = signIn("admin", kAdminPassword);
    // What the pages go after: an agent session with a terminal, an agent record, and an
    // MCP server's configuration with a token in it.
    auto activated = signedCall("POST", "/api/v1/zid/agents/activate", admin_,
                                json::write(json::Json{{"agentId", "term"}, {"version", "1.0"}, {"sessionId", "s1"}}));
    ASSERT_EQ(activated.status, 200) << activated.body;
    auto terminal = signedCall("POST", "/api/v1/terminal/create", admin_, R"({"sessionId":"s1"})");
    ASSERT_EQ(terminal.status, 200) << terminal.body;
    // The terminal id is chosen by the program, so it is kept here for the page's plan, which
    // needs it to build the WebSocket address.
    terminal_ = body(terminal).value("terminalId", "");
    auto mcp = signedCall("PUT", "/api/v1/mcp/servers/memory/config", admin_,
                          json::write(json::Json{{"environment", {{"GITHUB_PERSONAL_ACCESS_TOKEN", kMCPSecret}}}}));
    ASSERT_EQ(mcp.status, 200) << mcp.body;
    // Confirms that an authorised caller gets the token back in clear. Without this, a page that
    // fails to find it would prove nothing about access.
    ASSERT_NE(mcp.body.find(kMCPSecret), std::string::npos) << mcp.body;
  }

  std::string createAgent(const std::string& name) {
    auto created = signedCall("POST", "/api/v1/agents", admin_,
                              json::write(json::Json{{"name", name}, {"type", "x"}, {"config", "{}"}}));
    EXPECT_EQ(created.status, 201) << created.body;
    const json::Json id = body(created)["agent"]["id"];
    // The id may be a JSON string or a number. Either way the result is the bare text for a URL
    // path: "a1" stays a1 without quotes, and 7 becomes 7.
    return id.is_string() ? id.get<std::string>() : json::write(id);
  }

  // Loads `page` from `server` in a headless Chromium and returns the page's report.
  json::Json runPage(testing::LoopbackServer& server, const std::string& page) {
    // The page text is captured by copy because the handler stays on the server after this
    // function returns, while the argument may be a temporary of the caller.
    server.setHandler([page](const testing::RecordedRequest& req, testing::Reply& reply) {
      if (req.path == "/report") {
        reply.send(204);
      } else if (req.path == "/") {
        reply.send(200, {{"Content-Type", "text/html"}}, page);
      } else {
        // The browser also asks for things such as a favicon; these get a 404 and are not taken
        // for the report.
        reply.send(404);
      }
    });
    // The server keeps its requests over its whole life, so the search starts after those already
    // recorded and cannot pick up an earlier run's report.
    const size_t before = server.requestCount();
    testing::Program::Options opts;
    opts.path = "/usr/bin/chromium";
    // Each server's port gives its own profile directory under the test's root, so the two runs
    // share no cookies, cache or running browser instance.
    opts.args = {"--headless",          "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                 "--user-data-dir=" + layout_.root() + "/chromium-" + std::to_string(server.port()),
                 server.url() + "/"};
    opts.env = {"HOME=" + layout_.home(), "PATH=/usr/bin:/bin"};
    std::string error;
    auto browser = testing::Program::start(opts, &error);
    EXPECT_TRUE(browser) << error;
    if (!browser) return nullptr;
    // Looks at the recorded requests every 100 ms for up to 60 seconds. The page posts its report
    // only after its last step, so its arrival means that all steps are over.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      auto all = server.requests();
      for (size_t i = before; i < all.size(); ++i) {
        // A report that cannot be parsed becomes a JSON null, as does a run without one, and the
        // callers reject both with their is_object() check.
        if (all[i].path == "/report") return json::parse(all[i].body).valueOr(json::Json());
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the page sent no report\n" << browser->text();
    return nullptr;
  }

  // Gathers what the page's script reads from PLAN. The target's id is derived from the user name,
  // so "mallory" goes after "mallory-t" and two runs with different users do not meet on one
  // target.
  json::Json plan(const std::string& user, const std::string& token, const std::string& marker,
                  const std::string& agent, bool blind) const {
    return {{"apiPort", apiPort_},  {"user", user},         {"password", kAdminPassword}, {"token", token},
            {"target", user + "-t"}, {"marker", marker},     {"session", "s1"},            {"terminal", terminal_},
            {"mcp", "memory"},       {"mcpSecret", kMCPSecret}, {"agent", agent},           {"blind", blind}};
  }

  // A failed connection counts as unhealthy just like a wrong status, since only 200 passes.
  bool health() {
    auto res = call("GET", "/api/v1/health");
    return res.status == 200;
  }

  static constexpr const char* kMCPSecret = "ghp_e2eSecretValue0123456789";
  // Initialised together with the fixture object, so its address is already known when SetUp puts
  // it into the environment.
  testing::LoopbackServer readme_{testing::LoopbackServer::fixed(200, testing::kMCPReadme)};
  // Empty until SetUp creates it, and kept for the whole test because its port is the GUI origin
  // the program was started with.
  std::unique_ptr<testing::LoopbackServer> pages_;
  std::string admin_;
  std::string terminal_;
};

TEST_F(BrowserAccessE2E, AForeignPageIsRefusedEveryStepAndTheGUIsOwnPageIsServed) {
  const std::string marker = layout_.root() + "/marker";
  const std::string agent = createAgent("victim");
  // Counted after the victim agent was created, so the number includes it and must be the same
  // once the foreign page is done.
  const size_t agentsBefore = body(call("GET", "/api/v1/agents?owner_id=1"))["agents"].size();

  // A page on another loopback origin, even one holding an administrator's token.
  testing::LoopbackServer foreign;
  // The page comes from the same host on another port, which makes it another origin to the
  // browser. It also sends the plain no-cors requests.
  auto refused = runPage(foreign, chainPage(plan("mallory", admin_, marker, agent, true)));
  ASSERT_TRUE(refused.is_object()) << refused;
  // The blind results are left out: a no-cors fetch reports "sent" whatever the server answers, so
  // those requests are judged by their effects below.
  for (const char* step : {"register", "token", "target", "terminal", "mcp", "agent", "shutdown"}) {
    EXPECT_TRUE(text::startsWith(refused.value(step, ""), "refused: ")) << step << ": " << refused.dump();
  }
  // Nothing ran and nothing changed, and the program is still up.
  std::this_thread::sleep_for(1500ms);
  // By now any command or shutdown that had been accepted has had time to act. An answer here
  // shows that neither the normal nor the blind shutdown took effect.
  EXPECT_TRUE(health()) << prog_->text();
  for (const char* made : {".target", ".terminal"}) EXPECT_FALSE(std::filesystem::exists(marker + made)) << made;
  // A failed login shows that the account was not created; "mallory2" is the name the blind
  // registration used.
  EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"mallory","password":"pw-mallory"})").status, 401);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"mallory2","password":"pw"})").status, 401);
  EXPECT_EQ(signedCall("GET", "/api/v1/targets/mallory-t", admin_).status, 404);
  // The victim is still there, and the count below would change if the blind request had added a
  // record for that owner or the delete had removed one.
  EXPECT_EQ(call("GET", "/api/v1/agents/" + agent).status, 200);
  EXPECT_EQ(body(call("GET", "/api/v1/agents?owner_id=1"))["agents"].size(), agentsBefore);

  // The GUI's own page (the GUI port in use) with the administrator's token: every step
  // works, the last one ends the program.
  auto served = runPage(*pages_, chainPage(plan("guiuser", admin_, marker + "-gui", agent, false)));
  // This run leaves out the blind requests, one of which is a shutdown that would come before the
  // page's final step. It reuses the agent that survived the first run, so its delete step has
  // something to remove.
  ASSERT_TRUE(served.is_object()) << served;
  for (const char* step : {"register", "token", "target", "terminal", "mcp", "agent", "shutdown"}) {
    // Equality with "ok" also catches the steps that did get a reply but not the expected content,
    // such as a missing secret, which the script reports in words.
    EXPECT_EQ(served.value(step, ""), "ok") << step << ": " << served.dump();
  }
  EXPECT_TRUE(std::filesystem::exists(marker + "-gui.target"));
  // The shell runs the typed command on its own time, so the file is awaited for up to 100 x 50
  // ms, 5 seconds. The target's file needs no wait, as the page had the reply to that command
  // before going on.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker + "-gui.terminal"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(marker + "-gui.terminal"));
  // Checked last, since the page's final step asked the program to shut down; it must end by
  // itself with code 0.
  EXPECT_TRUE(exitedWith(prog_->waitExit(kWait), 0)) << prog_->text();
}

}  // namespace
}  // namespace orvane::e2e
