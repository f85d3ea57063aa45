#include "api/security/security_middleware.h"
#include "api/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

constexpr std::array<std::string_view, 27> kCSRFExemptPaths = {
    "/api/v1/auth/login",         "/api/v1/auth/register",     "/api/v1/auth/refresh",
    "/api/v1/auth/logout",        "/api/v1/auth/csrf-token",   "/api/v1/auth/tokens",
    "/api/v1/authkit-token",      "/api/v1/ws",                "/api/v1/desktop/secure-ws",
    "/api/shutdown",              "/health",                   "/status",
    "/api/v1/health",             "/api/v1/agents/activate",   "/api/v1/agents",
    "/api/v1/agents/discover",    "/api/v1/agents/message",    "/api/v1/agents/capabilities",
    "/api/v1/mcp/servers",        "/api/v1/mcp/registry",      "/api/v1/mcp/capabilities",
    "/api/v1/mcp/metrics",        "/api/v1/mcp/logs",          "/api/v1/mcp/alerts",
    "/api/v1/mcp/configs",        "/api/v1/capabilities",      "/api/v1/capabilities/mcp",
};

constexpr std::array<std::string_view, 14> kCSRFExemptPrefixes = {
    "/api/v1/zid/",       "/api/v1/terminal/",  "/api/v1/agents/",          "/api/v1/mcp/",
    "/api/v1/inference/", "/api/v1/debug/",     "/api/v1/auth/",            "/api/v1/settings/",
    "/api/v1/analytics/", "/api/v1/targets/",   "/api/v1/users/",           "/api/v1/web-connections/",
    "/api/v1/workflows/", "/api/v1/capabilities/",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSecurityHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
    {"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
}};

// The host of "host:port" or "[v6]:port"; nothing when the text is not of that form.
std::optional<std::string> splitHost(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") return std::nullopt;
    return std::string(hostPort.substr(1, close - 1));
  }
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || hostPort.substr(0, colon).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(hostPort.substr(0, colon));
}

// The address as 16 bytes, an IPv4 address in its IPv4-mapped IPv6 form.
std::optional<std::array<uint8_t, 16>> addressBytes(const std::string& ip) {
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, 16);
  return out;
}

