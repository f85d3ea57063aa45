// Black-box tests of the user administration, agent record and language-model routes against
// a copy of the built program; the model services are loopback peers speaking the vendors'
// wire formats.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "e2e_env.h"
#include "platform/core/time.h"
#include "support/loopback_server.h"
#include "support/model_peers.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ModelPeers;

// Upper bound for the slow steps: the start, the port opening, the sample data and the exit. Log
// lines that follow a finished request are given 5 seconds instead.
constexpr auto kRoutesWait = 30s;
const std::string kRoutesAdminPassword = "e2e-admin-password-7";

// Gives each test its own folders, ports and program. SetUp() only prepares; start() is a separate
// call so that a test can still change env_ in between, because the program receives its
// environment at launch. The usual order is useModelPeers(), start(), requests through api_, then
// stop().
class RoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = layout_.env();
    setEnv(env_, "DEFAULT_ADMIN_PASSWORD", kRoutesAdminPassword);
    setEnv(env_, "JWT_SECRET", "e2e-signing-secret-0123456789abcdef");
    setEnv(env_, "LLM_MAX_RETRIES", "0");  // a failing model is given up at once
    apiPort_ = testing::freePort();
    api_.setPort(apiPort_);
    // The program learns its port from this file in its working folder, while api_ was told the
    // same number above. If the two differed, every request would miss the program. The GUI gets a
    // free port too, so copies running side by side do not collide on a fixed one.
    writeFile(layout_.work() + "/ports.config", "API_PORT=" + std::to_string(apiPort_) +
                                                    "\nGUI_PORT=" + std::to_string(testing::freePort()) + "\n");
  }

  // Returns once the program has announced its API server and the port accepts connections, so
  // that the first request of a test cannot come too early. It may be called again after stop():
  // the folders stay the same, so stored records carry over, and prog_ is replaced by the new
  // process.
  void start(bool production = true) {
    if (!production) layout_.useFakeDevServer(env_);
    prog_ = layout_.start(production ? std::vector<std::string>{"-production"} : std::vector<std::string>{}, env_);
    ASSERT_TRUE(prog_);
    ASSERT_TRUE(prog_->waitForLine("Starting Simple API server on", kRoutesWait)) << prog_->text();
    ASSERT_TRUE(waitListening(apiPort_, kRoutesWait)) << prog_->text();
  }

  // Ends the program as an operator would and requires exit status 0, so a test that calls it also
  // checks the orderly shutdown.
  void stop() {
    // The signal may go out only once the program has its handlers in place. Before that, SIGTERM
    // has its default action and kills the process, which would then not count as an exit with
    // status 0.
    ASSERT_TRUE(prog_->waitCatching({SIGINT, SIGTERM}, kRoutesWait)) << prog_->text();
    prog_->signal(SIGTERM);
    ASSERT_TRUE(exitedWith(prog_->waitExit(kRoutesWait), 0)) << prog_->text();
  }

  // Has to come before start(), since a running program does not see later changes of env_. The
  // peers must outlive the program's use of them, which is why the tests declare them as locals
  // ahead of start().
  void useModelPeers(const ModelPeers& peers) { env_ = modelEnv(env_, peers); }

  static json::Json body(const http::Response& res) { return ApiClient::body(res); }

  E2ELayout layout_;
  std::vector<std::string> env_;
  int apiPort_ = 0;
  ApiClient api_;
  // Declared last and therefore destroyed first, before layout_, whose folders the program works
  // in.
  std::unique_ptr<testing::Program> prog_;
};

// ---- Users ----

