// The process environment against real child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/environments/execution_environment.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;

class ProcessTEETest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. A failed start is thus reported, but the test goes on with an environment
  // that is not running.
  std::unique_ptr<TEE> started(TEEConfig config = {}) {
    auto env = NewProcessTEE(std::move(config));
    EXPECT_FALSE(env->Start());
    return env;
  }
  // The policy check sees "sh" as the command and the script as a plain argument, so programs
  // named inside a script are not checked one by one.
  ExecResult sh(TEE& env, const std::string& script) { return env.Execute("sh", {"-c", script}); }

  testing::TempDir dir;
};

// Tells whether a process still does work; a zombie counts as ended. The state letter follows the
// program name in parentheses, and that name may itself contain a parenthesis, so the last one is
// searched for. In "412 (a) b) Z 1" the letter sits two characters after it.
bool running(pid_t pid) {
  auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 2, 1, "Z") != 0;
}

TEST_F(ProcessTEETest, RunsOutputAndExitStatus) {
  auto env = NewProcessTEE({});
  ExecResult before = env->Execute("echo", {"x"});
  EXPECT_EQ(before.ExitCode, 1);
  EXPECT_EQ(before.Err.message(), "TEE is not running");
  EXPECT_EQ(before.Stdout, "");

  ASSERT_FALSE(env->Start());
  ASSERT_FALSE(env->Start());  // a second start changes nothing
  // A nonzero exit is reported twice, as the number and as an error, while both streams are still
  // delivered apart.
  ExecResult r = sh(*env, "echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Err.message(), "exit status 3");

  ExecResult ok = env->Execute("cat", {});  // standard input reads as empty
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_FALSE(ok.Err);

  ExecResult missing = env->Execute("no-such-program-zx9", {});
  // The exit code stays 0 although nothing ran, so a caller has to look at the error and not at
  // the code alone. A refusal by the policy, below, gives 1 instead.
  EXPECT_EQ(missing.ExitCode, 0);
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_EQ(missing.Err.message(), "exec: \"no-such-program-zx9\": executable file not found in $PATH");

  ExecResult refused = env->Execute("wget", {"http://127.0.0.1/"});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Err.message(),
            "command validation failed: network command 'wget' is not allowed by security policy");

  ASSERT_FALSE(env->Stop());
  EXPECT_EQ(env->Execute("echo", {}).Err.message(), "TEE is not running");
}

TEST_F(ProcessTEETest, TimeLimitKillsTheWholeGroup) {
  auto env = started({.WorkingDir = dir.path()});
  ResourceLimits limits;
  limits.ExecutionTimeout = 300ms;
  ASSERT_FALSE(env->SetResourceLimits(limits));
  // The shell leaves a sleeper in the background and waits for it. Killing the shell alone would
  // let the sleeper live on for 30 s; its process id goes to a file so that the test can look for
  // it afterwards.
  ExecResult r = sh(*env, "echo started; sleep 30 & echo $! > child.pid; wait");
  EXPECT_EQ(r.Stdout, "started\n");
  // A child ended by a signal has no exit status, which is reported as -1. What it printed before
  // the kill is kept.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err.message(), "signal: killed");
  auto pidText = fs::readFile(dir.file("child.pid"));
  ASSERT_TRUE(pidText.ok());
  const pid_t grandchild = std::stoi(*pidText);
  // The end of the grandchild may be seen slightly later than the result, so this polls for up to
  // 200 × 10 ms, about two seconds, before judging.
  for (int i = 0; i < 200 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild));

  // A zero time limit: the deadline has passed before the program starts.
  ASSERT_FALSE(env->SetResourceLimits(ResourceLimits{}));
  ExecResult none = sh(*env, "touch never-ran");
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_EQ(none.Err.message(), "context deadline exceeded");
  // The missing file proves that the program did not run; the exit code of 0 above would not show
  // it.
  EXPECT_FALSE(fs::exists(dir.file("never-ran")));
}

