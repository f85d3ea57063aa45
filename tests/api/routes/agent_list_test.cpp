// The owner's agent list is written straight from the records: byte for byte what the
// single-record route writes for each of them, in the list's order.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "api/server_fixture.h"
#include "database/simple_domain_db.h"
#include "platform/text/json.h"

namespace orvane::api {
namespace {

class AgentListTest : public testing::ServerRoutesTest {};

TEST_F(AgentListTest, ListingHoldsEachRecordAsTheSingleRouteWritesIt) {
  ASSERT_FALSE(server_->CreateSampleData());
  ASSERT_FALSE(server_->CreateSampleData());
  auto list = send("GET", "/api/v1/agents?owner_id=1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(testing::replyHeader(list, "Content-Type"), "application/json");
  auto parsed = json::parse(list.body);
  ASSERT_TRUE(parsed.ok()) << list.body;
  const auto& agents = (*parsed)["agents"];
  ASSERT_EQ(agents.size(), 4u);  // two of owner 1 per call

  std::string expected = "{\"agents\":[";
  for (size_t i = 0; i < agents.size(); ++i) {
    auto one = send("GET", "/api/v1/agents/" + agents[i]["id"].get<std::string>());
    ASSERT_EQ(one.status, 200) << one.body;
    const std::string prefix = "{\"agent\":", suffix = "}\n";
    ASSERT_EQ(one.body.rfind(prefix, 0), 0u) << one.body;
    if (i) expected += ',';
    expected += one.body.substr(prefix.size(), one.body.size() - prefix.size() - suffix.size());
  }
  expected += "]}\n";
  EXPECT_EQ(list.body, expected);

  auto none = send("GET", "/api/v1/agents?owner_id=99");
  EXPECT_EQ(none.body, "{\"agents\":[]}\n");
}

// Records written and changed through the routes, with texts that need every kind of escape:
// each list is what the single-record route writes for each record, however often the list
// was asked for before.
class AgentListChangesTest : public testing::ServerRoutesTest {
 protected:
  void SetUp() override { startServer({}, /*asAdministrator=*/true); }

  std::string expectedListing(const std::string& listBody) {
    auto parsed = json::parse(listBody);
    EXPECT_TRUE(parsed.ok()) << listBody;
    if (!parsed.ok()) return "";
    std::string expected = "{\"agents\":[";
    const auto& agents = (*parsed)["agents"];
    for (size_t i = 0; i < agents.size(); ++i) {
      auto one = send("GET", "/api/v1/agents/" + agents[i]["id"].get<std::string>());
      EXPECT_EQ(one.status, 200) << one.body;
      const std::string prefix = "{\"agent\":", suffix = "}\n";
      if (one.body.rfind(prefix, 0) != 0) return "";
      if (i) expected += ',';
      expected += one.body.substr(prefix.size(), one.body.size() - prefix.size() - suffix.size());
    }
    return expected + "]}\n";
  }

  // The list of owner 1 (the administrator), checked against the single route; its records' names.
  std::vector<std::string> listedNames() {
    auto list = send("GET", "/api/v1/agents?owner_id=1");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body, expectedListing(list.body));
    std::vector<std::string> names;
    auto parsed = json::parse(list.body);
    if (parsed.ok()) {
      for (const auto& a : (*parsed)["agents"]) names.push_back(a["name"]);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string create(const std::string& name, const json::Json& config) {
    auto res = send("POST", "/api/v1/agents",
                    json::write(json::Json{{"name", name}, {"type", "standard"}, {"config", json::write(config)}}));
    EXPECT_EQ(res.status, 201) << res.body;
    auto parsed = json::parse(res.body);
    return parsed.ok() ? (*parsed)["agent"]["id"].get<std::string>() : "";
  }
};

TEST_F(AgentListChangesTest, ListingFollowsCreatesUpdatesAndDeletes) {
  const std::string awkward = "q\"b\\s </x> & \n\t\x01 caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \\u0041";
  const std::string a = create("A " + awkward, {{"collection", "c" + awkward},
                                                {"capabilities", {"cap \"one\"", awkward, "", "<&>"}},
                                                {"image_url", "https://example.invalid/i.png?a=1&b=<2>"},
                                                {"status", "s\\" + awkward}});
  const std::string b = create("B plain", json::Json::object());
  const std::string c = create("C", {{"capabilities", json::Json::array()}});
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  const std::vector<std::string> created = {"A " + awkward, "B plain", "C"};
  EXPECT_EQ(listedNames(), created);
  EXPECT_EQ(listedNames(), created);

  auto updated = send("PUT", "/api/v1/agents/" + a,
                      json::write(json::Json{{"name", "A renamed \"again\""},
                                             {"type", "standard"},
                                             {"config", json::write(json::Json{{"capabilities", {"new\\cap"}}})}}));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"A renamed \"again\"", "B plain", "C"}));
  ASSERT_EQ(send("POST", "/api/v1/agents/" + c + "/stop").status, 200);  // status "idle"
  auto list = send("GET", "/api/v1/agents?owner_id=1");
  EXPECT_NE(list.body.find("\\\"status\\\":\\\"idle\\\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body, expectedListing(list.body));

  ASSERT_EQ(send("DELETE", "/api/v1/agents/" + b).status, 200);
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"A renamed \"again\"", "C"}));
  create("B plain", {{"status", "back"}});
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"A renamed \"again\"", "B plain", "C"}));
}

