/*
 * Exercises the account routes by serving requests straight from a router, then checking the
 * status, JSON body and headers of the reply. The fixture builds repositories over the test
 * database, gives them to one service, and installs that service both as the auth route group and
 * as the sign-in layer, so a request passes through the same checks in the same order as its route
 * declares. Tests share the repositories with the service, which lets them delete a user or change
 * a password behind its back and watch earlier tokens fail. Where a route hides the reason for a
 * refusal, the tests call the service directly to read the error. The remaining tests cover
 * password stamps, permissions and a service whose secret is replaced.
 */
#include "api/accounts/auth_service.h"

#include <map>

#include <gtest/gtest.h>

#include "api/utils.h"
#include "database/auth_fixture.h"
#include "platform/core/no_wait.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/jwt.h"
#include "platform/text/text.h"
#include "api/route_request.h"
#include "support/hand_made_jwt.h"
#include "api/routes.h"

namespace orvane::api {
namespace {

using database::testing::kAdminPassword;
using testing::replyHeader;

// The default service secret, and also the key for hand-made tokens, so a test can sign arbitrary
// claims that the service will accept as correctly signed.
const std::string kSecret = "test-signing-secret-0123456789abcdef";

// The sign-in routes on a router of their own, over a fresh authentication database.
class AuthServiceTest : public database::testing::AuthDBTest {
 protected:
  // The order matters: the base set-up comes first because the repositories need db(), the service
  // needs the repositories, and the routes take a raw pointer to the service. The service is held
  // by auth_, which is declared before router_ and so is destroyed after it.
  void SetUp() override {
    AuthDBTest::SetUp();
    users_ = database::NewUserRepository(db());
    tokens_ = database::NewTokenRepository(db());
    permissions_ = database::NewPermissionRepository(db());
    auth_ = NewAuthService(users_, tokens_, permissions_, secret(), std::chrono::hours(24));
    // Replaces the CSRF store with a recorder, so a test can compare what was stored with what the
    // caller was told.
    auth_->SetCSRFStore([this](const std::string& token, const Time& expires) { stored_.emplace_back(token, expires); });
    RouteGroups groups;
    groups.auth = auth_.get();
    installRoutes(router_, routeTable(groups), auth_.get());
  }
  // Virtual so that a derived fixture can change the secret. This works because it is called from
  // SetUp; a call from the constructor would reach this version instead of the override.
  virtual std::string secret() const { return kSecret; }

  // The authorization argument is the whole header value, scheme included, so malformed schemes
  // can be sent too. An empty string sends no header at all rather than an empty one.
  http::ServerResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& authorization = "") {
    http::ServerRequest req = testing::routeRequest(method, path, body);
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    return router_.serve(req);
  }
  // Adds the checks shared by the JSON replies: the content type, no CORS header and a final
  // newline. They are EXPECT checks, so a mismatch is reported and the test goes on. A body that
  // does not parse is returned as a null value, which then fails the caller's comparison.
  json::Json sendJSON(const std::string& method, const std::string& path, int wantStatus, const std::string& body = "",
                      const std::string& authorization = "") {
    auto res = send(method, path, body, authorization);
    EXPECT_EQ(res.status, wantStatus) << method << " " << path << ": " << res.body;
    EXPECT_EQ(replyHeader(res, "Content-Type"), "application/json");
    EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Origin"), "");  // the origins layer's to set
    EXPECT_EQ(res.body.back(), '\n');
    auto v = json::parse(res.body);
    return v.ok() ? *v : json::Json();
  }
  std::string signIn(const std::string& user, const std::string& password) {
    auto v = sendJSON("POST", "/api/v1/auth/login", 200,
                      json::write(json::Json{{"username", user}, {"password", password}}));
    return v.value("token", "");
  }
  // The password stamp a token of the user carries while the stored hash is unchanged.
  std::string stampOf(int64_t userID) {
    auto hashed = users_->PasswordHash(Context::background(), userID);
    EXPECT_TRUE(hashed.ok()) << userID;
    return passwordStamp(secret(), hashed.valueOr(""));
  }
  std::string registerUser(const std::string& name) {
    auto v = sendJSON("POST", "/api/v1/auth/register", 201,
                      json::write(json::Json{{"username", name}, {"email", name + "@example.com"}, {"password", "pw-" + name}}));
    return v.value("token", "");
  }

  // The same repository objects the service holds, so a change made through them is what the
  // service reads on its next check.
  std::shared_ptr<database::UserRepository> users_;
  std::shared_ptr<database::TokenRepository> tokens_;
  std::shared_ptr<database::PermissionRepository> permissions_;
  std::shared_ptr<AuthService> auth_;
  http::Router router_;
  // The tokens handed to the CSRF store with their expiry times, in the order they were issued.
  std::vector<std::pair<std::string, Time>> stored_;
};

using orvane::testing::handMadeJWT;

TEST_F(AuthServiceTest, SignInGivesATokenForTheUserAndRefusesBadCredentialsAlike) {
  // The body has an unknown field and stray text after the closing brace. Both are tolerated: the
  // first JSON value is decoded and what follows it does not fail the request.
  auto reply = sendJSON("POST", "/api/v1/auth/login", 200,
                        R"({"username":"admin","password":")" + std::string(kAdminPassword) + R"(","extra":1} trailing)");
  // The whole user object is compared, so an extra field in the reply, such as a password hash,
  // would fail here.
  EXPECT_EQ(reply["user"], (json::Json{{"id", 1}, {"username", "admin"}, {"email", "admin@example.com"}, {"role", "admin"}}));
  auto claims = jwt::verifyHMAC(reply["token"].get<std::string>(), kSecret);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ((*claims)["sub"], 1);
  EXPECT_EQ((*claims)["name"], "admin");
  EXPECT_EQ((*claims)["role"], "admin");
  // The lifetime is 24 hours, 86400 seconds. The clock may move on between issuing and checking,
  // so 86395 to 86400 is accepted; more than 86400 would mean the token outlives its setting.
  const int64_t lifetime = (*claims)["exp"].get<int64_t>() - Time::now().unix();
  EXPECT_GE(lifetime, 24 * 3600 - 5);
  EXPECT_LE(lifetime, 24 * 3600);
  EXPECT_EQ(auth_->validateJWT(reply["token"].get<std::string>()).valueOr(0), 1);

  // An unknown user and a wrong password get the same status and text, so the reply does not tell
  // which usernames exist. A null password counts as missing, while a number is a type error. An
  // empty body is "EOF" and one cut off inside the object is "unexpected EOF".
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"username":"admin","password":"wrong"})", 401, "Invalid credentials"},
      {R"({"username":"nobody","password":"wrong"})", 401, "Invalid credentials"},
      {R"({"username":"admin"})", 400, "Username and password are required"},
      {R"({"username":"admin","password":null})", 400, "Username and password are required"},
      {"", 400, "Invalid request: EOF"},
      {R"({"username":"admin",)", 400, "Invalid request: unexpected EOF"},
      {R"({"username":5,"password":"x"})", 400,
       "Invalid request: json: cannot unmarshal number 5 into field username of type string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendJSON("POST", "/api/v1/auth/login", c.status, c.body), (json::Json{{"error", c.error}})) << c.body;
  }
}

TEST_F(AuthServiceTest, RegistrationMakesPlainUsersOnceAndRefreshReadsTheUserAgain) {
  // The body asks for the admin role, yet the account comes out as "user": a caller cannot choose
  // its own role by registering.
  auto reply = sendJSON("POST", "/api/v1/auth/register", 201,
                        R"({"username":"bob","email":"bob@example.com","password":"pw","role":"admin"})");
  EXPECT_EQ(reply["user"]["role"], "user");
  EXPECT_EQ(reply["user"]["username"], "bob");
  const std::string token = reply["token"];
  // Username and email must each be unique on their own. This request repeats the name with a new
  // email and the next repeats the email with a new name; both get the same 409 text.
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/register", 409, R"({"username":"bob","email":"b2@example.com","password":"pw"})"),
            (json::Json{{"error", "Username or email already exists"}}));
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/register", 409, R"({"username":"b2","email":"bob@example.com","password":"pw"})"),
            (json::Json{{"error", "Username or email already exists"}}));
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/register", 400, R"({"username":"c","password":"pw"})"),
            (json::Json{{"error", "Username, email, and password are required"}}));
  // bcrypt takes at most 72 bytes: a longer password is the caller's to fix, and makes no user.
  const std::string longest(72, 'p');
  // The appended "p" makes 73 bytes, one over the limit, and is refused. The later request with
  // exactly 72 succeeds under the same name and email, which also shows that the refused one left
  // nothing behind.
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/register", 400,
                     R"({"username":"long","email":"long@example.com","password":")" + longest + "p\"}"),
            (json::Json{{"error", "Password must be at most 72 bytes"}}));
  EXPECT_FALSE(users_->GetUserByUsername("long").ok());
  sendJSON("POST", "/api/v1/auth/register", 201,
           R"({"username":"long","email":"long@example.com","password":")" + longest + "\"}");

  auto refreshed = sendJSON("POST", "/api/v1/auth/refresh", 200, "", "Bearer " + token);
  EXPECT_EQ(refreshed["user"], reply["user"]);
  // Signing out asks for a signed-in caller and keeps no state: the token still refreshes.
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/logout", 401), (json::Json{{"error", "Authorization header required"}}));
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/logout", 200, "", "Bearer " + token),
            (json::Json{{"message", "Logged out successfully"}}));
  sendJSON("POST", "/api/v1/auth/refresh", 200, "", "Bearer " + token);
  // A deleted user's token ends with the user.
  ASSERT_FALSE(users_->DeleteUser(reply["user"]["id"].get<int64_t>()));
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/refresh", 401, "", "Bearer " + token),
            (json::Json{{"error", "Invalid token"}}));
}

TEST_F(AuthServiceTest, TheSignInLayerReadsOnlyAWellFormedBearerJWT) {
  const std::string good = signIn("admin", kAdminPassword);
  const auto now = Time::now().unix();
  const std::string stamp = stampOf(1);
  // Claims that the service accepts for user 1: an expiry a minute ahead and the current password
  // stamp. Cases built on them are therefore judged by their header or signature, not by their
  // claims.
  const std::string claims = R"({"exp":)" + std::to_string(now + 60) + R"(,"pws":")" + stamp + R"(","sub":1})";
  // API tokens never sign a request in.
  auto apiToken = sendJSON("POST", "/api/v1/auth/tokens", 201, "{}", "Bearer " + good)["token"]["token"];

  // The scheme is matched exactly: capital B, one space, nothing after the token. "Bearer " with
  // an empty token passes that format check and fails later as an invalid token. HS512 is admitted
  // beside HS256, but a header naming RS256 is refused even though its HMAC is made with the right
  // secret, and so is "none" with an empty signature. The last cases lack an expiry, give the
  // subject as a string, have expired, or present an API token.
  struct Case {
    std::string authorization;
    std::string error;  // "" when admitted
  } cases[] = {
      {"Bearer " + good, ""},
      {"", "Authorization header required"},
      {"bearer " + good, "Invalid Authorization header format"},
      {"Bearer  " + good, "Invalid Authorization header format"},
      {"Bearer " + good + " ", "Invalid Authorization header format"},
      {good, "Invalid Authorization header format"},
      {"Bearer ", "Invalid token"},
      {"Bearer " + good.substr(0, good.size() - 2), "Invalid token"},
      {"Bearer " + handMadeJWT(R"({"alg":"HS512","typ":"JWT"})", claims, EVP_sha512(), kSecret), ""},
      {"Bearer " + handMadeJWT(R"({"alg":"HS256"})", claims, EVP_sha256(), "another secret"), "Invalid token"},
      {"Bearer " + handMadeJWT(R"({"alg":"RS256"})", claims, EVP_sha256(), kSecret), "Invalid token"},
      {"Bearer " + crypto::base64UrlEncode(R"({"alg":"none"})") + "." + crypto::base64UrlEncode(claims) + ".",
       "Invalid token"},
      {"Bearer " + handMadeJWT(R"({"alg":"HS256"})", R"({"sub":1})", EVP_sha256(), kSecret), "Invalid token"},
      {"Bearer " + handMadeJWT(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(now + 60) + R"(,"sub":"1"})",
                             EVP_sha256(), kSecret),
       "Invalid token"},
      {"Bearer " + handMadeJWT(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(now - 1) + R"(,"sub":1})",
                             EVP_sha256(), kSecret),
       "Invalid token"},
      {"Bearer " + apiToken.get<std::string>(), "Invalid token"},
  };
  for (const auto& c : cases) {
    // Listing API tokens stands in for a route behind the sign-in layer: it answers 200 once the
    // caller is admitted, and the layer itself answers 401 otherwise.
    auto v = sendJSON("GET", "/api/v1/auth/tokens", c.error.empty() ? 200 : 401, "", c.authorization);
    if (!c.error.empty()) {
      EXPECT_EQ(v, (json::Json{{"error", c.error}})) << c.authorization;
    }
  }
  // The route says just "Invalid token", so the service is asked directly for the reason. This
  // token has no pws claim either, yet the error is about expiry, so expiry is judged before the
  // stamp.
  EXPECT_EQ(auth_->validateJWT(handMadeJWT(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(now - 1) + R"(,"sub":1})",
                                         EVP_sha256(), kSecret))
                .error()
                .message(),
            "token is expired");
  // Numeric claims may be written as floating-point numbers. The expiry 1e12 is accepted, and the
  // subject 1.9 is cut down to user 1, not rounded to 2; a refusal would give 0 here.
  EXPECT_EQ(auth_->validateJWT(handMadeJWT(R"({"alg":"HS256"})", R"({"exp":1e12,"pws":")" + stamp + R"(","sub":1.9})",
                                         EVP_sha256(), kSecret))
                .valueOr(0),
            1);
}

// A token counts only while its user exists with the password it was issued under; the
// check reads the stored hash, so it holds for a fresh service over the same database (a
// restart) too.
TEST_F(AuthServiceTest, TokensEndWithTheirUserAndWithAPasswordChange) {
  const auto now = Time::now().unix();
  auto handMade = [&](const json::Json& claims) { return handMadeJWT(R"({"alg":"HS256"})", json::write(claims), EVP_sha256(), kSecret); };
  // Wraps a small handler in the given service's middleware, without the router, so two services
  // can be compared. Returns the user ID the handler found in the request context, or -1 when the
  // request was refused; 0 would mean it was let through without a user. A default response has
  // status 200, which is how admission is recognised.
  auto admitted = [&](AuthService& auth, const std::string& token) {
    http::ServerRequest req = testing::routeRequest("GET", "/api/v1/auth/tokens");
    req.headers.emplace_back("Authorization", "Bearer " + token);
    int64_t seen = 0;
    auto res = auth.AuthMiddleware([&](http::ServerRequest& r) {
      seen = userIDFrom(r.context).value_or(0);
      return http::ServerResponse();
    })(req);
    if (res.status == 401) {
      EXPECT_EQ(res.body, "{\"error\":\"Invalid token\"}\n");
    }
    return res.status == 200 ? seen : int64_t{-1};
  };

  const std::string bob = registerUser("bob");
  // The ID is read back from the token just issued. Dereferencing the result needs a valid token,
  // so this also depends on registration having worked.
  const int64_t bobID = *auth_->validateJWT(bob);
  const std::string carol = registerUser("carol");
  const int64_t carolID = *auth_->validateJWT(carol);
  EXPECT_EQ(admitted(*auth_, bob), bobID);

  // Signed with the secret, but naming a user who never existed, or without the stamp, or
  // with another user's stamp.
  for (const json::Json& claims : {json::Json{{"exp", now + 60}, {"pws", stampOf(bobID)}, {"sub", 999}},
                                   json::Json{{"exp", now + 60}, {"sub", bobID}},
                                   json::Json{{"exp", now + 60}, {"pws", 7}, {"sub", bobID}},
                                   json::Json{{"exp", now + 60}, {"pws", stampOf(carolID)}, {"sub", bobID}}}) {
    EXPECT_EQ(admitted(*auth_, handMade(claims)), -1) << json::write(claims);
  }

  // Deleted: the user's tokens end at once; others' stay.
  ASSERT_FALSE(users_->DeleteUser(carolID));
  EXPECT_EQ(admitted(*auth_, carol), -1);
  // The direct call shows why carol's token failed: the user lookup found no row. The route's
  // reply kept that detail to itself.
  EXPECT_EQ(auth_->validateJWT(carol).error().message(), "user not found: sql: no rows in result set");
  EXPECT_EQ(admitted(*auth_, bob), bobID);

  // A password change ends every earlier token, also when the new password is the old one.
  const std::string before = signIn("bob", "pw-bob");
  // bcrypt picks a new salt each time, so hashing the same password again stores a different hash.
  // The stamp is derived from that hash, so tokens issued earlier no longer match it.
  ASSERT_FALSE(users_->UpdatePassword(bobID, "pw-bob"));
  EXPECT_EQ(admitted(*auth_, bob), -1);
  EXPECT_EQ(admitted(*auth_, before), -1);
  const std::string after = signIn("bob", "pw-bob");
  EXPECT_EQ(admitted(*auth_, after), bobID);

  // After a restart (a new service over the same database and secret) the old tokens stay
  // refused and the new one still counts.
  auto restarted = NewAuthService(users_, tokens_, permissions_, kSecret, std::chrono::hours(24));
  EXPECT_EQ(admitted(*restarted, before), -1);
  EXPECT_EQ(admitted(*restarted, after), bobID);
  // The sign-in layer's other answers are unchanged.
  http::ServerRequest bare = testing::routeRequest("GET", "/api/v1/auth/tokens");
  EXPECT_EQ(restarted->AuthMiddleware([](http::ServerRequest&) { return http::ServerResponse(); })(bare).body,
            "{\"error\":\"Authorization header required\"}\n");
}

