// Black-box test of the agent runtime service in the program's life: it starts right after
// the agent runtime is built and stops at shutdown between the servers and the inference
// service; its API key never appears in the program's output.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_env.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Program;

constexpr auto kServiceWait = 20s;

TEST(AgentInferencerServiceE2E, StartsWithTheRuntimeAndStopsBeforeTheInferenceService) {
  E2ELayout l;
  auto env = l.env();
  const std::string key = "agent-key-e2e-6f1c9d";
  setEnv(env, "AGENT_API_KEY", key);
  auto prog = l.start({"-production", "-gui-port", std::to_string(testing::freePort())}, env);
  ASSERT_TRUE(prog);
  ASSERT_TRUE(prog->waitForLine("Running in Electron mode", kServiceWait)) << prog->text();
  ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kServiceWait));
  prog->signal(SIGTERM);
  ASSERT_TRUE(exitedWith(prog->waitExit(kServiceWait), 0)) << prog->text();

  const auto lines = prog->lines();
  auto where = [&](const std::string& needle) {
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) at.push_back(i);
    }
    return at;
  };
  std::vector<size_t> order;
  for (const char* line : {
           "Inference service started successfully",
           "Starting Agent Inferencer Service...",
           "Agent Inferencer Service started",
           "📡 Starting API server on :",
           "✅ Shutdown complete",
           "Stopping Agent Inferencer Service...",
           "Agent Inferencer Service stopped",
           "InferenceService stopped.",
       }) {
    auto at = where(line);
    ASSERT_EQ(at.size(), 1u) << "once: " << line << "\n" << prog->text();
    order.push_back(at[0]);
  }
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << "out of order at " << i;
  // The service's lines come through the process logger: date and time in front.
  const std::string& started = lines[order[2]];
  EXPECT_EQ(started.size(), 20 + std::string("Agent Inferencer Service started").size()) << started;
  EXPECT_EQ(started[4], '/');

  const std::string all = prog->text() + prog->text(Program::Stream::Out);
  EXPECT_EQ(all.find(key), std::string::npos);
}

}  // namespace
}  // namespace orvane::e2e
