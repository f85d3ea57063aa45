// The README's walk-through, run as written: every shell example of its "Using the API"
// section, in order, in one shell, against a copy of the program on ports and a home of its
// own, with the model services on loopback stand-ins. An example followed by a line
//
//   # → 200 {"status":"healthy"}
//
// must answer with that HTTP status (of its last curl call) and with a body that holds the
// members shown ("…" stands for any value); a text instead of JSON must begin the body. An
// example with no such line must not fail (its last curl call, if any, answers 2xx). A
// step that holds "# needs: <program>" runs only where that program is on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_e2e.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"
#include "support/model_peers.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kArrow = "\xE2\x86\x92";  // →
const std::string kAny = "\xE2\x80\xA6";    // …

struct Expectation {
  int status = 0;
  std::string body;  // JSON, a text, or empty (status only)
};

struct Step {
  std::string script;  // the commands, as the README writes them
  int line = 0;        // where they start in README.md
  std::optional<Expectation> expect;
  std::string needs;   // a program the step needs, or empty
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Whether a command that these lines begin is still open at their end: a trailing "\" or a
// quote that has not been closed.
bool stillOpen(const std::string& text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (quote == '"') {
      if (c == '\\') ++i;
      else if (c == '"') quote = 0;
    } else if (c == '\\') {
      if (i + 1 == text.size() - 1 && text[i + 1] == '\n') return true;
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n')) {
      while (i < text.size() && text[i] != '\n') ++i;  // a comment ends at its line's end
    }
  }
  return quote != 0;
}

// The steps of the usage section: from "## Using the API" to the next "## " heading.
std::vector<Step> usageSteps(const std::string& readme) {
  std::vector<Step> steps;
  std::istringstream in(readme);
  std::string line;
  int number = 0;
  bool inSection = false, inBlock = false;
  Step current;
  auto flush = [&] {
    if (!trim(current.script).empty()) steps.push_back(current);
    current = Step{};
  };
  while (std::getline(in, line)) {
    ++number;
    if (!inBlock && line.rfind("## ", 0) == 0) {
      inSection = line == "## Using the API";
      continue;
    }
    if (!inSection) continue;
    if (!inBlock) {
      if (line == "```sh") inBlock = true;
      continue;
    }
    if (line == "```") {
      flush();
      inBlock = false;
      continue;
    }
    std::string t = trim(line);
    if (t.rfind("# " + kArrow, 0) == 0 && !stillOpen(current.script)) {
      std::string rest = trim(t.substr(2 + kArrow.size()));
      Expectation e;
      size_t sp = rest.find(' ');
      e.status = std::stoi(rest.substr(0, sp));
      if (sp != std::string::npos) e.body = trim(rest.substr(sp + 1));
      current.expect = e;
      flush();
      continue;
    }
    if (t.rfind("# needs: ", 0) == 0) current.needs = trim(t.substr(9));
    if (current.script.empty()) current.line = number;
    current.script += line + "\n";
    // A command of its own ends the step unless an expectation line follows it: peeked at
    // when the next line arrives, so keep whole commands together here.
  }
  return steps;
}

// Splits the steps further so that every complete command without an expectation line is a
// step of its own, and the expectation belongs to the last command before it.
std::vector<Step> oneCommandEach(const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (const auto& s : steps) {
    std::istringstream in(s.script);
    std::string line, command;
    int first = s.line, at = s.line;
    std::vector<Step> parts;
    while (std::getline(in, line)) {
      if (command.empty()) first = at;
      command += line + "\n";
      ++at;
      if (!stillOpen(command)) {
        if (!trim(command).empty() && trim(command)[0] != '#') parts.push_back(Step{command, first, std::nullopt, s.needs});
        else if (!parts.empty()) parts.back().script += command;  // a comment line
        command.clear();
      }
    }
    if (!trim(command).empty()) parts.push_back(Step{command, first, std::nullopt, s.needs});
    if (!parts.empty()) parts.back().expect = s.expect;
    for (auto& p : parts) out.push_back(std::move(p));
  }
  return out;
}

// `shown` holds in `actual`: objects member by member, arrays element by element (the same
// length), "…" any value, everything else equal.
bool holds(const json::Json& shown, const json::Json& actual, std::string& where) {
  if (shown.is_string() && shown.get<std::string>() == kAny) return true;
  if (shown.is_object()) {
    if (!actual.is_object()) return false;
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (!actual.contains(it.key())) {
        where = "missing member \"" + it.key() + "\"";
        return false;
      }
      if (!holds(it.value(), actual[it.key()], where)) {
        if (where.empty()) where = "member \"" + it.key() + "\"";
        return false;
      }
    }
    return true;
  }
  if (shown.is_array()) {
    if (!actual.is_array() || actual.size() != shown.size()) return false;
    for (size_t i = 0; i < shown.size(); ++i)
      if (!holds(shown[i], actual[i], where)) return false;
    return true;
  }
  if (shown.is_number() && actual.is_number()) return shown.get<double>() == actual.get<double>();
  return shown == actual;
}

