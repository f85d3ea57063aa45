// Black-box tests of agent plug-in builds over HTTP (the GUI's road: build, poll the status,
// activate the new plug-in, infer through it; the WebAssembly target; rebuilds; refusals)
// and of start-up's registry of discovered agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "api_e2e.h"
#include "platform/http/client.h"
#include "platform/store/vector_store.h"
#include "platform/text/json.h"
#include "support/model_peers.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

class AgentBuildE2E : public ApiE2E {
 protected:
  std::string plugins() const { return layout_.appData() + "/plugins"; }
  std::string registryFolder() const { return layout_.appData() + "/data/domain.db"; }
  std::string dockerLog() const { return layout_.root() + "/docker.log"; }

  // The record `id` of the registry in `folder`, read once the program has ended.
  static json::Json registryRecord(const std::string& folder, const std::string& id) {
    auto store = VectorStore::openPersistent(folder, false);
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return nullptr;
    auto agents = (*store)->getOrCreateCollection("zid_agents", [](std::string_view) { return std::vector<float>(384, 1.0f); });
    EXPECT_TRUE(agents.ok());
    auto doc = (*agents)->getByID(Context::background(), id);
    EXPECT_TRUE(doc.ok()) << id << ": " << doc.error().message();
    if (!doc.ok()) return nullptr;
    return json::parse(doc->content).valueOr(nullptr);
  }

#if defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
  // The program with the shipped templates in its working folder, the agent SDK of the build
  // tree, the model on a loopback peer and the administrator signed in.
  void startBuilder() {
    std::filesystem::create_directories(layout_.work() + "/agent");
    std::filesystem::copy(AGENT_TEMPLATES_DIR, layout_.work() + "/agent/templates",
                          std::filesystem::copy_options::recursive);
    setEnv(env_, "ORVANE_AGENT_SDK_DIR", std::string(AGENT_SDK_DIR));
    useStandIns();
    start();
    token_ = signIn("admin", kAdminPassword);
  }
#endif

  // A built agent's environment defaults to a container: a stand-in docker that logs its
  // arguments and names a container when one is created; the model on a loopback peer.
  void useStandIns() {
    writeFile(layout_.fakeBin() + "/docker", "#!/bin/sh\necho \"$@\" >> '" + dockerLog() +
                                                 "'\n[ \"$1\" = create ] && echo c0ffee42\nexit 0\n");
    std::filesystem::permissions(layout_.fakeBin() + "/docker", std::filesystem::perms::owner_all);
    setEnv(env_, "PATH", layout_.fakeBin() + ":/usr/bin:/bin");
    env_ = modelEnv(env_, peers_);
  }

  // A line of the builder's progress on standard output.
  bool printed(std::string_view line) { return prog_->waitForLine(line, kWait, testing::Program::Stream::Out).has_value(); }

  // A build or rebuild as the GUI sends it: signed in, with a cross-site token; a compile
  // may take longer than the shared client waits.
  Result<http::Response> send(const Context& ctx, const std::string& path, const std::string& body, bool signedIn) {
    http::Headers headers = api_.csrf();
    headers.emplace_back("X-Forwarded-For", "203.0.113." + std::to_string(++clients_ % 250));
    headers.emplace_back("Content-Type", "application/json");
    if (signedIn) headers.emplace_back("Authorization", "Bearer " + token_);
    return http::send(ctx, {.method = "POST",
                            .url = "http://127.0.0.1:" + std::to_string(apiPort_) + path,
                            .headers = std::move(headers),
                            .body = body,
                            .timeout = 300s});
  }
  http::Response post(const std::string& path, const std::string& body, bool signedIn = true) {
    auto res = send(Context::background(), path, body, signedIn);
    EXPECT_TRUE(res.ok()) << path << ": " << res.error().message();
    return res.ok() ? *res : http::Response{};
  }
  static std::string buildBody(const json::Json& config) {
    return json::write(json::Json{{"template_id", "default"}, {"config", config}});
  }
  http::Response build(const std::string& id, const json::Json& config) {
    return post("/api/v1/agents/" + id + "/build", buildBody(config));
  }
  json::Json status(const std::string& id) { return body(call("GET", "/api/v1/agents/" + id + "/build"))["build_status"]; }

