// The API port's whole route table, in the order routes are tried, and the layers in front
// of every route: the request-security layer, then the cross-origin layer, then the layers
// of the route's own group.
#include "api/simple_server.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/http/static_dir.h"

namespace orvane::api {

void SimpleAPIServer::setupRoutes() {
  http::Router& root = router_;

  // The "/api/v1" group is tried before every other route.
  http::Router& api = root.prefix("/api/v1");

  root.use([security = securityMiddleware_](http::Handler next) { return security->Middleware(std::move(next)); });
  log::logLine("Security middleware applied to all routes");
  root.use([this](http::Handler next) { return corsMiddleware(std::move(next)); });

  if (authService_) {
    // The CSRF token route keeps what it hands out where the security layer's check looks.
    authService_->SetCSRFStore([security = securityMiddleware_](const std::string& token, const Time& expiresAt) {
      security->csrf().StoreToken(token, "anonymous", expiresAt);
    });
    authService_->RegisterHandlers(root);
  }

  api.handle("/health", bindHandler(this, &SimpleAPIServer::healthHandler)).methods({"GET"});

  root.handle("/api/shutdown", requireSignIn(bindHandler(this, &SimpleAPIServer::handleShutdownRequest)))
      .methods({"POST", "OPTIONS"});

  // Every request that no API route answered: the files below "./static/".
  root.handlePrefix("/", http::staticDirHandler("./static/"));
}

http::Handler SimpleAPIServer::corsMiddleware(http::Handler next) const {
  return [next = std::move(next)](http::ServerRequest& req) {
    http::ServerResponse res;
    if (req.method != "OPTIONS") res = next(req);
    setDefaultHeader(res, "Access-Control-Allow-Origin", "*");
    setDefaultHeader(res, "Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    setDefaultHeader(res, "Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
    return res;
  };
}

http::Handler SimpleAPIServer::requireSignIn(http::Handler next) const {
  if (authService_) return authService_->AuthMiddleware(std::move(next));
  // Without a sign-in service nobody can sign in.
  return [](http::ServerRequest&) { return respondWithError(401, "Unauthorized"); };
}

http::ServerResponse SimpleAPIServer::healthHandler(http::ServerRequest&) const {
  json::OrderedJson out;
  out["status"] = "healthy";
  out["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  out["version"] = "1.0.0";
  return respondWithJSON(200, out);
}

http::ServerResponse SimpleAPIServer::handleShutdownRequest(http::ServerRequest&) const {
  log::logLine("API server received shutdown request from frontend.");
  if (shutdownSignalChan_) {
    if (shutdownSignalChan_->trySend()) {
      log::logLine("Shutdown signal sent to main application.");
    } else {
      log::logLine("Shutdown signal channel is full or nil, possibly already signaled.");
    }
  }
  auto res = respondWithText(200, "Shutdown signal received by API server.");
  res.setHeader("Access-Control-Allow-Origin", "*");
  return res;
}

}  // namespace orvane::api
