// The builder's templates: the data map, the escapes of rendered values, template checks and
// rendering of the shipped templates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/agent_builder.h"
#include "agent/template_text.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

// Everything the builder writes goes below base: the registry in base/registry, the plug-ins in
// base/plugins. The template folder is passed on without being created, so a test can hand in a
// path that does not exist. The checks are EXPECT and not ASSERT because gtest's ASSERT macros
// return without a value, which a function with a result cannot do.
std::shared_ptr<AgentBuilder> makeBuilder(const std::string& base, const std::string& templates) {
  auto registry = AgentRegistry::open(fs::join(base, "registry"));
  EXPECT_TRUE(registry.ok()) << registry.error().message();
  EXPECT_FALSE(fs::makeDirs(fs::join(base, "plugins")));
  return std::make_shared<AgentBuilder>(AgentBuilder::Key{}, *registry, templates, fs::join(base, "plugins"));
}

// The hostile texts of the escape tests: each must come back unchanged from the file it is
// rendered into, and never end the string it stands in.
const std::vector<std::string>& hostileTexts() {
  // Built once and handed out by reference, so loops may hold on to the elements. The spelling ?\?
  // keeps a compiler from reading a trigraph in this source; the value has two plain question
  // marks. The text with a NUL is given its length, 3 + 1 + 6 = 10, because the constructor
  // without one would stop at the NUL.
  static const std::vector<std::string> texts{
      "\"); system(\"touch /tmp/x\"); //",
      "back\\slash\\",
      "two\nlines\r\n",
      "end of comment */ /* start",
      "trigraph ?\?/ and ?\?= and ?\?'",
      std::string("nul\0inside", 10),
      "tab\tand bell\a and del\x7f",
      "{{agentId}} and }} {{",
      "caf\xc3\xa9 \xe2\x80\xa8 <b>&amp;</b>",
  };
  return texts;
}

