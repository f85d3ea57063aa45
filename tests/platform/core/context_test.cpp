/*
 * Exercises a tree of contexts in which an ending, by cancel or by deadline, passes from parent to
 * child and not upwards. The reason is fixed by whichever ending comes first and is read through
 * err(), which is empty while the context is live. Callbacks added with onDone live as long as
 * their Registration handle, and dropping the handle takes them out. The tests also cover the
 * background thread that serves deadlines, value lookup through parents, and cancels racing with
 * registrations.
 */
#include "platform/core/context.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/thread_count.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.remaining().has_value());
  // An empty error from sleepFor means the full time passed without the context ending.
  EXPECT_FALSE(bg.sleepFor(1ms));
  bool ran = false;
  auto reg = bg.onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsItAndItsChildrenNotItsParent) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // The value layer between child and grandchild has no cancel of its own, so the cancel below has
  // to pass through it.
  auto [grandchild, cancelGrandchild] = Context::withCancel(Context::withValue(child, "k", 1));
  EXPECT_FALSE(grandchild.err());

  cancelChild();
  EXPECT_TRUE(isError(child.err(), contextCanceled()));
  EXPECT_EQ(child.err().message(), "context canceled");
  EXPECT_TRUE(isError(grandchild.err(), contextCanceled()));
  EXPECT_FALSE(parent.err());

  cancelChild();  // a second cancel changes nothing
  EXPECT_TRUE(isError(child.err(), contextCanceled()));
  cancelParent();
  EXPECT_TRUE(parent.done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_TRUE(isError(child.err(), contextCanceled()));
  // The parent's reason is taken over, so the result is a cancel even though this context was
  // given a timeout.
  auto [timed, cancelTimed] = Context::withTimeout(parent, 1h);
  EXPECT_TRUE(isError(timed.err(), contextCanceled()));
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // Some time has passed since creation, so 30 ms is an upper bound and not an exact value.
  EXPECT_LE(*ctx.remaining(), 30ms);
  ctx.waitUntilDone();
  EXPECT_TRUE(isError(ctx.err(), deadlineExceeded()));
  EXPECT_FALSE(isError(ctx.err(), contextCanceled()));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
  // Once the deadline is past, the remaining time stops at zero and does not go negative.
  EXPECT_EQ(*ctx.remaining(), Context::Clock::duration::zero());
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(isError(ctx.err(), deadlineExceeded()));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  // Read straight after creation, with no wait: the context must not depend on a timer to notice
  // that its deadline has passed.
  EXPECT_TRUE(isError(ctx.err(), deadlineExceeded()));
}

TEST(Context, ParentDeadlinePropagatesAndEarliestWins) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 40ms);
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  // The child asked for 1 h, but its parent's 40 ms deadline is earlier and replaces it. The same
  // holds one level further down for the 10 min request.
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto [inner, cancelInner] = Context::withTimeout(child, 10min);
  EXPECT_EQ(inner.deadline(), parent.deadline());
  inner.waitUntilDone();
  EXPECT_TRUE(isError(inner.err(), deadlineExceeded()));
  EXPECT_TRUE(isError(child.err(), deadlineExceeded()));
}

TEST(Context, ManyEndedOrDroppedTimeoutsLeaveTheTimerWorking) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  // Leaves 2500 cancelled and 2500 merely dropped contexts behind, all with deadlines one hour
  // away.
  for (int i = 0; i < 5000; ++i) {
    auto [ctx, cancel] = Context::withTimeout(parent, 1h);
    if (i % 2) cancel();  // the other half is just dropped
  }
  // This 10 ms deadline is added after thousands of later ones and still has to fire on time.
  auto [outer, cancelOuter] = Context::withTimeout(parent, 10ms);
  auto [inner, cancelInner] = Context::withTimeout(outer, 1h);  // ends with its parent
  inner.waitUntilDone();
  EXPECT_TRUE(isError(inner.err(), deadlineExceeded()));
  EXPECT_FALSE(parent.err());
}

