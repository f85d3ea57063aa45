// Black-box tests of the program's start-up, environment, ports, data folders, GUI server and
// shutdown: each starts a copy of the built program in a temporary tree of its own.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "e2e_env.h"
#include "platform/text/dotenv.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HttpProbe;
using testing::Program;
namespace stdfs = std::filesystem;

// Upper bound for nearly every wait in these tests. It has to outlast the two-second pause before
// the browser step as well as a shutdown that runs into its deadline, which the stalled-request
// test measures at 4.5 seconds or more, because both are waited for with this same value.
constexpr auto kStartupWait = 15s;

// The lines of `prog` that hold `needle`, in order.
std::vector<std::string> linesWith(const Program& prog, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& line : prog.lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Index of the first line holding `needle` (or -1).
int lineIndex(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Names the program reported as filled from its embedded defaults. Everything after the mark up to
// the end of the line is taken, so comparing the set with bare names also shows that no value is
// printed behind a name. Repeated lines collapse in the set, so a test that cares about them has
// to count the lines as well.
std::set<std::string> defaultsSet(const Program& prog) {
  std::set<std::string> names;
  const std::string mark = "Setting default environment variable: ";
  for (const auto& line : linesWith(prog, mark)) names.insert(line.substr(line.find(mark) + mark.size()));
  return names;
}

// ---------------------------------------------------------------------------------------
// Command line

TEST(StartupE2E, HelpAndCommandLineErrors) {
  // One layout serves all the cases, so the check after the loop covers every run: a single run
  // that made the data folder would leave it behind in this tree.
  E2ELayout l;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // Help ends with status 0 and a parse error with 2, and both print the usage. One or two leading
  // dashes are accepted, but messages use one: `--gui-port=abc` is reported as `-gui-port`.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--gui-port=abc"}, 2, "invalid value \"abc\" for flag -gui-port: parse error"},
      {{"-gui-port"}, 2, "flag needs an argument: -gui-port"},
      {{"-production=maybe"}, 2, "invalid boolean value \"maybe\" for -production: parse error"},
  };
  for (const auto& c : cases) {
    auto prog = l.start(c.args, l.env());
    ASSERT_TRUE(prog);
    auto status = prog->waitExit(kStartupWait);
    EXPECT_TRUE(exitedWith(status, c.status)) << c.args[0] << "\n" << prog->text();
    std::string err = prog->text();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Usage: every flag with its help text and default.
    for (const char* part : {"-production", "Run in production mode (serve static files)", "-gui-port int",
                             "Port for GUI server (default 8080)", "-clean-db",
                             "Clean the database directory before starting"}) {
      EXPECT_NE(err.find(part), std::string::npos) << c.args[0] << ": " << part;
    }
  }
  // Nothing was started: no folders were made.
  EXPECT_FALSE(stdfs::exists(l.appData()));
}

TEST(StartupE2E, FatalWhenTheDataFoldersCannotBeMade) {
  {
    E2ELayout l;
    // The path exists but is a plain file, so making a folder at or below it fails with "not a
    // directory" whatever rights the test's user has.
    writeFile(l.appData(), "a file where the folder belongs");
    auto prog = l.start({}, l.env());
    auto status = prog->waitExit(kStartupWait);
    EXPECT_TRUE(exitedWith(status, 1)) << prog->text();
    // The process has already ended, so this short wait has to cover only output that is still
    // being collected.
    auto line = prog->waitForLine("Failed to create application data directories: ", 1s);
    ASSERT_TRUE(line) << prog->text();
    EXPECT_NE(line->find("Failed to create application data directories: appdata EnsureDir " + l.appData() +
                         ": mkdir " + l.appData() + ": not a directory"),
              std::string::npos)
        << *line;
    // The failure ends the program before there are servers to stop, so the normal shutdown path
    // must not show up in the log.
    EXPECT_EQ(linesWith(*prog, "Shutting down").size(), 0u);
  }
  {
    E2ELayout l;
    auto env = l.env();
    // Both variables have to go, since either one gives the program a base for its data folder.
    // std::nullopt removes a variable; an empty string would leave it set but empty, which the
    // defaults test uses as a separate case.
    setEnv(env, "HOME", std::nullopt);
    setEnv(env, "XDG_CONFIG_HOME", std::nullopt);
    auto prog = l.start({}, env);
    EXPECT_TRUE(exitedWith(prog->waitExit(kStartupWait), 1)) << prog->text();
    EXPECT_TRUE(prog->waitForLine("Failed to create application data directories: appdata GetAppDataDir on linux: "
                                  "neither $XDG_CONFIG_HOME nor $HOME are defined",
                                  1s))
        << prog->text();
  }
}

// ---------------------------------------------------------------------------------------
// Ports

TEST(StartupE2E, GuiPortRuleAndPortsFileEdgeCases) {
  struct Case {
    const char* name;
    std::optional<std::string> portsFile;  // nullopt: none; "<dir>": a folder of that name
    std::vector<std::string> args;
    int gui;
    bool warning;
  };
  // Longer than the ports file reader accepts in one line. The case using it puts a valid
  // GUI_PORT=3000 first and still expects 8080: a read error discards what was read before it.
  const std::string longLine(70000, 'x');
  // A flag other than 8080 wins, then the file's GUI_PORT, then 8080. A flag of 8080 counts as not
  // given, so with GUI_PORT=3000 in the file `-gui-port 8080` yields 3000 while `-gui-port=9000`
  // yields 9000. A value that does not parse, including one with a trailing comment, is skipped
  // without a warning; a warning is expected just for a file that cannot be read through.
  const Case cases[] = {
      {"no file, no flag", std::nullopt, {}, 8080, false},
      {"file, no flag", "API_PORT=9191\nGUI_PORT=3000\n", {}, 3000, false},
      {"file, flag 8080", "GUI_PORT=3000\n", {"-gui-port", "8080"}, 3000, false},
      {"file, flag 9000", "GUI_PORT=3000\n", {"-gui-port=9000"}, 9000, false},
      {"no file, flag 9000", std::nullopt, {"-gui-port", "9000"}, 9000, false},
      {"folder", "<dir>", {}, 8080, true},
      {"bad value", "GUI_PORT=abc\nGUI_PORT=3000 # comment\n", {}, 8080, false},
      {"too-long line", "GUI_PORT=3000\n" + longLine + "\n", {}, 8080, true},
  };
  // Each run shows its GUI port in the browser line after the 2-second pause; they run side
  // by side in development mode, whose (fake) development server binds no port. Runs whose
  // ports file gives no API port take the default one, which only one program can bind (a
  // program without its API port ends): those run one after another, with the port claimed
  // from other test processes.
  auto usesDefaultApiPort = [](const Case& c) {
    return !c.portsFile || c.portsFile->find("API_PORT=") == std::string::npos;
  };
  // Layouts are kept in launch order and only held alive, while programs are stored under their
  // case index, because launches do not follow the order of the cases. As progs is declared second
  // it is destroyed first, so the programs go before the trees they run in.
  std::vector<std::unique_ptr<E2ELayout>> layouts;
  std::vector<std::unique_ptr<Program>> progs(std::size(cases));
  auto launch = [&](size_t i) {
    const Case& c = cases[i];
    auto l = std::make_unique<E2ELayout>();
    // Clears whatever the layout may hold under this name, so that "no file" really means none and
    // the path is free for a folder. Removing a path that does not exist is not an error.
    stdfs::remove(l->work() + "/ports.config");
    if (c.portsFile) {
      if (*c.portsFile == "<dir>") {
        stdfs::create_directories(l->work() + "/ports.config");
      } else {
        writeFile(l->work() + "/ports.config", *c.portsFile);
      }
    }
    auto env = l->env();
    // Both helpers change env, so they have to run before start() hands it to the program.
    l->useFakeBrowser(env);
    l->useFakeDevServer(env);
    progs[i] = l->start(c.args, env);
    layouts.push_back(std::move(l));
  };
  // A failed ASSERT inside the lambda leaves just the lambda. The loops carry on, so the
  // sequential runs are still killed and the next one finds the API port free.
  auto check = [&](size_t i) {
    const auto& c = cases[i];
    auto& prog = *progs[i];
    // The browser line shows the resolved port, so the ports file has been dealt with by the time
    // it appears, and the count of warnings below is final.
    auto line = prog.waitForLine("🌐 Opening Development GUI at ", kStartupWait);
    ASSERT_TRUE(line) << c.name << "\n" << prog.text();
    EXPECT_NE(line->find("🌐 Opening Development GUI at http://localhost:" + std::to_string(c.gui)), std::string::npos)
        << c.name << ": " << *line;
    auto warnings = linesWith(prog, "⚠️  Warning: Failed to read ports.config: ");
    EXPECT_EQ(warnings.size(), c.warning ? 1u : 0u) << c.name << "\n" << prog.text();
    if (c.warning) {
      EXPECT_NE(warnings[0].find(". Using defaults."), std::string::npos) << warnings[0];
    }
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!usesDefaultApiPort(cases[i])) launch(i);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!usesDefaultApiPort(cases[i])) check(i);
  }
  {
    // The claim lasts until the end of this block and so spans all the sequential runs, not just
    // one of them.
    testing::PortClaim defaultApi(8081, kStartupWait);
    ASSERT_TRUE(defaultApi.held()) << "port 8081 stayed taken";
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (!usesDefaultApiPort(cases[i])) continue;
      launch(i);
      check(i);
      // Nothing about shutdown is tested here, so the run is killed outright. Waiting for its exit
      // matters: the next run can bind the default API port only once this process is gone. The
      // collected output stays readable afterwards.
      progs[i]->signal(SIGKILL);
      (void)progs[i]->waitExit(kStartupWait);
    }
  }
  // Indexes 5 and 7 are the "folder" and "too-long line" cases, so these lines have to follow any
  // change in the order of the table. The two differ in the message: one file cannot be opened,
  // the other fails while it is being read.
  auto folder = linesWith(*progs[5], "Failed to read ports.config");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_NE(folder[0].find("Failed to read ports.config: failed to open ports config file: open ports.config: is a "
                           "directory. Using defaults."),
            std::string::npos)
      << folder[0];
  auto tooLong = linesWith(*progs[7], "Failed to read ports.config");
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_NE(tooLong[0].find("error reading ports config file: "), std::string::npos) << tooLong[0];
}

