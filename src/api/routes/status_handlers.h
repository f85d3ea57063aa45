// The security and performance status routes (status_handlers.cpp).
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane::zelvix::riruzu {
// A declaration is enough here because the header holds the framework only through
// std::shared_ptr, which can be stored and copied for an incomplete type. Code that calls into it
// needs the full definition.
class RIRUZUFramework;
}

namespace orvane::api {

class SecurityMiddleware;
class PerformanceManager;

class StatusRoutes {
 public:
  // Copies the three pointers, so this object shares ownership and keeps each service alive for as
  // long as it exists. Nothing is checked here: a null pointer is stored as it is.
  StatusRoutes(const std::shared_ptr<SecurityMiddleware>& securityMiddleware,
               const std::shared_ptr<zelvix::riruzu::RIRUZUFramework>& riruzuFramework,
               const std::shared_ptr<PerformanceManager>& performanceManager)
      : securityMiddleware_(securityMiddleware),
        riruzuFramework_(riruzuFramework),
        performanceManager_(performanceManager) {}

  http::ServerResponse handleSecurityStatus(http::ServerRequest& req) const;
  http::ServerResponse handleSecurityEvents(http::ServerRequest& req) const;
  http::ServerResponse handleRIRUZUStatus(http::ServerRequest& req) const;
  http::ServerResponse handleStartAgentMonitoring(http::ServerRequest& req) const;
  http::ServerResponse handleVerifyAgentIntegrity(http::ServerRequest& req) const;
  http::ServerResponse handlePerformanceStatus(http::ServerRequest& req) const;
  http::ServerResponse handleCacheStats(http::ServerRequest& req) const;
  http::ServerResponse handleCacheClear(http::ServerRequest& req) const;
  http::ServerResponse handleSlowQueries(http::ServerRequest& req) const;

 private:
  // The handlers are const, yet they can still call non-const methods on these services, because
  // constness stops at the pointer.
  std::shared_ptr<SecurityMiddleware> securityMiddleware_;
  std::shared_ptr<zelvix::riruzu::RIRUZUFramework> riruzuFramework_;
  std::shared_ptr<PerformanceManager> performanceManager_;
};

}  // namespace orvane::api