TEST_F(RoutesE2E, TheAdministratorManagesUsersAndEveryoneTheirOwnProfile) {
  start();
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);
  auto listed = api_.signedCall("GET", "/api/v1/users", admin);
  EXPECT_EQ(listed.status, 200);
  // A fresh store holds exactly one account, the administrator, who signs in with the password
  // that SetUp() put into the environment.
  ASSERT_EQ(body(listed)["users"].size(), 1u);
  EXPECT_EQ(body(listed)["users"][0]["username"], "admin");

  const std::string carol = R"({"username":"carol","email":"carol@example.com","password":"carol-pass-1"})";
  // The same request is sent twice, first without and then with the CSRF token, so the token alone
  // makes the difference between 403 and 201. The PUT and DELETE calls further down pass no token
  // and still succeed.
  auto refused = api_.signedCall("POST", "/api/v1/users", admin, carol);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "CSRF token validation failed\n");
  auto created = api_.signedCall("POST", "/api/v1/users", admin, carol, api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  const json::Json user = body(created)["user"];
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user.size(), 6u);  // id, username, email, role, created_at, updated_at: no password
  // The path is built from the numeric id, not the name, so it still finds the account after carol
  // has renamed herself to caroline.
  const std::string path = "/api/v1/users/" + std::to_string(user.value("id", 0));

  // One refused creation: the request body, the expected status and the text inside the error
  // object.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Each row breaks one rule and keeps the others, so that the reply can be tied to a single
  // check. The first row repeats only the name and the second only the address. The password of 73
  // letters is one byte over the limit of 72, and "[1]" is valid JSON but not an object.
  for (const Case& c : std::vector<Case>{
           {R"({"username":"carol","email":"other@example.com","password":"x"})", 409, "Username already exists"},
           {R"({"username":"dave","email":"carol@example.com","password":"x"})", 409, "Email already exists"},
           {R"({"username":"dave","email":"d@example.com","password":"x","role":"wizard"})", 400, "Invalid role"},
           {R"({"username":"dave","email":"d@example.com"})", 400, "Username, email, and password are required"},
           {R"({"username":"dave","email":"d@example.com","password":")" + std::string(73, 'p') + "\"}", 400,
            "Password must be at most 72 bytes"},
           {"[1]", 400, "Invalid request"},
       }) {
    // The token goes along here, so a refusal comes from the check of the fields and not from the
    // CSRF check seen above.
    auto res = api_.signedCall("POST", "/api/v1/users", admin, c.body, api_.csrf());
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.reply + "\"}\n") << c.body;
  }

  auto read = api_.signedCall("GET", path, admin);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(body(read)["user"]["email"], "carol@example.com");
  // A well-formed id that nobody has and a text that is no number are told apart by their
  // messages.
  EXPECT_EQ(api_.signedCall("GET", "/api/v1/users/99999", admin).body, "{\"error\":\"User not found\"}\n");
  EXPECT_EQ(api_.signedCall("GET", "/api/v1/users/abc", admin).body, "{\"error\":\"Invalid user ID\"}\n");

  // A change of the role alone keeps name and address and moves the change time.
  std::this_thread::sleep_for(5ms);
  auto changed = api_.signedCall("PUT", path, admin, R"({"role":"admin"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body(changed)["user"]["role"], "admin");
  EXPECT_EQ(body(changed)["user"]["username"], "carol");
  // Creation and change lie only a few requests and a pause of 5 ms apart, so this relies on user
  // times that carry fractions of a second. Agent records, whose times are whole seconds, need the
  // longer wait in the next test.
  EXPECT_NE(body(changed)["user"]["updated_at"], user["updated_at"]);
  // Takes the administrator role away again before carol signs in; with it, the refusals below
  // would not occur.
  EXPECT_EQ(api_.signedCall("PUT", path, admin, R"({"role":"user"})").status, 200);

  // A plain user may not administer, but has a profile and a password of their own.
  std::string token = api_.signIn("carol", "carol-pass-1");
  // Every call carries a CSRF token, and the exact text is compared as well as the status, because
  // a missing token would also give 403. The last row aims at the administrator's own account,
  // which must survive for the rest of the test.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/users"}, {"GET", path}, {"POST", "/api/v1/users"}, {"PUT", path}, {"DELETE", "/api/v1/users/1"}}) {
    auto res = api_.signedCall(method, target, token, "{}", api_.csrf());
    EXPECT_EQ(res.status, 403) << method << " " << target;
    EXPECT_EQ(res.body, "{\"error\":\"Permission denied\"}\n") << method << " " << target;
  }
  EXPECT_EQ(api_.call("GET", "/api/v1/users/profile").body, "{\"error\":\"Authorization header required\"}\n");
  auto profile = api_.signedCall("GET", "/api/v1/users/profile", token);
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(body(profile)["profile"]["username"], "carol");
  EXPECT_TRUE(body(profile)["profile"]["permissions"].is_array());
  auto renamed = api_.signedCall("PUT", "/api/v1/users/profile", token, R"({"username":"caroline"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  // Only the name was sent, so the address must stay as it was. The token issued to "carol" is
  // used again below for the password change, so it has to outlast the renaming.
  EXPECT_EQ(body(renamed)["profile"]["username"], "caroline");
  EXPECT_EQ(body(renamed)["profile"]["email"], "carol@example.com");
  // The list of permissions belongs to the reply of GET; the reply to a change leaves it out.
  EXPECT_FALSE(body(renamed)["profile"].contains("permissions"));
  EXPECT_EQ(api_.signedCall("PUT", "/api/v1/users/profile", token, R"({"username":"admin"})").body,
            "{\"error\":\"Username already exists\"}\n");

  // A wrong current password answers 401 although the token is valid. The text separates this case
  // from a missing sign-in.
  auto wrong = api_.signedCall("PUT", "/api/v1/users/profile/password", token,
                               R"({"current_password":"nope","new_password":"carol-pass-2"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"Current password is incorrect\"}\n");
  auto moved = api_.signedCall("PUT", "/api/v1/users/profile/password", token,
                               R"({"current_password":"carol-pass-1","new_password":"carol-pass-2"})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "{\"message\":\"Password updated successfully\"}\n");
  // Checks the change from both sides: under the new name the old password no longer works and the
  // new one does.
  EXPECT_EQ(api_.call("POST", "/api/v1/auth/login", R"({"username":"caroline","password":"carol-pass-1"})").status, 401);
  EXPECT_FALSE(api_.signIn("caroline", "carol-pass-2").empty());

  // "profile" is never a user id: with no profile route for DELETE, the numbered one answers.
  auto profileDelete = api_.signedCall("DELETE", "/api/v1/users/profile", admin);
  EXPECT_EQ(profileDelete.status, 400);
  EXPECT_EQ(profileDelete.body, "{\"error\":\"Invalid user ID\"}\n");
  // Account 1 is the administrator who is signed in here, and nobody may remove the account they
  // are using.
  EXPECT_EQ(api_.signedCall("DELETE", "/api/v1/users/1", admin).body,
            "{\"error\":\"Cannot delete your own account\"}\n");
  auto deleted = api_.signedCall("DELETE", path, admin);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"message\":\"User deleted successfully\"}\n");
  EXPECT_EQ(api_.signedCall("GET", path, admin).status, 404);
  EXPECT_EQ(api_.signedCall("DELETE", path, admin).status, 200);  // already gone: still success
  stop();
}

