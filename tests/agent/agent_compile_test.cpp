// The compile step: the shipped templates built into a shared object that the runtime's
// loader loads and into a WebAssembly module that its WebAssembly loader loads, the output
// checks, and the metadata file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "agent/agent_builder.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "support/loopback_server.h"
#include "support/process_list.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/loader/agent_plugin_loader.h"
#include "zelvix/wasm/agent_wasm_loader.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

// A stand-in `python` for the base's inference script: it keeps its arguments (NUL-separated)
// in python.args beside itself and answers with a fixed response.
constexpr const char* kPython = R"(#!/bin/sh
printf '%s\0' "$@" > "$(dirname "$0")/python.args"
printf '{"output":"stand-in answer"}'
)";

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ORVANE_AGENT_SDK_DIR", AGENT_SDK_DIR);
    env.set("TMPDIR", dir.path());
    auto registry = AgentRegistry::open(dir.file("registry"));
    ASSERT_TRUE(registry.ok()) << registry.error().message();
    ASSERT_FALSE(fs::makeDirs(dir.file("plugins")));
    builder = std::make_shared<AgentBuilder>(AgentBuilder::Key{}, *registry, AGENT_TEMPLATES_DIR, dir.file("plugins"));
  }

  // Names in the plug-ins folder, and whether a build folder is left in the temporary area.
  std::vector<std::string> plugins() { return *fs::listDir(dir.file("plugins")); }
  bool buildFolderLeft(const std::string& id) {
    const auto names = fs::listDir(dir.path());
    for (const auto& name : *names) {
      if (name.starts_with("agent_build_" + id)) return true;
    }
    return false;
  }

  // A stand-in compiler that never finishes: it waits for a "sleep <marker>" of its own. The
  // sleep's command line as /proc holds it (arguments separated by NUL).
  std::string useHangingCompiler(const std::string& marker) {
    const std::string fake = dir.file("hung-cxx");
    EXPECT_FALSE(fs::writeFile(fake, "#!/bin/sh\nsleep " + marker + " &\nwait\n", 0755));
    env.set("ORVANE_CXX", fake);
    return std::string("sleep") + '\0' + marker;
  }
  // True once no process of that command line runs (a killed one may take a moment to end).
  static bool ended(const std::string& commandLine) {
    for (int i = 0; i < 200 && !testing::processesNaming(commandLine).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::processesNaming(commandLine).empty();
  }

  TempDir dir;
  testing::ScopedEnv env;
  std::shared_ptr<AgentBuilder> builder;
};

