// The CSRF token store and the check of state-changing requests against it.
//
// The store keeps several unexpired tokens per identity. The request-security layer runs
// before sign-in, so it checks every request under the identity "anonymous"; the token
// route (GET /api/v1/auth/csrf-token) therefore stores each token it hands out with
// `StoreToken(token, "anonymous", expiresAt)`, and a client sends it back in the
// "X-CSRF-Token" header (or as the form value "csrf_token"). A token passes any number of
// checks until it expires.
//
// Memory stays bounded: every store first sweeps out the expired tokens, and beyond
// `maxTokens` the oldest stored token is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/server.h"

namespace orvane::api {

struct CSRFToken {
  std::string Token;
  std::string UserID;  // the identity
  Time ExpiresAt;
};

struct CSRFOptions {
  size_t maxTokens = 10000;
  std::function<Time()> clock;  // empty: Time::now
};

class CSRFProtection {
 public:
  static constexpr int64_t kTokenLifetimeSeconds = 3600;
  using Options = CSRFOptions;

  explicit CSRFProtection(Options opts = {});

  // A new token "csrf_<unix nanoseconds>_<identity>", stored for the identity for one hour.
  std::string GenerateToken(const std::string& identity);
  // Stores a token made elsewhere (the token route) for the identity until `expiresAt`.
  void StoreToken(const std::string& token, const std::string& identity, Time expiresAt);
  // Empty when the request carries one of the identity's tokens; else "CSRF token missing",
  // "no CSRF token found for user", "CSRF token mismatch" or "CSRF token expired" (the
  // expired token is then removed).
  Error ValidateToken(const http::ServerRequest& req, const std::string& identity);
  // Number of tokens held.
  size_t TokenCount() const;

 private:
  using Order = std::list<CSRFToken>;
  static std::string keyOf(std::string_view identity, std::string_view token);
  void eraseLocked(Order::iterator it);

  Options opts_;
  Order order_;  // oldest stored first
  std::unordered_map<std::string, Order::iterator> byKey_;
  std::unordered_map<std::string, size_t> perIdentity_;
  mutable std::shared_mutex mu_;
};

// The request's form value `name`, as a form reader sees it: from a form-encoded body (POST,
// PUT and PATCH), then from the URL query, then from a multipart body ("" when absent).
std::string formValue(const http::ServerRequest& req, std::string_view name);

}  // namespace orvane::api
