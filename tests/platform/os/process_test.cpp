/*
 * Runs real children through `runProcess` and `ChildProcess` and checks what comes back: status
 * texts, captured streams, environment, working folder, start errors and deadlines. Scripts are
 * turned into options by `shell`, and a test then changes those options to pick the behaviour it
 * is after. Children that must be ended early would sleep for 30 seconds or print without end, and
 * the time taken is held against a much shorter bound, so a runner that merely waits fails. Some
 * tests change this process's own environment, signals or folder because children inherit them.
 */
#include "platform/os/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_helpers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using testing::processGone;
using testing::shell;

// The stream is a temporary, so it is flushed and closed at the end of its statement. That matters
// for scripts: Linux refuses to execute a file that is still open for writing. The mode is set by
// chmod rather than at creation, so the umask does not alter it.
void writeFile(const std::string& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
}

// A child ended by a signal has no exit code: `exited` is false and `exitCode` gives -1, which
// also keeps `success` false. `$$` is the shell's own pid, so the script signals the very process
// the runner waits for.
TEST(Process, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool exited;
    int code;
  } cases[] = {
      {"exit 0", "exit status 0", true, 0},
      {"exit 3", "exit status 3", true, 3},
      {"kill -TERM $$", "signal: terminated", false, -1},
      {"kill -KILL $$", "signal: killed", false, -1},
  };
  for (const auto& c : cases) {
    auto res = runProcess(Context::background(), shell(c.script));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->statusText(), c.text) << c.script;
    EXPECT_EQ(res->exited(), c.exited) << c.script;
    EXPECT_EQ(res->exitCode(), c.code) << c.script;
    EXPECT_EQ(res->success(), c.code == 0) << c.script;
  }
}

