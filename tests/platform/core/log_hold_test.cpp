/*
 * Checks the order of log output while lines are held back. After holdLines(), other threads'
 * lines are kept until the thread that called ownHeldLines() releases them, and that thread's own
 * lines go out at once. The fatal cases run in child processes, since fatal() ends the process
 * with code 1.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/log.h"

namespace orvane::log {
namespace {

TEST(HeldLines, TheOwnersLinesGoFirstAndTheKeptOnesFollowInTheirOrder) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  logLine("before the hold");
  holdLines();
  logLine("kept one");
  outLine("kept two, on standard output");
  std::thread step([] {
    ownHeldLines();
    logLine("the step's line");
    releaseLines();
  });
  step.join();
  logLine("after the release");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "kept two, on standard output\n");
  // The leading space in each pattern matches the one after the time stamp.
  const size_t before = err.find(" before the hold\n"), stepLine = err.find(" the step's line\n"),
               kept = err.find(" kept one\n"), after = err.find(" after the release\n");
  // Checking only the last position is enough: a missing earlier line gives npos, which fails one
  // of the comparisons below.
  ASSERT_NE(after, std::string::npos) << err;
  EXPECT_LT(before, stepLine) << err;
  EXPECT_LT(stepLine, kept) << err;
  EXPECT_LT(kept, after) << err;
}

TEST(HeldLinesDeathTest, AFatalLineWaitsForTheReleaseUnlessTheStepItselfFails) {
  // This style runs the test binary anew for the child, which suits statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Another thread's fatal line comes after the kept lines.
  EXPECT_EXIT(
      {
        holdLines();
        logLine("kept line");
        std::thread step([] {
          ownHeldLines();
          logLine("the step's line");
          releaseLines();
        });
        fatal("the last line");
      },
      ::testing::ExitedWithCode(1), "the step's line\n.* kept line\n.* the last line\n");
  // The step's own failure ends the process before the kept lines' steps would have run.
  EXPECT_EXIT(
      {
        holdLines();
        logLine("kept line");
        std::thread step([] {
          ownHeldLines();
          // The pattern is anchored at both ends, so a kept line in the output would fail the
          // match.
          fatal("the step failed");
        });
        step.join();
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ the step failed\n$");
}

}  // namespace
}  // namespace orvane::log
