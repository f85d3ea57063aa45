/*
 * Issues and checks the JSON Web Tokens that sign users in, and answers the login, registration,
 * refresh, logout, CSRF token and API token routes. JWTs are made in signToken and checked in
 * checkJWT; both compute the password stamp with passwordStamp, so a change to the stamp ends the
 * tokens already handed out. AuthMiddleware puts the caller's id into the request context, and
 * RequirePermission and the API token handlers read it from there, so they have to run behind it.
 * Refresh and the CSRF route read the Authorization header themselves.
 */
#include "api/accounts/auth_service.h"

#include <cmath>
#include <optional>

#include "api/utils.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/jwt.h"
#include "platform/store/sqlite.h"
#include "platform/text/json_number.h"

namespace orvane::api {

namespace {

// One hour, counted from the moment handleGetCSRFToken makes the token.
constexpr std::chrono::seconds kCSRFLifetime{3600};

http::ServerResponse reply(int status, const json::OrderedJson& value) { return respondWithJSON(status, value); }

http::ServerResponse fail(int status, const std::string& message) { return respondWithError(status, message); }

// 32 random bytes in the URL-safe base64 alphabet with "=" padding: 44 characters.
std::string newTokenValue() {
  // 32 bytes are 256 bits, which take 43 base64 characters; 43 % 4 is 3, so the loop adds one "="
  // to reach 44. Text that already has its padding passes through unchanged.
  std::string value = crypto::base64UrlEncode(id::randomBytes(32));
  while (value.size() % 4 != 0) value += '=';
  return value;
}

// A listed value: its first 8 characters and "...", or the whole of a short one.
std::string masked(const std::string& value) { return value.size() > 8 ? value.substr(0, 8) + "..." : value; }

// {"token": ..., "user": {"id", "username", "email", "role"}}
json::OrderedJson signInReply(const std::string& token, const database::User& user) {
  // The order of these assignments is the order of the fields in the reply. The record is copied
  // field by field, so a field added to the user does not reach clients by itself.
  json::OrderedJson u;
  u["id"] = user.ID;
  u["username"] = user.Username;
  u["email"] = user.Email;
  u["role"] = user.Role;
  json::OrderedJson out;
  out["token"] = token;
  out["user"] = std::move(u);
  return out;
}

// Missing and Malformed stay apart because bearerUser answers them with different texts, both as
// 401.
enum class Bearer { Ok, Missing, Malformed };

// The token of "Authorization: Bearer <token>": the header split at every single blank must
// give exactly "Bearer" and one more part.
Bearer bearerToken(const http::ServerRequest& req, std::string& token) {
  const std::string header = req.header("Authorization");
  if (header.empty()) return Bearer::Missing;
  const size_t blank = header.find(' ');
  // "Bearer a b" and "Bearer" followed by two blanks fail on the second blank, and "bearer x"
  // fails because the comparison is case-sensitive. "Bearer " with nothing after it passes with an
  // empty token, which is left to the token check.
  if (blank == std::string::npos || header.compare(0, blank, "Bearer") != 0 ||
      header.find(' ', blank + 1) != std::string::npos) {
    return Bearer::Malformed;
  }
  token = header.substr(blank + 1);
  return Bearer::Ok;
}

// The caller of a valid bearer token, or the sign-in layer's refusal.
Result<AuthService::TokenCheck> bearerUser(const AuthService& auth, const http::ServerRequest& req,
                                           http::ServerResponse& refusal) {
  std::string token;
  // Each path that returns an error fills `refusal` first, so callers can send it as it stands.
  switch (bearerToken(req, token)) {
    case Bearer::Missing:
      refusal = fail(401, "Authorization header required");
      return Error("no authorization");
    case Bearer::Malformed:
      refusal = fail(401, "Invalid Authorization header format");
      return Error("bad authorization");
    case Bearer::Ok:
      break;
  }
  auto check = auth.checkJWT(token);
  // The reason from checkJWT is dropped here: an expired token, a wrong signature and a changed
  // password all read "Invalid token" to the client.
  if (!check.ok()) refusal = fail(401, "Invalid token");
  return check;
}

}  // namespace

// Recognises bcrypt's own error value, not a message text, so the repository has to pass that
// error on in a form isError can match.
bool isPasswordTooLong(const Error& err) { return isError(err, bcrypt::errPasswordTooLong()); }

AuthService::AuthService(std::shared_ptr<database::UserRepository> userRepo,
                         std::shared_ptr<database::TokenRepository> tokenRepo,
                         std::shared_ptr<database::PermissionRepository> permissionRepo, std::string jwtSecret,
                         std::chrono::seconds jwtExpiration)
    : userRepo_(std::move(userRepo)),
      tokenRepo_(std::move(tokenRepo)),
      permissionRepo_(std::move(permissionRepo)),
      jwtSecret_(std::move(jwtSecret)),
      jwtExpiration_(jwtExpiration) {}

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<database::UserRepository> userRepo,
                                            std::shared_ptr<database::TokenRepository> tokenRepo,
                                            std::shared_ptr<database::PermissionRepository> permissionRepo,
                                            std::string jwtSecret, std::chrono::seconds jwtExpiration) {
  return std::make_shared<AuthService>(std::move(userRepo), std::move(tokenRepo), std::move(permissionRepo),
                                       std::move(jwtSecret), jwtExpiration);
}

