// The browser origins the API answers, and the layer that holds every request to them.
//
// The API serves the browsers of its own GUI only. The allowed origins are
// "http://localhost:P", "http://127.0.0.1:P" and "http://[::1]:P" for P the GUI port in use,
// the API port in use and 3001 (the GUI's development server), "file://" (the desktop
// shell's pages) and the extra origins the owner lists (`ORVANE_ALLOWED_ORIGINS`). Origins
// compare without regard to letter case; a listed origin may end in "/". "null" is never
// allowed, even when listed.
//
// The layer (`Middleware`), in front of every route and WebSocket upgrade:
//   - a request whose "Origin" header is present and not allowed, or that says
//     "Sec-Fetch-Site: cross-site" without an allowed "Origin", is refused: 403 "Origin not
//     allowed" (plain text, with the security headers), whatever its method and path;
//   - a request from an allowed origin gets "Access-Control-Allow-Origin: <that origin>";
//     a request without "Origin" (command-line clients) passes and its reply carries no
//     "Access-Control-Allow-Origin" at all, whatever the handler set;
//   - every reply carries "Vary: Origin" and, unless the handler set its own,
//     "Access-Control-Allow-Methods" and "Access-Control-Allow-Headers" (with
//     "Authorization" and "X-CSRF-Token");
//   - a pre-flight ("OPTIONS") that is not refused never reaches the route: it goes to the
//     layer's pre-flight handler, which the API server makes of the request-security layer
//     in front of `preflightReply` (so pre-flights are rate-limited, checked and recorded
//     like any request); without one the layer answers it itself with `preflightReply` and
//     the security headers.
// The layer stands in front of the request-security layer, so a refused request reaches
// neither the rate limit nor the security events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace orvane::api {

// The development server's port, allowed beside the ports in use.
inline constexpr int kGUIDevServerPort = 3001;

// "http://localhost:P", "http://127.0.0.1:P", "http://[::1]:P".
std::vector<std::string> loopbackOrigins(int port);

// The answer to a pre-flight that every layer let through: 200 with an empty body.
http::ServerResponse preflightReply(http::ServerRequest& req);

class OriginPolicy {
 public:
  enum class Verdict { NoOrigin, Allowed, Refused };

  OriginPolicy(int guiPort, int apiPort, const std::vector<std::string>& extraOrigins);

  // Every allowed origin, in lower case, "file://" first.
  const std::vector<std::string>& origins() const { return origins_; }
  bool allows(std::string_view origin) const;
  Verdict judge(const http::ServerRequest& req) const;

  // The layer in front of `next` (it keeps its own copy of the policy); allowed pre-flights
  // go to `preflight` instead.
  http::Handler Middleware(http::Handler next, http::Handler preflight = {}) const;
  // A WebSocket route's own origin check: an allowed "Origin", or none when `allowMissing`.
  http::OriginCheck webSocketCheck(bool allowMissing) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace orvane::api