// ---------------------------------------------------------------------------------------
// Environment

TEST(StartupE2E, EnvSearchOrder) {
  // The program lives in bin/, the working folder is work/: each candidate is its own file.
  {
    E2ELayout l;
    // A file that loads ends the search, so an earlier candidate has to be broken for the next one
    // to be tried at all. Here the data folder's file fails and the one beside the program loads.
    writeFile(l.appData() + "/.env", "NOT AN ASSIGNMENT\n");
    writeFile(l.bin() + "/.env", "ORVANE_T=1\n");
    writeFile(l.root() + "/.env", "ORVANE_T=2\n");  // the parent of bin/: never reached
    auto prog = l.start({}, l.env());
    // Used as a fence throughout the environment tests: the search for .env files is over when
    // this line appears, so a message that is absent by then was not printed by the search.
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    auto lines = prog->lines();
    const std::string app = l.appData() + "/.env", bin = l.bin() + "/.env";
    int found1 = lineIndex(lines, "Found .env file at: " + app);
    int error1 = lineIndex(lines, "Error loading .env file from " + app + ": line 1: expected NAME=value");
    int found2 = lineIndex(lines, "Found .env file at: " + bin);
    int loaded = lineIndex(lines, "Successfully loaded environment variables from " + bin);
    EXPECT_TRUE(found1 >= 0 && found1 < error1 && error1 < found2 && found2 < loaded) << prog->text();
    EXPECT_EQ(linesWith(*prog, l.root() + "/.env").size(), 0u) << prog->text();
    EXPECT_EQ(linesWith(*prog, "No .env file found").size(), 0u);
    EXPECT_TRUE(defaultsSet(*prog).empty());
    EXPECT_EQ(linesWith(*prog, "Found .env file at: .env").size(), 0u);  // no working-folder file: silent
  }
  {
    // A folder named ".env" in the working folder is found, fails and is passed over; the
    // parent of the program's folder is the next one that exists.
    E2ELayout l;
    stdfs::create_directories(l.work() + "/.env");
    // The line combines an export prefix, a hash inside quotes and a comment after them. It has to
    // parse as a whole, as one rejected line would fail the file and this candidate would not be
    // reported as loaded.
    writeFile(l.root() + "/.env", "export ORVANE_T=\"quoted # not a comment\" # comment\n");
    auto prog = l.start({}, l.env());
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    auto lines = prog->lines();
    int found = lineIndex(lines, "Found .env file at: .env");
    int error = lineIndex(lines, "Error loading .env file from .env: read .env: is a directory");
    int loaded = lineIndex(lines, "Successfully loaded environment variables from " + l.root() + "/.env");
    EXPECT_TRUE(found >= 0 && found < error && error < loaded) << prog->text();
  }
  {
    // "resources" beside the program without "app": candidates 5 and 6 are tried, 7 is not.
    E2ELayout l;
    // Both files are broken so that the search passes through them in order and runs out of
    // candidates, which brings up the message about embedded defaults. A valid first file would
    // hide the second.
    writeFile(l.bin() + "/resources/.env", "bad line\n");
    writeFile(l.bin() + "/resources/backend/.env", "also bad\n");
    auto prog = l.start({}, l.env());
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    auto lines = prog->lines();
    int res = lineIndex(lines, "Error loading .env file from " + l.bin() + "/resources/.env");
    int backend = lineIndex(lines, "Error loading .env file from " + l.bin() + "/resources/backend/.env");
    int none = lineIndex(lines, "No .env file found, loading embedded defaults and system environment variables");
    EXPECT_TRUE(res >= 0 && res < backend && backend < none) << prog->text();
    EXPECT_EQ(linesWith(*prog, "/resources/app").size(), 0u);
  }
  {
    // With "resources/app" present, its .env is the last candidate and loads.
    E2ELayout l;
    writeFile(l.bin() + "/resources/app/.env", "ORVANE_T=3\n");
    auto prog = l.start({}, l.env());
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    EXPECT_EQ(linesWith(*prog, "Successfully loaded environment variables from " + l.bin() + "/resources/app/.env").size(),
              1u)
        << prog->text();
  }
  {
    // A working-folder .env that sets nothing still ends the search: no embedded defaults.
    E2ELayout l;
    writeFile(l.work() + "/.env", "# nothing here\n");
    auto env = l.env();
    // An empty variable is one that the embedded defaults would fill. Having one here makes the
    // empty set below mean that the defaults were not applied, rather than that there was nothing
    // to fill.
    setEnv(env, "GEMINI_API_KEY", "");
    auto prog = l.start({}, env);
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    EXPECT_EQ(linesWith(*prog, "Successfully loaded environment variables from .env").size(), 1u) << prog->text();
    EXPECT_EQ(linesWith(*prog, "No .env file found").size(), 0u);
    EXPECT_TRUE(defaultsSet(*prog).empty());
  }
}

