// Black-box tests of the API port: sign-in, API tokens, the layers in front of every route
// and the shutdown route, against a copy of the built program.
#include <csignal>
#include <gtest/gtest.h>


#include "api_e2e.h"
#include "e2e_env.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/jwt.h"
#include "platform/http/client.h"
#include "platform/text/json.h"
#include "support/hand_made_jwt.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Makes a token with claims and secret of the test's choosing. The signature is HMAC with SHA-256
// whatever the header text says.
std::string signWith(const std::string& header, const json::Json& claims, const std::string& secret) {
  return testing::handMadeJWT(header, json::write(claims), EVP_sha256(), secret);
}

TEST_F(ApiE2E, SignInRegistrationAndAPITokens) {
  start();
  const std::string admin = signIn("admin", kAdminPassword);
  auto listed = signedCall("GET", "/api/v1/auth/tokens", admin);
  EXPECT_EQ(listed.status, 200);
  // An empty list is written as null, not as []; the same holds after the deletion at the end.
  EXPECT_EQ(listed.body, "{\"tokens\":null}\n");

  // Tokens the server did not issue, or no longer accepts.
  const int64_t now = Time::now().unix();
  std::string tampered = admin;
  // The replacement differs from the old character whatever that was: a becomes b, and anything
  // else becomes a. The last character is left alone because in unpadded base64url it can hold
  // unused bits, so changing it might leave the signature's bytes as they were.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'a' ? 'b' : 'a';
  const json::Json claims = {{"sub", 1}, {"name", "admin"}, {"role", "admin"}, {"exp", now + 600}};
  // The trailing dot leaves the signature part empty, as the "none" algorithm has it; a server
  // that believed the header would let this in as the administrator.
  const std::string none = crypto::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                           crypto::base64UrlEncode(json::write(claims)) + ".";
  json::Json expired = claims;
  expired["exp"] = now - 60;
  // Four different defects must give one and the same reply, so the caller does not learn which
  // check refused the token.
  for (const std::string& bad : {tampered, none, signWith(R"({"alg":"HS256","typ":"JWT"})", expired, kSecret),
                                 signWith(R"({"alg":"HS256","typ":"JWT"})", claims, "another secret")}) {
    auto res = signedCall("GET", "/api/v1/auth/tokens", bad);
    EXPECT_EQ(res.status, 401) << bad;
    EXPECT_EQ(res.body, "{\"error\":\"Invalid token\"}\n") << bad;
  }
  // Signed with the program's secret but made elsewhere: without the stamp of the user's
  // password, or for a user who does not exist, it counts for nothing.
  json::Json nobody = claims;
  nobody["sub"] = 4242;
  // Both tokens have a good signature and 600 seconds left to run, so signature and expiry alone
  // must not be enough to pass.
  for (const auto& made : {claims, nobody}) {
    auto res = signedCall("GET", "/api/v1/auth/tokens", signWith(R"({"alg":"HS256","typ":"JWT"})", made, kSecret));
    EXPECT_EQ(res.status, 401) << json::write(made);
    EXPECT_EQ(res.body, "{\"error\":\"Invalid token\"}\n");
  }
  // A missing header has a text of its own, apart from that of a bad token.
  EXPECT_EQ(call("GET", "/api/v1/auth/tokens").body, "{\"error\":\"Authorization header required\"}\n");

  const std::string account = R"({"username":"bob","email":"bob@example.com","password":"bob-password"})";
  auto registered = call("POST", "/api/v1/auth/register", account);
  EXPECT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(body(registered)["user"]["role"], "user");
  auto again = call("POST", "/api/v1/auth/register", account);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"Username or email already exists\"}\n");
  const std::string bob = signIn("bob", "bob-password");

  auto created = signedCall("POST", "/api/v1/auth/tokens", admin, R"({"description":"deploy"})");
  EXPECT_EQ(created.status, 201) << created.body;
  // The full value is taken from the creation reply, since the list shows just its first eight
  // characters followed by dots.
  const json::Json token = body(created)["token"];
  const std::string value = token.value("token", "");
  EXPECT_EQ(value.size(), 44u);
  auto list = body(signedCall("GET", "/api/v1/auth/tokens", admin))["tokens"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["token"], value.substr(0, 8) + "...");
  EXPECT_EQ(list[0]["description"], "deploy");
  // The value itself is kept nowhere in the clear (nor in the database's write-ahead log).
  for (const char* file : {"/data/auth.db", "/data/auth.db-wal"}) {
    // The files are read while the program is running, when recent writes may still sit in the
    // write-ahead log alone.
    EXPECT_EQ(readFile(layout_.appData() + file).find(value), std::string::npos) << file;
  }

  const std::string path = "/api/v1/auth/tokens/" + std::to_string(token.value("id", 0));
  // Bob's token is valid, so the answer is 403 and not 401. This comes before the administrator's
  // own deletion, while the API token still exists.
  auto foreign = signedCall("DELETE", path, bob);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"Access denied\"}\n");
  auto deleted = signedCall("DELETE", path, admin);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"message\":\"Token deleted successfully\"}\n");
  EXPECT_EQ(signedCall("GET", "/api/v1/auth/tokens", admin).body, "{\"tokens\":null}\n");
  stop();
}