// Sets just a handful of config fields, so the other values show what a template receives when the
// config is silent. The template folder is not created here, which is why the service script comes
// out empty.
TEST(TemplateDataTest, ThirtyOneKeysWithTheirDefaults) {
  TempDir dir;
  auto builder = makeBuilder(dir.path(), dir.file("templates"));
  AgentConfig config;
  config.AgentID = "a1";
  config.Name = "Helper";
  config.AgentType = "assistant";
  config.MaxIterations = 7;
  config.SubAgents = {"s1", "s2"};
  const json::Json data = builder->createTemplateData(config);
  // The list is compared whole and in order with the keys the data map yields, so an added,
  // dropped or renamed key fails the test. A new key has to be entered at its alphabetical place.
  const std::vector<std::string> keys{
      "adaptiveRouterUrl", "agentDescription", "agentId", "agentName", "agentType", "agentVersion", "apiKeys",
      "buildTarget", "cpuCores", "customTools", "extraParams", "factsUrl", "fileSystemAccess", "instruction",
      "isolationLevel", "maxIterations", "memoryLimit", "model", "networkAccess", "privateFactsUrl",
      "pythonAgentServiceScript", "pythonRequirements", "signature", "subAgents", "timeoutSec", "toolImports", "ttl",
      "useCodeExecution", "useSearch", "useVertexSearch", "vertexDatastoreId"};
  std::vector<std::string> got;
  for (const auto& [key, value] : data.items()) got.push_back(key);
  EXPECT_EQ(got, keys);

  // Values copied from the config stand beside defaults. An unset tool list becomes an empty
  // array, while unset extra parameters become null, a difference that templates can see. Keys
  // missing from this table are checked by the list above for their presence alone.
  const std::vector<std::pair<std::string, json::Json>> expected{
      {"agentId", "a1"},
      {"agentName", "Helper"},
      {"agentVersion", "1.0"},
      {"agentType", "assistant"},
      {"maxIterations", 7},
      {"ttl", 3600},
      {"isolationLevel", "container"},
      {"memoryLimit", 512},
      {"cpuCores", 1},
      {"timeoutSec", 300},
      {"networkAccess", true},
      {"fileSystemAccess", true},
      {"buildTarget", "plugin"},
      {"customTools", json::Json::array()},
      {"subAgents", json::Json::array({"s1", "s2"})},
      {"extraParams", nullptr},
      {"pythonAgentServiceScript", ""},  // no service template in the folder
      {"pythonRequirements", "flask>=2.0.0\nrequests>=2.25.0\ntyping-extensions>=4.0.0"},
      {"apiKeys", json::Json{{"claude", ""}, {"cerebras", ""}, {"deepseek", ""}, {"gemini", ""}, {"openai", ""}}},
      {"toolImports",
       "#include \"platform/core/context.h\"\n#include \"platform/text/json.h\"\n#include <cstdio>\n#include <string>"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(data[key], value) << key;
}

// One case looks at one key, so the same parameters appear in several cases. This also shows that
// a bad value costs just its own key: with memoryLimit "big", the cpuCores and timeoutSec beside
// it are still taken.
TEST(TemplateDataTest, ExtraParametersTeeTtlVersionAndKeys) {
  TempDir dir;
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  // The text ends in a backslash and the letter n, two characters and no line break. With the
  // backquotes it shows that the script enters the data without an escape.
  ASSERT_FALSE(fs::writeFile(dir.file("templates/agent_service.py.template"), "print(`x`)\\n"));
  auto builder = makeBuilder(dir.path(), dir.file("templates"));
  struct Case {
    std::string extra;
    std::string key;
    json::Json want;
  };
  // Numbers are cut towards zero: 1024.9 gives 1024 and -2.7 gives -2. A value of the wrong kind
  // falls back to the default, as the ttl "60" does to 3600, and so does an empty version. When
  // api_keys is present the flat names are ignored, so gemini stays empty despite gemini_api_key;
  // without it, the flat names fill the map.
  const std::vector<Case> cases{
      {R"({"tee":{"memoryLimit":1024.9}})", "memoryLimit", 1024},
      {R"({"tee":{"memoryLimit":"big","cpuCores":-2.7,"timeoutSec":30}})", "memoryLimit", 512},
      {R"({"tee":{"memoryLimit":"big","cpuCores":-2.7,"timeoutSec":30}})", "cpuCores", -2},
      {R"({"tee":{"memoryLimit":"big","cpuCores":-2.7,"timeoutSec":30}})", "timeoutSec", 30},
      {R"({"tee":{"isolationLevel":"vm","networkAccess":false,"fileSystemAccess":"no"}})", "isolationLevel", "vm"},
      {R"({"tee":{"isolationLevel":"vm","networkAccess":false,"fileSystemAccess":"no"}})", "networkAccess", false},
      {R"({"tee":{"isolationLevel":"vm","networkAccess":false,"fileSystemAccess":"no"}})", "fileSystemAccess", true},
      {R"({"tee":"process"})", "isolationLevel", "container"},
      {R"({"ttl":60})", "ttl", 60},
      {R"({"ttl":60.8})", "ttl", 60},
      {R"({"ttl":"60"})", "ttl", 3600},
      {R"({"version":"2.5"})", "agentVersion", "2.5"},
      {R"({"version":""})", "agentVersion", "1.0"},
      {R"({"factsUrl":"http://f","signature":5})", "factsUrl", "http://f"},
      {R"({"factsUrl":"http://f","signature":5})", "signature", ""},
      {R"({"api_keys":{"openai":"sk-1","claude":3},"gemini_api_key":"g"})", "apiKeys",
       json::Json{{"claude", ""}, {"cerebras", ""}, {"deepseek", ""}, {"gemini", ""}, {"openai", "sk-1"}}},
      {R"({"gemini_api_key":"g","cerebras_api_key":"c"})", "apiKeys",
       json::Json{{"claude", ""}, {"cerebras", "c"}, {"deepseek", ""}, {"gemini", "g"}, {"openai", ""}}},
      {R"({"ttl":60})", "extraParams", json::Json{{"ttl", 60}}},
      // The script comes as it is: the escape of its target file applies when it is rendered.
      {R"({})", "pythonAgentServiceScript", "print(`x`)\\n"},
  };
  for (const auto& c : cases) {
    AgentConfig config;
    config.AgentID = "a";
    // The parameters are read from JSON text so that whole numbers, fractions, texts and flags
    // arrive as distinct kinds, which is what the cases tell apart.
    config.ExtraParams = json::Json::parse(c.extra).get<AnyMap>();
    EXPECT_EQ(builder->createTemplateData(config)[c.key], c.want) << c.extra << " " << c.key;
  }

  AgentConfig withTools;
  withTools.BuildTarget = "wasm";
  // The second tool has no parameters and must come out with null, not an empty object. Its empty
  // description and endpoint stay in the result as empty texts.
  withTools.CustomTools = {Tool{"t", "d", "http://e", AnyMap{{"q", "string"}}}, Tool{"u", "", "", std::nullopt}};
  const json::Json data = builder->createTemplateData(withTools);
  EXPECT_EQ(data["buildTarget"], "wasm");
  EXPECT_EQ(data["customTools"], json::Json::parse(R"([{"name":"t","description":"d","endpoint":"http://e",
      "parameters":{"q":"string"}},{"name":"u","description":"","endpoint":"","parameters":null}])"));
}

TEST(TemplateEscapeTest, EscapedFormsOfHostileTexts) {
  // One input with its three forms: the inside of a C++ string literal, the inside of a JSON
  // string, and a value on a single settings line.
  struct Case {
    std::string in, cpp, json, line;
  };
  // C++ escapes use three octal digits because an octal escape ends after the third: NUL followed
  // by 1 becomes \0001, read back as \000 and 1, whereas a hex escape would swallow the next
  // digit. The star of a comment end becomes \052, its octal code. The settings form leaves quotes
  // alone but doubles backslashes, so its own \n differs from a backslash that was in the text.
  // The input literal is split before the 1 for the same reason of digits running together.
  const std::vector<Case> cases{
      {"plain text 1", "plain text 1", "plain text 1", "plain text 1"},
      {"\"); system(\"x\"); //", "\\\"); system(\\\"x\\\"); //", "\\\"); system(\\\"x\\\"); //",
       "\"); system(\"x\"); //"},
      {"a\\b", "a\\\\b", "a\\\\b", "a\\\\b"},
      {"l1\nl2\r", "l1\\nl2\\r", "l1\\nl2\\r", "l1\\nl2\\r"},
      {"*/ x", "\\052/ x", "*/ x", "*/ x"},
      {"?\?/ ?\?=", "\\?\\?/ \\?\\?=", "?\?/ ?\?=", "?\?/ ?\?="},
      {std::string("a\0" "1", 3), "a\\0001", "a\\u00001", "a\\x001"},
      {"\x01\x7f", "\\001\\177", "\\u0001\x7f", "\\x01\\x7f"},
      {"\xc3\xa9<&>", "\\303\\251<&>", "\xc3\xa9\\u003c\\u0026\\u003e", "\xc3\xa9<&>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeCppString(c.in), c.cpp) << c.in;
    EXPECT_EQ(escapeJsonString(c.in), c.json) << c.in;
    EXPECT_EQ(escapeLineValue(c.in), c.line) << c.in;
  }
  // No escaped form ends its string, opens a line, or closes a comment.
  for (const auto& text : hostileTexts()) {
    // The JSON form is left out of this loop because parsing it below tests it more strictly.
    for (const std::string& e : {escapeCppString(text), escapeLineValue(text)}) {
      EXPECT_EQ(e.find('\n'), std::string::npos) << e;
      EXPECT_EQ(e.find('\r'), std::string::npos) << e;
      EXPECT_EQ(e.find('\0'), std::string::npos) << e;
    }
    const std::string cpp = escapeCppString(text);
    EXPECT_EQ(cpp.find("*/"), std::string::npos) << cpp;
    EXPECT_EQ(cpp.find("?\?"), std::string::npos) << cpp;
    // Walks over the literal as a compiler would, taking a backslash and its follower as a pair. A
    // plain search for \" would be fooled by two backslashes and a quote: the first two form a
    // pair and the quote then ends the string.
    for (size_t i = 0; i < cpp.size(); ++i) {
      if (cpp[i] == '\\') ++i;  // an escape and what it escapes
      else EXPECT_NE(cpp[i], '"') << cpp;
    }
    // The quotes are added here because the escape yields just the inside of the string. A
    // successful parse shows that no character ended the string early.
    auto back = json::parse("\"" + escapeJsonString(text) + "\"");
    ASSERT_TRUE(back.ok()) << text;
    // The expected text is the sanitized one, the form of the input a JSON string is required to
    // give back.
    EXPECT_EQ(*back, text::sanitizeUtf8(text));
  }
  // The name of the file being written picks the escape, so the same value can take a different
  // form in each target. A quote gains a backslash for main.cpp, while a settings line would keep
  // it bare.
  EXPECT_EQ(escapeForFile("main.cpp", "\""), "\\\"");
  EXPECT_EQ(escapeForFile("agent_prompt.json", "\n"), "\\n");
  EXPECT_EQ(escapeForFile("config.env", "\n"), "\\n");
}

TEST(TemplateValidationTest, ContentChecksByName) {
  TempDir dir;
  auto builder = makeBuilder(dir.path(), dir.path());
  // The checks search for pieces of text and do not compile anything, so names without bodies are
  // enough to pass.
  const std::string mainOk =
      "class AgentPlugin {};\nAgentPlugin::Initialize AgentPlugin::ProcessInference AgentPlugin::CallTool "
      "AgentPlugin::Terminate\nORVANE_AGENT_PLUGIN(x)\n";
  struct Case {
    std::string name, content, error;
  };
  const std::vector<Case> cases{
      {"main.cpp.template", mainOk, ""},
      {"main.cpp.template", "class AgentPlugin",
       "template content validation failed: C++ template must contain 'ORVANE_AGENT_PLUGIN' declaration"},
      {"main.cpp.template", "ORVANE_AGENT_PLUGIN(x)",
       "template content validation failed: C++ template must contain 'AgentPlugin' class definition"},
      {"main.cpp.template", "ORVANE_AGENT_PLUGIN(x) class AgentPlugin AgentPlugin::Initialize AgentPlugin::CallTool",
       "template content validation failed: C++ template missing required method: AgentPlugin::ProcessInference"},
      {"main.cpp.template",
       "ORVANE_AGENT_PLUGIN(x) class AgentPlugin AgentPlugin::Initialize AgentPlugin::ProcessInference "
       "AgentPlugin::CallTool",
       "template content validation failed: C++ template missing required method: AgentPlugin::Terminate"},
      {"build.conf.template", "module agent_x\nstd c++20\n", ""},
      {"build.conf.template", "std c++20\n",
       "template content validation failed: build.conf template must contain module declaration"},
      {"build.conf.template", "module agent_x\n",
       "template content validation failed: build.conf template must specify C++ standard"},
      {"config.env.template", "# comment\n\n   \nA=1\n  # indented comment\n", ""},
      {"config.env.template", "A=1\n# c\n  no equals here  \nB=2\n",
       "template content validation failed: invalid config format at line 3: no equals here"},
      {"tee.cpp.template", "{{a}} {{b}} {{#c}}{{/c}}", ""},
      {"tee.cpp.template", "{{x}} {{y", "template syntax error: "},
      {"other.template", "{{ a }} {{ b }", "template syntax error: "},
      {"agent_service.py.template", "{{=<% %>=}} x = '{{'",
       "template content validation failed: unmatched template braces: 2 open, 1 close"},
  };
  for (const auto& c : cases) {
    // The checks are chosen by the file name, so a case writes its content under the real template
    // name and replaces the file of the case before.
    const std::string path = dir.file(c.name);
    ASSERT_FALSE(fs::writeFile(path, c.content));
    const Error err = builder->ValidateTemplate(path);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // Compared as a prefix because the engine adds its own details to a syntax error. The cases
      // with a complete message go through the same comparison.
      EXPECT_TRUE(err.message().starts_with(c.error)) << c.name << ": " << err.message();
    }
  }
  EXPECT_EQ(builder->ValidateTemplate(dir.file("none.template")).message(),
            "template file does not exist: " + dir.file("none.template"));
}

// A template whose braces are "{{" twice and "}}" once fails the braces count (after a
// change of delimiters the engine takes "{{" as text); the folder's check lists every
// failing template.
TEST(TemplateValidationTest, FolderCollectsEveryFailure) {
  TempDir dir;
  auto builder = makeBuilder(dir.path(), dir.file("templates"));
  EXPECT_FALSE(builder->validateAllTemplates());  // a missing folder passes
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  EXPECT_FALSE(builder->validateAllTemplates());  // so does an empty one
  // The first tag makes <% and %> the delimiters, so the later "{{" is plain text to the engine.
  // The count still sees two openings against one closing.
  ASSERT_FALSE(fs::writeFile(dir.file("templates/a.json.template"), "{{=<% %>=}} {{ <%x%>"));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/b.txt.template"), "{{y}}"));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/config.env.template"), "A=1\nB\n"));
  // The name lacks the .template ending, so this file is neither discovered nor checked, although
  // its braces would fail.
  ASSERT_FALSE(fs::writeFile(dir.file("templates/notes.txt"), "{{"));
  auto names = builder->DiscoverTemplates();
  ASSERT_TRUE(names.ok());
  // The names come sorted, which also fixes the order of the joined error message below.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.json.template", "b.txt.template", "config.env.template"}));
  const Error err = builder->validateAllTemplates();
  // Each failure carries its template's name and the entries are joined with "; ". The template
  // b.txt passes and is left out, and the failure of a.json does not keep config.env from being
  // checked.
  EXPECT_EQ(err.message(),
            "template validation errors: a.json.template: template content validation failed: unmatched template "
            "braces: 2 open, 1 close; config.env.template: template content validation failed: invalid config "
            "format at line 2: B");
}

