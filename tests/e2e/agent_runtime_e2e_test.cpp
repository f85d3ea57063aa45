// Black-box tests of the agent runtime over HTTP: the agent-runtime routes with the test
// plug-in with tools and a WebAssembly agent copied into the program's plug-ins folder, the
// language model played by a loopback peer in the Cerebras wire format, and the plug-in
// directory's discovery and import.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "api_e2e.h"
#include "platform/http/client.h"
#include "platform/store/vector_store.h"
#include "platform/text/json.h"
#include "support/loopback_server.h"
#include "support/model_peers.h"
#include "zelvix/fixtures/tool_plugin_prompt.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// One reply holds three tool calls, so a single inference covers a tool that returns a number, one
// that returns an object and one that refuses. The arguments are bare name=value pairs, and the
// last call has none.
constexpr const char* kModelAnswer = "Adding: TOOL_CALL[add](a=2, b=3) then TOOL_CALL[echo](text=hi) TOOL_CALL[fail]()";

// The program with its model addresses on loopback peers and the administrator signed in.
class AgentRuntimeE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    // The peers' settings are laid over the environment that the base set-up has just filled, so
    // this must follow ApiE2E::SetUp. It must also come before start(), which hands env_ to the
    // new process; a change made after that does not reach the program.
    env_ = modelEnv(env_, peers_);
    peers_.cerebras.answer(kModelAnswer);
  }

  std::string plugins() const { return layout_.appData() + "/plugins"; }
  // Copies a built fixture under a name of the test's choosing. The name carries the agent's id
  // and version: the same plugin_tools.so serves as tools 1.0 when stored as agent_tools_1.0.so
  // and as my_tool 2.1 when stored as agent_my_tool_2.1.so.
  void install(const std::string& fixture, const std::string& name) {
    writeFile(plugins() + "/" + name, readFile(std::string(ZELVIX_FIXTURES) + "/" + fixture));
  }

  // Hides the base class's start, which is not virtual, so that tests of this fixture begin with a
  // token. The sign-in comes second because it needs the API port, which the base start waits for.
  void start() {
    ApiE2E::start();
    token_ = signIn("admin", kAdminPassword);
  }

  // A request as the signed-in administrator, or without a token.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      bool signedIn = true, http::Headers headers = {}) {
    if (!signedIn) return api_.call(method, path, body, std::move(headers));
    return api_.signedCall(method, path, token_, body, std::move(headers));
  }
  // The import route also needs a cross-site token.
  http::Response importPlugin(const json::Json& body, bool signedIn = true) {
    // The cross-site token is fetched anew for each import and is sent even when signedIn is
    // false. A refused anonymous import therefore comes from the missing sign-in and not from a
    // missing cross-site token.
    return call("POST", "/api/v1/plugins/import", json::write(body), signedIn, api_.csrf());
  }
  http::Response activate(const std::string& agentId, const std::string& session, bool signedIn = true) {
    // The version is fixed at 1.0, so this helper reaches only agents installed or imported under
    // that version.
    return call("POST", "/api/v1/zid/agents/activate",
                json::write(json::Json{{"agentId", agentId}, {"version", "1.0"}, {"sessionId", session}}), signedIn);
  }
  http::Response infer(const std::string& session, const std::string& input) {
    // No agent id is sent: the session named at activation decides which agent answers.
    return call("POST", "/api/v1/zid/agents/inference",
                json::write(json::Json{{"input", input}, {"sessionId", session}}));
  }

  // True when some request the model peer received carries `prompt` in a message.
  bool modelSaw(const std::string& text) const { return peers_.cerebras.sawInMessages(text); }

  testing::ModelPeers peers_;
  std::string token_;
};