// The hostile instruction stays a literal: the plug-in compiles, loads and hands it to the
// inference script unchanged, and the command inside never runs.
TEST_F(CompileTest, SharedObjectFromShippedTemplatesLoadsAndCarriesTheAgent) {
  const std::string marker = dir.file("x");
  const std::string instruction = "\"); system(\"touch " + marker + "\"); //\nsecond line */ ?\?/ \\";
  AgentConfig config;
  config.AgentID = "so-agent.1";
  config.Name = "Shared_Agent";
  config.AgentType = "assistant";
  config.Model = "gpt-4";
  config.Instruction = instruction;
  // A text keeps every character, a NUL character among them.
  config.Description = std::string("two\0parts \\000", 14);
  config.SubAgents = {"helper-1"};
  // The custom tool posts its arguments to its endpoint and answers with the reply.
  testing::LoopbackServer endpoint([](const testing::RecordedRequest&, testing::Reply& reply) {
    reply.send(200, {{"Content-Type", "application/json"}}, R"({"found":["a","b"]})");
  });
  config.CustomTools = {Tool{"lookup", "looks \"things\" up", endpoint.url() + "/lookup?x=1", std::nullopt}};
  config.ExtraParams = AnyMap{{"tee", json::Json{{"isolationLevel", "process"}}}, {"version", "3.2"}};
  auto built = builder->buildPluginFromTemplates(config);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, dir.file("plugins/agent_so-agent.1_1.0.so"));
  EXPECT_EQ(plugins(), (std::vector<std::string>{"agent_so-agent.1_1.0.so", "agent_so-agent.1_1.0.so.meta"}));
  EXPECT_FALSE(buildFolderLeft("so-agent.1"));

  // The metadata file: sorted keys, two-space indent, mode 0644.
  const std::string meta = *fs::readFile(*built + ".meta");
  auto parsed = json::parse(meta);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::writeIndented(*parsed), meta);
  EXPECT_EQ((*parsed)["agent_id"], "so-agent.1");
  EXPECT_EQ((*parsed)["agent_name"], "Shared_Agent");
  EXPECT_EQ((*parsed)["builder_version"], "1.0");
  EXPECT_EQ((*parsed)["version"], "3.2");
  EXPECT_EQ((*parsed)["file_mode"], "-rwxr-xr-x");
  struct stat st {};
  ASSERT_EQ(::stat(built->c_str(), &st), 0);
  EXPECT_EQ((*parsed)["file_size"], static_cast<int64_t>(st.st_size));
  ASSERT_EQ(::stat((*built + ".meta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The record is the plug-in's one symbol of its own; the SDK's stay hidden.
  auto nm = runProcess(Context::background(), ProcessOptions{.argv = {"nm", "-D", "--defined-only", *built}});
  ASSERT_TRUE(nm.ok());
  std::vector<std::string> exported;
  for (const auto& line : text::split(nm->out, "\n")) {
    // (the linker's own markers, "_end" and the like, left aside)
    const auto fields = text::split(line, " ");
    if (fields.size() == 3 && !fields[2].starts_with("_")) exported.push_back(fields[2]);
  }
  EXPECT_EQ(exported, std::vector<std::string>{"Plugin"}) << nm->out;

  zelvix::AgentPluginLoader loader(dir.file("plugins"));
  auto agent = loader.LoadPlugin("so-agent.1", "1.0");
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  auto info = (*agent)->GetTEEInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["agent"]["name"], "Shared_Agent");
  EXPECT_EQ((*info)["agent"]["version"], "3.2");
  EXPECT_EQ((*info)["agent"]["description"], config.Description);
  EXPECT_EQ((*info)["sub_agents"], json::Json::array({"helper-1"}));
  auto schema = (*agent)->GetSchema();
  ASSERT_TRUE(schema.has_value());
  std::vector<std::string> tools;
  ASSERT_TRUE(schema->Tools.has_value());
  for (const auto& t : *schema->Tools) tools.push_back(t.Name);
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"deterministic_embedding", "lookup"}));

  const std::string bin = dir.file("bin");
  ASSERT_FALSE(fs::makeDirs(bin));
  ASSERT_FALSE(fs::writeFile(bin + "/python", kPython, 0755));
  env.set("PATH", bin + ":" + std::getenv("PATH"));
  ASSERT_FALSE((*agent)->Start());
  zelvix::InferenceRequest request;
  request.Input = "hello";
  auto answer = (*agent)->ProcessInference(Context::background(), request);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Output, "stand-in answer");
  EXPECT_EQ(answer->Metadata["agent_name"], "Shared_Agent");
  EXPECT_EQ(answer->Metadata["agent_id"], "so-agent.1");
  auto args = text::split(*fs::readFile(bin + "/python.args"), std::string("\0", 1));
  ASSERT_GE(args.size(), 3u);
  auto payload = json::parse(args[2]);
  ASSERT_TRUE(payload.ok()) << args[2];
  EXPECT_EQ((*payload)["messages"][0]["role"], "system");
  EXPECT_EQ((*payload)["messages"][0]["content"], instruction);
  EXPECT_EQ((*payload)["model"], "gpt-4");
  EXPECT_EQ((*payload)["provider"], "openai");
  EXPECT_EQ((*payload)["api_key_variable"], "OPENAI_API_KEY");
  EXPECT_FALSE(fs::exists(marker));

  auto found = (*agent)->CallTool(Context::background(), "lookup", AnyMap{{"q", "it's \"here\""}});
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, json::Json::parse(R"({"found":["a","b"]})"));
  ASSERT_TRUE(endpoint.waitForRequests(1));
  EXPECT_EQ(endpoint.requests()[0].method, "POST");
  EXPECT_EQ(endpoint.requests()[0].target, "/lookup?x=1");
  EXPECT_EQ(endpoint.requests()[0].header("content-type"), "application/json");
  EXPECT_EQ(json::Json::parse(endpoint.requests()[0].body), json::Json::parse(R"({"q":"it's \"here\""})"));

  auto embedding = (*agent)->CallTool(Context::background(), "deterministic_embedding", AnyMap{{"text", "abc"}});
  ASSERT_TRUE(embedding.ok()) << embedding.error().message();
  ASSERT_EQ(embedding->size(), 384u);
  // component k = ((k + h) % 1000) / 1000, h the 31-multiplier hash of the bytes
  const uint64_t h = ((uint64_t{'a'} * 31) + 'b') * 31 + 'c';
  for (size_t k : {size_t{0}, size_t{1}, size_t{383}}) {
    EXPECT_EQ((*embedding)[k], static_cast<double>((k + h) % 1000) / 1000.0) << k;
  }

  // The agent's own steps counted each inference and tool call; stopping starts them again.
  info = (*agent)->GetTEEInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["monitoring"], json::Json::parse(R"({"agent_id":"so-agent.1",
      "inference":{"calls":1,"failures":0}, "tool:lookup":{"calls":1,"failures":0},
      "tool:deterministic_embedding":{"calls":1,"failures":0}})"));
  ASSERT_FALSE((*agent)->Stop());
  info = (*agent)->GetTEEInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["monitoring"], json::Json::parse(R"({"agent_id":"so-agent.1"})"));
}

