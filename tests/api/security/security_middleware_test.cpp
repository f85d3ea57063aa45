/*
 * Checks the security layer around an HTTP handler: rate limit, input check, CSRF check, reply
 * headers, and the events and alerts it records. Many tests send requests through Layer, which
 * puts a call-counting handler behind the middleware and gives the limiter a hand-moved clock;
 * others call the address, identity and CSRF helpers directly or go through a real server. A
 * refusal is typically followed from status and body to the newest audit event, and in some tests
 * to the alert on stderr. Bucket state depends on that clock: send moves it on before the request,
 * while calling handler directly leaves it still, which is how tests use up a burst.
 */
#include "api/security/security_middleware.h"
#include "api/utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "api/security/security_request.h"
#include "support/http_probe.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using testing::makeRequest;

// The order counts as well as the values: RepliesAsSent expects these headers on the wire in this
// sequence, between Content-Type and Content-Length. A header added to the layer has to be added
// here at the matching place.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
};

// A header as the reply sends it ("" when absent).
std::string headerOf(const http::ServerResponse& res, const std::string& name) { return std::string(res.header(name)); }

void expectSecurityHeaders(const http::ServerResponse& res, const std::string& what) {
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(headerOf(res, name), value) << what << ": " << name;
}

// The layer over a handler that counts its calls, with a hand-moved clock for the buckets.
struct Layer {
  // Shared with the clock function given to the limiter, which copies the pointer and not the
  // time. Moving *now in a test is therefore seen by the limiter at its next look.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::shared_ptr<SecurityMiddleware> mw;
  // Atomic because RepliesAsSent runs the handler from the server while the test has its own
  // thread. The count shows whether a refused request was stopped before the handler.
  std::atomic<int> calls{0};
  http::Handler handler;

  // The status is what the inner handler answers when a request gets through, and an empty proxy
  // list trusts no peer's forwarding headers.
  explicit Layer(int status = 200, std::vector<std::string> trustedProxies = {}) {
    SecurityMiddlewareOptions opts;
    opts.rateLimiter.clock = [now = now] { return *now; };
    opts.trustedProxies = std::move(trustedProxies);
    mw = NewSecurityMiddleware(opts);
    // The handler keeps a pointer to this Layer, so the object must stay where it was built; the
    // atomic member already rules out copying and moving it.
    handler = mw->Middleware([this, status](http::ServerRequest&) {
      ++calls;
      http::ServerResponse res;
      res.status = status;
      res.setHeader("Content-Type", "application/json");
      res.body = "{}\n";
      return res;
    });
  }
  // Takes the request by value because the handler needs one it may change, which a temporary from
  // makeRequest could not be bound to. One second is plenty for a refill: at one token per 10 ms,
  // an empty bucket of 10 is full after 100 ms.
  http::ServerResponse send(http::ServerRequest req) {
    *now += 1s;  // a fresh bucket's worth of time: no test here trips the limit by accident
    return handler(req);
  }
  // With nothing recorded it returns an empty event, so a test fails on its comparisons instead of
  // calling back() on an empty list.
  SecurityEvent lastEvent() const {
    auto events = mw->auditLogger().GetEvents(1);
    return events.empty() ? SecurityEvent{} : events.back();
  }
};

