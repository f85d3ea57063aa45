/*
 * Checks which browser origins may use the server and what the replies say about it. The policy
 * wraps a handler: a refused request is answered with 403 before the handler runs, an allowed
 * pre-flight is answered apart from the route, and other replies have their cross-origin headers
 * corrected on the way out. The Inner handler counts its calls and claims every origin, so the
 * tests can see both whether it ran and whether its claim was removed. Later tests fix the order
 * of the headers and repeat the main cases over a real connection.
 */
#include "api/security/origin_policy.h"

#include <array>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/security/security_middleware.h"
#include "api/security/security_request.h"
#include "platform/text/text.h"
#include "support/http_probe.h"

namespace orvane::api {
namespace {

using testing::makeRequest;

// A header as the reply sends it ("" when absent).
std::string headerOf(const http::ServerResponse& res, const std::string& name) { return std::string(res.header(name)); }

// The GUI on 4100, the API on 4200, one listed origin of the owner's (and a listed "null",
// which never counts).
OriginPolicy policy() { return OriginPolicy(4100, 4200, {" https://App.Example.com/ ", "null", ""}); }

// A handler that answers 200 and, as some handlers did, claims every origin for itself.
struct Inner {
  int calls = 0;
  // The returned handler keeps a pointer to this object, so an Inner has to outlive each layer
  // built from it.
  http::Handler handler() {
    return [this](http::ServerRequest&) {
      ++calls;
      http::ServerResponse res;
      res.body = "inner\n";
      res.setHeader("Access-Control-Allow-Origin", "*");
      // Present so that the policy has to extend an existing Vary header and not overwrite it.
      res.setHeader("Vary", "Accept-Encoding");
      return res;
    };
  }
};

TEST(OriginPolicyTest, TheAllowedListNamesThePortsInUse) {
  EXPECT_EQ(policy().origins(),
            (std::vector<std::string>{"file://", "http://localhost:4100", "http://127.0.0.1:4100", "http://[::1]:4100",
                                      "http://localhost:4200", "http://127.0.0.1:4200", "http://[::1]:4200",
                                      "http://localhost:3001", "http://127.0.0.1:3001", "http://[::1]:3001",
                                      "https://app.example.com"}));
}

TEST(OriginPolicyTest, EveryRequestIsJudgedByItsOrigin) {
  struct Case {
    std::string method;
    http::Headers headers;
    int status;             // 403: refused before the handler
    std::string allowed;    // the echoed origin ("" for none)
  };
  const http::Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  // Takes the base by value, so the shared upgrade headers stay unchanged from row to row.
  auto with = [](http::Headers base, http::Headers more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<Case> cases = {
      // Command-line clients send no Origin: they pass, and no reply names an origin.
      {"GET", {}, 200, ""},
      {"POST", {}, 200, ""},
      {"GET", {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"GET", {{"Sec-Fetch-Site", "none"}}, 200, ""},
      // The GUI's own pages.
      {"GET", {{"Origin", "http://localhost:4100"}}, 200, "http://localhost:4100"},
      {"POST", {{"Origin", "http://127.0.0.1:4200"}}, 200, "http://127.0.0.1:4200"},
      {"DELETE", {{"Origin", "http://[::1]:3001"}}, 200, "http://[::1]:3001"},
      {"POST", {{"Origin", "file://"}}, 200, "file://"},
      {"GET", {{"Origin", "HTTP://LOCALHOST:4100"}}, 200, "HTTP://LOCALHOST:4100"},
      {"GET", {{"Origin", "https://app.example.com"}, {"Sec-Fetch-Site", "cross-site"}}, 200,
       "https://app.example.com"},
      {"GET", with(upgrade, {{"Origin", "http://localhost:4100"}}), 200, "http://localhost:4100"},
      // Everyone else, whatever the method, WebSocket upgrades included.
      {"GET", {{"Origin", "http://localhost:8080"}}, 403, ""},  // the default GUI port, not the one in use
      {"GET", {{"Origin", "http://localhost:4101"}}, 403, ""},
      {"POST", {{"Origin", "http://127.0.0.1:9999"}}, 403, ""},
      {"PUT", {{"Origin", "http://evil.example"}}, 403, ""},
      {"DELETE", {{"Origin", "http://localhost:4100.evil.example"}}, 403, ""},
      {"PATCH", {{"Origin", "https://localhost:4100"}}, 403, ""},
      {"OPTIONS", {{"Origin", "http://evil.example"}}, 403, ""},
      {"HEAD", {{"Origin", "null"}}, 403, ""},
      {"POST", {{"Origin", "null"}}, 403, ""},
      {"GET", {{"Origin", ""}}, 403, ""},
      {"GET", with(upgrade, {{"Origin", "http://evil.example"}}), 403, ""},
      {"GET", with(upgrade, {{"Origin", "null"}}), 403, ""},
      // No Origin, but the browser says the request comes from another site.
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {"GET", with(upgrade, {{"Sec-Fetch-Site", "Cross-Site"}}), 403, ""},
      {"POST", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403, ""},
  };
  for (const auto& c : cases) {
    // A new counter for each row, so the expected number of calls is simply 0 or 1.
    Inner inner;
    // The policy is a temporary that is gone by the end of this statement, so the layer has to
    // hold everything it needs by itself.
    http::Handler layer = policy().Middleware(inner.handler());
    auto req = makeRequest(c.method, "/api/v1/anything", c.headers);
    auto res = layer(req);
    std::string what = c.method;
    for (const auto& [name, value] : c.headers) what += " " + name + ": " + value + ";";
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(headerOf(res, "Access-Control-Allow-Origin"), c.allowed) << what;
    // Expected on refusals too. The reply depends on the caller's origin, and a cache that was not
    // told so could hand one origin's reply to another.
    EXPECT_NE(headerOf(res, "Vary").find("Origin"), std::string::npos) << what;
    if (c.status == 403) {
      EXPECT_EQ(res.body, "Origin not allowed\n") << what;
      // A refusal never reaches the inner handler, so the policy itself has to put the security
      // headers on it.
      EXPECT_EQ(headerOf(res, "X-Frame-Options"), "DENY") << what;
      EXPECT_EQ(inner.calls, 0) << what;
    } else if (c.method == "OPTIONS") {
      EXPECT_EQ(inner.calls, 0) << what;
    } else {
      EXPECT_EQ(res.body, "inner\n") << what;
      // The handler's own value comes first and is kept; Origin is appended to it.
      EXPECT_EQ(headerOf(res, "Vary"), "Accept-Encoding, Origin") << what;
      EXPECT_EQ(inner.calls, 1) << what;
    }
  }
}

TEST(OriginPolicyTest, WebSocketRoutesJudgeAsTheLayerDoes) {
  const OriginPolicy p = policy();
  auto withOrigin = [](const std::string& origin) { return makeRequest("GET", "/ws", {{"Origin", origin}}); };
  // The flag decides only about requests without an Origin; a present one is judged the same way
  // under both settings.
  for (bool allowMissing : {true, false}) {
    auto check = p.webSocketCheck(allowMissing);
    EXPECT_TRUE(check(withOrigin("http://localhost:4100")));
    EXPECT_TRUE(check(withOrigin("HTTP://[::1]:4200")));
    EXPECT_TRUE(check(withOrigin("file://")));
    EXPECT_FALSE(check(withOrigin("http://localhost:8080")));
    EXPECT_FALSE(check(withOrigin("null")));
    EXPECT_EQ(check(makeRequest("GET", "/ws")), allowMissing);
  }
}

TEST(OriginPolicyTest, PreflightsOfTheGUIAreAnsweredByTheLayer) {
  Inner inner;
  http::Handler layer = policy().Middleware(inner.handler());
  auto req = makeRequest("OPTIONS", "/api/v1/agents",
                         {{"Origin", "http://localhost:4100"}, {"Access-Control-Request-Method", "DELETE"}});
  auto res = layer(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The route's handler must not see the pre-flight, even though it would have answered 200 as
  // well.
  EXPECT_EQ(inner.calls, 0);
  EXPECT_EQ(headerOf(res, "Access-Control-Allow-Origin"), "http://localhost:4100");
  EXPECT_EQ(headerOf(res, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(headerOf(res, "Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
  EXPECT_EQ(headerOf(res, "Vary"), "Origin");
  EXPECT_EQ(headerOf(res, "X-Frame-Options"), "DENY");
}

// With a pre-flight handler (the server's: the security layer in front of the answer), an
// allowed pre-flight goes there, never to the route; a refused one goes nowhere.
TEST(OriginPolicyTest, AllowedPreflightsGoToThePreflightHandler) {
  Inner inner, preflights;
  // The status 429 is one that neither the policy nor Inner produces by itself, so seeing it
  // proves that the reply came through this handler.
  http::Handler layer = policy().Middleware(inner.handler(), [&](http::ServerRequest& req) {
    auto res = preflights.handler()(req);
    res.status = 429;
    return res;
  });
  // The second round has no headers at all: an OPTIONS request without an Origin also goes to the
  // pre-flight handler.
  for (const http::Headers& headers : {http::Headers{{"Origin", "http://localhost:4100"}}, http::Headers{}}) {
    auto req = makeRequest("OPTIONS", "/api/v1/agents", headers);
    auto res = layer(req);
    EXPECT_EQ(res.status, 429);
    // The pre-flight handler answers with "*" like any Inner, so the claim has to be replaced or
    // removed on this path as well.
    EXPECT_EQ(headerOf(res, "Access-Control-Allow-Origin"), headers.empty() ? "" : "http://localhost:4100");
    EXPECT_NE(headerOf(res, "Vary").find("Origin"), std::string::npos);
  }
  auto foreign = makeRequest("OPTIONS", "/api/v1/agents", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(layer(foreign).status, 403);
  // One call for each round of the loop; the foreign request added none.
  EXPECT_EQ(preflights.calls, 2);
  EXPECT_EQ(inner.calls, 0);
}

// The inner layer's constant headers keep their place when the policy takes out a claimed origin.
TEST(OriginPolicyTest, PresetsKeepTheirPlaceWhenAClaimedOriginGoes) {
  const auto presets = http::HeaderBlock::make("a layer's", {{"X-Preset", "on"}});
  http::Handler layer = policy().Middleware([presets](http::ServerRequest&) {
    http::ServerResponse res;
    res.headers = {{"Access-Control-Allow-Origin", "*"}, {"X-Own", "1"}, {"X-After", "2"}};
    res.presets = presets;
    // The presets belong before index 2, between X-Own and X-After. Taking out the claimed origin
    // at index 0 moves both down by one, so the position has to become 1. Left at 2, it would put
    // X-Preset after X-After.
    res.presetAt = 2;
    return res;
  });
  auto req = makeRequest("GET", "/api/v1/agents");  // no origin: none is echoed
  auto res = layer(req);
  // Merges the presets into the header list at their position; until then they are not part of
  // res.headers.
  res.settlePresets();
  ASSERT_GE(res.headers.size(), 4u);
  // Compares only the first four headers, as the policy may add more behind Vary. The size check
  // above keeps the end iterator within the list.
  EXPECT_EQ(http::Headers(res.headers.begin(), res.headers.begin() + 4),
            (http::Headers{{"X-Own", "1"}, {"X-Preset", "on"}, {"X-After", "2"}, {"Vary", "Origin"}}));
}

// Behind the security layer, a reply without an origin gets the cross-origin headers after
// the security headers, where they would have been added, whether the reply names some of
// them itself or not.
TEST(OriginPolicyTest, CrossOriginHeadersFollowTheSecurityHeaders) {
  // Taken from the constant itself, so a change to the security headers' values does not need
  // repeating here.
  const http::Headers security(kSecurityHeaderPresets.begin(), kSecurityHeaderPresets.end());
  const http::Headers methods = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"}};
  const http::Headers allowed = {{"Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token"}};
  auto join = [](std::initializer_list<http::Headers> parts) {
    http::Headers all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const http::Headers vary = {{"Vary", "Origin"}};
  struct Case {
    const char* what;
    http::Headers own;
    http::Headers expected;
  };
  // A header the reply already names keeps its place and is not added a second time. Its own Vary
  // is extended where it stands, and its own methods keep the value GET, the name being matched
  // without regard to case. The last row relies on X-Frame-Options being the second preset: the
  // expected list takes the first one, skips that one, and goes on from index 2.
  const std::vector<Case> cases = {
      {"none of its own", {}, join({security, vary, methods, allowed})},
      {"one of its own", {{"X-Own", "1"}}, join({{{"X-Own", "1"}}, security, vary, methods, allowed})},
      {"its own Vary", {{"Vary", "Accept-Encoding"}},
       join({{{"Vary", "Accept-Encoding, Origin"}}, security, methods, allowed})},
      {"its own methods", {{"access-control-allow-methods", "GET"}},
       join({{{"access-control-allow-methods", "GET"}}, security, vary, allowed})},
      {"a claimed origin", {{"Access-Control-Allow-Origin", "*"}}, join({security, vary, methods, allowed})},
      {"a security header of its own", {{"X-Frame-Options", "SAMEORIGIN"}},
       join({{{"X-Frame-Options", "SAMEORIGIN"}},
             http::Headers(security.begin(), security.begin() + 1),
             http::Headers(security.begin() + 2, security.end()), vary, methods, allowed})},
  };
  for (const auto& c : cases) {
    http::Handler layer = policy().Middleware([&](http::ServerRequest&) {
      http::ServerResponse res;
      res.headers = c.own;
      // Called inside the handler, so the policy receives a reply that already carries the
      // security headers, as it does behind the security layer.
      setSecurityHeaders(res, false);
      return res;
    });
    auto req = makeRequest("GET", "/api/v1/agents");
    auto res = layer(req);
    res.settlePresets();
    // Compares the complete list, so order, duplicates and the spelling of names all count.
    EXPECT_EQ(res.headers, c.expected) << c.what;
  }
}

// Over a real server, where a blocking handler makes its reply later on a worker thread: the
// reply as sent names the caller's origin, or none, never "*".
TEST(OriginPolicyTest, BlockingHandlersGetTheSameHeadersOverTheServer) {
  Inner inner;
  // The reply does not exist yet when the wrapped handler returns, so the policy has to correct
  // the headers once the worker has made it.
  http::Server server(http::ServerOptions{}, policy().Middleware(http::blocking(inner.handler())));
  // Listening comes before the serving thread starts, so the port is known and open when the first
  // probe connects.
  ASSERT_FALSE(server.listen());
  // serve() occupies its thread until shutdown, hence the separate one.
  auto done = std::async(std::launch::async, [&] { return server.serve(); });

  auto gui = orvane::testing::HttpProbe::get(server.port(), "/x", {"Host: 127.0.0.1", "Origin: http://localhost:4100"});
  EXPECT_EQ(gui.status, 200);
  EXPECT_EQ(gui.body, "inner\n");
  EXPECT_EQ(gui.header("Access-Control-Allow-Origin"), "http://localhost:4100");
  EXPECT_EQ(gui.header("Vary"), "Accept-Encoding, Origin");

  auto plain = orvane::testing::HttpProbe::get(server.port(), "/x", {"Host: 127.0.0.1"});
  EXPECT_EQ(plain.status, 200);
  // Goes through the names, so a header sent with an empty value would fail as well.
  for (const auto& [name, value] : plain.headers) EXPECT_FALSE(text::equalFold(name, "Access-Control-Allow-Origin"));

  auto foreign = orvane::testing::HttpProbe::get(server.port(), "/x", {"Host: 127.0.0.1", "Origin: http://127.0.0.1:1"},
                                                 "POST");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Origin not allowed\n");
  // The GUI's request and the one without an origin; the refused POST did not reach the handler.
  EXPECT_EQ(inner.calls, 2);

  // Has to come before the wait below, which would otherwise never end because serve() would still
  // be running.
  server.shutdown(Context::background());
  done.get();
}

}  // namespace
}  // namespace orvane::api
