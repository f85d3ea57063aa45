#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

TEST(FsIdentifier, RuleAndJoin) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"agent_1", true},
      {"v1.2.3", true},
      {"backup-2024-01-01T10.00", true},
      {"...", true},
      {".hidden", true},
      {"a..b", true},
      {std::string(128, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(129, 'x'), false},
      {"a/b", false},
      {"../etc", false},
      {"/abs", false},
      {"a\\b", false},
      {"with space", false},
      {std::string("nul\0byte", 8), false},
      {"new\nline", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
      {"~user", false},
      {"%2e%2e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::isSafeIdentifier(c.id), c.safe) << c.id;
    auto joined = fs::joinIdentifier("/data/plugins", c.id);
    ASSERT_EQ(joined.ok(), c.safe) << c.id;
    if (c.safe) {
      EXPECT_EQ(*joined, "/data/plugins/" + c.id);
      // Never outside the folder, never the folder itself.
      EXPECT_EQ(fs::dirName(fs::cleanPath(*joined)), "/data/plugins") << c.id;
    } else {
      EXPECT_EQ(joined.error().message().rfind("invalid identifier: ", 0), 0u) << joined.error().message();
    }
  }
  EXPECT_EQ(fs::joinIdentifier("/data/", "x").valueOr(""), "/data/x");
  EXPECT_EQ(fs::joinIdentifier("/d", "..").error().message(), "invalid identifier: \".\" and \"..\" are not allowed");
  EXPECT_EQ(fs::joinIdentifier("/d", "").error().message(), "invalid identifier: it is empty");
}

TEST(FsLock, ExclusiveUntilClosedAndNotInherited) {
  testing::TempDir dir;
  const std::string path = dir.file("app.lock");
  auto first = fs::lockFile(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0);

  // flock locks belong to the open file: a second open, even in this process, is refused.
  auto second = fs::lockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(isError(second.error(), fs::errFileLocked()));
  EXPECT_EQ(second.error().message(), "flock " + path + ": resource temporarily unavailable");

  ::close(*first);
  auto third = fs::lockFile(path);
  ASSERT_TRUE(third.ok()) << third.error().message();
  ::close(*third);

  auto noDir = fs::lockFile(dir.file("missing/app.lock"));
  ASSERT_FALSE(noDir.ok());
  EXPECT_FALSE(isError(noDir.error(), fs::errFileLocked()));
  EXPECT_EQ(noDir.error().message(), "open " + dir.file("missing/app.lock") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane
