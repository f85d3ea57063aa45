// Long-lived children: standard input held open, waits, ends with a grace period, sessions,
// terminals and descriptors as standard streams, the owner of many, and their environment.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "child_helpers.h"
#include "platform/os/environment.h"
#include "platform/os/process.h"
#include "platform/os/process_owner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::pidIn;
using testing::processGone;
using testing::shell;

using Clock = std::chrono::steady_clock;

std::unique_ptr<ChildProcess> started(const ProcessOptions& opts, ChildProcess::Streams streams) {
  auto child = ChildProcess::start(opts, streams);
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? std::move(*child) : nullptr;
}

// Everything readable from `fd` until its end (or EIO, the end of a terminal), at most 5 s.
std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ChildProcess, WritingToAnEndedChildIsAnErrorNotASignal) {
  // Our process keeps SIGPIPE at its default action here: a raw write would end it.
  auto child = started({.argv = {"/bin/sh", "-c", "exit 0"}}, {.in = true});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait().ok());
  auto err = child->writeStdin(Context::background(), "anyone there?");
  EXPECT_EQ(err.message(), "write stdin: broken pipe");

  // A child that reads a little and goes, while a large write is under way.
  auto reader = started(shell("head -c 10 >/dev/null"), {.in = true});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->writeStdin(Context::background(), std::string(8 << 20, 'x')).message(),
            "write stdin: broken pipe");
  EXPECT_EQ(reader->wait()->statusText(), "exit status 0");

  reader->closeStdin();
  EXPECT_EQ(reader->writeStdin(Context::background(), "x").message(), "write stdin: file already closed");
  auto unpiped = started({.argv = {"true"}}, {});
  ASSERT_TRUE(unpiped);
  EXPECT_EQ(unpiped->writeStdin(Context::background(), "x").message(), "write stdin: file already closed");
}