// ---- Agent records ----

TEST_F(RoutesE2E, AgentRecordsLiveInTheDocumentStoreAndSamplesComeWithEveryDevelopmentStart) {
  start(/*production=*/false);
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);
  // start() waits only for the port, so the counts below need this line first. The samples are two
  // agents for owner 1 and one for owner 2.
  ASSERT_TRUE(prog_->waitForLine("Sample data created successfully", kRoutesWait)) << prog_->text();
  EXPECT_TRUE(prog_->waitForLine("Created sample agent: Gamma Agent", 1s));
  EXPECT_EQ(body(api_.call("GET", "/api/v1/agents?owner_id=1"))["agents"].size(), 2u);
  EXPECT_EQ(body(api_.call("GET", "/api/v1/agents?owner_id=2"))["agents"].size(), 1u);

  // The config is a JSON text inside a JSON string, hence the doubled escaping. It holds one
  // capability that is not a string, the number 3, and leaves out image_url and target_types.
  auto created = api_.signedCall("POST", "/api/v1/agents", admin,
                           R"({"name":"Scout","type":"search","config":"{\"collection\":\"Explorers\",)"
                           R"(\"capabilities\":[\"web\",3,\"maps\"],\"status\":\"ready\"}"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Content-Type"), "application/json");
  // Parsed with the order of members kept, because the next check is about that order: the keys
  // must arrive alphabetically.
  auto parsed = json::parseOrdered(created.body);
  ASSERT_TRUE(parsed.ok());
  const json::OrderedJson agent = (*parsed)["agent"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : agent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "created_at", "id", "name", "owner_id", "type", "updated_at"}));
  // The stored config is a normalised text, not the one sent: the 3 is dropped from the
  // capabilities, the keys are sorted, and the two members left out appear as an empty string and
  // an empty list.
  EXPECT_EQ(agent["config"], R"({"capabilities":["web","maps"],"collection":"Explorers","image_url":"",)"
                             R"("status":"ready","target_types":[]})");
  // The request named no owner. The record gets 1, the id of the signed-in administrator.
  EXPECT_EQ(agent["owner_id"], 1);
  EXPECT_EQ(agent["type"], "search");
  EXPECT_EQ(agent["updated_at"], agent["created_at"]);
  const std::string created_at = agent["created_at"];
  const std::string id = agent["id"];
  const std::string path = "/api/v1/agents/" + id;
  EXPECT_EQ(body(api_.call("GET", "/api/v1/agents?owner_id=1"))["agents"].size(), 3u);

  // With an empty config every member takes its default. Capabilities that were never given come
  // back as null, while target_types is an empty list. This agent is not deleted and counts again
  // after the restart below.
  auto plain = api_.signedCall("POST", "/api/v1/agents", admin, R"({"name":"Bare","type":"standard","config":"{}"})");
  EXPECT_EQ(json::parse(body(plain)["agent"].value("config", ""))->dump(),
            R"({"capabilities":null,"collection":"default","image_url":"","status":"active","target_types":[]})");

  auto read = body(api_.call("GET", path))["agent"];
  // The reply to the creation repeated the type "search", but a record read back from the store
  // reports "standard".
  EXPECT_EQ(read["type"], "standard");
  EXPECT_EQ(read["config"], R"({"capabilities":["web","maps"],"collection":"Explorers","image_url":"",)"
                            R"("status":"ready","target_types":[]})");

  // The change time is the time of the update, to the second.
  const auto createdTime = parseRFC3339(created_at);
  ASSERT_TRUE(createdTime.ok());
  // Times are kept to the second, so an update within the second of creation would carry the same
  // time and the inequality below would fail. An agent created at 12:00:05.9 is stored as
  // 12:00:05, and the loop ends as soon as the clock shows 12:00:06. The limit of 300 rounds of 10
  // ms stops it after about 3 seconds.
  for (int i = 0; i < 300 && Time::now().unix() <= createdTime->unix(); ++i) std::this_thread::sleep_for(10ms);
  auto updated = api_.signedCall("PUT", path, admin, R"({"name":"Scout II","type":"search","config":"{\"image_url\":\"x.png\"}"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json::Json changed = body(updated)["agent"];
  EXPECT_EQ(changed["name"], "Scout II");
  EXPECT_EQ(changed["created_at"], created_at);
  EXPECT_NE(changed["updated_at"], created_at);
  // The update sent image_url alone. The other members keep their earlier values, so a new config
  // is merged into the stored one and does not replace it.
  EXPECT_EQ(changed["config"], R"({"capabilities":["web","maps"],"collection":"Explorers","image_url":"x.png",)"
                               R"("status":"ready","target_types":[]})");

  auto stopped = api_.signedCall("POST", path + "/stop", admin);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(body(stopped), (json::Json{{"success", true}, {"message", "Agent stopped successfully"}, {"agent_id", id}}));
  // The config comes back as a string, so the new state is looked for as text in it. Stopping has
  // turned the earlier "ready" into "idle".
  EXPECT_NE(body(api_.call("GET", path))["agent"].value("config", "").find("\"status\":\"idle\""), std::string::npos);

  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // Errors of these routes are plain text with a newline, not the JSON objects of the user routes.
  // A GET on "sync" is treated as a lookup of an agent with that id. A body of the wrong shape
  // gives "Invalid JSON", whereas a config that is absent or is not an object gives "Invalid
  // config JSON". The PUT on `path` needs the agent to exist still, so the deletion comes after
  // this table.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/agents/no-such-agent", "", 404, "Agent not found"},
           {"GET", "/api/v1/agents/sync", "", 404, "Agent not found"},
           {"PUT", "/api/v1/agents/no-such-agent", R"({"name":"x","config":"{}"})", 404, "Agent not found"},
           {"POST", "/api/v1/agents/no-such-agent/stop", "", 404, "Agent not found: agent not found: no-such-agent"},
           {"DELETE", "/api/v1/agents/no-such-agent", "", 404, "Agent not found in any system: no-such-agent"},
           {"POST", "/api/v1/agents", "{not json", 400, "Invalid JSON"},
           {"POST", "/api/v1/agents", R"({"name":7})", 400, "Invalid JSON"},
           {"POST", "/api/v1/agents", R"({"name":"x"})", 400, "Invalid config JSON"},
           {"PUT", path, R"({"name":"x","config":"[1]"})", 400, "Invalid config JSON"},
           {"GET", "/api/v1/agents", "", 400, "owner_id parameter is required"},
           {"GET", "/api/v1/agents?owner_id=one", "", 400, "Invalid owner_id"},
       }) {
    auto res = api_.signedCall(c.method, c.target, admin, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.reply + "\n") << c.method << " " << c.target;
  }
  // An owner without agents gets an empty list, not null and not an error.
  EXPECT_EQ(api_.call("GET", "/api/v1/agents?owner_id=77").body, "{\"agents\":[]}\n");

  auto deleted = api_.signedCall("DELETE", path, admin);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(body(deleted)["message"], "Agent deleted successfully");
  EXPECT_EQ(api_.call("GET", path).status, 404);

  auto targets = body(api_.call("GET", "/api/v1/targets"))["targets"];
  // Both the number of targets and their order are fixed: the first is compared as a whole, the
  // last by its id.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], (json::Json{{"id", "browser-chrome"},
                                    {"name", "Chrome Browser"},
                                    {"type", "browser"},
                                    {"status", "connected"},
                                    {"capabilities", {"web_scraping", "dom_analysis", "screenshot_capture"}},
                                    {"description", "Web browser for accessing and interacting with web content"}}));
  EXPECT_EQ(targets[3]["id"], "network-monitor");
  stop();

  // A second development start adds the three samples again; production adds none.
  start(/*production=*/false);
  ASSERT_TRUE(prog_->waitForLine("Sample data created successfully", kRoutesWait)) << prog_->text();
  auto owner1 = body(api_.call("GET", "/api/v1/agents?owner_id=1"))["agents"];
  // The store outlives the restart: 2 samples from the first start, 2 from the second and "Bare"
  // make 5. Scout was deleted and does not count.
  EXPECT_EQ(owner1.size(), 5u);  // two samples twice and "Bare"
  EXPECT_EQ(body(api_.call("GET", "/api/v1/agents?owner_id=2"))["agents"].size(), 2u);
  stop();
  start(/*production=*/true);
  // Still the two agents from the two development starts, since this start was a production one.
  EXPECT_EQ(body(api_.call("GET", "/api/v1/agents?owner_id=2"))["agents"].size(), 2u);
  // prog_ now stands for the third process, so the text searched is that of the production run
  // alone.
  EXPECT_EQ(prog_->text().find("Creating sample data"), std::string::npos);
  stop();
}

