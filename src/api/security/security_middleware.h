// The request-security layer: the outermost middleware of the API server's router.
//
// While enabled, for every request, in this order (the first refusal ends the request):
//   1. the seven security headers go on the reply (a header the handler sets itself wins);
//   2. rate limit per client address (100/s, bursts of 10) and per user identity (1000/s),
//      refused: 429 "Rate limit exceeded", event "rate_limit_exceeded" ("medium");
//   3. input checks, skipped for a WebSocket upgrade, refused: 400 "Invalid request", event
//      "input_validation_failed" ("high");
//   4. for POST, PUT, DELETE and PATCH outside the exempt paths, the CSRF check, refused:
//      403 "CSRF token validation failed", event "csrf_validation_failed" ("high");
//   5. event "request_processed" ("info"), then the next handler.
// Refusals are plain text (the message and a line break). Events of severity "high" or
// "critical" also write "SECURITY ALERT [...]" to the process log.
//
// Seams for the rest of the API server:
//   - Build it with `NewSecurityMiddleware()`; install `Middleware` as the router's first
//     router-wide middleware (`std::function<http::Handler(http::Handler)>` fits
//     `[mw](http::Handler next) { return mw->Middleware(std::move(next)); }`).
//   - Identity: the signed-in user's id as the sign-in layer keeps it in the request
//     context (`userIDFrom`), else "anonymous". The layer runs before sign-in, so in
//     practice it is always "anonymous".
//   - CSRF tokens: the token route stores what it returns with
//     `csrf().StoreToken(token, "anonymous", expiresAt)`; the cross-origin layer must list
//     "X-CSRF-Token" among its allowed headers so that browsers may send it.
//   - Client address: the host part of `ServerRequest::remoteAddress`. "X-Forwarded-For"
//     and then "X-Real-IP" count only when that peer is one of the trusted proxies
//     (`Options::trustedProxies`, the API server passes `ORVANE_TRUSTED_PROXIES`; none by
//     default); from any other peer, loopback included, they are ignored, for the rate limit
//     and the recorded events alike. Of "X-Forwarded-For" (all its lines, in order) the
//     right-most entry that is not itself a trusted proxy counts, and it must be an IPv4 or
//     IPv6 address: a malformed one leaves the peer's own address (so does a malformed
//     "X-Real-IP").
//   - The status routes read `GetStats()` and `auditLogger().GetEvents(n)`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/security/csrf_protection.h"
#include "api/security/input_validator.h"
#include "api/security/rate_limiter.h"
#include "api/security/security_audit.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::api {

// The peers whose forwarding headers count, compared as addresses (so "::1" is "[::1]" and
// "::ffff:127.0.0.1" is "127.0.0.1"). An item that is no IPv4 or IPv6 address is left out,
// with a line in the process log.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(const std::vector<std::string>& addresses);
  bool contains(std::string_view ip) const;
  bool empty() const { return addresses_.empty(); }

 private:
  std::vector<std::array<uint8_t, 16>> addresses_;
};

// Clocks and intervals of the components (test seams; the defaults are the product's), and
// the trusted proxies.
struct SecurityMiddlewareOptions {
  RateLimiterOptions rateLimiter;
  CSRFOptions csrf;
  std::vector<std::string> trustedProxies;
};

class SecurityMiddleware : public std::enable_shared_from_this<SecurityMiddleware> {
 public:
  using Options = SecurityMiddlewareOptions;
  static constexpr double kIPLimit = 100;
  static constexpr double kUserLimit = 1000;
  static constexpr int kBurst = 10;

  explicit SecurityMiddleware(Options opts = {});
  SecurityMiddleware(const SecurityMiddleware&) = delete;
  SecurityMiddleware& operator=(const SecurityMiddleware&) = delete;

  // The per-request handler in front of `next`. When the layer is owned by a shared
  // pointer, the handler keeps it alive; otherwise the layer must outlive the handler.
  http::Handler Middleware(http::Handler next);

  // "enabled", "total_events", "recent_events", "blocked_requests", "event_types" (counts
  // among the last 100 events), "ip_limiters", "user_limiters", "csrf_tokens".
  json::Json GetStats() const;
  // Switch the layer on or off (one process-log line each).
  void Enable();
  void Disable();
  bool Enabled() const { return enabled_.load(); }
  // Ends the rate limiter's clean-up thread (destruction does the same).
  void Stop();

  RateLimiter& rateLimiter() { return rateLimiter_; }
  InputValidator& inputValidator() { return inputValidator_; }
  SecurityAuditLogger& auditLogger() { return auditLogger_; }
  CSRFProtection& csrf() { return csrfProtection_; }

 private:
  // Who sent the request, as its events record it.
  struct Caller {
    std::string_view ip;
    std::string_view userAgent;
    std::string_view identity;
  };
  http::ServerResponse handle(http::ServerRequest& req, const http::Handler& next);
  // Details are one text member (`detailKey` empty: none).
  void logSecurityEvent(std::string_view type, std::string_view severity, const Caller& caller,
                        const http::ServerRequest& req, std::string_view detailKey, std::string_view detailValue,
                        bool blocked);

  RateLimiter rateLimiter_;
  InputValidator inputValidator_;
  SecurityAuditLogger auditLogger_;
  CSRFProtection csrfProtection_;
  TrustedProxies trustedProxies_;
  std::atomic<bool> enabled_{true};
  mutable std::shared_mutex mu_;
};

// The layer as the API server builds it: enabled, with its limiter's clean-up running.
std::shared_ptr<SecurityMiddleware> NewSecurityMiddleware(SecurityMiddleware::Options opts = {});

// The pieces of the per-request decision, for the layer and its tests.
// The client's address: the peer's, or what a trusted proxy forwarded.
std::string getClientIP(const http::ServerRequest& req, const TrustedProxies& trusted = {});
std::string getUserID(const http::ServerRequest& req);
bool isStateChangingOperation(std::string_view method);
bool isWebSocketUpgrade(const http::ServerRequest& req);
bool isExemptFromCSRF(std::string_view path);
// The seven security headers, as constant text: with `replace` false, `setSecurityHeaders`
// puts them on a reply as the block `securityHeaderBlock()` (made once of these lines), which
// says what it is with `kSecurityHeadersWhat`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSecurityHeaderPresets = {{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
}};
inline constexpr std::string_view kSecurityHeadersWhat = "security headers";
const http::HeaderBlockRef& securityHeaderBlock();
// Sets the seven security headers; with `replace` false a header already set stays.
void setSecurityHeaders(http::ServerResponse& res, bool replace = true);

}  // namespace orvane::api
