/*
 * Tests the generators of identifiers and the helpers for digests, MACs, base64 and comparison.
 * Random output can only be checked for form, length and lack of repeats, while the digest and
 * encoding functions are held against fixed expected results. Two tests add threads, because the
 * time-based numbers must be unique across the process and the MAC code keeps state for each
 * thread.
 */
#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/core/id.h"

namespace orvane {
namespace {

TEST(Id, UUIDv4Form) {
  // Besides the grouping, two digits are fixed by the UUID format: the version digit is 4, and the
  // variant digit is one of 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = id::newUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Id, UniqueNanosStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Sized for all threads up front, so each one fills its own vector without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      got[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) got[t].push_back(id::uniqueNanos());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // is_sorted accepts equal neighbours, so this second check is what makes the order strict.
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());  // strictly increasing per thread
    all.insert(all.end(), v.begin(), v.end());
  }
  // Sorting the 160000 values together brings duplicates from different threads next to each
  // other, where adjacent_find sees them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // no value twice
  // Close to the wall clock (nanoseconds since 1970, after 2020).
  EXPECT_GT(all.front(), int64_t{1577836800} * 1000000000);
}

TEST(Id, TimeIdAndRandom) {
  const std::string a = id::timeId("agent");
  const std::string b = id::timeId("agent");
  // Nineteen digits fit a present-day count of nanoseconds since 1970, which has had that length
  // since 2001.
  EXPECT_TRUE(std::regex_match(a, std::regex("^agent_[0-9]{19}$"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(id::randomBytes(32).size(), 32u);
  EXPECT_EQ(id::randomBytes(0), "");
  const std::string h = id::randomHex(16);
  // Each byte becomes two hex digits, so 16 bytes give 32.
  EXPECT_TRUE(std::regex_match(h, std::regex("^[0-9a-f]{32}$"))) << h;
  EXPECT_NE(id::randomHex(16), h);
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(crypto::hex(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length is needed because the leading zero byte would otherwise end the literal.
  // It also checks that small values keep their leading zero.
  EXPECT_EQ(crypto::hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

// RFC 4231 cases 1 and 2 for each digest, with keys and digests alternating on two threads at
// once: the state each thread keeps for its last key never answers for another key.
TEST(Crypto, HmacUnderChangingKeysAndDigests) {
  struct Case {
    crypto::Digest digest;
    std::string key, data, mac;
  };
  const std::string key1(20, '\x0b');
  // Neighbouring entries differ in key, and every second step changes the digest as well,
  // including the step from the last entry back to the first.
  const std::vector<Case> cases = {
      {crypto::Digest::SHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {crypto::Digest::SHA256, key1, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {crypto::Digest::SHA384, "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {crypto::Digest::SHA384, key1, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {crypto::Digest::SHA512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      {crypto::Digest::SHA512, key1, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
  };
  // Counts mismatches instead of asserting, so that the second thread hands its result back
  // through the future.
  auto run = [&](size_t offset) {
    int wrong = 0;
    // round / 2 moves on every second round: offset 0 visits cases 0, 0, 1, 1, 2, 2 and so on, and
    // 300 rounds pass through the six cases 25 times.
    for (size_t round = 0; round < 300; ++round) {
      // The same case twice in a row (the kept state), then another key or digest.
      const Case& c = cases[(offset + round / 2) % cases.size()];
      if (crypto::hex(crypto::hmac(c.digest, c.key, c.data)) != c.mac) ++wrong;
    }
    return wrong;
  };
  // Starting at case 3 keeps the two threads on different keys if they advance at the same pace.
  auto other = std::async(std::launch::async, run, 3);
  EXPECT_EQ(run(0), 0);
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(crypto::hmacSha256("Jefe", "what do ya want for nothing?"), crypto::hmac(crypto::Digest::SHA256, "Jefe",
                                                                                    "what do ya want for nothing?"));
}

TEST(Crypto, Base64RoundTrips) {
  struct Case {
    std::string raw;
    const char* std;
    const char* url;
  };
  // The lengths cover all three padding forms. The bytes fb ff fe split into the six-bit values
  // 62, 63, 63, 62, the two places where the alphabets differ: "+//+" against "-__-".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\x00\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64Encode(c.raw), c.std);
    EXPECT_EQ(crypto::base64UrlEncode(c.raw), c.url);
    auto d = crypto::base64Decode(c.std);
    ASSERT_TRUE(d.ok()) << c.std << ": " << d.error().message();
    EXPECT_EQ(*d, c.raw);
    auto u = crypto::base64UrlDecode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.raw);
  }
  EXPECT_EQ(*crypto::base64Decode("Zm9v\r\nYg=="), "foob");  // line ends are skipped
}

TEST(Crypto, Base64Errors) {
  struct Case {
    const char* in;
    bool url;
    const char* err;
  };
  // The offset depends on the fault. A bad character or stray padding is reported where it stands,
  // a group left incomplete without padding at the start of that group ("Zg" gives 0), and padding
  // that breaks off at the end of the input ("Zg=" gives 3).
  const Case cases[] = {
      {"Zg", false, "illegal base64 data at input byte 0"},     // padding missing
      {"Zg=", false, "illegal base64 data at input byte 3"},    // half the padding
      {"Z===", false, "illegal base64 data at input byte 1"},
      {"Zm9v!", false, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"},  // text after padding
      {"-__-", false, "illegal base64 data at input byte 0"},   // URL alphabet in standard
      {"Zg==", true, "illegal base64 data at input byte 2"},    // no padding in URL form
      {"Z", true, "illegal base64 data at input byte 0"},
      {"+//+", true, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = c.url ? crypto::base64UrlDecode(c.in) : crypto::base64Decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(crypto::constantTimeEqual("secret", "secreT"));
  // The first text is a prefix of the second, so the length has to count as a difference. These
  // checks cover the result and not the timing.
  EXPECT_FALSE(crypto::constantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(crypto::constantTimeEqual("", ""));
  EXPECT_FALSE(crypto::constantTimeEqual("", "x"));
}

}  // namespace
}  // namespace orvane