TEST(Process, CapturesLargeOutputOnBothStreamsWhileFeedingInput) {
  // Standard error is filled first and input is echoed back while still being written: a
  // runner that reads the streams one after another, or writes all input before reading,
  // blocks forever on full pipes.
  std::string input(3 << 20, 'i');
  // Marks at uneven distances make lost, doubled or swapped chunks visible in otherwise uniform
  // input. The step is 3 more than 4096, so the marks drift against page-sized chunks: offset 0
  // holds 'a' and offset 4099 holds 'r' (4099 % 26 = 17).
  for (size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
  // `cat` starts only after the 2000000 bytes of standard error are written, so until the runner
  // has drained those nobody reads the 3 MiB of input.
  auto opts = shell("head -c 2000000 /dev/zero | tr '\\0' e >&2; cat");
  opts.stdinData = input;
  auto res = runProcess(Context::background(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(res->success());
  EXPECT_EQ(res->err.size(), 2000000u);
  EXPECT_EQ(res->err.find_first_not_of('e'), std::string::npos);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(res->out == input);
}

TEST(Process, ChildThatStopsReadingInputIsNotAnError) {
  auto opts = shell("head -c 10; exit 0");
  // 4 MiB is far more than a pipe holds, so the runner is still writing when the child ends. The
  // write then fails with EPIPE, which must neither become the run's error nor, through SIGPIPE,
  // end the test program.
  opts.stdinData = std::string(4 << 20, 'x');
  auto res = runProcess(Context::background(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->statusText(), "exit status 0");
  EXPECT_EQ(res->out, "xxxxxxxxxx");
}

// The same for a child that ends with its parent, whose exec failure comes back from the
// guard's side of the fork.
TEST(Process, StartFailures) {
  testing::TempDir dir;
  // A program the kernel refuses to run.
  writeFile(dir.file("script"), "#!/nowhere/interpreter\n", 0755);
  // A bare name is searched on PATH and fails as "not found"; a name with a slash goes straight to
  // the exec call and gives the system's error. The script does exist, but the kernel answers
  // ENOENT for its missing interpreter, so the message names the script. A bad folder must be
  // reported as a chdir failure, not blamed on the program.
  struct Case {
    ProcessOptions opts;
    std::string message;
  } cases[] = {
      {{.argv = {"orvane-no-such-program"}}, "exec: \"orvane-no-such-program\": executable file not found in $PATH"},
      {{.argv = {dir.file("missing")}}, "fork/exec " + dir.file("missing") + ": no such file or directory"},
      {{.argv = {dir.file("script")}}, "fork/exec " + dir.file("script") + ": no such file or directory"},
      {{.argv = {"/bin/sh", "-c", "true"}, .dir = dir.file("nowhere")},
       "chdir " + dir.file("nowhere") + ": no such file or directory"},
      {{.argv = {}}, "exec: no command"},
  };
  for (bool guarded : {false, true}) {
    // Taken by value, because `endWithParent` is set on the copy and the table serves both rounds.
    for (auto c : cases) {
      c.opts.endWithParent = guarded;
      auto res = runProcess(Context::background(), c.opts);
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().message(), c.message) << "guarded " << guarded;
    }
  }
}

TEST(Process, LookPath) {
  testing::TempDir dir;
  writeFile(dir.file("tool"), "#!/bin/sh\necho tool\n", 0755);
  writeFile(dir.file("plain"), "not a program", 0644);
  ::mkdir(dir.file("folder").c_str(), 0755);

  testing::ScopedEnv env;
  // The first entry is an empty folder, so finding `tool` shows that the search goes on to later
  // entries.
  env.set("PATH", dir.path() + "/folder:" + dir.path() + ":/bin");
  EXPECT_EQ(lookPath("tool").valueOr(""), dir.file("tool"));
  EXPECT_EQ(lookPath("sh").valueOr(""), "/bin/sh");
  // On a PATH search a file without execute permission is passed over, and the result is "not
  // found". Given as a path, the same file is the only candidate, so the lookup below says
  // "permission denied".
  EXPECT_EQ(lookPath("plain").error().message(), "exec: \"plain\": executable file not found in $PATH");
  EXPECT_EQ(lookPath("").error().message(), "exec: \"\": executable file not found in $PATH");
  EXPECT_EQ(lookPath(dir.file("plain")).error().message(), "exec: \"" + dir.file("plain") + "\": permission denied");
  EXPECT_EQ(lookPath(dir.file("none")).error().message(),
            "exec: \"" + dir.file("none") + "\": stat " + dir.file("none") + ": no such file or directory");

  // A program reached only through a relative PATH entry is not run.
  env.set("PATH", ".");
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the lookup,
  // before the result is checked. With PATH set to "." the tool is there and executable; the
  // refusal comes from how it was found.
  std::filesystem::current_path(dir.path());
  auto res = lookPath("tool");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(res.error().message(), "exec: \"tool\": cannot run executable found relative to current directory");

  // The program found on PATH runs with argv[0] as given.
  env.set("PATH", dir.path() + ":/bin:/usr/bin");
  auto run = runProcess(Context::background(), {.argv = {"tool"}});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->out, "tool\n");
}

TEST(Process, GivenEnvironmentIsTheWholeEnvironment) {
  // Of two values for one name the later wins: A=1, B=2, A=3 with C=4 added gives three lines, and
  // A is 3. Nothing inherited, such as PATH, may appear in the output.
  ProcessOptions opts{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=2", "A=3"}};
  opts.extraEnv = {"C=4"};
  auto res = runProcess(Context::background(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->out, "A=3\nB=2\nC=4\n");
}

TEST(Process, InheritedEnvironmentLessNamedVariables) {
  testing::ScopedEnv env;
  env.set("ORVANE_TEST_KEEP", "kept");
  env.set("ORVANE_TEST_DROP", "secret");
  env.set("ORVANE_TEST_OVER", "old");
  // With `env` left unset the child inherits this process's environment; names in `unsetEnv` are
  // then taken out and `extraEnv` replaces the values of names already there.
  ProcessOptions opts{.argv = {"/usr/bin/env"}};
  opts.unsetEnv = {"ORVANE_TEST_DROP"};
  opts.extraEnv = {"ORVANE_TEST_OVER=new"};
  auto res = runProcess(Context::background(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_NE(res->out.find("\nORVANE_TEST_KEEP=kept\n"), std::string::npos) << res->out;
  EXPECT_NE(res->out.find("ORVANE_TEST_OVER=new\n"), std::string::npos);
  EXPECT_EQ(res->out.find("ORVANE_TEST_OVER=old"), std::string::npos);
  // Looks for the bare name, so a variable left behind with an empty value would be found too.
  EXPECT_EQ(res->out.find("ORVANE_TEST_DROP"), std::string::npos);
  EXPECT_NE(res->out.find("\nPATH="), std::string::npos);
}

TEST(Process, WorkingFolder) {
  testing::TempDir dir;
  auto opts = shell("pwd -P");
  opts.dir = dir.path();
  auto res = runProcess(Context::background(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // `pwd -P` prints the path with symbolic links resolved, so the expected path is made canonical;
  // the temporary folder may itself be reached through a link.
  EXPECT_EQ(res->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Also for a child that ends with its parent (whose group its guard leads).
TEST(Process, DeadlineKillsTheWholeGroupIncludingGrandchild) {
  for (bool guarded : {false, true}) {
    testing::TempDir dir;
    // The background `sleep` inherits the shell's output pipe, and its pid goes to a file so that
    // the test can look for it after the run. `wait` keeps the shell alive until the deadline
    // strikes.
    auto opts = shell("sleep 30 & echo $! > '" + dir.file("pid") + "'; echo started; wait");
    opts.newProcessGroup = !guarded;
    opts.endWithParent = guarded;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto res = runProcess(ctx, opts);
    cancel();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(isError(res.error(), deadlineExceeded()));
    EXPECT_EQ(res.error().message(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The grandchild holds our output pipe; it is gone all the same.
    std::string pidText = testing::readText(dir.file("pid"));
    ASSERT_FALSE(pidText.empty());
    EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(pidText)))) << "guarded " << guarded;
  }
}

TEST(Process, DeadlineReachesChildThatClosedItsOutput) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  // With both streams sent to /dev/null the runner sees end of file at once while the child goes
  // on. It must not take that for the child's end, nor wait for the exit without watching the
  // deadline. The second `exec` makes the sleeper the runner's direct child.
  auto res = runProcess(ctx, shell("exec >/dev/null 2>&1; exec sleep 30"));
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(isError(res.error(), deadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, CancellationEndsChildWithoutPipes) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Without output pipes there is no stream activity to wake the runner, so the cancellation has
  // to reach it while it waits for the exit alone.
  ProcessOptions opts{.argv = {"sleep", "30"}, .captureOutput = false};
  auto start = std::chrono::steady_clock::now();
  auto res = runProcess(ctx, opts);
  // Joined before the first ASSERT: an early return would destroy a joinable thread, which
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(isError(res.error(), contextCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // An ended context starts nothing.
  testing::TempDir dir;
  auto touched = runProcess(ctx, shell("touch '" + dir.file("ran") + "'"));
  EXPECT_TRUE(isError(touched.error(), contextCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));

  ProcessOptions quiet{.argv = {"/bin/sh", "-c", "exit 4"}, .captureOutput = false};
  auto done = runProcess(Context::background(), quiet);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->statusText(), "exit status 4");
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // A parent that blocks SIGTERM and ignores SIGINT must not pass either on.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, oldInt {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &oldInt);

  // Each script exits with 0 if its signal does nothing, so an inherited mask or ignored signal
  // would show as "exit status 0" instead of the signal's text.
  auto termRes = runProcess(Context::background(), shell("kill -TERM $$; exit 0"));
  auto intRes = runProcess(Context::background(), shell("kill -INT $$; exit 0"));

  // Both settings are restored before the assertions, since a failing ASSERT returns and would
  // leave them changed for later tests.
  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(termRes.ok());
  ASSERT_TRUE(intRes.ok());
  EXPECT_EQ(termRes->statusText(), "signal: terminated");
  EXPECT_EQ(intRes->statusText(), "signal: interrupt");
}

TEST(Process, ChildProcessWithPipesAndSignals) {
  auto child = ChildProcess::start({.argv = {"cat"}}, {.in = true, .out = true});
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto& c = **child;
  ASSERT_FALSE(c.writeStdin(Context::background(), "ping"));
  // `cat` ends only at end of file on its input. Without this close the read loop below would
  // block forever.
  c.closeStdin();
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(c.stdoutFd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "ping");
  auto res = c.wait();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->statusText(), "exit status 0");
  // The child has been reaped by `wait`, so `poll` must answer from the status already collected.
  EXPECT_EQ(c.poll(), std::optional<int>(0));

  auto sleeper = ChildProcess::start({.argv = {"sleep", "30"}, .newProcessGroup = true}, {});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_EQ((*sleeper)->poll(), std::nullopt);
  EXPECT_EQ(::getpgid((*sleeper)->pid()), (*sleeper)->pid());
  (*sleeper)->signal(SIGTERM);
  EXPECT_EQ((*sleeper)->wait()->statusText(), "signal: terminated");

  // Dropping a running child kills and reaps it.
  pid_t pid = -1;
  {
    auto dropped = ChildProcess::start({.argv = {"sleep", "30"}}, {});
    ASSERT_TRUE(dropped.ok());
    pid = (*dropped)->pid();
  }
  // Signal 0 only asks whether the pid exists. A killed child that nobody reaped is a zombie and
  // still counts as existing, so a failure here shows both the kill and the reaping.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, RunEndsWithItsChildThoughABackgroundJobHoldsThePipes) {
  // The shell ends at once; its background job keeps the output pipes open for 30 s.
  for (bool group : {true, false}) {
    testing::TempDir dir;
    auto opts = shell("sleep 30 & echo $! > '" + dir.file("pid") + "'; echo hi; echo there >&2; exit 5");
    opts.newProcessGroup = group;
    // The deadline is a backstop: a runner that waits for end of file on the pipes comes back
    // after 2 s with an error, not after the job's 30 s.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 2s);
    auto start = std::chrono::steady_clock::now();
    auto res = runProcess(ctx, opts);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_LT(took, 1s) << "group " << group;
    EXPECT_EQ(res->out, "hi\n");
    EXPECT_EQ(res->err, "there\n");
    EXPECT_EQ(res->statusText(), "exit status 5");
    pid_t sleeper = testing::pidIn(dir.file("pid"));
    ASSERT_GT(sleeper, 0);
    if (group) {
      EXPECT_TRUE(processGone(sleeper));  // a job of its own group ends with its leader
    } else {
      ::kill(sleeper, SIGKILL);  // without a group of its own it is not the run's to end
    }
  }
}

TEST(Process, OutputBeyondTheLimitFailsTheRunAndEndsTheChild) {
  struct Case {
    // `exec` puts `yes` in the shell's place, so ending the child ends the writer itself.
    std::string script;
    std::string stream;
  } cases[] = {{"exec yes", "standard output"}, {"exec yes >&2", "standard error"}};
  for (const auto& c : cases) {
    auto opts = shell(c.script);
    opts.maxOutput = 1 << 20;
    auto start = std::chrono::steady_clock::now();
    auto res = runProcess(Context::background(), opts);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(isError(res.error(), outputLimitExceeded()));
    EXPECT_EQ(res.error().message(), "/bin/sh: " + c.stream + " exceeds the limit of 1048576 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Up to the limit is fine.
  auto exact = shell("head -c 1048576 /dev/zero");
  // The output is exactly 1048576 bytes, equal to the limit; one byte more would be needed to
  // fail.
  exact.maxOutput = 1 << 20;
  auto res = runProcess(Context::background(), exact);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->out.size(), 1u << 20);
}

// Kept at the limit: the child ends as before, and the run answers with what came first.
TEST(Process, OutputKeptAtTheLimitEndsTheChildAndKeepsItsStart) {
  // `out` and `err` are exact sizes after the cut. In the first row "start\n" takes 6 of the
  // 1048576 bytes and the output of `yes` fills the rest; the third row reaches the limit without
  // passing it, so it is not marked limited and ends by itself.
  struct Case {
    std::string script;
    bool limited;
    size_t out, err;
    std::string head;  // what the kept stream starts with
  } cases[] = {{"echo start; exec yes", true, 1 << 20, 0, "start\ny\n"},
               {"echo err >&2; exec yes >&2", true, 0, 1 << 20, "err\ny\n"},
               {"head -c 1048576 /dev/zero", false, 1 << 20, 0, std::string(4, '\0')},
               {"echo hi; exit 4", false, 3, 0, "hi\n"}};
  for (const auto& c : cases) {
    auto opts = shell(c.script);
    opts.maxOutput = 1 << 20;
    opts.keepOutputAtLimit = true;
    auto start = std::chrono::steady_clock::now();
    auto res = runProcess(Context::background(), opts);
    ASSERT_TRUE(res.ok()) << c.script << ": " << res.error().message();
    EXPECT_EQ(res->outputLimited, c.limited) << c.script;
    EXPECT_EQ(res->out.size(), c.out) << c.script;
    EXPECT_EQ(res->err.size(), c.err) << c.script;
    EXPECT_EQ((c.out ? res->out : res->err).substr(0, c.head.size()), c.head) << c.script;
    // The size 3 picks out the "hi\n" row, which exits with 4; the limited rows are killed and the
    // remaining one exits with 0.
    EXPECT_EQ(res->statusText(), c.limited ? "signal: killed" : c.out == 3 ? "exit status 4" : "exit status 0") << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(outputLimitText(33554432), "output exceeds the limit of 33554432 bytes");
}

}  // namespace
}  // namespace orvane