// The plug-in's self-test runs before the base starts: its failure, with the plug-in's own
// words around it, stops the load.
// The link reads the SDK's share of the templates' plug-ins ahead of the SDK's library when
// the SDK has it; an SDK without it builds the same plug-in from its library alone.
TEST_F(CompileTest, TheLinkTakesTheSdkShareOfTheTemplatesWhereTheSdkHasIt) {
  // The real compiler, behind a script that keeps its arguments (one a line).
  const std::string cxx = dir.file("recording-cxx"), args = dir.file("cxx.args");
  ASSERT_FALSE(fs::writeFile(cxx, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args + "\nexec c++ \"$@\"\n", 0755));
  env.set("ORVANE_CXX", cxx);
  const std::string sdk = AGENT_SDK_DIR;
  const std::string share = sdk + "/lib/liborvane_agent_parts.a", library = sdk + "/lib/liborvane_agent_sdk.a";
  ASSERT_TRUE(fs::exists(share));

  auto build = [&](const std::string& id) -> std::vector<std::string> {
    AgentConfig config;
    config.AgentID = id;
    config.Name = "Linked_Agent";
    config.AgentType = "assistant";
    auto built = builder->buildPluginFromTemplates(config);
    EXPECT_TRUE(built.ok()) << built.error().message();
    zelvix::AgentPluginLoader loader(dir.file("plugins"));
    auto agent = loader.LoadPlugin(id, "1.0");
    EXPECT_TRUE(agent.ok()) << agent.error().message();
    if (agent.ok()) {
      auto info = (*agent)->GetTEEInfo();
      EXPECT_TRUE(info.ok());
      if (info.ok()) {
        EXPECT_EQ((*info)["agent"]["name"], "Linked_Agent");
      }
    }
    return text::split(*fs::readFile(args), "\n");
  };

  const auto withShare = build("linked-1");
  const auto shareAt = std::find(withShare.begin(), withShare.end(), share);
  const auto libraryAt = std::find(withShare.begin(), withShare.end(), library);
  ASSERT_NE(shareAt, withShare.end());
  ASSERT_NE(libraryAt, withShare.end());
  EXPECT_LT(shareAt, libraryAt);

  // A copy of the SDK without the share.
  const std::string bare = dir.file("bare-sdk");
  auto copied = runProcess(Context::background(), ProcessOptions{.argv = {"cp", "-r", sdk, bare}});
  ASSERT_TRUE(copied.ok() && copied->success());
  ASSERT_EQ(::unlink((bare + "/lib/liborvane_agent_parts.a").c_str()), 0);
  env.set("ORVANE_AGENT_SDK_DIR", bare);
  const auto without = build("linked-2");
  EXPECT_EQ(std::count_if(without.begin(), without.end(), [](const std::string& a) { return a.ends_with("_parts.a"); }), 0);
  EXPECT_NE(std::find(without.begin(), without.end(), bare + "/lib/liborvane_agent_sdk.a"), without.end());
}