TEST(StartupE2E, OneBadLineDropsTheWholeEnvFile) {
  // The good first line is not applied either: the embedded defaults fill its variable.
  struct Case {
    const char* name;
    std::string badLine;
    std::string error;
  };
  const Case cases[] = {
      {"no =", "JUST SOME WORDS", "line 2: expected NAME=value"},
      {"binary bytes", std::string("\x7f" "ELF\x02\x01=\0\0", 9),
       "line 2: invalid variable name \"\\x7fELF\\x02\\x01\""},
      {"unterminated quote", "CEREBRAS_MODEL_NAME=\"never closed", "line 2: unterminated quoted value"},
  };
  std::vector<std::unique_ptr<E2ELayout>> layouts;
  std::vector<std::unique_ptr<Program>> progs;
  for (const auto& c : cases) {
    auto l = std::make_unique<E2ELayout>();
    // The bad line sits between two good ones, so the reported number must be 2, and the good line
    // before it shows whether assignments are applied before the whole file has been parsed.
    writeFile(l->work() + "/.env", "GEMINI_MODEL_NAME=from-the-file\n" + c.badLine + "\nDEEPSEEK_MODEL_NAME=x\n");
    progs.push_back(l->start({}, l->env()));
    layouts.push_back(std::move(l));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& prog = *progs[i];
    ASSERT_TRUE(prog.waitForLine("🚀 Starting Orvane", kStartupWait)) << cases[i].name << "\n" << prog.text();
    // The line names the file and the line.
    EXPECT_EQ(linesWith(prog, "Error loading .env file from .env: " + cases[i].error).size(), 1u)
        << cases[i].name << "\n" << prog.text();
    EXPECT_EQ(linesWith(prog, "No .env file found, loading embedded defaults").size(), 1u) << cases[i].name;
    // Defaults fill only variables that are unset or empty. Had the value from the first line been
    // applied, GEMINI_MODEL_NAME would be set and would not be reported here.
    EXPECT_EQ(defaultsSet(prog).count("GEMINI_MODEL_NAME"), 1u) << cases[i].name << "\n" << prog.text();
  }
}

