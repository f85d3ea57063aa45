/*
 * Puts a chain of checks in front of a handler: rate limit, input validation, then the CSRF token,
 * each of which can end the request with a plain-text refusal. handle first settles who is
 * calling, by address and identity, and uses that pair for the rate limit and the audit events. A
 * request that passes is recorded, handed on, and its reply completed with the security headers.
 * The on/off switch is atomic, so requests read it without the mutex that Enable, Disable and
 * GetStats share.
 */
#include "api/security/security_middleware.h"
#include "api/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

// Compared as whole paths. "/api/v1/agents" has to stand here although "/api/v1/agents/" is among
// the prefixes, because a prefix ending in a slash does not match the path without it.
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

// The closing slash keeps an entry to its own subtree: without it, "/api/v1/users" would also
// exempt a path such as "/api/v1/users-export".
constexpr std::array<std::string_view, 14> kCSRFExemptPrefixes = {
    "/api/v1/zid/",       "/api/v1/terminal/",  "/api/v1/agents/",          "/api/v1/mcp/",
    "/api/v1/inference/", "/api/v1/debug/",     "/api/v1/auth/",            "/api/v1/settings/",
    "/api/v1/analytics/", "/api/v1/targets/",   "/api/v1/users/",           "/api/v1/web-connections/",
    "/api/v1/workflows/", "/api/v1/capabilities/",
};

// The host of "host:port" or "[v6]:port"; nothing when the text is not of that form.
std::optional<std::string_view> splitHost(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    // "[::1]:80" has its bracket at index 4 and gives "::1"; "[::1]" without a port is refused.
    if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") return std::nullopt;
    return hostPort.substr(1, close - 1);
  }
  size_t colon = hostPort.rfind(':');
  // A second colon outside brackets means a bare IPv6 address, where the last colon does not mark
  // a port: "::1" gives nothing.
  if (colon == std::string_view::npos || hostPort.substr(0, colon).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return hostPort.substr(0, colon);
}

// The first value of a header, as a view into the request ("" when absent).
std::string_view headerView(const http::ServerRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (text::equalFold(k, name)) return v;
  }
  return {};
}

// True when `value` in lower case is `lower` (an ASCII word); text beyond ASCII takes the
// full lower-casing, under which some signs become ASCII letters.
bool lowerCaseIs(std::string_view value, std::string_view lower) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::equalFold(value, lower);
  }
  return text::toLower(value) == lower;
}

