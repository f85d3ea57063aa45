// The README's walk-through, run as written: the shell examples of its "Using the API"
// section, in order, in one shell, against a copy of the program on ports and a home of its
// own, with the model services on loopback stand-ins and a stand-in `npx` first on the
// program's PATH. The README's own `curl` function writes each reply's status to standard
// error as "HTTP <code>"; an example followed by a line
//
//   # → 200 {"status":"healthy"}
//
// must answer with that status (of its last curl call) and with a body that holds the members
// shown ("…" stands for any value); a text instead of JSON must begin the body. Every example
// must end with exit status 0, and no curl call of any example may go without a reply (status
// 000). A step that holds "# needs: <program>" runs only where that program is on PATH.
//
// The MCP catalogue comes two ways: from the local file that the README's offline block makes
// and serves (the whole walk-through), and from a loopback server standing in for the
// catalogue's outside source (the MCP examples again, after the set-up and the sign-in). An
// installation that fails ends the examples' wait for it with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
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

// The word that ends a here-document begun at `at` ("<<" or "<<-", then the word, bare or
// quoted), or empty when there is none.
std::string hereDocumentEnd(const std::string& line, size_t at) {
  size_t j = at + 2;
  if (j < line.size() && line[j] == '-') ++j;
  while (j < line.size() && line[j] == ' ') ++j;
  char q = j < line.size() && (line[j] == '\'' || line[j] == '"') ? line[j] : 0;
  if (q) ++j;
  std::string word;
  while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) word += line[j++];
  return word;
}

// Whether a command that these lines begin is still open at their end: a trailing "\", a
// quote that has not been closed, a here-document whose last line has not come, or a
// compound command ("{ ... }", "do ... done", "if ... fi", "case ... esac") not yet ended.
bool stillOpen(const std::string& text) {
  char quote = 0;
  std::string hereEnd, nextHereEnd;
  bool continued = false;
  int depth = 0;
  std::string word;
  bool wordQuoted = false;
  auto endWord = [&] {
    if (!wordQuoted) {
      if (word == "{" || word == "do" || word == "if" || word == "case") ++depth;
      else if (word == "}" || word == "done" || word == "fi" || word == "esac") --depth;
    }
    word.clear();
    wordQuoted = false;
  };
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    continued = false;
    if (!hereEnd.empty()) {
      if (trim(line) == hereEnd) hereEnd.clear();
      continue;
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
      } else if (quote == '"') {
        if (c == '\\') ++i;
        else if (c == '"') quote = 0;
      } else if (c == '\\') {
        if (i + 1 == line.size()) continued = true;
        ++i;
        wordQuoted = true;
      } else if (c == '\'' || c == '"') {
        quote = c;
        wordQuoted = true;
      } else if (c == '#' && word.empty() && !wordQuoted) {
        break;  // a comment ends at its line's end
      } else if (c == '<' && line.compare(i, 2, "<<") == 0 && line.compare(i, 3, "<<<") != 0) {
        endWord();
        nextHereEnd = hereDocumentEnd(line, i);
        i += 1;
      } else if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        endWord();
      } else {
        word += c;
      }
    }
    if (quote == 0) endWord();
    if (quote == 0 && !continued && !nextHereEnd.empty()) {
      hereEnd = nextHereEnd;
      nextHereEnd.clear();
    }
  }
  return quote != 0 || continued || !hereEnd.empty() || !nextHereEnd.empty() || depth > 0;
}

