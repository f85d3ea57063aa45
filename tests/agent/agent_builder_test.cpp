// The agent builder's own steps: construction, the configuration check and its message
// form, the registry record and its reading back, plug-in path look-ups, the status table
// and the JSON forms.
#include "agent/agent_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/os/fs.h"
#include "platform/text/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

// Puts the registry, templates and output folders under the test's temporary folder, so tests
// share nothing on disk. It doesn't create the templates folder; a test that needs templates makes
// it. A failed construction is recorded and gives nullptr, so callers must assert the pointer
// before they use it.
std::shared_ptr<AgentBuilder> newBuilder(const TempDir& tmp) {
  auto b = NewAgentBuilder(tmp.file("registry"), tmp.file("templates"), tmp.file("out/plugins"));
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? *b : nullptr;
}

// Reduces the errors to their texts, in order, so a test can compare the whole list at once. On
// the way it checks that each one is tied to "config" with line and column 0, as a configuration
// problem has no position in a template.
std::vector<std::string> messages(const std::vector<TemplateValidationError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) {
    EXPECT_EQ(e.TemplateName, "config");
    EXPECT_EQ(e.Line, 0);
    EXPECT_EQ(e.Column, 0);
    out.push_back(e.Error);
  }
  return out;
}

// The baseline that validates without errors, so a test changes just the fields it is about. The
// name holds a digit and an underscore, both within the name rule, and the model stays empty,
// which validation accepts.
AgentConfig valid() {
  AgentConfig c;
  c.AgentID = "a1";
  c.AgentType = "standard";
  c.Name = "Helper_2";
  return c;
}

TEST(AgentBuilderTest, CreateMakesTheOutputFolderAndReportsItsFailures) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  EXPECT_TRUE(fs::isDir(tmp.file("out/plugins")));
  EXPECT_EQ(b->outputPath(), tmp.file("out/plugins"));

  // An empty templates folder takes the default.
  auto defaults = NewAgentBuilder(tmp.file("registry2"), "", tmp.file("p"));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->templatesPath(), "agent/templates");

  // The fs calls return an error that tests false on success, so ASSERT_FALSE here means the file
  // was written. A plain file now stands where the next two paths need a folder, which makes
  // creating anything below it fail whatever the user's permissions are.
  ASSERT_FALSE(fs::writeFile(tmp.file("file"), "x"));
  auto badOutput = NewAgentBuilder(tmp.file("registry3"), "", tmp.file("file/plugins"));
  ASSERT_FALSE(badOutput.ok());
  // rfind with start position 0 can match at the very beginning alone, so this is a "starts with"
  // test. The rest of the message is the underlying cause and is left uncompared.
  EXPECT_EQ(badOutput.error().message().rfind("failed to create output directory: ", 0), 0u)
      << badOutput.error().message();
  auto badRegistry = NewAgentBuilder(tmp.file("file/registry"), "", tmp.file("p"));
  ASSERT_FALSE(badRegistry.ok());
  EXPECT_EQ(badRegistry.error().message().rfind("failed to create agent registry: ", 0), 0u)
      << badRegistry.error().message();
}