// Replaces a header of that name (the first; later ones go) or adds it.
void putHeader(http::Headers& headers, std::string_view name, std::string_view value) {
  auto same = [name](const auto& h) { return text::equalFold(h.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  it->second.assign(value.data(), value.size());
  // The search starts behind the entry just written, so that one stays and its position in the
  // list is kept.
  headers.erase(std::remove_if(it + 1, headers.end(), same), headers.end());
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
  // The bytes are taken as unsigned: where char is signed, those of UTF-8 text would be negative,
  // fall below 0x20 and be encoded too. A line feed becomes "%0A".
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A refusal: the message and a line break as plain text, with the security headers.
http::ServerResponse refusal(int status, std::string_view message) {
  http::ServerResponse res;
  res.status = status;
  res.headers.reserve(4);  // room for the origins layer's
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.presets = securityHeaderBlock();
  // The block stands behind Content-Type, at index 1, the end of the list. The origins layer can
  // swap in its combined block only while nothing follows this position.
  res.presetAt = res.headers.size();
  res.body.reserve(message.size() + 1);
  res.body.append(message).push_back('\n');
  return res;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& addresses) {
  for (const auto& item : addresses) {
    // "[::1]" is taken as "::1".
    std::string ip = item.size() > 2 && item.front() == '[' && item.back() == ']' ? item.substr(1, item.size() - 2) : item;
    // An entry that does not parse, such as a host name or an address range, is skipped with a
    // warning and the rest of the list still counts.
    if (auto bytes = addressBytes(ip)) {
      addresses_.push_back(*bytes);
    } else {
      log::logf("Warning: trusted proxy {} is not an IP address; ignored", forLog(item));
    }
  }
}

bool TrustedProxies::contains(std::string_view ip) const {
  // With no proxies configured, the usual direct connection costs no address parsing.
  if (addresses_.empty()) return false;
  auto bytes = addressBytes(std::string(ip));
  return bytes && std::find(addresses_.begin(), addresses_.end(), *bytes) != addresses_.end();
}

namespace {

// The address a forwarded entry names, in its usual text form: an IPv4 or IPv6 address (an
// IPv6 one may stand in brackets); nothing when the entry is no such address.
std::optional<std::string> forwardedAddress(std::string_view entry) {
  std::string ip = text::trimSpace(entry);
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  // Parsing and printing again gives one spelling per address, so "0:0:0:0:0:0:0:1" and "::1" are
  // counted in the same rate-limit bucket.
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  return std::nullopt;
}

// The client a trusted proxy forwarded: every proxy appends the address it got the request
// from, so the right-most entry that is not one of ours is the client (only the entries
// left of it can be the client's own words). Every entry ours: the first of them. A
// malformed entry on that way: nothing.
std::optional<std::string> forwardedClient(const http::ServerRequest& req, const TrustedProxies& trusted) {
  std::vector<std::string_view> entries;
  for (const auto& [name, value] : req.headers) {
    if (!text::equalFold(name, "X-Forwarded-For")) continue;
    for (std::string_view rest = value;;) {
      const size_t comma = rest.find(',');
      // Without a comma, npos as the length takes all that remains. Repeated headers are joined in
      // their order into one list, and an empty entry is kept, to be rejected later as malformed.
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::optional<std::string> client;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    client = forwardedAddress(*it);
    // For "A, B, P" with only P trusted, the walk skips P and returns B without looking at A. If P
    // were malformed, it would end there with nothing rather than go on to B.
    if (!client || !trusted.contains(*client)) return client;
  }
  return client;
}

}  // namespace

std::string getClientIP(const http::ServerRequest& req, const TrustedProxies& trusted) {
  auto peerHost = splitHost(req.remoteAddress);
  std::string peer(peerHost ? *peerHost : std::string_view(req.remoteAddress));
  // Forwarding headers count only when the connection itself comes from a listed proxy; otherwise
  // a client could choose the address it is rate-limited and recorded under.
  if (!peerHost || !trusted.contains(*peerHost)) return peer;
  std::optional<std::string> client;
  // X-Real-IP is consulted only when X-Forwarded-For is absent or its first value is empty. A
  // malformed forwarding list therefore falls back to the peer, not to the other header.
  if (!headerView(req, "X-Forwarded-For").empty()) {
    client = forwardedClient(req, trusted);
  } else if (std::string_view realIP = headerView(req, "X-Real-IP"); !realIP.empty()) {
    client = forwardedAddress(realIP);
  }
  return client ? *client : peer;
}

std::string getUserID(const http::ServerRequest& req) {
  auto id = userIDFrom(req.context);
  // RateLimiter::Allow compares with this exact word to skip the identity bucket. If the two
  // differed, all callers without a user ID would share one bucket.
  return id ? std::to_string(*id) : "anonymous";
}

bool isStateChangingOperation(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

bool isWebSocketUpgrade(const http::ServerRequest& req) {
  // In handle a true result skips input validation alone; the rate limit and the CSRF check still
  // apply.
  return lowerCaseIs(headerView(req, "Connection"), "upgrade") && lowerCaseIs(headerView(req, "Upgrade"), "websocket");
}

// A POST to "/api/v1/auth/login" is exempt, while one to "/api/v1/auth" matches neither list and
// needs a token.
bool isExemptFromCSRF(std::string_view path) {
  for (auto exempt : kCSRFExemptPaths) {
    if (path == exempt) return true;
  }
  for (auto prefix : kCSRFExemptPrefixes) {
    if (text::startsWith(path, prefix)) return true;
  }
  return false;
}

const http::HeaderBlockRef& securityHeaderBlock() {
  // Built on the first call, which the language makes thread-safe, and then shared by the replies
  // that refer to it.
  static const http::HeaderBlockRef block = http::HeaderBlock::make(
      std::string(kSecurityHeadersWhat), http::Headers(kSecurityHeaderPresets.begin(), kSecurityHeaderPresets.end()));
  return block;
}

void setSecurityHeaders(http::ServerResponse& res, bool replace) {
  if (!replace) {
    // Each goes where the reply has none of that name, as constant text.
    if (res.presets && res.presets->what() == kSecurityHeadersWhat) return;
    // A reply refers to one block at a time, so a different one already there is settled before
    // its reference is overwritten.
    res.settlePresets();
    res.presets = securityHeaderBlock();
    res.presetAt = res.headers.size();
    return;
  }
  // putHeader searches only res.headers, so a pending block has to be settled before names are
  // compared.
  res.settlePresets();
  res.headers.reserve(res.headers.size() + kSecurityHeaderPresets.size());
  for (const auto& [name, value] : kSecurityHeaderPresets) putHeader(res.headers, name, value);
}

SecurityMiddleware::SecurityMiddleware(Options opts)
    : rateLimiter_(kIPLimit, kUserLimit, kBurst, std::move(opts.rateLimiter)),
      csrfProtection_(std::move(opts.csrf)),
      trustedProxies_(opts.trustedProxies) {}

std::shared_ptr<SecurityMiddleware> NewSecurityMiddleware(SecurityMiddleware::Options opts) {
  return std::make_shared<SecurityMiddleware>(std::move(opts));
}

http::Handler SecurityMiddleware::Middleware(http::Handler next) {
  // lock() gives an empty pointer, where shared_from_this() would throw, if no shared_ptr owns the
  // object. When one does, the handler keeps the middleware alive; otherwise the owner must make
  // it outlive the handler.
  std::shared_ptr<SecurityMiddleware> self = weak_from_this().lock();
  return [this, self, next = std::move(next)](http::ServerRequest& req) { return handle(req, next); };
}

http::ServerResponse SecurityMiddleware::handle(http::ServerRequest& req, const http::Handler& next) {
  // While disabled, a request is neither counted, checked nor recorded, and its reply gets no
  // headers from this layer.
  if (!enabled_.load()) return next(req);
  const std::string ip = getClientIP(req, trustedProxies_);
  const std::string identity = getUserID(req);
  const Caller caller{ip, headerView(req, "User-Agent"), identity};

  // The rate limit comes first, so refused callers cost no validation work, and requests that fail
  // a later check have already used their tokens.
  if (!rateLimiter_.Allow(ip, identity)) {
    logSecurityEvent("rate_limit_exceeded", "medium", caller, req, "limit_type", "rate_limit", true);
    return refusal(429, "Rate limit exceeded");
  }
  if (!isWebSocketUpgrade(req)) {
    if (Error err = inputValidator_.ValidateRequest(req)) {
      // The exact reason goes to the audit event only; the client gets a general message. The CSRF
      // refusal below does likewise.
      logSecurityEvent("input_validation_failed", "high", caller, req, "validation_error", err.message(), true);
      return refusal(400, "Invalid request");
    }
  }
  if (isStateChangingOperation(req.method) && !isExemptFromCSRF(req.path)) {
    if (Error err = csrfProtection_.ValidateToken(req, identity)) {
      logSecurityEvent("csrf_validation_failed", "high", caller, req, "csrf_error", err.message(), true);
      return refusal(403, "CSRF token validation failed");
    }
  }
  // Recorded before the handler runs, so the event exists even if the handler throws, but it tells
  // nothing of the outcome.
  logSecurityEvent("request_processed", "info", caller, req, {}, {}, false);
  http::ServerResponse res = next(req);
  // Without replacing, a security header the handler set itself keeps its value.
  setSecurityHeaders(res, false);
  return res;
}

void SecurityMiddleware::logSecurityEvent(std::string_view type, std::string_view severity, const Caller& caller,
                                          const http::ServerRequest& req, std::string_view detailKey,
                                          std::string_view detailValue, bool blocked) {
  // The parts are views into the caller's strings and the request; LogEvent copies them before it
  // returns, so nothing here has to live longer.
  SecurityEventParts event;
  event.type = type;
  event.severity = severity;
  event.ipAddress = caller.ip;
  event.userAgent = caller.userAgent;
  event.userID = caller.identity;
  event.method = req.method;
  event.path = req.path;
  event.detailKey = detailKey;
  event.detailValue = detailValue;
  event.nanos = id::uniqueNanos();
  event.blocked = blocked;
  auditLogger_.LogEvent(event);
  // Rate-limit refusals ("medium") and passed requests ("info") stay in the ring only, so heavy
  // traffic does not flood the log.
  if (severity == "high" || severity == "critical") {
    log::logf("SECURITY ALERT [{}]: {} from {} (User: {}, Path: {} {}, Blocked: {})", severity, type,
              forLog(caller.ip), forLog(caller.identity), forLog(req.method), forLog(req.path),
              blocked ? "true" : "false");
  }
}

json::Json SecurityMiddleware::GetStats() const {
  std::shared_lock lock(mu_);
  // blocked_requests and event_types cover just these newest 100 events or fewer. total_events is
  // the number held now, which stops growing once the ring is full. The audit log and the rate
  // limiter lock separately for each call, so figures may differ slightly under load.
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
  // The mutex keeps the switch and its log line together, so the last line logged matches the
  // state when two threads toggle at once.
  std::unique_lock lock(mu_);
  enabled_.store(true);
  log::logLine("Security middleware enabled");
}

void SecurityMiddleware::Disable() {
  std::unique_lock lock(mu_);
  enabled_.store(false);
  log::logLine("Security middleware disabled");
}

// Requests are still handled and limited afterwards; only the periodic clean-up ends, leaving
// maxBuckets as the bound on each table.
void SecurityMiddleware::Stop() { rateLimiter_.Stop(); }

}  // namespace orvane::api
