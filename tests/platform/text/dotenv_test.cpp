/*
 * Pins how .env text is turned into variables: tables of input go through parse and are compared
 * with the expected entries or the exact error text, while the load tests write real files and
 * look at the process environment afterwards. parse returns an ordered list that keeps repeated
 * names, and load puts its own rule on top by filling in just the variables the process lacks.
 * Error messages are compared whole, so rewording one breaks a test here.
 */
#include "platform/text/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::dotenv {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;

TEST(DotenvParseTest, Syntax) {
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  };
  // A # opens a comment after a blank but not inside a word: "A=value # note" gives "value", while
  // "B=a#b" keeps "a#b". Single quotes keep backslashes as they are; double quotes decode known
  // escapes and leave an unknown pair such as \d with its backslash.
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blanks trimmed", "  A  =   x y   \n", {{"A", "x y"}}},
      {"comments and blank lines", "# A=1\n\n   # B=2\n\t\nC=3", {{"C", "3"}}},
      {"crlf", "A=1\r\nB='q'\r\n", {{"A", "1"}, {"B", "q"}}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"export as a name", "export=1\n", {{"export", "1"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"trailing comment", "A=value # note\nB=a#b\n", {{"A", "value"}, {"B", "a#b"}}},
      {"single quotes keep everything", "A='x # y \\n'\n", {{"A", "x # y \\n"}}},
      {"double quotes with escapes", R"(A="l1\nl2 \"q\" \\ \$ \t")" "\n", {{"A", "l1\nl2 \"q\" \\ $ \t"}}},
      {"unknown escape kept", R"(A="\d")", {{"A", "\\d"}}},
      {"comment after quotes", "A=\"x\"  # c\n", {{"A", "x"}}},
      {"quoted over lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"equals in value", "URL=http://h/p?a=b\n", {{"URL", "http://h/p?a=b"}}},
      {"repeated name", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // ASSERT rather than EXPECT, because *got may be read only when parse succeeded.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DotenvParseTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\nNOT AN ASSIGNMENT\n", "line 2: expected NAME=value"},
      {"=1\n", "line 1: invalid variable name \"\""},
      {"MY VAR=1\n", "line 1: invalid variable name \"MY VAR\""},
      {"A=\"open\nB=2\n", "line 1: unterminated quoted value"},
      {"A='x' y\n", "line 1: unexpected text after the closing quote"},
      // Binary data: control bytes in a name, NUL in a value (the environment would cut it).
      {"A=1\n\x01\x02=\xff\xfe\n", "line 2: invalid variable name \"\\x01\\x02\""},
      {"\x7f" "ELF=1\n", "line 1: invalid variable name \"\\x7fELF\""},
      {std::string("A=x\0y\n", 6), "line 1: NUL byte in value"},
      {std::string("A=1\nB=\"x\n\0\"\n", 12), "line 2: NUL byte in value"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

TEST(DotenvLoadTest, SetsOnlyAbsentVariables) {
  TempDir tmp;
  ScopedEnv env;
  env.set("DOTENV_T_SET", "kept");
  // A variable set to the empty string counts as present, so the file must not replace it.
  env.set("DOTENV_T_EMPTY", "");
  env.unset("DOTENV_T_NEW");
  // Absent before the load, so both lines of the file apply and the last one wins; a name set by
  // the file itself does not block a later repeat.
  env.unset("DOTENV_T_TWICE");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load reads it.
  std::ofstream(tmp.file(".env")) << "DOTENV_T_SET=from-file\nDOTENV_T_EMPTY=from-file\nDOTENV_T_NEW=new\n"
                                  << "DOTENV_T_TWICE=first\nDOTENV_T_TWICE=last\n";
  ASSERT_FALSE(load(tmp.file(".env")));
  EXPECT_STREQ(std::getenv("DOTENV_T_SET"), "kept");
  EXPECT_STREQ(std::getenv("DOTENV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("DOTENV_T_NEW"), "new");
  EXPECT_STREQ(std::getenv("DOTENV_T_TWICE"), "last");
}

TEST(DotenvLoadTest, FailuresSetNothing) {
  TempDir tmp;
  ScopedEnv env;
  env.unset("DOTENV_T_A");
  std::ofstream(tmp.file("bad")) << "DOTENV_T_A=1\nbroken line\n";
  auto err = load(tmp.file("bad"));
  EXPECT_EQ(err.message(), "line 2: expected NAME=value");
  // The first line is valid on its own, so this shows that a later bad line keeps the earlier ones
  // from being applied.
  EXPECT_EQ(std::getenv("DOTENV_T_A"), nullptr);

  EXPECT_EQ(load(tmp.file("missing")).message(), "open " + tmp.file("missing") + ": no such file or directory");
  // A directory can be opened for reading and fails only when read, hence "read" and not "open" in
  // the message.
  ASSERT_EQ(::mkdir(tmp.file("dir").c_str(), 0755), 0);
  EXPECT_EQ(load(tmp.file("dir")).message(), "read " + tmp.file("dir") + ": is a directory");
}

}  // namespace
}  // namespace orvane::dotenv