// ---- Language model and settings ----

// The text the model service receives for the first prompt of a fresh process: the
// inference service puts the instruction in front of the conversation.
std::string firstModelInput(const std::string& instruction, const std::string& prompt) {
  return "Instructions:\n" + instruction + "\n\n---\n\n[user]: " + prompt;
}

// The content of the last message in a recorded chat request. A body that is not JSON, or has no
// messages, gives an empty string, so the caller's comparison fails with a readable difference.
std::string lastMessage(const testing::RecordedRequest& req) {
  auto v = json::parse(req.body);
  if (!v.ok() || !v->contains("messages") || (*v)["messages"].empty()) return "";
  return (*v)["messages"].back().value("content", "");
}

// What the model must receive for kReport, character for character. The system context is written
// in the map notation of Go with its keys sorted, so 2500000 appears as 2.5e+06 and "browser"
// comes before "tabs". The characters <&> stand unescaped, and the report's own "prompt" and
// "details" leave no trace.
const char* const kAnalysisPrompt = R"P(You are an AI error analysis assistant for the Orvane application. Analyze the following error and provide helpful suggestions:

ERROR DETAILS:
- Type: network
- Severity: high
- Message: fetch failed <&>
- Code: 404

SYMPTOMS:
- slow page
- retries

SYSTEM CONTEXT:
map[browser:firefox memory:2.5e+06 tabs:[a 3]]

