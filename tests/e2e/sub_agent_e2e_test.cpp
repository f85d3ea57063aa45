// Black-box tests of the sub-agent routes: the spawn handed to the parent agent's session
// (the test plug-in with tools, its answers from a loopback model peer), and the fixed
// answers of the other routes.
#include <gtest/gtest.h>

#include "api_e2e.h"
#include "platform/text/json.h"
#include "support/model_peers.h"

namespace orvane::e2e {
namespace {

// Drives the sub-agent routes of the running program, with a loopback peer in place of a real
// model. A spawn request is passed on as a message to the agent active under the session
// "agent_p1_session"; that agent asks the peer, and the peer's fixed answer comes back as
// agent_response. The spawn test therefore checks both ends: the reply's exact bytes and, through
// modelSaw, the text that reached the peer. The agent has to be activated under that session
// first, or the spawn answers 503. The other routes give the same answers with no agent active.
constexpr const char* kModelAnswer = "Spawned a helper";

class SubAgentE2E : public ApiE2E {
 protected:
  // The order matters: the environment and the plug-in file must be in place before start(), and
  // signing in needs the running program.
  void SetUp() override {
    ApiE2E::SetUp();
    env_ = modelEnv(env_, peers_);
    peers_.cerebras.answer(kModelAnswer);
    // The file name carries the agent id "p1" and the version "1.0" that the activation call names
    // later.
    writeFile(layout_.appData() + "/plugins/agent_p1_1.0.so",
              readFile(std::string(ZELVIX_FIXTURES) + "/plugin_tools.so"));
    start();
    token_ = signIn("admin", kAdminPassword);
  }

  // Hides the base fixture's call and signs by default; passing false sends the request without
  // the token.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      bool signedIn = true) {
    return signedIn ? api_.signedCall(method, path, token_, body) : api_.call(method, path, body);
  }

  bool modelSaw(const std::string& text) const { return peers_.cerebras.sawInMessages(text); }

  testing::ModelPeers peers_;
  std::string token_;
};

TEST_F(SubAgentE2E, SpawnGoesThroughTheParentSession) {
  const std::string spawn = "/api/v1/agents/p1/sub-agents";
  // The 401 comes although no agent is active yet, so the sign-in is checked before the parent
  // session is looked up.
  EXPECT_EQ(call("POST", spawn, R"({"template":"python"})", false).status, 401);

  // Not activated under "agent_p1_session" yet.
  auto missing = call("POST", spawn, R"({"template":"python"})");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body,
            "{\"config\":null,\"message\":\"Failed to communicate with parent agent: no agent active for session "
            "agent_p1_session\",\"parent_id\":\"p1\",\"status\":\"error\",\"template\":\"python\"}\n");
  EXPECT_TRUE(prog_->waitForLine("Failed to send spawn request to parent agent p1: no agent active for session "
                                 "agent_p1_session",
                                 kWait));