// Behind the sign-in layer (which reads the database without waiting where it is called so),
// a handler that reads stores keeps that rule, and a quick one, which may change memory, may
// wait as usual: a refused wait can never make it run twice.
TEST_F(AuthServiceTest, BehindTheSignInLayerOnlyReadingHandlersAreKeptFromWaiting) {
  // Records, by path, whether waiting was forbidden while that path's handler ran.
  std::map<std::string, bool> forbidden;
  // Builds a signed-in GET route whose two variants differ in path and in the declared kind of
  // work, so a difference in the result comes from the Runs value.
  auto entry = [&](const std::string& path, Runs runs) {
    RouteEntry e;
    e.methods = {"GET"};
    e.path = path;
    e.access = RouteAccess::signedIn();
    e.runs = runs;
    e.group = "test";
    e.handler = [&forbidden, path](http::ServerRequest&) {
      forbidden[path] = waitingForbidden();
      return respondWithText(200, "ok");
    };
    return e;
  };
  http::Router router;
  installRoutes(router, {entry("/quick", Runs::quick), entry("/reads", Runs::reads)}, auth_.get());
  const std::string bearer = "Bearer " + signIn("admin", kAdminPassword);
  // Opened after the sign-in above, so the no-wait rule covers the requests below and not the
  // login that obtained the token.
  NoWaitScope scope;  // as the layer has it on an I/O thread
  for (const char* path : {"/quick", "/reads"}) {
    http::ServerRequest req = testing::routeRequest("GET", path);
    req.headers.emplace_back("Authorization", bearer);
    EXPECT_EQ(router.serve(req).status, 200) << path;
  }
  // The lookup with at() throws if the handler never ran, so a skipped handler cannot pass as "not
  // forbidden".
  EXPECT_FALSE(forbidden.at("/quick"));
  EXPECT_TRUE(forbidden.at("/reads"));
  // No wait was refused inside the scope, so the sign-in layer's own database reads also went
  // through without having to wait.
  EXPECT_FALSE(scope.waitRefused());
}

// A stamp is the same whether it was just made or remembered from the last one.
TEST(PasswordStampTest, EachSecretAndHashGetsItsOwnStampInAnyOrder) {
  // Recomputes a stamp from scratch as the expected value: an HMAC-SHA256 keyed with the secret
  // over a fixed prefix line and the hash, in URL-safe base64, cut to 22 characters. At 6 bits a
  // character that keeps 132 bits.
  auto fresh = [](const std::string& secret, const std::string& hash) {
    return crypto::base64UrlEncode(crypto::hmacSha256(secret, "orvane password stamp\n" + hash)).substr(0, 22);
  };
  const std::string s1 = "first-signing-secret", s2 = "second-signing-secret";
  const std::string h1 = "$2a$10$aaaaaaaaaaaaaaaaaaaaaa", h2 = "$2a$10$bbbbbbbbbbbbbbbbbbbbbb";
  // The order is chosen to catch a stale remembered stamp. The first pair repeats, then the hash
  // alone changes, then the secret alone, and earlier pairs come back later. A memory keyed by the
  // secret alone would go wrong at the third entry, and one keyed by the hash alone at the fourth.
  const std::pair<std::string, std::string> order[] = {{s1, h1}, {s1, h1}, {s1, h2}, {s2, h2},
                                                       {s2, h1}, {s1, h1}, {s1, ""}, {s1, h1}};
  for (const auto& [secret, hash] : order) EXPECT_EQ(passwordStamp(secret, hash), fresh(secret, hash)) << secret << hash;
  EXPECT_NE(passwordStamp(s1, h1), passwordStamp(s1, h2));
  EXPECT_NE(passwordStamp(s1, h1), passwordStamp(s2, h1));
}