STACK TRACE:
at fetch (app.js:10)

ADDITIONAL CONTEXT:
map[]

INSTRUCTIONS:
1. The server has provided you with RELEVANT TROUBLESHOOTING INFORMATION from our knowledge base
2. Use this information to identify if this is a known issue with documented solutions
3. If it matches a known issue, adapt the troubleshooting steps to this specific error
4. If it doesn't match any known issue, provide your best analysis based on the error details
5. Be specific and actionable in your recommendations

Please provide:
1. A clear analysis of what went wrong
2. 3-5 specific, actionable steps to fix this error
3. Your confidence level (0-1) in the solution
4. Whether this requires user action or can be automated
5. Estimated time to resolve
6. Error category classification

Format your response as JSON with the following structure:
{
  "analysis": "Clear explanation of the error",
  "suggested_fixes": ["Step 1", "Step 2", "Step 3"],
  "confidence": 0.8,
  "category": "configuration|code|network|permissions|data",
  "estimated_resolution_time": "5 minutes",
  "requires_user_action": true,
  "automated_fix_available": false
})P";

// The report behind kAnalysisPrompt. The members of systemInfo are not in alphabetical order and
// one of its values is a list of mixed types, so the sorting and the formatting both show in the
// prompt.
const char* const kReport = R"J({"prompt":"ignored","error_context":{"type":"network","severity":"high","code":404,
  "message":"fetch failed <&>","details":{"url":"/x"},"stackTrace":"at fetch (app.js:10)",
  "systemInfo":{"tabs":["a",3],"browser":"firefox","memory":2500000},"symptoms":["slow page","retries"]}})J";

