// Black-box tests of agent plug-in builds and of start-up's registry of discovered agents.
#include <gtest/gtest.h>

#include "api_e2e.h"
#include "platform/store/vector_store.h"
#include "platform/text/json.h"

namespace orvane::e2e {
namespace {

class AgentBuildE2E : public ApiE2E {
 protected:
  std::string plugins() const { return layout_.appData() + "/plugins"; }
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

  auto store = VectorStore::openPersistent(layout_.appData() + "/data/domain.db/agent_registry.db", false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto agents = (*store)->getOrCreateCollection("zid_agents", [](std::string_view) { return std::vector<float>(384, 1.0f); });
  ASSERT_TRUE(agents.ok());
  auto doc = (*agents)->getByID(Context::background(), "tools_1.0");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  auto record = json::parse(doc->content);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["agent_type"], "discovered");
  EXPECT_EQ((*record)["name"], "tools");
  EXPECT_EQ((*record)["file_type"], ".so");
}
#endif

}  // namespace
}  // namespace orvane::e2e
