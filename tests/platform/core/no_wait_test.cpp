#include "platform/core/no_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

// The lines the log writes to standard error while `work` runs.
template <class Work>
std::string errLines(const testing::TempDir& dir, Work work) {
  const std::string path = dir.file("err.txt");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  work();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  return fs::readFile(path).valueOr("");
}

// An attempt that refused to wait is dropped and done again elsewhere: what it logs after the
// refusal is left out, what it logged before and what comes after the scope is written.
TEST(NoWaitScopeTest, AnAttemptThatRefusedToWaitLogsNothingMore) {
  testing::TempDir dir;
  const std::string out = errLines(dir, [] {
    log::logLine("before the scope");
    {
      NoWaitScope scope;
      log::logLine("inside, no wait refused");
      EXPECT_FALSE(attemptDropped());
      refuseWait();
      EXPECT_TRUE(attemptDropped());
      log::logLine("inside, after the refusal");
      log::logf("formatted {} after the refusal", 1);
    }
    EXPECT_FALSE(attemptDropped());
    refuseWait();  // outside any scope: nothing to tell
    EXPECT_FALSE(attemptDropped());
    log::logLine("after the scope");
  });
  EXPECT_NE(out.find("before the scope\n"), std::string::npos) << out;
  EXPECT_NE(out.find("inside, no wait refused\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("after the refusal"), std::string::npos) << out;
  EXPECT_NE(out.find("after the scope\n"), std::string::npos) << out;
}

// Inside a lifted scope waits are allowed again; the scopes around it come back as they were,
// with a refusal made before the lift still standing.
TEST(NoWaitScopeTest, ALiftedScopeAllowsWaitsAndRestoresTheScopesAround) {
  NoWaitScope outer;
  NoWaitScope inner;
  refuseWait();
  {
    WaitAllowedScope allowed;
    EXPECT_FALSE(waitingForbidden());
    EXPECT_FALSE(attemptDropped());
    refuseWait();  // nothing to tell here
    {
      NoWaitScope nested;  // a scope opened inside the lift starts clean and is the outermost
      EXPECT_TRUE(nested.outermost());
      EXPECT_FALSE(nested.waitRefused());
    }
  }
  EXPECT_TRUE(waitingForbidden());
  EXPECT_TRUE(outer.waitRefused());
}

}  // namespace
}  // namespace orvane