// The steps share one running program and build on one another. Session s1 gathers a conversation
// and a stored value, s2 then joins on the same agent, and s1 is let go before the later checks,
// so moving a step changes what the following ones see.
TEST_F(AgentRuntimeE2E, PluginAgentAnswersThroughTheModelAndRunsItsTools) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  install("agent_full.wasm", "agent_wasmbot_1.0.wasm");
  start();

  // The list shows id and version without the agent_ prefix and the file extension, and puts the
  // native plug-in and the WebAssembly module side by side.
  EXPECT_EQ(call("GET", "/api/v1/zid/agents").body, "{\"agents\":[\"tools_1.0\",\"wasmbot_1.0\"]}\n");
  auto refused = activate("tools", "s1", false);
  EXPECT_EQ(refused.status, 401);
  auto activated = activate("tools", "s1");
  EXPECT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(activated.body,
            "{\"agentId\":\"tools\",\"message\":\"Agent activated successfully\",\"sessionId\":\"s1\",\"status\":\"success\"}\n");
  // Capabilities and schema are asked for without a token and still answer, unlike the activation
  // above. Putting these routes behind the sign-in would break both checks.
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/capabilities?sessionId=s1", "", false).body,
            "{\"supportsStreaming\":false,\"supportsToolCalls\":true,\"supportsReasoning\":true,\"maxContextLength\":8192,"
            "\"supportedParameters\":[\"instruction\",\"use_cot\"]}\n");
  const std::string schemaText = call("GET", "/api/v1/zid/agents/schema?sessionId=s1", "", false).body;
  // The helper takes a response, so the saved text is wrapped in one; the text itself is kept for
  // the exact search below.
  EXPECT_EQ(body({.body = schemaText})["tools"].size(), 3u);
  EXPECT_NE(schemaText.find(
            R"({"name":"add","description":"Adds two numbers","parameters":{"a":{"type":"number","description":"first","required":true},"b":{"type":"number","description":"second","required":true}},"returnType":"number"})"),
            std::string::npos)
      << schemaText;

  auto first = infer("s1", "What is 2 plus 3?");
  ASSERT_EQ(first.status, 200) << first.body << prog_->text();
  auto answer = body(first);
  // The output is the model's text as it came, with the TOOL_CALL markers still in it; results are
  // reported apart from it in toolCalls, in the order of the calls.
  EXPECT_EQ(answer["output"], kModelAnswer);
  ASSERT_EQ(answer["toolCalls"].size(), 3u);
  // Arguments reach the record as strings even when they look like numbers: a=2 is kept as "2".
  // The tool's result keeps its own type, so 2 and 3 give the number 5 and echo gives an object.
  EXPECT_EQ(json::write(answer["toolCalls"][0]["input"]), R"({"a":"2","b":"3"})");
  EXPECT_EQ(answer["toolCalls"][0]["output"], 5);
  EXPECT_EQ(json::write(answer["toolCalls"][1]["output"]), R"({"text":"hi"})");
  // A tool that fails does not fail the inference. The reply keeps status 200, the error text
  // takes the place of the output, and the call still counts among the 3 in tool_calls_executed.
  EXPECT_EQ(answer["toolCalls"][2]["output"], "Error: tool refused the call");
  EXPECT_EQ(answer["reasoning"], "Generated using LLM inference service with agent context");
  EXPECT_EQ(json::write(answer["metadata"]),
            R"({"agent_id":"tools","has_inference_service":true,"session_id":"s1","tool_calls_executed":3})");
  // The prompt the model received: the plug-in's description, the conversation (the current
  // input included) and the input once more.
  const std::string system = testing::kToolPluginSystemPrompt;
  EXPECT_TRUE(modelSaw(system + "\n\nConversation Context:\nuser: What is 2 plus 3?\n\nUser: What is 2 plus 3?\n"));
  ASSERT_EQ(infer("s1", "And 4 plus 4?").status, 200);
  // The second prompt lists both user inputs but not the model's answer in between: the first
  // question is followed directly by the second. The newest input again appears twice, as the last
  // context line and after the final "User:".
  EXPECT_TRUE(modelSaw(system +
                       "\n\nConversation Context:\nuser: What is 2 plus 3?\nuser: And 4 plus 4?\n\nUser: And 4 plus 4?\n"));

  // Memory of any JSON kind goes in and comes back unchanged.
  auto set = call("POST", "/api/v1/zid/agents/memory", R"({"sessionId":"s1","key":"k","value":{"list":[1,true,null]}})");
  EXPECT_EQ(set.body, "{\"message\":\"Memory set successfully\",\"status\":\"success\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/memory?sessionId=s1&key=k").body, "{\"value\":{\"list\":[1,true,null]}}\n");

  // Two sessions on one agent: letting one go leaves the other working.
  ASSERT_EQ(activate("tools", "s2").status, 200);
  auto deactivated = call("POST", "/api/v1/zid/agents/deactivate", R"({"sessionId":"s1"})");
  EXPECT_EQ(deactivated.body,
            "{\"message\":\"Agent deactivated successfully\",\"sessionId\":\"s1\",\"status\":\"success\"}\n");
  EXPECT_EQ(infer("s2", "still there?").status, 200);
  // The value was stored through s1, which is gone by now, and is read through s2. Memory
  // therefore belongs to the agent and outlives the session that wrote it.
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/memory?sessionId=s2&key=k").body, "{\"value\":{\"list\":[1,true,null]}}\n");
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/capabilities?sessionId=s1").body,
            "Failed to get agent capabilities: no agent active for session s1\n");

  // The texts of a session without an agent, and of input the routes refuse.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // A body without a sessionId counts as the empty session, hence the blank before the line end,
  // while the query routes answer 400 when a parameter is missing. Letting go of an unknown
  // session succeeds, so a repeated deactivation does no harm. The text [1] is valid JSON but not
  // an object and is refused as invalid. An unknown agent reports both the .wasm and the .so path,
  // whereas the id ".." is refused as an id with 400.
  const Case cases[] = {
      {"GET", "/api/v1/zid/agents/schema?sessionId=nobody", "", 500,
       "Failed to get agent schema: no agent active for session nobody\n"},
      {"POST", "/api/v1/zid/agents/inference", R"({"input":"hi"})", 500,
       "Failed to process inference: no agent active for session \n"},
      {"POST", "/api/v1/zid/agents/memory", R"({"sessionId":"nobody","key":"k","value":1})", 500,
       "Failed to set agent memory: no agent active for session nobody\n"},
      {"GET", "/api/v1/zid/agents/memory?sessionId=nobody&key=k", "", 500,
       "Failed to get agent memory: no agent active for session nobody\n"},
      {"POST", "/api/v1/zid/agents/deactivate", R"({"sessionId":"nobody"})", 200,
       "{\"message\":\"Agent deactivated successfully\",\"sessionId\":\"nobody\",\"status\":\"success\"}\n"},
      {"GET", "/api/v1/zid/agents/capabilities", "", 400, "sessionId parameter is required\n"},
      {"GET", "/api/v1/zid/agents/memory?sessionId=s2", "", 400, "sessionId and key parameters are required\n"},
      {"POST", "/api/v1/zid/agents/activate", "[1]", 400, "Invalid JSON\n"},
      {"POST", "/api/v1/zid/agents/activate", R"({"agentId":"none","version":"1.0","sessionId":"x"})", 500,
       "Failed to activate agent: failed to load agent (WASM error: WASM file not found: " + plugins() +
           "/agent_none_1.0.wasm, Plugin error: plugin file not found: " + plugins() + "/agent_none_1.0.so)\n"},
      {"POST", "/api/v1/zid/agents/activate", R"({"agentId":"..","version":"1.0","sessionId":"x"})", 400,
       "Failed to activate agent: invalid agent id: \"..\"\n"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.reply) << c.path << " " << c.body;
  }
  // The refusal must also reach the program's own output. That output arrives apart from the HTTP
  // reply, so the check waits for the line.
  EXPECT_TRUE(prog_->waitForLine("Error getting agent schema: no agent active for session nobody", kWait));

  // The WebAssembly agent answers with the host's fixed replies and has no schema or memory.
  ASSERT_EQ(activate("wasmbot", "w").status, 200);
  // The reply has no toolCalls or metadata, unlike that of the native plug-in, and the model's
  // scripted answer does not show in it.
  EXPECT_EQ(infer("w", "hello").body,
            "{\"output\":\"WASM agent response\",\"reasoning\":\"Processed through WebAssembly runtime\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/capabilities?sessionId=w").body,
            "{\"supportsStreaming\":true,\"supportsToolCalls\":true,\"supportsReasoning\":false,\"maxContextLength\":4096,"
            "\"supportedParameters\":null}\n");
  // Session w does have an agent, so the error names the agent instead of saying that none is
  // active. Together with the "nobody" cases above this keeps the two failures apart.
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/schema?sessionId=w").body,
            "Failed to get agent schema: agent wasmbot not found\n");
  EXPECT_EQ(call("GET", "/api/v1/zid/agents/memory?sessionId=w&key=k").body,
            "Failed to get agent memory: agent wasmbot not found\n");
  ASSERT_EQ(call("POST", "/api/v1/zid/agents/deactivate", R"({"sessionId":"w"})").status, 200);
  EXPECT_EQ(infer("w", "hello").body, "Failed to process inference: no agent active for session w\n");
  stop();
}