// The steps of the usage section: from "## Using the API" to the next "## " heading; of its
// "### " parts those that `part` takes (the lines before the first part always count).
std::vector<Step> usageSteps(const std::string& readme, const std::function<bool(const std::string&)>& part) {
  std::vector<Step> steps;
  std::istringstream in(readme);
  std::string line;
  int number = 0;
  bool inSection = false, inBlock = false, taken = true;
  Step current;
  auto flush = [&] {
    if (!trim(current.script).empty()) steps.push_back(current);
    current = Step{};
  };
  while (std::getline(in, line)) {
    ++number;
    if (!inBlock && line.rfind("## ", 0) == 0) {
      inSection = line == "## Using the API";
      taken = true;
      continue;
    }
    if (!inSection) continue;
    if (!inBlock && line.rfind("### ", 0) == 0) {
      taken = part(line.substr(4));
      continue;
    }
    if (!inBlock) {
      if (line == "```sh") inBlock = true;
      continue;
    }
    if (line == "```") {
      if (taken) flush();
      current = Step{};
      inBlock = false;
      continue;
    }
    if (!taken) continue;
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

// The README's offline catalogue block: the shell block outside the usage section that sets
// ORVANE_MCP_README_URL and ends by starting the program, up to that start.
std::string offlineCatalogueBlock(const std::string& readme) {
  std::istringstream in(readme);
  std::string line, block;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line == "## Using the API") break;
    if (!inBlock) {
      if (trim(line) == "```sh") {
        inBlock = true;
        block.clear();
      }
      continue;
    }
    if (trim(line) == "```") {
      inBlock = false;
      continue;
    }
    if (trim(line) == "make run") {
      if (block.find("ORVANE_MCP_README_URL=") != std::string::npos) return block;
      continue;
    }
    block += line + "\n";
  }
  return "";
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

// Splits a run's output at the step markers.
std::map<std::string, std::string> byStep(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string key;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("@@STEP ", 0) == 0) {
      key = line.substr(7, line.size() - 9);
      continue;
    }
    out[key] += line + "\n";
  }
  return out;
}

