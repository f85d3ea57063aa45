// Stopping and deleting agent records with the agent runtime and the builder's registry
// attached through the server's AgentRecordLinks.
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "api/server_fixture.h"
#include "api/simple_server.h"
#include "inference/log_capture.h"

namespace orvane::api {
namespace {

using orvane::testing::LogCapture;

// Runs the stop and delete routes against three callbacks that stand for the agent runtime and the
// builder's registry. startServer hands them to the server before it starts; from then on a
// request reaches the callbacks, which append to sessions_ or look in registry_, and the test
// reads those two members once send has returned. Tests fill registry_ directly to make an agent
// known there without a record in the store.
class AgentLinksTest : public testing::ServerRoutesTest {
 protected:
  void SetUp() override {
    startServer([this](SimpleAPIServerDeps& deps) {
      // The name is noted before the result is chosen, so failed attempts are listed too. The
      // rfind call is a prefix test: "agent_x" is refused, while "x" and "session_x" succeed.
      deps.agentLinks.deactivateSession = [this](const Context&, const std::string& session) {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.push_back(session);
        return session.rfind("agent_", 0) == 0 ? Error("no such session") : Error();
      };
      deps.agentLinks.findInRegistry = [this](const std::string& id) {
        std::lock_guard<std::mutex> lock(mu_);
        return registry_.count(id) ? Error() : Error("agent not found in registry: " + id);
      };
      // Erasing an id that is not in the set still reports success, so a test has to look at
      // registry_ itself to see whether something went.
      deps.agentLinks.deleteFromRegistry = [this](const std::string& id) {
        std::lock_guard<std::mutex> lock(mu_);
        registry_.erase(id);
        return Error();
      };
    }, /*asAdministrator=*/true);
  }

  // Taken inside the callbacks only; test bodies read the two containers without it, after the
  // request has been answered.
  std::mutex mu_;
  std::vector<std::string> sessions_;
  std::set<std::string> registry_;
};

TEST_F(AgentLinksTest, StopEndsTheAgentSessionAndAFailureThereChangesNothing) {
  auto created = send("POST", "/api/v1/agents", R"({"name":"A","type":"standard","config":"{}"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)->at("agent").at("id");
  LogCapture log;
  auto stopped = send("POST", "/api/v1/agents/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200);
  // Stopping tries the "agent_" name alone, unlike deleting, which goes through three names. The
  // refusal from the callback ends up in the log and the reply stays 200.
  EXPECT_EQ(sessions_, std::vector<std::string>{"agent_" + id});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to deactivate agent session agent_" + id + ": no such session"});
}

TEST_F(AgentLinksTest, DeleteReachesTheRegistryAndEverySessionNameOfTheAgent) {
  // Known to the registry only: removed there, and answered as deleted.
  registry_.insert("builder-only");
  LogCapture log;
  auto res = send("DELETE", "/api/v1/agents/builder-only");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"agent_id":"builder-only","message":"Agent deleted successfully","success":true})"
                      "\n");
  EXPECT_TRUE(registry_.empty());
  // The order counts: the prefixed name comes first, and its refusal does not keep the other two
  // from being tried.
  EXPECT_EQ(sessions_, (std::vector<std::string>{"agent_builder-only", "builder-only", "session_builder-only"}));
  const auto lines = log.lines();
  // One line for the missing record, one for each of the three session names, and one for the
  // registry removal.
  ASSERT_EQ(lines.size(), 5u);
  // Compared by its start only, as the rest is the store's own error text.
  EXPECT_EQ(lines[0].rfind("Agent builder-only not found in database: ", 0), 0u);
  EXPECT_EQ(lines[1], "Failed to deactivate agent session agent_builder-only before deletion: no such session");
  EXPECT_EQ(lines[2], "Successfully deactivated agent session: builder-only");
  EXPECT_EQ(lines[4], "Successfully deleted agent from builder: builder-only");

  // Known to the record store only: the registry is asked but not changed.
  auto created = send("POST", "/api/v1/agents", R"({"name":"B","type":"standard","config":"{}"})");
  const std::string id = json::parse(created.body)->at("agent").at("id");
  // Drops the three names left by the first delete, so that the size below counts this delete
  // alone.
  sessions_.clear();
  EXPECT_EQ(send("DELETE", "/api/v1/agents/" + id).status, 200);
  EXPECT_EQ(sessions_.size(), 3u);
  EXPECT_EQ(send("GET", "/api/v1/agents/" + id).status, 404);
  // By now neither the store nor the registry knows the id, which turns the reply into the "any
  // system" refusal.
  EXPECT_EQ(send("DELETE", "/api/v1/agents/" + id).body, "Agent not found in any system: " + id + "\n");
}

}  // namespace
}  // namespace orvane::api
