#include "platform/os/signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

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

}  // namespace
}  // namespace orvane