#if defined(ORVANE_SOURCE_DIR) && defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
class ReadmeE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    readme_ = readFile(std::string(ORVANE_SOURCE_DIR) + "/README.md");
    // The program as a new user runs it: the shipped templates in the working folder, the
    // SDK of the build tree, the model services on loopback peers, an `npx` of the test's.
    peers_.cerebras.answer("It will be sunny.");
    peers_.gemini.answer("It will be sunny.");
    peers_.deepseek.answer("It will be sunny.");
    std::filesystem::create_directories(layout_.work() + "/agent");
    std::filesystem::copy(AGENT_TEMPLATES_DIR, layout_.work() + "/agent/templates",
                          std::filesystem::copy_options::recursive);
    writeFile(layout_.fakeBin() + "/npx", testing::kStandInNpx);
    std::filesystem::permissions(layout_.fakeBin() + "/npx", std::filesystem::perms::owner_all);
    setEnv(env_, "PATH", layout_.fakeBin() + ":/usr/bin:/bin");
    setEnv(env_, "ORVANE_AGENT_SDK_DIR", std::string(AGENT_SDK_DIR));
    setEnv(env_, "ORVANE_NETWORK_TEST_HOST", "127.0.0.1");
    env_ = modelEnv(env_, peers_);
  }

  // The shell a reader types into: their own home and temporary folder, the API's address.
  std::vector<std::string> shellEnv() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + layout_.home(), "TMPDIR=" + layout_.root(),
            "API=http://127.0.0.1:" + std::to_string(apiPort_), "ADMIN_PASSWORD=" + kAdminPassword};
  }

  // What one step did: the statuses of its curl calls, its exit status (-1 when it did not
  // run), what it wrote.
  struct Outcome {
    std::vector<int> statuses;
    int exitStatus = -1;
    std::string out, err;
    int status() const { return statuses.empty() ? 0 : statuses.back(); }
  };

  // Runs the steps in order in one shell (a step that needs a missing program is left out).
  // A reader types one command after another; a shell that ran them back to back would, on a
  // quick machine, send more requests a second than the server takes from one address (100 a
  // second after a burst of 10) and get 429s. The steps keep 20 ms apart, which stays under it
  // at two calls a step.
  std::vector<Outcome> runSteps(const std::vector<Step>& steps) {
    std::string script = "cd '" + layout_.work() + "'\n";
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) script += "sleep 0.02\n";
      script += "echo '@@STEP " + std::to_string(i) + "@@'; echo '@@STEP " + std::to_string(i) + "@@' >&2\n";
      if (steps[i].needs.empty() || lookPath(steps[i].needs).ok()) {
        script += steps[i].script + "echo \"@@EXIT $?@@\" >&2\n";
      }
    }
    script += "echo '@@STEP end@@'; echo '@@STEP end@@' >&2\n";
    const std::string path = layout_.root() + "/walkthrough.sh";
    writeFile(path, script);

    ProcessOptions opts;
    opts.argv = {"bash", path};
    opts.dir = layout_.work();
    opts.env = shellEnv();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 600s);
    auto run = runProcess(ctx, opts);
    cancel();
    std::vector<Outcome> outcomes(steps.size());
    EXPECT_TRUE(run.ok()) << run.error().message();
    if (!run.ok()) return outcomes;

    auto out = byStep(run->out);
    auto err = byStep(run->err);
    static const std::regex kStatusLine("HTTP ([0-9]{3})");
    static const std::regex kExitLine("@@EXIT ([0-9]+)@@");
    for (size_t i = 0; i < steps.size(); ++i) {
      Outcome& o = outcomes[i];
      const std::string key = std::to_string(i);
      o.out = out[key];
      std::istringstream errIn(err[key]);
      for (std::string line; std::getline(errIn, line);) {
        std::smatch m;
        if (std::regex_match(line, m, kStatusLine)) o.statuses.push_back(std::stoi(m[1]));
        else if (std::regex_match(line, m, kExitLine)) o.exitStatus = std::stoi(m[1]);
        else if (!trim(line).empty()) o.err += line + "\n";
      }
    }
    return outcomes;
  }

  static std::string where(const Step& s, const Outcome& o) {
    return "README.md:" + std::to_string(s.line) + ":\n" + s.script + "status " + std::to_string(o.status()) +
           ", exit " + std::to_string(o.exitStatus) + ", output:\n" + o.out + o.err;
  }

  // Runs the steps in one shell and checks each against what the README shows.
  void walkThrough(const std::vector<Step>& steps, size_t atLeast) {
    ASSERT_GT(steps.size(), atLeast) << "the README's usage section has too few examples";
    const auto outcomes = runSteps(steps);
    size_t ran = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      const Outcome& o = outcomes[i];
      if (!s.needs.empty() && !lookPath(s.needs).ok()) continue;
      ++ran;
      const int status = o.status();
      EXPECT_EQ(std::count(o.statuses.begin(), o.statuses.end(), 0), 0) << where(s, o) << "(a curl call got no reply)";
      EXPECT_EQ(o.exitStatus, 0) << where(s, o);
      if (!s.expect) {
        EXPECT_TRUE(o.statuses.empty() || (status >= 200 && status < 300)) << where(s, o);
        continue;
      }
      EXPECT_EQ(status, s.expect->status) << where(s, o);
      const std::string& shown = s.expect->body;
      if (shown.empty()) continue;
      if (shown[0] == '{' || shown[0] == '[') {
        auto expected = json::parse(shown);
        ASSERT_TRUE(expected.ok()) << "README.md:" << s.line << ": the answer shown is no JSON: " << shown;
        auto actual = json::parse(trim(o.out));
        if (!actual.ok()) {
          ADD_FAILURE() << where(s, o) << "(no JSON answer)";
          continue;
        }
        std::string why;
        EXPECT_TRUE(holds(*expected, *actual, why)) << where(s, o) << "expected to hold: " << shown << "\n" << why;
      } else {
        EXPECT_EQ(trim(o.out).rfind(shown, 0), 0u) << where(s, o) << "expected to begin with: " << shown;
      }
    }
    EXPECT_GT(ran, atLeast);
  }

  // The set-up, the sign-in and the MCP examples.
  std::vector<Step> mcpSteps() const {
    return oneCommandEach(usageSteps(readme_, [](const std::string& part) {
      return part.rfind("Sign-in", 0) == 0 || part.rfind("MCP servers", 0) == 0;
    }));
  }

  std::string readme_;
  testing::ModelPeers peers_;
};

