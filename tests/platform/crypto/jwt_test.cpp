/*
 * Checks signing and verifying of HMAC tokens by comparing them with tokens assembled separately
 * from a literal header, claims and digest. Verification takes the current time as an argument, so
 * expiry cases use a fixed clock and never wait. Because state is kept between calls on a thread,
 * several tests depend on the order of their calls: they repeat tokens, switch secrets and mix
 * failures with successes to show that an earlier result does not decide a later one.
 */
#include "platform/crypto/jwt.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "support/hand_made_jwt.h"

namespace orvane::jwt {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

// A token put together by hand, under the test's secret unless another is given.
std::string handMade(const std::string& header, const std::string& claims, const EVP_MD* md,
                     const std::string& secret = kSecret) {
  return testing::handMadeJWT(header, claims, md, secret);
}

const Time kNow = Time::fromUnix(1700000000, 500000000);

TEST(JwtTest, SignsHS256WithSortedClaimsAndVerifiesItsOwnTokens) {
  json::Json claims = {{"sub", 7}, {"name", "ann"}, {"role", "admin"}, {"exp", 1700000100}};
  auto token = signHS256(claims, kSecret);
  ASSERT_TRUE(token.ok());
  // The claims are written above in another order. Comparing whole tokens fixes the key order and
  // spacing of the JSON as well, since both are covered by the signature.
  EXPECT_EQ(*token, handMade(R"({"alg":"HS256","typ":"JWT"})",
                             R"({"exp":1700000100,"name":"ann","role":"admin","sub":7})", EVP_sha256()));
  auto back = verifyHMAC(*token, kSecret, kNow);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, claims);

  EXPECT_EQ(signHS256(claims, "").error().message(), "empty signing secret");
  EXPECT_EQ(verifyHMAC(*token, "", kNow).error().message(), "empty signing secret");
}

// The key's HMAC state is kept between calls: tokens under two secrets, checked in turn on
// one thread, each pass under their own secret only.
TEST(JwtTest, AlternatingSecretsEachCheckTheirOwn) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  json::Json claims = {{"sub", 7}, {"exp", 1700000100}};
  auto a = signHS256(claims, kSecret), b = signHS256(claims, other);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Each round uses the first secret, the other twice, then the first again, so kept state is met
  // both when the secret has changed and when it has not.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(verifyHMAC(*a, kSecret, kNow).ok());
    EXPECT_EQ(verifyHMAC(*a, other, kNow).error().message(), "signature is invalid");
    EXPECT_TRUE(verifyHMAC(*b, other, kNow).ok());
    EXPECT_EQ(verifyHMAC(*b, kSecret, kNow).error().message(), "signature is invalid");
  }
  // Other digests under the same secret are still their own.
  const std::string hs512 = handMade(R"({"alg":"HS512","typ":"JWT"})", R"({"exp":1700000100,"sub":7})", EVP_sha512());
  EXPECT_TRUE(verifyHMAC(hs512, kSecret, kNow).ok());
  EXPECT_TRUE(verifyHMAC(*a, kSecret, kNow).ok());
}

// The last good token of a thread is remembered: checked again, it still ends at its time,
// fails under another secret, and a copy with one changed byte is checked in full.
TEST(JwtTest, ARepeatedTokenIsCheckedAgainForItsTimesAndUnderItsOwnSecret) {
  auto token = signHS256({{"sub", 7}, {"exp", 1700000100}, {"nbf", 1699999000}}, kSecret);
  ASSERT_TRUE(token.ok());
  std::string tampered = *token;
  // The last but one character is changed because all six of its bits belong to the signature. A
  // 32-byte signature takes 43 characters, and the final one carries two spare bits. The A/B
  // choice guarantees a real change.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // The rows run in order on one thread, and a good check follows the failures to show that they
  // leave the token usable. `exp` is exclusive: at exactly 1700000100 the token has expired. `nbf`
  // is 1699999000, so one second earlier is too soon.
  struct Case {
    std::string token, secret;
    Time now;
    const char* error;  // nullptr: valid
  } cases[] = {
      {*token, kSecret, kNow, nullptr},
      {*token, kSecret, kNow, nullptr},
      {*token, kSecret, Time::fromUnix(1700000100, 0), "token is expired"},
      {*token, kSecret, Time::fromUnix(1699998999, 0), "token is not valid yet"},
      {*token, "fedcba9876543210fedcba9876543210", kNow, "signature is invalid"},
      {*token, kSecret, kNow, nullptr},
      {tampered, kSecret, kNow, "signature is invalid"},
      {*token, "", kNow, "empty signing secret"},
      {*token, kSecret, kNow, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = verifyHMAC(c.token, c.secret, c.now);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
      EXPECT_EQ((*r)["sub"], 7) << i;
    } else {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().message(), c.error) << i;
    }
  }
}