// The deadline thread runs while some deadline is pending and ends when none is, whether the
// last one passed, was cancelled or its context was dropped; a later deadline starts it again.
TEST(Context, TheDeadlineThreadRunsOnlyWhileADeadlineIsPending) {
  const size_t before = testing::threadCount();
  // The baseline must not include a deadline thread, or the waits below could succeed while one is
  // still running.
  ASSERT_EQ(testing::threadsNamed("ctx-deadline"), 0u);
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 1h);
    EXPECT_EQ(testing::threadsNamed("ctx-deadline"), 1u);
    auto [second, cancelSecond] = Context::withTimeout(Context::background(), 1h);
    EXPECT_EQ(testing::threadsNamed("ctx-deadline"), 1u);  // one thread serves them all
    cancel();
    EXPECT_EQ(testing::threadsNamed("ctx-deadline"), 1u);  // the second still waits
    cancelSecond();
    // The thread may need a moment to exit after the last cancel, so the count is awaited with a
    // limit of 5 s.
    EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);
  }
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
    EXPECT_EQ(testing::threadsNamed("ctx-deadline"), 1u);
    ctx.waitUntilDone();
    EXPECT_TRUE(isError(ctx.err(), deadlineExceeded()));
    EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);  // the last deadline passed
  }
  {
    // Only the context is kept from the pair; the cancel function dies with the temporary at the
    // end of this statement.
    auto ctx = Context::withTimeout(Context::background(), 1h).first;  // the cancel is dropped
    EXPECT_EQ(testing::threadsNamed("ctx-deadline"), 1u);
    ctx = Context();  // and so is the context: its entry goes with it
    EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);
  }
  // Started again, it still ends contexts on time.
  auto [again, cancelAgain] = Context::withTimeout(Context::background(), 10ms);
  again.waitUntilDone();
  EXPECT_TRUE(isError(again.err(), deadlineExceeded()));
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  // Asks for far longer than the test may take: only the cancel from the other thread, about 20 ms
  // later, can end the sleep early.
  Error err = ctx.sleepFor(1h);
  canceller.join();
  EXPECT_TRUE(isError(err, contextCanceled()));
  // One minute is far above the 20 ms delay, so a slow machine still passes, and far below the
  // hour asked for.
  EXPECT_LT(Context::Clock::now() - start, 1min);

  auto [quiet, cancelQuiet] = Context::withCancel(Context::background());
  EXPECT_FALSE(quiet.sleepFor(5ms));  // the full time passed
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> kept{0}, dropped{0};
  auto reg = ctx.onDone([&] { ++kept; });
  {
    // The handle goes out of scope at the end of this block, before the cancel, which takes the
    // callback out.
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  Context::Registration moved;
  {
    auto temp = ctx.onDone([&] { ++kept; });
    moved = std::move(temp);  // still registered through the moved-to handle
  }
  cancel();
  cancel();
  // One run from reg and one from the moved handle; the second cancel adds none.
  EXPECT_EQ(kept.load(), 2);
  EXPECT_EQ(dropped.load(), 0);

  int late = 0;
  // The callback has run by the time onDone returns, so a plain int is enough here.
  auto after = ctx.onDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, OnDoneOnChildFiresWhenParentEnds) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  std::promise<Error> seen;
  // The callback reads err() of the very context that is ending, so the reason must already be set
  // when callbacks run, and reading it there must not block.
  auto reg = child.onDone([&, c = child] { seen.set_value(c.err()); });
  cancel();
  auto f = seen.get_future();
  // The time limit turns a callback that does not come into a failure rather than a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(isError(f.get(), contextCanceled()));
}

TEST(Context, DroppedRegistrationNeverRunsLater) {
  // The first callback drops the second one's registration while the context is ending:
  // the second must not run afterwards.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> second{0};
  auto secondReg = std::make_unique<Context::Registration>();
  // The lambda looks at secondReg only when it runs, so it can be registered before the second
  // handle is filled in. The expected zero also relies on callbacks running in registration order.
  auto first = ctx.onDone([&] { secondReg.reset(); });
  *secondReg = ctx.onDone([&] { ++second; });
  cancel();
  EXPECT_EQ(second.load(), 0);
}

TEST(Context, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.onDone([&] {
    started.set_value();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  }));
  std::thread ender([cancel = cancel] { cancel(); });
  // Makes sure the callback is in progress on the ender thread before its registration is dropped.
  started.get_future().wait();
  // The release has to come from a third thread: the main thread blocks in reg.reset() and the
  // ender thread is inside the callback.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  ender.join();
  releaser.join();
}

TEST(Context, ValuesFallBackToParents) {
  Context a = Context::withValue(Context::background(), "user", std::string("ann"));
  auto [b, cancel] = Context::withCancel(a);
  Context c = Context::withValue(b, "request", 7);
  Context d = Context::withValue(c, "user", std::string("bob"));
  // The lookup climbs from c through the cancel layer b to a. Setting "user" again in d hides
  // "ann" for d alone.
  EXPECT_EQ(std::any_cast<std::string>(c.value("user")), "ann");
  EXPECT_EQ(std::any_cast<int>(c.value("request")), 7);
  EXPECT_EQ(std::any_cast<std::string>(d.value("user")), "bob");
  EXPECT_FALSE(c.value("none").has_value());
  // Lookups go towards the parents only, so a does not see what c added.
  EXPECT_FALSE(a.value("request").has_value());
  cancel();
  EXPECT_TRUE(isError(d.err(), contextCanceled()));  // value layers follow their parent
}

TEST(Context, ConcurrentCancelsAndRegistrations) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::withCancel(Context::background());
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    // Both vectors get their full size before the threads start, so no element moves and each
    // thread uses its own index. The registrations are also destroyed before the counter their
    // callbacks refer to.
    std::vector<std::pair<Context, Context::CancelFunc>> children(8);
    std::vector<Context::Registration> regs(8);
    for (auto& c : children) c = Context::withCancel(parent);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        regs[i] = children[i].first.onDone([&] { ++ran; });
        if (i % 2) children[i].second();
        children[i].first.waitUntilDone();
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    // Whether a registration came before or after its context ended, and whether the parent or the
    // child was cancelled first, its callback runs exactly once.
    EXPECT_EQ(ran.load(), 8);
  }
}

}  // namespace
}  // namespace orvane