TEST_F(RoutesE2E, ErrorAnalysisAndChatAskTheModelWithTheirPrompts) {
  ModelPeers peers;
  useModelPeers(peers);
  // n counts the requests that reach this peer, starting at 1: the structured answer, the fenced
  // one, the plain text for the chat, then the empty analysis. The numbers fit only while every
  // analysis or chat costs exactly one request and refused bodies cost none, which the counts
  // below check.
  peers.cerebras.script([](int n, const testing::RecordedRequest&, testing::Reply& reply) {
    std::string answer = "Look at the proxy settings.";
    if (n == 1) {
      answer = R"({"analysis":"DNS lookup failed","suggested_fixes":["Check DNS",7,"Retry"],"confidence":0.9,)"
               R"("category":"network","requires_user_action":false})";
    } else if (n == 2) {
      answer = "```json\n{\"analysis\":\"fenced\"}\n```";
    } else if (n == 4) {
      answer = R"({"analysis":"","confidence":0.2,"category":"dns"})";
    }
    reply.send(200, {{"Content-Type", "application/json"}}, testing::chatCompletionReply(answer));
  });
  start();
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);

  auto structured = api_.signedCall("POST", "/api/v1/inference/analyze-error", admin, kReport);
  ASSERT_EQ(structured.status, 200) << structured.body;
  // Compared as text, so the order of the members matters too. The 7 among the fixes is dropped,
  // the two members missing from the answer are filled in, and the answer's own false for
  // requires_user_action wins over the default of true.
  EXPECT_EQ(structured.body,
            R"({"analysis":"DNS lookup failed","suggested_fixes":["Check DNS","Retry"],"confidence":0.9,)"
            R"("category":"network","estimated_resolution_time":"5-15 minutes","requires_user_action":false,)"
            R"("automated_fix_available":false})"
            "\n");
  ASSERT_EQ(peers.cerebras.requestCount(), 1u);
  const std::string first = lastMessage(peers.cerebras.requests()[0]);
  const std::string expected =
      firstModelInput("Analyze this error and provide structured suggestions for resolution.", kAnalysisPrompt);
  // One character more than the expected text is compared, so the prompt must end there with a
  // line break. Whatever the service adds after that is left open.
  EXPECT_EQ(first.substr(0, expected.size() + 1), expected + "\n");

  // An answer that is not one JSON object is the analysis as it stands.
  auto raw = body(api_.signedCall("POST", "/api/v1/inference/analyze-error", admin, R"({"error_context":{"type":"code"}})"));
  EXPECT_EQ(raw["analysis"], "```json\n{\"analysis\":\"fenced\"}\n```");
  // For a raw answer the fixes stay null, the confidence is the default 0.7 and the category is
  // the type given in the report.
  EXPECT_TRUE(raw["suggested_fixes"].is_null());
  EXPECT_EQ(raw["confidence"], 0.7);
  EXPECT_EQ(raw["category"], "code");
  EXPECT_TRUE(prog_->waitForLine("Error parsing JSON response: ", 5s));

  auto chat = api_.signedCall("POST", "/api/v1/inference/chat-error", admin,
                        R"({"error_id":"err-42","message":"Why?","error_details":{"status":502,"url":"/a?b=<c>"},)"
                        R"("conversation_history":[{"type":"user","content":"It broke","timestamp":"10:00"},)"
                        R"({"type":"assistant","content":"What broke?","timestamp":"10:01"}]})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  const json::Json reply = body(chat);
  EXPECT_EQ(reply["response"], "Look at the proxy settings.");
  EXPECT_EQ(reply["metadata"]["model"], "error-analysis-assistant");
  EXPECT_EQ(reply["metadata"]["error_id"], "err-42");
  EXPECT_TRUE(parseRFC3339(reply["metadata"].value("timestamp", "")).ok());
  const std::string chatPrompt =
      "You are an AI assistant helping with error resolution for the Orvane application.\n\n"
      "Previous conversation:\n[10:00] user: It broke\n[10:01] assistant: What broke?\n\n\n"
      "User's new question: Why?\nError details:\n{\n  \"status\": 502,\n  \"url\": \"/a?b=\\u003cc\\u003e\"\n}\n\n"
      "INSTRUCTIONS:\n"
      "1. Provide a clear, technical but accessible response to the user's question\n"
      "2. If the question relates to a specific error, explain what might be causing it\n"
      "3. Suggest specific steps the user can take to resolve the issue\n"
      "4. If you need more information to diagnose the problem, ask for it\n"
      "5. If the question is outside the scope of error resolution, politely redirect to relevant documentation\n\n"
      "Please provide a helpful, technical response that addresses their specific question about the error.";
  ASSERT_EQ(peers.cerebras.requestCount(), 3u);
  // The service's one history comes first, then the new prompt as a user turn.
  const std::string sent = lastMessage(peers.cerebras.requests()[2]);
  EXPECT_EQ(sent.substr(0, sent.find('\n')), "Instructions:");
  EXPECT_NE(sent.find("\n[user]: " + chatPrompt + "\n"), std::string::npos) << sent;

  // An empty body and members of the wrong type are refused as a whole. A code may be a number or
  // a string, as the other requests show, but not a boolean.
  for (const char* bad : {"", R"({"error_context":{"symptoms":"one"}})", R"({"error_context":{"code":true}})",
                          R"({"error_context":"x"})"}) {
    auto res = api_.signedCall("POST", "/api/v1/inference/analyze-error", admin, bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "Invalid JSON\n") << bad;
  }
  for (const char* bad : {R"({"conversation_history":[{"timestamp":5}]})", R"({"error_details":[1]})", "7"}) {
    EXPECT_EQ(api_.signedCall("POST", "/api/v1/inference/chat-error", admin, bad).body, "Invalid JSON\n") << bad;
  }
  // None of the refused bodies reached the model, so the next request is number 4 and gets the
  // empty analysis.
  EXPECT_EQ(peers.cerebras.requestCount(), 3u);

  // An empty analysis gets the canned text and fixes; the answer's other members stay.
  auto empty = body(api_.signedCall("POST", "/api/v1/inference/analyze-error", admin,
                              R"({"error_context":{"type":"server","message":"down"}})"));
  // The canned text is chosen by the report's type, "server", and has its message, "down", worked
  // in. The answer brought no fixes, so three canned ones appear, while its confidence of 0.2 and
  // its category "dns" are kept.
  EXPECT_EQ(empty["analysis"],
            "Server error: down. This indicates an issue on the server side. The problem may be temporary - try "
            "again in a few moments. If it persists, check server logs.");
  EXPECT_EQ(empty["suggested_fixes"].size(), 3u);
  EXPECT_EQ(empty["confidence"], 0.2);
  EXPECT_EQ(empty["category"], "dns");
  stop();
}

