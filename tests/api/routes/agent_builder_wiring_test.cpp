// The API server's agent builder: its folders, and the agent delete route reaching its
// registry when start-up gives no registry links of its own.
#include <gtest/gtest.h>

#include "api/server_fixture.h"
#include "api/simple_server.h"
#include "inference/log_capture.h"
#include "platform/os/fs.h"
#include "agent/agent_builder.h"

namespace orvane::api {
namespace {

// Deleting asks for the administrator's permission.
class AgentBuilderWiringTest : public testing::ServerRoutesTest {
 protected:
  void SetUp() override { startServer({}, /*asAdministrator=*/true); }
};

TEST_F(AgentBuilderWiringTest, BuilderUsesTheAppDataFoldersAndTheStoreFolder) {
  const auto& builder = server_->agentBuilder();
  ASSERT_TRUE(builder);
  const std::string appData = tmp_.file("home") + "/.config/Orvane";
  EXPECT_EQ(builder->templatesPath(), appData + "/templates");
  EXPECT_EQ(builder->outputPath(), appData + "/plugins");
  EXPECT_TRUE(fs::isDir(builder->outputPath()));

  // The registry lies in the document store's folder: a second builder there sees its records.
  ASSERT_FALSE(builder->GetRegistry()->RegisterAgent("kept", {{"agent_id", "kept"}, {"plugin_path", "/p"}}));
  auto other = agent::NewAgentBuilder(tmp_.file("domain.db"), "", tmp_.file("p"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*(*other)->GetPluginPath("kept"), "/p");
}

TEST_F(AgentBuilderWiringTest, DeleteRemovesAnAgentKnownOnlyToTheRegistry) {
  ASSERT_FALSE(server_->agentBuilder()->GetRegistry()->RegisterAgent(
      "built_one", {{"agent_id", "built_one"}, {"name", "Built"}, {"plugin_path", "/p/agent_built_one_1.0.so"}}));
  orvane::testing::LogCapture log;
  auto res = send("DELETE", "/api/v1/agents/built_one");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"agent_id":"built_one","message":"Agent deleted successfully","success":true})"
                      "\n");
  EXPECT_FALSE(server_->agentBuilder()->GetAgent("built_one").ok());
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Successfully deleted agent from builder: built_one");

  auto again = send("DELETE", "/api/v1/agents/built_one");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Agent not found in any system: built_one\n");
}

}  // namespace
}  // namespace orvane::api