TEST_F(AuthServiceTest, CSRFTokensNameTheCallerAndAreKeptInTheStore) {
  // The route needs no sign-in; a caller without a token is named "anonymous" at the end of the
  // CSRF token.
  auto anonymous = sendJSON("GET", "/api/v1/auth/csrf-token", 200);
  const std::string text = anonymous["csrf_token"];
  EXPECT_EQ(text.rfind("csrf_", 0), 0u);
  EXPECT_TRUE(text::endsWith(text, "_anonymous")) << text;
  const int64_t expires = anonymous["expires_at"];
  // The token lasts one hour, 3600 seconds, with 5 seconds allowed either way for the time the
  // test takes.
  EXPECT_NEAR(static_cast<double>(expires - Time::now().unix()), 3600, 5);
  ASSERT_EQ(stored_.size(), 1u);
  // The store must receive the same token and expiry that the reply shows, or a later check
  // against the store would disagree with what the caller was told.
  EXPECT_EQ(stored_[0].first, text);
  EXPECT_EQ(stored_[0].second.unix(), expires);

  const std::string bob = registerUser("bob");
  const std::string bobID = std::to_string(*auth_->validateJWT(bob));
  EXPECT_TRUE(text::endsWith(sendJSON("GET", "/api/v1/auth/csrf-token", 200, "", "Bearer " + bob)["csrf_token"].get<std::string>(), "_" + bobID));
  // A bearer token that does not validate is not refused on this route; the caller is treated as
  // anonymous and still gets a CSRF token.
  EXPECT_TRUE(text::endsWith(sendJSON("GET", "/api/v1/auth/csrf-token", 200, "", "Bearer x.y.z")["csrf_token"].get<std::string>(), "_anonymous"));
  EXPECT_EQ(stored_.size(), 3u);
  EXPECT_NE(stored_[1].first, stored_[2].first);
}

TEST_F(AuthServiceTest, APITokensAreShownOnceListedMaskedAndDeletedOnlyByTheirOwner) {
  const std::string admin = "Bearer " + signIn("admin", kAdminPassword);
  const std::string bob = "Bearer " + registerUser("bob");
  // A user without API tokens gets null for the list, not an empty array, so clients have to
  // accept both shapes.
  EXPECT_EQ(sendJSON("GET", "/api/v1/auth/tokens", 200, "", admin), (json::Json{{"tokens", nullptr}}));

  auto created = sendJSON("POST", "/api/v1/auth/tokens", 201, R"({"description":"ci","expires_at":"2030-01-02T03:04:05Z"})",
                          admin)["token"];
  const std::string value = created["token"];
  // A length of 44 with one closing "=" is what padded base64 makes of 32 bytes: ten groups of
  // three bytes and a last one of two give 11 groups of 4 characters. The alphabet checked below
  // is the URL-safe one.
  EXPECT_EQ(value.size(), 44u);
  EXPECT_EQ(value.back(), '=');
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);
  EXPECT_EQ(created["description"], "ci");
  EXPECT_EQ(created["expires_at"], "2030-01-02T03:04:05Z");
  EXPECT_EQ(created["user_id"], 1);
  // An empty object is enough to create a token. The description becomes an empty string, while a
  // missing expiry leaves the key out of the reply instead of setting it to null.
  auto bare = sendJSON("POST", "/api/v1/auth/tokens", 201, "{}", admin)["token"];
  EXPECT_FALSE(bare.contains("expires_at"));
  EXPECT_EQ(bare["description"], "");

  auto listed = sendJSON("GET", "/api/v1/auth/tokens", 200, "", admin)["tokens"];
  ASSERT_EQ(listed.size(), 2u);
  // The full value appears in the creation reply; the list shows its first 8 characters and "...",
  // 11 characters in total. The ID is unchanged and is what a deletion needs.
  EXPECT_EQ(listed[0]["token"], value.substr(0, 8) + "...");
  EXPECT_EQ(listed[0]["id"], created["id"]);
  EXPECT_EQ(listed[1]["token"].get<std::string>().size(), 11u);

  const std::string id = std::to_string(created["id"].get<int64_t>());
  // The other user's attempt comes before the owner's deletion, while the token still exists, so
  // the answer is 403 and not 404. An ID that is not a number is 400, and a number that matches no
  // token is 404.
  EXPECT_EQ(sendJSON("DELETE", "/api/v1/auth/tokens/" + id, 403, "", bob), (json::Json{{"error", "Access denied"}}));
  EXPECT_EQ(sendJSON("DELETE", "/api/v1/auth/tokens/x1", 400, "", admin), (json::Json{{"error", "Invalid token ID"}}));
  EXPECT_EQ(sendJSON("DELETE", "/api/v1/auth/tokens/999", 404, "", admin), (json::Json{{"error", "Token not found"}}));
  EXPECT_EQ(sendJSON("DELETE", "/api/v1/auth/tokens/" + id, 200, "", admin),
            (json::Json{{"message", "Token deleted successfully"}}));
  // One of the two tokens is left, so the deletion removed just the one named.
  EXPECT_EQ(sendJSON("GET", "/api/v1/auth/tokens", 200, "", admin)["tokens"].size(), 1u);

  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/tokens", 400, R"({"expires_at":"tomorrow"})", admin)["error"].get<std::string>().rfind(
                "Invalid request: parsing time", 0),
            0u);
  // GET of the sign-in route and the token check the GUI calls are not this service's.
  EXPECT_EQ(send("GET", "/api/v1/auth/login").status, 405);
  EXPECT_EQ(send("GET", "/api/v1/auth/verify").status, 404);
}