// The error assistant keeps one conversation per signed-in user at the model; a caller
// without a sign-in is refused before the model is asked. The model peer records every
// prompt: none carries another conversation's text.
TEST_F(RoutesE2E, EachUserHasTheErrorAssistantToThemselves) {
  ModelPeers peers;
  useModelPeers(peers);
  // The answers are numbered in the order in which requests arrive, whoever asks. Each one can
  // therefore be traced to a single turn of a single user.
  peers.cerebras.answerNumbered("assistant answer ");
  start();
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);
  auto created = api_.signedCall("POST", "/api/v1/users", admin,
                                 R"({"username":"erin","email":"erin@example.com","password":"erin-pass-1"})",
                                 api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string erin = api_.signIn("erin", "erin-pass-1");
  // One chat request: who sends it, what it says, and which texts the prompt at the model must and
  // must not contain.
  struct Turn {
    std::string token, message;
    std::vector<std::string> seen, unseen;
  };
  // The two users take turns, so a history shared between them would show at the second turn
  // already. The third turn must hold "quartz" and answer 1, which its own message does not
  // mention, and so proves that the administrator's history was kept; "basalt" and answer 2 belong
  // to erin.
  const std::vector<Turn> turns = {
      {admin, "admin asks about quartz", {"quartz"}, {}},
      {erin, "erin asks about basalt", {"basalt"}, {"quartz", "assistant answer 1"}},
      {admin, "admin follows up", {"quartz", "assistant answer 1", "admin follows up"}, {"basalt", "assistant answer 2"}},
      {erin, "erin follows up", {"basalt", "assistant answer 2", "erin follows up"}, {"quartz", "admin follows up"}},
  };
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    // The message is put into the JSON as it stands, so the texts in `turns` must not contain
    // quotes or backslashes.
    const std::string request = R"({"error_id":"e-1","message":")" + t.message + R"("})";
    auto res = api_.signedCall("POST", "/api/v1/inference/chat-error", t.token, request);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(body(res)["response"], "assistant answer " + std::to_string(i + 1));
    auto sent = peers.cerebras.requests();
    // The peer's list grows over the whole test. Exactly one new request per turn makes sent[i]
    // the prompt of this turn.
    ASSERT_EQ(sent.size(), i + 1);
    for (const auto& text : t.seen) EXPECT_NE(sent[i].body.find(text), std::string::npos) << t.message << ": " << text;
    for (const auto& text : t.unseen) EXPECT_EQ(sent[i].body.find(text), std::string::npos) << t.message << ": " << text;
  }
  auto anonymous = api_.call("POST", "/api/v1/inference/chat-error", R"({"error_id":"e-1","message":"granite"})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Authorization header required\"}\n");
  EXPECT_EQ(peers.cerebras.requests().size(), turns.size());
  stop();
}