// An HMAC keyed with the secret, cut to 22 base64 characters, which carry 132 bits. The fixed
// first line of the input keeps it distinct from the token signatures made under the same secret.
std::string passwordStamp(std::string_view secret, std::string_view passwordHash) {
  // Each check of a token stamps the same stored hash again: the last one is remembered on
  // each thread, with the secret that stamped it.
  thread_local std::string lastSecret, lastHash, lastStamp;
  // An empty lastStamp marks a thread that has stamped nothing yet. Without that test, an empty
  // secret and hash would match the fresh strings and return an empty stamp.
  if (!lastStamp.empty() && passwordHash == lastHash && secret == lastSecret) return lastStamp;
  std::string input = "orvane password stamp\n";
  input += passwordHash;
  std::string stamp = crypto::base64UrlEncode(crypto::hmacSha256(secret, input)).substr(0, 22);
  // The arguments are views of the caller's text, so the thread keeps its own copies. All three
  // strings must change together, or a later call could get the stamp of another hash or secret.
  lastSecret.assign(secret.data(), secret.size());
  lastHash.assign(passwordHash.data(), passwordHash.size());
  lastStamp = stamp;
  return stamp;
}

// For callers that hold no freshly checked hash: it reads the one stored now. The handlers below
// already have a hash and call signToken directly.
Result<std::string> AuthService::generateJWT(const database::User& user) const {
  auto hashed = userRepo_->PasswordHash(Context::background(), user.ID);
  if (!hashed.ok()) return hashed.error();
  return signToken(user, *hashed);
}

Result<std::string> AuthService::signToken(const database::User& user, std::string_view passwordHash) const {
  // Whole seconds: a token issued at 1000 with a lifetime of 3600 carries 4600. The name and role
  // claims are informative here: checkJWT does not read them, and RequirePermission asks the
  // repository instead.
  const int64_t exp = Time::now().unix() + jwtExpiration_.count();
  return jwt::signHS256({{"sub", user.ID},
                         {"name", user.Username},
                         {"role", user.Role},
                         {"exp", exp},
                         {"pws", passwordStamp(jwtSecret_, passwordHash)}},
                        jwtSecret_);
}

Result<int64_t> AuthService::validateJWT(std::string_view token) const {
  auto check = checkJWT(token);
  if (!check.ok()) return check.error();
  return check->userID;
}

// Goes from cheap to costly: signature, expiry, user id, and only then the database read for the
// password stamp. Claims are looked at only after the signature has been verified.
Result<AuthService::TokenCheck> AuthService::checkJWT(std::string_view token) const {
  const Time now = Time::nowUTC();  // compared as an instant only
  auto shared = jwt::verifyHMACShared(token, jwtSecret_, now);
  if (!shared.ok()) return shared.error();
  // A plain pointer into what `shared` holds, so `shared` must stay in scope until the last claim
  // has been read.
  const json::Json* claims = shared->get();
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return Error("invalid exp claim");
  // An expiry equal to the current second still passes this test: at 4600 a token with exp 4600
  // goes on, at 4601 it is refused.
  if (json::truncatedInt(*exp) < now.unix()) return Error("token expired");
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_number()) return Error("invalid sub claim");
  const int64_t userID = json::truncatedInt(*sub);
  // The user must exist now, with the password the token was issued under.
  auto hashed = userRepo_->PasswordHash(Context::background(), userID);
  if (!hashed.ok()) return hashed.error();
  auto stamp = claims->find("pws");
  // The order matters: the claim must be present and a string before get_ref may take it as one.
  // The constant-time comparison keeps the response time from telling how much of a stamp was
  // right.
  if (stamp == claims->end() || !stamp->is_string() ||
      !crypto::constantTimeEqual(stamp->get_ref<const std::string&>(), passwordStamp(jwtSecret_, *hashed))) {
    return Error("token was issued under another password");
  }
  // The hash is moved out only after the stamp comparison has used it. handleRefreshToken signs
  // the next token with it and so needs no second read.
  return TokenCheck{userID, std::move(*hashed)};
}