class ReadmeE2E : public ApiE2E {};

#if defined(ORVANE_SOURCE_DIR) && defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
TEST_F(ReadmeE2E, UsageExamplesAnswerAsShown) {
  std::string readme = readFile(std::string(ORVANE_SOURCE_DIR) + "/README.md");
  auto steps = oneCommandEach(usageSteps(readme));
  ASSERT_GT(steps.size(), 20u) << "the README's usage section has no examples";

  // The program as a new user runs it: the shipped templates in the working folder, the SDK
  // of the build tree, the model services and the MCP catalogue on loopback peers.
  testing::ModelPeers peers;
  peers.cerebras.answer("It will be sunny.");
  peers.gemini.answer("It will be sunny.");
  peers.deepseek.answer("It will be sunny.");
  testing::LoopbackServer catalogue(testing::LoopbackServer::fixed(200, testing::kMCPReadme));
  std::filesystem::create_directories(layout_.work() + "/agent");
  std::filesystem::copy(AGENT_TEMPLATES_DIR, layout_.work() + "/agent/templates",
                        std::filesystem::copy_options::recursive);
  setEnv(env_, "ORVANE_AGENT_SDK_DIR", std::string(AGENT_SDK_DIR));
  setEnv(env_, "ORVANE_MCP_README_URL", catalogue.url() + "/README.md");
  setEnv(env_, "ORVANE_NETWORK_TEST_HOST", "127.0.0.1");
  env_ = modelEnv(env_, peers);
  start();

  // The shell of the walk-through: curl reports each status on standard error.
  std::string script = "cd '" + layout_.work() + "'\n"
                       "curl() { command curl -sS -w '%{stderr}\\n@@HTTP %{http_code}@@\\n' \"$@\"; }\n";
  std::vector<bool> skipped;
  for (size_t i = 0; i < steps.size(); ++i) {
    bool skip = !steps[i].needs.empty() && !lookPath(steps[i].needs).ok();
    skipped.push_back(skip);
    script += "echo '@@STEP " + std::to_string(i) + "@@'; echo '@@STEP " + std::to_string(i) + "@@' >&2\n";
    if (!skip) script += steps[i].script;
  }
  script += "echo '@@STEP end@@'; echo '@@STEP end@@' >&2\n";
  std::string path = layout_.root() + "/walkthrough.sh";
  writeFile(path, script);

  ProcessOptions opts;
  opts.argv = {"bash", path};
  opts.dir = layout_.work();
  std::vector<std::string> shellEnv = {"PATH=/usr/bin:/bin", "HOME=" + layout_.home(),
                                       "API=http://127.0.0.1:" + std::to_string(apiPort_),
                                       "ADMIN_PASSWORD=" + kAdminPassword};
  opts.env = shellEnv;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 600s);
  auto run = runProcess(ctx, opts);
  cancel();
  ASSERT_TRUE(run.ok()) << run.error().message();

  auto chunks = [](const std::string& text) {
    std::map<std::string, std::string> byStep;
    std::string key;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("@@STEP ", 0) == 0) {
        key = line.substr(7, line.size() - 9);
        continue;
      }
      byStep[key] += line + "\n";
    }
    return byStep;
  };
  auto out = chunks(run->out);
  auto err = chunks(run->err);
  int ran = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (skipped[i]) continue;
    ++ran;
    const Step& s = steps[i];
    std::string key = std::to_string(i);
    std::string stdoutText = out[key];
    int status = 0;
    std::string errText;
    std::istringstream errIn(err[key]);
    for (std::string line; std::getline(errIn, line);) {
      if (line.rfind("@@HTTP ", 0) == 0) status = std::atoi(line.substr(7).c_str());
      else if (!trim(line).empty()) errText += line + "\n";
    }
    std::string where = "README.md:" + std::to_string(s.line) + ":\n" + s.script + "status " + std::to_string(status) +
                        ", output:\n" + stdoutText + errText;
    if (!s.expect) {
      EXPECT_TRUE(status == 0 || (status >= 200 && status < 300)) << where;
      continue;
    }
    EXPECT_EQ(status, s.expect->status) << where;
    const std::string& shown = s.expect->body;
    if (shown.empty()) continue;
    if (shown[0] == '{' || shown[0] == '[') {
      auto expected = json::parse(shown);
      ASSERT_TRUE(expected.ok()) << "README.md:" << s.line << ": the answer shown is no JSON: " << shown;
      auto actual = json::parse(trim(stdoutText));
      if (!actual.ok()) {
        ADD_FAILURE() << where << "(no JSON answer)";
        continue;
      }
      std::string why;
      EXPECT_TRUE(holds(*expected, *actual, why)) << where << "expected to hold: " << shown << "\n" << why;
    } else {
      EXPECT_EQ(trim(stdoutText).rfind(shown, 0), 0u) << where << "expected to begin with: " << shown;
    }
  }
  EXPECT_GT(ran, 20);
}
#endif

}  // namespace
}  // namespace orvane::e2e
