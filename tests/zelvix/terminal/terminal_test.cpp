// Pseudo-terminal sessions with a real bash.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/host_metrics.h"
#include "support/empty_home.h"
#include "support/scoped_env.h"
#include "zelvix/terminal/terminal.h"

namespace orvane::zelvix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TerminalTest : public ::testing::Test {
 protected:
  std::string open(int rows = 24, int cols = 80) {
    auto s = terminals.NewTerminalSession(nullptr, rows, cols);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? (*s)->ID : "";
  }
  // Reads until the output gathered holds `needle` after `after` (the echo of a typed
  // line), or 10 seconds pass.
  std::string readUntil(const std::string& id, const std::string& needle, const std::string& after = "") {
    std::string got;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      auto chunk = terminals.ReadFromTerminal(id);
      EXPECT_TRUE(chunk.ok());
      got += chunk.valueOr("");
      auto start = got.find(after);
      if (start != std::string::npos && got.find(needle, start + after.size()) != std::string::npos) return got;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << needle << " in " << got;
    return got;
  }
  // Reads until nothing new has come for 200 ms.
  std::string drain(const std::string& id) {
    std::string got;
    for (auto quiet = Clock::now() + 200ms; Clock::now() < quiet;) {
      std::string chunk = terminals.ReadFromTerminal(id).valueOr("");
      if (!chunk.empty()) quiet = Clock::now() + 200ms;
      got += chunk;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  void write(const std::string& id, const std::string& data) {
    Error err = terminals.WriteToTerminal(id, data);
    EXPECT_FALSE(err) << err.message();
  }

  testing::EmptyHome home;  // before the terminals: their shells go first
  TerminalManager terminals;
};

TEST_F(TerminalTest, EchoRoundTripWithTheTerminalType) {
  testing::ScopedEnv env;
  env.set("TERM", "dumb");
  env.set("JWT_SECRET", "terminal-secret");
  EXPECT_TRUE(terminals.ListTerminalSessions().empty());
  const std::string id = open(24, 80);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(terminals.ListTerminalSessions(), std::vector<std::string>{id});
  auto session = terminals.GetTerminalSession(id);
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE((*session)->active());

  write(id, "echo hi\n");
  readUntil(id, "hi\r\n", "echo hi\r\n");
  write(id, "echo T=$TERM S=${JWT_SECRET:-none}\n");
  readUntil(id, "T=xterm-256color S=none");

  // Each byte once: after the output has been taken, a read finds nothing.
  drain(id);
  EXPECT_EQ(terminals.ReadFromTerminal(id).valueOr("x"), "");
  EXPECT_EQ(terminals.ReadFromTerminal(id).valueOr("x"), "");
}

TEST_F(TerminalTest, ResizeReachesTheShellAndItsForegroundJob) {
  const std::string id = open(24, 80);
  write(id, "stty size\n");
  readUntil(id, "24 80");
  ASSERT_FALSE(terminals.ResizeTerminal(id, 40, 100));
  write(id, "stty size\n");
  readUntil(id, "40 100");
  EXPECT_EQ((*terminals.GetTerminalSession(id))->rows(), 40);

  // The foreground job gets SIGWINCH and sees the new size.
  write(id, "sh -c 'trap \"echo WIN; stty size; exit 0\" WINCH; echo RE\"\"ADY; while :; do sleep 0.05; done'\n");
  readUntil(id, "READY");
  ASSERT_FALSE(terminals.ResizeTerminal(id, 30, 90));
  std::string out = readUntil(id, "30 90");
  EXPECT_NE(out.find("WIN"), std::string::npos);
}

TEST_F(TerminalTest, FullChannelMissesChunksButTheBufferKeepsAll) {
  const std::string id = open();
  auto channel = terminals.GetTerminalOutput(id);
  ASSERT_TRUE(channel.ok());
  write(id, "head -c 300000 /dev/zero | tr '\\000' '\\161'; echo; echo DO\"\"NE\n");
  std::string out = readUntil(id, "DONE");
  EXPECT_EQ(std::count(out.begin(), out.end(), 'q'), 300000);
  EXPECT_EQ((*channel)->size(), TerminalSession::kChannelChunks);
  EXPECT_FALSE((*channel)->closed());
  auto first = (*channel)->receive(Context::background());
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(first->size(), TerminalSession::kChunkBytes);
}

TEST_F(TerminalTest, UnreadOutputIsBoundedAndNothingIsLost) {
  const std::string id = open();
  const size_t total = TerminalSession::kMaxUnread + (1u << 20);
  write(id, "head -c " + std::to_string(total) + " /dev/zero | tr '\\000' '\\161'; echo; echo DO\"\"NE\n");
  // Without a reader the buffer fills to its bound and the shell waits.
  auto session = *terminals.GetTerminalSession(id);
  size_t last = 0;
  for (auto quiet = Clock::now() + 500ms, until = Clock::now() + 15s; Clock::now() < quiet && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    size_t now = session->unreadBytes();
    if (now != last || now < TerminalSession::kMaxUnread) quiet = Clock::now() + 500ms;
    last = now;
  }
  EXPECT_GE(last, TerminalSession::kMaxUnread);
  EXPECT_LE(last, TerminalSession::kMaxUnread + TerminalSession::kChunkBytes);
  auto held = terminals.ReadFromTerminal(id);
  ASSERT_TRUE(held.ok());
  EXPECT_GE(held->size(), TerminalSession::kMaxUnread);
  EXPECT_LT(held->size(), TerminalSession::kMaxUnread + TerminalSession::kChunkBytes + 1);
  std::string rest = readUntil(id, "DONE");
  EXPECT_EQ(static_cast<size_t>(std::count(held->begin(), held->end(), 'q') + std::count(rest.begin(), rest.end(), 'q')),
            total);
}

TEST_F(TerminalTest, CloseWhileTheReaderWaits) {
  const std::string id = open();
  write(id, "echo up\n");
  readUntil(id, "up\r\n", "echo up\r\n");
  auto session = terminals.GetTerminalSession(id);
  ASSERT_TRUE(session.ok());
  const pid_t shell = (*session)->shellPid();
  auto channel = *terminals.GetTerminalOutput(id);

  const auto began = Clock::now();
  ASSERT_FALSE(terminals.CloseTerminalSession(id));
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_FALSE((*session)->active());
  EXPECT_FALSE(hostmetrics::processExists(shell));
  EXPECT_TRUE(channel->closed());
  while (channel->receive(Context::background())) {
  }
  EXPECT_EQ(terminals.CloseTerminalSession(id).message(), "terminal session not found: " + id);
  EXPECT_EQ(terminals.WriteToTerminal(id, "x").message(), "terminal session not found: " + id);
  EXPECT_EQ(terminals.ReadFromTerminal(id).error().message(), "terminal session not found: " + id);
  EXPECT_EQ(terminals.ResizeTerminal(id, 1, 1).message(), "terminal session not found: " + id);
  EXPECT_TRUE(terminals.ListTerminalSessions().empty());
}

TEST_F(TerminalTest, ShellThatEndsByItself) {
  const std::string id = open();
  auto channel = *terminals.GetTerminalOutput(id);
  ::testing::internal::CaptureStdout();
  write(id, "exit\n");
  // The reader meets the end of the terminal and closes the channel.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  while (channel->receive(ctx)) {
  }
  cancel();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(channel->closed());
  EXPECT_NE(printed.find("Error reading from PTY: read /dev/ptmx: input/output error"), std::string::npos) << printed;
  // Still registered until closed.
  EXPECT_EQ(terminals.ListTerminalSessions().size(), 1u);
  EXPECT_FALSE(terminals.CloseTerminalSession(id));
}

// A shell that ends is reaped at once (no zombie waits for the session's close), also while
// a job it left behind still holds the terminal open.
TEST_F(TerminalTest, AnEndedShellIsReapedAtOnce) {
  for (const std::string& ending : {std::string("exit\n"), std::string("sleep 5 & disown; exit\n")}) {
    const std::string id = open();
    auto session = terminals.GetTerminalSession(id);
    ASSERT_TRUE(session.ok());
    const pid_t shell = (*session)->shellPid();
    write(id, "echo up\n");
    readUntil(id, "up\r\n", "echo up\r\n");
    write(id, ending);
    const auto until = Clock::now() + 5s;
    while (hostmetrics::processExists(shell) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // A zombie keeps its /proc entry: gone means reaped.
    EXPECT_FALSE(hostmetrics::processExists(shell)) << ending;
    EXPECT_EQ(terminals.ListTerminalSessions().size(), 1u);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(terminals.CloseTerminalSession(id));
    (void)::testing::internal::GetCapturedStdout();
  }
}

// The children of this process, from every thread's list.
std::vector<std::string> children() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

TEST_F(TerminalTest, AStartThatRunsOutOfDescriptorsLeavesNothing) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitized build (AddressSanitizer with UndefinedBehaviorSanitizer) checks dynamic
  // types by reading memory through a pipe of its own: with no descriptor left it cannot open
  // one and reports a fault in sound code.
  GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
  // One start and close first, so that whatever the manager keeps open for good is open.
  EXPECT_FALSE(terminals.CloseTerminalSession(open()));
  // The lowest free descriptor: a limit there makes the next open fail.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto before = children();
  bool failedAtTheTerminal = false;
  // Room for no descriptor fails at the terminal, for one at its other side; with more room
  // a start succeeds at last.
  bool started = false;
  for (int room = 0; room <= 8 && !started; ++room) {
    SCOPED_TRACE("room for " + std::to_string(room));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest + room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto s = terminals.NewTerminalSession(nullptr, 24, 80);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (s.ok()) {
      started = true;
      EXPECT_GE(room, 2);
      EXPECT_FALSE(terminals.CloseTerminalSession((*s)->ID));
      continue;
    }
    const std::string msg = s.error().message();
    EXPECT_EQ(msg.rfind("failed to start PTY: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("too many open files"), std::string::npos) << msg;
    failedAtTheTerminal = failedAtTheTerminal || msg == "failed to start PTY: open /dev/ptmx: too many open files";
    EXPECT_TRUE(terminals.ListTerminalSessions().empty());
  }
  EXPECT_TRUE(failedAtTheTerminal);
  EXPECT_TRUE(started);
  // No shell was left running, and no descriptor was left open.
  for (auto until = Clock::now() + 10s; children() != before && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(children(), before);
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, lowest);
}

}  // namespace
}  // namespace orvane::zelvix