// The link takes libcrypto from the SDK's list of what it calls of it; the plug-in is the one
// a link against libcrypto itself makes: the same needed libraries and the same dynamic
// symbols, each reference with its version.
TEST_F(CompileTest, TheSdkListOfLibcryptoLinksAsLibcryptoItself) {
  const std::string sdk = AGENT_SDK_DIR, list = sdk + "/lib/liborvane_agent_crypto.so";
  ASSERT_TRUE(fs::exists(list));
  // The real compiler, behind a script that runs the build's command and then the same once
  // more, with libcrypto itself in the list's place and another output.
  const std::string cxx = dir.file("twice-cxx"), unit = dir.file("unit.cc"), direct = dir.file("direct.so");
  ASSERT_FALSE(fs::writeFile(cxx, "#!/bin/sh\ncat > " + unit + "\nc++ \"$@\" < " + unit + " || exit 1\n" +
                                      "next=\nfor a do\n  shift\n  [ \"$next\" = o ] && a=" + direct +
                                      "\n  next=\n  [ \"$a\" = -o ] && next=o\n  [ \"$a\" = " + list +
                                      " ] && a=-lcrypto\n  set -- \"$@\" \"$a\"\ndone\nexec c++ \"$@\" < " + unit + "\n",
                             0755));
  env.set("ORVANE_CXX", cxx);
  AgentConfig config;
  config.AgentID = "crypto-linked";
  config.Name = "Crypto_Agent";
  config.AgentType = "assistant";
  auto built = builder->buildPluginFromTemplates(config);
  ASSERT_TRUE(built.ok()) << built.error().message();
  ASSERT_TRUE(fs::exists(direct));

  auto lines = [](std::vector<std::string> argv, const std::string& keep) {
    auto run = runProcess(Context::background(), ProcessOptions{.argv = std::move(argv)});
    EXPECT_TRUE(run.ok() && run->success());
    std::vector<std::string> out;
    for (const auto& line : text::split(run.ok() ? run->out : "", "\n")) {
      if (line.find(keep) != std::string::npos) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto needed = lines({"readelf", "-d", *built}, "(NEEDED)");
  EXPECT_EQ(needed, lines({"readelf", "-d", direct}, "(NEEDED)"));
  EXPECT_NE(std::find_if(needed.begin(), needed.end(), [](auto& l) { return l.find("[libcrypto.so.3]") != l.npos; }),
            needed.end());
  const auto symbols = lines({"nm", "-D", *built}, " ");
  EXPECT_EQ(symbols, lines({"nm", "-D", direct}, " "));
  EXPECT_NE(std::find_if(symbols.begin(), symbols.end(), [](auto& l) { return l.ends_with(" U EVP_sha256@OPENSSL_3.0.0"); }),
            symbols.end());
}

TEST_F(CompileTest, ASelfTestFailureStopsTheLoad) {
  AgentConfig config;
  config.AgentID = "negative";
  config.Name = "Negative";
  config.AgentType = "assistant";
  config.ExtraParams = AnyMap{{"tee", json::Json{{"isolationLevel", "process"}, {"memoryLimit", -1}}}};
  auto built = builder->buildPluginFromTemplates(config);
  ASSERT_TRUE(built.ok()) << built.error().message();
  zelvix::AgentPluginLoader loader(dir.file("plugins"));
  auto agent = loader.LoadPlugin("negative", "1.0");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().message(), "failed to initialize plugin: agent self-test failed: negative resource limits");
}

// What a built agent shows of its settings, for a table of them: its TEE information
// (profile, environment, sub-agents, counters), the model settings its inference hands on,
// what its custom tool may do, and its self-test.
TEST_F(CompileTest, BuiltAgentsShowTheSettingsTheyWereBuiltWith) {
  const std::string bin = dir.file("bin");
  ASSERT_FALSE(fs::makeDirs(bin));
  ASSERT_FALSE(fs::writeFile(bin + "/python", kPython, 0755));
  env.set("PATH", bin + ":" + std::getenv("PATH"));
  env.set("CLAUDE_API_KEY", "sk-not-shown");
  struct Case {
    std::string id;
    std::function<void(AgentConfig&)> set;
    std::string loadError;   // empty: the agent loads
    std::string info;        // GetTEEInfo
    std::string payload;     // what the inference script gets, the messages' times left out;
                             // empty: not started (a container cannot start here)
    std::string monitoring;  // after one inference and one call of "lookup"
  };
  const Case cases[] = {
      {"plain", [](AgentConfig&) {}, "",
       R"({"agent":{"adaptive_router_url":"","agent_id":"plain","agent_type":"assistant","build_target":"plugin",
           "cache_ttl":3600,"description":"","facts_url":"","max_iterations":0,"model":"","name":"Table_Agent",
           "private_facts_url":"","signature":"","sub_agents":[],"use_code_execution":false,"use_search":false,
           "use_vertex_search":false,"version":"1.0","vertex_datastore_id":""},"containerID":"","env":{},
           "image":"ubuntu:latest","monitoring":{"agent_id":"plain"},"sub_agents":[],"tag":"latest",
           "type":"container","workingDir":"/tmp"})",
       "", ""},
      {"full",
       [](AgentConfig& c) {
         c.Description = "d\tescribed";
         c.Model = "claude-3";
         c.Instruction = "be \"brief\"";
         c.UseSearch = true;
         c.UseVertexSearch = true;
         c.VertexDatastoreID = "store-9";
         c.MaxIterations = 7;
         c.SubAgents = {"s1", "s 2"};
         c.CustomTools = {Tool{"lookup", "looks up", "http://127.0.0.1:1/x", std::nullopt}};
         c.ExtraParams = AnyMap{{"tee", json::Json{{"isolationLevel", "process"}, {"memoryLimit", 64.9},
                                                   {"cpuCores", 3}, {"timeoutSec", 0}, {"networkAccess", false},
                                                   {"fileSystemAccess", false}}},
                                {"version", "2.5"}, {"ttl", 60}, {"signature", "sig"}, {"factsUrl", "http://f"},
                                {"privateFactsUrl", "http://p"}, {"adaptiveRouterUrl", "http://r"}};
       },
       "",
       R"({"agent":{"adaptive_router_url":"http://r","agent_id":"full","agent_type":"assistant",
           "build_target":"plugin","cache_ttl":60,"description":"d\tescribed","facts_url":"http://f",
           "max_iterations":7,"model":"claude-3","name":"Table_Agent","private_facts_url":"http://p",
           "signature":"sig","sub_agents":["s1","s 2"],"use_code_execution":false,"use_search":true,
           "use_vertex_search":true,"version":"2.5","vertex_datastore_id":"store-9"},"env":{},"isRunning":false,
           "monitoring":{"agent_id":"full"},"resourceLimits":{"cpu_alert_threshold":0.9,"cpu_cores":1,
           "disk_alert_threshold":0.7,"disk_space_mb":0,"execution_timeout":30000000000,"max_processes":0,
           "memory_alert_threshold":0.8,"memory_mb":512,"network_bandwidth_mbps":0},
           "securityPolicy":{"allow_filesystem_write":false,"allow_network_access":false,"allowed_commands":null,
           "blocked_commands":null,"max_execution_time":60000000000,"require_signature":false},
           "startTime":"0001-01-01T00:00:00Z","sub_agents":["s1","s 2"],"type":"process","workingDir":"/tmp"})",
       R"({"adaptive_router_url":"http://r","api_key_present":true,"api_key_variable":"CLAUDE_API_KEY",
           "max_iterations":7,"messages":[{"content":"be \"brief\"","role":"system"},{"content":"","role":"user"}],
           "model":"claude-3","provider":"claude","tools":[{"description":"Tool for deterministic_embedding",
           "name":"deterministic_embedding","parameters":{"properties":{},"required":[],"type":"object"}},
           {"description":"Tool for lookup","name":"lookup","parameters":{"properties":{},"required":[],
           "type":"object"}}],"use_code_execution":false,"use_search":true,"use_vertex_search":true,
           "vertex_datastore_id":"store-9"})",
       R"({"agent_id":"full","inference":{"calls":1,"failures":0},"tool:lookup":{"calls":1,"failures":1}})"},
      {"no-cores", [](AgentConfig& c) { c.ExtraParams = AnyMap{{"tee", json::Json{{"cpuCores", -2}}}}; },
       "failed to initialize plugin: agent self-test failed: negative resource limits", "", "", ""},
      {"no-time", [](AgentConfig& c) { c.ExtraParams = AnyMap{{"tee", json::Json{{"timeoutSec", -1}}}}; },
       "failed to initialize plugin: agent self-test failed: negative resource limits", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AgentConfig config;
    config.AgentID = c.id;
    config.Name = "Table_Agent";
    config.AgentType = "assistant";
    c.set(config);
    auto built = builder->buildPluginFromTemplates(config);
    ASSERT_TRUE(built.ok()) << built.error().message();
    zelvix::AgentPluginLoader loader(dir.file("plugins"));
    auto agent = loader.LoadPlugin(c.id, "1.0");
    if (!c.loadError.empty()) {
      EXPECT_EQ(agent.ok() ? "" : agent.error().message(), c.loadError);
      continue;
    }
    ASSERT_TRUE(agent.ok()) << agent.error().message();
    auto info = (*agent)->GetTEEInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(json::Json(*info), json::Json::parse(c.info));
    if (c.payload.empty()) continue;

    ASSERT_FALSE((*agent)->Start());
    auto answer = (*agent)->ProcessInference(Context::background(), zelvix::InferenceRequest{});
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    auto args = text::split(*fs::readFile(bin + "/python.args"), std::string("\0", 1));
    ASSERT_GE(args.size(), 3u);
    auto payload = json::parse(args[2]);
    ASSERT_TRUE(payload.ok()) << args[2];
    for (auto& message : (*payload)["messages"]) message.erase("timestamp");
    EXPECT_EQ(*payload, json::Json::parse(c.payload));
    auto tool = (*agent)->CallTool(Context::background(), "lookup", AnyMap{});
    EXPECT_EQ(tool.ok() ? "" : tool.error().message(), "tool lookup: network access is disabled for this agent");
    info = (*agent)->GetTEEInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)["monitoring"], json::Json::parse(c.monitoring));
    ASSERT_FALSE((*agent)->Stop());
  }
}

