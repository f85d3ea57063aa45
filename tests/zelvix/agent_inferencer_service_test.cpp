// The agent runtime as a service: the running flag in front of every operation, its start
// and stop lines, and one-off generations that release their session on every way out.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/os/fs.h"
#include "support/temp_dir.h"
#include "zelvix/installed_fixture.h"
#include "zelvix/agent_inferencer_service.h"

namespace orvane::zelvix {
namespace {

// Each test fills the folder with plug-ins itself and starts the service itself; the fixture
// leaves it stopped.
class AgentInferencerServiceTest : public ::testing::Test {
 protected:
  void install(const std::string& fixture, const std::string& fileName) {
    testing::installFixture(dir, fixture, fileName);
  }
  // The starts and stops the test plug-in counted, seen through a session of its own.
  AnyMap tee(const std::string& agentId, const std::string& version) {
    // Goes to the inferencer directly, past the running flag. Binding "probe" may itself start the
    // agent, so the caller must count that start too. The figures are read before the probe is
    // released, so its own stop is not among them.
    auto inf = service->inferencer();
    EXPECT_FALSE(inf->ActivateAgent(ctx, agentId, version, "probe", std::nullopt));
    auto info = inf->GetTEEInfo(ctx, "probe");
    EXPECT_TRUE(info.ok()) << info.error().message();
    EXPECT_FALSE(inf->DeactivateAgent(ctx, "probe"));
    return info.ok() ? *info : AnyMap{};
  }
  // GetTEEInfo fails for a session without an agent. Asking the inferencer keeps a stopped service
  // from hiding the answer.
  bool bound(const std::string& sessionId) { return service->inferencer()->GetTEEInfo(ctx, sessionId).ok(); }

  testing::TempDir dir;
  // Built from dir, so dir has to be declared first.
  std::shared_ptr<AgentInferencerService> service = NewAgentInferencerService(dir.path());
  Context ctx;
};

TEST_F(AgentInferencerServiceTest, StoppedServiceRefusesEveryOperation) {
  install("plugin_good.so", "agent_echo_1.0.so");
  install("plugin_good.so", "agent_default_latest.so");
  EXPECT_EQ(service->GetName(), "AgentInferencerService");
  ASSERT_TRUE(service->GetHTTPAPI());

  using Op = std::function<Error()>;
  // Reduces a Result of any type to its Error, so that operations with and without a value fit the
  // one Op type.
  auto err = [](auto result) { return result.ok() ? Error() : result.error(); };
  // The list is run twice, before the first start and after the stop. Session "s" is unbound the
  // first time and bound the second, yet the message must be the same, so the flag has to be
  // checked before the session.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"ActivateAgent", [&] { return service->ActivateAgent(ctx, "echo", "1.0", "s", std::nullopt); }},
      {"DeactivateAgent", [&] { return service->DeactivateAgent(ctx, "s"); }},
      {"ProcessInference", [&] { return err(service->ProcessInference(ctx, "s", "hi", std::nullopt, {})); }},
      {"ListAvailableAgents", [&] { return err(service->ListAvailableAgents(ctx)); }},
      {"GetAgentCapabilities", [&] { return err(service->GetAgentCapabilities(ctx, "s")); }},
      {"GetAgentSchema", [&] { return err(service->GetAgentSchema(ctx, "s")); }},
      {"GetAgentMemory", [&] { return err(service->GetAgentMemory(ctx, "s", "k")); }},
      {"SetAgentMemory", [&] { return service->SetAgentMemory(ctx, "s", "k", 1); }},
      {"GetTEEInfo", [&] { return err(service->GetTEEInfo(ctx, "s")); }},
      {"CreateTerminal", [&] { return err(service->CreateTerminal(ctx, "s", 24, 80)); }},
      {"ResizeTerminal", [&] { return service->ResizeTerminal(ctx, "s", "t", 24, 80); }},
      {"WriteToTerminal", [&] { return service->WriteToTerminal(ctx, "s", "t", "x"); }},
      {"ReadFromTerminal", [&] { return err(service->ReadFromTerminal(ctx, "s", "t")); }},
      {"CloseTerminal", [&] { return service->CloseTerminal(ctx, "s", "t"); }},
      {"GenerateText", [&] { return err(service->GenerateText("hi")); }},
      {"Generate", [&] { return err(service->Generate(ctx, "hi", {})); }},
  };
  EXPECT_FALSE(service->IsRunning());
  for (const auto& [name, op] : ops) EXPECT_EQ(op().message(), "service not running") << name;
  EXPECT_FALSE(bound("s")) << "a refused activation binds nothing";

  ASSERT_FALSE(service->Start());
  EXPECT_TRUE(service->IsRunning());
  // This configuration belongs to the activation. The answer below shows only the request's own
  // parameters, mode but not colour.
  ASSERT_FALSE(service->ActivateAgent(ctx, "echo", "1.0", "s", AnyMap{{"colour", "red"}}));
  auto answer = service->ProcessInference(ctx, "s", "hi", std::vector<ConversationMessage>{{"user", "x", 0}},
                                          {{"mode", "slow"}});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Output, R"(echo: hi {"mode":"slow"})");
  EXPECT_EQ(answer->Metadata["session"], "s");
  // The plug-in reports how many history messages reached it: the single one passed above.
  EXPECT_EQ(answer->Metadata["history"], 1);
  ASSERT_FALSE(service->SetAgentMemory(ctx, "s", "k", "v"));
  EXPECT_EQ(service->GetAgentMemory(ctx, "s", "k").valueOr(Json()), "v");
  // The names are the file names without "agent_" and ".so", so agent_echo_1.0.so is listed as
  // echo_1.0.
  EXPECT_EQ(*service->ListAvailableAgents(ctx), (std::vector<std::string>{"default_latest", "echo_1.0"}));
  // Forwarded errors come back unchanged.
  EXPECT_EQ(service->GetTEEInfo(ctx, "nobody").error().message(), "no agent active for session nobody");

