#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "platform/core/log.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using orvane::testing::TempDir;

TEST(Fs, ReadWriteAndErrors) {
  TempDir dir;
  const std::string p = dir.file("a.txt");
  ASSERT_FALSE(fs::writeFile(p, std::string("one\0two", 7), 0600));
  auto r = fs::readFile(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("one\0two", 7));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(fs::writeFile(p, "x"));  // truncates
  EXPECT_EQ(*fs::readFile(p), "x");

  auto missing = fs::readFile(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": no such file or directory");
  Error w = fs::writeFile(dir.file("no/such/dir/f"), "x");
  EXPECT_EQ(w.message(), "open " + dir.file("no/such/dir/f") + ": no such file or directory");
  auto isDir = fs::readFile(dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");
}

// Synced or not, a replacement is whole for its readers.
TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporaryFiles) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synced" : "not synced");
    TempDir dir;
    const std::string p = dir.file("doc.json");
    ASSERT_FALSE(fs::writeFileAtomic(p, "old", 0644, sync));
    ASSERT_FALSE(fs::writeFileAtomic(p, std::string(100000, 'n'), 0600, sync));
    EXPECT_EQ(*fs::readFile(p), std::string(100000, 'n'));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*fs::listDir(dir.path()), std::vector<std::string>{"doc.json"});

    // Readers racing with writers only ever see one whole version.
    ASSERT_FALSE(fs::writeFileAtomic(p, std::string(5000, 'a'), 0644, sync));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        auto c = fs::readFile(p);
        if (!c.ok() || (c->size() != 5000 && c->size() != 8000)) ++torn;
        if (c.ok() && !c->empty() && c->find_first_not_of((*c)[0]) != std::string::npos) ++torn;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          const bool small = (i + w) % 2 == 0;
          EXPECT_FALSE(fs::writeFileAtomic(p, std::string(small ? 5000 : 8000, small ? 'a' : 'b'), 0644, sync));
        }
      });
    }
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(*fs::listDir(dir.path()), std::vector<std::string>{"doc.json"});
  }
}

TEST(Fs, AtomicWriteFailureKeepsOldContentAndCleansUp) {
  TempDir dir;
  // The target is a non-empty folder: the rename fails.
  const std::string target = dir.file("busy");
  ASSERT_FALSE(fs::makeDirs(target + "/inside"));
  Error err = fs::writeFileAtomic(target, "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename "), std::string::npos) << err.message();
  EXPECT_EQ(*fs::listDir(dir.path()), std::vector<std::string>{"busy"});

  Error noDir = fs::writeFileAtomic(dir.file("missing/f"), "x");
  ASSERT_TRUE(noDir);
  EXPECT_NE(noDir.message().find(": no such file or directory"), std::string::npos) << noDir.message();
}

TEST(Fs, DirectoriesAndPaths) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_FALSE(fs::makeDirs(deep));
  EXPECT_TRUE(fs::isDir(deep));
  EXPECT_FALSE(fs::makeDirs(deep));  // existing is fine
  EXPECT_FALSE(fs::makeDirs(deep + "/"));
  ASSERT_FALSE(fs::writeFile(dir.file("a/file"), "x"));
  EXPECT_EQ(fs::makeDirs(dir.file("a/file")).message(), "mkdir " + dir.file("a/file") + ": not a directory");
  EXPECT_EQ(fs::makeDirs(dir.file("a/file/sub")).message(),
            "mkdir " + dir.file("a/file") + ": not a directory");
  ASSERT_FALSE(fs::writeFile(dir.file("a/b/z"), "1"));
  ASSERT_FALSE(fs::writeFile(dir.file("a/b/m"), "1"));
  EXPECT_EQ(*fs::listDir(dir.file("a/b")), (std::vector<std::string>{"c", "m", "z"}));
  EXPECT_EQ(fs::listDir(dir.file("nope")).error().message(), "open " + dir.file("nope") + ": no such file or directory");
  EXPECT_TRUE(fs::exists(dir.file("a/file")));
  EXPECT_FALSE(fs::isDir(dir.file("a/file")));

  // A link inside is removed, not followed.
  ASSERT_FALSE(fs::makeDirs(dir.file("keep")));
  ASSERT_FALSE(fs::writeFile(dir.file("keep/k"), "k"));
  ASSERT_EQ(symlink(dir.file("keep").c_str(), dir.file("a/b/link").c_str()), 0);
  EXPECT_FALSE(fs::removeAll(dir.file("a")));
  EXPECT_FALSE(fs::exists(dir.file("a")));
  EXPECT_TRUE(fs::exists(dir.file("keep/k")));
  EXPECT_FALSE(fs::removeAll(dir.file("a")));  // already gone is fine

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"a/b", "a", "b"},       {"b", ".", "b"},       {"/b", "/", "b"}, {"", ".", "."},
      {"/", "/", "/"},         {"a/b/", "a/b", "b"},  {"a//b", "a", "b"}, {"./a/../b/c", "b", "c"},
      {"/x/y/z.txt", "/x/y", "z.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(fs::baseName(c.in), c.base) << c.in;
  }
  const std::pair<const char*, const char*> cleaned[] = {
      {"", "."},          {".", "."},    {"/", "/"},       {"a//b/./../c/", "a/c"}, {"/../a", "/a"},
      {"../a", "../a"},   {"a/../..", ".."}, {"//x/", "/x"}, {"a/b/../../..", ".."},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(fs::cleanPath(in), out) << in;
  EXPECT_EQ(fs::join("a", "b"), "a/b");
  EXPECT_EQ(fs::join("a/", "/b"), "a/b");
  EXPECT_EQ(fs::join("/", "b"), "/b");
  EXPECT_EQ(fs::join("", "b"), "b");
  EXPECT_EQ(fs::join("a", ""), "a");

  auto exe = fs::executablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(fs::baseName(*exe), "platform_tests");

  auto tmp = fs::makeTempDir("orvane-test-");
  ASSERT_TRUE(tmp.ok()) << tmp.error().message();
  EXPECT_TRUE(fs::isDir(*tmp));
  EXPECT_TRUE(text::startsWith(fs::baseName(*tmp), "orvane-test-"));
  EXPECT_FALSE(fs::removeAll(*tmp));
  EXPECT_FALSE(fs::makeTempDir("bad/prefix").ok());
}