TEST(JwtTest, RefusesWhatItShould) {
  const std::string claims = R"({"exp":1700000100,"sub":7})";
  const std::string good = handMade(R"({"alg":"HS256","typ":"JWT"})", claims, EVP_sha256());
  // Other claims under the first token's signature.
  const std::string tampered = good.substr(0, good.find('.') + 1) + crypto::base64UrlEncode(R"({"exp":1700000100,"sub":1})") +
                               good.substr(good.rfind('.'));
  std::string badSig = good;
  badSig.back() = badSig.back() == 'A' ? 'B' : 'A';
  // The trailing dot leaves an empty third segment, so the token has the right number of parts and
  // is refused for its algorithm, not its shape.
  auto none = crypto::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + crypto::base64UrlEncode(claims) + ".";

  // The algorithm must be an HMAC one and must match the digest used: a header saying HS512 over a
  // SHA-256 signature fails. A missing `exp` is accepted, but one given as a string is an error.
  // `nbf` is inclusive of its second, so 1700000000 passes at kNow and 1700000001 does not.
  struct Case {
    std::string token;
    std::string error;  // "" for an accepted token
  } cases[] = {
      {good, ""},
      {handMade(R"({"alg":"HS384"})", claims, EVP_sha384()), ""},
      {handMade(R"({"alg":"HS512"})", claims, EVP_sha512()), ""},
      {handMade(R"({"alg":"HS256"})", R"({"sub":7})", EVP_sha256()), ""},
      {handMade(R"({"alg":"HS256"})", claims, EVP_sha256(), "another secret"), "signature is invalid"},
      {tampered, "signature is invalid"},
      {badSig, "signature is invalid"},
      {handMade(R"({"alg":"HS512"})", claims, EVP_sha256()), "signature is invalid"},
      {none, "unexpected signing method: none"},
      {handMade(R"({"alg":"RS256"})", claims, EVP_sha256()), "unexpected signing method: RS256"},
      {handMade(R"({"typ":"JWT"})", claims, EVP_sha256()), "unexpected signing method: <nil>"},
      {handMade(R"({"alg":"HS256"})", R"({"exp":1700000000.5})", EVP_sha256()), "token is expired"},
      {handMade(R"({"alg":"HS256"})", R"({"exp":1700000000})", EVP_sha256()), "token is expired"},
      {handMade(R"({"alg":"HS256"})", R"({"exp":1700000000.6})", EVP_sha256()), ""},
      {handMade(R"({"alg":"HS256"})", R"({"exp":"1800000000"})", EVP_sha256()), "invalid exp claim"},
      {handMade(R"({"alg":"HS256"})", R"({"nbf":1700000001})", EVP_sha256()), "token is not valid yet"},
      {handMade(R"({"alg":"HS256"})", R"({"nbf":1700000000})", EVP_sha256()), ""},
      {handMade(R"({"alg":"HS256"})", R"([1,2])", EVP_sha256()), "token is malformed: could not JSON decode claims"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
      {good + ".x", "token is malformed: token contains an invalid number of segments"},
      {"!!.e30.", "token is malformed: could not base64 decode header"},
  };
  // Forwards and backwards: each token is judged alone, whatever header came before it.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      // With 21 cases, the second pass starts at index 20 and ends at 0, so neighbouring tokens
      // meet in the opposite order.
      const auto& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      auto r = verifyHMAC(c.token, kSecret, kNow);
      EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.token;
      // An immediate repeat must give the same answer, whether the first call accepted the token
      // or refused it.
      auto again = verifyHMAC(c.token, kSecret, kNow);
      EXPECT_EQ(again.ok() ? "" : again.error().message(), c.error) << c.token;
    }
  }
}

}  // namespace
}  // namespace orvane::jwt