  http::Response activate(const std::string& agentId, const std::string& session) {
    return signedCall("POST", "/api/v1/zid/agents/activate",
                      token_, json::write(json::Json{{"agentId", agentId}, {"version", "1.0"}, {"sessionId", session}}));
  }
  http::Response deactivate(const std::string& session) {
    return signedCall("POST", "/api/v1/zid/agents/deactivate", token_, json::write(json::Json{{"sessionId", session}}));
  }
  http::Response infer(const std::string& session, const std::string& input) {
    return signedCall("POST", "/api/v1/zid/agents/inference", token_,
                      json::write(json::Json{{"input", input}, {"sessionId", session}}));
  }

  // The configuration the GUI's agent dialog posts.
  static json::Json guiConfig(const std::string& id, const std::string& target, const std::string& instruction) {
    return json::Json{{"agent_name", id},
                      {"agent_description", "Built over the API"},
                      {"model", "llama-4-scout-17b-16e-instruct"},
                      {"instruction", instruction},
                      {"agent_type", "assistant"},
                      {"build_target", target},
                      {"capabilities", json::Json::array({"General Purpose"})},
                      {"target_types", json::Json::array({"application"})},
                      {"api_keys", json::Json{{"openai", "sk-gui-key-never-stored-4711"}}}};
  }

  testing::ModelPeers peers_;
  std::string token_;
  int clients_ = 0;
};

#ifdef ZELVIX_FIXTURES
// Start-up records every plug-in of the plug-ins folder in its own registry, a folder inside
// the document store's folder.
TEST_F(AgentBuildE2E, StartUpRecordsDiscoveredPlugins) {
  writeFile(plugins() + "/agent_tools_1.0.so", readFile(std::string(ZELVIX_FIXTURES) + "/plugin_tools.so"));
  start();
  ASSERT_TRUE(prog_->waitForLine("Syncing discovered agents to registry...", kWait)) << prog_->text();
  ASSERT_TRUE(prog_->waitForLine("Discovered agents synced successfully", kWait)) << prog_->text();
  stop();

  auto record = registryRecord(registryFolder() + "/agent_registry.db", "tools_1.0");
  EXPECT_EQ(record["agent_type"], "discovered");
  EXPECT_EQ(record["name"], "tools");
  EXPECT_EQ(record["file_type"], ".so");
}
#endif

#if defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
// The GUI's road: a build with the dialog's configuration, the status it polls, the new
// plug-in activated and answering through the model; an instruction that looks like code
// stays a text; a rebuild replaces the plug-in.
TEST_F(AgentBuildE2E, GuiRoadBuildsAPluginThatAnswersAndRebuildsIt) {
  const std::string marker = layout_.root() + "/pwned";
  const std::string instruction = "Help out.\"); system(\"touch " + marker + "\"); //";
  peers_.cerebras.answer("Embedding it: TOOL_CALL[deterministic_embedding](text=hi)");
  startBuilder();

  EXPECT_EQ(status("helper1")["status"], "not_built");
  auto built = build("helper1", guiConfig("helper1", "plugin", instruction));
  ASSERT_EQ(built.status, 200) << built.body << prog_->text();
  EXPECT_EQ(built.body, R"({"build_id":"helper1","message":"Agent plugin build started","plugin_path":"helper1"})"
                        "\n");
  const std::string pluginPath = plugins() + "/agent_helper1_1.0.so";
  EXPECT_EQ(json::write(status("helper1")),
            R"({"agent_id":"helper1","message":"Agent plugin built successfully","plugin_path":")" + pluginPath +
                R"(","progress":100,"status":"success"})");
  for (const char* line : {"Agent helper1 build status: building (10%) - Validating configuration",
                           "Agent helper1 build status: building (80%) - Registering agent configuration",
                           "Agent helper1 build status: completed (100%) - Agent build completed successfully",
                           "Agent helper1 build log: Agent helper1 built successfully at "}) {
    EXPECT_TRUE(printed(line)) << line;
  }

  // The program runs on its own copy of the C++ library; the plug-in brings the shared one,
  // and the two work side by side.
  EXPECT_FALSE(mapsLibrary(prog_->pid(), "libstdc++.so.6"));
  EXPECT_FALSE(mapsLibrary(prog_->pid(), "libfmt.so"));
  auto activated = activate("helper1", "s1");
  ASSERT_EQ(activated.status, 200) << activated.body << prog_->text();
  EXPECT_TRUE(mapsLibrary(prog_->pid(), "libstdc++.so.6"));
  auto answered = infer("s1", "Embed hi");
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto answer = body(answered);
  EXPECT_EQ(answer["output"], "Embedding it: TOOL_CALL[deterministic_embedding](text=hi)");
  ASSERT_EQ(answer["toolCalls"].size(), 1u) << answered.body;
  EXPECT_TRUE(answer["toolCalls"][0]["output"].is_array()) << answered.body;
  EXPECT_TRUE(peers_.cerebras.sawInMessages("- deterministic_embedding: "));

  // The instruction that looks like code compiled as a text: nothing ran it.
  EXPECT_FALSE(std::filesystem::exists(marker));

  const auto before = std::filesystem::last_write_time(pluginPath);
  auto rebuilt = post("/api/v1/agents/helper1/rebuild", "");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(rebuilt.body, R"({"build_id":"helper1","message":"Agent plugin rebuild started"})"
                          "\n");
  EXPECT_NE(std::filesystem::last_write_time(pluginPath), before);
  EXPECT_EQ(status("helper1")["plugin_path"], pluginPath);
  EXPECT_FALSE(std::filesystem::exists(marker));
  stop();

  // The registry keeps the configuration, the build target and the GUI's extra members, and
  // no API key.
  auto record = registryRecord(registryFolder(), "helper1");
  EXPECT_EQ(record["instruction"], instruction);
  EXPECT_EQ(record["plugin_path"], pluginPath);
  EXPECT_EQ(record["build_target"], "plugin");
  EXPECT_EQ(record["capabilities"], json::Json::array({"General Purpose"})) << "the rebuild keeps the build's members";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(registryFolder())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(readFile(entry.path()).find("sk-gui-key"), std::string::npos) << entry.path();
    }
  }
}