// The returned handler holds a plain `this`, so the service must outlive the routes built with it.
// On a refusal `next` is not called.
http::Handler AuthService::AuthMiddleware(http::Handler next) const {
  // The token check reads the database: it moves to a worker thread, with the handler, should
  // that read have to wait.
  return http::inlineUnlessWaiting([this, next = std::move(next)](http::ServerRequest& req) {
    // The token check, the permission check and the handler's reads take the accounts
    // database's change counter once, after the request arrived.
    sqlite::RequestVersions versions;
    http::ServerResponse refusal;
    auto caller = bearerUser(*this, req, refusal);
    if (!caller.ok()) return refusal;
    // Has to happen before `next` runs, since the handlers behind this layer learn the caller from
    // the context alone.
    req.context = withUserID(req.context, caller->userID);
    return next(req);
  });
}

// Returns a function that wraps handlers. Each wrapped handler gets its own copy of the permission
// and refusal texts, so one middleware can serve several routes; like AuthMiddleware, it needs the
// service to stay alive.
http::Middleware AuthService::RequirePermission(std::string permission, std::string refusal) const {
  // The check reads the database: it moves to a worker thread, with the handler after it, should
  // that read have to wait.
  return [this, permission = std::move(permission), refusal = std::move(refusal)](http::Handler next) -> http::Handler {
    return http::inlineUnlessWaiting([this, permission, refusal, next = std::move(next)](http::ServerRequest& req) {
      auto id = userIDFrom(req.context);
      if (!id) return fail(401, "Unauthorized");
      auto allowed = permissionRepo_->HasPermission(req.context, *id, permission);
      // A failed lookup admits nobody, yet it answers 500 and not 403, so that a server fault is
      // not reported as a missing permission.
      if (!allowed.ok()) return fail(500, "Failed to check permission");
      if (!*allowed) return fail(403, refusal);
      return next(req);
    });
  };
}

http::ServerResponse AuthService::handleLogin(http::ServerRequest& req) const {
  std::string username, password;
  if (auto err = readBody(req, {{"username", &username}, {"password", &password}})) {
    return fail(400, "Invalid request: " + err.message());
  }
  if (username.empty() || password.empty()) return fail(400, "Username and password are required");
  // The token is stamped with the very hash the password matched: should the password change
  // meanwhile, the token is refused at its first use.
  auto signedIn = userRepo_->CheckPassword(username, password);
  if (!signedIn.ok()) return fail(500, "Failed to verify credentials");
  // The result has two layers: an error means the check could not be made (500), an empty value
  // means it was made and failed (401). The text does not say whether the name or the password was
  // wrong.
  if (!signedIn->has_value()) return fail(401, "Invalid credentials");
  const database::SignedIn& in = **signedIn;
  auto token = signToken(in.user, in.passwordHash);
  if (!token.ok()) return fail(500, "Failed to generate token");
  return reply(200, signInReply(*token, in.user));
}

http::ServerResponse AuthService::handleRegister(http::ServerRequest& req) const {
  std::string username, email, password;
  if (auto err = readBody(req, {{"username", &username}, {"email", &email}, {"password", &password}})) {
    return fail(400, "Invalid request: " + err.message());
  }
  if (username.empty() || email.empty() || password.empty()) {
    return fail(400, "Username, email, and password are required");
  }
  database::User user;
  user.Username = username;
  user.Email = email;
  // Set here and not read from the body, so someone who registers cannot pick a role.
  user.Role = "user";
  std::string hashed;
  // CreateUser hands back the stored hash through `hashed`, which signToken needs below. This
  // handler does not set user.ID itself, so CreateUser has to fill it in for the token and the
  // reply.
  if (auto err = userRepo_->CreateUser(user, password, &hashed)) {
    if (isPasswordTooLong(err)) return fail(400, std::string(kPasswordTooLongText));
    // Matches SQLite's message text for a broken UNIQUE constraint. The column is not examined,
    // hence the joint wording of the reply.
    if (err.message().find("UNIQUE constraint failed") != std::string::npos) {
      return fail(409, "Username or email already exists");
    }
    // The reply keeps its fixed text; the log says why (a full disk, for one).
    log::logf("Error creating user: {}", err.message());
    return fail(500, "Failed to create user");
  }
  auto token = signToken(user, hashed);
  // The account is already stored at this point, so registering again after this reply meets the
  // 409 above.
  if (!token.ok()) return fail(500, "Failed to generate token");
  return reply(201, signInReply(*token, user));
}

http::ServerResponse AuthService::handleRefreshToken(http::ServerRequest& req) const {
  http::ServerResponse refusal;
  auto caller = bearerUser(*this, req, refusal);
  if (!caller.ok()) return refusal;
  // The user is read afresh, so the new token carries the name and role of now and not those in
  // the old token.
  auto user = userRepo_->GetUserByID(req.context, caller->userID);
  if (!user.ok()) return fail(500, "Failed to get user");
  // Stamped with the hash the presented token was checked against.
  auto token = signToken(*user, caller->passwordHash);
  if (!token.ok()) return fail(500, "Failed to generate token");
  return reply(200, signInReply(*token, *user));
}