// Each stream is kept up to 32 MiB; a command that writes more is ended (with its group)
// and its result names the limit and keeps what came first.
TEST_F(ProcessTEETest, OutputBeyondTheLimitEndsTheCommandAndKeepsItsStart) {
  // 32 × 1024 × 1024 bytes.
  constexpr size_t kLimit = 33554432;
  auto env = started({.WorkingDir = dir.path()});
  struct Case {
    std::string script;
    size_t out, err;
    std::string error;
  };
  // With exec the endless writer replaces the shell and is the direct child, and in the first case
  // the sleeper also holds the output stream open. The second case overflows standard error
  // instead. The third writes exactly the limit, which is still within it and gives no error.
  const std::vector<Case> cases = {
      {"echo first; sleep 30 & echo $! > child.pid; exec yes", kLimit, 0, "output exceeds the limit of 33554432 bytes"},
      {"echo first >&2; exec yes >&2", 0, kLimit, "output exceeds the limit of 33554432 bytes"},
      {"head -c 33554432 /dev/zero", kLimit, 0, ""},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    ExecResult r = sh(*env, c.script);
    // The bound lies below the 30 s sleep, so a run that waited for the sleeper to close the
    // stream would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << c.script;
    EXPECT_EQ(r.Stdout.size(), c.out) << c.script;
    EXPECT_EQ(r.Stderr.size(), c.err) << c.script;
    EXPECT_EQ(r.Err ? r.Err.message() : "", c.error) << c.script;
    if (!c.error.empty()) {
      EXPECT_EQ(r.ExitCode, -1) << c.script;
      // "first\n" is six bytes and two times "y\n" four more, so ten bytes show that the beginning
      // was kept and not the end.
      EXPECT_EQ((c.out ? r.Stdout : r.Stderr).substr(0, 10), "first\ny\ny\n") << c.script;
    }
  }
  // The command's group ended with it.
  auto pidText = fs::readFile(dir.file("child.pid"));
  ASSERT_TRUE(pidText.ok());
  const pid_t sleeper = std::stoi(*pidText);
  for (int i = 0; i < 200 && running(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(sleeper));
}

TEST_F(ProcessTEETest, LongerThanTheMaximumDropsTheOutput) {
  auto env = started();
  SecurityPolicy policy;
  policy.MaxExecutionTime = 50ms;
  ASSERT_FALSE(env->SetSecurityPolicy(policy));
  // The command needs at least 200 ms against a maximum of 50 ms. Unlike the execution timeout
  // above, which keeps the early output, this limit returns empty output and exit code 1.
  ExecResult r = env->ExecuteWithContext(Context::background(), "sh", {"-c", "echo hidden; sleep 0.2"});
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.ExitCode, 1);
  // The measured time varies from run to run, so only the text around it is compared.
  const std::string msg = r.Err.message();
  EXPECT_TRUE(text::startsWith(msg, "execution time exceeded limit: ")) << msg;
  EXPECT_TRUE(text::endsWith(msg, "ms > 50ms")) << msg;
}

