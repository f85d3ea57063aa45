#include "platform/os/file_watch.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// Runs a shell line in a child process: the change comes from another process.
void shell(const std::string& line) {
  auto r = runProcess(Context::background(), {.argv = {"/bin/sh", "-c", line}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->success()) << r->statusText() << ": " << r->err;
}

TEST(FileChangeWatchTest, SeesEveryKindOfChangeToItsFilesAndNothingElse) {
  TempDir dir;
  ASSERT_FALSE(fs::writeFile(dir.file("data.db"), "one"));
  auto watch = FileChangeWatch::open(dir.path(), "data.db");
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  FileChangeWatch& w = **watch;

  uint64_t last = w.stamp();
  EXPECT_EQ(w.stamp(), last) << "nothing changed";

  struct Case {
    const char* what;
    std::string line;
    bool seen;
  } cases[] = {
      {"appended by another process", "echo two >> '" + dir.file("data.db") + "'", true},
      {"a journal beside it made", ": > '" + dir.file("data.db-wal") + "'", true},
      {"the journal written", "printf x >> '" + dir.file("data.db-wal") + "'", true},
      {"truncated", ": > '" + dir.file("data.db") + "'", true},
      {"replaced by a rename", "echo new > '" + dir.file("tmp") + "' && mv '" + dir.file("tmp") + "' '" +
                                   dir.file("data.db") + "'",
       true},
      {"the journal removed", "rm '" + dir.file("data.db-wal") + "'", true},
      {"another file written", "echo x > '" + dir.file("other.txt") + "'", false},
      {"only read", "cat '" + dir.file("data.db") + "' > /dev/null", false},
  };
  for (const auto& c : cases) {
    shell(c.line);
    const uint64_t now = w.stamp();
    EXPECT_EQ(now != last, c.seen) << c.what;
    last = now;
    EXPECT_EQ(w.stamp(), last) << c.what << ": a change counts once";
  }
}

TEST(FileChangeWatchTest, AFolderThatGoesAwayLeavesTheWatchBlind) {
  TempDir dir;
  const std::string sub = dir.file("sub");
  std::filesystem::create_directory(sub);
  auto watch = FileChangeWatch::open(sub, "x");
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  const uint64_t before = (*watch)->stamp();
  std::filesystem::rename(sub, dir.file("moved"));
  uint64_t a = (*watch)->stamp(), b = (*watch)->stamp();
  EXPECT_NE(a, before);
  EXPECT_NE(b, a) << "a blind watch reports a change at every look";
}

TEST(FileChangeWatchTest, EventsTheKernelDroppedCountAsOneChange) {
  TempDir dir;
  auto watch = FileChangeWatch::open(dir.path(), "f");
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  const uint64_t before = (*watch)->stamp();
  // More events than the kernel queues (writes to two files in turn are never merged).
  FILE* a = std::fopen(dir.file("fa").c_str(), "w");
  FILE* b = std::fopen(dir.file("fb").c_str(), "w");
  ASSERT_TRUE(a && b);
  std::setvbuf(a, nullptr, _IONBF, 0);
  std::setvbuf(b, nullptr, _IONBF, 0);
  for (int i = 0; i < 40000; ++i) std::fputc('x', i % 2 ? a : b);
  std::fclose(a);
  std::fclose(b);
  const uint64_t after = (*watch)->stamp();
  EXPECT_NE(after, before);
  EXPECT_EQ((*watch)->stamp(), after) << "the watch sees again once it has caught up";
}

TEST(FileChangeWatchTest, AMissingFolderCannotBeWatched) {
  TempDir dir;
  auto watch = FileChangeWatch::open(dir.file("none"), "x");
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().message(), "inotify_add_watch " + dir.file("none") + ": no such file or directory");
}

}  // namespace
}  // namespace orvane
