/*
 * Checks how sessions are bound to agents loaded from plug-in and WebAssembly files, and how their
 * inferences are answered. Activation binds a session and starts the agent if it is not running;
 * sessions of one agent share it, and the last release stops it. A plug-in agent's inference goes
 * to the language-model service when one is set and running, otherwise to the plug-in itself.
 * ScriptedService and RecordingRegistry record what the inferencer sends them, so tests can check
 * prompts and order. The last two tests call the marker parser and the prompt builders directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <cstdio>

#include "inference/inference_service_adapter.h"
#include "inference/inference_test_env.h"
#include "platform/os/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/installed_fixture.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/llm_agent_inference.h"
#include "zelvix/fixtures/tool_plugin_prompt.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;

// A language-model service whose answers the test scripts; it records every call.
class ScriptedService : public InferenceServiceInterface {
 public:
  struct Call {
    std::string prompt, instruction;
    // Tells which of the two generation methods was called. The chain-of-thought one takes no
    // instruction, so that field is empty for it.
    bool cot = false;
  };
  using Script = std::function<Result<std::string>(int n, const Context& ctx)>;

  // The script gets the number of the call, counted from 1 over both generation methods, and the
  // context the caller passed, so it can fail the first attempt or wait for a deadline.
  explicit ScriptedService(Script script) : script_(std::move(script)) {}

  // Neither scripted nor recorded, so a call to it would not show in calls().
  Result<std::string> GenerateStructuredOutput(const Context&, const std::string&, const std::string&) override {
    return Error("not used");
  }
  Result<std::string> GenerateText(const Context& ctx, const std::string& prompt, const std::string& instruction) override {
    return record(ctx, {prompt, instruction, false});
  }
  Result<std::string> GenerateTextWithCoT(const Context& ctx, const std::string& prompt) override {
    return record(ctx, {prompt, "", true});
  }
  bool IsRunning() override { return running; }

  // Copies under the lock, so the caller can index the result while further calls are being
  // recorded.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool running = true;

 private:
  Result<std::string> record(const Context& ctx, Call call) {
    int n;
    {
      // Storing and numbering share one lock, so no two calls get the same number. The script runs
      // after the lock is released, because it may block and would otherwise hold up calls().
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      n = static_cast<int>(calls_.size());
    }
    return script_(n, ctx);
  }
  Script script_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A registry that keeps what it is given; ids listed in `refuse` fail.
class RecordingRegistry : public AgentRegistryInterface {
 public:
  Result<AnyMap> GetAgent(const std::string& id) override {
    auto it = records.find(id);
    if (it == records.end()) return Error("not found");
    return it->second;
  }
  Error RegisterAgent(const std::string& id, const AnyMap& record) override {
    // Noted before the refusal, so order lists every attempt while records holds only the accepted
    // ones.
    order.push_back(id);
    if (id == refuse) return Error("registry refused");
    records[id] = record;
    return {};
  }
  std::map<std::string, AnyMap> records;
  std::vector<std::string> order;
  // Holds a single id, compared as a whole.
  std::string refuse;
};

class AgentInferencerTest : public ::testing::Test {
 protected:
  void install(const std::string& fixture, const std::string& fileName) {
    testing::installFixture(dir, fixture, fileName);
  }
  void activate(const std::string& id, const std::string& session, const std::string& version = "1.0") {
    // The ASSERT below leaves only this helper, not the test that called it, so a test runs on
    // after a failed activation.
    auto err = inferencer->ActivateAgent(ctx, id, version, session, std::nullopt);
    ASSERT_FALSE(err) << err.message();
  }
  AnyMap tee(const std::string& session) {
    auto info = inferencer->GetTEEInfo(ctx, session);
    EXPECT_TRUE(info.ok()) << info.error().message();
    // An error is reported above and gives an empty map here, so the caller never reads the value
    // of a failed Result.
    return info.ok() ? *info : AnyMap{};
  }
  // Sends no conversation history, so any earlier text found in a prompt was kept by the
  // inferencer.
  Result<InferenceResponse> infer(const std::string& session, const std::string& input, AnyMap params = {}) {
    InferenceRequest req;
    req.Input = input;
    req.Parameters = std::move(params);
    return inferencer->ProcessInference(ctx, session, req);
  }

  testing::TempDir dir;
  // Needs the folder's path, so dir is declared first.
  std::shared_ptr<AgentInferencer> inferencer = NewAgentInferencer(dir.path());
  Context ctx;
};

// Follows the start and stop counts. Two sessions give one start, and releasing the first gives no
// stop. Releasing the second stops the agent, and the third session then sees two starts and one
// stop. The counts go on because the instance stays cached while stopped.
TEST_F(AgentInferencerTest, SessionsShareOneCountedAgent) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  activate("tools", "s1");
  activate("tools", "s2");
  EXPECT_EQ(tee("s1")["starts"], 1);  // started once, for the first session
  // The same agent id again: nothing is loaded or started, whatever the version.
  activate("tools", "s1", "9.9");
  // No file for version 9.9 was installed, so the call above would have failed if it had looked
  // for one.
  EXPECT_EQ(tee("s2")["starts"], 1);

  // Memory belongs to the agent, not to the session that wrote it: s2 reads below what s1 stores
  // here.
  ASSERT_FALSE(inferencer->SetAgentMemory(ctx, "s1", "k", Json{{"n", 1}}));
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "s1"));
  // The other session still has the agent, and the agent its memory.
  auto remembered = inferencer->GetAgentMemory(ctx, "s2", "k");
  ASSERT_TRUE(remembered.ok()) << remembered.error().message();
  EXPECT_EQ(json::write(*remembered), R"({"n":1})");
  auto answer = infer("s2", "hi");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Output, "plugin answer: hi");  // no language-model service set
  EXPECT_EQ(tee("s2")["stops"], 0);
  EXPECT_EQ(inferencer->GetAgentMemory(ctx, "s1", "k").error().message(), "no agent active for session s1");

  // The last release stops it; a new activation starts the cached instance again.
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "s2"));
  activate("tools", "s3");
  EXPECT_EQ(tee("s3")["starts"], 2);
  EXPECT_EQ(tee("s3")["stops"], 1);
  // Releasing a session that was never bound is not an error.
  EXPECT_FALSE(inferencer->DeactivateAgent(ctx, "never-bound"));
}

// A rebuild renames a new plug-in file into place; the next activation runs it, for the
// sessions the agent already serves as well.
TEST_F(AgentInferencerTest, ActivationAfterARebuildRunsTheNewBuild) {
  // The build is written under another name and then renamed over the old one. The rename puts a
  // new file in place, so a library still loaded from the old file is not overwritten underneath
  // its sessions.
  auto rebuild = [&](const std::string& fixture) {
    install(fixture, "agent_r_1.0.so.tmp");
    ASSERT_EQ(::rename(dir.file("agent_r_1.0.so.tmp").c_str(), dir.file("agent_r_1.0.so").c_str()), 0);
  };
  auto output = [&](const std::string& session) {
    auto r = infer(session, "hi");
    // Gives the error text in place of the output, so a failed inference shows up in the
    // comparison.
    return r.ok() ? r->Output : r.error().message();
  };
  rebuild("plugin_good.so");
  activate("r", "s1");
  EXPECT_EQ(output("s1"), "echo: hi");
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "s1"));

  rebuild("plugin_rebuilt.so");
  // s1 has released the agent but its instance is cached; activation must notice the changed file
  // and not reuse it.
  activate("r", "s2");
  EXPECT_EQ(output("s2"), "rebuilt: hi");

  // Rebuilt again while a session runs the build before: the new build serves both.
  rebuild("plugin_good.so");
  activate("r", "s3");
  EXPECT_EQ(output("s3"), "echo: hi");
  // s2 was not activated again, yet it no longer answers "rebuilt: hi". The change reached it
  // through the agent it shares with s3.
  EXPECT_EQ(output("s2"), "echo: hi");
}

// Two sessions of one agent, and a fresh third, at a real inference service whose model peer
// records every prompt: no request of a session carries another session's text.
TEST_F(AgentInferencerTest, SessionsNeverSeeEachOthersTextAtTheModel) {
  inference::testing::InferenceTestEnv models;
  // The answers are numbered from 1, so their text tells which turn they belong to.
  models.peers.cerebras.answerNumbered("model answer ");
  auto service = inference::NewInferenceService(nullptr);
  ASSERT_TRUE(service.ok());
  ASSERT_FALSE((*service)->Start());
  inferencer->SetInferenceService(std::make_shared<inference::InferenceServiceAdapter>(*service));
  install("plugin_tools.so", "agent_tools_1.0.so");
  activate("tools", "s1");
  activate("tools", "s2");
  struct Turn {
    std::string session, input;
    // Texts that the turn's request body must contain, and texts from other sessions that it must
    // not.
    std::vector<std::string> seen, unseen;
  };
  // In the third turn s1 must carry its own "apricot" from the first, but neither "blueberry" nor
  // the answer s2 was given. The table says nothing about a session's own earlier answers.
  const Turn turns[] = {
      {"s1", "first session says apricot", {"apricot"}, {}},
      {"s2", "second session says blueberry", {"blueberry"}, {"apricot", "model answer 1"}},
      {"s1", "first again", {"apricot", "first again"}, {"blueberry", "model answer 2"}},
      {"s2", "second again", {"blueberry", "second again"}, {"apricot", "first again", "model answer 3"}},
      {"s3", "a fresh session", {"a fresh session"}, {"apricot", "blueberry", "again", "model answer"}},
  };
  for (size_t i = 0; i < std::size(turns); ++i) {
    const auto& t = turns[i];
    // Bound only now, after the shared agent has served four turns, so leftovers of either session
    // would show in its first prompt.
    if (t.session == "s3") activate("tools", "s3");
    auto r = infer(t.session, t.input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Output, "model answer " + std::to_string(i + 1));
    auto requests = models.peers.cerebras.requests();
    // Exactly one request for each turn, which makes requests[i] the one belonging to this turn.
    ASSERT_EQ(requests.size(), i + 1);
    for (const auto& text : t.seen) EXPECT_NE(requests[i].body.find(text), std::string::npos) << t.input << ": " << text;
    for (const auto& text : t.unseen) EXPECT_EQ(requests[i].body.find(text), std::string::npos) << t.input << ": " << text;
  }
  // The service's shared history took none of it.
  EXPECT_TRUE((*service)->delegator()->memory()->GetHistory().empty());
  EXPECT_FALSE((*service)->Stop());
}

// A guest that spins in its start holds up only its own activation, which ends with the
// limit's error; another session's inference and another activation answer meanwhile.
TEST_F(AgentInferencerTest, ALoopingGuestEndsAtItsLimitWhileOtherSessionsAnswer) {
  // Set after the fixture built the inferencer, so the limit must be read later than that, when
  // the guest is activated.
  testing::ScopedEnv env;
  env.set("ORVANE_WASM_INSTRUCTION_LIMIT", "150000000");  // a second or more of spinning
  install("agent_spin.wasm", "agent_spin_1.0.wasm");
  install("plugin_good.so", "agent_calm_1.0.so");
  activate("calm", "other");
  // Atomic because it is read while the spinner still runs. The plain spun is read only after the
  // join.
  std::atomic<bool> ended{false};
  Error spun;
  std::thread spinner([&] {
    spun = inferencer->ActivateAgent(ctx, "spin", "1.0", "looping", std::nullopt);
    ended = true;
  });
  // Gives the spinner time to get into the guest, so that the calls below really run beside it.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  auto answer = infer("other", "hi");
  activate("calm", "third");
  const auto answered = std::chrono::steady_clock::now();
  // Taken before the join; afterwards ended would be true in any case.
  const bool stillSpinning = !ended;
  spinner.join();
  // The assertions come after the join. Leaving the test earlier would destroy a joinable thread,
  // which ends the whole process.
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Output, "echo: hi");
  EXPECT_TRUE(stillSpinning) << "the guest ended before the other session was served";
  EXPECT_LT(answered - asked, 1s);
  EXPECT_EQ(spun.message(),
            "failed to start WASM agent: failed to call agentStart: instruction limit of 150000000 reached (setting "
            "ORVANE_WASM_INSTRUCTION_LIMIT)");
  // The failed start left no binding behind.
  EXPECT_EQ(infer("looping", "hi").error().message(), "no agent active for session looping");
}

// The resident memory of the process, in bytes.
long residentBytes() {
  // The second field of statm is the number of resident pages. The text is cut after the first
  // blank, stol stops at the next one, and the page size turns the count into bytes.
  auto statm = fs::readFile("/proc/self/statm");
  if (!statm.ok()) return -1;
  return std::stol(statm->substr(statm->find(' ') + 1)) * ::sysconf(_SC_PAGESIZE);
}

// A module that took 256 MiB gives them back when its last session lets it go; the next
// activation prepares it anew.
TEST_F(AgentInferencerTest, AReleasedModuleGivesItsMemoryBack) {
  install("agent_greedy.wasm", "agent_greedy_1.0.wasm");
  constexpr long kMiB = 1 << 20;
  // The checks compare differences from this figure, since the process already holds memory of its
  // own. The bounds of 200 and 48 MiB leave room around the module's 256 for what else changes
  // meanwhile.
  const long before = residentBytes();
  activate("greedy", "g1");
  activate("greedy", "g2");
  const long active = residentBytes();
  EXPECT_GT(active - before, 200 * kMiB);
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "g1"));
  EXPECT_GT(residentBytes() - before, 200 * kMiB);  // still held by the other session
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "g2"));
  const long released = residentBytes();
  EXPECT_LT(released - before, 48 * kMiB) << "before " << before / kMiB << " MiB, active " << active / kMiB
                                          << " MiB, released " << released / kMiB << " MiB";
  activate("greedy", "g3");
  // Growth by the same amount shows that the module is usable again after its release, with its
  // memory taken anew.
  EXPECT_GT(residentBytes() - before, 200 * kMiB);
  ASSERT_FALSE(inferencer->DeactivateAgent(ctx, "g3"));
}

TEST_F(AgentInferencerTest, WebAssemblyFirstAndPluginOnlyOperations) {
  // Both files carry the same agent id and version; the answer below shows that the WebAssembly
  // one was taken.
  install("agent_full.wasm", "agent_both_1.0.wasm");
  install("plugin_tools.so", "agent_both_1.0.so");
  activate("both", "w");
  auto answer = infer("w", "hi");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(encode(*answer), R"({"output":"WASM agent response","reasoning":"Processed through WebAssembly runtime"})");
  auto caps = inferencer->GetAgentCapabilities(ctx, "w");
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(encode(*caps),
            R"({"supportsStreaming":true,"supportsToolCalls":true,"supportsReasoning":false,"maxContextLength":4096,"supportedParameters":null})");
  // The session is bound, so the message is not "no agent active". Operations that only plug-ins
  // offer look for a plug-in agent of this name, and none was loaded, although the .so file is
  // there.
  EXPECT_EQ(inferencer->GetAgentSchema(ctx, "w").error().message(), "agent both not found");
  EXPECT_EQ(inferencer->SetAgentMemory(ctx, "w", "k", 1).message(), "agent both not found");
  EXPECT_EQ(inferencer->CreateTerminal(ctx, "w", 24, 80).error().message(), "agent both not found");

  // Another agent for the same session releases the first; a failing load leaves it unbound.
  auto err = inferencer->ActivateAgent(ctx, "missing", "1.0", "w", std::nullopt);
  // Both attempts are reported, WebAssembly first, each with the full path it looked for.
  EXPECT_EQ(err.message(), "failed to load agent (WASM error: WASM file not found: " + dir.file("agent_missing_1.0.wasm") +
                               ", Plugin error: plugin file not found: " + dir.file("agent_missing_1.0.so") + ")");
  // The earlier agent was let go before the new one was loaded, and a failed load does not bring
  // it back.
  EXPECT_EQ(infer("w", "hi").error().message(), "no agent active for session w");
  EXPECT_EQ(inferencer->GetAgentCapabilities(ctx, "w").error().message(), "no agent active for session w");
}

TEST_F(AgentInferencerTest, ListsAndRegistersByFileEnding) {
  // A folder without agents gives an empty list, not an error.
  EXPECT_TRUE(inferencer->ListAvailableAgents(ctx)->empty());
  for (const char* name : {"agent_weather_bot_2.0.so", "agent_x.so", "agent_mytest_1.0.so", "agent_b_1.wasm",
                           "agent_a_1.so", "other.so"}) {
    // One byte is no loadable agent, so listing and registering can only be going by the file
    // names.
    ASSERT_FALSE(fs::writeFile(dir.file(name), "x"));
  }
  // Plug-ins come first and WebAssembly files after them, each group sorted by name. other.so
  // lacks the "agent_" prefix and is left out.
  EXPECT_EQ(*inferencer->ListAvailableAgents(ctx),
            (std::vector<std::string>{"a_1", "mytest_1.0", "weather_bot_2.0", "x", "b_1"}));

  RecordingRegistry registry;
  registry.refuse = "a_1";
  ::testing::internal::CaptureStdout();
  // A refused agent costs only a warning on standard output; the sync goes on with the next one
  // and still succeeds.
  EXPECT_FALSE(inferencer->SyncDiscoveredAgentsToRegistry(ctx, registry));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: Failed to register discovered agent a_1: registry refused\n");
  // The refused a_1 is here because an attempt was made. x, the one listed name without an
  // underscore, is never handed to the registry.
  EXPECT_EQ(registry.order, (std::vector<std::string>{"a_1", "mytest_1.0", "weather_bot_2.0", "b_1"}));
  // The name is split at its last underscore, so weather_bot_2.0 becomes weather_bot and 2.0,
  // while agent_id keeps the whole.
  EXPECT_EQ(json::write(Json(registry.records["weather_bot_2.0"])),
            R"({"agent_id":"weather_bot_2.0","agent_type":"discovered","build_target":"plugin","capabilities":["General Purpose"],"discovered":true,"file_type":".so","name":"weather_bot","target_types":["application"],"version":"2.0"})");
  // The kind comes from the file's ending, not from words in its name.
  EXPECT_EQ(registry.records["mytest_1.0"]["build_target"], "plugin");
  EXPECT_EQ(registry.records["mytest_1.0"]["file_type"], ".so");
  EXPECT_EQ(registry.records["b_1"]["build_target"], "wasm");
  EXPECT_EQ(registry.records["b_1"]["file_type"], ".wasm");
}

// ---- the language-model path ----

constexpr const char* kToolsSystemPrompt = testing::kToolPluginSystemPrompt;

TEST_F(AgentInferencerTest, ModelAnswerRunsTheToolCallsInOrder) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  auto service = std::make_shared<ScriptedService>([](int n, const Context&) -> Result<std::string> {
    // The first answer holds a tool that fails, one that computes and one that echoes its input,
    // to show that a failure does not keep the later calls from running.
    if (n == 1) return std::string("Let me add. TOOL_CALL[fail]() then TOOL_CALL[add](a=2, b=3.5) and TOOL_CALL[echo](q=x=y, z)");
    return std::string("plain answer");
  });
  inferencer->SetInferenceService(service);
  activate("tools", "s");

  auto first = infer("s", "add two numbers", {{"instruction", "be brief"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The calls are reported in the order of the text, and the failed one carries its error as
  // output. In the last, q is split at its first equals sign and keeps "x=y", while z has no value
  // and is dropped. The timestamps change from run to run, so they are copied from the answer
  // itself.
  EXPECT_EQ(encode(*first),
            R"j({"output":"Let me add. TOOL_CALL[fail]() then TOOL_CALL[add](a=2, b=3.5) and TOOL_CALL[echo](q=x=y, z)","toolCalls":[)j"
            R"({"name":"fail","input":{},"output":"Error: tool refused the call","timestamp":)" +
                std::to_string(first->ToolCalls[0].Timestamp) +
                R"(},{"name":"add","input":{"a":"2","b":"3.5"},"output":5.5,"timestamp":)" +
                std::to_string(first->ToolCalls[1].Timestamp) +
                R"(},{"name":"echo","input":{"q":"x=y"},"output":{"q":"x=y"},"timestamp":)" +
                std::to_string(first->ToolCalls[2].Timestamp) +
                R"(}],"reasoning":"Generated using LLM inference service with agent context","metadata":{"agent_id":"tools","has_inference_service":true,"session_id":"s","tool_calls_executed":3}})");

  auto second = infer("s", "and now?", {{"use_cot", true}});
  ASSERT_TRUE(second.ok());
  // With no markers in the answer the toolCalls member is left out altogether, and only the
  // counter says 0.
  EXPECT_EQ(encode(*second),
            R"({"output":"plain answer","reasoning":"Generated using LLM inference service with agent context","metadata":{"agent_id":"tools","has_inference_service":true,"session_id":"s","tool_calls_executed":0}})");
  auto calls = service->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].cot);
  EXPECT_EQ(calls[0].instruction, "be brief");
  // The input appears twice, because it joins the conversation before the prompt is built. The
  // instruction is not part of the prompt; it travels as an argument of its own.
  EXPECT_EQ(calls[0].prompt, std::string(kToolsSystemPrompt) +
                                 "\n\nConversation Context:\nuser: add two numbers\n\nUser: add two numbers\n");
  EXPECT_TRUE(calls[1].cot);
  // The conversation holds the inputs only, the current one included.
  EXPECT_EQ(calls[1].prompt, std::string(kToolsSystemPrompt) +
                                 "\n\nConversation Context:\nuser: add two numbers\nuser: and now?\n\nUser: and now?\n");

  // "use_cot" as a string asks for plain generation; a stopped service leaves the plug-in to answer.
  ASSERT_TRUE(infer("s", "x", {{"use_cot", "true"}}).ok());
  EXPECT_FALSE(service->calls()[2].cot);
  // Asked again at each inference, so the change takes effect without a new activation.
  service->running = false;
  EXPECT_EQ(infer("s", "own")->Output, "plugin answer: own");
}

TEST_F(AgentInferencerTest, AttemptsPauseAndHonourTheContext) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  auto service = std::make_shared<ScriptedService>([](int n, const Context&) -> Result<std::string> {
    // Only the first attempt fails, so the answer has to come from the second, after one pause.
    if (n == 1) return Error("model busy");
    return std::string("second try");
  });
  inferencer->SetInferenceService(service);
  activate("tools", "s");
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  auto answer = infer("s", "q");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Inference attempt 1 failed: model busy\n");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Output, "second try");
  // The lower bound proves that there was a pause of about a second; the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);

  // A context already ended: no call, no pause, the context's error.
  auto [cancelled, cancel] = Context::withCancel(Context::background());
  cancel();
  InferenceRequest req;
  req.Input = "q";
  const auto before = service->calls().size();
  auto failed = inferencer->ProcessInference(cancelled, "s", req);
  // The 3 is the limit of attempts, not a tally: the next check shows that no call was made.
  EXPECT_EQ(failed.error().message(), "inference failed after 3 attempts: context canceled");
  EXPECT_EQ(service->calls().size(), before);

  // A caller that goes away during the pause ends the attempts at once.
  auto failing = std::make_shared<ScriptedService>([](int, const Context&) -> Result<std::string> { return Error("down"); });
  inferencer->SetInferenceService(failing);
  auto [leaving, leave] = Context::withCancel(Context::background());
  // The canceller is copied into the thread, which is detached and so must not refer to this
  // function's variables. A structured binding also needs this form to be captured portably.
  std::thread([leave = leave] {
    // The script fails at once, so 200 ms falls well inside the pause that follows the first
    // attempt.
    std::this_thread::sleep_for(200ms);
    leave();
  }).detach();
  ::testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto gone = inferencer->ProcessInference(leaving, "s", req);
  // Below the pause of at least a second measured above, so an attempt that slept its pause out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gone.error().message(), "inference failed after 3 attempts: context canceled");
  // The caller left before a second attempt could begin.
  EXPECT_EQ(failing->calls().size(), 1u);
}

TEST_F(AgentInferencerTest, EachAttemptIsBoundedByTheRequestTimeout) {
  install("plugin_tools.so", "agent_tools_1.0.so");
  auto service = std::make_shared<ScriptedService>([](int n, const Context& c) -> Result<std::string> {
    if (n > 1) return std::string("fast");
    // The fixture's context has no deadline, so without a limit on the attempt this wait would
    // never end.
    c.waitUntilDone();  // a model that does not answer in time
    return c.err();
  });
  inferencer->SetInferenceService(service);
  // The limit holds for one attempt, not for the whole request. The pause alone is longer than 100
  // ms, so the second attempt succeeds only because it gets a new deadline.
  inferencer->setRequestTimeout(100ms);
  activate("tools", "s");
  ::testing::internal::CaptureStdout();
  auto answer = infer("s", "q");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Inference attempt 1 failed: context deadline exceeded\n");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Output, "fast");
}

TEST(LLMAgentInference, ParsesToolCallMarkers) {
  struct Case {
    std::string text;
    std::string calls;  // name and input of each call
  };
  // Arguments are split at commas, then at the first equals sign. One without a sign or with an
  // empty value is dropped, and a later duplicate wins, so "a=1, a=2, b=" leaves only a with 2.
  // Blanks in the name and quotes in a value are kept. A marker with an empty name or no
  // parentheses is no call.
  const Case cases[] = {
      {"no markers", ""},
      {"TOOL_CALL[search](query=weather in Paris, units=metric)", R"(search{"query":"weather in Paris","units":"metric"})"},
      {"TOOL_CALL[ping]()", "ping{}"},
      {"TOOL_CALL[calc](a=b=c)", R"(calc{"a":"b=c"})"},
      {"TOOL_CALL[calc](x, y=2)", R"(calc{"y":"2"})"},
      {"TOOL_CALL[k](a=1, a=2, b=)", R"(k{"a":"2"})"},
      {"TOOL_CALL[ spaced name ](v=\"quoted\")", R"( spaced name {"v":"\"quoted\""})"},
      {"TOOL_CALL[a](x=1)TOOL_CALL[b](y=2) TOOL_CALL[](z=1) TOOL_CALL[c]", R"(a{"x":"1"}b{"y":"2"})"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The calls are joined without a separator, so one comparison covers their number, order and
    // input. A call without arguments still has an input, the empty map.
    for (const auto& call : parseToolCalls(c.text)) got += call.Name + json::write(Json(*call.Input));
    EXPECT_EQ(got, c.calls) << c.text;
  }
}

TEST(LLMAgentInference, PromptsWithoutSchemaCapabilitiesOrHistory) {
  // Without a schema or capabilities the heading stays with nothing listed under it, and the
  // instructions follow.
  const std::string system = buildSystemPrompt(std::nullopt, std::nullopt);
  EXPECT_EQ(system,
            "You are an AI agent with the following capabilities:\n\nInstructions:\n"
            "- Use the available tools when appropriate to help the user\n- Provide clear and helpful responses\n"
            "- If you need to use a tool, format it as: TOOL_CALL[tool_name](parameter1=value1, parameter2=value2)\n"
            "- Be concise but thorough in your responses\n\n");
  // An empty history leaves out the whole "Conversation Context" section, not just its lines.
  EXPECT_EQ(buildFullPrompt(system, {}, "hi"), system + "\n\nUser: hi\n");
}

}  // namespace
}  // namespace orvane::zelvix