TEST_F(CompileTest, WebAssemblyModuleFromShippedTemplatesLoads) {
  AgentConfig config;
  config.AgentID = "wasm-agent";
  config.Name = "Wasm_Agent";
  config.AgentType = "assistant";
  config.Instruction = "answer \"briefly\" ?\?/ */";
  config.BuildTarget = "wasm";
  auto built = builder->buildPluginFromTemplates(config);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, dir.file("plugins/agent_wasm-agent_1.0.wasm"));
  EXPECT_FALSE(buildFolderLeft("wasm-agent"));

  zelvix::AgentWASMLoader loader(dir.file("plugins"));
  auto agent = loader.LoadWASMAgent("wasm-agent", "1.0");
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_FALSE((*agent)->Start());
  auto* wasm = dynamic_cast<zelvix::WASMAgent*>(agent->get());
  ASSERT_NE(wasm, nullptr);
  const std::string out = wasm->guestOutput();
  EXPECT_NE(out.find("agent Wasm_Agent (wasm-agent) version 1.0 initialized\n"), std::string::npos) << out;
  EXPECT_NE(out.find("instruction: answer \"briefly\" ?\?/ */\n"), std::string::npos) << out;
  EXPECT_NE(out.find("agent Wasm_Agent started\n"), std::string::npos) << out;
  EXPECT_TRUE((*agent)->GetCapabilities().SupportsToolCalls);  // the module exports its functions
  EXPECT_FALSE((*agent)->Stop());
}