  // Stopping deactivates nothing: the session is there again after the next start.
  ASSERT_FALSE(service->Stop());
  for (const auto& [name, op] : ops) EXPECT_EQ(op().message(), "service not running") << name;
  ASSERT_FALSE(service->Start());
  EXPECT_EQ(service->GetAgentMemory(ctx, "s", "k").valueOr(Json()), "v");
}

TEST_F(AgentInferencerServiceTest, StartAndStopWriteTheirLinesOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(service->Stop());  // not running: nothing
  EXPECT_FALSE(service->Start());
  // A repeated Start, like a repeated Stop below, succeeds but writes nothing, which leaves four
  // lines from five calls.
  EXPECT_FALSE(service->Start());
  EXPECT_FALSE(service->Stop());
  EXPECT_FALSE(service->Stop());
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Splits the captured text at line ends. If the last line has none, its end is the end of the
  // text, and the step past it ends the loop.
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  const std::vector<std::string> want = {"Starting Agent Inferencer Service...", "Agent Inferencer Service started",
                                         "Stopping Agent Inferencer Service...", "Agent Inferencer Service stopped"};
  // Must stop the test on a mismatch, because the loop below indexes lines by the size of want.
  ASSERT_EQ(lines.size(), want.size()) << err;
  for (size_t i = 0; i < want.size(); ++i) {
    // "YYYY/MM/DD HH:MM:SS " in front.
    ASSERT_GE(lines[i].size(), 20u) << lines[i];
    // The time stamp takes 10 characters for the date, 8 for the time and a blank after each, so
    // the text begins at index 20.
    EXPECT_EQ(lines[i].substr(20), want[i]);
    EXPECT_EQ(lines[i][4], '/');
  }
}

TEST_F(AgentInferencerServiceTest, GenerateChoosesTheAgentFromItsOptions) {
  install("plugin_good.so", "agent_weather_2.0.so");
  install("plugin_good.so", "agent_default_latest.so");
  ASSERT_FALSE(service->Start());

  // Both maps are merged and the later one wins for a shared key: mode goes from fast to faster,
  // while unit is added.
  auto text = service->Generate(ctx, "rain?", {"weather", "", "2.0", 7, Json::object({{"mode", "fast"}}), "ignored",
                                               Json::object({{"mode", "faster"}, {"unit", "C"}})});
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The merged map is the request's parameters ...
  EXPECT_EQ(*text, R"(echo: rain? {"mode":"faster","unit":"C"})");
  // ... and the agent's configuration; the session's end stopped the agent.
  auto info = tee("weather", "2.0");
  // The probe activates without a configuration, so what it reads here is what the generation
  // passed on.
  EXPECT_EQ(info["config"]["mode"], "faster");
  EXPECT_EQ(info["config"]["unit"], "C");
  // The generation's session was the agent's only one, so its release stopped the agent before the
  // probe started it again.
  EXPECT_EQ(info["stops"], 1);

  // Without options: agent "default", version "latest", no configuration.
  text = service->Generate(ctx, "plain", {});
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "echo: plain");
  text = service->GenerateText("simple");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "echo: simple");
  info = tee("default", "latest");
  // Two generations and the probe make three starts. The probe is still bound when the figures are
  // read, so there are only two stops.
  EXPECT_EQ(info["starts"], 3);
  EXPECT_EQ(info["stops"], 2);
}

TEST_F(AgentInferencerServiceTest, GenerationsReleaseTheirSessionOnEveryWayOut) {
  ASSERT_FALSE(service->Start());
  // No agent file: activation fails and nothing stays bound.
  auto text = service->GenerateText("x");
  ASSERT_FALSE(text.ok());
  // Only the beginning is compared, since the rest names paths in the temporary folder.
  // GenerateText says "default agent" here, where Generate below says just "agent".
  EXPECT_EQ(text.error().message().rfind("failed to activate default agent: failed to load agent (WASM error: ", 0),
            0u)
      << text.error().message();
  text = service->Generate(ctx, "x", {"missing"});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message().rfind("failed to activate agent: failed to load agent", 0), 0u)
      << text.error().message();

  // Inference fails: the session is released all the same, which stops the agent.
  install("plugin_good.so", "agent_echo_1.0.so");
  // The test plug-in refuses this input, so the failure comes after a successful activation, when
  // there is a session to release.
  text = service->Generate(ctx, "fail", {"echo", "1.0"});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to process inference: inference refused by the test plug-in");
  auto info = tee("echo", "1.0");
  EXPECT_EQ(info["starts"], 2);  // the generation's, then the probe's
  EXPECT_EQ(info["stops"], 1);   // the generation's session let it go
}

}  // namespace
}  // namespace orvane::zelvix