// A random store of several owners, changed through the routes: each owner's list holds the
// owner's records in the order of a plain scan of the whole collection (every record ranked
// by its similarity to "agent", then those of other owners left out), each byte for byte as
// the single-record route writes it.
class AgentListOrderTest : public testing::ServerRoutesTest {
 protected:
  void SetUp() override {}

  std::shared_ptr<VectorCollection> openStore() {
    auto db = database::NewSimpleDomainDB(tmp_.file("domain.db"));
    EXPECT_TRUE(db.ok());
    auto c = (*db)->GetOrCreateCollection("agents");
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // The list of `owner` as a plain scan of the folder ranks it.
  std::string plainListing(int64_t owner) {
    ::testing::internal::CaptureStdout();  // the embedding's line
    auto all = openStore()->queryAll(Context(), "agent");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(all.ok());
    std::string expected = "{\"agents\":[";
    bool first = true;
    for (const auto& r : *all) {
      if (r.metadata.at("owner_id") != std::to_string(owner)) continue;
      auto one = send("GET", "/api/v1/agents/" + r.id);
      EXPECT_EQ(one.status, 200) << one.body;
      const std::string prefix = "{\"agent\":", suffix = "}\n";
      if (!first) expected += ',';
      first = false;
      expected += one.body.substr(prefix.size(), one.body.size() - prefix.size() - suffix.size());
    }
    return expected + "]}\n";
  }
};

TEST_F(AgentListOrderTest, ListsFollowAPlainScanOfARandomStore) {
  std::mt19937 rng(46);
  const char* const caps[] = {"web", "files", "search", "code", "math"};
  std::vector<std::string> ids;
  {
    database::SimpleAgentRepository repo(openStore());
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 160; ++i) {
      database::SimpleAgent a;
      a.Name = "Agent " + std::to_string(rng() % 100000) + "-" + std::to_string(i);
      a.Collection = rng() % 3 ? "Genesis" : "Advanced";
      a.Status = "active";
      for (const char* cap : caps) {
        if (rng() % 2) a.Capabilities.push_back(cap);
      }
      a.TokenID = std::to_string(i);
      a.ContractAddr = "0x123...";
      a.OwnerID = rng() % 2 ? 1 : static_cast<int64_t>(2 + rng() % 3);  // half of them owner 1's
      ASSERT_FALSE(repo.CreateAgent(Context(), a));
      ids.push_back(a.ID);
    }
    ::testing::internal::GetCapturedStdout();
  }
  startServer({}, /*asAdministrator=*/true);  // the administrator is user 1
  // Deletes (each moves the last record into the place of the one that goes), creates and
  // updates through the routes.
  for (int step = 0; step < 60; ++step) {
    const size_t at = rng() % ids.size();
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(send("DELETE", "/api/v1/agents/" + ids[at]).status, 200);
        ids.erase(ids.begin() + static_cast<long>(at));
        break;
      case 1: {
        auto res = send("POST", "/api/v1/agents",
                        json::write(json::Json{{"name", "New " + std::to_string(step)},
                                               {"type", "standard"},
                                               {"config", json::write(json::Json{{"capabilities", {caps[step % 5]}}})}}));
        ASSERT_EQ(res.status, 201) << res.body;
        ids.push_back((*json::parse(res.body))["agent"]["id"].get<std::string>());
        break;
      }
      default:
        ASSERT_EQ(send("PUT", "/api/v1/agents/" + ids[at],
                       json::write(json::Json{{"name", "Renamed " + std::to_string(step)},
                                              {"type", "standard"},
                                              {"config", json::write(json::Json{{"status", "busy"}})}}))
                      .status,
                  200);
    }
  }
  for (int64_t owner : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE("owner " + std::to_string(owner));
    auto list = send("GET", "/api/v1/agents?owner_id=" + std::to_string(owner));
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body, plainListing(owner));
  }
}

}  // namespace
}  // namespace orvane::api
