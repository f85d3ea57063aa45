// Black-box tests of the inference service in the program's start-up: the providers'
// registrations, the service's lines, the fatal ends when keys are missing, and its stop at
// shutdown. The model services are loopback peers speaking the three vendors' wire formats;
// start-up itself sends them nothing.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_env.h"
#include "support/loopback_server.h"
#include "support/model_peers.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ModelPeers;
using testing::Program;

constexpr auto kInferenceWait = 20s;

int lineIndex(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}


TEST(InferenceE2E, StartsAndStopsTheService) {
  E2ELayout l;
  ModelPeers peers;
  const int guiPort = testing::freePort();
  auto prog = l.start({"-production", "-gui-port", std::to_string(guiPort)}, modelEnv(l.env(), peers));
  ASSERT_TRUE(prog);
  ASSERT_TRUE(prog->waitForLine("Running in Electron mode", kInferenceWait)) << prog->text();
  ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kInferenceWait));
  prog->signal(SIGTERM);
  auto status = prog->waitExit(kInferenceWait);
  ASSERT_TRUE(exitedWith(status, 0)) << prog->text();

  const auto lines = prog->lines();
  std::vector<int> order;
  for (const char* line : {
           "Registered Cerebras provider constructor with tessel registry",
           "Registered Deepseek provider constructor with tessel registry",
           "Registering Gemini provider constructor with tessel registry",
           "🚀 Starting Orvane in PRODUCTION mode...",
           "Starting inference service...",
           "InferenceService: Starting...",
           "InferenceService: Configuring LLM attempt: Provider=cerebras, Model=llama-4-scout-17b-16e-instruct, "
           "Primary=true",
           "InferenceService: Successfully configured LLM instance for model 'llama-4-scout-17b-16e-instruct'",
           "InferenceService: Successfully configured LLM instance for model 'gemini-1.5-flash-latest'",
           "InferenceService: Successfully configured LLM instance for model 'deepseek-chat'",
           "InferenceService: MOA instance created/recreated successfully (Primary: llama-4-scout-17b-16e-instruct, "
           "Fallback: deepseek-chat).",
           "InferenceService: DelegatorService created.",
           "InferenceService: Started successfully.",
           "Inference service started successfully",
           "✅ Shutdown complete",
           "InferenceService stopped.",
       }) {
    int i = lineIndex(lines, line);
    EXPECT_GE(i, 0) << "missing: " << line << "\n" << prog->text();
    order.push_back(i);
  }
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "out of order at " << i;

  // The Gemini endpoint comes from the setting; the keys appear in no line.
  EXPECT_GE(lineIndex(lines, "GeminiProvider: Using endpoint from GEMINI_API_ENDPOINT: " + peers.geminiBase()), 0);
  const std::string all = prog->text() + prog->text(Program::Stream::Out);
  for (const char* key : {testing::kFakeCerebrasKey, testing::kFakeGeminiKey, testing::kFakeDeepseekKey}) {
    EXPECT_EQ(all.find(key), std::string::npos) << key;
  }
  // Start-up asks no model anything.
  EXPECT_EQ(peers.cerebras.requestCount() + peers.gemini.requestCount() + peers.deepseek.requestCount(), 0u);
}

TEST(InferenceE2E, MissingKeysEndStartUp) {
  struct Case {
    std::vector<std::string> unset;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {{"CEREBRAS_API_KEY"}, "inference service configuration error: no primary LLM attempts were successfully initialized"},
      {{"GEMINI_API_KEY", "DEEPSEEK_API_KEY"},
       "inference service configuration error: no fallback LLM attempts were successfully initialized"},
  };
  for (const auto& c : cases) {
    E2ELayout l;
    ModelPeers peers;
    auto env = modelEnv(l.env(), peers);
    for (const auto& name : c.unset) setEnv(env, name, std::nullopt);
    // A .env file that loads keeps the embedded defaults (with their placeholder keys) away.
    writeFile(l.work() + "/.env", "ORVANE_E2E_MARK=1\n");
    auto prog = l.start({"-production", "-gui-port", std::to_string(testing::freePort())}, env);
    ASSERT_TRUE(prog);
    // The stream ends with the process; a start-up that goes on reaches its last step instead.
    if (prog->waitForLine("Running in Electron mode", kInferenceWait)) {
          FAIL() << "start-up went on without the key\n" << prog->text();
    }
    auto status = prog->waitExit(kInferenceWait);
    ASSERT_TRUE(status.has_value()) << prog->text();
    EXPECT_TRUE(exitedWith(status, 1)) << prog->text();
    const auto lines = prog->lines();
    const int starting = lineIndex(lines, "Starting inference service...");
    const int fatal = lineIndex(lines, "Failed to start inference service: " + c.cause);
    EXPECT_GE(starting, 0) << prog->text();
    EXPECT_GT(fatal, starting) << prog->text();
    EXPECT_EQ(fatal, static_cast<int>(lines.size()) - 1) << "the fatal line is the last\n" << prog->text();
    EXPECT_EQ(lineIndex(lines, "Inference service started successfully"), -1);
  }
}

}  // namespace
}  // namespace orvane::e2e