TEST_F(ApiE2E, TheLayersInFrontOfEveryRoute) {
  start();
  const char* kSecurityHeaders[][2] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
  };
  auto health = call("GET", "/api/v1/health");
  auto error = call("GET", "/api/v1/auth/tokens");
  auto page = call("GET", "/");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(error.status, 401);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>static page</h1>");
  // A normal API reply, a refusal and a static page must carry the same headers, so they cannot
  // depend on which route answers or on its success.
  for (const auto* res : {&health, &error, &page}) {
    for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(res->header(name), value) << name;
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "");  // no Origin, none named
  }

  // Decoded, the query reads "1 UNION", two blanks, "select x". The filter has to undo the
  // escapes, ignore case and accept more than one blank between the words.
  auto blocked = call("GET", "/api/v1/health?q=1%20UNION%20%20select%20x");
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.body, "Invalid request\n");

  // A state-changing request outside the exempt paths needs a token from the token route.
  auto refused = call("POST", "/", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "CSRF token validation failed\n");
  auto issued = body(call("GET", "/api/v1/auth/csrf-token"));
  const std::string csrf = issued.value("csrf_token", "");
  ASSERT_FALSE(csrf.empty());
  // The same request as the refused one, now with the issued token, reaches the static page; with
  // one character added to the token it is refused again.
  auto passed = call("POST", "/", "{}", {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "<h1>static page</h1>");
  EXPECT_EQ(call("POST", "/", "{}", {{"X-CSRF-Token", csrf + "x"}}).status, 403);

  const std::string gui = "http://localhost:" + std::to_string(guiPort_);
  // The unknown path is here to show that preflights are answered ahead of routing: it gets the
  // same 200 for the program's own page, and the same 403 for a foreign one, as the real routes.
  for (const char* path : {"/api/v1/health", "/api/shutdown", "/no/such/path"}) {
    auto preflight = call("OPTIONS", path, "", {{"Origin", gui}});
    EXPECT_EQ(preflight.status, 200) << path;
    EXPECT_EQ(preflight.body, "") << path;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), gui);
    EXPECT_EQ(preflight.header("Vary"), "Origin");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
    EXPECT_EQ(preflight.header("X-Frame-Options"), "DENY");
    // A page of another origin is refused before any route.
    auto foreign = call("OPTIONS", path, "", {{"Origin", "http://localhost:3000"}});
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.body, "Origin not allowed\n") << path;
    EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "") << path;
  }

  {
    // The probe writes the request bytes as given, which allows a doubled slash in the path and a
    // Host of the test's choosing. The redirect must keep the query, and the second request on the
    // same connection is refused for its Host.
    testing::HttpProbe probe(apiPort_);
    ASSERT_TRUE(probe.send("GET /api/v1//health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.1\r\n\r\n"));
    auto moved = probe.readReply();
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("Location"), "/api/v1/health?x=1");
    ASSERT_TRUE(probe.send("GET /api/v1/health HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
    EXPECT_EQ(probe.readReply().status, 403);
  }

  // A burst beyond the bucket from one client: the first ten pass, later ones are refused
  // until the bucket refills (100 a second).
  testing::HttpProbe burst(apiPort_);
  // All 30 requests name one client and go out in a single write, so they arrive faster than the
  // bucket refills. The client's address differs from that of the probe above, whose requests do
  // not count against it.
  std::string requests;
  for (int i = 0; i < 30; ++i) {
    requests += "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.2\r\n\r\n";
  }
  ASSERT_TRUE(burst.send(requests));
  int ok = 0, limited = 0;
  for (int i = 0; i < 30; ++i) {
    auto reply = burst.readReply();
    if (reply.status == 200) ++ok;
    if (reply.status == 429) {
      ++limited;
      EXPECT_EQ(reply.body, "Rate limit exceeded\n");
    }
  }
  // A reply with another status is counted in neither number, so the sum also shows that nothing
  // else came back.
  EXPECT_EQ(ok + limited, 30);
  // A lower bound, because the bucket refills while the requests are handled: 50 ms at 100 a
  // second lets 5 more through, which makes 15.
  EXPECT_GE(ok, 10);
  EXPECT_GE(limited, 1);
  stop();
}

