/*
 * Runs prebuilt WASM modules through the agent loader and, for the instruction limit, directly
 * through wasm::ModuleInstance. The fixture copies a module into a temporary plug-ins folder under
 * the file name the loader looks for, loads it, and the tests then compare guest output, fixed
 * answers and error texts word for word. Loading already runs the module's main and its initialize
 * export, so output and failures can appear before Start. Agent and loader calls that return a
 * bare error test false on success, whereas ModuleInstance returns true on success and fills a
 * string on failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/wasm/agent_wasm_loader.h"
#include "zelvix/wasm/wasm_host.h"

namespace orvane::zelvix {
namespace {

// GoogleTest builds a new fixture object for each test, so neither installed files nor agents
// cached by the loader carry over from one test to the next.
class WasmAgentTest : public ::testing::Test {
 protected:
  // Copies a built test module into the plug-ins folder as agent `id`, version 1.0.
  void install(const std::string& fixture, const std::string& id) {
    // A failed ASSERT here leaves only install. The calling helper goes on to the load, which then
    // reports its own failure.
    auto bytes = fs::readFile(std::string(ZELVIX_FIXTURES) + "/" + fixture + ".wasm");
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    ASSERT_FALSE(fs::writeFile(dir.file("agent_" + id + "_1.0.wasm"), *bytes));
  }
  std::shared_ptr<WASMAgent> load(const std::string& fixture, const std::string& id) {
    install(fixture, id);
    auto agent = loader.LoadWASMAgent(id, "1.0");
    EXPECT_TRUE(agent.ok()) << agent.error().message();
    // The loader hands out a more general pointer; the cast gives access to the WASMAgent type
    // that the tests use. It is null after a failed load, so callers assert on it before use.
    return agent.ok() ? std::dynamic_pointer_cast<WASMAgent>(*agent) : nullptr;
  }
  std::string loadError(const std::string& fixture, const std::string& id) {
    install(fixture, id);
    auto agent = loader.LoadWASMAgent(id, "1.0");
    EXPECT_FALSE(agent.ok()) << fixture;
    // An unexpected success yields an empty text, which fails the caller's comparison as well.
    return agent.ok() ? "" : agent.error().message();
  }

  // Must stay declared before loader, whose initializer reads dir.path(): members are initialized
  // in declaration order and destroyed in reverse, so the folder object also outlives the loader.
  testing::TempDir dir;
  AgentWASMLoader loader{dir.path()};
  const Context ctx = Context::background();
};

TEST_F(WasmAgentTest, FullAgentRunsItsExportsAndAnswersWithTheHostsValues) {
  auto agent = load("agent_full", "full");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->guestOutput(), "main ran\ninitialized\n");
  // Starting an agent that already runs is no error and calls the guest again, hence the lines
  // started 1 and started 2.
  ASSERT_FALSE(agent->Start());
  ASSERT_FALSE(agent->Start());
  EXPECT_EQ(agent->guestOutput(), "main ran\ninitialized\nstarted 1\nstarted 2\n");  // state persists
  EXPECT_TRUE(agent->running());

  EXPECT_EQ(encode(agent->GetCapabilities()),
            R"({"supportsStreaming":true,"supportsToolCalls":true,"supportsReasoning":false,"maxContextLength":4096,"supportedParameters":null})");
  InferenceRequest req;
  req.Input = "anything at all";
  auto answer = agent->ProcessInference(ctx, req);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(encode(*answer), R"({"output":"WASM agent response","reasoning":"Processed through WebAssembly runtime"})");
  EXPECT_EQ(encode(agent->GetSchema()), R"({"tools":[],"resources":[],"prompts":[]})");

  auto t1 = agent->CreateTerminal(24, 80);
  auto t2 = agent->CreateTerminal(24, 80);
  ASSERT_TRUE(t1.ok() && t2.ok());
  // Two terminals of the same size must still get different ids.
  EXPECT_NE(*t1, *t2);
  EXPECT_TRUE(text::startsWith(*t1, "wasm_terminal_")) << *t1;
  EXPECT_EQ(agent->WriteToTerminal(*t1, "ls").message(), "function agentWriteToTerminal not found in WASM module");
  EXPECT_EQ(agent->CallTool(ctx, "t", {}).error().message(), "function agentCallTool not found in WASM module");
  EXPECT_EQ(agent->GetMemory("k").error().message(), "memory management not yet implemented for WASM agents");
  EXPECT_EQ(agent->SetMemory("k", 1).message(), "memory management not yet implemented for WASM agents");

  ASSERT_FALSE(agent->Stop());
  EXPECT_FALSE(agent->running());
  EXPECT_TRUE(text::endsWith(agent->guestOutput(), "stopped\n"));

  // A second load returns the prepared agent without reading the file again.
  ASSERT_FALSE(fs::writeFile(dir.file("agent_full_1.0.wasm"), "changed"));
  // The file now holds text that is no module, so reading it again could not give a working agent.
  // The equal pointers show that the result came from the cache.
  auto again = loader.LoadWASMAgent("full", "1.0");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), agent.get());
  EXPECT_FALSE(loader.UnloadWASMAgent("full", "1.0"));
  // Unloading an agent that was never loaded counts as success.
  EXPECT_FALSE(loader.UnloadWASMAgent("never", "1.0"));
}

TEST_F(WasmAgentTest, ModuleWithoutExportsFallsBack) {
  ::testing::internal::CaptureStdout();
  auto agent = load("no_exports", "bare");
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->Start());
  auto answer = agent->ProcessInference(ctx, InferenceRequest{});
  // Ends the capture that began before the load, so the text holds the messages of loading, Start
  // and ProcessInference in that order.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "WASM agent initialize function not found or failed: function agentInitialize not found in WASM module\n"
            "WASM agent start function not found or failed: function agentStart not found in WASM module\n"
            "WASM agent process inference function not found: function agentProcessInference not found in WASM module\n");
  ASSERT_TRUE(answer.ok());
  // The x delimiter is needed because the text contains a closing parenthesis followed by a quote,
  // after the word fallback, which would end a plain raw string there.
  EXPECT_EQ(encode(*answer),
            R"x({"output":"WASM agent response (fallback)","reasoning":"WASM agent processed request using fallback method","metadata":{"agent_type":"wasm","fallback":true}})x");
  EXPECT_EQ(encode(agent->GetCapabilities()),
            R"({"supportsStreaming":false,"supportsToolCalls":false,"supportsReasoning":false,"maxContextLength":0,"supportedParameters":null})");
  EXPECT_EQ(agent->CreateTerminal(1, 1).error().message(), "function agentCreateTerminal not found in WASM module");
  // Start and Stop treat a missing export differently: Start prints a message and succeeds, while
  // Stop returns the error and leaves the agent running. Unloading passes that stop error on with
  // its own prefix.
  EXPECT_EQ(agent->Stop().message(), "function agentStop not found in WASM module");
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(loader.UnloadWASMAgent("bare", "1.0").message(),
            "failed to stop WASM agent: function agentStop not found in WASM module");
}

TEST_F(WasmAgentTest, PresenceOfAnExportSelectsTheFixedAnswer) {
  auto agent = load("inference_only", "fixed");
  ASSERT_TRUE(agent);
  InferenceRequest req;
  req.Input = "x";
  // Makes the history present but empty, which differs from leaving it unset.
  req.History.emplace();
  EXPECT_EQ(agent->ProcessInference(ctx, req)->Output, "WASM agent response");
  EXPECT_EQ(agent->GetCapabilities().MaxContextLength, 4096);
  EXPECT_TRUE(agent->CreateTerminal(24, 80).ok());
}

TEST_F(WasmAgentTest, ExitInTheStartFunction) {
  ::testing::internal::CaptureStdout();
  auto agent = load("agent_exit0", "exit0");
  ASSERT_TRUE(agent);
  // Exit status 0 while loading still gives an agent, but its module is closed to later calls.
  // Start only prints that failure and marks the agent as running; Stop returns it. A non-zero
  // status, as in exit3 below, fails the load itself.
  ASSERT_FALSE(agent->Start());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "WASM agent initialize function not found or failed: function agentInitialize not found in WASM module\n"
            "WASM agent start function not found or failed: failed to call agentStart: module closed with exit status 0\n");
  EXPECT_EQ(agent->Stop().message(), "failed to call agentStop: module closed with exit status 0");
  EXPECT_TRUE(agent->running());

  EXPECT_EQ(loadError("agent_exit3", "exit3"),
            "failed to initialize WASM agent: failed to initialize WASM runtime: failed to instantiate WASM module: "
            "module closed with exit status 3");
}

TEST_F(WasmAgentTest, FailedLoadsNameTheirStep) {
  // Each layer puts its own step in front of the cause, so the prefix shows how far the load got.
  // These three modules compile and fail at instantiation, while the junk file below already stops
  // at compiling.
  const std::string chain =
      "failed to initialize WASM agent: failed to initialize WASM runtime: failed to instantiate WASM module: ";
  EXPECT_EQ(loadError("agent_trap", "trap"), chain + "unreachable executed");
  EXPECT_EQ(loadError("foreign_import", "foreign"), chain + "invalid import \"env.launch_missiles\"");
  EXPECT_EQ(loadError("bad_signature", "badsig"), chain + "import signature mismatch");

  ASSERT_FALSE(fs::writeFile(dir.file("agent_junk_1.0.wasm"), "not wasm"));
  auto junk = loader.LoadWASMAgent("junk", "1.0");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(text::startsWith(junk.error().message(),
                               "failed to initialize WASM agent: failed to initialize WASM runtime: failed to compile "
                               "WASM module: "))
      << junk.error().message();
  EXPECT_EQ(loader.LoadWASMAgent("none", "1.0").error().message(), "WASM file not found: " + dir.file("agent_none_1.0.wasm"));
  // Pasted into the file name, this id would lead out of the plug-ins folder to y_1.0.wasm in its
  // parent. It is refused as an id, not reported as a missing file.
  EXPECT_EQ(loader.LoadWASMAgent("x/../../y", "1.0").error().message(), "invalid agent id: \"x/../../y\"");

  // Failed loads cache nothing: a fixed file loads.
  install("agent_full", "trap");
  EXPECT_TRUE(loader.LoadWASMAgent("trap", "1.0").ok());
}

TEST_F(WasmAgentTest, WasiHostIsDeterministicAndClosed) {
  auto agent = load("wasi_probe", "probe");  // the guest exits non-zero when a check fails
  // The guest's exit status carries its own checks: a non-zero one makes the load fail, so a
  // non-null agent means they passed.
  ASSERT_TRUE(agent);
  // The random part starts at offset 34: 8 characters for the label and t=, 20 for the time, 6 for
  // the rand label. Its four characters are copied from the output itself, so this line checks
  // everything but their value. Guest stderr lands in the same text as stdout.
  EXPECT_EQ(agent->guestOutput(), "probe t=1700000000.002000000 rand=" + agent->guestOutput().substr(34, 4) +
                                      "\nto stderr\n");
  // A second id is needed, since loading probe again would return the cached agent instead of a
  // new run.
  auto other = load("wasi_probe", "probe2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->guestOutput(), agent->guestOutput());  // seeded: the same bytes every run
  // The exact list also shows that the guest left no file of its own in the folder. The name with
  // probe2 comes first because the character 2 sorts before the underscore.
  EXPECT_EQ(*fs::listDir(dir.path()), (std::vector<std::string>{"agent_probe2_1.0.wasm", "agent_probe_1.0.wasm"}));
  EXPECT_FALSE(fs::exists("escape.txt"));
}

TEST_F(WasmAgentTest, DiscoveryAndConcurrentUse) {
  install("agent_full", "a_b");
  ASSERT_FALSE(fs::writeFile(dir.file("agent_x.so"), ""));
  // Discovery strips the agent_ prefix and the .wasm suffix and leaves id and version joined, so
  // an underscore inside the id does no harm. The .so file is skipped.
  EXPECT_EQ(*loader.DiscoverWASMAgents(), std::vector<std::string>{"a_b_1.0"});
  EXPECT_TRUE(AgentWASMLoader(dir.file("missing")).DiscoverWASMAgents()->empty());

  auto agent = loader.LoadWASMAgent("a_b", "1.0");
  ASSERT_TRUE(agent.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and stays valid until the joins below. Threads 1 and 3 start and stop the
    // shared agent while 0 and 2 query it, so Stop must succeed even if the other thread has just
    // stopped it, and queries must work in either state.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          ASSERT_FALSE((*agent)->Start());
          ASSERT_FALSE((*agent)->Stop());
        } else {
          ASSERT_TRUE((*agent)->ProcessInference(ctx, InferenceRequest{}).ok());
          ASSERT_EQ((*agent)->GetCapabilities().MaxContextLength, 4096);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Every guest call runs within the instruction limit; the limit's error names it and the
// instance runs nothing after it. Counted loops under the limit run to their end.
TEST(WasmInstructionLimit, EveryKindOfGuestCallIsBounded) {
  auto bytes = [](const std::string& fixture) {
    auto b = fs::readFile(std::string(ZELVIX_FIXTURES) + "/" + fixture + ".wasm");
    EXPECT_TRUE(b.ok()) << fixture;
    return b.ok() ? *b : std::string();
  };
  const std::string limited = "instruction limit of 1000000 reached (setting ORVANE_WASM_INSTRUCTION_LIMIT)";
  // Where the guest spins: the start function and "_start" while instantiating.
  for (const char* fixture : {"start_spin", "main_spin"}) {
    wasm::ModuleInstance instance(1000000);
    std::string why;
    ASSERT_TRUE(instance.compile(bytes(fixture), why)) << why;
    EXPECT_FALSE(instance.instantiate(why)) << fixture;
    EXPECT_EQ(why, limited) << fixture;
    EXPECT_TRUE(instance.limitReached());
  }

  struct Case {
    const char* call;
    bool ok;
    std::string error;
  };
  // The rows share one instance and their order matters: once spin has hit the limit, the same
  // thousand that passed twice is refused.
  const Case cases[] = {
      {"thousand", true, ""},     // some 20000 instructions
      {"thousand", true, ""},     // each call has the whole limit again
      {"spin", false, limited},
      {"thousand", false, "module stopped at its " + limited},
  };
  wasm::ModuleInstance instance(1000000);
  std::string why;
  ASSERT_TRUE(instance.compile(bytes("counted"), why)) << why;
  ASSERT_TRUE(instance.instantiate(why)) << why;
  EXPECT_FALSE(instance.hasFunction("orvane:start"));
  for (const auto& c : cases) {
    // Declared anew for each row, so an empty expected text proves that a successful call writes
    // no error.
    std::string error;
    EXPECT_EQ(instance.call(c.call, error), c.ok) << c.call;
    EXPECT_EQ(error, c.error) << c.call;
  }

  // A loop that needs more than the limit, an endless loop nested in a branch, and a
  // recursion (which the call stack ends first, with the interpreter's own trap).
  const Case alone[] = {
      {"million", false, limited},
      {"nested", false, limited},
      {"deep", false, "call stack exhausted"},
  };
  for (const auto& c : alone) {
    // Each case needs its own instance, because one that reached its limit refuses further calls.
    wasm::ModuleInstance fresh(1000000);
    ASSERT_TRUE(fresh.compile(bytes("counted"), why)) << why;
    ASSERT_TRUE(fresh.instantiate(why)) << why;
    std::string error;
    EXPECT_EQ(fresh.call(c.call, error), c.ok) << c.call;
    EXPECT_EQ(error, c.error) << c.call;
  }
  // The same function finishes with a hundredfold limit, so its failure above came from the
  // instruction count and not from the loop itself.
  wasm::ModuleInstance roomy(100000000);
  ASSERT_TRUE(roomy.compile(bytes("counted"), why)) << why;
  ASSERT_TRUE(roomy.instantiate(why)) << why;
  std::string error;
  EXPECT_TRUE(roomy.call("million", error)) << error;
}

// An agent whose start spins fails its start with the limit's error, from the setting.
TEST_F(WasmAgentTest, ASpinningStartEndsAtTheLimitOfTheSetting) {
  testing::ScopedEnv env;
  // Set before the load, so it is in place whenever the limit is read. The value differs from the
  // 1000000 used above, and its appearance in the message shows that the setting took effect.
  env.set("ORVANE_WASM_INSTRUCTION_LIMIT", "2000000");
  auto agent = load("agent_spin", "spin");
  ASSERT_TRUE(agent);
  // The load succeeds because the guest spins only in agentStart. Unlike a missing export or a
  // closed module, which Start merely prints, reaching the limit is returned as an error and the
  // agent does not count as running.
  EXPECT_EQ(agent->Start().message(),
            "failed to call agentStart: instruction limit of 2000000 reached (setting ORVANE_WASM_INSTRUCTION_LIMIT)");
  EXPECT_FALSE(agent->running());
}

}  // namespace
}  // namespace orvane::zelvix