// A path as the alert line shows it: control bytes percent-encoded, so that a request
// cannot write a line of its own into the log.
std::string forLog(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

http::ServerResponse refusal(int status, const std::string& message) {
  http::ServerResponse res = respondWithText(status, message);
  setSecurityHeaders(res);
  return res;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
  for (const auto& item : addresses) {
    // "[::1]" is taken as "::1".
    std::string ip = item.size() > 2 && item.front() == '[' && item.back() == ']' ? item.substr(1, item.size() - 2) : item;
    if (auto bytes = addressBytes(ip)) {
      addresses_.push_back(*bytes);
    } else {
      log::logf("Warning: trusted proxy {} is not an IP address; ignored", forLog(item));
    }
  }
}

bool TrustedProxies::contains(std::string_view ip) const {
  if (addresses_.empty()) return false;
  auto bytes = addressBytes(std::string(ip));
  return bytes && std::find(addresses_.begin(), addresses_.end(), *bytes) != addresses_.end();
}

std::string getClientIP(const http::ServerRequest& req, const TrustedProxies& trusted) {
  auto peerHost = splitHost(req.remoteAddress);
  if (peerHost && trusted.contains(*peerHost)) {
    if (std::string forwarded = req.header("X-Forwarded-For"); !forwarded.empty()) {
      return text::trimSpace(forwarded.substr(0, forwarded.find(',')));
    }
    if (std::string realIP = req.header("X-Real-IP"); !realIP.empty()) return realIP;
  }
  return peerHost ? *peerHost : req.remoteAddress;
}

std::string getUserID(const http::ServerRequest& req) {
  auto id = userIDFrom(req.context);
  return id ? std::to_string(*id) : "anonymous";
}

bool isStateChangingOperation(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool isWebSocketUpgrade(const http::ServerRequest& req) {
  return text::toLower(req.header("Connection")) == "upgrade" && text::toLower(req.header("Upgrade")) == "websocket";
}

bool isExemptFromCSRF(std::string_view path) {
  for (auto exempt : kCSRFExemptPaths) {
    if (path == exempt) return true;
  }
  for (auto prefix : kCSRFExemptPrefixes) {
    if (text::startsWith(path, prefix)) return true;
  }
  return false;
}

void setSecurityHeaders(http::ServerResponse& res, bool replace) {
  for (const auto& [name, value] : kSecurityHeaders) {
    if (replace) {
      res.setHeader(std::string(name), std::string(value));
    } else {
      setDefaultHeader(res, name, value);
    }
  }
}

SecurityMiddleware::SecurityMiddleware(Options opts)
    : rateLimiter_(kIPLimit, kUserLimit, kBurst, std::move(opts.rateLimiter)),
      csrfProtection_(std::move(opts.csrf)),
      trustedProxies_(opts.trustedProxies) {}

std::shared_ptr<SecurityMiddleware> NewSecurityMiddleware(SecurityMiddleware::Options opts) {
  return std::make_shared<SecurityMiddleware>(std::move(opts));
}

http::Handler SecurityMiddleware::Middleware(http::Handler next) {
  std::shared_ptr<SecurityMiddleware> self = weak_from_this().lock();
  return [this, self, next = std::move(next)](http::ServerRequest& req) { return handle(req, next); };
}

http::ServerResponse SecurityMiddleware::handle(http::ServerRequest& req, const http::Handler& next) {
  if (!enabled_.load()) return next(req);
  const std::string ip = getClientIP(req, trustedProxies_);
  const std::string userAgent = req.header("User-Agent");
  const std::string identity = getUserID(req);

  if (!rateLimiter_.Allow(ip, identity)) {
    logSecurityEvent("rate_limit_exceeded", "medium", ip, userAgent, identity, req, {{"limit_type", "rate_limit"}},
                     true);
    return refusal(429, "Rate limit exceeded");
  }
  if (!isWebSocketUpgrade(req)) {
    if (Error err = inputValidator_.ValidateRequest(req)) {
      logSecurityEvent("input_validation_failed", "high", ip, userAgent, identity, req,
                       {{"validation_error", err.message()}}, true);
      return refusal(400, "Invalid request");
    }
  }
  if (isStateChangingOperation(req.method) && !isExemptFromCSRF(req.path)) {
    if (Error err = csrfProtection_.ValidateToken(req, identity)) {
      logSecurityEvent("csrf_validation_failed", "high", ip, userAgent, identity, req, {{"csrf_error", err.message()}},
                       true);
      return refusal(403, "CSRF token validation failed");
    }
  }
  logSecurityEvent("request_processed", "info", ip, userAgent, identity, req, nullptr, false);
  http::ServerResponse res = next(req);
  setSecurityHeaders(res, false);
  return res;
}

void SecurityMiddleware::logSecurityEvent(const std::string& type, const std::string& severity, const std::string& ip,
                                          const std::string& userAgent, const std::string& identity,
                                          const http::ServerRequest& req, json::Json details, bool blocked) {
  int64_t nanos = id::uniqueNanos();
  SecurityEvent event;
  event.ID = fmt::format("sec_{}", nanos);
  event.Type = type;
  event.Severity = severity;
  event.IPAddress = ip;
  event.UserAgent = userAgent;
  event.UserID = identity;
  event.Method = req.method;
  event.Path = req.path;
  event.Details = std::move(details);
  event.Timestamp = Time::fromUnix(nanos / 1000000000, static_cast<int32_t>(nanos % 1000000000));
  event.Blocked = blocked;
  auditLogger_.LogEvent(std::move(event));
  if (severity == "high" || severity == "critical") {
    log::logf("SECURITY ALERT [{}]: {} from {} (User: {}, Path: {} {}, Blocked: {})", severity, type, forLog(ip),
              forLog(identity), forLog(req.method), forLog(req.path), blocked ? "true" : "false");
  }
}

json::Json SecurityMiddleware::GetStats() const {
  std::shared_lock lock(mu_);
  auto recent = auditLogger_.GetEvents(100);
  json::Json types = json::Json::object();
  int64_t blocked = 0;
  for (const auto& event : recent) {
    types[event.Type] = types.value(event.Type, int64_t{0}) + 1;
    if (event.Blocked) ++blocked;
  }
  json::Json stats = json::Json::object();
  stats["enabled"] = enabled_.load();
  stats["total_events"] = auditLogger_.Count();
  stats["recent_events"] = recent.size();
  stats["blocked_requests"] = blocked;
  stats["event_types"] = std::move(types);
  stats["ip_limiters"] = rateLimiter_.IPLimiterCount();
  stats["user_limiters"] = rateLimiter_.UserLimiterCount();
  stats["csrf_tokens"] = csrfProtection_.TokenCount();
  return stats;
}

void SecurityMiddleware::Enable() {
  std::unique_lock lock(mu_);
  enabled_.store(true);
  log::logLine("Security middleware enabled");
}

void SecurityMiddleware::Disable() {
  std::unique_lock lock(mu_);
  enabled_.store(false);
  log::logLine("Security middleware disabled");
}

void SecurityMiddleware::Stop() { rateLimiter_.Stop(); }

}  // namespace orvane::api