TEST(SecurityMiddlewareTest, SecurityHeadersOnEveryReply) {
  Layer ok;
  auto res = ok.send(makeRequest("GET", "/api/v1/health"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}\n");
  EXPECT_EQ(headerOf(res, "Content-Type"), "application/json");
  expectSecurityHeaders(res, "success");

  Layer notFound(404);
  expectSecurityHeaders(notFound.send(makeRequest("GET", "/nothing")), "handler error");

  // HEAD is turned away on the very path that GET has just passed, which gives a refusal without
  // any suspicious input. The body and content type now come from the layer, not from the handler.
  auto refused = ok.send(makeRequest("HEAD", "/api/v1/health"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Invalid request\n");
  EXPECT_EQ(headerOf(refused, "Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(refused, "refusal");

  // A header the handler sets itself stays.
  auto mw = NewSecurityMiddleware();
  auto own = mw->Middleware([](http::ServerRequest&) {
    http::ServerResponse res;
    // Written in lower case, while the layer's own name for it is "X-Frame-Options": the layer has
    // to find the handler's header whatever its case, or it would put DENY in its place or beside
    // it.
    res.setHeader("x-frame-options", "SAMEORIGIN");
    return res;
  });
  auto req = makeRequest("GET", "/x");
  auto ownRes = own(req);
  EXPECT_EQ(headerOf(ownRes, "X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(headerOf(ownRes, "Referrer-Policy"), "strict-origin-when-cross-origin");
}

TEST(SecurityMiddlewareTest, RateLimitPerAddress) {
  Layer layer;
  *layer.now += 1s;
  // Calls the handler directly, so the clock stands still and the ten requests empty the bucket.
  // Through send each request would find it refilled and the eleventh would pass.
  for (int i = 0; i < 10; ++i) {
    auto req = makeRequest("GET", "/api/v1/health");
    EXPECT_EQ(layer.handler(req).status, 200) << i;
  }
  ::testing::internal::CaptureStderr();
  auto req = makeRequest("GET", "/api/v1/health", {{"User-Agent", "burst/1"}});
  auto res = layer.handler(req);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "Rate limit exceeded\n");
  expectSecurityHeaders(res, "429");
  // Still ten after eleven requests: the refused one never reached the handler.
  EXPECT_EQ(layer.calls, 10);
  EXPECT_EQ(logged, "");  // medium severity: no alert line

  SecurityEvent event = layer.lastEvent();
  EXPECT_EQ(event.Type, "rate_limit_exceeded");
  EXPECT_EQ(event.Severity, "medium");
  EXPECT_EQ(event.IPAddress, "192.0.2.10");
  EXPECT_EQ(event.UserAgent, "burst/1");
  EXPECT_EQ(event.UserID, "anonymous");
  EXPECT_EQ(event.Details.dump(), R"({"limit_type":"rate_limit"})");
  EXPECT_TRUE(event.Blocked);
  EXPECT_TRUE(event.ID.starts_with("sec_"));

  // Another address has its own bucket; 10 ms later this one has one token again.
  auto other = makeRequest("GET", "/x", {}, "192.0.2.11:1");
  EXPECT_EQ(layer.handler(other).status, 200);
  *layer.now += 10ms;
  auto again = makeRequest("GET", "/x");
  EXPECT_EQ(layer.handler(again).status, 200);
  auto refusedAgain = makeRequest("GET", "/x");
  // The 10 ms brought back exactly one token and the request before took it, so this one, at the
  // same instant, is refused.
  EXPECT_EQ(layer.handler(refusedAgain).status, 429);
}

TEST(SecurityMiddlewareTest, BlockedPatternInQuery) {
  Layer layer;
  ::testing::internal::CaptureStderr();
  // The query is percent-encoded, so the check has to decode it before matching: %3Cscript%3E
  // becomes <script>. The recorded error names the parameter and the pattern but does not repeat
  // the value that was sent.
  auto res = layer.send(makeRequest("GET", "/api/v1/agents?q=%3Cscript%3Ealert(1)%3C/script%3E"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid request\n");
  EXPECT_EQ(layer.calls, 0);
  SecurityEvent event = layer.lastEvent();
  EXPECT_EQ(event.Type, "input_validation_failed");
  EXPECT_EQ(event.Severity, "high");
  EXPECT_EQ(event.Details.value("validation_error", ""),
            "invalid query parameter q: blocked pattern detected: (?i)<script[^>]*>.*?</script>");
  // Searched for rather than compared whole, since a date and time come before this text. The path
  // appears without its query.
  EXPECT_NE(logged.find("SECURITY ALERT [high]: input_validation_failed from 192.0.2.10 (User: anonymous, "
                        "Path: GET /api/v1/agents, Blocked: true)\n"),
            std::string::npos)
      << logged;
  // A refused request leaves one event, the refusal; it is not recorded a second time as
  // processed.
  EXPECT_EQ(layer.mw->auditLogger().Count(), 1u);
}

TEST(SecurityMiddlewareTest, WebSocketUpgradeSkipsTheInputCheck) {
  Layer layer;
  // The next request carries the same query and is refused, so the 200 here is owed to the upgrade
  // headers.
  auto upgrade = layer.send(
      makeRequest("GET", "/api/v1/ws?x=javascript:1", {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}}));
  EXPECT_EQ(upgrade.status, 200);
  // Connection lists two values here, and the request is treated as an ordinary one: its query is
  // checked and the blocked text refuses it.
  auto listed = layer.send(makeRequest("GET", "/api/v1/ws?x=javascript:1",
                                       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}));
  EXPECT_EQ(listed.status, 400);
}

TEST(SecurityMiddlewareTest, CSRFExemptions) {
  struct Case {
    std::string path;
    bool exempt;
  };
  // Exemption goes by path alone, whatever the method. Some rules cover only what lies below a
  // path: "/api/v1/users/5" is exempt while "/api/v1/users" is not, and likewise for
  // web-connections. An exempt name does not cover longer names that merely begin with it, as
  // "/api/v1/agentsx" shows.
  const std::vector<Case> cases = {
      {"/api/v1/auth/login", true},      {"/api/v1/auth/csrf-token", true}, {"/api/shutdown", true},
      {"/health", true},                 {"/api/v1/agents", true},          {"/api/v1/capabilities/mcp", true},
      {"/api/v1/mcp/configs", true},     {"/api/v1/users/5", true},         {"/api/v1/agents/x/build", true},
      {"/api/v1/zid/agents/inference", true}, {"/api/v1/web-connections/3/test", true},
      {"/api/v1/users", false},          {"/api/v1/targets", false},        {"/api/v1/web-connections", false},
      {"/api/v1/workflows", false},      {"/api/v1/plugins/import", false}, {"/api/v1/plugins/abc", false},
      {"/api/v1/security/riruzu/agents/a/verify", false}, {"/api/v1/performance/cache/clear", false},
      {"/api/v1/agents/", true},         {"/api/v1/agentsx", false},        {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExemptFromCSRF(c.path), c.exempt) << c.path;

  // Method names are compared as written: "POST" counts as changing state, "post" does not.
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) EXPECT_TRUE(isStateChangingOperation(m)) << m;
  for (const char* m : {"GET", "OPTIONS", "HEAD", "post"}) EXPECT_FALSE(isStateChangingOperation(m)) << m;
}

TEST(SecurityMiddlewareTest, StateChangingRequestNeedsAStoredToken) {
  Layer layer;
  ::testing::internal::CaptureStderr();
  auto refused = layer.send(makeRequest("POST", "/api/v1/users"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "CSRF token validation failed\n");
  expectSecurityHeaders(refused, "403");
  SecurityEvent event = layer.lastEvent();
  EXPECT_EQ(event.Type, "csrf_validation_failed");
  EXPECT_EQ(event.Severity, "high");
  EXPECT_EQ(event.Details.dump(), R"({"csrf_error":"CSRF token missing"})");
  EXPECT_NE(logged.find("SECURITY ALERT [high]: csrf_validation_failed from 192.0.2.10"), std::string::npos);

  // A token is sent this time but none is stored for the user, which gives a different error from
  // a missing header. Once one is stored, a wrong token gives a third, "CSRF token mismatch".
  EXPECT_EQ(layer.send(makeRequest("DELETE", "/api/v1/plugins/abc", {{"X-CSRF-Token", "unknown"}})).status, 403);
  EXPECT_EQ(layer.lastEvent().Details.value("csrf_error", ""), "no CSRF token found for user");
  EXPECT_EQ(layer.calls, 0);

  // What the token route stores under "anonymous" opens state-changing routes.
  std::string token = "csrf_1700000000000000000_7";
  // These requests carry no signed-in user, so the check looks for the token under "anonymous";
  // stored under another name it would not be found.
  layer.mw->csrf().StoreToken(token, "anonymous", Time::now().add(1h));
  EXPECT_EQ(layer.send(makeRequest("POST", "/api/v1/plugins/import", {{"X-CSRF-Token", token}})).status, 200);
  EXPECT_EQ(layer.send(makeRequest("POST", "/api/v1/users", {{"X-CSRF-Token", "other"}})).status, 403);
  EXPECT_EQ(layer.lastEvent().Details.value("csrf_error", ""), "CSRF token mismatch");

  // Exempt paths and reading methods pass without one.
  EXPECT_EQ(layer.send(makeRequest("POST", "/api/v1/agents")).status, 200);
  EXPECT_EQ(layer.send(makeRequest("PUT", "/api/v1/users/5")).status, 200);
  EXPECT_EQ(layer.send(makeRequest("GET", "/api/v1/users")).status, 200);
  EXPECT_EQ(layer.send(makeRequest("OPTIONS", "/api/v1/users")).status, 200);
  // The import with the stored token and the four requests just above; the three refusals before
  // them add nothing.
  EXPECT_EQ(layer.calls, 5);
}

TEST(SecurityMiddlewareTest, ClientAddress) {
  const TrustedProxies none;
  // Brackets around an IPv6 address are accepted, and an entry that is no address does not keep
  // the others from working.
  const TrustedProxies proxies({"127.0.0.1", "[::1]", "192.0.2.99", "not an address"});
  struct Case {
    std::string remote;
    http::Headers headers;
    std::string ip;          // with no trusted proxy
    std::string viaProxies;  // with the proxies above trusted
  };
  const http::Headers both = {{"X-Forwarded-For", " 203.0.113.7 , 198.51.100.2"}, {"X-Real-IP", "198.51.100.2"}};
  const std::vector<Case> cases = {
      {"192.0.2.10:5000", {}, "192.0.2.10", "192.0.2.10"},
      {"[2001:db8::1]:5000", {}, "2001:db8::1", "2001:db8::1"},
      {"not-an-address", {}, "not-an-address", "not-an-address"},
      // A loopback peer is no proxy unless it is listed: any local program could send these.
      {"127.0.0.1:5000", both, "127.0.0.1", "198.51.100.2"},
      {"127.0.0.1:5000", {{"X-Real-IP", "198.51.100.2"}}, "127.0.0.1", "198.51.100.2"},
      {"127.8.9.10:5000", {{"X-Real-IP", "198.51.100.2"}}, "127.8.9.10", "127.8.9.10"},
      {"[::1]:5000", {{"X-Real-IP", "198.51.100.2"}}, "::1", "198.51.100.2"},
      // The IPv4-mapped form of a listed address is that address.
      {"[::ffff:127.0.0.1]:5000", {{"X-Real-IP", "198.51.100.2"}}, "::ffff:127.0.0.1", "198.51.100.2"},
      {"192.0.2.99:5000", both, "192.0.2.99", "198.51.100.2"},
      {"127.0.0.1:5000", {}, "127.0.0.1", "127.0.0.1"},
      {"192.0.2.10:5000", both, "192.0.2.10", "192.0.2.10"},
      {"[2001:db8::1]:5000", {{"X-Real-IP", "127.0.0.1"}}, "2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    const auto req = makeRequest("GET", "/", c.headers, c.remote);
    // Leaving the proxies out must give the same answer as an empty list: trust none.
    EXPECT_EQ(getClientIP(req), c.ip) << c.remote;
    EXPECT_EQ(getClientIP(req, none), c.ip) << c.remote;
    EXPECT_EQ(getClientIP(req, proxies), c.viaProxies) << c.remote;
  }
}

// Behind trusted proxies the address that counts is the right-most forwarded entry that is
// not one of them, read as an IPv4 or IPv6 address; what the client wrote left of it never
// counts, and a malformed entry on the way leaves the peer's own address.
TEST(SecurityMiddlewareTest, ForwardedChainsGiveTheClientNearestTheProxies) {
  const TrustedProxies trusted({"127.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::99"});
  struct Case {
    std::vector<std::string> forwarded;  // one "X-Forwarded-For" line each
    std::string realIP;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.7"}, "", "203.0.113.7"},
      {{" 203.0.113.7 , 10.0.0.2"}, "", "203.0.113.7"},            // a trusted proxy last
      {{"203.0.113.7, 10.0.0.3, 10.0.0.2"}, "", "203.0.113.7"},    // several proxies
      {{"6.6.6.6, 203.0.113.7"}, "", "203.0.113.7"},               // a spoofed left-most entry
      {{"6.6.6.6, 203.0.113.7, 10.0.0.2"}, "", "203.0.113.7"},
      {{"garbage, 203.0.113.7"}, "", "203.0.113.7"},               // garbage the client wrote
      {{"garbage"}, "", "127.0.0.1"},                              // garbage: the peer counts
      {{"203.0.113.7, garbage"}, "", "127.0.0.1"},
      {{"203.0.113.7, not-an-ip, 10.0.0.2"}, "", "127.0.0.1"},
      {{"203.0.113.7,,10.0.0.2"}, "", "127.0.0.1"},
      {{" , "}, "", "127.0.0.1"},
      {{"203.0.113.7:8080"}, "", "127.0.0.1"},                     // a port is no address
      {{"203.0.113.300"}, "", "127.0.0.1"},
      {{"2001:db8::5"}, "", "2001:db8::5"},                        // IPv6
      {{"[2001:db8::5]"}, "", "2001:db8::5"},
      {{"2001:DB8:0::5, 2001:db8::99"}, "", "2001:db8::5"},        // in its usual form
      {{"203.0.113.7, ::ffff:10.0.0.2"}, "", "203.0.113.7"},       // a proxy in its mapped form
      {{"10.0.0.3, 10.0.0.2"}, "", "10.0.0.3"},                    // only proxies: the first
      {{"6.6.6.6", "203.0.113.7, 10.0.0.2"}, "", "203.0.113.7"},   // lines in order
      {{"203.0.113.7"}, "198.51.100.2", "203.0.113.7"},            // forwarded-for comes first
      {{}, "198.51.100.2", "198.51.100.2"},
      {{}, " 2001:db8::5 ", "2001:db8::5"},
      {{}, "unknown", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& line : c.forwarded) headers.emplace_back("X-Forwarded-For", line);
    // An empty realIP means that the header is absent, not that it is sent empty.
    if (!c.realIP.empty()) headers.emplace_back("X-Real-IP", c.realIP);
    const std::string what = ::testing::PrintToString(c.forwarded) + " " + c.realIP;
    EXPECT_EQ(getClientIP(makeRequest("GET", "/", headers, "127.0.0.1:5000"), trusted), c.expected) << what;
    // From a peer that is no proxy, none of it counts.
    EXPECT_EQ(getClientIP(makeRequest("GET", "/", headers, "192.0.2.10:5000"), trusted), "192.0.2.10") << what;
  }
}

// The rate limit and the recorded address follow the forwarding headers only from a listed
// proxy.
TEST(SecurityMiddlewareTest, ForwardedAddressesCountOnlyFromTrustedProxies) {
  // Sends a full burst without moving the clock, so the bucket these requests draw on is left
  // empty. The assertion leaves only this lambda when it fails; the calling test goes on.
  auto burst = [](Layer& layer, const std::string& forwarded) {
    for (int i = 0; i < SecurityMiddleware::kBurst; ++i) {
      auto req = makeRequest("GET", "/", {{"X-Forwarded-For", forwarded}}, "127.0.0.1:1");
      ASSERT_EQ(layer.handler(req).status, 200) << i;
    }
  };
  {
    // No proxy trusted: made-up addresses neither draw on fresh buckets nor reach the events.
    Layer layer;
    *layer.now += 1s;
    burst(layer, "203.0.113.7");
    EXPECT_EQ(layer.lastEvent().IPAddress, "127.0.0.1");
    auto forged = makeRequest("GET", "/", {{"X-Forwarded-For", "203.0.113.8"}}, "127.0.0.1:2");
    // Both the forwarded address and the port are new, yet the request meets the emptied bucket,
    // because the key is the peer's address, 127.0.0.1.
    EXPECT_EQ(layer.handler(forged).status, 429);
    EXPECT_EQ(layer.lastEvent().Type, "rate_limit_exceeded");
    EXPECT_EQ(layer.lastEvent().IPAddress, "127.0.0.1");
  }
  {
    // Behind a listed proxy two forwarded addresses draw on different buckets.
    Layer layer(200, {"127.0.0.1"});
    *layer.now += 1s;
    burst(layer, "203.0.113.7");
    EXPECT_EQ(layer.lastEvent().IPAddress, "203.0.113.7");
    auto sameClient = makeRequest("GET", "/", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1:2");
    EXPECT_EQ(layer.handler(sameClient).status, 429);
    auto otherClient = makeRequest("GET", "/", {{"X-Forwarded-For", "203.0.113.8"}}, "127.0.0.1:2");
    EXPECT_EQ(layer.handler(otherClient).status, 200);
    EXPECT_EQ(layer.lastEvent().IPAddress, "203.0.113.8");
  }
}

TEST(SecurityMiddlewareTest, IdentityFromTheRequestContext) {
  auto req = makeRequest("GET", "/");
  EXPECT_EQ(getUserID(req), "anonymous");
  req.context = Context::withValue(req.context, "userID", int64_t{7});
  EXPECT_EQ(getUserID(req), "anonymous");  // a plain "userID" is not the sign-in key
  // withUserID returns a new context that has to be put back into the request; the number then
  // reads back as decimal text.
  req.context = withUserID(req.context, 7);
  EXPECT_EQ(getUserID(req), "7");
}

TEST(SecurityMiddlewareTest, DisabledLayerDoesNothing) {
  Layer layer;
  ::testing::internal::CaptureStderr();
  layer.mw->Disable();
  // The first 20 characters are the date and time, in the form "2026/01/01 00:00:00 " with its
  // closing blank. substr throws if less than that was written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(20), "Security middleware disabled\n");
  // Enabled, the layer would refuse this both for HEAD and for the blocked text in the query.
  // Disabled, it lets the request through, adds no headers and records nothing.
  auto res = layer.send(makeRequest("HEAD", "/x?q=javascript:"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(headerOf(res, "X-Frame-Options"), "");
  EXPECT_EQ(layer.mw->auditLogger().Count(), 0u);
  EXPECT_EQ(layer.mw->GetStats()["enabled"], false);
  ::testing::internal::CaptureStderr();
  layer.mw->Enable();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(20), "Security middleware enabled\n");
  // The handler was built before Disable and Enable were called, so the switch has to be read at
  // each request and not when the handler is wrapped.
  EXPECT_EQ(layer.send(makeRequest("HEAD", "/x")).status, 400);
}

TEST(SecurityMiddlewareTest, Statistics) {
  Layer layer;
  layer.send(makeRequest("GET", "/"));
  layer.send(makeRequest("POST", "/api/v1/users"));
  // Generating a token also stores it, which is where the single entry under csrf_tokens comes
  // from.
  layer.mw->csrf().GenerateToken("anonymous");
  EXPECT_EQ(layer.mw->auditLogger().GetEvents(0).front().Type, "request_processed");
  // Keys are in alphabetical order. The GET was processed and the POST refused for lack of a
  // token, hence two events with one blocked. Both came from one address, and an anonymous user
  // gets no bucket, so there is one address limiter and no user limiter.
  EXPECT_EQ(json::write(layer.mw->GetStats()),
            R"({"blocked_requests":1,"csrf_tokens":1,"enabled":true,"event_types":)"
            R"({"csrf_validation_failed":1,"request_processed":1},"ip_limiters":1,"recent_events":2,)"
            R"("total_events":2,"user_limiters":0})");
}

TEST(SecurityMiddlewareTest, EventsAndAlertsKeepSecretsOut) {
  Layer layer;
  ::testing::internal::CaptureStderr();
  // Secrets are planted in the query and in two headers. By the rules tested above, this request
  // lacks a CSRF token and the next has blocked text in its query, so both kinds of alert are
  // looked through.
  layer.send(makeRequest("POST", "/api/v1/users?token=s3cret-q&key=s3cret-k",
                         {{"Authorization", "Bearer s3cret-jwt"}, {"X-Api-Key", "s3cret-h"}}));
  layer.send(makeRequest("GET", "/x?token=s3cret-q&c=javascript:", {{"Authorization", "Bearer s3cret-jwt"}}));
  std::string logged = ::testing::internal::GetCapturedStderr();
  // All the planted values begin with the same text, so one search finds any of them.
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  for (const auto& event : layer.mw->auditLogger().GetEvents(0)) {
    std::string text = json::write(toJson(event));
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  // A path cannot break the alert line into two.
  ::testing::internal::CaptureStderr();
  layer.send(makeRequest("GET", "/a%0A2026/01/01 00:00:00 forged..x"));
  logged = ::testing::internal::GetCapturedStderr();
  // The one line break is the end of the alert itself. The path has to be written with its %0A
  // still encoded, since decoded it would begin a second line; a count of zero would mean that no
  // alert was written.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("Path: GET /a%0A2026"), std::string::npos) << logged;
}

// Over a real server: the peer address as the socket gives it, and replies as sent.
TEST(SecurityMiddlewareTest, OverTheHttpServer) {
  // Default options: the limiter runs on the real clock and no proxy is trusted, so the forwarded
  // address sent below must not show up in the event.
  auto mw = NewSecurityMiddleware();
  http::ServerOptions opts;
  http::Server server(opts, mw->Middleware([](http::ServerRequest&) {
    http::ServerResponse res;
    res.setHeader("Content-Type", "application/json");
    res.body = "{\"status\":\"healthy\"}\n";
    return res;
  }));
  // Yields an error, which is false when there is none. It has to succeed before server.port() is
  // used to reach the server.
  ASSERT_FALSE(server.listen());
  // serve blocks until the shutdown at the end, so it needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return server.serve(); });

  auto reply = orvane::testing::HttpProbe::get(server.port(), "/api/v1/health",
                                               {"Host: 127.0.0.1", "X-Forwarded-For: 203.0.113.9"});
  EXPECT_EQ(reply.status, 200);
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(reply.header(name), value) << name;
  auto events = mw->auditLogger().GetEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].IPAddress, "127.0.0.1");  // a loopback peer is no trusted proxy

  // Only the status and a header are compared, as a HEAD reply carries no body.
  auto head = orvane::testing::HttpProbe::get(server.port(), "/api/v1/health", {"Host: 127.0.0.1"}, "HEAD");
  EXPECT_EQ(head.status, 400);
  EXPECT_EQ(head.header("X-Frame-Options"), "DENY");
  auto refused = orvane::testing::HttpProbe::get(server.port(), "/api/v1/users", {"Host: 127.0.0.1"}, "POST");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "CSRF token validation failed\n");
  EXPECT_EQ(mw->auditLogger().GetEvents(1).back().IPAddress, "127.0.0.1");

  // The shutdown has to come before the wait, because serve returns only once the server is
  // stopped. The context limits it to five seconds.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  EXPECT_FALSE(server.shutdown(ctx));
  cancel();
  done.wait();
}

// Every kind of reply the layer makes, as it goes over the wire: statuses, headers in their
// order (all but "Date") and bodies, each exactly.
TEST(SecurityMiddlewareTest, RepliesAsSent) {
  // Its clock is moved once, before the first request, and then stands still, so no token comes
  // back however long the network takes and the count down to the 429 holds.
  Layer layer;
  http::ServerOptions opts;
  http::Server server(opts, layer.handler);
  ASSERT_FALSE(server.listen());
  auto done = std::async(std::launch::async, [&] { return server.serve(); });
  *layer.now += 1s;

  using List = std::vector<std::pair<std::string, std::string>>;
  const List security(kSecurityHeaders.begin(), kSecurityHeaders.end());
  // The length is that of the body with its closing line break: 16 for "Invalid request", 29 for
  // the CSRF refusal and 20 for the rate limit.
  auto refusalHeaders = [&](size_t length) {
    List out = {{"Content-Type", "text/plain; charset=utf-8"}};
    out.insert(out.end(), security.begin(), security.end());
    out.emplace_back("Content-Length", std::to_string(length));
    return out;
  };
  List passed = {{"Content-Type", "application/json"}};
  passed.insert(passed.end(), security.begin(), security.end());
  passed.emplace_back("Content-Length", "3");

  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    List expected;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", {"User-Agent: probe/1"}, 200, passed, "{}\n"},
      {"GET", "/api/v1/agents?q=javascript:x", {}, 400, refusalHeaders(16), "Invalid request\n"},
      {"GET", "/x", {"X-Note: drop  table"}, 400, refusalHeaders(16), "Invalid request\n"},
      {"POST", "/api/v1/users", {}, 403, refusalHeaders(29), "CSRF token validation failed\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {"Host: 127.0.0.1"};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    auto reply = orvane::testing::HttpProbe::get(server.port(), c.target, headers, c.method);
    EXPECT_EQ(reply.status, c.status) << c.target;
    List got;
    for (const auto& h : reply.headers) {
      // "Date" changes from run to run. "Connection" is left out as well, so this test does not
      // fix its value.
      if (h.first != "Date" && h.first != "Connection") got.push_back(h);
    }
    EXPECT_EQ(got, c.expected) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The bucket of 10 is spent by now (4 above and these): the limiter's refusal.
  orvane::testing::ProbeReply limited;
  // Four of the ten tokens are gone, so six more requests pass and the seventh gets the 429. The
  // bound ends the loop if the limiter never refuses.
  for (int i = 0; i < SecurityMiddleware::kBurst && limited.status != 429; ++i) {
    limited = orvane::testing::HttpProbe::get(server.port(), "/api/v1/health", {"Host: 127.0.0.1"});
  }
  EXPECT_EQ(limited.status, 429);
  List got;
  for (const auto& h : limited.headers) {
    if (h.first != "Date" && h.first != "Connection") got.push_back(h);
  }
  EXPECT_EQ(got, refusalHeaders(20));
  EXPECT_EQ(limited.body, "Rate limit exceeded\n");
  EXPECT_EQ(layer.lastEvent().Type, "rate_limit_exceeded");

  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  EXPECT_FALSE(server.shutdown(ctx));
  cancel();
  done.wait();
}

}  // namespace
}  // namespace orvane::api