TEST(TemplateValidationTest, ShippedTemplatesPass) {
  TempDir dir;
  auto builder = makeBuilder(dir.path(), AGENT_TEMPLATES_DIR);
  EXPECT_FALSE(builder->validateAllTemplates()) << builder->validateAllTemplates().message();
  auto names = builder->DiscoverTemplates();
  ASSERT_TRUE(names.ok());
  // The count has to change with the set of shipped templates. The next test expects eleven files
  // from these twelve templates, so a template does not have to produce a file of its own.
  EXPECT_EQ(names->size(), 12u);
}

TEST(TemplateRenderTest, ShippedTemplatesRenderElevenFilesWithEscapedValues) {
  TempDir dir;
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  auto shipped = fs::listDir(AGENT_TEMPLATES_DIR);
  ASSERT_TRUE(shipped.ok());
  // The shipped templates are copied so that one more can be put beside them without touching the
  // real folder.
  for (const auto& name : *shipped) {
    ASSERT_FALSE(fs::writeFile(dir.file("templates/" + name), *fs::readFile(fs::join(AGENT_TEMPLATES_DIR, name))));
  }
  // A valid template that must leave no trace: extra.txt is absent from the expected output, so
  // finding a template in the folder is not enough to have it rendered.
  ASSERT_FALSE(fs::writeFile(dir.file("templates/extra.txt.template"), "{{agentName}}"));
  auto builder = makeBuilder(dir.path(), dir.file("templates"));

  // One value with a quote, a line break, a backslash, a comment end, a trigraph, a control byte
  // and the UTF-8 bytes of U+2028, so that the different target files are all tried with the same
  // text.
  const std::string hostile = "say \"hi\"\nthen\\ */ ?\?/ \x01 \xe2\x80\xa8";
  AgentConfig config;
  config.AgentID = "render-1";
  config.Name = "Render_Agent";
  config.AgentType = "assistant";
  config.Instruction = hostile;
  config.CustomTools = {Tool{"lookup\"", hostile, "http://127.0.0.1:1/x", std::nullopt}};
  // The key does enter the data map under apiKeys. The loop at the end of the test checks that it
  // stays there and is not rendered.
  config.ExtraParams = AnyMap{{"api_keys", json::Json{{"openai", "sk-secret-value"}}}};
  const json::Json data = builder->createTemplateData(config);
  ASSERT_FALSE(fs::makeDirs(dir.file("out")));
  ASSERT_FALSE(builder->processTemplateFiles(data, dir.file("out")));

  auto rendered = fs::listDir(dir.file("out"));
  ASSERT_TRUE(rendered.ok());
  // The comparison is exact, so a file too many fails as surely as one that is absent.
  EXPECT_EQ(*rendered, (std::vector<std::string>{"agent_monitoring.cpp", "agent_prompt.json", "build.conf",
                                                 "config.env", "deterministic_embeddings.cpp", "llm_inference.cpp",
                                                 "main.cpp", "resources.cpp", "subagent_manager.cpp", "tee.cpp",
                                                 "test.cpp"}));
  // JSON strings carry the text whole.
  auto prompt = json::parse(*fs::readFile(dir.file("out/agent_prompt.json")));
  ASSERT_TRUE(prompt.ok()) << *fs::readFile(dir.file("out/agent_prompt.json"));
  EXPECT_EQ((*prompt)["instruction"], hostile);
  EXPECT_EQ((*prompt)["tools"][0]["name"], "lookup\"");
  // Every settings line stays one line.
  const std::string env = *fs::readFile(dir.file("out/config.env"));
  // The line break has become \n, the backslash is doubled and byte 1 reads \x01, while the
  // quotes, the comment end and U+2028 pass unchanged. The real line break closing the expected
  // text shows that the value ends there.
  EXPECT_NE(env.find("AGENT_INSTRUCTION=say \"hi\"\\nthen\\\\ */ ?\?/ \\x01 \xe2\x80\xa8\n"), std::string::npos) << env;
  EXPECT_NE(env.find("AGENT_ID=render-1\n"), std::string::npos);
  EXPECT_NE(env.find("USE_SEARCH=false\n"), std::string::npos);
  // The version and the target were not set in the config, so this also follows two defaults
  // through to a rendered file.
  EXPECT_EQ(*fs::readFile(dir.file("out/build.conf")),
            "# Build settings of the agent plug-in agent_render-1 (written by the agent builder).\n"
            "module agent_render-1\nversion 1.0\nstd c++20\ntarget plugin\n");
  // Sources hold the escaped literal; no key reaches any file.
  const std::string main = *fs::readFile(dir.file("out/main.cpp"));
  // The expected literal is built with escapeCppString, whose result the escape test checks by
  // itself. What this adds is that main.cpp uses that form and has the _text suffix right after
  // the closing quote.
  EXPECT_NE(main.find("    &agent_plugin::profile,\n    \"" + escapeCppString(hostile) + "\"_text,\n"), std::string::npos) << main;
  // The sources need the SDK's plain-values header only (no JSON).
  EXPECT_NE(main.find("#include \"zelvix/plugin_settings.h\"\n"), std::string::npos);
  EXPECT_EQ(main.find("platform/text/json.h"), std::string::npos);
  for (const auto& name : *rendered) {
    EXPECT_EQ(fs::readFile(dir.file("out/" + name))->find("sk-secret-value"), std::string::npos) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out/main.cpp").c_str(), &st), 0);
  // Of the permission bits just the execute ones survive this mask: 0644 and 0600 both give 0,
  // while 0755 would give 0111. The test thus holds under different umasks.
  EXPECT_EQ(st.st_mode & 0777 & ~0666u, 0u);
}

TEST(TemplateRenderTest, RenderingFailures) {
  TempDir dir;
  auto builder = makeBuilder(dir.path(), dir.file("templates"));
  ASSERT_FALSE(fs::makeDirs(dir.file("out")));
  // The output folder was created first, so the missing template folder is the sole cause of the
  // error.
  EXPECT_EQ(builder->processTemplateFiles(json::Json::object(), dir.file("out")).message(),
            "no template files found in " + dir.file("templates"));
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/build.conf.template"), "module {{agentId}}\n"));
  ASSERT_FALSE(fs::writeFile(dir.file("templates/main.cpp.template"), "{{#open}} never closed"));
  // Templates are handled in name order, build.conf before main.cpp, and the first failure stops
  // the run. Files already written are left in place; removing them is up to the caller.
  const Error err = builder->processTemplateFiles(json::Json{{"agentId", "x"}}, dir.file("out"));
  EXPECT_TRUE(err.message().starts_with("failed to process template " + dir.file("templates/main.cpp.template") +
                                        ": failed to parse template: "))
      << err.message();
  EXPECT_EQ(*fs::readFile(dir.file("out/build.conf")), "module x\n");  // rendered before the failure
  // The output folder is not created on demand, so a caller has to make it before rendering.
  EXPECT_TRUE(builder->processTemplateFile(dir.file("templates/build.conf.template"), json::Json::object(),
                                           dir.file("missing/out"))
                  .message()
                  .starts_with("failed to create output file: open " + dir.file("missing/out/build.conf")));
}

// The temporary folder of a build goes on every way out; an id that is no safe file name
// never becomes part of a path.
TEST(TemplateRenderTest, BuildFolderRemovedAndUnsafeIdsRefused) {
  TempDir dir;
  testing::ScopedEnv env;
  // The build takes its temporary folder from TMPDIR. Pointing that at the test's folder lets the
  // listing at the end see whatever a build leaves behind.
  env.set("TMPDIR", dir.path());
  ASSERT_FALSE(fs::makeDirs(dir.file("templates")));
  // With no template for main.cpp, rendering succeeds and the compile step fails, so the error
  // arises after the temporary folder has been made and filled.
  ASSERT_FALSE(fs::writeFile(dir.file("templates/config.env.template"), "A={{agentName}}\n"));
  auto builder = makeBuilder(dir.path(), dir.file("templates"));
  AgentConfig config;
  config.AgentID = "gone1";
  config.Name = "x";
  auto built = builder->buildPluginFromTemplates(config);
  EXPECT_EQ(built.error().message(), "failed to compile plugin: main.cpp not found in source directory");
  config.AgentID = "../escape";
  EXPECT_EQ(builder->buildPluginFromTemplates(config).error().message(),
            "failed to create temp directory: invalid agent id: \"../escape\"");
  auto left = fs::listDir(dir.path());
  ASSERT_TRUE(left.ok());
  // The listing is taken after both failed builds and looks for the folder name's prefix. If that
  // prefix changes in the builder, this loop would pass without checking anything.
  for (const auto& name : *left) EXPECT_FALSE(name.starts_with("agent_build_")) << name;
}

}  // namespace
}  // namespace orvane::agent