// A compiler failure reports the compiler's output; nothing is left in the plug-ins folder
// or the temporary area.
TEST_F(CompileTest, FailuresOfTheCompileStep) {
  ASSERT_FALSE(fs::makeDirs(dir.file("src")));
  AgentConfig config;
  config.AgentID = "broken";
  config.Name = "Broken";
  auto missing = builder->compilePluginWithConfig(dir.file("src"), config);
  EXPECT_EQ(missing.error().message(), "main.cpp not found in source directory");

  ASSERT_FALSE(fs::writeFile(dir.file("src/main.cpp"), "int main( { return 0; }\n"));
  auto failed = builder->compilePluginWithConfig(dir.file("src"), config);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("failed to compile plugin: exit status 1\nOutput: "))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("main.cpp"), std::string::npos);  // the compiler's complaint
  config.BuildTarget = "wasm";
  auto failedWasm = builder->compilePluginWithConfig(dir.file("src"), config);
  EXPECT_TRUE(failedWasm.error().message().starts_with("failed to compile wasm: exit status 1\nOutput: "))
      << failedWasm.error().message();
  EXPECT_TRUE(plugins().empty());

  config.BuildTarget = "WASM";  // only "wasm" exactly selects WebAssembly
  env.set("ORVANE_CXX", dir.file("no-such-compiler"));
  EXPECT_EQ(builder->compilePluginWithConfig(dir.file("src"), config).error().message(),
            "failed to check C++ toolchain: exec: \"" + dir.file("no-such-compiler") +
                "\": stat " + dir.file("no-such-compiler") + ": no such file or directory");
  env.set("ORVANE_AGENT_SDK_DIR", dir.file("no-sdk"));
  EXPECT_EQ(builder->compilePluginWithConfig(dir.file("src"), config).error().message(),
            "failed to check C++ toolchain: agent SDK incomplete: " + dir.file("no-sdk/include/zelvix/agent_plugin.h") +
                " is missing");
  config.AgentID = "../up";
  EXPECT_EQ(builder->compilePluginWithConfig(dir.file("src"), config).error().message(),
            "invalid agent id: \"../up\"");

  // A compiler that writes something other than a shared object.
  env.set("ORVANE_AGENT_SDK_DIR", AGENT_SDK_DIR);
  const std::string fake = dir.file("fake-cxx");
  ASSERT_FALSE(fs::writeFile(fake, "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\necho notelf > \"$2\"\n", 0755));
  env.set("ORVANE_CXX", fake);
  config.AgentID = "fake";
  config.BuildTarget = "";
  EXPECT_EQ(builder->compilePluginWithConfig(dir.file("src"), config).error().message(),
            "plugin validation failed: plugin file does not appear to be a valid shared library");
  EXPECT_TRUE(plugins().empty());
}

// Builds of one agent never overlap: a stand-in compiler that finds another run of itself
// under way fails.
TEST_F(CompileTest, BuildsOfOneAgentAreSerialised) {
  ASSERT_FALSE(fs::makeDirs(dir.file("src")));
  ASSERT_FALSE(fs::writeFile(dir.file("src/main.cpp"), "int x;\n"));
  const std::string fake = dir.file("slow-cxx");
  ASSERT_FALSE(fs::writeFile(fake,
                             "#!/bin/sh\nmkdir \"" + dir.file("running") + "\" || exit 7\nsleep 0.3\n"
                             "while [ \"$1\" != -o ]; do shift; done\nprintf '\\177ELF' > \"$2\"\n"
                             "rmdir \"" + dir.file("running") + "\"\n",
                             0755));
  env.set("ORVANE_CXX", fake);
  AgentConfig config;
  config.AgentID = "same";
  config.Name = "Same";
  std::vector<Result<std::string>> results(3, Error("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = builder->compilePluginWithConfig(dir.file("src"), config); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(plugins(), (std::vector<std::string>{"agent_same_1.0.so", "agent_same_1.0.so.meta"}));
  EXPECT_EQ(*fs::readFile(dir.file("plugins/agent_same_1.0.so")), "\177ELF");
}

// A compiler that never finishes ends with the build's context, its own children with it,
// and the next build of the agent is not held up.
TEST_F(CompileTest, AHangingCompilerEndsWithTheBuild) {
  ASSERT_FALSE(fs::makeDirs(dir.file("src")));
  ASSERT_FALSE(fs::writeFile(dir.file("src/main.cpp"), "int x;\n"));
  const std::string sleeping = useHangingCompiler("7319");
  AgentConfig config;
  config.AgentID = "hung";
  config.Name = "Hung";
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  auto r = builder->compilePluginWithConfig(dir.file("src"), config, ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to compile plugin: context deadline exceeded"))
      << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(ended(sleeping));
  EXPECT_TRUE(plugins().empty());

  ASSERT_FALSE(fs::writeFile(dir.file("hung-cxx"), "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\nprintf '\\177ELF' > \"$2\"\n", 0755));
  auto next = builder->compilePluginWithConfig(dir.file("src"), config);
  EXPECT_TRUE(next.ok()) << next.error().message();
}

// A build belongs to the builder: closing the builder ends a build under way (its compiler
// and the compiler's children killed) and returns only once the build has returned; a build
// asked for afterwards fails at its compile step.
TEST_F(CompileTest, ClosingTheBuilderEndsItsBuildsAndWaitsForThem) {
  const std::string running = useHangingCompiler("7323");
  AgentConfig config;
  config.AgentID = "closing";
  config.Name = "Closing";
  config.AgentType = "assistant";

  Result<std::string> built = Error("not returned");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    built = builder->BuildAgent(config);
    returned = true;
  });
  for (int i = 0; i < 1000 && testing::processesNaming(running).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool compiling = !testing::processesNaming(running).empty();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned) << "a build waits for its compiler";

  EXPECT_FALSE(builder->Close());
  // Close returns only once the build has ended: its status is final by then.
  EXPECT_EQ(builder->GetBuildStatus("closing")->Status, "failed");
  caller.join();
  ASSERT_TRUE(compiling) << "the compiler never started";
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().message().starts_with(
      "failed to build plugin: failed to compile plugin: failed to compile plugin: context canceled"))
      << built.error().message();
  EXPECT_TRUE(ended(running));

  auto after = builder->BuildAgent(config);
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().message().find("context canceled"), std::string::npos) << after.error().message();
  EXPECT_FALSE(builder->Close());
}

