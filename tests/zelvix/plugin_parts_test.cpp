/*
 * Checks the parts an agent plugin is assembled from: event counts, merged configuration, model
 * parameters, tool endpoint checks, constant texts and lists, statuses and the embedding. The
 * later tests put these together into agents, built either from settings with a steps object or
 * from a definition with step functions. Settings are passed as texts pointing into the maker's
 * memory and as arrays closed by an empty entry. The agent must copy them when it is built, so two
 * tests overwrite the sources before they question the agent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/scoped_env.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/plugin_parts.h"

namespace orvane::zelvix::plugin_parts {
namespace {

TEST(PluginParts, EventCountsCountFailuresAndStartAgainAfterAReset) {
  // The counts belong to no object, so events recorded earlier in the process would otherwise be
  // added to these.
  resetEvents();
  recordEvent("inference", {}, true);
  recordEvent("inference", {}, false);
  // The two name parts are joined into the key "tool:lookup". The last argument tells whether the
  // call succeeded; a failed one raises both calls and failures.
  recordEvent("tool:", "lookup", true);
  EXPECT_EQ(eventCounts("a-1"), Json::parse(R"({"agent_id":"a-1","inference":{"calls":2,"failures":1},
                                               "tool:lookup":{"calls":1,"failures":0}})"));
  // A reset removes the names themselves instead of leaving them at zero; the agent id remains
  // because it comes from the argument.
  resetEvents();
  EXPECT_EQ(eventCounts("a-1"), Json::parse(R"({"agent_id":"a-1"})"));
}

TEST(PluginParts, StartConfigurationPutsTheAgentsOwnSettingsFirst) {
  const AnyMap config{{"prompts", Json::parse(R"([{"name":"p","content":"c"}])")},
                      {"resources", Json::parse(R"([{"name":"r","content":"x"}])")},
                      {"other", 5}};
  const Json own = Json::parse(R"([{"name":"agent_profile","content":{}}])");
  const Json tee = Json::parse(R"({"isolationLevel":"container"})");
  // The instruction becomes a prompt named "system" ahead of the caller's prompts, and the agent's
  // own resources go ahead of the caller's. Keys without a merge rule, such as "other", pass
  // through unchanged.
  AnyMap merged = startConfiguration(config, "be brief", own, tee);
  EXPECT_EQ(merged["prompts"], Json::parse(R"([{"name":"system","content":"be brief"},{"name":"p","content":"c"}])"));
  EXPECT_EQ(merged["resources"], Json::parse(R"([{"name":"agent_profile","content":{}},{"name":"r","content":"x"}])"));
  EXPECT_EQ(merged["tee"], tee);
  EXPECT_EQ(merged["other"], 5);

  // No instruction, no system prompt; the caller's environment settings win.
  merged = startConfiguration(AnyMap{{"tee", "given"}}, "", Json::array(), tee);
  // The key is present even with nothing to list, as an empty array.
  EXPECT_EQ(merged["prompts"], Json::array());
  EXPECT_EQ(merged["tee"], "given");
}

TEST(PluginParts, ModelParametersNameTheKeyVariableNeverTheKey) {
  testing::ScopedEnv env;
  env.set("CLAUDE_API_KEY", "sk-never-shown");
  // A variable that is set but empty counts as no key, which the gpt-4o case below relies on.
  env.set("OPENAI_API_KEY", "");
  struct Case {
    std::string model, provider, variable;
    bool present;
  };
  // The provider and its key variable follow from the model name. An unrecognised name gives empty
  // strings for both and no key.
  const Case cases[] = {{"claude-3", "claude", "CLAUDE_API_KEY", true},
                        {"gpt-4o", "openai", "OPENAI_API_KEY", false},
                        {"llama-3", "cerebras", "CEREBRAS_API_KEY", false},
                        {"other", "", "", false}};
  for (const auto& c : cases) {
    ModelSettings settings;
    settings.model = Text(c.model.data(), c.model.size());
    settings.maxIterations = 3;
    const AnyMap params = modelParameters(settings);
    EXPECT_EQ(params.at("provider"), c.provider) << c.model;
    EXPECT_EQ(params.at("api_key_variable"), c.variable) << c.model;
    EXPECT_EQ(params.at("api_key_present"), c.present) << c.model;
    EXPECT_EQ(params.at("max_iterations"), 3);
    // Searches the whole map as text, so the key would be noticed in whichever field it turned up.
    EXPECT_EQ(Json(params).dump().find("sk-never-shown"), std::string::npos);
  }

  InferenceRequest request;
  request.Parameters["max_iterations"] = 9;
  // The request's own 9 wins over the agent's 3, while "model", which the request lacks, is filled
  // in.
  const InferenceRequest with = withModelParameters(request, AnyMap{{"max_iterations", 3}, {"model", "m"}});
  EXPECT_EQ(with.Parameters.at("max_iterations"), 9);
  EXPECT_EQ(with.Parameters.at("model"), "m");
}

TEST(PluginParts, ToolEndpointsMustBeWebAddressesAndNeedNetworkAccess) {
  // The address is a valid http one, so the refusal comes from the last argument, which denies
  // network access. The second call allows the network and is refused for its scheme instead.
  auto refused = callToolEndpoint("t", "http://127.0.0.1:1/x", {}, 5, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "tool t: network access is disabled for this agent");
  auto notWeb = callToolEndpoint("t", "file:///etc/passwd", {}, 5, true);
  ASSERT_FALSE(notWeb.ok());
  EXPECT_EQ(notWeb.error().message(), "tool t: endpoint is not an http or https address: file:///etc/passwd");
}

// A text counts every character of its literal but the closing NUL; a list every entry but
// the empty last one.
TEST(PluginParts, TextsAndListsFromConstantArrays) {
  const Text text = "a\0b";
  EXPECT_EQ(text.size(), 3u);
  // The expected string needs its length of 3 given, since construction from the bare literal
  // would stop at the inner NUL.
  EXPECT_EQ(toString(text), std::string("a\0b", 3));
  EXPECT_TRUE(Text("").empty());
  EXPECT_EQ(toString(Text()), "");
  static const Text ids[] = {"x", "yz", {}};
  // Holds just the closing empty entry, which is how an empty list is written, as C++ has no
  // arrays of length zero.
  static const Text none[] = {{}};
  EXPECT_EQ(toStrings(ids), (std::vector<std::string>{"x", "yz"}));
  EXPECT_TRUE(toStrings(none).empty());
}

TEST(PluginParts, StatusCarriesAFailureWithItsCause) {
  // A status is true when it carries a failure, so a default one is false and has an empty
  // message.
  const Status ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(toString(ok.message()), "");
  Status cause("no id");
  ASSERT_TRUE(cause);
  Status failure("self-test failed: ", cause);
  EXPECT_EQ(toString(failure.message()), "self-test failed: no id");
  EXPECT_EQ(toString(cause.message()), "no id");  // the cause stays as it was
  Status moved(std::move(failure));
  EXPECT_FALSE(failure);  // NOLINT: a moved-from status is a success
  EXPECT_EQ(toString(moved.message()), "self-test failed: no id");
  // Assigning a success clears the failure held before.
  moved = Status();
  EXPECT_FALSE(moved);
  moved = std::move(cause);
  EXPECT_EQ(toString(moved.message()), "no id");
}

// The agent object keeps copies of its settings: texts that its maker overwrites or frees
// afterwards do not reach it. A step's failure is the initialisation's error.
TEST(PluginParts, TheAgentCopiesTheSettingsItIsGiven) {
  // Initialize is the one step that fails here, so its message can be recognised in the agent's
  // answer.
  struct Steps final : AgentSteps {
    Status Initialize() override { return Status("not ready"); }
    void ProcessInference(bool) override {}
    void CallTool(Text, bool) override {}
    Status Terminate() override { return {}; }
  };
  std::string id = "agent-7", name = "Seven", sub = "helper-1", fileName = "notes.txt", content = "hello";
  // The empty last entry marks the end of the list, here and in files below; no length is passed
  // along.
  const Text subAgents[] = {Text(sub.data(), sub.size()), {}};
  const AgentFile files[] = {{Text(fileName.data(), fileName.size()), Text(content.data(), content.size())}, {}};
  AgentSettings settings;
  settings.profile.agentId = Text(id.data(), id.size());
  settings.profile.name = Text(name.data(), name.size());
  settings.subAgents = subAgents;
  settings.files = files;
  std::unique_ptr<AgentPluginInterface> agent(newAgent(settings, new Steps()));
  // Overwrites each string in place at the same length. An agent that had kept the pointers would
  // now show '#' characters where the checks below expect the original texts.
  for (std::string* s : {&id, &name, &sub, &fileName, &content}) s->assign(s->size(), '#');

  auto info = agent->GetTEEInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["agent"]["agent_id"], "agent-7");
  EXPECT_EQ((*info)["agent"]["name"], "Seven");
  // The sub-agents are reported twice, at the top level and inside the agent's profile, and both
  // must come from the copy.
  EXPECT_EQ((*info)["sub_agents"], Json::array({"helper-1"}));
  EXPECT_EQ((*info)["agent"]["sub_agents"], Json::array({"helper-1"}));
  EXPECT_EQ((*info)["monitoring"]["agent_id"], "agent-7");
  EXPECT_EQ(agent->Initialize({}).message(), "not ready");
}

// The self-test of a built agent, for a table of settings: each failure with its message,
// behind the self-test's own words.
TEST(PluginParts, TheSelfTestChecksTheSettings) {
  struct Case {
    std::string id;
    int64_t memory, cores, timeout;
    void (*embed)(Text, Embedding&);
    std::string want;  // empty: it passes
  };
  // An embedding that never gives the same vector twice.
  static int calls = 0;
  // Captures nothing, so it converts to the plain function pointer in Case; the static counter can
  // be used without a capture. The changing first value alone makes two calls on the same text
  // differ.
  auto drifting = [](Text, Embedding& out) {
    for (double& v : out.values) v = 0;
    out.values[0] = ++calls;
  };
  // The second row is the sound one, and each failing row changes a single setting of it, so the
  // message can be put down to that setting. The first row shows that limits of zero pass; it
  // takes a negative one to fail.
  const Case cases[] = {
      {"a-1", 0, 0, 0, deterministicEmbedding, ""},
      {"a-1", 512, 1, 300, deterministicEmbedding, ""},
      {"", 512, 1, 300, deterministicEmbedding, "agent self-test failed: the agent has no id"},
      {"a-1", -1, 1, 300, deterministicEmbedding, "agent self-test failed: negative resource limits"},
      {"a-1", 512, -1, 300, deterministicEmbedding, "agent self-test failed: negative resource limits"},
      {"a-1", 512, 1, -1, deterministicEmbedding, "agent self-test failed: negative resource limits"},
      {"a-1", 512, 1, 300, drifting, "agent self-test failed: embeddings are not deterministic"},
  };
  for (const auto& c : cases) {
    AgentSettings settings;
    settings.profile.agentId = Text(c.id.data(), c.id.size());
    settings.profile.name = "Named";
    settings.tee.memoryLimitMB = c.memory;
    settings.tee.cpuCores = c.cores;
    settings.tee.timeoutSec = c.timeout;
    settings.embed = c.embed;
    EXPECT_EQ(toString(selfTest(settings).message()), c.want) << c.id << " " << c.memory << " " << c.cores;
  }
}

TEST(PluginParts, TheDeterministicEmbeddingHashesTheBytes) {
  Embedding e{};
  deterministicEmbedding("ab", e);
  // For "ab" this is 97 * 31 + 98 = 3105. Position k then holds the last three digits of k + h as
  // a fraction: 0.105 at 0, 0.112 at 7 and 0.488 at 383.
  const uint64_t h = uint64_t{'a'} * 31 + 'b';
  for (size_t k : {size_t{0}, size_t{7}, size_t{383}}) EXPECT_EQ(e.values[k], static_cast<double>((k + h) % 1000) / 1000.0);
  Embedding high{};
  // Taken as a signed char this byte would be -1; read unsigned it is 255 and gives 0.255.
  deterministicEmbedding("\xff", high);  // bytes count unsigned
  EXPECT_EQ(high.values[0], 255 / 1000.0);
}

// An agent made of a definition: its steps run where an agent's steps do, the self-test on
// the agent's own copy of the settings; a part the definition leaves out is empty.
TEST(PluginParts, AnAgentOfADefinitionRunsItsStepsOnItsOwnSettings) {
  // Static so that the step functions below, which capture nothing, can report what they saw.
  static std::string seen;
  static int terminated = 0;
  std::string id = "def-1";
  AgentProfile profile;
  profile.agentId = Text(id.data(), id.size());
  profile.name = "Defined";
  AgentDefinition definition;
  definition.profile = &profile;
  definition.embed = deterministicEmbedding;
  // Records the id from the settings the agent passes in. It runs after the maker's id has been
  // overwritten, so "def-1" can only come from the agent's own copy.
  definition.steps.initialize = [](const AgentSettings& s) {
    seen = toString(s.profile.agentId);
    return selfTest(s);
  };
  definition.steps.terminate = [] {
    ++terminated;
    return Status("stopped badly");
  };
  std::unique_ptr<AgentPluginInterface> agent(newAgent(definition));
  id.assign(id.size(), '#');
  auto info = agent->GetTEEInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)["agent"]["agent_id"], "def-1");
  // No sub-agents were set in the definition, and they are reported as an empty array rather than
  // null.
  EXPECT_EQ((*info)["sub_agents"], Json::array());
  // Succeeds because the self-test finds an id, no negative limits and a repeatable embedding.
  EXPECT_FALSE(agent->Initialize({{"tee", Json::parse(R"({"isolationLevel":"process"})")}}));
  EXPECT_EQ(seen, "def-1");
  EXPECT_EQ(agent->Start().message(), "");
  // Stop runs the terminate step and hands its failure on word for word; the count below shows
  // that it ran once.
  EXPECT_EQ(agent->Stop().message(), "stopped badly");
  EXPECT_EQ(terminated, 1);
}

}  // namespace
}  // namespace orvane::zelvix::plugin_parts
