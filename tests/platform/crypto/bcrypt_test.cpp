/*
 * Checks bcrypt hashing and comparison in both directions against a separate Python
 * implementation, so that an error shared by hash and compare cannot hide. compare returns an
 * error value that is false on a match, which is why success is written as EXPECT_FALSE. A wrong
 * password gives one particular error, and a stored value that is not a usable hash must give a
 * different one.
 */
#include "platform/crypto/bcrypt.h"

#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "support/python_bcrypt.h"

namespace orvane::bcrypt {
namespace {

// The independent check, under this file's short name.
constexpr auto& pythonCheck = orvane::testing::pythonBcryptCheck;

// The password travels on standard input, so it needs no quoting, while `prefix` is pasted into
// the Python source and must be plain text. Any failure gives "", which the caller's length check
// of 60 catches.
std::string pythonHash(const std::string& password, const std::string& prefix) {
  ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-c",
               "import sys, bcrypt\n"
               "print(bcrypt.hashpw(sys.stdin.buffer.read(), bcrypt.gensalt(10, prefix=b'" + prefix +
                   "')).decode())\n"};
  opts.stdinData = password;
  auto r = runProcess(Context(), opts);
  if (!r.ok() || !r->success()) return "";
  return r->out.substr(0, r->out.find('\n'));
}

TEST(BcryptTest, HashIsVersion2aCost10AndVerifiesElsewhere) {
  auto h = hash("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().message();
  // 7 characters of version and cost, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_EQ(cost(h.value()).valueOr(0), 10);
  EXPECT_EQ(pythonCheck(h.value(), "correct horse"), "match");
  EXPECT_EQ(pythonCheck(h.value(), "correct horsE"), "mismatch");

  // A fresh salt every time.
  auto again = hash("correct horse");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(h.value(), again.value());
}

TEST(BcryptTest, CompareMatchesAndMismatches) {
  auto h = hash("s3cret");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(compare(h.value(), "s3cret"));
  EXPECT_TRUE(isError(compare(h.value(), "s3cret "), errMismatchedHashAndPassword()));
  EXPECT_TRUE(isError(compare(h.value(), ""), errMismatchedHashAndPassword()));
}

TEST(BcryptTest, HashesMadeElsewhereVerifyAtTheirOwnCost) {
  for (const char* prefix : {"2a", "2b"}) {
    std::string h = pythonHash("from python", prefix);
    ASSERT_EQ(h.size(), 60u) << prefix;
    EXPECT_FALSE(compare(h, "from python")) << h;
    EXPECT_TRUE(isError(compare(h, "from pythoN"), errMismatchedHashAndPassword()));
  }
  // A hash of another cost verifies with the cost it names.
  auto h = hash("x", 4);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->substr(0, 7), "$2a$04$");
  EXPECT_FALSE(compare(h.value(), "x"));
}

TEST(BcryptTest, LengthLimitIsRefusedNotTruncated) {
  const std::string p72(72, 'a');
  const std::string p73(73, 'a');
  auto ok = hash(p72);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(compare(ok.value(), p72));

  auto tooLong = hash(p73);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(isError(tooLong.error(), errPasswordTooLong()));
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");

  // bcrypt itself would see only the first 72 bytes; a longer password must not match.
  EXPECT_TRUE(isError(compare(ok.value(), p73), errMismatchedHashAndPassword()));

  // A NUL byte would end the password early in the C interface.
  auto nul = hash(std::string("abc\0def", 7));
  ASSERT_FALSE(nul.ok());
  auto abc = hash("abc");
  ASSERT_TRUE(abc.ok());
  EXPECT_TRUE(isError(compare(abc.value(), std::string("abc\0def", 7)), errMismatchedHashAndPassword()));
}

TEST(BcryptTest, StoredValueThatIsNoBcryptHashIsAnError) {
  const std::string valid = hash("pw").value();
  // Each damaged value breaks one property of a good hash: length 59 or 61, cost 99, version "2z",
  // or a "!" that is outside bcrypt's alphabet, placed within the salt.
  const std::string cases[] = {
      "",
      "plain text password",
      "$6$rounds=5000$abcdefgh$" + std::string(86, 'a'),  // sha512crypt
      valid.substr(0, 59),
      valid + "x",
      "$2a$99$" + valid.substr(7),
      "$2z$10$" + valid.substr(7),
      valid.substr(0, 20) + "!" + valid.substr(21),
  };
  for (const auto& stored : cases) {
    Error e = compare(stored, "pw");
    ASSERT_TRUE(e) << stored;
    EXPECT_FALSE(isError(e, errMismatchedHashAndPassword())) << stored;
  }
}

TEST(BcryptTest, CostOutsideRangeIsRefused) {
  // 3 and 32 lie just outside bcrypt's cost range of 4 to 31.
  EXPECT_FALSE(hash("pw", 3).ok());
  EXPECT_FALSE(hash("pw", 32).ok());
}

}  // namespace
}  // namespace orvane::bcrypt