// A build killed in the middle leaves its temporary output and its build folder; the next
// start removes exactly those, and nothing of other programs' builds or finished plug-ins.
TEST_F(CompileTest, WhatAKilledBuildLeftIsRemovedAtTheNextStart) {
  // The stand-in compiler kills the process that runs the build (the parent of the guard it
  // runs under), as kill -9 would.
  const std::string fake = dir.file("killing-cxx");
  ASSERT_FALSE(fs::writeFile(fake, "#!/bin/sh\nkill -9 $(cut -d' ' -f4 /proc/$PPID/stat)\n", 0755));
  env.set("ORVANE_CXX", fake);
  AgentConfig config;
  config.AgentID = "killed";
  config.Name = "Killed";
  config.AgentType = "standard";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT((void)builder->BuildAgent(config), ::testing::KilledBySignal(SIGKILL), "");

  auto names = [](const std::string& folder) { return *fs::listDir(folder); };
  std::vector<std::string> tempOutputs;
  for (const auto& n : names(dir.file("plugins"))) {
    if (n.starts_with(".agent_killed_1.0.so.tmp.")) tempOutputs.push_back(n);
  }
  ASSERT_EQ(tempOutputs.size(), 1u) << "the killed build left no output";
  ASSERT_TRUE(buildFolderLeft("killed"));

  // Beside them: a finished plug-in, and build folders that are not this program's.
  ASSERT_FALSE(fs::writeFile(dir.file("plugins/agent_done_1.0.so"), "\177ELF"));
  ASSERT_FALSE(fs::writeFile(dir.file("plugins/.agent_done_1.0.so.meta"), "{}"));
  ASSERT_FALSE(fs::makeDirs(dir.file("agent_build_otherXXX")));
  ASSERT_FALSE(fs::writeFile(dir.file("agent_build_otherXXX/.orvane-build"), "/elsewhere/plugins\n"));
  ASSERT_FALSE(fs::makeDirs(dir.file("agent_build_unmarkedXXX")));
  ASSERT_EQ(::symlink(dir.file("agent_build_otherXXX").c_str(), dir.file("agent_build_linkXXX").c_str()), 0);

  const auto removed = RemoveLeftOverBuildOutputs(dir.file("plugins"));
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], dir.file("plugins/" + tempOutputs[0]));
  EXPECT_TRUE(removed[1].starts_with(dir.file("agent_build_killed"))) << removed[1];
  EXPECT_FALSE(buildFolderLeft("killed"));
  EXPECT_EQ(names(dir.file("plugins")), (std::vector<std::string>{".agent_done_1.0.so.meta", "agent_done_1.0.so"}));
  for (const char* kept : {"agent_build_otherXXX/.orvane-build", "agent_build_unmarkedXXX", "agent_build_linkXXX"}) {
    EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
  }
  EXPECT_TRUE(RemoveLeftOverBuildOutputs(dir.file("plugins")).empty());
}

