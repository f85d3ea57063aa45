// The reference plug-in base: a plug-in built on it and loaded like any other, its tools
// through a stand-in `go`, its inference through a stand-in `python` (both first on PATH),
// the environment its configuration chooses, its typed stores and its terminals.
#include <gtest/gtest.h>

#include <thread>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/empty_home.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/loader/agent_plugin_loader.h"
#include "zelvix/base_plugin.h"
#include "zelvix/terminal/terminal.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;

// Stand-in `go` and `python`: each writes its arguments (NUL-separated) to
// $STANDIN_DIR/<name>.args. `go` answers by its implementation argument; `python` prints
// python.out, and with python.exit present writes python.err and exits with that number.
constexpr const char* kGo = R"SH(#!/bin/sh
printf '%s\0' "$@" > "$STANDIN_DIR/go.args"
case "$3" in
  json) printf '{"sum":3,"ok":true,"list":[1,"two"]}\n' ;;
  text) printf 'plain words' ;;
  fail) printf 'the tool broke' >&2; exit 2 ;;
esac
)SH";
// Prints python.out before it looks for python.exit, so a failing run also sends whatever
// python.out holds to standard output. The exit status is the text of python.exit, read with cat,
// which is why PATH must still reach the system folders.
constexpr const char* kPython = R"SH(#!/bin/sh
printf '%s\0' "$@" > "$STANDIN_DIR/python.args"
cat "$STANDIN_DIR/python.out"
if [ -f "$STANDIN_DIR/python.exit" ]; then cat "$STANDIN_DIR/python.err" >&2; exit "$(cat "$STANDIN_DIR/python.exit")"; fi
)SH";

