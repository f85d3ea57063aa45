#include "api/security/origin_policy.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "api/security/security_middleware.h"
#include "api/utils.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

constexpr std::string_view kRefusal = "Origin not allowed";

// The form origins are compared in: lower case, without a "/" after the host.
std::string comparable(std::string_view origin) {
  std::string out = text::toLower(text::trimSpace(origin));
  const size_t scheme = out.find("://");
  while (scheme != std::string::npos && out.size() > scheme + 3 && out.back() == '/') out.pop_back();
  return out;
}

bool hasHeader(const http::ServerRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return text::equalFold(h.first, name); });
}

// Adds "Origin" to the reply's "Vary" list unless it names it already.
void varyOnOrigin(http::ServerResponse& res) {
  for (auto& [name, value] : res.headers) {
    if (!text::equalFold(name, "Vary")) continue;
    for (const auto& item : text::split(value, ",")) {
      const std::string token = text::trimSpace(item);
      if (token == "*" || text::equalFold(token, "Origin")) return;
    }
    value = value.empty() ? "Origin" : value + ", Origin";
    return;
  }
  res.headers.emplace_back("Vary", "Origin");
}

// What every reply of the API says of cross-origin use, unless it says otherwise.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCrossOriginDefaults = {{
    {"Vary", "Origin"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token"},
}};

// The security headers and then those, as one block.
const http::HeaderBlockRef& securityThenCrossOrigin() {
  static const http::HeaderBlockRef block = [] {
    http::Headers all(kSecurityHeaderPresets.begin(), kSecurityHeaderPresets.end());
    all.insert(all.end(), kCrossOriginDefaults.begin(), kCrossOriginDefaults.end());
    return http::HeaderBlock::make("security and cross-origin headers", std::move(all));
  }();
  return block;
}

// True when a header of the reply names one that `decorate` sets.
bool namesCrossOrigin(const http::Headers& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return text::equalFold(h.first, "Access-Control-Allow-Origin") ||
           std::any_of(kCrossOriginDefaults.begin(), kCrossOriginDefaults.end(),
                       [&](const auto& d) { return text::equalFold(h.first, d.first); });
  });
}

// The cross-origin headers of a reply: the allowed origin echoed (empty: none at all).
void decorate(http::ServerResponse& res, const std::string& origin) {
  // The common case, a reply with the security headers last and none of these: they follow
  // the security headers as constant text, where they would have been added.
  if (origin.empty() && res.presets && res.presets->what() == kSecurityHeadersWhat &&
      res.presetAt >= res.headers.size() && !namesCrossOrigin(res.headers)) {
    res.presets = securityThenCrossOrigin();
    return;
  }
  if (origin.empty()) {
    res.removeHeaders("Access-Control-Allow-Origin");
  } else {
    res.setHeader("Access-Control-Allow-Origin", origin);
  }
  varyOnOrigin(res);
  for (const auto& [name, value] : std::span(kCrossOriginDefaults).subspan(1)) setDefaultHeader(res, name, value);
}

http::ServerResponse refusal() {
  http::ServerResponse res = respondWithText(403, std::string(kRefusal));
  setSecurityHeaders(res);
  varyOnOrigin(res);
  return res;
}

}  // namespace

std::vector<std::string> loopbackOrigins(int port) {
  const std::string p = std::to_string(port);
  return {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p};
}

OriginPolicy::OriginPolicy(int guiPort, int apiPort, const std::vector<std::string>& extraOrigins) {
  auto add = [this](const std::string& origin) {
    std::string o = comparable(origin);
    if (o.empty() || o == "null") return;
    if (std::find(origins_.begin(), origins_.end(), o) == origins_.end()) origins_.push_back(std::move(o));
  };
  add("file://");
  for (int port : {guiPort, apiPort, kGUIDevServerPort}) {
    for (const auto& o : loopbackOrigins(port)) add(o);
  }
  for (const auto& o : extraOrigins) add(o);
}

bool OriginPolicy::allows(std::string_view origin) const {
  const std::string o = comparable(origin);
  return o != "null" && std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

OriginPolicy::Verdict OriginPolicy::judge(const http::ServerRequest& req) const {
  if (hasHeader(req, "Origin")) return allows(req.header("Origin")) ? Verdict::Allowed : Verdict::Refused;
  if (text::equalFold(text::trimSpace(req.header("Sec-Fetch-Site")), "cross-site")) return Verdict::Refused;
  return Verdict::NoOrigin;
}

http::ServerResponse preflightReply(http::ServerRequest&) { return http::ServerResponse{}; }

http::Handler OriginPolicy::Middleware(http::Handler next, http::Handler preflight) const {
  auto policy = std::make_shared<const OriginPolicy>(*this);
  return [policy, next = std::move(next), preflight = std::move(preflight)](http::ServerRequest& req) {
    const Verdict verdict = policy->judge(req);
    if (verdict == Verdict::Refused) return refusal();
    // The origin echoed is the one the browser sent, as it sent it.
    const std::string origin = verdict == Verdict::Allowed ? text::trimSpace(req.header("Origin")) : std::string();
    http::ServerResponse res;
    if (req.method != "OPTIONS") {
      res = next(req);
    } else if (preflight) {
      res = preflight(req);
    } else {
      // Nothing behind sees the pre-flight: it gets the security headers here.
      res = preflightReply(req);
      setSecurityHeaders(res, false);
    }
    // A blocking handler makes its reply later, on a worker thread: it gets the same headers.
    if (res.onWorker) {
      res.onWorker = [work = std::move(res.onWorker), origin] {
        http::ServerResponse late = work();
        decorate(late, origin);
        return late;
      };
    }
    decorate(res, origin);
    return res;
  };
}

http::OriginCheck OriginPolicy::webSocketCheck(bool allowMissing) const {
  return [policy = *this, allowMissing](const http::ServerRequest& req) {
    return hasHeader(req, "Origin") ? policy.allows(req.header("Origin")) : allowMissing;
  };
}

}  // namespace orvane::api