TEST(AgentBuilderTest, ValidationFindsEachProblemInOrder) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  const std::string nameRule = "agent name must contain only alphanumeric characters and underscores";
  // One row: `change` is applied to a fresh valid() configuration, and `want` is the complete list
  // of messages in order, so an extra, missing or swapped message fails the row.
  struct Case {
    const char* what;
    std::function<void(AgentConfig&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"valid", [](AgentConfig&) {}, {}},
      {"every supported model",
       [](AgentConfig& c) { c.Model = "gemini-1.5-pro-latest"; },
       {}},
      {"no name and no type",
       [](AgentConfig& c) { c.Name.clear(), c.AgentType.clear(); },
       {"agent name is required", "agent type is required"}},
      {"a blank, as in \"Agent <id>\"", [](AgentConfig& c) { c.Name = "Agent abc"; }, {nameRule}},
      {"hyphens, counted once", [](AgentConfig& c) { c.Name = "my-agent-x"; }, {nameRule}},
      {"non-ASCII letters", [](AgentConfig& c) { c.Name = "Agent\xc3\xa9"; }, {nameRule}},
      {"model compared exactly", [](AgentConfig& c) { c.Model = "GPT-4"; }, {"unsupported model: GPT-4"}},
      {"tools numbered from 0, name before endpoint",
       [](AgentConfig& c) {
         // The first tool passes with an empty description and no parameters, so neither is
         // required. The second lacks both name and endpoint and is at index 1, the number both
         // messages carry.
         c.CustomTools = {{"ok", "", "http://127.0.0.1/t", std::nullopt}, {"", "", "", std::nullopt}};
       },
       {"custom tool 1: name is required", "custom tool 1: endpoint is required"}},
      {"all at once",
       [](AgentConfig& c) {
         // The name is present but malformed, so it gives the rule's message and not "required".
         // The missing type is still reported first: the checks for required fields come before
         // the name's form, then the model, then the tools.
         c.Name = "bad name";
         c.AgentType.clear();
         c.Model = "gpt-5";
         c.CustomTools = {{"t", "", "", std::nullopt}};
       },
       {"agent type is required", nameRule, "unsupported model: gpt-5", "custom tool 0: endpoint is required"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row; a shared configuration would carry one row's damage into the next.
    AgentConfig config = valid();
    c.change(config);
    EXPECT_EQ(messages(b->ValidateAgentConfig(config)), c.want) << c.what;
  }
  // The accepted models, plus the empty string: a configuration that names no model is valid too.
  for (const char* m : {"llama-4-scout-17b-16e-instruct", "gpt-4", "claude-3-sonnet", "gemini-1.5-flash-latest",
                        "deepseek-chat", "gemini-1.5-pro-latest", ""}) {
    AgentConfig config = valid();
    config.Model = m;
    EXPECT_TRUE(b->ValidateAgentConfig(config).empty()) << m;
  }
}

TEST(AgentBuilderTest, ValidationErrorsPrintAsAList) {
  EXPECT_EQ(formatValidationErrors({}), "[]");
  // An entry prints as its template name, message, line and column with blanks between and no
  // quotes, and entries are parted by one blank. So {"main.cpp.template", "bad", 3, 7} becomes
  // {main.cpp.template bad 3 7}.
  EXPECT_EQ(formatValidationErrors({{"config", "agent type is required", 0, 0}}),
            "[{config agent type is required 0 0}]");
  EXPECT_EQ(formatValidationErrors({{"config", "agent name is required", 0, 0},
                                    {"main.cpp.template", "bad", 3, 7}}),
            "[{config agent name is required 0 0} {main.cpp.template bad 3 7}]");
}

TEST(AgentBuilderTest, RecordHoldsTheConfigurationAndNoAPIKeys) {
  AgentConfig c = valid();
  c.Model = "gpt-4";
  c.Instruction = "Be brief.";
  c.UseSearch = true;
  c.MaxIterations = 7;
  c.BuildTarget = "wasm";
  c.CustomTools = {{"search", "finds", "http://127.0.0.1:9/s", AnyMap{{"q", "text"}}},
                   {"plain", "", "http://127.0.0.1:9/p", std::nullopt}};
  // Three groups: API keys, nested and flat, that must not reach the record; ordinary extras that
  // must; and an id, path and build target that clash with the plug-in's own, the last even as a
  // number.
  c.ExtraParams = {{"api_keys", Json{{"openai", "sk-secret"}}},
                   {"openai_api_key", "sk-1"}, {"claude_api_key", "sk-2"}, {"gemini_api_key", "sk-3"},
                   {"deepseek_api_key", "sk-4"}, {"cerebras_api_key", "sk-5"}, {"mistral_api_key", "sk-6"},
                   {"capabilities", Json::array({"chat"})},
                   {"description", "from the extra parameters"},
                   {"agent_id", "other"}, {"plugin_path", "/etc/passwd"}, {"build_target", 5}};
  AnyMap r = AgentBuilder::registryRecord(c, "/p/agent_a1_1.0.wasm");

  // Searching the serialised record for the common prefix "sk-" finds a key at any depth and under
  // any member name, which checks of single fields would not.
  const std::string text = json::write(Json(r));
  EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
  // The nested member has to go as a whole; an "api_keys" object emptied of its secrets would pass
  // the text search above but fail here.
  EXPECT_EQ(r.count("api_keys"), 0u);
  EXPECT_EQ(r["agent_id"], "a1");
  EXPECT_EQ(r["plugin_path"], "/p/agent_a1_1.0.wasm");
  EXPECT_EQ(r["build_target"], "wasm");
  EXPECT_EQ(r["max_iterations"], 7);
  EXPECT_EQ(r["use_search"], true);
  EXPECT_EQ(r["use_vertex_search"], false);
  EXPECT_EQ(r["vertex_datastore_id"], "");
  // An empty list is stored as null, not as []. The reader has to accept both, and the same goes
  // for the custom tools of a bare configuration below.
  EXPECT_TRUE(r["sub_agents"].is_null());
  // Members come out sorted by name, and a tool without parameters keeps the member with null.
  EXPECT_EQ(json::write(r["custom_tools"]),
            R"([{"description":"finds","endpoint":"http://127.0.0.1:9/s","name":"search","parameters":{"q":"text"}},)"
            R"({"description":"","endpoint":"http://127.0.0.1:9/p","name":"plain","parameters":null}])");
  // Extra parameters come last and replace a field of the same name, but not the id, path
  // and kind of the plug-in.
  EXPECT_EQ(r["description"], "from the extra parameters");
  EXPECT_EQ(json::write(r["capabilities"]), R"(["chat"])");

  AgentConfig bare = valid();
  AnyMap rb = AgentBuilder::registryRecord(bare, "");
  EXPECT_TRUE(rb["custom_tools"].is_null());
  EXPECT_EQ(rb["build_target"], "");
  // The number of fields in a record without extra parameters. Adding or removing a fixed field
  // changes it, and then the reading side needs the same change, or the field would come back as
  // an extra parameter.
  EXPECT_EQ(rb.size(), 15u);
}

TEST(AgentBuilderTest, StoredConfigurationReadsBackTolerantly) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  AgentConfig c = valid();
  c.Model = "deepseek-chat";
  c.Instruction = "Answer in French.";
  c.Description = "d";
  c.UseCodeExecution = true;
  c.VertexDatastoreID = "ds";
  c.SubAgents = {"s1", "s2"};
  c.MaxIterations = 12;
  c.BuildTarget = "wasm";
  c.CustomTools = {{"t", "tool", "http://127.0.0.1:9/t", AnyMap{{"n", 1.5}}}};
  c.ExtraParams = {{"version", "2.0"},
                   {"openai_api_key", "sk-x"},
                   {"tee", Json{{"isolationLevel", "process"}, {"memoryLimit", 256}}},
                   {"capabilities", Json::array({"General Purpose"})}};
  const AnyMap stored = AgentBuilder::registryRecord(c, "/p/a.wasm");
  // Stored straight through the registry, so the reading back is tested without compiling a
  // plug-in.
  ASSERT_FALSE(b->GetRegistry()->RegisterAgent("a1", stored));

  auto back = b->GetAgent("a1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->AgentID, "a1");
  EXPECT_EQ(back->Model, "deepseek-chat");
  EXPECT_EQ(back->Instruction, "Answer in French.");
  EXPECT_TRUE(back->UseCodeExecution);
  EXPECT_FALSE(back->UseSearch);
  EXPECT_EQ(back->VertexDatastoreID, "ds");
  EXPECT_EQ(back->SubAgents, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(back->MaxIterations, 12);
  EXPECT_EQ(back->BuildTarget, "wasm");
  // The extra parameters come back, all but the API key, which was never stored; so the
  // record a rebuild stores is the build's own.
  EXPECT_EQ(Json(back->ExtraParams),
            Json({{"capabilities", Json::array({"General Purpose"})},
                  {"tee", Json{{"isolationLevel", "process"}, {"memoryLimit", 256}}},
                  {"version", "2.0"}}));
  // The full round trip: configuration to record, to configuration, to record again gives equal
  // JSON. A field that is written but not read back would show up here even if no line above names
  // it.
  EXPECT_EQ(Json(AgentBuilder::registryRecord(*back, "/p/a.wasm")), Json(stored));
  ASSERT_EQ(back->CustomTools.size(), 1u);
  EXPECT_EQ(back->CustomTools[0].Endpoint, "http://127.0.0.1:9/t");
  ASSERT_TRUE(back->CustomTools[0].Parameters);
  EXPECT_EQ(json::write(Json(*back->CustomTools[0].Parameters)), R"({"n":1.5})");
  EXPECT_EQ(*b->GetPluginPath("a1"), "/p/a.wasm");

  // A record as the synchronisation writes it, and one with values of other kinds.
  ASSERT_FALSE(b->GetRegistry()->RegisterAgent(
      "synced", {{"agent_id", "synced"}, {"agent_type", "standard"}, {"name", "S"}, {"plugin_path", ""}}));
  auto synced = b->GetAgent("synced");
  ASSERT_TRUE(synced.ok());
  EXPECT_EQ(synced->Instruction, "");
  EXPECT_TRUE(synced->CustomTools.empty());
  EXPECT_TRUE(synced->ExtraParams.empty());  // every member of it is a field of its own
  EXPECT_EQ(synced->BuildTarget, "");
  // An empty path that is present counts as found and is returned as it is; the record "odd"
  // below, whose path is a number, gets an error instead.
  EXPECT_EQ(*b->GetPluginPath("synced"), "");

  // Every value here is of the wrong kind, out of the usual range or mixed. Reading must neither
  // fail nor convert: one bad member costs just that member, not the whole record.
  ASSERT_FALSE(b->GetRegistry()->RegisterAgent(
      "odd", {{"name", 5}, {"use_search", "yes"}, {"max_iterations", -7.9}, {"plugin_path", 3},
              {"sub_agents", Json::array({"x", 1, nullptr, "y"})},
              {"custom_tools", Json::array({"no", Json{{"name", "n"}, {"parameters", "p"}}})}}));
  auto odd = b->GetAgent("odd");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->Name, "");
  EXPECT_FALSE(odd->UseSearch);
  // The fraction is cut off towards zero: -7.9 gives -7, where rounding down would give -8. The
  // negative sign is kept as well.
  EXPECT_EQ(odd->MaxIterations, -7);
  // Elements that are not strings are skipped and the rest keep their order, so ["x", 1, null,
  // "y"] reads as x, y.
  EXPECT_EQ(odd->SubAgents, (std::vector<std::string>{"x", "y"}));
  // "no" is not an object and is dropped. The second element is kept although its parameters are a
  // string; those alone are read as absent.
  ASSERT_EQ(odd->CustomTools.size(), 1u);
  EXPECT_EQ(odd->CustomTools[0].Name, "n");
  EXPECT_FALSE(odd->CustomTools[0].Parameters);

  auto noPath = b->GetPluginPath("odd");
  ASSERT_FALSE(noPath.ok());
  EXPECT_EQ(noPath.error().message(), "plugin path not found for agent odd");
  auto missing = b->GetAgent("nobody");
  ASSERT_FALSE(missing.ok());
  // Each layer puts its own words in front of the cause, so the prefix shows the error passed
  // through both the builder and the registry. GetPluginPath below reports a missing agent with
  // the same prefix.
  EXPECT_EQ(missing.error().message().rfind("failed to get agent: failed to retrieve agent: ", 0), 0u)
      << missing.error().message();
  auto missingPath = b->GetPluginPath("nobody");
  ASSERT_FALSE(missingPath.ok());
  EXPECT_EQ(missingPath.error().message().rfind("failed to get agent: failed to retrieve agent: ", 0), 0u);
}

TEST(AgentBuilderTest, StatusStepsOfAnUnknownBuildDoNothing) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  ::testing::internal::CaptureStdout();
  // For a known build this prints a status line, so the empty capture shows that the unknown id
  // was turned away before printing. The failed look-up below shows that neither call created a
  // record.
  b->updateBuildStatus("ghost", "building", "Compiling plugin", 50);
  b->addBuildLog("ghost", "line");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto status = b->GetBuildStatus("ghost");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "build status not found for agent ghost");
}