TEST_F(RoutesE2E, AFailingModelGivesTheFallbackTexts) {
  ModelPeers peers;
  useModelPeers(peers);
  // All three model services fail, so no answer can come from a second choice. With retries set to
  // 0 in SetUp() the fallback comes without repeated attempts.
  peers.cerebras.fail(500);
  peers.gemini.fail(500);
  peers.deepseek.fail(503);
  start();
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);
  auto analysis = api_.signedCall("POST", "/api/v1/inference/analyze-error", admin,
                            R"({"error_context":{"type":"network","message":"timeout","code":"E1"}})");
  // A failure of the models does not show in the status. The caller gets 200 with canned advice
  // chosen by the report's type, and the log line checked below is where the failure appears.
  ASSERT_EQ(analysis.status, 200);
  EXPECT_EQ(analysis.body,
            R"({"analysis":"Network error detected: timeout. This typically indicates connectivity issues. Check your )"
            R"(internet connection, firewall settings, and ensure the target server is accessible.","suggested_fixes":)"
            R"(["Check network connectivity and retry the operation","Verify authentication credentials and )"
            R"(permissions","Review system logs for additional error details"],"confidence":0.7,"category":"network",)"
            R"("estimated_resolution_time":"5-15 minutes","requires_user_action":true,"automated_fix_available":false})"
            "\n");
  // Lower bounds only: the test requires that these two services were tried, not how often.
  EXPECT_GE(peers.cerebras.requestCount(), 1u);
  EXPECT_GE(peers.deepseek.requestCount(), 1u);
  EXPECT_TRUE(prog_->waitForLine("Error analysis failed or returned empty: ", 5s));
  auto chat = body(api_.signedCall("POST", "/api/v1/inference/chat-error", admin, R"({"error_id":"e","message":"help"})"));
  EXPECT_EQ(chat["response"],
            "I apologize, but I'm having trouble processing your request right now. Please try again or check the "
            "system logs for more information.");
  EXPECT_TRUE(prog_->waitForLine("Error chat failed: ", 5s));
  stop();
}

TEST_F(RoutesE2E, ModelListAndSettingsAcknowledgements) {
  start();
  const std::string admin = api_.signIn("admin", kRoutesAdminPassword);
  // Needs no sign-in. The comparison is with the exact text, so the order of the models within
  // each list is fixed as well.
  EXPECT_EQ(api_.call("GET", "/api/v1/inference/models").body,
            R"({"fallback":["gemini-1.5-flash-latest","deepseek-chat","gemini-1.5-pro-latest"],)"
            R"("primary":["llama-4-scout-17b-16e-instruct","gpt-4","claude-3-sonnet"]})"
            "\n");
  auto moa = api_.signedCall("POST", "/api/v1/inference/moa/anything", admin, R"({"model":"m1"})");
  // The type is taken from the last part of the path and repeated in the message; even "anything"
  // is accepted. Only the body is checked, as the numeric model in the next call shows.
  EXPECT_EQ(moa.body,
            R"({"message":"MOA anything model updated successfully","model":"m1","status":"success","type":"anything"})"
            "\n");
  EXPECT_EQ(api_.signedCall("POST", "/api/v1/inference/moa/primary", admin, R"({"model":1})").body, "Invalid JSON\n");

  // The key is a text that occurs nowhere else in this test, so the search of the program's output
  // at the end can only find it if the program wrote it.
  const std::string key = R"({"provider":"cerebras","apiKey":"csk-secret-value-123"})";
  auto anonymous = api_.call("POST", "/api/v1/settings/api-keys", key);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Authorization header required\"}\n");
  auto saved = api_.signedCall("POST", "/api/v1/settings/api-keys", admin, key);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"message":"API key saved successfully","provider":"cerebras","status":"success"})"
                        "\n");
  EXPECT_TRUE(prog_->waitForLine("API Key saved for provider: cerebras", 5s));
  stop();
  // Searched after stop(), so that what the program writes while shutting down is covered too. The
  // log may name the provider but not the key.
  EXPECT_EQ(prog_->text().find("csk-secret-value-123"), std::string::npos);
}

}  // namespace
}  // namespace orvane::e2e