// A client that gives up on its inference stops it: the model call under way ends, and no
// further attempt is made.
TEST_F(AgentRuntimeE2E, AClientGoingAwayStopsItsInference) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  // The script takes the place of the answer given in SetUp. Its 30 seconds exceed both the
  // client's 1500 ms and the 10 s wait below, so the model's own reply cannot be what ends the
  // inference in time.
  peers_.cerebras.script([](int, const testing::RecordedRequest&, testing::Reply& reply) {
    reply.sleep(30s);  // a model that does not answer
  });
  start();
  ASSERT_EQ(activate("tools", "s").status, 200);
  // The request goes out directly because the shared client waits 30 s and reports a failed
  // exchange as a test failure, while here the time-out is the event under test.
  auto res = http::send(Context::background(),
                        {.method = "POST",
                         .url = "http://127.0.0.1:" + std::to_string(apiPort_) + "/api/v1/zid/agents/inference",
                         .headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                         .body = R"({"sessionId":"s","input":"are you there?"})",
                         .timeout = 1500ms});
  EXPECT_FALSE(res.ok());
  // The clock starts after the client has given up. An error line within 5 s is far earlier than
  // the sleeping model could answer, which shows that the call was cut short; the longer wait of
  // 10 s lets a late line be told from a missing one.
  const auto t0 = std::chrono::steady_clock::now();
  auto line = prog_->waitForLine("Error processing inference: ", 10s);
  ASSERT_TRUE(line) << prog_->text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The message speaks of 3 attempts even though the peer counts one request, so it is the count
  // on the next line, not this text, that shows no retry was sent.
  EXPECT_NE(line->find("inference failed after 3 attempts: "), std::string::npos) << *line;
  EXPECT_EQ(peers_.cerebras.requestCount(), 1u);
  stop();
}