TEST_F(AuthServiceTest, RequirePermissionAdmitsOnlyRolesThatHoldIt) {
  // The sign-in middleware has to be the outer layer: it puts the user ID into the request
  // context, where the permission check and the handler read it.
  auto guarded = auth_->AuthMiddleware(auth_->RequirePermission("user:delete")([](http::ServerRequest& req) {
    http::ServerResponse res;
    res.body = std::to_string(userIDFrom(req.context).value_or(-1));
    return res;
  }));
  // Takes the bare token and adds the "Bearer " prefix itself, unlike send, which expects the
  // whole header value.
  auto call = [&](const std::string& authorization) {
    http::ServerRequest req;
    req.method = "GET";
    if (!authorization.empty()) req.headers.emplace_back("Authorization", "Bearer " + authorization);
    return guarded(req);
  };
  EXPECT_EQ(call(signIn("admin", kAdminPassword)).body, "1");
  // A newly registered user is signed in but has the plain role, which lacks user:delete. That
  // gives 403, as opposed to the 401 for a caller who is not known.
  auto refused = call(registerUser("bob"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"Permission denied\"}\n");

  http::ServerRequest bare;
  // Without the sign-in middleware around it, the permission check finds no user in the context
  // and answers 401 without running the handler.
  auto unsigned_ = auth_->RequirePermission("user:read")([](http::ServerRequest&) { return http::ServerResponse(); })(bare);
  EXPECT_EQ(unsigned_.status, 401);
  EXPECT_EQ(unsigned_.body, "{\"error\":\"Unauthorized\"}\n");
}

// Reuses the whole set-up with a different secret, since SetUp calls this override. The base
// fixture's own tests are not run again for it.
class EmptySecretTest : public AuthServiceTest {
  std::string secret() const override { return ""; }
};

TEST_F(EmptySecretTest, NoTokenIsIssuedOrAccepted) {
  // The credentials are correct here, so the request gets past the password check and fails at the
  // step that signs the token, which is a server error and not a 401.
  EXPECT_EQ(sendJSON("POST", "/api/v1/auth/login", 500,
                     R"({"username":"admin","password":")" + std::string(kAdminPassword) + R"("})"),
            (json::Json{{"error", "Failed to generate token"}}));
  // Registration has made the account before it fails.
  sendJSON("POST", "/api/v1/auth/register", 500, R"({"username":"eve","email":"e@example.com","password":"pw"})");
  EXPECT_TRUE(users_->GetUserByUsername("eve").ok());
  auto forged = jwt::signHS256({{"sub", 1}, {"exp", Time::now().unix() + 60}}, "x");
  EXPECT_EQ(sendJSON("GET", "/api/v1/auth/tokens", 401, "", "Bearer " + *forged), (json::Json{{"error", "Invalid token"}}));
  // The token has no pws claim, yet the error names the signing secret, so the secret is checked
  // before the stamp.
  EXPECT_EQ(auth_->validateJWT(handMadeJWT(R"({"alg":"HS256"})", R"({"exp":1e12,"sub":1})", EVP_sha256(), "")).error().message(),
            "empty signing secret");
}

}  // namespace
}  // namespace orvane::api
