/*
 * Checks what a server does while it starts: it reads flags, fills in environment defaults,
 * settles ports and the signing secret, locks the data folder and serves the GUI, either from
 * embedded files or through npm. Tests that run child processes put small shell scripts named npm
 * and xdg-open first on PATH, so the real tools are not called. ServerSlot gives a test the
 * running server, GUIStatus says when it listens, and ChildReaper counts the children still being
 * watched; a test waits on these before it compares results. Environment, working directory and
 * captured streams belong to the whole process, so these tests must not run side by side within
 * one.
 */
#include "startup/startup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "startup/embedded_files.h"
#include "platform/text/dotenv.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"
#include "utils/server_settings.h"

namespace orvane::startup {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

TEST(FlagsTest, Parsing) {
  using O = FlagParse::Outcome;
  // The defaults are false, 8080 and false. The error text is compared for each row and is empty
  // for Ok and Help.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool production;
    int64_t guiPort;
    bool cleanDB;
    std::string error;
  };
  // One dash and two mean the same, and a value may follow "=" or, for the port, stand as the next
  // argument. Numbers may carry a base prefix, so 0x10 is 16, and "T" counts as true. A boolean
  // takes a value only after "=", which is why "extra" ends the flags instead of being read as
  // one. "--" and a lone "-" end them too.
  const Case cases[] = {
      {{}, O::Ok, false, 8080, false, ""},
      {{"-production", "--clean-db"}, O::Ok, true, 8080, true, ""},
      {{"-gui-port", "9000"}, O::Ok, false, 9000, false, ""},
      {{"--gui-port=3000"}, O::Ok, false, 3000, false, ""},
      {{"-gui-port=0x10"}, O::Ok, false, 16, false, ""},
      {{"-production=false", "-clean-db=T"}, O::Ok, false, 8080, true, ""},
      {{"-production", "extra", "-clean-db"}, O::Ok, true, 8080, false, ""},  // stops at "extra"
      {{"--", "-clean-db"}, O::Ok, false, 8080, false, ""},
      {{"-"}, O::Ok, false, 8080, false, ""},
      {{"-h"}, O::Help, false, 8080, false, ""},
      {{"-production", "--help"}, O::Help, true, 8080, false, ""},
      {{"-nope"}, O::Error, false, 8080, false, "flag provided but not defined: -nope"},
      {{"-gui-port"}, O::Error, false, 8080, false, "flag needs an argument: -gui-port"},
      {{"-gui-port", "abc"}, O::Error, false, 8080, false, "invalid value \"abc\" for flag -gui-port: parse error"},
      {{"-gui-port=99999999999999999999"}, O::Error, false, 8080, false,
       "invalid value \"99999999999999999999\" for flag -gui-port: value out of range"},
      {{"-production=yes"}, O::Error, false, 8080, false, "invalid boolean value \"yes\" for -production: parse error"},
      {{"---x"}, O::Error, false, 8080, false, "bad flag syntax: ---x"},
      {{"-=1"}, O::Error, false, 8080, false, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto got = parseFlagArgs(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << label;
    EXPECT_EQ(got.error, c.error) << label;
    // After an error the flags are not looked at. After Help they are, since those read before it
    // must stand: "-production --help" leaves production true.
    if (c.outcome == O::Error) continue;
    EXPECT_EQ(got.flags.production, c.production) << label;
    EXPECT_EQ(got.flags.guiPort, c.guiPort) << label;
    EXPECT_EQ(got.flags.cleanDB, c.cleanDB) << label;
  }
}

TEST(FlagsTest, UsageNamesEveryFlagWithHelpAndDefault) {
  std::string usage = usageText("orvane");
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(usage.rfind("Usage of orvane:\n", 0), 0u);
  // Each part is searched for separately, so their order in the usage text is not checked.
  for (const char* part : {"-production\n", "Run in production mode (serve static files) (default false)",
                           "-gui-port int\n", "Port for GUI server (default 8080)", "-clean-db\n",
                           "Clean the database directory before starting (default false)"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

TEST(EmbeddedFilesTest, DefaultEnvHoldsFiveSettingsAndNoSecret) {
  auto text = embedded::defaultEnvFile().readFile("default.env");
  ASSERT_TRUE(text.ok());
  size_t lines = 0;
  // Each comparison adds 0 or 1. As the last character must also be a newline, 16 newlines mean 16
  // complete lines.
  for (char c : *text) lines += c == '\n';
  EXPECT_EQ(lines, 16u);
  EXPECT_EQ(text->back(), '\n');
  auto entries = dotenv::parse(*text);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& [name, value] : *entries) {
    names.push_back(name);
    if (name.size() > 8 && name.substr(name.size() - 8) == "_API_KEY") {
      EXPECT_GT(value.size(), 20u) << name;
    }
  }
  // Vectors are compared in order, so adding, removing or moving a setting in the embedded file
  // requires a change here.
  EXPECT_EQ(names, (std::vector<std::string>{"GEMINI_API_KEY", "GEMINI_MODEL_NAME", "DEEPSEEK_API_KEY",
                                             "DEEPSEEK_BASE_URL", "CEREBRAS_API_KEY"}));
}

TEST(EmbeddedFilesTest, LoadEmbeddedEnvFillsUnsetAndEmptyOnly) {
  // The variables cover three situations: set but empty, set to a value, and not set. Only the
  // second may keep what it has.
  ScopedEnv env;
  env.set("GEMINI_API_KEY", "");
  env.set("DEEPSEEK_API_KEY", "already-set-key-0123456789");
  env.unset("CEREBRAS_API_KEY");
  env.unset("GEMINI_MODEL_NAME");
  env.unset("DEEPSEEK_BASE_URL");
  env.unset("JWT_SECRET");
  env.unset("DB_PATH");
  ASSERT_FALSE(loadEmbeddedEnv());
  // The expected values are read from the same embedded file, so changing a default there does not
  // break this test.
  auto values = *dotenv::parse(*embedded::defaultEnvFile().readFile("default.env"));
  for (const auto& [name, value] : values) {
    if (name == "DEEPSEEK_API_KEY") {
      EXPECT_STREQ(std::getenv(name.c_str()), "already-set-key-0123456789");
    } else {
      // EXPECT_STREQ accepts a null pointer, so a variable that was not filled in shows up as a
      // failed comparison and not as a crash.
      EXPECT_STREQ(std::getenv(name.c_str()), value.c_str()) << name;
    }
  }
  // Neither name is in the embedded file, so loading it must not bring them into being.
  EXPECT_EQ(std::getenv("JWT_SECRET"), nullptr);
  EXPECT_EQ(std::getenv("DB_PATH"), nullptr);
}

TEST(InstanceLockTest, TheLockFileHoldsThisProcessIdAndASecondLockNamesIt) {
  TempDir dir;
  const std::string file = dir.file(kInstanceLockFile);
  const std::string pid = std::to_string(::getpid());
  // An earlier run's longer id is written over and cut.
  std::ofstream(file) << "1234567890123\n";
  // The lock stays held after the call returns, though the test keeps no handle to it. The later
  // call comes from the same process and must still be refused, which a traditional fcntl lock
  // would not do by itself, because it belongs to the process as a whole.
  ASSERT_FALSE(lockAppData(dir.path()));
  std::ifstream in(file);
  // The extra parentheses around the first argument keep the line from being read as a function
  // declaration.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, pid + "\n");
  Error second = lockAppData(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "Another Orvane instance is already running with the data folder " + dir.path() +
                                  " (pid " + pid + ")");
}

// 8080 is the flag's default and is taken as "not given", so the file's GUI_PORT of 3000 applies.
// Any other flag value, here 9000, wins over the file. The API port has no flag and comes from the
// file, or is 8081 without one.
TEST(PortsTest, GuiFlagGivesWayOnlyAt8080) {
  TempDir tmp;
  std::ofstream(tmp.file("ports.config")) << "API_PORT=9191\nGUI_PORT=3000\n";
  EXPECT_EQ(settlePorts(8080, tmp.file("ports.config")).gui, 3000);
  EXPECT_EQ(settlePorts(9000, tmp.file("ports.config")).gui, 9000);
  EXPECT_EQ(settlePorts(9000, tmp.file("ports.config")).api, 9191);
  auto none = settlePorts(8080, tmp.file("missing"));
  EXPECT_EQ(none.api, 8081);
  EXPECT_EQ(none.gui, 8080);
  // A directory in place of the file makes reading fail even for root, whom file permissions would
  // not stop. The result must be the same defaults as for a missing file.
  ASSERT_EQ(::mkdir(tmp.file("dir").c_str(), 0755), 0);
  auto bad = settlePorts(8080, tmp.file("dir"));
  EXPECT_EQ(bad.api, 8081);
  EXPECT_EQ(bad.gui, 8080);
}

TEST(SecretTest, MadeOncePrivateAndReused) {
  TempDir tmp;
  const std::string path = tmp.file("jwt_secret");
  auto first = persistentSecret(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must allow the owner to read and write and
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = persistentSecret(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // Nothing but the secret is left in the folder.
  auto count = 0;
  // A helper file left behind by the writing would raise this count above one.
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) count += e.is_regular_file();
  EXPECT_EQ(count, 1);

  // A file without a usable secret (cut short, emptied) is replaced by a new secret.
  std::ofstream(path, std::ios::trunc) << "short\n";
  // Five characters are not accepted as a secret, so this call must make a new one in place of
  // returning "short".
  auto third = persistentSecret(path);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->size(), 64u);
  EXPECT_NE(*third, *first);
  // Reading once more shows that the replacement was stored and not just returned.
  EXPECT_EQ(*persistentSecret(path), *third);
}

// The value is passed through as it is, although it does not have the 64 hexadecimal digits of a
// generated secret.
TEST(SecretTest, JwtSecretFromTheEnvironmentWins) {
  ScopedEnv env;
  env.set("JWT_SECRET", "from-the-environment");
  EXPECT_EQ(settleJWTSecret(), "from-the-environment");
}

// Asks the handler directly, without a socket or a running server. The dist subset is built on the
// first call and shared by later ones.
http::ServerResponse guiGet(const std::string& path) {
  static const FileSet dist = *embedded::embeddedGUI().sub("gui/dist");
  http::ServerRequest req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  return serveGUIPath(embedded::embeddedGUI(), dist, req);
}

// Compares names exactly, including case, and returns the first match. A missing header and an
// empty one both give "".
std::string headerOf(const http::ServerResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(GuiTest, StatusTellsWhetherTheStaticServerListens) {
  using State = GUIStatus::State;
  // A free port: Listening once it listens, and serving ends with the shutdown.
  {
    // The slot, the status and the error are declared before the thread that refers to them, and
    // it is joined before they go.
    ServerSlot slot;
    GUIStatus status;
    Error served;
    ::testing::internal::CaptureStderr();
    // Port 0 lets the system choose a free one. The call returns only when the server ends, so it
    // needs a thread of its own, and its result may be read only after the join.
    std::thread gui([&] { served = serveStaticGUI(0, slot, &status); });
    EXPECT_EQ(status.wait(std::chrono::seconds(10)), State::Listening);
    ASSERT_TRUE(slot.get());
    EXPECT_FALSE(slot.get()->shutdown(Context::background()));
    gui.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(served);  // the closed-server error
  }
  // A port something else holds: the error, and never Listening.
  {
    // This server takes a port chosen by the system and keeps it, so that the next call finds it
    // occupied.
    http::Server other(utils::ServerOptionsFor(0), [](const http::ServerRequest&) { return http::ServerResponse{}; });
    ASSERT_FALSE(other.listen());
    ServerSlot slot;
    GUIStatus status;
    ::testing::internal::CaptureStderr();
    // No thread is needed, because the call returns by itself once it can't bind the port.
    Error err = serveStaticGUI(other.port(), slot, &status);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
    // A wait of zero returns the current state. On an error serveStaticGUI leaves it at Starting,
    // so a waiter learns of the failure only when someone else sets Failed, as the thread below
    // does.
    EXPECT_EQ(status.wait(std::chrono::milliseconds(0)), State::Starting);
  }
  // A waiter wakes as soon as the state is set.
  GUIStatus status;
  // The state may be set before or after the wait begins; both orders must give Failed.
  std::thread failer([&] { status.set(State::Failed); });
  EXPECT_EQ(status.wait(std::chrono::seconds(10)), State::Failed);
  failer.join();
}

// Once the shutdown has closed the slot, a GUI server comes too late: it is refused and
// never listens, so the GUI task ends instead of serving on.
TEST(GuiTest, AClosedSlotRefusesTheServer) {
  ServerSlot slot;
  // Closing hands back the server the slot held, which is none here.
  EXPECT_EQ(slot.close(), nullptr);
  GUIStatus status;
  ::testing::internal::CaptureStderr();
  Error err = serveStaticGUI(0, slot, &status);
  ::testing::internal::GetCapturedStderr();
  // A late server gets the same error as one that was shut down normally, so a caller can treat
  // both as the ordinary end.
  EXPECT_TRUE(err.same(http::serverClosed())) << err.message();
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(status.wait(std::chrono::milliseconds(0)), GUIStatus::State::Starting);
}

// A start-up task runs on a named thread; its join waits while the context runs, and gives
// up (the task running on) once the context has ended.
TEST(StartupTaskTest, JoinWaitsForTheEndWhileTheContextRuns) {
  // Taken before the task exists, so that the last check can tell whether its thread is gone.
  const size_t before = orvane::testing::threadCount();
  StartupTask task;
  EXPECT_TRUE(task.join(Context::background()));  // never started
  std::promise<void> release;
  // A shared_future can be copied into the task, which a plain future can't. The task blocks on it
  // until the promise is set, so the test decides when it ends.
  auto open = release.get_future().share();
  task.start("test-task", [open] { open.wait(); });
  // No wait comes before this, so the thread must already bear its name when start returns. Linux
  // allows thread names of at most 15 characters.
  EXPECT_EQ(orvane::testing::threadsNamed("test-task"), 1u);
  auto [ended, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_FALSE(task.join(ended));
  // The first context had ended before the join began; this one ends during it, after 30 ms. Both
  // must give false while the task is still blocked.
  auto [soon, stop] = Context::withTimeout(Context::background(), std::chrono::milliseconds(30));
  EXPECT_FALSE(task.join(soon));
  release.set_value();
  // A join that gave up must not let go of the task: this third one still sees it end.
  EXPECT_TRUE(task.join(Context::background()));
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);
}

// The development server's npm steps and the URL opener are children that a reaper watches:
// nothing waits for them, each is reaped when it ends, and the failures are reported as the
// GUI task reports them.
TEST(GuiTest, TheDevelopmentServersStepsAndTheURLOpenerAreReapedChildren) {
  TempDir dir;
  ScopedEnv env;
  const std::string calls = dir.file("calls");
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  {
    // The surrounding braces close both streams before a script is run; otherwise its text might
    // still sit in the buffer.
    std::ofstream npm(dir.file("bin/npm"));
    // The script appends its arguments to the calls file and exits with the status found in
    // INSTALL_EXIT or DEV_EXIT, so a case controls it through the environment alone.
    npm << "#!/bin/sh\necho \"npm $*\" >> '" << calls << "'\n"
        << "case \"$1\" in install) exit \"${INSTALL_EXIT:-0}\";; run) exit \"${DEV_EXIT:-0}\";; esac\n";
    std::ofstream open(dir.file("bin/xdg-open"));
    open << "#!/bin/sh\necho \"xdg-open $*\" >> '" << calls << "'\n";
  }
  ::chmod(dir.file("bin/npm").c_str(), 0755);
  ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
  env.set("PATH", dir.file("bin") + ":/usr/bin:/bin");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The GUI folder is looked up as ./gui, so the working directory has to be the temporary one.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Returns to the old directory on every way out of the test, a failed ASSERT included. It is
  // declared after dir and so destroyed first, which means the process has left the folder before
  // dir goes.
  struct Back {
    std::string to;
    ~Back() { (void)::chdir(to.c_str()); }
  } back{cwd};
  // Returns what the scripts have recorded and deletes the record, so the next case starts with
  // none. If no script ran there is no file, and the result is "".
  auto readCalls = [&] {
    std::ifstream in(calls);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(calls);
    return all;
  };

  const size_t before = orvane::testing::threadCount();
  struct Case {
    const char* name;
    bool guiDir, nodeModules;
    const char* installExit;
    const char* devExit;
    const char* failure;  // "" when none
    const char* npmCalls;
  };
  const std::string dev = "npm run dev -- --port 3999 --host " + utils::ServerBindAddress() + "\n";
  // npmCalls lists only the install step; the loop adds the dev command where it should have run.
  // In "install fails" npm exits with 4, so the dev command must not follow. In "server ends
  // cleanly" node_modules exists, so there is no install either.
  const Case cases[] = {
      {"no gui folder", false, false, "0", "0", "GUI directory not found: ./gui", ""},
      {"install fails", true, false, "4", "0", "failed to install GUI dependencies: exit status 4", "npm install\n"},
      {"installed, server fails", true, false, "0", "3", "exit status 3", "npm install\n"},
      {"server ends cleanly", true, true, "0", "0", "", ""},
  };
  for (const Case& c : cases) {
    // Each case builds the folder from nothing, since a node_modules left from another would
    // suppress the install step.
    std::filesystem::remove_all(dir.file("gui"));
    if (c.guiDir) std::filesystem::create_directories(dir.file(c.nodeModules ? "gui/node_modules" : "gui"));
    env.set("INSTALL_EXIT", c.installExit);
    env.set("DEV_EXIT", c.devExit);
    ChildReaper children("test-reaper", std::chrono::milliseconds(10));
    std::promise<std::string> failed;
    ::testing::internal::CaptureStderr();
    // set_value throws when called a second time, so a failure must be reported at most once per
    // case.
    startReactGUI(3999, children, [&](const Error& err) { failed.set_value(err.message()); });
    auto result = failed.get_future();
    // Where no failure is expected the full second is spent waiting for one that must not come.
    // Otherwise the wait ends with the report, and 10 seconds is only the upper bound.
    const bool reported = result.wait_for(std::chrono::seconds(std::string(c.failure).empty() ? 1 : 10)) ==
                          std::future_status::ready;
    // Gives the children up to 2.5 seconds, 500 rounds of 5 ms, to be reaped.
    for (int i = 0; i < 500 && children.watching() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(children.watching(), 0u) << c.name;
    // The callback holds a reference to the promise, so the reaper must be stopped before the
    // promise goes out of scope. Stopping it before the capture ends also keeps its log lines in
    // the captured text.
    children.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // get() is called only when a result is ready; on a promise that was never set it would block
    // for good.
    EXPECT_EQ(reported ? result.get() : std::string(), c.failure) << c.name;
    std::string wantCalls = c.npmCalls;
    // For "installed, server fails" this gives the install line followed by the dev line.
    if (c.guiDir && std::string(c.installExit) == "0") wantCalls += dev;
    EXPECT_EQ(readCalls(), wantCalls) << c.name;
    // The install message belongs only to a GUI folder without node_modules, and the start message
    // only to runs that reach the dev command.
    EXPECT_EQ(log.find("📦 Installing GUI dependencies...") != std::string::npos, c.guiDir && !c.nodeModules) << c.name;
    EXPECT_EQ(log.find("🎨 Starting React GUI server on port 3999...") != std::string::npos,
              c.guiDir && std::string(c.installExit) == "0")
        << c.name;
  }

  ChildReaper children("test-reaper", std::chrono::milliseconds(10));
  // False means that the opener was started. How it ends is known only later, through the reaper.
  EXPECT_FALSE(openBrowser("http://localhost:3999", children));
  for (int i = 0; i < 500 && children.watching() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(children.watching(), 0u);
  EXPECT_EQ(readCalls(), "xdg-open http://localhost:3999\n");
  // The folder does not exist, so no opener can be found. That failure comes back from the call
  // itself, since there is no child to watch.
  env.set("PATH", dir.file("nothing"));
  EXPECT_EQ(openBrowser("http://localhost:3999", children).message(),
            "exec: \"xdg-open\": executable file not found in $PATH");
  children.stop();
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);
}

// The opener's exit status decides whether the reader is told to open the address; what it
// writes, however many lines, becomes one log line, and nothing of it reaches our own
// standard streams directly.
TEST(GuiTest, TheURLOpenersFailureAndOutputAreReportedOnceItEnds) {
  TempDir dir;
  ScopedEnv env;
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  env.set("PATH", dir.file("bin") + ":/usr/bin:/bin");
  // Writes one line for each of six browsers and a seventh at the end, then exits with 3. The
  // single quotes around $1 stand inside double quotes, so the shell still fills in the address.
  const std::string noBrowser =
      "for b in www-browser links2 elinks links lynx w3m; do echo \"/usr/bin/xdg-open: 882: $b: not found\" >&2; "
      "done\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
  struct Case {
    const char* name;
    std::string body;     // the opener's script after "#!/bin/sh"
    std::string failure;  // what `failed` hears, "" when it is not called
    std::string logged;   // the one line of its output, "" when it wrote nothing
  };
  const Case cases[] = {
      {"opens silently", "exit 0\n", "", ""},
      {"opens and talks", "echo opening \"$1\"\necho '  ' >&2\necho done >&2\n", "", "xdg-open: opening http://x; done"},
      {"no browser", noBrowser, "exit status 3",
       "xdg-open: /usr/bin/xdg-open: 882: www-browser: not found; /usr/bin/xdg-open: 882: links2: not found; "
       "/usr/bin/xdg-open: 882: elinks: not found; /usr/bin/xdg-open: 882: links: not found; /usr/bin/xdg-open: 882: "
       "lynx: not found; /usr/bin/xdg-open: 882: w3m: not found; xdg-open: no method available for opening "
       "'http://x'"},
      {"killed", "kill -9 $$\n", "signal: killed", ""},
  };
  for (const Case& c : cases) {
    {
      std::ofstream open(dir.file("bin/xdg-open"), std::ios::trunc);
      open << "#!/bin/sh\n" << c.body;
    }
    ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
    ChildReaper children("test-reaper", std::chrono::milliseconds(10));
    std::promise<std::string> ended;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string failure;
    std::mutex mu;
    // The callback may run on another thread while the test goes on, hence the mutex. It refers to
    // locals of this round, so the reaper is stopped before they are read and destroyed.
    EXPECT_FALSE(openBrowser("http://x", children, [&](const Error& err) {
      std::lock_guard lock(mu);
      failure = err.message();
    })) << c.name;
    for (int i = 0; i < 1000 && children.watching() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(children.watching(), 0u) << c.name;
    children.stop();  // waits for a callback under way
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The capture works on the file descriptor, so anything the child wrote to an inherited stdout
    // would appear here.
    EXPECT_EQ(out, "") << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(failure, c.failure) << c.name;
    std::vector<std::string> lines;
    // Splitting after each newline leaves an empty piece at the end, which is not a log line.
    for (const auto& line : text::split(log, "\n")) {
      if (!line.empty()) lines.push_back(line);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << "\n" << log;
    } else {
      // Stops here unless there is exactly one line, as the next check reads lines[0].
      ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log;
      // After the logger's date and time.
      EXPECT_EQ(lines[0].substr(20), c.logged) << c.name;
    }
  }
}

TEST(GuiTest, BundleShape) {
  const auto& gui = embedded::embeddedGUI();
  for (const char* dir : {"gui", "gui/dist", "gui/dist/assets"}) EXPECT_TRUE(gui.isDir(dir)) << dir;
  auto index = gui.readFile("gui/dist/index.html");
  ASSERT_TRUE(index.ok());
  std::string page(*index);
  EXPECT_NE(page.find("<title>Orvane</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  auto assets = gui.readDir("gui/dist/assets");
  ASSERT_TRUE(assets.ok());
  int scripts = 0, styles = 0;
  for (const auto& name : *assets) {
    // The length test keeps the subtraction from wrapping and leaves out a file named just ".js".
    if (name.size() > 3 && name.substr(name.size() - 3) == ".js") {
      ++scripts;
      // The page must refer to the file by its exact name and a relative path, so a page and an
      // asset from different builds don't match.
      EXPECT_NE(page.find("type=\"module\" crossorigin src=\"./assets/" + name + "\""), std::string::npos) << name;
    }
    if (name.size() > 4 && name.substr(name.size() - 4) == ".css") {
      ++styles;
      EXPECT_NE(page.find("crossorigin href=\"./assets/" + name + "\""), std::string::npos) << name;
    }
  }
  // Without these counts an empty assets folder would pass, because the loop would have nothing to
  // check.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

// Unknown paths get the page with status 200 and not 404. That includes API paths, which are not
// forwarded from here, and "/assets/", which is a real folder but must not be listed.
TEST(GuiTest, PathsThatNameNoEntryGetTheIndexPage) {
  const std::string index(*embedded::embeddedGUI().readFile("gui/dist/index.html"));
  for (const char* path : {"/", "/agents", "/api/v1/health", "/assets/", "/assets/../index.html", "/x/"}) {
    auto res = guiGet(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(headerOf(res, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(res.body, index) << path;
  }
  // The two redirects are relative: a path ending in index.html goes to its folder, and a folder
  // named without its final slash gets one. Following the second leads to "/assets/", which serves
  // the index page.
  auto redirect = guiGet("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(headerOf(redirect, "Location"), "./");
  redirect = guiGet("/assets");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(headerOf(redirect, "Location"), "assets/");
}

}  // namespace
}  // namespace orvane::startup