TEST_F(AgentRuntimeE2E, PluginDirectoryDiscoversAndImports) {
  // The id contains an underscore on purpose. The name must be split at its last one, giving
  // my_tool and 2.1; a split at the first would give my and tool_2.1.
  install("plugin_tools.so", "agent_my_tool_2.1.so");
  // Neither the name nor the content of this file fits a plug-in. Discovery still lists it, but
  // without an agentId and as not registered.
  writeFile(plugins() + "/tools.so", "not a plug-in");
  // The source lies outside the plug-ins folder, since a file already inside it is refused as a
  // source in the cases below.
  const std::string source = layout_.root() + "/built.so";
  writeFile(source, readFile(std::string(ZELVIX_FIXTURES) + "/plugin_tools.so"));
  start();

  auto listed = body(call("GET", "/api/v1/plugins/discover", "", false));
  // The checks by index rely on the list being ordered by file name: agent_my_tool_2.1.so comes
  // before tools.so, and after the import agent_imported_1.0.so moves to the front.
  ASSERT_EQ(listed["plugins"].size(), 2u);
  EXPECT_EQ(listed["plugins"][0]["agentId"], "my_tool");
  EXPECT_EQ(listed["plugins"][0]["version"], "2.1");
  EXPECT_EQ(listed["plugins"][0]["isRegistered"], true);
  EXPECT_EQ(listed["plugins"][0]["metadata"]["validationStatus"], "pending");
  EXPECT_EQ(listed["plugins"][1]["fileName"], "tools.so");
  EXPECT_FALSE(listed["plugins"][1].contains("agentId"));
  EXPECT_EQ(listed["plugins"][1]["isRegistered"], false);

  struct Case {
    json::Json body;
    int status;
    std::string reply;
  };
  // A missing file, a folder, the program's own secret, a file from the plug-ins folder and a
  // system file get the same wording, so the reply does not tell whether a path exists or what it
  // holds. A duplicate is judged by id and version together. A malformed id or an empty version is
  // the caller's mistake and gives 400, not 500.
  const Case cases[] = {
      {{{"filePath", layout_.root() + "/none.so"}, {"agentId", "x"}, {"version", "1.0"}}, 500,
       "Failed to import plugin: source plugin file is not an importable plugin: " + layout_.root() + "/none.so\n"},
      {{{"filePath", source}, {"agentId", "my_tool"}, {"version", "2.1"}}, 500,
       "Failed to import plugin: plugin with ID 'my_tool' and version '2.1' already exists\n"},
      {{{"filePath", layout_.root()}, {"agentId", "folder"}, {"version", "1.0"}}, 500,
       "Failed to import plugin: source plugin file is not an importable plugin: " + layout_.root() + "\n"},
      {{{"filePath", layout_.appData() + "/config/jwt_secret"}, {"agentId", "secret"}, {"version", "1.0"}}, 500,
       "Failed to import plugin: source plugin file is not an importable plugin: " + layout_.appData() +
           "/config/jwt_secret\n"},
      {{{"filePath", plugins() + "/agent_my_tool_2.1.so"}, {"agentId", "copy"}, {"version", "1.0"}}, 500,
       "Failed to import plugin: source plugin file is not an importable plugin: " + plugins() +
           "/agent_my_tool_2.1.so\n"},
      {{{"filePath", "/etc/passwd"}, {"agentId", "passwd"}, {"version", "1.0"}}, 500,
       "Failed to import plugin: source plugin file is not an importable plugin: /etc/passwd\n"},
      {{{"filePath", source}, {"agentId", "../escape"}, {"version", "1.0"}}, 400,
       "Failed to import plugin: invalid agent id: \"../escape\"\n"},
      {{{"filePath", source}, {"agentId", "x"}, {"version", ""}}, 400, "filePath, agentId, and version are required\n"},
  };
  for (const auto& c : cases) {
    auto res = importPlugin(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
  }
  EXPECT_EQ(importPlugin({{"filePath", source}, {"agentId", "imported"}, {"version", "1.0"}}, false).status, 401);
  // With no waiting time this looks at the output so far. No refused import, the anonymous one
  // included, may have got as far as creating an agent record.
  EXPECT_FALSE(prog_->waitForLine("Creating agent record for imported plugin", 0s));

  auto imported = importPlugin({{"filePath", source}, {"agentId", "imported"}, {"version", "1.0"}});
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body,
            "{\"agentId\":\"imported\",\"message\":\"Plugin imported successfully\",\"status\":\"success\",\"version\":\"1.0\"}\n");
  auto again = body(call("GET", "/api/v1/plugins/discover", "", false));
  // Two files from before plus the new one: the refused imports left nothing behind in the folder.
  ASSERT_EQ(again["plugins"].size(), 3u);
  EXPECT_EQ(again["plugins"][0]["fileName"], "agent_imported_1.0.so");
  // The record of the imported agent, owner 1, and the imported agent answers.
  auto created = prog_->waitForLine("SUCCESS: Created agent record for imported plugin: imported (ID: ", kWait);
  ASSERT_TRUE(created) << prog_->text();
  const std::string marker = "(ID: ";
  // The id is the 36 characters after the marker. It must be exact, because the stop route and the
  // session name below are both built from it.
  const std::string recordId = created->substr(created->find(marker) + marker.size(), 36);
  auto record = prog_->waitForLine("Agent struct created: ", kWait);
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("Name:imported Collection:Imported Plugins"), std::string::npos) << *record;
  EXPECT_NE(record->find(" Status:active "), std::string::npos) << *record;
  EXPECT_NE(record->find("Capabilities:[plugin_execution] TokenID:0 ContractAddr:0x000... OwnerID:1 "), std::string::npos)
      << *record;
  ASSERT_EQ(activate("imported", "i").status, 200);
  // The agent answers under the id given at import, although its file is a copy of the same
  // plug-in that answers as tools in the first test.
  EXPECT_EQ(body(infer("i", "hi"))["metadata"]["agent_id"], "imported");
  // Stopping the agent record releases the session named after it.
  ASSERT_EQ(activate("imported", "agent_" + recordId).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/agents/" + recordId + "/stop").status, 200);
  EXPECT_EQ(infer("agent_" + recordId, "hi").body,
            "Failed to process inference: no agent active for session agent_" + recordId + "\n");
  EXPECT_EQ(infer("i", "hi").status, 200);  // the other session keeps the agent
  stop();

  // The agent record in the document store, read back once the program has ended.
  auto store = VectorStore::openPersistent(layout_.appData() + "/data/domain.db", true);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // Looked up before the next call, which would create a missing collection and so hide that the
  // program had not made one.
  ASSERT_TRUE((*store)->getCollection("agents"));
  // The embedding function ignores its text, so the word "agent" carries no meaning in the query
  // below. The filter on the collection field is what narrows the result to the one imported
  // record.
  auto agents = (*store)->getOrCreateCollection("agents", [](std::string_view) { return std::vector<float>(384, 1.0f); });
  ASSERT_TRUE(agents.ok());
  auto records = (*agents)->queryAll(Context::background(), "agent", {{"collection", "Imported Plugins"}});
  ASSERT_TRUE(records.ok()) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  const Metadata& m = (*records)[0].metadata;
  EXPECT_EQ(m.at("name"), "imported");
  // The store keeps these numbers as text, so the owner logged as OwnerID:1 is compared with the
  // string "1".
  EXPECT_EQ(m.at("owner_id"), "1");
  EXPECT_EQ(m.at("status"), "idle");  // stopped above
  EXPECT_EQ(m.at("capabilities"), "plugin_execution");
  EXPECT_EQ(m.at("token_id"), "0");
  EXPECT_EQ(m.at("contract_addr"), "0x000...");
}