TEST(AgentBuilderTest, InvalidConfigurationFailsBeforeAnyOtherStep) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  AgentConfig c;
  c.AgentID = "broken";
  ::testing::internal::CaptureStdout();
  auto built = b->BuildAgent(c);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(),
            "configuration validation failed: [{config agent name is required 0 0} {config agent type is required 0 0}]");
  // Progress reaches 10 on entering validation and falls back to 0 on failure. These two lines are
  // the whole output, so no later step began.
  EXPECT_EQ(out,
            "Agent broken build status: building (10%) - Validating configuration\n"
            "Agent broken build status: failed (0%) - Configuration validation failed: 2 errors\n");
  auto status = b->GetBuildStatus("broken");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Status, "failed");
  EXPECT_EQ(status->Progress, 0);
  // The status gives only the number of problems; the texts are in the returned error.
  EXPECT_EQ(status->Message, "Configuration validation failed: 2 errors");
  EXPECT_FALSE(status->StartedAt.isZero());
  EXPECT_FALSE(status->CompletedAt.isZero());
  // A validation failure is not written to the build log, unlike failures of the compile step. The
  // agent is not registered either.
  EXPECT_TRUE(status->LogOutput.empty());
  EXPECT_FALSE(b->GetAgent("broken").ok());

  // A single problem: the list holds it alone.
  c.AgentID.clear();
  // With a proper name the missing type is the one problem left; the empty id adds no message of
  // its own.
  c.Name = "Fine";
  ::testing::internal::CaptureStdout();
  built = b->BuildAgent(c);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "configuration validation failed: [{config agent type is required 0 0}]");
}

