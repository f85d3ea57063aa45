// Sign-in: user name and password give a JSON Web Token; registration; token refresh; the
// CSRF token route; the caller's API tokens; and the two layers other route groups put in
// front of their handlers.
//
// Tokens are HS256 JWTs over the service's secret with the claims "sub" (the user id as a
// number), "name", "role", "exp" (whole Unix seconds) and "pws", the password stamp: the
// first 22 characters of the URL-safe base64 HMAC-SHA-256, under the secret, of the user's
// stored password hash at the time of issue. A token is accepted when it is signed with an
// HMAC method under the secret, has not expired, carries a numeric "sub" that names an
// existing user, and its "pws" matches that user's stored hash now. So a deleted user's
// tokens end at once, and a password change (a new bcrypt hash, salted afresh even for the
// same password) ends every token issued before it, across restarts, without anything
// stored besides the hash. A sign-in (and a refresh) stamps its token from the very hash it
// checked, never from a second read. With an empty secret the service issues and accepts none.
// Signing out keeps no state: a token stays valid until it expires or its password
// changes. API tokens never sign a request in. Checking a token reads the database.
//
// `AuthMiddleware` admits a request that carries "Authorization: Bearer <token>" with a
// valid token and hands it on with the user's id in its context (`userIDFrom`, utils.h);
// it runs on a worker thread (it reads the database), with the handler after it.
// `RequirePermission` admits a signed-in user whose role holds the named permission; others
// get 403 with `refusal` ("Permission denied" on the user-administration routes).
// Every reply of the service is JSON; the cross-origin headers are the origins layer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/permission_repository.h"
#include "database/token_repository.h"
#include "database/user_repository.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/router.h"

namespace orvane::api {

// A user-repository error that refuses a password for its length (bcrypt takes at most 72
// bytes, and a longer password is never cut short), and the text every route that sets a
// password answers it with (400).
bool isPasswordTooLong(const Error& err);
inline constexpr std::string_view kPasswordTooLongText = "Password must be at most 72 bytes";

class AuthService {
 public:
  AuthService(std::shared_ptr<database::UserRepository> userRepo,
              std::shared_ptr<database::TokenRepository> tokenRepo,
              std::shared_ptr<database::PermissionRepository> permissionRepo, std::string jwtSecret,
              std::chrono::seconds jwtExpiration);

  http::Handler AuthMiddleware(http::Handler next) const;
  http::Middleware RequirePermission(std::string permission, std::string refusal = "Permission denied") const;

  // Where the CSRF token route keeps each token it hands out (token text, expiry), so that
  // the request-security layer's check accepts it. Set before the routes serve.
  using CSRFStore = std::function<void(const std::string& token, const Time& expiresAt)>;
  void SetCSRFStore(CSRFStore store) { csrfStore_ = std::move(store); }

  // A token for the user, stamped with the password hash stored now.
  Result<std::string> generateJWT(const database::User& user) const;
  // A token for the user, stamped with `passwordHash`: the hash that was just checked (a
  // sign-in's, a valid token's), so that a password changed since gives a token the next
  // check refuses.
  Result<std::string> signToken(const database::User& user, std::string_view passwordHash) const;
  // The user id of a valid token; errors stay inside the server.
  Result<int64_t> validateJWT(std::string_view token) const;
  // A valid token's user and the stored password hash it was checked against.
  struct TokenCheck {
    int64_t userID = 0;
    std::string passwordHash;
  };
  Result<TokenCheck> checkJWT(std::string_view token) const;

  http::ServerResponse handleLogin(http::ServerRequest& req) const;
  http::ServerResponse handleRegister(http::ServerRequest& req) const;
  http::ServerResponse handleRefreshToken(http::ServerRequest& req) const;
  http::ServerResponse handleLogout(http::ServerRequest& req) const;
  http::ServerResponse handleGetCSRFToken(http::ServerRequest& req) const;
  // The API-token routes; they run behind AuthMiddleware.
  http::ServerResponse handleListTokens(http::ServerRequest& req) const;
  http::ServerResponse handleCreateToken(http::ServerRequest& req) const;
  http::ServerResponse handleDeleteToken(http::ServerRequest& req) const;

 private:
  std::shared_ptr<database::UserRepository> userRepo_;
  std::shared_ptr<database::TokenRepository> tokenRepo_;
  std::shared_ptr<database::PermissionRepository> permissionRepo_;
  std::string jwtSecret_;
  std::chrono::seconds jwtExpiration_;
  CSRFStore csrfStore_;
};

// The "pws" claim of a token for a user whose stored password hash is `passwordHash`.
std::string passwordStamp(std::string_view secret, std::string_view passwordHash);

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<database::UserRepository> userRepo,
                                            std::shared_ptr<database::TokenRepository> tokenRepo,
                                            std::shared_ptr<database::PermissionRepository> permissionRepo,
                                            std::string jwtSecret, std::chrono::seconds jwtExpiration);

}  // namespace orvane::api
