#include "platform/os/signals.h"
#include "platform/os/process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane {
namespace {

TEST(NotifyQueueTest, HoldsOneValue) {
  NotifyQueue q;
  EXPECT_FALSE(q.tryReceive());
  EXPECT_TRUE(q.trySend());
  EXPECT_FALSE(q.trySend());  // the slot is full: dropped without waiting
  EXPECT_TRUE(q.tryReceive());
  EXPECT_FALSE(q.tryReceive());
  EXPECT_TRUE(q.trySend());
}

TEST(SignalQueueTest, SignalsAreQueuedInsteadOfActing) {
  NotifyQueue q;
  auto signals = SignalQueue::notify({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(signals.ok()) << signals.error().message();
  EXPECT_FALSE(SignalQueue::notify({SIGUSR1}).ok());  // one at a time

  // Sent from another thread: the handler runs wherever it lands, the waiter sees it.
  std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
  int sig = 0;
  EXPECT_EQ(waitFor(q, **signals, &sig), WaitResult::Signal);
  EXPECT_EQ(sig, SIGUSR2);

  std::thread([&q] { q.trySend(); }).join();
  EXPECT_EQ(waitFor(q, **signals), WaitResult::Queue);

  signals->reset();  // default action restored; a new queue may be registered
  auto again = SignalQueue::notify({SIGUSR1});
  ASSERT_TRUE(again.ok());
  ::raise(SIGUSR1);
  EXPECT_EQ(waitFor(q, **again, &sig), WaitResult::Signal);
  EXPECT_EQ(sig, SIGUSR1);
}

// Runs `body` in a forked child and gives its wait status.
template <class Body>
int inChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SignalsTest, BrokenPipeIsAnErrorOnceIgnored) {
  auto writeToClosedPipe = [] {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(1);
    ::close(fds[0]);
    if (::write(fds[1], "x", 1) < 0 && errno == EPIPE) ::_exit(7);
  };
  int status = inChild(writeToClosedPipe);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  status = inChild([&] {
    ignoreBrokenPipes();
    writeToClosedPipe();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(SignalsTest, ForkedChildResetsSignalsBeforeExec) {
  // What this process ignores or blocks does not reach the program a forked child runs.
  for (bool reset : {false, true}) {
    int status = inChild([reset] {
      ignoreBrokenPipes();
      ::signal(SIGTERM, SIG_IGN);
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
      if (reset) resetSignalsForExec();
      ::execl("/bin/sh", "sh", "-c", "kill -TERM $$; kill -USR1 $$; kill -PIPE $$; exit 3", nullptr);
    });
    if (reset) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
  }
}

}  // namespace
}  // namespace orvane