TEST(AgentBuilderTest, BrokenTemplatesStopTheBuildAtTheirStep) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  ASSERT_FALSE(fs::makeDirs(tmp.file("templates")));
  // "{{b}" lacks its second closing brace, while "{{a}}" before it is well formed. The
  // configuration is valid, so the build gets past its first check and fails on the template.
  ASSERT_FALSE(fs::writeFile(tmp.file("templates/extra.txt.template"), "{{a}} {{b}"));
  ::testing::internal::CaptureStdout();
  auto built = b->BuildAgent(valid());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message().rfind("template validation failed: ", 0), 0u) << built.error().message();
  // Both lines are searched as one string, so the failure has to follow the 20% step directly,
  // with no other status line between them.
  EXPECT_NE(out.find("Agent a1 build status: building (20%) - Validating templates\n"
                     "Agent a1 build status: failed (0%) - Template validation failed\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(b->GetBuildStatus("a1")->Progress, 0);
  EXPECT_FALSE(b->GetAgent("a1").ok());
}

TEST(AgentBuilderTest, RebuildNeedsAStoredConfiguration) {
  TempDir tmp;
  auto b = newBuilder(tmp);
  ASSERT_TRUE(b);
  auto err = b->RebuildAgent("nobody");
  ASSERT_TRUE(err);
  // The rebuild's own prefix comes before the two that GetAgent adds.
  EXPECT_EQ(err.message().rfind("failed to get agent configuration: failed to get agent: failed to retrieve agent: ", 0),
            0u)
      << err.message();
  // The stored configuration is read before a build status is created, so a rebuild of an unknown
  // agent leaves no status behind.
  EXPECT_FALSE(b->GetBuildStatus("nobody").ok());
}

#if defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
// A whole build with the shipped templates: every progress step in order, the record
// without the API key; a rebuild makes the plug-in of the id the record is stored by.
TEST(AgentBuilderTest, BuildMovesThroughEveryStepAndRebuildKeepsTheStoredId) {
  TempDir tmp;
  orvane::testing::ScopedEnv env;
  env.set("ORVANE_AGENT_SDK_DIR", AGENT_SDK_DIR);
  auto made = NewAgentBuilder(tmp.file("registry"), AGENT_TEMPLATES_DIR, tmp.file("plugins"));
  ASSERT_TRUE(made.ok());
  auto b = *made;
  AgentConfig c = valid();
  c.AgentID = "unit1";
  c.ExtraParams = {{"openai_api_key", "sk-unit-secret"}};
  ::testing::internal::CaptureStdout();
  auto built = b->BuildAgent(c);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, "unit1");

  std::vector<int> steps;
  // Captures the percentage from status lines of this agent alone; other output, such as log
  // lines, doesn't match and is passed over.
  const std::regex line(R"(Agent unit1 build status: \w+ \((\d+)%\) - )");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) steps.push_back(std::stoi((*it)[1]));
  // Comparing the whole list catches a step that is missing, repeated or out of order. 10 and 20
  // are the two validations and 50 to 70 belong to the compile step.
  EXPECT_EQ(steps, (std::vector<int>{10, 20, 30, 50, 60, 70, 80, 100})) << out;
  const std::string plugin = tmp.file("plugins") + "/agent_unit1_1.0.so";
  auto status = b->GetBuildStatus("unit1");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Status, "completed");
  EXPECT_EQ(status->Message, "Agent build completed successfully");
  ASSERT_FALSE(status->LogOutput.empty());
  // The closing log line names the agent by its name, whereas the file name is made from its id.
  EXPECT_EQ(status->LogOutput.back(), "Agent Helper_2 built successfully at " + plugin);
  EXPECT_EQ(*b->GetPluginPath("unit1"), plugin);
  auto record = b->GetRegistry()->GetAgent("unit1");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(json::write(Json(*record)).find("sk-unit-secret"), std::string::npos);

  // A record whose own id names another agent is still rebuilt as the agent it is stored by.
  AnyMap tampered = *record;
  tampered["agent_id"] = "other";
  // Registering under an id already in use replaces the stored record, so the rebuild reads the
  // changed one.
  ASSERT_FALSE(b->GetRegistry()->RegisterAgent("unit1", tampered));
  ::testing::internal::CaptureStdout();
  auto err = b->RebuildAgent("unit1");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  // Had the rebuild taken the id from the record's own field, the plug-in would have been written
  // under this name.
  EXPECT_FALSE(fs::exists(tmp.file("plugins") + "/agent_other_1.0.so"));
  EXPECT_EQ(b->GetAgent("unit1")->AgentID, "unit1");
  EXPECT_EQ(*b->GetPluginPath("unit1"), plugin);
}
#endif

