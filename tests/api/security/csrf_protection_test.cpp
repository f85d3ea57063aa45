/*
 * Checks the life of CSRF tokens: storing or generating them for an identity, finding them in a
 * request, and expiring or evicting them. ValidateToken returns an error that is false when the
 * token is accepted, so EXPECT_FALSE means a pass and the message tells the failures apart. Tests
 * that depend on expiry hand the protection a clock they move by hand, so nothing has to sleep.
 */
#include "api/security/csrf_protection.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/security/security_request.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using testing::makeRequest;

// A clock that stands still until advance() is called. The time lives behind a shared pointer, so
// copies of this struct and the clocks made from it all see the same moment, and the const methods
// can still move it.
struct ManualTime {
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::now());
  CSRFOptions options(size_t maxTokens = 10000) const {
    CSRFOptions opts;
    opts.maxTokens = maxTokens;
    // Captures the pointer and not the time it points to; with a copied time, a later advance()
    // would not reach the protection.
    opts.clock = [now = now] { return *now; };
    return opts;
  }
  void advance(std::chrono::nanoseconds d) const { *now = now->add(d); }
  Time in(std::chrono::nanoseconds d) const { return now->add(d); }
};

http::ServerRequest withToken(const std::string& token) {
  return makeRequest("POST", "/api/v1/users", {{"X-CSRF-Token", token}});
}

TEST(CSRFProtectionTest, CheckFailuresAndSuccess) {
  ManualTime time;
  CSRFProtection csrf(time.options());
  // Nothing is stored yet, but a request without a token is reported as such before any lookup for
  // the user.
  EXPECT_EQ(csrf.ValidateToken(makeRequest("POST", "/x"), "anonymous").message(), "CSRF token missing");
  EXPECT_EQ(csrf.ValidateToken(withToken("t1"), "anonymous").message(), "no CSRF token found for user");

  csrf.StoreToken("t1", "anonymous", time.in(1h));
  EXPECT_EQ(csrf.ValidateToken(withToken("t2"), "anonymous").message(), "CSRF token mismatch");
  // The same token under another identity fails, and as "7" holds no tokens at all the message is
  // not the mismatch one.
  EXPECT_EQ(csrf.ValidateToken(withToken("t1"), "7").message(), "no CSRF token found for user");
  // A token is not used up by a check.
  EXPECT_FALSE(csrf.ValidateToken(withToken("t1"), "anonymous"));
  EXPECT_FALSE(csrf.ValidateToken(withToken("t1"), "anonymous"));
}

TEST(CSRFProtectionTest, ExpiredTokenIsRemoved) {
  ManualTime time;
  CSRFProtection csrf(time.options());
  csrf.StoreToken("t1", "anonymous", time.in(1h));
  time.advance(1h);
  EXPECT_FALSE(csrf.ValidateToken(withToken("t1"), "anonymous"));  // expiry itself still passes
  time.advance(1ns);
  // The check that finds the token expired also erases it, so the same request gets a different
  // message the second time.
  EXPECT_EQ(csrf.ValidateToken(withToken("t1"), "anonymous").message(), "CSRF token expired");
  EXPECT_EQ(csrf.ValidateToken(withToken("t1"), "anonymous").message(), "no CSRF token found for user");
  EXPECT_EQ(csrf.TokenCount(), 0u);
}

TEST(CSRFProtectionTest, SeveralLiveTokensPerIdentity) {
  CSRFProtection csrf;
  std::string first = csrf.GenerateToken("anonymous");
  std::string second = csrf.GenerateToken("anonymous");
  // Both tokens are made for one identity and the second does not replace the first.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("csrf_") && first.ends_with("_anonymous")) << first;
  EXPECT_FALSE(csrf.ValidateToken(withToken(first), "anonymous"));
  EXPECT_FALSE(csrf.ValidateToken(withToken(second), "anonymous"));
  EXPECT_EQ(csrf.TokenCount(), 2u);
}

TEST(CSRFProtectionTest, StoreSweepsExpiredAndDropsTheOldestBeyondTheBound) {
  ManualTime time;
  // With room for three, a, b and c fill the store once "old" is gone, and storing d pushes out a.
  CSRFProtection csrf(time.options(3));
  csrf.StoreToken("old", "anonymous", time.in(1s));
  time.advance(2s);
  csrf.StoreToken("a", "anonymous", time.in(1h));
  EXPECT_EQ(csrf.TokenCount(), 1u);  // "old" swept out
  csrf.StoreToken("b", "anonymous", time.in(1h));
  csrf.StoreToken("c", "anonymous", time.in(1h));
  csrf.StoreToken("d", "anonymous", time.in(1h));
  EXPECT_EQ(csrf.TokenCount(), 3u);
  // A mismatch and not "no CSRF token found", because b, c and d are still held for this identity.
  EXPECT_EQ(csrf.ValidateToken(withToken("a"), "anonymous").message(), "CSRF token mismatch");
  for (const char* live : {"b", "c", "d"}) EXPECT_FALSE(csrf.ValidateToken(withToken(live), "anonymous")) << live;
  // Storing a held token again renews it without a second entry.
  csrf.StoreToken("b", "anonymous", time.in(2h));
  EXPECT_EQ(csrf.TokenCount(), 3u);
}

TEST(CSRFProtectionTest, WhereTheTokenIsRead) {
  CSRFProtection csrf;
  csrf.StoreToken("good", "anonymous", Time::now().add(1h));
  // Reduces a check to its message; an empty string means the token was accepted.
  auto check = [&](http::ServerRequest req) { return csrf.ValidateToken(req, "anonymous").message(); };
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipartType = "multipart/form-data; boundary=XyZ";
  // The first part is a file that merely has the filename csrf_token and holds "bad". A parser
  // that took the filename for the field name would pick the wrong value; the real field follows.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"csrf_token\"\r\n\r\nbad\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\ngood\r\n--XyZ--\r\n";

  EXPECT_EQ(check(makeRequest("POST", "/x?csrf_token=good")), "");
  EXPECT_EQ(check(makeRequest("POST", "/x", {{"Content-Type", form}}, "", "a=1&csrf_token=good")), "");
  EXPECT_EQ(check(makeRequest("POST", "/x", {{"Content-Type", multipartType}}, "", multipart)), "");
  // The header wins over a form value; a form body comes before the query.
  EXPECT_EQ(check(makeRequest("POST", "/x?csrf_token=good", {{"X-CSRF-Token", "bad"}})), "CSRF token mismatch");
  // The sources are not tried in turn until one fits: the first token found decides, even though
  // the query holds a good one.
  EXPECT_EQ(check(makeRequest("POST", "/x?csrf_token=good", {{"Content-Type", form}}, "", "csrf_token=bad")),
            "CSRF token mismatch");
  // A DELETE body is not read as a form; a file part is not a form value.
  EXPECT_EQ(check(makeRequest("DELETE", "/x", {{"Content-Type", form}}, "", "csrf_token=good")),
            "CSRF token missing");
  EXPECT_EQ(check(makeRequest("POST", "/x", {{"Content-Type", multipartType}}, "",
                              "--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"; filename=\"f\"\r\n\r\n"
                              "good\r\n--XyZ--\r\n")),
            "CSRF token missing");
}

}  // namespace
}  // namespace orvane::api