TEST(StartupE2E, EmbeddedDefaults) {
  // The defaults are read from the source tree so that the log can be searched for their real
  // values further down, without repeating them in the test.
  auto defaults = dotenv::parse(readFile(std::string(ORVANE_SOURCE_DIR) + "/default.env"));
  ASSERT_TRUE(defaults.ok());
  {
    // The test's own keys are set; an empty-but-set variable is filled, and so is one unset.
    E2ELayout l;
    auto env = l.env();
    setEnv(env, "GEMINI_API_KEY", "");
    auto prog = l.start({}, env);
    ASSERT_TRUE(prog->waitForLine("🚀 Starting Orvane", kStartupWait)) << prog->text();
    EXPECT_EQ(linesWith(*prog, "No .env file found, loading embedded defaults and system environment variables").size(),
              1u);
    // Two of the five defaults apply: GEMINI_API_KEY is set but empty, and the layout's
    // environment does not set GEMINI_MODEL_NAME. The other three already have values from that
    // environment and must be left alone.
    EXPECT_EQ(defaultsSet(*prog), (std::set<std::string>{"GEMINI_API_KEY", "GEMINI_MODEL_NAME"})) << prog->text();
  }
  {
    // An environment without any of them: exactly the five, never a value, never JWT_SECRET.
    E2ELayout l;
    auto env = l.env();
    for (const char* name : {"GEMINI_API_KEY", "DEEPSEEK_API_KEY", "CEREBRAS_API_KEY", "DEEPSEEK_BASE_URL"}) {
      setEnv(env, name, std::nullopt);
    }
    auto prog = l.start({}, env);
    // The signing secret has a warning of its own in place of a "Setting default" line. Waiting
    // for that warning takes the log past the defaults step, so the set and the count below are
    // complete.
    ASSERT_TRUE(prog->waitForLine("⚠️  Warning: Using embedded default JWT secret. Set JWT_SECRET environment "
                                  "variable in production.",
                                  kStartupWait))
        << prog->text();
    EXPECT_EQ(defaultsSet(*prog), (std::set<std::string>{"GEMINI_API_KEY", "GEMINI_MODEL_NAME", "DEEPSEEK_API_KEY",
                                                         "DEEPSEEK_BASE_URL", "CEREBRAS_API_KEY"}));
    // The set above hides repeats. Five lines together with five distinct names mean that each
    // default was reported exactly once.
    EXPECT_EQ(linesWith(*prog, "Setting default environment variable: ").size(), 5u);
    const std::string log = prog->text() + prog->text(Program::Stream::Out);
    // Key values never reach the log (other defaults, such as the model name, may be named).
    for (const auto& [name, value] : *defaults) {
      // The length test comes first because size() - 4 is unsigned and would wrap for a shorter
      // name. GEMINI_API_KEY has 14 characters, so the comparison starts at 10 and sees "_KEY".
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, "_KEY") == 0) {
        EXPECT_EQ(log.find(value), std::string::npos) << name;
      }
    }
    for (const auto& var : l.env()) {
      if (var.find("_KEY=") != std::string::npos) {
        EXPECT_EQ(log.find(var.substr(var.find('=') + 1)), std::string::npos) << var;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Folders and the signing secret

TEST(StartupE2E, FolderTreeAndSigningSecret) {
  E2ELayout l;
  std::string secret;
  // Both runs use the same tree: the first has to make the secret and the second has to find and
  // keep it. The variable `secret` carries the file's content from one run to the next.
  for (int run = 0; run < 2; ++run) {
    auto prog = l.start({}, l.env());
    ASSERT_TRUE(prog->waitForLine("⚠️  Warning: Using embedded default JWT secret.", kStartupWait)) << prog->text();
    // The next line says which secret signs the tokens.
    ASSERT_TRUE(prog->waitForLine("🔑 Tokens are signed with the random secret kept in " + l.appData() +
                                      "/config/jwt_secret (made at the first start, reused after)",
                                  kStartupWait))
        << prog->text();
    {
      // Taken after both lines have been waited for. The position is compared with warning + 1
      // because the two lines belong together: the warning alone would suggest that tokens are
      // signed with the embedded default.
      auto lines = prog->lines();
      int warning = lineIndex(lines, "⚠️  Warning: Using embedded default JWT secret.");
      EXPECT_EQ(lineIndex(lines, "🔑 Tokens are signed with the random secret kept in "), warning + 1) << prog->text();
    }
    // The GUI task's line comes after the secret is in place.
    ASSERT_TRUE(prog->waitForLine("Dev GUI server error: ", kStartupWait)) << prog->text();
    for (const char* sub : {"", "/data", "/config", "/config/mcp", "/mcp_servers", "/plugins", "/logs",
                            "/plugin-data", "/mcp-data", "/mcp_logs", "/mcp_monitoring", "/quarantine", "/backups",
                            "/security"}) {
      EXPECT_TRUE(stdfs::is_directory(l.appData() + sub)) << sub;
    }
    EXPECT_TRUE(stdfs::is_directory(l.cache() + "/Orvane/workspace"));
    const std::string file = l.appData() + "/config/jwt_secret";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions. 0600 lets the owner
    // read and write the secret and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string now = readFile(file);
    EXPECT_TRUE(std::regex_match(now, std::regex("[0-9a-f]{64}\n"))) << now;
    if (run == 1) {
      EXPECT_EQ(now, secret);  // kept across starts
    }
    secret = now;
    // Just the 64 hex digits are searched for. With the file's final newline included, a secret
    // printed in the middle of a line would go unnoticed.
    EXPECT_EQ(prog->text().find(now.substr(0, 64)), std::string::npos);  // never in the log
  }

  // A set JWT_SECRET: no warning and no file.
  E2ELayout other;
  auto env = other.env();
  setEnv(env, "JWT_SECRET", "a-secret-from-the-environment-0123456789");
  auto prog = other.start({"-production", "-gui-port", std::to_string(testing::freePort())}, env);
  // The GUI line is printed after the secret has been settled, so the checks for absent messages
  // and an absent file are not made too early.
  ASSERT_TRUE(prog->waitForLine("🎨 Serving static GUI on port", kStartupWait)) << prog->text();
  EXPECT_EQ(linesWith(*prog, "Using embedded default JWT secret").size(), 0u);
  EXPECT_EQ(linesWith(*prog, "Tokens are signed with the random secret").size(), 0u);
  EXPECT_FALSE(stdfs::exists(other.appData() + "/config/jwt_secret"));
}

TEST(StartupE2E, CleanDbRecreatesTheDatabaseFolder) {
  E2ELayout l;
  writeFile(l.appData() + "/data/stale.db", "old");
  auto prog = l.start({"-clean-db"}, l.env());
  ASSERT_TRUE(prog->waitForLine("⚠️  Warning: Using embedded default JWT secret.", kStartupWait)) << prog->text();
  const std::string data = l.appData() + "/data";
  auto lines = prog->lines();
  int attempt = lineIndex(lines, "🧹 Attempting to clean database directory: " + data);
  int cleaned = lineIndex(lines, "✅ Database directory " + data + " cleaned successfully.");
  EXPECT_TRUE(attempt >= 0 && attempt < cleaned) << prog->text();
  // Both checks are needed. The folder would also exist if nothing had been cleaned, and the old
  // file would also be gone if the folder had been deleted and not made again.
  EXPECT_TRUE(stdfs::is_directory(data));
  EXPECT_FALSE(stdfs::exists(data + "/stale.db"));
}

// ---------------------------------------------------------------------------------------
// GUI server

TEST(StartupE2E, GuiServerAnswers) {
  E2ELayout l;
  const int port = testing::freePort();
  auto prog = l.start({"-production", "-gui-port", std::to_string(port)}, l.env());
  ASSERT_TRUE(prog->waitForLine("🎨 Serving static GUI on port " + std::to_string(port) + "...", kStartupWait))
      << prog->text();
  // The log line announces the port, but requests can be answered only once connections are
  // accepted on it, so that is waited for separately.
  auto first = waitListening(port, kStartupWait);
  ASSERT_TRUE(first) << prog->text();

  auto index = HttpProbe::get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Orvane</title>"), std::string::npos);

  // The script and the logo the page names.
  std::smatch m;
  // The asset names are read from the page, so a rebuild that changes them does not break the
  // test. "./assets/x.js" becomes the request path "/assets/x.js". The match points into
  // index.body, so the name is copied out before the next search reuses m.
  ASSERT_TRUE(std::regex_search(index.body, m, std::regex("type=\"module\" crossorigin src=\"\\./(assets/[^\"]+\\.js)\"")))
      << index.body;
  const std::string script = "/" + m[1].str();
  ASSERT_TRUE(std::regex_search(index.body, m, std::regex("href=\"\\./([^\"]+\\.png)\""))) << index.body;
  const std::string logo = "/" + m[1].str();

  // Paths without a file behind them get the index page with status 200, which lets the page's own
  // routes survive a reload. That includes a script that does not exist, an API path, which this
  // port does not serve, and the assets folder, which is not listed.
  for (const char* path : {"/agents", "/api/v1/health", "/assets/", "/no/such/file.js"}) {
    auto res = HttpProbe::get(port, path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, index.body) << path;
  }
  // The targets are relative. A folder asked for without its slash is redirected to the form with
  // one, so following "/assets" leads to "/assets/", which answers with the index page as checked
  // above.
  auto redirect = HttpProbe::get(port, "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");
  redirect = HttpProbe::get(port, "/assets");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "assets/");

  auto js = HttpProbe::get(port, script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  // Both ends of a range are inclusive, so 0-9 asks for ten bytes. The total after the slash is
  // the size of the whole file: a 5000-byte script gives "bytes 0-9/5000".
  auto part = HttpProbe::get(port, script, {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(js.body.size()));
  EXPECT_EQ(part.body, js.body.substr(0, 10));
  auto png = HttpProbe::get(port, logo);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // The eight-byte PNG signature holds a byte above 127 and both kinds of line ending, so it also
  // shows that the body arrives without any text conversion.
  EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // A request naming another host is refused (no DNS rebinding).
  EXPECT_EQ(HttpProbe::get(port, "/", {"Host: attacker.example"}).status, 403);
  // The port in the Host header does not matter to the check: the shutdown tests send plain
  // "localhost" and are served too.
  EXPECT_EQ(HttpProbe::get(port, "/", {"Host: localhost:" + std::to_string(port)}).status, 200);
}

// ---------------------------------------------------------------------------------------
// Signals and shutdown

TEST(StartupE2E, SigtermShutsDownInOrderAndFinishesRequestsInFlight) {
  E2ELayout l;
  const int port = testing::freePort();
  auto prog = l.start({"-production", "-gui-port", std::to_string(port)}, l.env());
  ASSERT_TRUE(waitListening(port, kStartupWait)) << prog->text();

  HttpProbe idle(port);
  ASSERT_TRUE(idle.send("GET /agents HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(idle.readReply().status, 200);  // now an idle keep-alive connection
  HttpProbe inFlight(port);
  // The blank line that ends the headers is held back, so the server has a request it has begun to
  // read but cannot answer yet.
  ASSERT_TRUE(inFlight.send("GET / HTTP/1.1\r\nHost: localhost\r\n"));  // half a request

  // Until the handlers are installed a signal kills the process outright, as the test of the pause
  // shows. Sending SIGTERM before this point would test that instead of the orderly shutdown.
  ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kStartupWait)) << prog->text();
  prog->signal(SIGTERM);
  ASSERT_TRUE(prog->waitForLine("Shutting down static GUI server...", kStartupWait)) << prog->text();
  // The idle connection must close while the half-sent request is still open. Three seconds is
  // below the shutdown deadline, so a server that kept idle connections until then would fail
  // here.
  EXPECT_TRUE(idle.waitClosed(3s));
  // Completes the request after shutdown has begun. A request already under way is still answered
  // in full, and because it ends in time no deadline error is logged.
  ASSERT_TRUE(inFlight.send("\r\n"));
  auto reply = inFlight.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<title>Orvane</title>"), std::string::npos);

  EXPECT_TRUE(exitedWith(prog->waitExit(kStartupWait), 0)) << prog->text();
  auto lines = prog->lines();
  int received = lineIndex(lines, "🛑 Received OS signal. Initiating shutdown...");
  int servers = lineIndex(lines, "🛑 Shutting down servers...");
  int gui = lineIndex(lines, "Shutting down static GUI server...");
  int complete = lineIndex(lines, "✅ Shutdown complete");
  EXPECT_TRUE(received >= 0 && received < servers && servers < gui && gui < complete) << prog->text();
  EXPECT_EQ(linesWith(*prog, "Error stopping static GUI server").size(), 0u);
}

TEST(StartupE2E, ShutdownGivesUpOnAStalledRequestAtTheDeadline) {
  E2ELayout l;
  const int port = testing::freePort();
  auto prog = l.start({"-production", "-gui-port", std::to_string(port)}, l.env());
  ASSERT_TRUE(waitListening(port, kStartupWait)) << prog->text();
  HttpProbe stalled(port);
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: localhost\r\n"));  // never finished
  ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kStartupWait)) << prog->text();
  // Taken before the signal, so the measured time covers the whole shutdown. The bound of 4.5
  // seconds proves that the server waited for the stalled request instead of dropping it at once.
  auto begin = std::chrono::steady_clock::now();
  prog->signal(SIGINT);
  // The first signal must have been handled before the second is sent, otherwise the test would
  // not show what an interrupt does during a shutdown in progress.
  ASSERT_TRUE(prog->waitForLine("🛑 Shutting down servers...", kStartupWait));
  prog->signal(SIGINT);  // a second interrupt does not cut the shutdown short
  EXPECT_TRUE(exitedWith(prog->waitExit(kStartupWait), 0)) << prog->text();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
  auto lines = prog->lines();
  // Running into the deadline is logged but does not count as a failure of the program: shutdown
  // still completes and the exit status above is 0.
  int error = lineIndex(lines, "Error stopping static GUI server: context deadline exceeded");
  int complete = lineIndex(lines, "✅ Shutdown complete");
  EXPECT_TRUE(error >= 0 && error < complete) << prog->text();
}

TEST(StartupE2E, SigintDuringThePauseEndsTheProcessAtOnce) {
  E2ELayout l;
  const int port = testing::freePort();
  auto prog = l.start({"-production", "-gui-port", std::to_string(port)}, l.env());
  ASSERT_TRUE(prog->waitForLine("🎨 Serving static GUI on port", kStartupWait)) << prog->text();
  // The two-second pause before the browser step: signals still have their default action.
  EXPECT_FALSE(prog->catching({SIGINT}));
  EXPECT_TRUE(prog->ignoring({SIGPIPE}));  // from the first line of main: a gone reader is an error
  prog->signal(SIGINT);
  auto status = prog->waitExit(kStartupWait);
  ASSERT_TRUE(status);
  // Checks that the signal itself ended the process. A handler that called exit would give a
  // normal exit status, and WIFSIGNALED would be false.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_EQ(linesWith(*prog, "Received OS signal").size(), 0u);
  EXPECT_EQ(linesWith(*prog, "Shutting down").size(), 0u);
}

// ---------------------------------------------------------------------------------------
// Development GUI server

TEST(StartupE2E, DevelopmentGuiRunsNpmInTheGuiFolder) {
  struct Case {
    const char* name;
    bool nodeModules;
    int devExit;  // the fake npm's status for "run dev"
  };
  const Case cases[] = {{"fresh checkout", false, 0}, {"installed", true, 3}};
  for (const auto& c : cases) {
    E2ELayout l;
    const std::string log = l.root() + "/npm.log";
    stdfs::create_directories(l.work() + "/gui");
    if (c.nodeModules) stdfs::create_directories(l.work() + "/gui/node_modules");
    // A fake npm: records its folder and arguments; "run" ends with the case's status.
    writeFile(l.fakeBin() + "/npm", "#!/bin/sh\necho \"$(pwd) $*\" >> '" + log + "'\n" +
                                        "if [ \"$1\" = run ]; then exit " + std::to_string(c.devExit) + "; fi\n");
    // The script was written as a plain file and needs the execute bit before it can be started as
    // npm.
    stdfs::permissions(l.fakeBin() + "/npm", stdfs::perms::owner_all);
    auto env = l.env();
    // The fake folder comes first so that its npm is found ahead of an installed one; the system
    // folders stay for ordinary tools.
    setEnv(env, "PATH", l.fakeBin() + ":/usr/bin:/bin");
    const int port = testing::freePort();
    auto prog = l.start({"-gui-port", std::to_string(port)}, env);
    ASSERT_TRUE(prog->waitForLine("🎨 Starting React GUI server on port " + std::to_string(port) + "...", kStartupWait))
        << c.name << "\n" << prog->text();
    // The handlers are in place only after the start-up pause, by which time the fake npm has
    // written its lines. Reading the log sooner could catch it half done.
    ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kStartupWait)) << prog->text();
    const std::string gui = l.work() + "/gui";
    std::string want = c.nodeModules ? "" : gui + " install\n";
    want += gui + " run dev -- --port " + std::to_string(port) + " --host 127.0.0.1\n";
    EXPECT_EQ(readFile(log), want) << c.name;
    EXPECT_EQ(linesWith(*prog, "📦 Installing GUI dependencies...").size(), c.nodeModules ? 0u : 1u) << c.name;
    EXPECT_EQ(linesWith(*prog, "Dev GUI server error: exit status 3").size(), c.devExit ? 1u : 0u)
        << c.name << "\n" << prog->text();
    // The program is still there to take the signal and ends with 0, even in the case where its
    // development server had already failed with status 3.
    prog->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(prog->waitExit(kStartupWait), 0)) << prog->text();
    // Development mode has no GUI server of its own to shut down.
    EXPECT_EQ(linesWith(*prog, "Shutting down static GUI server").size(), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// Browser

TEST(StartupE2E, BrowserOpening) {
  enum class Gui { Serving, PortTaken, DevStartFails };
  struct Case {
    const char* name;
    std::optional<std::string> electron;
    bool fakeBrowser;  // a fake xdg-open on PATH; else none at all
    bool opens;
    Gui gui = Gui::Serving;
    bool browserFails = false;  // the fake opener finds no browser, as xdg-open says it
  };
  // Only the exact text "true" turns on Electron mode. `opens` says whether the opener is called,
  // not whether a page appears: in "no browser to open" it is called and then fails.
  const Case cases[] = {
      {"electron", "true", true, false},
      {"upper-case TRUE is not true", "TRUE", true, true},
      {"unset", std::nullopt, true, true},
      {"no xdg-open", std::nullopt, false, false},
      {"no browser to open", std::nullopt, true, true, Gui::Serving, true},
      // Something else holds the GUI port: the browser would show it.
      {"GUI port taken", std::nullopt, true, false, Gui::PortTaken},
      {"development server fails to start", std::nullopt, true, false, Gui::DevStartFails},
  };
  std::vector<std::unique_ptr<E2ELayout>> layouts;
  std::vector<std::unique_ptr<Program>> progs;
  std::vector<int> ports;
  // Declared outside the loop so that the port stays taken while the programs are started and
  // checked.
  testing::LoopbackServer squatter;  // holds the taken port
  for (const auto& c : cases) {
    auto l = std::make_unique<E2ELayout>();
    auto env = l->env();
    if (c.fakeBrowser) {
      l->useFakeBrowser(env);
      if (c.browserFails) {
        // Has to follow useFakeBrowser so that this script is the one left on PATH. It records its
        // argument like the normal fake, then prints six lines to standard error and one to
        // standard output and ends with 3, so the program has to collect both streams.
        writeFile(l->fakeBin() + "/xdg-open",
                  "#!/bin/sh\necho \"$@\" >> '" + l->browserLog() +
                      "'\nfor b in www-browser links2 elinks links lynx w3m; do\n"
                      "  echo \"/usr/bin/xdg-open: 882: $b: not found\" >&2\ndone\n"
                      "echo \"xdg-open: no method available for opening '$1'\"\nexit 3\n");
      }
    } else {
      setEnv(env, "PATH", l->root() + "/nothing");
    }
    setEnv(env, "ELECTRON_MODE", c.electron);
    // Ports, programs and layouts each gain one entry per case, in table order, so index i means
    // the same case in all three.
    ports.push_back(c.gui == Gui::PortTaken ? squatter.port() : testing::freePort());
    std::vector<std::string> args = {"-gui-port", std::to_string(ports.back())};
    if (c.gui == Gui::DevStartFails) {
      l->useFakeDevServer(env);
      // Replaces the working development server with one that ends at once with status 3. This is
      // the one case started without -production, since npm is not used there.
      writeFile(l->fakeBin() + "/npm", "#!/bin/sh\nexit 3\n");
    } else {
      args.push_back("-production");
    }
    progs.push_back(l->start(args, env));
    layouts.push_back(std::move(l));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& prog = *progs[i];
    const std::string url = "http://localhost:" + std::to_string(ports[i]);
    ASSERT_TRUE(prog.waitCatching({SIGINT, SIGTERM}, kStartupWait)) << c.name << "\n" << prog.text();
    if (c.gui != Gui::Serving) {
      EXPECT_TRUE(prog.waitForLine("⚠️  The GUI server is not running: no browser is opened", kStartupWait)) << c.name;
      EXPECT_EQ(linesWith(prog, c.gui == Gui::PortTaken ? "Static GUI server error: listen tcp "
                                                         : "Dev GUI server error: exit status 3")
                    .size(),
                1u)
          << c.name << "\n" << prog.text();
      EXPECT_EQ(linesWith(prog, "⚠️  The GUI server is not running: no browser is opened").size(), 1u)
          << c.name << "\n" << prog.text();
      EXPECT_EQ(linesWith(prog, "Opening").size(), 0u) << c.name;
      EXPECT_FALSE(stdfs::exists(layouts[i]->browserLog())) << c.name;
      // A GUI server that could not start does not end the program: it keeps running until told to
      // stop and then leaves with status 0.
      prog.signal(SIGTERM);
      EXPECT_TRUE(exitedWith(prog.waitExit(kStartupWait), 0)) << c.name << "\n" << prog.text();
      continue;
    }
    // The browser is opened after start-up has settled: wait for the last line of that step.
    if (c.electron == std::optional<std::string>("true")) {
      EXPECT_TRUE(prog.waitForLine("🖥️  Running in Electron mode - GUI handled by Electron", kStartupWait)) << c.name;
    } else if (!c.fakeBrowser || c.browserFails) {
      EXPECT_TRUE(prog.waitForLine("Please open your browser and navigate to: " + url, kStartupWait)) << c.name;
    } else {
      EXPECT_TRUE(prog.waitForLine("🌐 Opening Production GUI at " + url, kStartupWait)) << c.name;
    }
    if (c.electron == std::optional<std::string>("true")) {
      EXPECT_EQ(linesWith(prog, "🖥️  Running in Electron mode - GUI handled by Electron").size(), 1u) << c.name;
      EXPECT_EQ(linesWith(prog, "Opening").size(), 0u) << c.name;
    } else {
      EXPECT_EQ(linesWith(prog, "🌐 Opening Production GUI at " + url).size(), 1u) << c.name << "\n" << prog.text();
    }
    if (c.opens) {
      // The fake opener records its argument; wait for it (bounded).
      std::string seen;
      // The opener is a separate process, so its record can appear after the program's own log
      // line. The loop sleeps for at most 500 times 10 ms, about five seconds. Comparing with
      // exactly one line then shows that the browser was opened once.
      for (int n = 0; n < 500 && seen.empty(); ++n) {
        seen = readFile(layouts[i]->browserLog());
        if (seen.empty()) std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(seen, url + "\n") << c.name;
    } else {
      EXPECT_FALSE(stdfs::exists(layouts[i]->browserLog())) << c.name;
    }
    if (!c.fakeBrowser) {
      EXPECT_EQ(linesWith(prog, "Could not open browser automatically: exec: \"xdg-open\": executable file not found in "
                                "$PATH")
                    .size(),
                1u)
          << prog.text();
      EXPECT_EQ(linesWith(prog, "Please open your browser and navigate to: " + url).size(), 1u);
    }
    if (c.browserFails) {
      // The opener's exit status, then the address; its own seven lines as one line before them.
      auto lines = prog.lines();
      const int said = lineIndex(lines, "xdg-open: /usr/bin/xdg-open: 882: www-browser: not found; ");
      const int failed = lineIndex(lines, "Could not open browser automatically: exit status 3");
      const int address = lineIndex(lines, "Please open your browser and navigate to: " + url);
      // `failed + 1 == address` demands adjacent lines, so the user reads the address directly
      // after the reason for needing it.
      EXPECT_TRUE(said >= 0 && said < failed && failed + 1 == address) << prog.text();
      EXPECT_NE(lines[said].find("w3m: not found; xdg-open: no method available for opening '" + url + "'"),
                std::string::npos)
          << lines[said];
      const std::string all = prog.text() + prog.text(Program::Stream::Out);
      // Equal first and last positions mean a single occurrence across both streams: the opener's
      // output is logged once and not also passed through raw. The case of no occurrence, where
      // both would be npos, is excluded by `said >= 0` above.
      EXPECT_EQ(all.find("www-browser: not found"), all.rfind("www-browser: not found")) << all;
      EXPECT_EQ(linesWith(prog, "Please open your browser and navigate to: ").size(), 1u) << prog.text();
    }
    // Still serving afterwards.
    EXPECT_EQ(HttpProbe::get(ports[i], "/").status, 200) << c.name;
    prog.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(prog.waitExit(kStartupWait), 0)) << c.name << "\n" << prog.text();
  }
}

}  // namespace
}  // namespace orvane::e2e