// Offline: the catalogue is the README's own file, served as its offline block says; then
// every example in order.
TEST_F(ReadmeE2E, UsageExamplesAnswerAsShownOffline) {
  const std::string block = offlineCatalogueBlock(readme_);
  ASSERT_NE(block, "") << "the README has no offline block that sets ORVANE_MCP_README_URL before make run";
  const int cataloguePort = testing::freePort();
  const std::string said = layout_.root() + "/catalogue-url";
  writeFile(layout_.root() + "/catalogue.sh",
            block + "echo \"$ORVANE_MCP_README_URL\" > '" + said + ".tmp' && mv '" + said + ".tmp' '" + said +
                "'\nwait\n");
  ProcessOptions opts;
  opts.argv = {"bash", layout_.root() + "/catalogue.sh"};
  opts.dir = layout_.work();
  opts.env = shellEnv();
  opts.env->push_back("CATALOGUE_PORT=" + std::to_string(cataloguePort));
  opts.newProcessGroup = true;  // the shell and the server it leaves running end together
  auto shell = ChildProcess::start(opts, ChildProcess::Streams{});
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  struct EndShell {
    ChildProcess& shell;
    ~EndShell() { shell.terminate(5s); }
  } endShell{**shell};
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(said); })) << "the offline block did not finish";
  const std::string url = trim(readFile(said));
  ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(cataloguePort) + "/", 0), 0u) << url;
  ASSERT_TRUE(waitListening(cataloguePort, kWait)) << "nothing serves the catalogue at " << url;

  setEnv(env_, "ORVANE_MCP_README_URL", url);
  start();
  walkThrough(oneCommandEach(usageSteps(readme_, [](const std::string&) { return true; })), 20);
}

// Online-shaped: a loopback server answers as the catalogue's outside source does; the set-up,
// the sign-in and the MCP examples.
TEST_F(ReadmeE2E, MCPExamplesAnswerAsShownFromTheOutsideCatalogue) {
  testing::LoopbackServer catalogue(testing::LoopbackServer::fixed(200, testing::kMCPReadme));
  setEnv(env_, "ORVANE_MCP_README_URL", catalogue.url() + "/README.md");
  start();
  walkThrough(mcpSteps(), 10);
  EXPECT_GE(catalogue.requests().size(), 2u);  // at start, and the sync
}

// An installation that fails (npm finds no package, as offline without a cache): the
// README's wait for it ends at once with the failed status instead of waiting for ever.
TEST_F(ReadmeE2E, MCPWaitStopsWithAMessageWhenTheInstallationFails) {
  testing::LoopbackServer catalogue(testing::LoopbackServer::fixed(200, testing::kMCPReadme));
  setEnv(env_, "ORVANE_MCP_README_URL", catalogue.url() + "/README.md");
  writeFile(layout_.fakeBin() + "/npx",
            "#!/bin/sh\necho 'npm error code ENOTFOUND' >&2\necho 'npm error network request failed' >&2\nexit 1\n");
  start();
  const auto steps = mcpSteps();
  const auto wait = std::find_if(steps.begin(), steps.end(), [](const Step& s) {
    return s.script.rfind("wait_for $API/api/v1/mcp/servers/memory/status", 0) == 0;
  });
  ASSERT_NE(wait, steps.end()) << "the MCP examples do not wait for the installation";
  const std::vector<Step> upToTheWait(steps.begin(), wait + 1);
  const auto begun = std::chrono::steady_clock::now();
  const auto outcomes = runSteps(upToTheWait);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  const Outcome& o = outcomes.back();
  EXPECT_EQ(o.exitStatus, 1) << where(*wait, o);
  EXPECT_NE(o.err.find("failed: {\"status\":{"), std::string::npos) << where(*wait, o);
  EXPECT_NE(o.err.find("\"status\":\"failed\""), std::string::npos) << where(*wait, o);
  for (size_t i = 0; i + 1 < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].exitStatus, 0) << where(steps[i], outcomes[i]);
}
#endif

}  // namespace
}  // namespace orvane::e2e