http::ServerResponse AuthService::handleLogout(http::ServerRequest&) const {
  return reply(200, json::OrderedJson{{"message", "Logged out successfully"}});
}

http::ServerResponse AuthService::handleGetCSRFToken(http::ServerRequest& req) const {
  std::string identity = "anonymous";
  std::string bearer;
  if (bearerToken(req, bearer) == Bearer::Ok) {
    // A token that fails the check is no error on this route: the caller is simply treated as
    // anonymous.
    if (auto id = validateJWT(bearer); id.ok()) identity = std::to_string(*id);
  }
  const int64_t nanos = id::uniqueNanos();
  const std::string token = "csrf_" + std::to_string(nanos) + "_" + identity;
  // Splits nanoseconds into seconds and a rest: 5000000007 becomes 5 s and 7 ns, and the lifetime
  // moves the expiry to 3605 s and 7 ns.
  const Time expiresAt = Time::fromUnix(nanos / 1000000000, static_cast<int32_t>(nanos % 1000000000)).add(kCSRFLifetime);
  // Calling an empty std::function throws, and this one is empty until SetCSRFStore has run.
  if (csrfStore_) csrfStore_(token, expiresAt);
  json::OrderedJson out;
  out["csrf_token"] = token;
  // Whole seconds only, so the reply can name an expiry up to a second before the stored one.
  out["expires_at"] = expiresAt.unix();
  return reply(200, out);
}

// ---- API tokens: list (values masked), create (the value shown once), delete.

http::ServerResponse AuthService::handleListTokens(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return fail(401, "Unauthorized");
  auto tokens = tokenRepo_->ListTokensForUser(req.context, *caller);
  if (!tokens.ok()) return fail(500, "Failed to list tokens");
  // Written straight from the records; no token gives "null", as an empty list always has.
  std::string body;
  // A guess that saves regrowth, not a limit: two tokens reserve 544 bytes, and the string still
  // grows if they need more.
  body.reserve(32 + tokens->size() * 256);
  json::Writer w(body);
  w.beginObject().key("tokens");
  if (tokens->empty()) w.null();
  else w.beginArray();
  for (auto& token : *tokens) {
    // Overwrites the value in the loaded record before it is written, so the full token never
    // enters the reply.
    token.Token = masked(token.Token);
    database::writeJson(w, token);
  }
  // Closes only what was opened: the empty case wrote a null and no array.
  if (!tokens->empty()) w.endArray();
  w.endObject();
  body += '\n';
  return respondWithJSONText(200, std::move(body));
}

http::ServerResponse AuthService::handleCreateToken(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return fail(401, "Unauthorized");
  std::string description;
  std::string expiresAt;
  if (auto err = readBody(req, {{"description", &description}, {"expires_at", &expiresAt}})) {
    return fail(400, "Invalid request: " + err.message());
  }
  database::APIToken token;
  // Without an expiry in the body the record keeps its default. A date that does not parse is
  // refused before anything is stored.
  if (!expiresAt.empty()) {
    auto when = parseRFC3339(expiresAt);
    if (!when.ok()) return fail(400, "Invalid request: " + when.error().message());
    token.ExpiresAt = *when;
  }
  token.UserID = *caller;
  token.Token = newTokenValue();
  token.Description = description;
  if (auto err = tokenRepo_->CreateToken(req.context, token)) return fail(500, "Failed to create token");
  std::string body;
  json::Writer w(body);
  w.beginObject().key("token");
  // Written after the store has accepted the record, and without masked(), because the caller
  // needs the full value from this reply.
  database::writeJson(w, token);
  w.endObject();
  body += '\n';
  return respondWithJSONText(201, std::move(body));
}

http::ServerResponse AuthService::handleDeleteToken(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return fail(401, "Unauthorized");
  auto id = parseInt64(req.var("id"));
  if (!id) return fail(400, "Invalid token ID");
  auto token = tokenRepo_->GetTokenByID(req.context, *id);
  if (!token.ok()) return fail(404, "Token not found");
  // DeleteToken is given only the token id, so this comparison is what limits a caller to their
  // own tokens. It must stay ahead of the deletion.
  if (token->UserID != *caller) return fail(403, "Access denied");
  if (auto err = tokenRepo_->DeleteToken(req.context, *id)) return fail(500, "Failed to delete token");
  return reply(200, json::OrderedJson{{"message", "Token deleted successfully"}});
}

}  // namespace orvane::api