// Puts both scripts first on PATH, lets a test choose what `python` answers, and reads back the
// arguments of the last run. Declare it before the first command of a test. The members are
// destroyed in reverse order, so env_ goes while the folder its variables name still exists.
class Outside {
 public:
  // Leaves a test with a working `python`: one that exits with 0 and prints a valid response until
  // respond or fail changes that.
  Outside() {
    const std::string bin = dir_.file("bin");
    // An Error converts to true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE around a
    // call mean "this succeeded" throughout these tests.
    EXPECT_FALSE(fs::makeDirs(bin));
    // Mode 0755 matters: without the execute bits the lookup on PATH would not take the script as
    // a command.
    EXPECT_FALSE(fs::writeFile(bin + "/go", kGo, 0755));
    EXPECT_FALSE(fs::writeFile(bin + "/python", kPython, 0755));
    // The scripts find their folder through this variable, so it has to reach the environment of
    // the processes the agent starts.
    env_.set("STANDIN_DIR", dir_.path());
    env_.set("PATH", bin + ":/usr/bin:/bin");
    respond(R"({"output":"echoed","metadata":{"model":"stand-in"}})");
  }
  // Replaces the answer for all later runs; a python.exit already written stays in force.
  void respond(const std::string& out) { EXPECT_FALSE(fs::writeFile(dir_.file("python.out"), out)); }
  // Nothing here removes python.exit, so after this call each further `python` run of the same
  // object fails with that number.
  void fail(int exit, const std::string& err) {
    EXPECT_FALSE(fs::writeFile(dir_.file("python.exit"), std::to_string(exit)));
    EXPECT_FALSE(fs::writeFile(dir_.file("python.err"), err));
  }
  // The arguments of the latest run, since the script truncates its file each time; empty if the
  // command has not run. NUL separates them because an argument may itself hold newlines, spaces
  // or quotes. Example: "run\0-e\0" splits into "run", "-e" and "", and the last piece is dropped.
  std::vector<std::string> args(const std::string& name) {
    auto data = fs::readFile(dir_.file(name + ".args"));
    if (!data.ok() || data->empty()) return {};
    // The length 1 is needed: built from the literal alone, the view would end at the NUL and the
    // separator would be empty.
    auto parts = text::split(*data, std::string_view("\0", 1));
    parts.pop_back();  // after the last NUL
    return parts;
  }
  // The JSON handed to `python -c <script> <payload>`, the third argument. With another argument
  // count or text that does not parse it gives null, so the caller's comparisons fail instead of
  // reading past the end.
  Json payload() {
    auto a = args("python");
    if (a.size() != 3) return Json();
    return json::parse(a[2]).valueOr(Json());
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// A configuration as an HTTP body reads it: every number a double.
AnyMap config(const std::string& text) {
  // The text must be a JSON object, as the result is converted to a map. A whole number such as
  // 2048 arrives as 2048.0; a test that needs a true integer has to set it afterwards.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return json::numbersAsDoubles(*parsed).get<AnyMap>();
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
std::vector<std::string> names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

TEST(BasePluginTest, PluginBuiltOnTheBase) {
  testing::EmptyHome home;  // the agent opens a real shell below
  Outside outside;
  testing::TempDir plugins;
  auto bytes = fs::readFile(std::string(ZELVIX_FIXTURES) + "/plugin_base.so");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // The file name carries the type and version that LoadPlugin is given below: "ref" and "1.0"
  // make agent_ref_1.0.so.
  ASSERT_FALSE(fs::writeFile(plugins.file("agent_ref_1.0.so"), *bytes, 0755));
  AgentPluginLoader loader(plugins.path());
  // The odd entries are deliberate input. Of six tools four remain: the string is skipped, the
  // second "words" shares its name with the first, and the nameless one is kept under "". A
  // nameless prompt is kept too, while a nameless resource is dropped.
  auto agent = loader.LoadPlugin("ref", "1.0", config(R"({
    "tools": [{"name": "sum", "implementation": "json"}, {"name": "words", "implementation": "text"},
              {"name": "broken", "implementation": "fail"}, {"implementation": "text"}, "not a map",
              {"name": "words", "implementation": "text"}],
    "resources": [{"name": "doc", "content": {"a": 1}}, {"name": "empty"}, {"content": "no name"}],
    "prompts": [{"name": "greet", "content": "Hi {{name}}, {{ name }} and {{\tother_1\n}} {{bad-x}} {x}"},
                {"content": "no placeholders"}]})"));
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  AgentPluginInterface& a = **agent;

  auto schema = a.GetSchema();
  ASSERT_TRUE(schema && schema->Tools && schema->Resources && schema->Prompts);
  // Sorted by name with "" first, which the indexes below rely on: [2] is "sum".
  EXPECT_EQ(names(*schema->Tools), (std::vector<std::string>{"", "broken", "sum", "words"}));
  EXPECT_EQ((*schema->Tools)[2].Description, "Tool for sum");
  EXPECT_EQ((*schema->Tools)[2].ReturnType, "object");
  EXPECT_TRUE((*schema->Tools)[2].Parameters && (*schema->Tools)[2].Parameters->empty());
  EXPECT_EQ(names(*schema->Resources), (std::vector<std::string>{"doc", "empty"}));
  EXPECT_EQ((*schema->Resources)[0].Description, "Resource for doc");
  EXPECT_EQ((*schema->Resources)[0].Type, "object");
  ASSERT_EQ(names(*schema->Prompts), (std::vector<std::string>{"", "greet"}));
  // Without a placeholder the variables are absent rather than an empty list, and so are written
  // as null further down.
  EXPECT_EQ((*schema->Prompts)[0].Variables, std::nullopt);
  EXPECT_EQ((*schema->Prompts)[1].Description, "Prompt for greet");
  // Repeats are kept in order of appearance, and blanks, tabs and newlines inside the braces are
  // trimmed. {{bad-x}} gives nothing because of its hyphen, and {x} because it has single braces.
  EXPECT_EQ((*schema->Prompts)[1].Variables, (std::vector<std::string>{"name", "name", "other_1"}));
  EXPECT_EQ(json::write(toJson((*schema->Prompts)[0])), R"({"name":"","description":"Prompt for ","variables":null})");

  // A configured tool runs in the environment, which Start starts: before it, the
  // environment refuses the command.
  EXPECT_EQ(a.CallTool(Context::background(), "sum", {}).error().message(), "TEE is not running");
  EXPECT_EQ(a.CreateTerminal(24, 80).error().message(), "agent not initialized or not running");
  // From here on the order matters: tools of the environment and terminals both need the started
  // agent.
  ASSERT_FALSE(a.Start());
  auto sum = a.CallTool(Context::background(), "sum", config(R"({"b": "x\"y", "a": 1})"));
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  // The parameters travel as one JSON argument with sorted keys, so "a" precedes "b" although the
  // call named "b" first. The quote inside x"y arrives intact, and the double 1.0 is written as 1.
  EXPECT_EQ(outside.args("go"), (std::vector<std::string>{"run", "-e", "json", R"({"a":1,"b":"x\"y"})"}));
  // Output that parses as JSON becomes that value; the next call shows that other output comes
  // back as a plain string.
  EXPECT_EQ(json::write(*sum), R"({"list":[1,"two"],"ok":true,"sum":3})");
  auto words = a.CallTool(Context::background(), "words", {});
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, Json("plain words"));
  EXPECT_EQ(outside.args("go"), (std::vector<std::string>{"run", "-e", "text", "{}"}));
  // The script exits with 2, and what it wrote to standard error becomes the end of the message.
  EXPECT_EQ(a.CallTool(Context::background(), "broken", {}).error().message(), "tool execution failed: the tool broke");
  EXPECT_EQ(a.CallTool(Context::background(), "nope", {}).error().message(), "tool not found: nope");

  // Terminals of a running agent; the runtime finds them through the accessor.
  auto id = a.CreateTerminal(24, 80);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_NE(a.terminalManager(), nullptr);
  EXPECT_EQ(a.terminalManager()->ListTerminalSessions(), std::vector<std::string>{*id});
  ASSERT_FALSE(a.ResizeTerminal(*id, 30, 100));
  // The shell has to work out 6*7, so "base-42" can come only from the command's output; the
  // terminal's echo of the typed line shows the unexpanded text.
  ASSERT_FALSE(a.WriteToTerminal(*id, "echo base-$((6*7))\n"));
  std::string out;
  // A read may bring nothing yet or just part of the line, so the chunks are gathered and the
  // whole text is searched. The loop sleeps at most 1000 times 10 ms, about ten seconds, before
  // the check below fails.
  for (int i = 0; i < 1000 && out.find("base-42") == std::string::npos; ++i) {
    auto chunk = a.ReadFromTerminal(*id);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message();
    out += *chunk;
    if (out.find("base-42") == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(out.find("base-42"), std::string::npos) << out;
  ASSERT_FALSE(a.CloseTerminal(*id));
  EXPECT_EQ(a.CloseTerminal(*id).message(), "terminal session not found: " + *id);
  ASSERT_FALSE(a.Stop());
  // After Stop the running check comes before the session lookup, so the unknown id "x" is not
  // what the message reports.
  EXPECT_EQ(a.ReadFromTerminal("x").error().message(), "agent not initialized or not running");
}

// Sends one request per case through a fresh agent and compares the arguments `python` received,
// which shows how history, prompts and parameters shape the payload.
TEST(BasePluginTest, InferencePayloads) {
  Outside outside;
  const std::string tools = R"([{"description":"Tool for t","name":"t","parameters":{"properties":{},"required":[],"type":"object"}}])";
  const std::vector<ConversationMessage> one{{"assistant", "earlier", 7}};
  struct Case {
    const char* name;
    const char* config;
    // Absent and empty differ: nullopt puts a system message before the input, while an empty list
    // means a history without one and leaves the input alone.
    std::optional<std::vector<ConversationMessage>> history;
    AnyMap parameters;
    std::vector<std::pair<std::string, std::string>> messages;  // role, content
    // When set, it also selects the parameters check, and the comparison of messages is skipped.
    const char* extra;  // a further member of the payload, its JSON
  };
  // Quotes, a backslash, a newline and a command substitution: text that would change if it passed
  // through a shell or were pasted into source code.
  const std::string input = "say \"hi\" \\ back\nand 'more' $(echo no)";
  const Case cases[] = {
      {"no history", "{}", std::nullopt, {}, {{"system", "You are a helpful AI assistant."}, {"user", input}}, nullptr},
      {"empty history", "{}", std::vector<ConversationMessage>{}, {}, {{"user", input}}, nullptr},
      {"history kept", "{}", one, {}, {{"assistant", "earlier"}, {"user", input}}, nullptr},
      {"system prompt", R"({"prompts":[{"name":"system","content":""}]})", std::nullopt, {},
       {{"system", ""}, {"user", input}}, nullptr},
      {"parameters", "{}", std::nullopt, AnyMap{{"messages", "replaced"}, {"temperature", 0.5}}, {}, "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseAgentPlugin agent;
    AnyMap cfg = config(c.config);
    // Each case gets the same single tool, so the expected tools text is shared; its description
    // and empty parameter schema are filled in by the agent.
    cfg["tools"] = json::parse(R"([{"name":"t","implementation":"x"}])").value();
    ASSERT_FALSE(agent.Initialize(cfg));
    InferenceRequest request{input, c.history, "s1", c.parameters};
    EXPECT_EQ(agent.ProcessInference(Context::background(), request).error().message(),
              "agent not initialized or not running");
    ASSERT_FALSE(agent.Start());
    auto response = agent.ProcessInference(Context::background(), request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(encode(*response), R"({"output":"echoed","metadata":{"model":"stand-in"}})");

    auto args = outside.args("python");
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[1], BaseAgentPlugin::kInferenceScript);
    // The script is the same constant whatever the user writes; the input reaches `python` only as
    // data in the payload argument.
    EXPECT_EQ(std::string(BaseAgentPlugin::kInferenceScript).find(input), std::string::npos);
    Json payload = outside.payload();
    EXPECT_EQ(json::write(payload["tools"]), tools);
    // Request parameters are laid over the finished payload: "messages" replaces the list that was
    // built, and "temperature" is added beside it. With a string in place of the list there are no
    // entries to compare.
    if (c.extra) {
      EXPECT_EQ(payload["messages"], Json("replaced"));
      EXPECT_EQ(json::write(payload["temperature"]), c.extra);
      continue;
    }
    // Exactly "messages" and "tools": the session id "s1" is not sent.
    ASSERT_EQ(payload.size(), 2u);
    ASSERT_EQ(payload["messages"].size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const Json& m = payload["messages"][i];
      EXPECT_EQ(m["role"], Json(c.messages[i].first));
      EXPECT_EQ(m["content"], Json(c.messages[i].second));
      // Only the type is checked, since the time of the new message depends on the clock.
      EXPECT_TRUE(m["timestamp"].is_number_integer());
    }
  }
}

TEST(BasePluginTest, InferenceFailures) {
  Outside outside;
  BaseAgentPlugin agent;
  ASSERT_FALSE(agent.Initialize({}));
  ASSERT_FALSE(agent.Start());
  InferenceRequest request{"hello", std::nullopt, "s", {}};

  // The run itself succeeds with exit status 0, so this reaches the parsing step and its own
  // message.
  outside.respond("not json");
  auto bad = agent.ProcessInference(Context::background(), request);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse inference response: ")) << bad.error().message();

  // Clears the earlier answer, so the text in the message can come only from standard error.
  outside.respond("");
  outside.fail(3, "Traceback: no module named google_zid");
  EXPECT_EQ(agent.ProcessInference(Context::background(), request).error().message(),
            "inference execution failed: Traceback: no module named google_zid");

  testing::ScopedEnv env;
  // The scripts lie one level down in bin, so this folder offers no `python` and the lookup fails
  // before a process starts. It comes last because the cases above need the command.
  env.set("PATH", outside.dir().path());  // no python at all
  auto missing = agent.ProcessInference(Context::background(), request);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("inference execution failed: exec: \"python\"")) << missing.error().message();
}

TEST(BasePluginTest, EnvironmentFromTheConfiguration) {
  testing::TempDir dir;
  // Never created: these cases read the chosen settings without calling Start. The temporary
  // folder has to count as allowed, or the "process" case would report /tmp.
  const std::string own = dir.file("work");
  struct Case {
    std::string name;
    AnyMap config;
    std::string type, workingDir;
    Json memory;  // the virtual machine's, else null
  };
  // Built through config() and then given real integers. The two vm cases show the difference: the
  // doubles 2048.0 and 2.0 are passed over for 1024 and 1, while the integers 2048 and 4 are
  // taken.
  AnyMap vmInt = config(R"({"tee":{"isolationLevel":"vm"}})");
  vmInt["tee"]["memory"] = int64_t{2048};
  vmInt["tee"]["cpu"] = int64_t{4};
  // A folder that is not accepted falls back to /tmp without an error. An unknown level discards
  // the block's folder as well, even a valid one. "/tmp/../etc" is refused although it begins with
  // /tmp, so the path is judged after its ".." is resolved.
  const Case cases[] = {
      {"absent", {}, "process", "/tmp", nullptr},
      {"text", config(R"({"tee":"vm"})"), "process", "/tmp", nullptr},
      {"unknown level", config(R"({"tee":{"isolationLevel":"enclave","workingDir":")" + own + R"("}})"), "process",
       "/tmp", nullptr},
      {"process", config(R"({"tee":{"isolationLevel":"process","workingDir":")" + own + R"(","env":{"A":"b"}}})"),
       "process", own, nullptr},
      {"outside the allowed folders", config(R"({"tee":{"isolationLevel":"process","workingDir":"/etc/orvane"}})"),
       "process", "/tmp", nullptr},
      {"climbing out", config(R"({"tee":{"isolationLevel":"process","workingDir":"/tmp/../etc"}})"), "process", "/tmp",
       nullptr},
      {"relative", config(R"({"tee":{"isolationLevel":"process","workingDir":"work"}})"), "process", "/tmp", nullptr},
      {"container", config(R"({"tee":{"isolationLevel":"container","image":"alpine"}})"), "container", "/tmp", nullptr},
      {"vm, JSON numbers", config(R"({"tee":{"isolationLevel":"vm","memory":2048,"cpu":2}})"), "vm", "/tmp", 1024},
      {"vm, integers", vmInt, "vm", "/tmp", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseAgentPlugin agent;
    EXPECT_EQ(agent.GetTEEInfo().value(), (AnyMap{{"status", "not_initialized"}}));
    ASSERT_FALSE(agent.Initialize(c.config));
    AnyMap info = agent.GetTEEInfo().value();
    EXPECT_EQ(info["type"], Json(c.type));
    EXPECT_EQ(info["workingDir"], Json(c.workingDir));
    if (!c.memory.is_null()) {
      EXPECT_EQ(info["memory"], c.memory);
    }
    if (c.name == "process") {
      EXPECT_EQ(json::write(info["env"]), R"({"A":"b"})");
    }
    if (c.name == "container") {
      EXPECT_EQ(info["image"], Json("alpine"));
      // The configuration names an image without a tag, so "latest" is filled in.
      EXPECT_EQ(info["tag"], Json("latest"));
    }
    if (c.name == "vm, integers") {
      EXPECT_EQ(info["cpu"], Json(4));
    }
    if (c.name == "vm, JSON numbers") {
      EXPECT_EQ(info["cpu"], Json(1));
    }
    // A second configuration changes nothing.
    ASSERT_FALSE(agent.Initialize(config(R"({"tee":{"isolationLevel":"container"},"prompts":[{"name":"p"}]})")));
    // The second Initialize reports success yet is ignored. For the container case the type would
    // match either way, so there the absent prompt "p" is the proof.
    EXPECT_EQ(agent.GetTEEInfo().value()["type"], Json(c.type));
    EXPECT_TRUE(agent.GetSchema()->Prompts->empty());
  }
}

TEST(BasePluginTest, WorkingFolderUnderThePluginDataFolder) {
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/srv/settings");
  // The plugin-data folder itself and what lies below it are accepted. The match is by whole path
  // component: "plugin-data-other" begins with the same letters but is another folder, and
  // "plugin-data/../config" resolves to a sibling.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/settings/Orvane/plugin-data/agent1", "/srv/settings/Orvane/plugin-data/agent1"},
      {"/srv/settings/Orvane/plugin-data", "/srv/settings/Orvane/plugin-data"},
      {"/srv/settings/Orvane/plugin-data-other", "/tmp"},
      {"/srv/settings/Orvane/plugins", "/tmp"},
      {"/srv/settings/Orvane/plugin-data/../config", "/tmp"},
  };
  for (const auto& [asked, chosen] : cases) {
    SCOPED_TRACE(asked);
    BaseAgentPlugin agent;
    ASSERT_FALSE(agent.Initialize(config(R"({"tee":{"isolationLevel":"vm","workingDir":")" + asked + R"("}})")));
    EXPECT_EQ(agent.GetTEEInfo().value()["workingDir"], Json(chosen));
  }
}

TEST(BasePluginTest, StartAndStop) {
  testing::TempDir dir;
  // A regular file cannot hold a folder, so creating "file/sub" below must fail, whatever rights
  // the test runs with.
  ASSERT_FALSE(fs::writeFile(dir.file("file"), "x"));
  BaseAgentPlugin fresh;
  EXPECT_EQ(fresh.Start().message(), "agent not initialized");
  // Stopping an agent that was never initialized is no error, unlike starting one.
  EXPECT_FALSE(fresh.Stop());

  BaseAgentPlugin agent;
  ASSERT_FALSE(agent.Initialize(config(R"({"tee":{"isolationLevel":"process","workingDir":")" + dir.file("file/sub") + R"("}})")));
  Error err = agent.Start();
  EXPECT_TRUE(err.message().starts_with("failed to start TEE: failed to create working directory: ")) << err.message();
  // A failed Start leaves the agent not running, so later calls are refused in the same way as
  // before Start.
  EXPECT_EQ(agent.ProcessInference(Context::background(), {}).error().message(), "agent not initialized or not running");

  BaseAgentPlugin good;
  ASSERT_FALSE(good.Initialize({}));
  ASSERT_FALSE(good.Start());
  // A second Start on a running agent succeeds, so callers need not track whether it is already
  // started.
  ASSERT_FALSE(good.Start());
  EXPECT_EQ(good.GetTEEInfo().value()["isRunning"], Json(true));
  ASSERT_FALSE(good.Stop());
  EXPECT_EQ(good.GetTEEInfo().value()["isRunning"], Json(false));
  EXPECT_EQ(good.GetMemoryManager(), nullptr);
  EXPECT_FALSE(good.TransferContext("a", "b"));
  auto caps = good.GetCapabilities();
  ASSERT_TRUE(caps);
  EXPECT_EQ(encode(*caps),
            R"({"supportsStreaming":true,"supportsToolCalls":true,"supportsReasoning":true,"maxContextLength":16384,"supportedParameters":["temperature","top_p","max_tokens"]})");
}

// Works on an agent that is neither initialized nor started: the stores need no environment. Each
// one is a prefix over the same memory that GetMemory and SetMemory use.
TEST(BasePluginTest, TypedStores) {
  BaseAgentPlugin agent;
  const AnyMap value{{"k", "v"}};
  struct Store {
    std::string prefix, kind;
    std::function<Error(const std::string&, const AnyMap&)> put;
    std::function<Result<AnyMap>(const std::string&)> get;
  };
  const Store stores[] = {
      {"context:", "context", [&](auto& id, auto& m) { return agent.StoreContext(id, m); },
       [&](auto& id) { return agent.GetContext(id); }},
      {"credential:", "credential", [&](auto& id, auto& m) { return agent.StoreCredential(id, m); },
       [&](auto& id) { return agent.GetCredential(id); }},
      {"cot:", "COT plan", [&](auto& id, auto& m) { return agent.StoreCOTPlan(id, m); },
       [&](auto& id) { return agent.GetCOTPlan(id); }},
      {"user:", "user preference", [&](auto& id, auto& m) { return agent.StoreUserPreference(id, m); },
       [&](auto& id) { return agent.GetUserPreferences(id); }},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.prefix);
    // A missing entry is reported by its full key, such as "context:id", while a wrong type is
    // reported by the bare id.
    EXPECT_EQ(s.get("id").error().message(), "key not found in memory: " + s.prefix + "id");
    ASSERT_FALSE(s.put("id", value));
    EXPECT_EQ(s.get("id").value(), value);
    EXPECT_EQ(agent.GetMemory(s.prefix + "id").value(), Json(value));
    // Writes a number behind the typed store's back, so its getter has to check the type instead
    // of assuming a map.
    ASSERT_FALSE(agent.SetMemory(s.prefix + "odd", 5));
    EXPECT_EQ(s.get("odd").error().message(), "value is not a " + s.kind + ": odd");
  }
  // Relies on the last row of the loop, which left {"k": "v"} under "user:id".
  EXPECT_EQ(agent.GetUserPreference("id", "k").value(), Json("v"));
  EXPECT_EQ(agent.GetUserPreference("id", "z").error().message(), "preference not found: z");
  EXPECT_EQ(agent.GetUserPreference("nobody", "k").error().message(), "key not found in memory: user:nobody");
  EXPECT_EQ(agent.GetMemory("x").error().message(), "key not found in memory: x");
}

TEST(BasePluginTest, RetrievalResultsExpire) {
  BaseAgentPlugin agent;
  const AnyMap result{{"doc", "text"}};
  ASSERT_FALSE(agent.StoreRAGResult("fresh", result, 60));
  EXPECT_EQ(agent.GetRAGResult("fresh").value(), result);
  Json stored = agent.GetMemory("rag:fresh").value();
  EXPECT_EQ(stored["ttl"], Json(60));
  // Two seconds of slack, because the clock may move on between storing and comparing.
  EXPECT_LE(std::abs(stored["time"].get<int64_t>() - unixNow()), 2);

  const int64_t now = unixNow();
  // Builds a stored record by hand, so that its age can be set without waiting. The integers here
  // are what the expiry check works on.
  auto record = [&](int64_t ttl, int64_t time) { return Json{{"result", Json(result)}, {"ttl", ttl}, {"time", time}}; };
  // A ttl of 0 means no expiry, although the time of 1 lies far in the past.
  ASSERT_FALSE(agent.SetMemory("rag:forever", record(0, 1)));
  // The age must exceed the ttl: 60 seconds against 60 is still valid, 61 against 60 in the next
  // record is expired.
  ASSERT_FALSE(agent.SetMemory("rag:edge", record(60, now - 60)));
  ASSERT_FALSE(agent.SetMemory("rag:old", record(60, now - 61)));
  ASSERT_FALSE(agent.SetMemory("rag:doubles", Json{{"result", Json(result)}, {"ttl", 60.0}, {"time", 1.0}}));
  ASSERT_FALSE(agent.SetMemory("rag:nomap", Json{{"result", "text"}}));
  ASSERT_FALSE(agent.SetMemory("rag:odd", "text"));
  EXPECT_EQ(agent.GetRAGResult("forever").value(), result);
  EXPECT_EQ(agent.GetRAGResult("edge").value(), result);
  EXPECT_EQ(agent.GetRAGResult("doubles").value(), result);  // not integers: never expires
  // A record whose result is not a map yields an empty map, not an error, and a missing ttl and
  // time do not make it expire.
  EXPECT_EQ(agent.GetRAGResult("nomap").value(), AnyMap{});
  // This read also removes the record, so the same call on the next line finds no key. The two
  // lines cannot be swapped.
  EXPECT_EQ(agent.GetRAGResult("old").error().message(), "RAG result expired: old");
  EXPECT_EQ(agent.GetRAGResult("old").error().message(), "key not found in memory: rag:old");
  EXPECT_EQ(agent.GetRAGResult("odd").error().message(), "value is not a RAG result: odd");
}

// Holds one tool open on a second thread while the main thread uses the agent. If CallTool kept
// the lock during the tool, SetMemory would wait for a release that comes after it, and the test
// would hang.
TEST(BasePluginTest, ToolsRunOutsideTheLock) {
  Outside outside;
  BaseAgentPlugin agent;
  ASSERT_FALSE(agent.Initialize(config(R"({"tools":[{"name":"a","implementation":"text"},{"name":"b","implementation":"text"}]})")));
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  // Registered in code, so it runs without Start. It captures the two flags by reference, which is
  // sound because the thread is joined before they go out of scope.
  agent.RegisterTool("slow", [&](const Context&, const AnyMap&) -> Result<Json> {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return Json("done");
  });
  std::thread t([&] { EXPECT_EQ(agent.CallTool(Context::background(), "slow", {}).value(), Json("done")); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // The plug-in answers while a tool runs.
  ASSERT_FALSE(agent.SetMemory("k", 1));
  // The two configured tools and the registered one.
  EXPECT_EQ(agent.GetSchema()->Tools->size(), 3u);
  EXPECT_EQ(agent.getToolsForLLM().size(), 3u);
  // Must come before the join, since the tool loops until it sees this flag.
  release = true;
  t.join();
}

}  // namespace
}  // namespace orvane::zelvix