// An imported WebAssembly module is stored where the WebAssembly loader reads it, so it
// activates and answers as the module it is.
TEST_F(AgentRuntimeE2E, ImportedModuleActivates) {
  const std::string source = layout_.root() + "/agent.wasm";
  writeFile(source, readFile(std::string(ZELVIX_FIXTURES) + "/agent_full.wasm"));
  start();
  auto imported = importPlugin({{"filePath", source}, {"agentId", "wasmimport"}, {"version", "1.0"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The import request has no field for the kind of module, yet the stored name must end in .wasm.
  // Stored as .so, the file would not be at the path where the WebAssembly loader looks.
  EXPECT_TRUE(std::filesystem::exists(plugins() + "/agent_wasmimport_1.0.wasm"));
  EXPECT_FALSE(std::filesystem::exists(plugins() + "/agent_wasmimport_1.0.so"));
  EXPECT_EQ(body(call("GET", "/api/v1/zid/agents", "", false))["agents"], json::Json::array({"wasmimport_1.0"}));

  auto activated = activate("wasmimport", "w");
  ASSERT_EQ(activated.status, 200) << activated.body;
  // The same fixed reply as from a module copied in by hand, so the import route leads to the same
  // runtime.
  EXPECT_EQ(infer("w", "hello").body,
            "{\"output\":\"WASM agent response\",\"reasoning\":\"Processed through WebAssembly runtime\"}\n");
  stop();
}

}  // namespace
}  // namespace orvane::e2e