// A rebuild makes the plug-in the build made, every setting of the build included: an agent
// built to run its commands as processes still does after its rebuild, where no container
// engine is at hand.
TEST_F(AgentBuildE2E, ARebuildKeepsTheBuildsSettings) {
  peers_.cerebras.answer("Answered by the process agent.");
  startBuilder();
  // No container engine: the container tool fails whatever it is asked.
  writeFile(layout_.fakeBin() + "/docker", "#!/bin/sh\necho \"$@\" >> '" + dockerLog() +
                                               "'\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  json::Json config = guiConfig("procagent", "plugin", "Help out.");
  config["tee"] = json::Json{{"isolationLevel", "process"}};
  config["version"] = "1.0";
  ASSERT_EQ(build("procagent", config).status, 200) << prog_->text();
  auto first = activate("procagent", "before");
  ASSERT_EQ(first.status, 200) << first.body;
  auto answered = infer("before", "hello");
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(deactivate("before").status, 200);

  auto rebuilt = post("/api/v1/agents/procagent/rebuild", "");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  auto second = activate("procagent", "after");
  ASSERT_EQ(second.status, 200) << second.body;
  // The same answer, but for the session it names.
  auto again = body(infer("after", "hello"));
  again["metadata"]["session_id"] = "before";
  EXPECT_EQ(again, body(answered));
  stop();

  EXPECT_FALSE(std::filesystem::exists(dockerLog())) << readFile(dockerLog());
  auto record = registryRecord(registryFolder(), "procagent");
  EXPECT_EQ(record["tee"], (json::Json{{"isolationLevel", "process"}})) << record.dump();
  EXPECT_EQ(record["version"], "1.0");
}

// The program as the build lays it out, the agent SDK and the template files beside it,
// started from a working folder that holds neither: it builds an agent that activates.
TEST_F(AgentBuildE2E, StartedFromAnotherFolderBuildsAndActivatesAnAgent) {
  const std::string programDir = std::filesystem::path(ORVANE_BINARY).parent_path().string();
  ASSERT_TRUE(std::filesystem::exists(programDir + "/agent/templates/main.cpp.template")) << programDir;
  ASSERT_FALSE(std::filesystem::exists(layout_.work() + "/agent"));
  useStandIns();
  testing::Program::Options opts;
  opts.path = ORVANE_BINARY;
  opts.args = {"-production"};
  opts.dir = layout_.work();
  opts.env = env_;
  prog_ = testing::Program::start(opts);
  ASSERT_TRUE(prog_);
  ASSERT_TRUE(prog_->waitForLine("Starting Simple API server on", kWait)) << prog_->text();
  ASSERT_TRUE(waitListening(apiPort_, kWait)) << prog_->text();
  EXPECT_TRUE(prog_->waitForLine("Copying templates from " + programDir + "/agent/templates to ", kWait)) << prog_->text();
  token_ = signIn("admin", kAdminPassword);

  auto built = build("elsewhere", guiConfig("elsewhere", "plugin", "Help out."));
  ASSERT_EQ(built.status, 200) << built.body << prog_->text();
  EXPECT_EQ(status("elsewhere")["status"], "success");
  auto activated = activate("elsewhere", "s-elsewhere");
  EXPECT_EQ(activated.status, 200) << activated.body << prog_->text();
  stop();
}

// A build is not its client's: a client that leaves while the compiler runs leaves the build
// to run to its end, and the build-status route then reports the plug-in built.
TEST_F(AgentBuildE2E, ABuildFinishesAfterItsClientLeaves) {
  // A compiler that takes its time, so that the client surely leaves while it runs.
  const std::string slow = layout_.root() + "/slow-c++";
  writeFile(slow, "#!/bin/sh\nsleep 2\nexec c++ \"$@\"\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  setEnv(env_, "ORVANE_CXX", slow);
  startBuilder();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::optional<Result<http::Response>> left;
  std::thread client([&, ctx = ctx] {
    left = send(ctx, "/api/v1/agents/leaver/build", buildBody(guiConfig("leaver", "plugin", "Help.")), true);
  });
  const bool compiling = printed("Agent leaver build status: building (70%) - Compiling C++ plugin");
  std::this_thread::sleep_for(300ms);
  cancel();
  client.join();
  ASSERT_TRUE(compiling) << prog_->text();
  ASSERT_TRUE(left.has_value());
  ASSERT_FALSE(left->ok()) << "the build answered before its client left: " << (*left)->body;

  json::Json built;
  for (int i = 0; i < 240; ++i) {
    built = status("leaver");
    if (built["status"] == "success") break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(built["status"], "success") << built.dump() << prog_->text();
  EXPECT_EQ(built["plugin_path"], plugins() + "/agent_leaver_1.0.so");
  EXPECT_TRUE(printed("Agent leaver build status: completed (100%) - Agent build completed successfully"));
  EXPECT_EQ(prog_->text().find("context canceled"), std::string::npos) << prog_->text();
  auto activated = activate("leaver", "s-leaver");
  EXPECT_EQ(activated.status, 200) << activated.body;
  stop();
}

// The compiler of a build that the program's death cuts short ends with the program: after
// the next start's clean-up no compiler (nor anything it started) runs on, and nothing
// writes a temporary output into the plug-ins folder again.
TEST_F(AgentBuildE2E, AKilledBuildsCompilerEndsWithTheProgram) {
  // A compiler whose own child writes the output once told to, as a linker would.
  const std::string root = layout_.root();
  const std::string compiler = root + "/held-c++";
  writeFile(compiler, "#!/bin/sh\nout=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                      "echo $$ > '" + root + "/compiler.pid'\n"
                      "( while [ ! -f '" + root + "/go' ]; do sleep 0.05; done; echo late > \"$out\" ) &\n"
                      "echo $! > '" + root + "/writer.pid'\nwait\n");
  std::filesystem::permissions(compiler, std::filesystem::perms::owner_all);
  setEnv(env_, "ORVANE_CXX", compiler);
  startBuilder();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread client([&, ctx = ctx] {
    (void)send(ctx, "/api/v1/agents/cut/build", buildBody(guiConfig("cut", "plugin", "Help.")), true);
  });
  auto pidIn = [](const std::string& path) -> pid_t {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      const std::string text = std::filesystem::exists(path) ? readFile(path) : "";
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  };
  const pid_t held = pidIn(root + "/compiler.pid"), writer = pidIn(root + "/writer.pid");
  prog_->signal(SIGKILL);
  (void)prog_->waitExit(kWait);
  cancel();
  client.join();
  ASSERT_GT(held, 0) << prog_->text();
  ASSERT_GT(writer, 0);

  start();
  ASSERT_TRUE(prog_->waitForLine("Removed left-over build output: " + plugins() + "/.agent_cut_1.0.so.tmp.", kWait))
      << prog_->text();
  auto gone = [](pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
      const std::string text = std::filesystem::exists(stat) ? readFile(stat) : "";
      const auto close = text.rfind(')');
      if (text.empty() || (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z')) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  const bool compilerGone = gone(held), writerGone = gone(writer);
  EXPECT_TRUE(compilerGone) << "the compiler outlived the program";
  EXPECT_TRUE(writerGone) << "the compiler's own child outlived the program";
  if (!writerGone) ::kill(writer, SIGKILL);
  if (!compilerGone) ::kill(held, SIGKILL);
  // Told to write now, nothing is left that could.
  writeFile(root + "/go", "");
  for (const auto& entry : std::filesystem::directory_iterator(plugins())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
  stop();
}

// The WebAssembly target gives a module that activates and answers with the host's fixed
// reply, and its rebuild gives a module again.
TEST_F(AgentBuildE2E, WebAssemblyTargetBuildsAModuleAndRebuildsOne) {
  const std::string marker = layout_.root() + "/pwned";
  const std::string instruction = "Answer briefly.\"); system(\"touch " + marker + "\"); //";
  startBuilder();
  auto built = build("wasmhelper", guiConfig("wasmhelper", "wasm", instruction));
  ASSERT_EQ(built.status, 200) << built.body << prog_->text();
  const std::string modulePath = plugins() + "/agent_wasmhelper_1.0.wasm";
  EXPECT_EQ(status("wasmhelper")["plugin_path"], modulePath);
  EXPECT_TRUE(printed("Agent wasmhelper build status: building (70%) - Compiling WebAssembly"));
  const std::string module = readFile(modulePath);
  ASSERT_EQ(module.substr(0, 4), std::string("\0asm", 4));
  // The module keeps its instruction as one text, byte for byte.
  EXPECT_NE(module.find(instruction), std::string::npos);

  auto activated = activate("wasmhelper", "w");
  ASSERT_EQ(activated.status, 200) << activated.body << prog_->text();
  EXPECT_EQ(infer("w", "hello").body,
            "{\"output\":\"WASM agent response\",\"reasoning\":\"Processed through WebAssembly runtime\"}\n");

  auto rebuilt = post("/api/v1/agents/wasmhelper/rebuild", "");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(status("wasmhelper")["plugin_path"], modulePath);
  EXPECT_FALSE(std::filesystem::exists(plugins() + "/agent_wasmhelper_1.0.so"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  stop();
}

// Refusals before any compile: sign-in, the body, the agent id, and configurations that
// the builder's check refuses (status "failed" at progress 0, nothing registered).
TEST_F(AgentBuildE2E, RefusedAndInvalidBuildsLeaveNothingBuilt) {
  startBuilder();
  struct Case {
    std::string path, body;
    bool signedIn;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"/api/v1/agents/x/build", R"({"config":{}})", false, 401, ""},
      {"/api/v1/agents/x/rebuild", "", false, 401, ""},
      {"/api/v1/agents/x/build", "", true, 400, "Invalid JSON\n"},
      {"/api/v1/agents/x/build", R"({"template_id":5})", true, 400, "Invalid JSON\n"},
      {"/api/v1/agents/x/build", R"({"config":[1]})", true, 400, "Invalid JSON\n"},
      {"/api/v1/agents/a%20b/build", R"({"config":{}})", true, 400,
       "Failed to build agent plugin: invalid agent id: \"a b\"\n"},
      {"/api/v1/agents/x/build", R"({"config":{"agent_name":"","agent_type":""}})", true, 500,
       "Failed to build agent plugin: configuration validation failed: "
       "[{config agent name is required 0 0} {config agent type is required 0 0}]\n"},
      {"/api/v1/agents/y/build", R"({"config":{"agent_name":"my agent","model":"GPT-4"}})", true, 500,
       "Failed to build agent plugin: configuration validation failed: [{config agent name must contain only "
       "alphanumeric characters and underscores 0 0} {config unsupported model: GPT-4 0 0}]\n"},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body, c.signedIn);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.path << " " << c.body;
    }
  }
  EXPECT_TRUE(printed("Agent x build status: failed (0%) - Configuration validation failed: 2 errors"));
  EXPECT_TRUE(prog_->waitForLine("Error building agent plugin: configuration validation failed: ", kWait));
  for (const char* id : {"x", "y"}) {
    EXPECT_EQ(json::write(status(id)), std::string(R"({"agent_id":")") + id +
                                           R"(","message":"Agent plugin has not been built yet","progress":0,"status":"not_built"})");
  }
  auto rebuild = post("/api/v1/agents/x/rebuild", "");
  EXPECT_EQ(rebuild.status, 500);
  EXPECT_EQ(rebuild.body.rfind("Failed to rebuild agent plugin: failed to get agent configuration: failed to get agent: "
                               "failed to retrieve agent: ",
                               0),
            0u)
      << rebuild.body;
  EXPECT_FALSE(std::filesystem::exists(plugins() + "/agent_x_1.0.so"));
  stop();
}
#endif

}  // namespace
}  // namespace orvane::e2e