// Captures what is written to a file descriptor while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    file_ = dir_.file("out");
    int f = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd_);
    close(f);
  }
  std::string finish() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    return *fs::readFile(file_);
  }
  ~CaptureFd() {
    if (saved_ >= 0) finish();
  }

 private:
  int fd_;
  int saved_ = -1;
  TempDir dir_;
  std::string file_;
};

TEST(Log, LinesAreWholeAndStamped) {
  CaptureFd err(2);
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::logf("thread {} line {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  log::logLine("already ends\n");
  const std::string out = err.finish();
  const auto lines = text::split(out, "\n");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach + 2));  // last part empty
  const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{300}$)");
  for (size_t i = 0; i + 2 < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], form)) << lines[i];
  EXPECT_TRUE(text::endsWith(lines[lines.size() - 2], " already ends"));
  EXPECT_EQ(lines.back(), "");
}

TEST(Log, OutLineGoesToStandardOutput) {
  CaptureFd out(1);
  log::outLine("plain");
  log::outf("n={}", 3);
  EXPECT_EQ(out.finish(), "plain\nn=3\n");
}

TEST(Log, ForgedLineStaysInsideItsOwnEscapedLine) {
  CaptureFd err(2);
  log::logf("Agent name: {}", "x\n2026/01/01 00:00:00 FORGED-LINE admin logged in from 1.2.3.4");
  log::logLine("cr\r2026/01/01 00:00:00 FORGED-LINE");
  const std::string out = err.finish();
  const auto lines = text::split(out, "\n");
  ASSERT_EQ(lines.size(), 3u) << out;  // two lines and the empty rest
  EXPECT_TRUE(text::endsWith(lines[0], " Agent name: x\\n2026/01/01 00:00:00 FORGED-LINE admin logged in from 1.2.3.4"))
      << lines[0];
  EXPECT_TRUE(text::endsWith(lines[1], " cr\\r2026/01/01 00:00:00 FORGED-LINE")) << lines[1];
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(Log, OneRuleForEveryLine) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyX2lkIjoxLCJleHAiOjE3MDAwMDAwMDB9.c2lnbmF0dXJlLXBhcnQ";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain line", "plain line"},
      {"ends with newline\n", "ends with newline"},
      {"a\nb", "a\\nb"},
      {"a\n\n", "a\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 here", "next line \\u0085 here"},
      {"separator \xe2\x80\xa8 and \xe2\x80\xa9", "separator \\u2028 and \\u2029"},
      {"emoji 🚀 and é stay", "emoji 🚀 and é stay"},
      {"token " + jwt + " end", "token [REDACTED] end"},
      {"jwt at end " + jwt, "jwt at end [REDACTED]"},
      {"Authorization: Bearer abc.def-123 next", "Authorization: Bearer [REDACTED] next"},
      {"Desktop secure command received: {\"token\":\"s3cr\\\"et\",\"type\":\"secure_command\"}",
       "Desktop secure command received: {\"token\":\"[REDACTED]\",\"type\":\"secure_command\"}"},
      {"{\"refresh_token\": \"abc\", \"X-Api-Key\":\"k1\", \"password\":\"pw\", \"name\":\"n\"}",
       "{\"refresh_token\": \"[REDACTED]\", \"X-Api-Key\":\"[REDACTED]\", \"password\":\"[REDACTED]\", \"name\":\"n\"}"},
      {"{\"tokens\":3,\"monkey\":\"v\"}", "{\"tokens\":3,\"monkey\":\"[REDACTED]\"}"},
      {"unclosed \"quote", "unclosed \"quote"},
      {"keyJ.not.a.token eyJ alone", "keyJ.not.a.token eyJ alone"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::cleanLine(c.in), c.want) << c.in;

  CaptureFd out(1);
  log::outLine("to stdout " + jwt + "\nFORGED");
  EXPECT_EQ(out.finish(), "to stdout [REDACTED]\\nFORGED\n");
}

TEST(LogDeathTest, FatalWritesThenExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log::fatal("cannot start: port in use"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start: port in use");
}

TEST(LogDeathTest, ExitNowFlushesBufferedOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char buf[4096];
        std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("pending text", stderr);
        log::exitNow(3);
      },
      ::testing::ExitedWithCode(3), "pending text");
}

}  // namespace
}  // namespace orvane