// The compile step's progress and log lines in a build's status record, with a stand-in
// compiler; a metadata file that cannot be written is only a warning.
TEST_F(CompileTest, ProgressAndLogOfTheCompileStep) {
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/main.cpp.template"),
                             "// ORVANE_AGENT_PLUGIN( class AgentPlugin AgentPlugin::Initialize AgentPlugin::ProcessInference"
                             " AgentPlugin::CallTool AgentPlugin::Terminate {{agentName}}\n"));
  const std::string fake = dir.file("fake-cxx");
  ASSERT_FALSE(fs::writeFile(fake, "#!/bin/sh\necho compiling; while [ \"$1\" != -o ]; do shift; done\n"
                                   "printf '\\177ELF' > \"$2\"\n",
                             0755));
  env.set("ORVANE_CXX", fake);
  auto registry = AgentRegistry::open(dir.file("registry2"));
  ASSERT_TRUE(registry.ok());
  auto steps = std::make_shared<AgentBuilder>(AgentBuilder::Key{}, *registry, dir.file("templates"), dir.file("plugins"));
  ASSERT_FALSE(fs::makeDirs(dir.file("plugins/agent_logged_1.0.so.meta")));  // in the way of the metadata file

  AgentConfig config;
  config.AgentID = "logged";
  config.Name = "Logged";
  config.AgentType = "assistant";
  ::testing::internal::CaptureStdout();
  auto built = steps->BuildAgent(config);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built.ok()) << built.error().message();
  for (const char* line : {"Agent logged build status: building (50%) - Compiling plugin\n",
                           "Agent logged build status: building (60%) - Checking C++ compiler and agent SDK\n",
                           "Agent logged build status: building (70%) - Compiling C++ plugin\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  auto status = steps->GetBuildStatus("logged");
  ASSERT_TRUE(status.ok());
  const std::string plugin = dir.file("plugins/agent_logged_1.0.so");
  ASSERT_GE(status->LogOutput.size(), 5u);
  std::vector<std::string> head(status->LogOutput.begin(), status->LogOutput.begin() + 5);
  const std::string warning = "WARNING: Failed to create metadata: failed to write metadata file: ";
  EXPECT_TRUE(head[3].starts_with(warning)) << head[3];
  head[3] = warning;
  EXPECT_EQ(head, (std::vector<std::string>{"Starting plugin compilation", "Running plugin build command",
                                            "Compilation output: compiling\n", warning,
                                            "Plugin compiled successfully: " + plugin}))
      << text::join(status->LogOutput, "|");

  // A failure is logged before it is returned.
  ASSERT_FALSE(fs::removeAll(dir.file("templates/main.cpp.template")));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/config.env.template"), "A=1\n"));
  EXPECT_EQ(steps->BuildAgent(config).error().message(),
            "failed to build plugin: failed to compile plugin: main.cpp not found in source directory");
  status = steps->GetBuildStatus("logged");
  EXPECT_EQ(status->LogOutput, (std::vector<std::string>{"Starting plugin compilation",
                                                         "ERROR: main.cpp not found in source directory"}));
}

TEST_F(CompileTest, PluginFileChecks) {
  ASSERT_FALSE(fs::writeFile(dir.file("empty.so"), ""));
  ASSERT_FALSE(fs::writeFile(dir.file("short.so"), "\x7f" "E"));
  ASSERT_FALSE(fs::writeFile(dir.file("unreadable.so"), "\x7f" "ELF", 0200));
  ASSERT_FALSE(fs::writeFile(dir.file("good.so"), "\x7f" "ELF rest"));
  ::chmod(dir.file("unreadable.so").c_str(), 0200);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"missing.so", "plugin file not accessible: stat " + dir.file("missing.so") + ": no such file or directory"},
      {"empty.so", "plugin file is empty"},
      {"unreadable.so", "plugin file is not readable"},
      {"short.so", "plugin file does not appear to be a valid shared library"},
      {"good.so", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(builder->validateCompiledPlugin(dir.file(name)).message(), want);
}

TEST_F(CompileTest, MetadataReadBackAndFallback) {
  const std::string plugin = dir.file("plugins/agent_m_1.0.so");
  ASSERT_FALSE(fs::writeFile(plugin, "\x7f" "ELF", 0755));
  AgentConfig config;
  config.AgentID = "m";
  config.Name = "Meta";
  ASSERT_FALSE(builder->createPluginMetadata(config, plugin));
  EXPECT_EQ(builder->createPluginMetadata(config, dir.file("plugins/none.so")).message(),
            "failed to stat plugin file: stat " + dir.file("plugins/none.so") + ": no such file or directory");
  ASSERT_FALSE(builder->GetRegistry()->RegisterAgent("m", AnyMap{{"name", "Meta"}, {"plugin_path", plugin}}));
  auto meta = builder->GetPluginMetadata("m");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ((*meta)["source"], "metadata_file");
  EXPECT_EQ((*meta)["version"], "1.0");
  EXPECT_EQ((*meta)["file_size"], 4);

  ASSERT_FALSE(fs::removeAll(plugin + ".meta"));
  meta = builder->GetPluginMetadata("m");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)["source"], "file_stat");
  EXPECT_EQ((*meta)["version"], "1.0");
  EXPECT_EQ((*meta)["agent_id"], "m");
  ASSERT_FALSE(fs::removeAll(plugin));
  EXPECT_EQ(builder->GetPluginMetadata("m").error().message(),
            "failed to read metadata file and plugin file: open " + plugin + ".meta: no such file or directory");
  ASSERT_FALSE(fs::writeFile(plugin + ".meta", "[1]"));
  EXPECT_TRUE(builder->GetPluginMetadata("m").error().message().starts_with("failed to parse metadata: "));
}

}  // namespace
}  // namespace orvane::agent
