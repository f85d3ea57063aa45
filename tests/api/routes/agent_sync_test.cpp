// The agent synchronisation between the record store and the builder's registry, the
// compiled-plug-in list, and the display names of discovered agents in the merged list.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "api/server_fixture.h"
#include "api/simple_server.h"
#include "inference/log_capture.h"
#include "platform/os/fs.h"
#include "agent/agent_builder.h"
#include "agent/agent_registry.h"
#include "api/routes/agent_sync_handlers.h"

namespace orvane::api {
namespace {

using orvane::testing::LogCapture;

// An underscore becomes a space and starts a new word; '-' and '.' stay but start one as well, so
// "a-b.c" gives "A-B.C". A digit starts none: "x1y_9z" gives "X1y 9z". Letters after the first
// keep their case, as in "IPhone App".
TEST(DiscoveredDisplayNameTest, WordsAreCapitalised) {
  struct Case {
    const char* base;
    const char* name;
  };
  // The escaped bytes are UTF-8 for a small and a capital e with acute accent, so letters outside
  // ASCII are raised too. Each leading underscore leaves its own space: "__a" becomes two spaces
  // and "A".
  const Case cases[] = {
      {"my_agent", "My Agent"},      {"mytest", "Mytest"},         {"hello_world2x", "Hello World2x"},
      {"a-b.c", "A-B.C"},            {"x1y_9z", "X1y 9z"},         {"iPhone_app", "IPhone App"},
      {"\xc3\xa9t\xc3\xa9_x", "\xc3\x89t\xc3\xa9 X"}, {"__a", "  A"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(discoveredDisplayName(c.base), c.name) << c.base;
}

// Works on the server's own builder registry, so a record registered by a test is what the routes
// see, and a record the sync writes can be read back without a request.
class AgentSyncTest : public testing::ServerRoutesTest {
 protected:
  void SetUp() override {
    startServer({}, /*asAdministrator=*/true);  // the sync asks for the administrator's permission
    ASSERT_TRUE(server_);
    registry_ = server_->agentBuilder()->GetRegistry();
  }

  // A body that does not parse yields a null value instead of ending the test; ownerRecords then
  // finds no array and returns an empty map.
  json::Json get(const std::string& path) {
    auto res = send("GET", path);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    auto v = json::parse(res.body);
    return v.ok() ? *v : json::Json();
  }
  // Owner-1 records by id.
  std::map<std::string, json::Json> ownerRecords(int owner) {
    // Keyed by id, so the order of the list plays no part in the comparisons.
    std::map<std::string, json::Json> out;
    auto list = get("/api/v1/agents?owner_id=" + std::to_string(owner))["agents"];
    if (list.is_array()) {
      for (auto& a : list) out[a["id"]] = a;
    }
    return out;
  }

  std::shared_ptr<agent::AgentRegistry> registry_;
};

// The store starts with two records of owner 1 and the registry with three, one of them under the
// id of owner 2's record. The sync copies "named" and "nameless" into the store and the two
// samples into the registry, giving 4 and 5.
TEST_F(AgentSyncTest, SyncFillsBothStoresOnceAndLeavesOtherOwnersAlone) {
  ASSERT_FALSE(server_->CreateSampleData());  // two records of owner 1, one of owner 2
  const auto owner2 = ownerRecords(2);
  ASSERT_EQ(owner2.size(), 1u);
  const std::string gamma = owner2.begin()->first;
  ASSERT_FALSE(registry_->RegisterAgent("named", {{"name", "Named"}}));
  // The name is a number, not a string, so the copied record must fall back to "Unknown Agent".
  ASSERT_FALSE(registry_->RegisterAgent("nameless", {{"name", 5}}));
  // Uses the id of owner 2's record with another name: the sync must neither give owner 1 a record
  // under that id nor rename the existing one.
  ASSERT_FALSE(registry_->RegisterAgent(gamma, {{"name", "Not Gamma"}}));

  LogCapture log;
  EXPECT_EQ(send("POST", "/api/v1/agents/sync").body,
            "{\"message\":\"Agent synchronization completed\",\"success\":true}\n");
  const auto lines = log.lines();
  // The counts are those from before the copying: two records of owner 1 and three registry
  // entries. Owner 2's record is not counted.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Agent synchronization completed: 2 database agents, 3 registry agents"),
            lines.end());

  const auto owner1 = ownerRecords(1);
  ASSERT_EQ(owner1.size(), 4u);
  EXPECT_EQ(owner1.at("named")["name"], "Named");
  EXPECT_EQ(owner1.at("nameless")["name"], "Unknown Agent");
  EXPECT_EQ(owner1.count(gamma), 0u);
  EXPECT_EQ(ownerRecords(2).at(gamma)["name"], "Gamma Agent");
  auto nameless = get("/api/v1/agents/nameless")["agent"];
  // The config member is itself JSON text inside the record, hence the second parse. Comparing
  // parsed values leaves the order of members out of it.
  EXPECT_EQ(*json::parse(nameless["config"].get<std::string>()),
            json::Json({{"capabilities", {"General Purpose"}}, {"collection", "default"}, {"image_url", ""},
                        {"status", "idle"}, {"target_types", json::Json::array()}}));
  // Each sample record of owner 1 got the six-member registry record.
  for (const auto& [id, rec] : owner1) {
    if (id == "named" || id == "nameless") continue;
    auto stored = registry_->GetAgent(id);
    ASSERT_TRUE(stored.ok()) << id;
    const std::string name = rec["name"];
    // The description is the name with " agent" added, so a record called "Alpha Agent" is
    // described as "Alpha Agent agent".
    EXPECT_EQ(json::Json(*stored), json::Json({{"agent_id", id}, {"agent_type", "general"}, {"name", name},
                                               {"description", name + " agent"}, {"model", "default"},
                                               {"plugin_path", ""}}));
  }

  // A second run writes nothing.
  LogCapture again;
  ASSERT_EQ(send("POST", "/api/v1/agents/sync").status, 200);
  const auto second = again.lines();
  // Comparing the whole log, not searching it, shows that no other line was logged. The counts are
  // 2 + 2 records and 3 + 2 registry entries.
  EXPECT_EQ(second, std::vector<std::string>{"Agent synchronization completed: 4 database agents, 5 registry agents"});
}

// Five registry records take part: p1 has a file only, p2 a file and metadata, p3 metadata only,
// and the last two have no usable plug-in path and must not be listed.
TEST_F(AgentSyncTest, CompiledPluginsShowFileFactsAndMetadata) {
  const std::string plugins = tmp_.file("plugins");
  ASSERT_FALSE(fs::makeDirs(plugins));
  auto plugin = [&](const std::string& id) { return plugins + "/agent_" + id + "_1.0.so"; };
  // Ten bytes, which is the size expected for p1, where no metadata is present.
  ASSERT_FALSE(fs::writeFile(plugin("p1"), "0123456789"));
  ASSERT_FALSE(fs::writeFile(plugin("p2"), "x"));
  // Gives no file_size and an empty version. The expected size 0 and version "" show that
  // metadata, once present, is not filled up from the one-byte file.
  ASSERT_FALSE(fs::writeFile(plugin("p2") + ".meta", R"({"created_at":"2024-01-02T03:04:05Z","version":""})"));
  // No plug-in file is written for p3. The fraction in file_size is cut off, not rounded: 77.9 is
  // listed as 77.
  ASSERT_FALSE(fs::writeFile(plugin("p3") + ".meta",
                             R"({"created_at":"2024-05-06T07:08:09Z","version":"2.1","file_size":77.9})"));
  for (const char* id : {"p1", "p2", "p3"}) {
    ASSERT_FALSE(registry_->RegisterAgent(id, {{"name", std::string("Agent_") + id}, {"agent_type", "standard"},
                                               {"plugin_path", plugin(id)}}));
  }
  ASSERT_FALSE(registry_->RegisterAgent("synced", {{"name", "Synced"}, {"plugin_path", ""}}));
  ASSERT_FALSE(registry_->RegisterAgent("bare", {{"name", "Bare"}}));

  // Started before the request, because listing also creates the missing owner-1 records and logs
  // each of them; those lines are counted further down.
  LogCapture log;
  auto list = get("/api/v1/plugins")["plugins"];
  const auto lines = log.lines();
  ASSERT_TRUE(list.is_array());
  std::map<std::string, json::Json> byId;
  for (auto& e : list) byId[e["id"]] = e;
  ASSERT_EQ(byId.size(), 3u) << list.dump();

  // The expected created_at is the file's modification time, which is known only after writing, so
  // it is read back from the disk and formatted in whole seconds and local time.
  struct stat st {};
  ASSERT_EQ(::stat(plugin("p1").c_str(), &st), 0);
  EXPECT_EQ(byId["p1"], json::Json({{"agent_id", "p1"},
                                    {"agent_name", "Agent_p1"},
                                    {"created_at", formatRFC3339(Time::fromUnix(st.st_mtim.tv_sec).local())},
                                    {"filename", "agent_p1_1.0.so"},
                                    {"id", "p1"},
                                    {"path", plugin("p1")},
                                    {"size", 10},
                                    {"version", "1.0"}}));
  EXPECT_EQ(byId["p2"]["created_at"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(byId["p2"]["size"], 0);
  EXPECT_EQ(byId["p2"]["version"], "");
  EXPECT_EQ(byId["p3"]["size"], 77);  // the plug-in file itself is gone; the metadata speaks
  EXPECT_EQ(byId["p3"]["version"], "2.1");

  // The listed agents got owner-1 records; a second listing creates none.
  const auto owner1 = ownerRecords(1);
  // Just the listed agents are copied to the store; "synced" and "bare" get no record from this
  // route.
  EXPECT_EQ(owner1.size(), 3u);
  EXPECT_EQ(owner1.at("p1")["name"], "Agent_p1");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("to database") != std::string::npos; }),
            3);
  // A fresh capture for the second listing: with all three records in place nothing may be logged
  // at all.
  LogCapture quiet;
  EXPECT_EQ(get("/api/v1/plugins")["plugins"].size(), 3u);
  const auto none = quiet.lines();
  EXPECT_TRUE(none.empty()) << none.front();
}

}  // namespace
}  // namespace orvane::api
