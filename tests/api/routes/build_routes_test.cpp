// The plug-in build routes' own parts: the configuration a build request gives, the build
// status from the registry, and the refusals in front of the builder.
#include <gtest/gtest.h>

#include "api/server_fixture.h"
#include "api/simple_server.h"
#include "platform/text/json.h"
#include "agent/agent_builder.h"
#include "api/routes/build_handlers.h"

namespace orvane::api {
namespace {

// Checks how each field is taken from a request: an absent member, or one of the wrong kind,
// leaves the default standing and raises no error.
TEST(BuildConfigFromRequestTest, DefaultsAndTheKindsThatCount) {
  auto defaults = buildConfigFromRequest("x.1-b", json::Json::object());
  EXPECT_EQ(defaults.AgentID, "x.1-b");
  EXPECT_EQ(defaults.AgentType, "standard");
  // The id itself stays as given, while in the name made from it '.' and '-' turn into '_':
  // "x.1-b" gives "Agent_x_1_b".
  EXPECT_EQ(defaults.Name, "Agent_x_1_b");  // a name the builder accepts
  EXPECT_EQ(defaults.Model, "gpt-4");
  EXPECT_EQ(defaults.Instruction, "You are a helpful AI agent.");
  EXPECT_EQ(defaults.Description, "Generated agent");
  EXPECT_EQ(defaults.MaxIterations, 10);
  EXPECT_EQ(defaults.BuildTarget, "plugin");
  EXPECT_FALSE(defaults.UseSearch);
  EXPECT_TRUE(defaults.ExtraParams.empty());
  // A null configuration counts as an empty one.
  EXPECT_TRUE(buildConfigFromRequest("a", json::Json(nullptr)).ExtraParams.empty());

  struct Case {
    const char* config;
    int64_t maxIterations;
    bool useSearch;
  };
  // Fractions are cut toward zero, so 7.9 gives 7 and -2.5 gives -2. Text is not converted: "5"
  // leaves the default of 10, and "true" leaves the search off.
  for (const Case& c : {Case{R"({"max_iterations":7.9})", 7, false}, Case{R"({"max_iterations":-2.5})", -2, false},
                        Case{R"({"max_iterations":"5"})", 10, false}, Case{R"({"use_search":"true"})", 10, false},
                        Case{R"({"use_search":true,"max_iterations":3})", 3, true}}) {
    auto config = buildConfigFromRequest("a", json::numbersAsDoubles(*json::parse(c.config)));
    EXPECT_EQ(config.MaxIterations, c.maxIterations) << c.config;
    EXPECT_EQ(config.UseSearch, c.useSearch) << c.config;
  }

  auto gui = buildConfigFromRequest(
      "helper", *json::parse(R"({"agent_name":"helper","agent_type":"assistant","model":"deepseek-chat",)"
                             R"("instruction":"Be kind.","agent_description":"A helper","build_target":"wasm",)"
                             R"("capabilities":["chat"],"api_keys":{"deepseek":"sk-1"},"agent_description2":1})"));
  EXPECT_EQ(gui.Name, "helper");
  EXPECT_EQ(gui.AgentType, "assistant");
  EXPECT_EQ(gui.Model, "deepseek-chat");
  EXPECT_EQ(gui.Instruction, "Be kind.");
  EXPECT_EQ(gui.Description, "A helper");
  EXPECT_EQ(gui.BuildTarget, "wasm");
  // All nine members of the request are kept here, both those that filled a field above, such as
  // model, and those that have no field, such as capabilities.
  EXPECT_EQ(gui.ExtraParams.size(), 9u);
  EXPECT_EQ(json::write(gui.ExtraParams.at("capabilities")), R"(["chat"])");
}

using BuildRoutesTest = testing::ServerRoutesTest;

// The records are registered by hand, so the status can be checked without running a build. What
// decides is a plug-in path that is not empty.
TEST_F(BuildRoutesTest, StatusComesFromTheRegistrysPluginPath) {
  auto registry = server_->agentBuilder()->GetRegistry();
  ASSERT_FALSE(registry->RegisterAgent("built", {{"agent_id", "built"}, {"plugin_path", "/p/agent_built_1.0.so"}}));
  // A record the synchronisation wrote holds an empty plug-in path: nothing is built.
  ASSERT_FALSE(registry->RegisterAgent("synced", {{"agent_id", "synced"}, {"plugin_path", ""}}));
  struct Case {
    std::string id, reply;
  };
  // An empty path and an id with no record get the same answer. "Not built" is a normal reply with
  // status 200 and progress 0, and it leaves the plugin_path member out.
  for (const Case& c : {
           Case{"built",
                R"({"build_status":{"agent_id":"built","message":"Agent plugin built successfully",)"
                R"("plugin_path":"/p/agent_built_1.0.so","progress":100,"status":"success"}})"},
           Case{"synced", R"({"build_status":{"agent_id":"synced","message":"Agent plugin has not been built yet",)"
                          R"("progress":0,"status":"not_built"}})"},
           Case{"never", R"({"build_status":{"agent_id":"never","message":"Agent plugin has not been built yet",)"
                         R"("progress":0,"status":"not_built"}})"},
       }) {
    auto res = send("GET", "/api/v1/agents/" + c.id + "/build");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.reply + "\n");
  }
  // The space makes the id invalid, which is told apart from an unknown id: it gets 400 and the id
  // in quotes, where "never" got 200.
  auto bad = send("GET", "/api/v1/agents/a b/build");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to get agent build status: invalid agent id: \"a b\"\n");
}

// This fixture's requests carry no sign-in here, and both routes must answer 401 even though the
// body is well formed.
TEST_F(BuildRoutesTest, BuildAndRebuildAskForASignedInCaller) {
  for (const char* path : {"/api/v1/agents/a/build", "/api/v1/agents/a/rebuild"}) {
    auto res = send("POST", path, R"({"config":{}})");
    EXPECT_EQ(res.status, 401) << path;
  }
  // The refusal has to come before the builder is reached, so no build status may exist for "a"
  // afterwards.
  EXPECT_FALSE(server_->agentBuilder()->GetBuildStatus("a").ok());
}

}  // namespace
}  // namespace orvane::api