TEST(AgentBuilderTest, JSONFormsLeaveEmptyMembersOut) {
  AgentConfig c;
  // Type and name are written even when empty; the other members are left out while they are
  // empty, zero or false.
  EXPECT_EQ(json::write(toJson(c)), R"({"agent_type":"","name":""})");
  c = valid();
  c.UseVertexSearch = true;
  c.MaxIterations = 3;
  c.BuildTarget = "wasm";
  c.SubAgents = {"s"};
  c.CustomTools = {{"t", "d", "e", std::nullopt}};
  c.ExtraParams = {{"b", 1}, {"a", "x"}};
  // The members keep a fixed order instead of being sorted, unlike those of the registry record.
  // Inside extra_params the keys are sorted, so b, a comes out as a, b. A tool's missing
  // parameters stay as null.
  EXPECT_EQ(json::write(toJson(c)),
            R"({"agent_id":"a1","agent_type":"standard","name":"Helper_2","use_vertex_search":true,)"
            R"("custom_tools":[{"name":"t","description":"d","endpoint":"e","parameters":null}],)"
            R"("sub_agents":["s"],"max_iterations":3,"build_target":"wasm","extra_params":{"a":"x","b":1}})");

  BuildStatus s;
  s.AgentID = "a1";
  s.Status = "pending";
  s.Message = "Initializing build process";
  // 500000000 nanoseconds are half a second, printed as ".5" without trailing zeros.
  s.StartedAt = Time::fromUnix(1700000000, 500000000);
  // A status leaves nothing out: zero progress, an empty log as [], and a completion time that was
  // never set, which prints as the first instant of year 1.
  EXPECT_EQ(json::write(toJson(s)),
            R"({"agent_id":"a1","status":"pending","progress":0,"message":"Initializing build process",)"
            R"("started_at":"2023-11-14T22:13:20.5Z","completed_at":"0001-01-01T00:00:00Z","log_output":[]})");

  // Line and column are left out when 0, so a configuration problem shows no position, while the
  // template error below shows both.
  EXPECT_EQ(json::write(toJson(TemplateValidationError{"config", "agent name is required", 0, 0})),
            R"({"template_name":"config","error":"agent name is required"})");
  EXPECT_EQ(json::write(toJson(TemplateValidationError{"x.template", "bad", 2, 5})),
            R"({"template_name":"x.template","error":"bad","line":2,"column":5})");
}

}  // namespace
}  // namespace orvane::agent
