// Children that end with the program (`endWithParent`): they run as plain children do
// (status, streams, folder, signals; start failures and deadlines are tested with the plain
// ones in process_test.cpp), and when the program is killed outright the child and everything it
// started are gone with it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_helpers.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using testing::pidIn;
using testing::shell;

ProcessOptions guarded(ProcessOptions o) {
  o.endWithParent = true;
  return o;
}

// True once `pid` no longer runs (zombies count as gone); waits up to `limit`.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// What a guarded child shows of its run is what the same child shows unguarded.
TEST(GuardedChild, RunsAsAPlainChildDoes) {
  testing::TempDir dir;
  ProcessOptions fed = shell("cat; echo done >&2; exit 3");
  fed.stdinData = std::string(1 << 20, 'x');
  ProcessOptions inFolder = shell("pwd -P; ls /proc/self/fd");
  inFolder.dir = dir.path();
  const ProcessOptions cases[] = {
      shell("exit 0"),
      shell("exit 7"),
      shell("kill -TERM $$"),
      shell("kill -KILL $$"),
      shell("echo out; echo err >&2"),
      fed,
      inFolder,  // also: no descriptor of ours beyond the three streams
      shell("grep -E '^SigBlk' /proc/self/status"),
  };
  for (const auto& c : cases) {
    ProcessOptions plain = c;
    plain.newProcessGroup = true;
    auto expected = runProcess(Context::background(), plain);
    auto got = runProcess(Context::background(), guarded(c));
    const std::string what = c.argv.back();
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().message();
    EXPECT_EQ(got->statusText(), expected->statusText()) << what;
    EXPECT_EQ(got->out, expected->out) << what;
    EXPECT_EQ(got->err, expected->err) << what;
  }
  // No signal ignored (not even the C library's own, which posix_spawn leaves as they are).
  auto ignoring = runProcess(Context::background(), guarded(shell("grep -E '^SigIgn' /proc/self/status")));
  ASSERT_TRUE(ignoring.ok());
  EXPECT_EQ(ignoring->out, "SigIgn:\t0000000000000000\n");
  auto grouped = runProcess(Context::background(), guarded(shell(
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$(cut -d' ' -f5 /proc/$PPID/stat)\" ] && echo one group")));
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(grouped->out, "one group\n") << "the child runs in its guard's group";
}

// The program is killed with SIGKILL while its child runs: the guarded child and its own
// child end at once; an unguarded one in a group of its own runs on.
TEST(GuardedChild, EndsWhenTheProgramIsKilled) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (bool guard : {true, false}) {
    testing::TempDir dir;
    const std::string child = dir.file("child"), grandchild = dir.file("grandchild");
    auto program = [&] {
      ProcessOptions opts = shell("sleep 60 & echo $! > '" + grandchild + "'; echo $$ > '" + child + "'; kill -9 " +
                                  std::to_string(::getpid()) + "; wait");
      opts.newProcessGroup = true;
      opts.endWithParent = guard;
      (void)runProcess(Context::background(), opts);
      std::_Exit(0);  // not reached: the child kills this process
    };
    EXPECT_EXIT(program(), ::testing::KilledBySignal(SIGKILL), "") << "guard " << guard;
    const pid_t c = pidIn(child), g = pidIn(grandchild);
    ASSERT_GT(c, 0);
    ASSERT_GT(g, 0);
    if (guard) {
      EXPECT_TRUE(goneWithin(c, 10s)) << "the child outlived its program";
      EXPECT_TRUE(goneWithin(g, 10s)) << "the child's own child outlived the program";
    } else {
      // Nothing ends these but us.
      EXPECT_FALSE(goneWithin(g, 0ms));
      ::kill(-c, SIGKILL);
      EXPECT_TRUE(goneWithin(g, 10s));
    }
  }
}

}  // namespace
}  // namespace orvane