TEST_F(ApiE2E, ShutdownRouteNeedsTheAdministratorAndEndsTheProcessInOrder) {
  start();
  auto anonymous = call("POST", "/api/shutdown");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"Authorization header required\"}\n");
  EXPECT_EQ(call("POST", "/api/shutdown", "", {{"Authorization", "Bearer not-a-token"}}).status, 401);

  auto res = signedCall("POST", "/api/shutdown", signIn("admin", kAdminPassword));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "Shutdown signal received by API server.\n");
  // The process ends by itself after the route's reply, so no signal is sent and stop() is not
  // used here.
  ASSERT_TRUE(exitedWith(prog_->waitExit(kWait), 0)) << prog_->text();

  const std::vector<std::string> order = {
      "API server received shutdown request from frontend.",
      "Shutdown signal sent to main application.",
      "🛑 Received shutdown signal from frontend. Initiating shutdown...",
      "🛑 Shutting down servers...",
      "Shutting down static GUI server...",
      "Stopping Simple API server...",
      "✅ Shutdown complete",
  };
  auto lines = prog_->lines();
  // The position moves forward only, and other lines in between are skipped. A text that is
  // missing or came too early drives it to the end, and the texts after it then fail as well.
  size_t at = 0;
  for (const auto& want : order) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << prog_->text();
  }
}

TEST_F(ApiE2E, WithoutJWTSecretTheKeptSecretSignsAndATokenSurvivesARestart) {
  // Takes out the secret that SetUp put in, before the program starts, so the program has to rely
  // on the one it keeps itself.
  setEnv(env_, "JWT_SECRET", std::nullopt);
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(signedCall("GET", "/api/v1/auth/tokens", token).status, 200);
  stop();

  // The second run uses the same folders and environment, so it finds the secret of the first; one
  // made anew at each start would turn the old token away.
  start();
  auto res = signedCall("GET", "/api/v1/auth/tokens", token);
  EXPECT_EQ(res.status, 200) << res.body;
  // The secret is the kept one, not a fixed default.
  std::string kept = readFile(layout_.appData() + "/config/jwt_secret");
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  // Checks the token against the secret in the file, without its line end, which ties the
  // signature to that file and not just to some value that stayed the same.
  EXPECT_TRUE(jwt::verifyHMAC(token, kept).ok());
  stop();
}

}  // namespace
}  // namespace orvane::e2e
