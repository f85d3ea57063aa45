/*
 * Covers the small text helpers: formatting of durations, file modes, system errors and wait
 * statuses, then UTF-8 aware counting, cutting and cleaning, and general string functions. The
 * formatters are compared with exact text because other tests and messages can contain it. Invalid
 * UTF-8 appears throughout as input, since the helpers must give a defined result for it and not
 * fail.
 */
#include "platform/text/text.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

using std::chrono::nanoseconds;

TEST(TextDuration, Forms) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // Below one second a single unit with a fraction is used; from one second up the units are
  // chained, and zeros after the largest are kept, as in 5m0s. For example, 3723500000000 ns is
  // 3723.5 s, or 3600 + 120 + 3.5, giving 1h2m3.5s. The minimum cannot be negated within int64,
  // and its magnitude ends in 808 where the maximum ends in 807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {42, "42ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1100, "1.1µs"},
      {250000, "250µs"},
      {1000000, "1ms"},
      {2200000, "2.2ms"},
      {500000000, "500ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {59000000000, "59s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {300000000000, "5m0s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {360000000000000, "100h0m0s"},
      {-1500000000, "-1.5s"},
      {-1000, "-1µs"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(TextFileMode, Forms) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  // Special bits appear as a letter in front, not in the execute positions as ls shows them:
  // setuid gives a leading u and keeps rwx. Type and flag letters can add up, so "dtrwxrwxrwx" and
  // "Dcrw-rw-rw-" are eleven characters long, not ten.
  const Case cases[] = {
      {S_IFREG | 0755, "-rwxr-xr-x"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFDIR | 0700, "drwx------"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0755, "grwxr-xr-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileMode(c.mode), c.text);
}

TEST(TextOsError, Forms) {
  EXPECT_EQ(osError("open", "/p", ENOENT), "open /p: no such file or directory");
  EXPECT_EQ(osError("mkdir", "/x/y", EACCES), "mkdir /x/y: permission denied");
  // An empty path drops out together with the space before it. The wording is lower case, so
  // glibc's strerror text, which starts with a capital, would not match.
  EXPECT_EQ(osError("read", "", EIO), "read: input/output error");
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(errnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
}

TEST(TextProcessStatus, Forms) {
  // Real wait statuses from real children.
  auto run = [](auto body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      // The child must leave through _exit: returning would run the remaining tests a second time,
      // and exit would flush output buffers copied from the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  EXPECT_EQ(processStatus(run([] { _exit(3); })), "exit status 3");
  EXPECT_EQ(processStatus(run([] { _exit(0); })), "exit status 0");
  EXPECT_EQ(processStatus(run([] { raise(SIGKILL); })), "signal: killed");
  EXPECT_EQ(processStatus(run([] { raise(SIGTERM); })), "signal: terminated");
  EXPECT_EQ(processStatus(run([] { raise(SIGINT); })), "signal: interrupt");
  // Synthetic statuses for the rarer forms.
  EXPECT_EQ(processStatus(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  // In these Linux encodings a low byte of 0x7f means stopped, with the signal in the next byte;
  // 0xffff means continued; and bit 0x80 above marks a core dump.
  EXPECT_EQ(processStatus((SIGSTOP << 8) | 0x7f), "stop signal: stopped (signal)");
  EXPECT_EQ(processStatus(0xffff), "continued");
  EXPECT_EQ(executableNotFound("foo"), "exec: \"foo\": executable file not found in $PATH");
}

TEST(TextChars, CountAndCut) {
  const std::string s = "h\xc3\xa9llo \xf0\x9f\x98\x80!";  // hello with é and an emoji
  // Eight characters in 12 bytes: é takes two and the emoji four. Cutting at 7 therefore drops
  // only the final "!".
  EXPECT_EQ(charCount(s), 8u);
  EXPECT_EQ(firstChars(s, 2), "h\xc3\xa9");
  EXPECT_EQ(firstChars(s, 7), "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(firstChars(s, 100), s);
  EXPECT_EQ(firstChars(s, 0), "");
  // Each invalid byte counts as one character, and firstChars keeps such bytes as they are;
  // replacing them is left to sanitizeUtf8.
  EXPECT_EQ(charCount("a\xff\xfe"), 3u);
  EXPECT_EQ(firstChars("a\xff\xfe", 2), "a\xff");
  EXPECT_EQ(sanitizeUtf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(sanitizeUtf8("ok \xe2\x80\xa8"), "ok \xe2\x80\xa8");
}

TEST(TextStrings, Helpers) {
  EXPECT_EQ(toLower("HeLLo \xc3\x84\xc3\x96"), "hello \xc3\xa4\xc3\xb6");
  EXPECT_EQ(toUpper("abc \xc3\xa4\xff"), "ABC \xc3\x84\xff");
  EXPECT_EQ(trimSpace(" \t\n x y \r\n"), "x y");
  // trimSpace also removes Unicode spaces, here U+00A0 and U+3000; trimBlanks below leaves U+00A0
  // in place.
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("x\xff "), "x\xff");
  EXPECT_EQ(trimBlanks(" \t x \xc2\xa0\r\n"), "x \xc2\xa0");
  EXPECT_EQ(trimBlanks("\t\r\n"), "");
  EXPECT_TRUE(equalFold("Content-TYPE", "content-type"));
  EXPECT_FALSE(equalFold("content-type", "content-typ"));
  EXPECT_FALSE(equalFold("\xc3\x84", "\xc3\xa4"));  // ASCII letters only
  // "[" (0x5b) and "{" (0x7b) differ only in the bit that separates ASCII upper and lower case, so
  // comparing with that bit masked would wrongly match them.
  EXPECT_FALSE(equalFold("[", "{"));
  EXPECT_EQ(hexDigit('0'), 0);
  EXPECT_EQ(hexDigit('f'), 15);
  EXPECT_EQ(hexDigit('B'), 11);
  EXPECT_EQ(hexDigit('g'), -1);
  EXPECT_TRUE(startsWith("prefix-rest", "prefix"));
  EXPECT_FALSE(startsWith("pre", "prefix"));
  EXPECT_TRUE(endsWith("file.json", ".json"));
  EXPECT_FALSE(endsWith("json", ".json"));
  EXPECT_EQ(percentDecode("a%2Fb%20c+d"), "a/b c+d");
  // A plus sign becomes a space only when the second argument asks for it.
  EXPECT_EQ(percentDecode("a+b%21", true), "a b!");
  // A cut-off or non-hex escape voids the whole result instead of being copied through.
  EXPECT_EQ(percentDecode("%4"), std::nullopt);
  EXPECT_EQ(percentDecode("%zz"), std::nullopt);
  EXPECT_EQ(percentDecode("%41"), "A");
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty text still gives one empty piece, not an empty list. An empty separator, two lines down,
  // splits into characters and keeps the two bytes of é together.
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split("a\xc3\xa9", ""), (std::vector<std::string>{"a", "\xc3\xa9"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("x.y.z", ".", ""), "xyz");
  // An empty search string matches nothing, so the text comes back unchanged.
  EXPECT_EQ(replaceAll("abc", "", "-"), "abc");
}

}  // namespace
}  // namespace orvane::text
