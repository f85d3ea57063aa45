#include "platform/os/child_reaper.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>

#include "child_helpers.h"
#include "support/thread_count.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> startShell(const std::string& script) {
  auto child = ChildProcess::start(testing::shell(script), ChildProcess::Streams{});
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? std::move(*child) : nullptr;
}

// Has our own child `pid` been reaped (by anyone)? A zombie of ours still counts as not.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Ended children are reaped and reported on the reaper's own named thread, which ends with
// `stop`; an end report may start the next child.
TEST(ChildReaperTest, ReapsEndedChildrenReportsThemAndStopEndsItsThread) {
  const size_t before = testing::threadCount();
  ChildReaper reaper("test-reaper", 10ms);
  EXPECT_EQ(testing::threadCount(), before);  // no thread before the first child

  std::promise<std::pair<std::string, std::string>> first, second;
  auto quick = startShell("exit 3");
  const pid_t quickPid = quick->pid();
  reaper.watch(std::move(quick), [&](const ProcessResult& r) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    first.set_value({r.statusText(), name});
    // What an end report starts is watched like the rest.
    reaper.watch(startShell("kill -TERM $$"), [&](const ProcessResult& r2) { second.set_value({r2.statusText(), ""}); });
  });
  EXPECT_EQ(testing::threadsNamed("test-reaper"), 1u);
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<std::string, std::string>{"exit status 3", "test-reaper"}));
  EXPECT_TRUE(reaped(quickPid));
  auto s = second.get_future();
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(s.get().first, "signal: terminated");

  // Children without a report are reaped too.
  auto silent = startShell("exit 0");
  const pid_t silentPid = silent->pid();
  reaper.watch(std::move(silent));
  for (int i = 0; i < 500 && reaper.watching() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(reaper.watching(), 0u);
  EXPECT_TRUE(reaped(silentPid));

  reaper.stop();
  EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);
}

// A child still running at `stop` is let go: it is never signalled, runs on after the reaper
// is gone, and a child watched after the stop is let go at once.
TEST(ChildReaperTest, StopLetsRunningChildrenGoWithoutSignallingThem) {
  const size_t before = testing::threadCount();
  pid_t longPid = -1, latePid = -1;
  {
    ChildReaper reaper("test-reaper", 10ms);
    auto running = startShell("exec sleep 30");
    longPid = running->pid();
    std::atomic<bool> reported{false};
    reaper.watch(std::move(running), [&](const ProcessResult&) { reported = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reaper.watching(), 1u);
    reaper.stop();
    auto late = startShell("sleep 30");
    latePid = late->pid();
    reaper.watch(std::move(late));
    EXPECT_EQ(reaper.watching(), 0u);
    EXPECT_FALSE(reported);
  }
  EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);
  for (pid_t pid : {longPid, latePid}) {
    const std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos) << pid;
    const std::string state = stat.substr(close + 2, 1);
    // Still running, though every owner is gone: any state but ended ("Z", "X"); a child that has
    // just started may be in "D" while its program is read in.
    EXPECT_TRUE(state != "Z" && state != "X") << pid << " " << state;
    ::kill(pid, SIGKILL);
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);  // still ours to reap: nobody else did
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << pid;  // it ended by our kill, never signalled before
  }
}

}  // namespace
}  // namespace orvane