TEST_F(ProcessTEETest, ChildEnvironmentHasNoSecrets) {
  testing::ScopedEnv parent;
  parent.set("JWT_SECRET", "jwt-value");
  parent.set("CEREBRAS_API_KEY", "key-value");
  parent.set("ORVANE_TEST_SHARED", "parent");
  // The same name is set in the parent and in the configuration, to show that the configured value
  // replaces the inherited one and does not appear beside it.
  auto env = started({.Env = {{"ORVANE_TEST_SHARED", "configured"}, {"ORVANE_TEST_EXTRA", "1"}}});
  ExecResult r = env->Execute("env", {});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stdout.find("jwt-value"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("CEREBRAS_API_KEY"), std::string::npos);
  // The line breaks on both sides make this match a whole line of the listing, not part of a
  // longer name or value.
  EXPECT_NE(r.Stdout.find("\nORVANE_TEST_SHARED=configured\n"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("ORVANE_TEST_SHARED=parent"), std::string::npos);
  EXPECT_NE(r.Stdout.find("\nORVANE_TEST_EXTRA=1\n"), std::string::npos);
  EXPECT_NE(r.Stdout.find("PATH="), std::string::npos);  // the rest of the environment
}

// Configured variables that would set a loader or interpreter setting keep the command from
// running.
TEST_F(ProcessTEETest, ConfiguredLoaderSettingsAreRefused) {
  testing::TempDir dir;
  const std::string marker = dir.file("ran");
  // The lower-case entry shows that letter case does not get a name through. The last name carries
  // its own equals sign: joined with its value it would read NODE_OPTIONS=--require=/tmp/evil and
  // set NODE_OPTIONS.
  for (const char* name : {"LD_PRELOAD", "ld_library_path", "PATH", "BASH_ENV", "NODE_OPTIONS=--require"}) {
    // Starting still succeeds with such a configuration; the refusal comes with each command. The
    // harmless first variable shows that the whole list is searched and the offending name is the
    // one reported.
    auto env = started({.Env = {{"ORVANE_TEST_FINE", "1"}, {name, "/tmp/evil"}}});
    ExecResult r = env->Execute("sh", {"-c", "touch " + marker});
    EXPECT_EQ(r.ExitCode, 1) << name;
    EXPECT_EQ(r.Err.message(), std::string("environment variable not allowed: ") + name);
    EXPECT_FALSE(std::filesystem::exists(marker)) << name;
  }
}

TEST_F(ProcessTEETest, WorkingFolderAndPolicyCheckAtStart) {
  // None of the three folders exists yet, so the start has to create the parents too.
  const std::string made = dir.file("a/b/work");
  auto env = NewProcessTEE({.WorkingDir = made});
  ASSERT_FALSE(env->Start());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(env->Execute("pwd", {}).Stdout, made + "\n");

  // 0711 differs from the 0750 given to new folders, so a start that reset the permissions would
  // be noticed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_FALSE(NewProcessTEE({.WorkingDir = dir.path()})->Start());
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // an existing folder keeps its permissions

  ASSERT_FALSE(fs::writeFile(dir.file("plain"), "x"));
  EXPECT_EQ(NewProcessTEE({.WorkingDir = dir.file("plain")})->Start().message(),
            "failed to create working directory: mkdir " + dir.file("plain") + ": not a directory");

  TEEConfig both;
  // The lists name node and python in opposite orders. The error names python, which comes first
  // in the allowed list, so the search follows that list and stops at its first conflict.
  both.Policy.AllowedCommands = std::vector<std::string>{"ls", "python", "node"};
  both.Policy.BlockedCommands = std::vector<std::string>{"node", "python"};
  auto conflicting = NewProcessTEE(both);
  EXPECT_EQ(conflicting->Start().message(),
            "security policy validation failed: command 'python' cannot be both allowed and blocked");
  EXPECT_EQ(conflicting->Execute("ls", {}).Err.message(), "TEE is not running");

  // Within this test the name hides the helper function that looks up a process.
  auto running = started();
  SecurityPolicy negative;
  negative.MaxExecutionTime = -1s;
  ASSERT_FALSE(running->SetSecurityPolicy(negative));  // checked only by a start
  ASSERT_FALSE(running->Stop());
  EXPECT_EQ(running->Start().message(), "security policy validation failed: max execution time must be positive");
}

TEST_F(ProcessTEETest, SamplesTheLastChildThenTheHost) {
  auto env = started({.WorkingDir = dir.path()});
  ExecResult r = env->Execute("echo", {"x"});
  // The child has to have run and ended by now, since the first sample below looks for its process
  // id and must not find it.
  ASSERT_FALSE(r.Err);
  ResourceUsage u;
  ::testing::internal::CaptureStderr();
  // A vanished child is only a warning: the call succeeds and fills in figures for the host. They
  // depend on the machine, so they are checked for being above zero or one.
  Error err = env->GetResourceUsage(u);
  std::string first = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(first.find("Warning: failed to get process info (PID "), std::string::npos) << first;
  EXPECT_NE(first.find("): process does not exist"), std::string::npos) << first;
  EXPECT_GT(u.MemoryMB, 0);
  EXPECT_GT(u.Processes, 1);  // the host's process count
  EXPECT_GT(u.DiskUsageMB, 0);
  EXPECT_FALSE(u.Timestamp.isZero());

  ::testing::internal::CaptureStderr();
  // The second sample writes no warning, so the ended child is not looked up again.
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Nothing was configured except the folder, so the limits reported here are the defaults.
  // Durations are in nanoseconds: 30 s for the timeout and 60 s for the policy maximum.
  AnyMap info = env->GetInfo();
  EXPECT_EQ(info["type"], "process");
  EXPECT_EQ(info["isRunning"], true);
  EXPECT_EQ(info["workingDir"], dir.path());
  EXPECT_EQ(info["resourceLimits"]["memory_mb"], 512);
  EXPECT_EQ(info["resourceLimits"]["execution_timeout"], 30000000000LL);
  EXPECT_EQ(info["resourceLimits"]["disk_alert_threshold"], 0.7);
  EXPECT_EQ(info["securityPolicy"]["max_execution_time"], 60000000000LL);
}

}  // namespace
}  // namespace orvane::zelvix
