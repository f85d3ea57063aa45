// The target-system service: the records of the defined target systems, at most one live
// connection per record, the security contexts, and the routes under "/api/v1/targets".
// Everything lives in memory.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/targets/connection.h"
#include "api/targets/security.h"
#include "platform/http/router.h"

namespace orvane::api::targets {

class TargetSystemService {
 public:
  explicit TargetSystemService(std::shared_ptr<ConnectionSecurityManager> security)
      : security_(std::move(security)) {}

  TargetSystem CreateTarget(TargetSystem target);
  Result<TargetSystem> GetTarget(const std::string& id) const;
  std::vector<TargetSystem> ListTargets(int64_t ownerId) const;
  Result<TargetSystem> UpdateTarget(TargetSystem target);
  void DeleteTarget(const std::string& id);
  Error ConnectTarget(const Context& ctx, const std::string& id);
  Error ConnectTargetWithSecurity(const Context& ctx, const std::string& id, const std::string& sessionId,
                                  const std::string& level);
  Error DisconnectTarget(const Context& ctx, const std::string& id);
  Result<json::Json> ExecuteOperation(const Context& ctx, const std::string& id, const std::string& operation,
                                      const json::Json& params);
  Result<json::Json> GetTargetStatus(const std::string& id) const;
  void ClearDemoData();
  // Disconnects and drops every live connection (the records stay, "disconnected"): run
  // when the server stops, so that nothing a connection started (a browser and its
  // profile folder, pooled database connections) outlives the program.
  void CloseConnections();

  ConnectionSecurityManager& security() const { return *security_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse createHandler(http::ServerRequest& req);
  http::ServerResponse getHandler(http::ServerRequest& req);
  http::ServerResponse listHandler(http::ServerRequest& req);
  http::ServerResponse updateHandler(http::ServerRequest& req);
  http::ServerResponse deleteHandler(http::ServerRequest& req);
  http::ServerResponse connectHandler(http::ServerRequest& req);
  http::ServerResponse disconnectHandler(http::ServerRequest& req);
  http::ServerResponse testHandler(http::ServerRequest& req);
  http::ServerResponse executeHandler(http::ServerRequest& req);
  http::ServerResponse statusHandler(http::ServerRequest& req);
  http::ServerResponse createSecurityHandler(http::ServerRequest& req);
  http::ServerResponse revokeSecurityHandler(http::ServerRequest& req);

 private:

  std::shared_ptr<ConnectionSecurityManager> security_;
  mutable std::shared_mutex mu_;  // both tables and the status and lastActivity of records
  std::map<std::string, std::shared_ptr<TargetSystem>> targets_;
  std::map<std::string, std::shared_ptr<TargetSystemConnection>> connections_;
};

std::shared_ptr<TargetSystemService> NewTargetSystemService(std::shared_ptr<ConnectionSecurityManager> security);

}  // namespace orvane::api::targets