  auto activated = call("POST", "/api/v1/zid/agents/activate",
                        R"({"agentId":"p1","version":"1.0","sessionId":"agent_p1_session"})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  auto spawned = call("POST", spawn, R"({"template":"java","config":{"depth":2,"note":"<a&b>"}})");
  ASSERT_EQ(spawned.status, 201) << spawned.body << prog_->text();
  EXPECT_EQ(spawned.body,
            "{\"agent_response\":\"Spawned a helper\",\"config\":{\"depth\":2,\"note\":\"\\u003ca\\u0026b\\u003e\"},"
            "\"message\":\"Sub-agent spawn request processed by parent agent\",\"parent_id\":\"p1\",\"status\":\"success\","
            "\"template\":\"java\"}\n");
  // The spawn text the parent received, as the compact JSON of its three members.
  EXPECT_TRUE(modelSaw(R"({"action":"spawn_sub_agent","config":{"depth":2,"note":"\u003ca\u0026b\u003e"},"template":"java"})"));
  // Without a configuration the agent sees null and the reply echoes it.
  auto bare = call("POST", spawn, R"({"template":"python"})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_EQ(body(bare)["config"], json::Json());
  EXPECT_TRUE(modelSaw(R"({"action":"spawn_sub_agent","config":null,"template":"python"})"));
  // The list stays empty even after two spawns that succeeded.
  EXPECT_EQ(call("GET", spawn).body, "{\"sub_agents\":[]}\n");

  struct Case {
    std::string body, reply;
  };
  // The template is matched with its case, and a missing one counts as a wrong one. A value of the
  // wrong JSON type, such as a number for the template or an array for the configuration, is
  // answered like text that does not parse.
  const Case refused[] = {
      {R"({"template":"Python"})", "Template must be 'python' or 'java'\n"},
      {R"({})", "Template must be 'python' or 'java'\n"},
      {R"({"template":"java","config":[1]})", "Invalid JSON\n"},
      {R"({"template":7})", "Invalid JSON\n"},
      {"not json", "Invalid JSON\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto res = call("POST", spawn, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(SubAgentE2E, FixedAnswers) {
  const std::string base = "/api/v1/agents/p9/sub-agents";
  // The list, terminal and log routes answer without a sign-in; ending a sub-agent and sending it
  // a command need one.
  EXPECT_EQ(call("GET", base, "", false).body, "{\"sub_agents\":[]}\n");
  EXPECT_TRUE(prog_->waitForLine("Getting sub-agents for parent p9", kWait));
  EXPECT_EQ(call("DELETE", base + "/s7", "", false).status, 401);
  auto ended = call("DELETE", base + "/s7");
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, "{\"message\":\"Sub-agent terminated successfully\"}\n");
  EXPECT_TRUE(prog_->waitForLine("Terminating sub-agent s7 for parent p9", kWait));
  EXPECT_EQ(call("GET", base + "/s7/terminal", "", false).body, "{\"terminal_session\":\"term_s7\"}\n");
  EXPECT_TRUE(prog_->waitForLine("Getting terminal for sub-agent s7 of parent p9", kWait));

  EXPECT_EQ(call("POST", base + "/s7/command", R"({"command":"ls -l"})", false).status, 401);
  auto sent = call("POST", base + "/s7/command", R"({"command":"ls -l"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "{\"message\":\"Command sent successfully\"}\n");
  EXPECT_TRUE(prog_->waitForLine("Sending command 'ls -l' to sub-agent s7 of parent p9", kWait));
  EXPECT_EQ(call("POST", base + "/s7/command", "[").body, "Invalid JSON\n");

  const std::vector<std::string> lines = {"Sub-agent s7 started", "Initializing s7 environment",
                                          "Sub-agent ready for commands", "Processing task...",
                                          "Task completed successfully"};
  struct Case {
    std::string query;
    size_t count;
    std::string logged;
  };
  // An absent, empty or unreadable limit falls back to 100, which shows the whole five lines. In a
  // query a bare + stands for a space, so "+1" is unreadable, while "%2B1" decodes to "+1" and
  // gives 1. A negative limit is logged as sent but yields no lines.
  const Case cases[] = {
      {"", 5, "100"}, {"?limit=", 5, "100"}, {"?limit=10", 5, "10"}, {"?limit=five", 5, "100"},
      {"?limit=5", 5, "5"}, {"?limit=2", 2, "2"}, {"?limit=%2B1", 1, "1"}, {"?limit=+1", 5, "100"}, {"?limit=0", 0, "0"},
      {"?limit=-3", 0, "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call("GET", base + "/s7/logs" + c.query, "", false);
    ASSERT_EQ(res.status, 200);
    auto logs = body(res)["logs"];
    // A limit of 0 must still give an empty array, not null.
    ASSERT_TRUE(logs.is_array()) << res.body;
    ASSERT_EQ(logs.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      // The shortest stamp is the one in UTC: 20 characters ending in Z, two brackets and a space
      // make the 23 checked below.
      const std::string line = logs[i].get<std::string>();
      // "[2026-01-02T03:04:05+01:00] text": whole seconds, local offset.
      ASSERT_GE(line.size(), 23u) << line;
      EXPECT_EQ(line[0], '[');
      EXPECT_EQ(line.substr(line.find("] ") + 2), lines[i]);
      // The first dot must be the start of the "..." in the text, or both searches find nothing; a
      // fraction of a second in the stamp would put a dot earlier.
      EXPECT_EQ(line.find('.'), line.find("...")) << line;
    }
    EXPECT_TRUE(prog_->waitForLine("Getting logs for sub-agent s7 of parent p9 (limit: " + c.logged + ")", kWait));
  }
}

}  // namespace
}  // namespace orvane::e2e