TEST(ChildProcess, StdinStaysOpenBetweenWritesAndAWriteHonoursItsContext) {
  auto cat = started({.argv = {"cat"}}, {.in = true, .out = true});
  ASSERT_TRUE(cat);
  char buf[16];
  for (std::string line : {"one\n", "two\n"}) {
    ASSERT_FALSE(cat->writeStdin(Context::background(), line));
    ASSERT_EQ(::read(cat->stdoutFd(), buf, sizeof buf), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(std::string(buf, line.size()), line);
  }
  cat->closeStdin();
  EXPECT_EQ(cat->wait()->statusText(), "exit status 0");

  // A child that never reads: the write gives up when its context ends.
  auto sleeper = started({.argv = {"sleep", "30"}}, {.in = true});
  ASSERT_TRUE(sleeper);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto begin = Clock::now();
  auto err = sleeper->writeStdin(ctx, std::string(4 << 20, 'x'));
  cancel();
  EXPECT_TRUE(isError(err, deadlineExceeded())) << err.message();
  EXPECT_LT(Clock::now() - begin, 3s);
}

TEST(ChildProcess, WaitHonoursItsContextAndATimeOut) {
  auto child = started({.argv = {"sleep", "30"}}, {});
  ASSERT_TRUE(child);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto begin = Clock::now();
  auto res = child->wait(ctx);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(isError(res.error(), contextCanceled()));
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_EQ(child->poll(), std::nullopt);  // still running: waiting ended, not the child

  EXPECT_EQ(child->waitFor(50ms), std::nullopt);
  ASSERT_FALSE(child->signal(SIGTERM));
  auto ended = child->waitFor(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->statusText(), "signal: terminated");
  // Reaped: its pid may be anyone's now, so no signal goes out.
  EXPECT_EQ(child->signal(SIGTERM).message(), "os: process already finished");
}

TEST(ChildProcess, TerminateEndsTheWholeGroupIncludingGrandchildren) {
  struct Case {
    std::string name;
    std::string script;  // writes the pid of a grandchild that ignores SIGTERM to $1
    std::string status;
  } cases[] = {
      // The leader goes on SIGTERM; its grandchild does not, and is killed with it.
      {"leader ends", "(trap '' TERM; exec sleep 30) & echo $! > \"$1\"; wait", "signal: terminated"},
      // Nothing goes on SIGTERM: the grace passes and the group is killed.
      {"nothing ends", "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait", "signal: killed"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ProcessOptions opts{.argv = {"/bin/sh", "-c", c.script, "sh", dir.file("pid")}, .newProcessGroup = true};
    auto child = started(opts, {});
    ASSERT_TRUE(child);
    pid_t grandchild = pidIn(dir.file("pid"));
    ASSERT_GT(grandchild, 0) << c.name;
    auto begin = Clock::now();
    auto res = child->terminate(300ms);
    EXPECT_LT(Clock::now() - begin, 3s) << c.name;
    EXPECT_EQ(res.statusText(), c.status) << c.name;
    EXPECT_TRUE(processGone(grandchild)) << c.name;
  }
}

TEST(ChildProcess, SessionAndTerminalAsStandardStreams) {
  auto leader = started({.argv = {"sleep", "30"}, .newSession = true}, {});
  ASSERT_TRUE(leader);
  EXPECT_EQ(::getsid(leader->pid()), leader->pid());
  EXPECT_EQ(::getpgid(leader->pid()), leader->pid());
  EXPECT_EQ(leader->terminate(2s).statusText(), "signal: terminated");

  // The slave side of a pseudo-terminal: all three streams and the controlling terminal
  // (only a process with one can open /dev/tty).
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string slaveName = ::ttyname(slave);
  auto shellOnTty = started(shell("tty; exec 3</dev/tty && echo controlling; echo err >&2"), {.terminalFd = slave});
  ::close(slave);
  ASSERT_TRUE(shellOnTty);
  EXPECT_EQ(::getsid(shellOnTty->pid()), shellOnTty->pid());
  std::string out = readAll(master);
  ::close(master);
  EXPECT_EQ(out, slaveName + "\r\ncontrolling\r\nerr\r\n");
  EXPECT_EQ(shellOnTty->wait()->statusText(), "exit status 0");

  // A descriptor of ours as standard output.
  testing::TempDir dir;
  int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto echo = started(shell("echo mapped; echo also >&2"), {.outFd = file, .errFd = file});
  ::close(file);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->wait()->statusText(), "exit status 0");
  EXPECT_EQ(testing::readText(dir.file("out")), "mapped\nalso\n");
}

TEST(ProcessOwner, EndsTheGroupsItStarted) {
  testing::TempDir dir;
  std::vector<pid_t> leaders, grandchildren;
  {
    ProcessOwner owner(2s);
    for (int i = 0; i < 3; ++i) {
      std::string pidFile = dir.file("pid" + std::to_string(i));
      auto child = owner.start({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pidFile}}, {});
      ASSERT_TRUE(child.ok()) << child.error().message();
      EXPECT_TRUE((*child)->ownGroup());
      leaders.push_back((*child)->pid());
      grandchildren.push_back(pidIn(pidFile));
      ASSERT_GT(grandchildren.back(), 0);
    }
    auto quick = owner.start({.argv = {"true"}}, {});
    ASSERT_TRUE(quick.ok());
    ASSERT_TRUE((*quick)->waitFor(5s));
    EXPECT_EQ(owner.running(), 3u);  // the ended one is forgotten

    // One ended on its own request, the rest with the owner.
    auto first = owner.start({.argv = {"sleep", "30"}}, {});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(owner.end(*first).statusText(), "signal: terminated");
    EXPECT_EQ(owner.running(), 3u);
    auto begin = Clock::now();
    owner.endAll();
    EXPECT_LT(Clock::now() - begin, 2s);  // all asked at once, none waited for in turn
    EXPECT_EQ(owner.running(), 0u);

    // What is started afterwards ends with the owner.
    auto late = owner.start({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", dir.file("late")}}, {});
    ASSERT_TRUE(late.ok());
    leaders.push_back((*late)->pid());
    grandchildren.push_back(pidIn(dir.file("late")));
  }
  for (pid_t pid : leaders) EXPECT_TRUE(processGone(pid)) << pid;
  for (pid_t pid : grandchildren) EXPECT_TRUE(processGone(pid)) << pid;
}

TEST(ChildEnvironment, SecretsStayWithTheParent) {
  struct Case {
    const char* name;
    bool secret;   // an agent's child does not get it
    bool program;  // no child gets it
  } cases[] = {{"JWT_SECRET", true, true},          {"DEFAULT_ADMIN_PASSWORD", true, true},
               {"AGENT_API_KEY", true, true},       {"CEREBRAS_API_KEY", true, true},
               {"GEMINI_API_KEY", true, true},      {"DEEPSEEK_API_KEY", true, true},
               {"OPENAI_API_KEY", true, true},      {"ANTHROPIC_API_KEY", true, true},
               {"OPENROUTER_API_KEY", true, true},  {"BRAVE_API_KEY", true, false},
               {"X_API_KEY", true, false},          {"_API_KEY", true, false},
               {"GEMINI_API_KEY_FILE", false, false}, {"API_KEY", false, false},
               {"openai_api_key", false, false},    {"JWT_SECRET_FILE", false, false},
               {"PATH", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isSecretVariable(c.name), c.secret) << c.name;
    EXPECT_EQ(isProgramSecret(c.name), c.program) << c.name;
  }

  testing::ScopedEnv env;
  env.set("JWT_SECRET", "s1");
  env.set("DEFAULT_ADMIN_PASSWORD", "s2");
  env.set("ORVANE_TEST_API_KEY", "s3");
  env.set("ORVANE_TEST_KEEP", "kept");
  auto res = runProcess(Context::background(), {.argv = {"/usr/bin/env"}, .env = environmentWithoutSecrets()});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(res->out.find("\nORVANE_TEST_KEEP=kept\n"), std::string::npos) << res->out;
  for (const char* value : {"=s1\n", "=s2\n", "=s3\n"}) EXPECT_EQ(res->out.find(value), std::string::npos) << value;
  EXPECT_NE(res->out.find("\nPATH="), std::string::npos);
}

// A child given no environment of its own (a browser opener, a development server, a
// protocol server) keeps the user's variables, keys of other services among them, but never
// the program's secrets.
TEST(ChildEnvironment, EveryChildLosesTheProgramsSecrets) {
  testing::ScopedEnv env;
  env.set("JWT_SECRET", "s1");
  env.set("DEFAULT_ADMIN_PASSWORD", "s2");
  env.set("AGENT_API_KEY", "s3");
  env.set("GEMINI_API_KEY", "s4");
  env.set("CEREBRAS_API_KEY", "s5");
  env.set("BRAVE_API_KEY", "brave-kept");
  env.set("ORVANE_TEST_KEEP", "kept");
  for (bool started : {false, true}) {
    std::string out;
    if (started) {
      // The same rule for a held child: it writes its own /proc/<pid>/environ.
      testing::TempDir dir;
      const std::string file = dir.file("environ");
      auto child = ChildProcess::start({.argv = {"/bin/sh", "-c", "cat /proc/$$/environ > \"$1\"", "sh", file}}, {});
      ASSERT_TRUE(child.ok()) << child.error().message();
      ASSERT_TRUE((*child)->wait().ok());
      out = testing::readText(file);
      std::replace(out.begin(), out.end(), '\0', '\n');
      out = "\n" + out;
    } else {
      auto res = runProcess(Context::background(), {.argv = {"/usr/bin/env"}});
      ASSERT_TRUE(res.ok()) << res.error().message();
      out = "\n" + res->out;
    }
    EXPECT_NE(out.find("\nBRAVE_API_KEY=brave-kept\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nORVANE_TEST_KEEP=kept\n"), std::string::npos) << out;
    for (const char* value : {"=s1\n", "=s2\n", "=s3\n", "=s4\n", "=s5\n"}) {
      EXPECT_EQ(out.find(value), std::string::npos) << value << " started=" << started;
    }
  }
  // A caller that gives the whole environment decides (the tests' own programs, for one).
  auto given = runProcess(Context::background(), {.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"JWT_SECRET=mine"}});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->out, "JWT_SECRET=mine\n");
}

TEST(ChildEnvironment, NamesGivenFromOutside) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"GREETING", true},          {"BRAVE_API_KEY", true},   {"_private", true},        {"a1_B2", true},
      {"NODE_ENV", true},          {"PYTHONUNBUFFERED", true}, {"ENVIRONMENT", true},     {"PATHS", true},
      {"NPM_TOKEN", true},         {"", false},               {"1ABC", false},           {"NODE_OPTIONS=--require", false},
      {"A B", false},              {"A-B", false},            {"caf\xc3\xa9", false},    {"LD_PRELOAD", false},
      {"ld_preload", false},       {"Ld_Library_Path", false}, {"LD_", false},           {"NODE_OPTIONS", false},
      {"NODE_PATH", false},        {"PYTHONPATH", false},     {"PYTHONHOME", false},     {"PYTHONSTARTUP", false},
      {"BASH_ENV", false},         {"ENV", false},            {"GCONV_PATH", false},     {"PATH", false},
      {"npm_config_registry", false}, {"NPM_CONFIG_REGISTRY", false}, {"npm_config_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedChildVariable(c.name), c.allowed) << c.name;
}

}  // namespace
}  // namespace orvane
