// Versions, backups, health and analytics of the agent builder's registry agents
// (agent_lifecycle_handlers.cpp), each a call of the enhanced agent manager.
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane::agent {
class EnhancedAgentManager;
}

namespace orvane::api {

// The handlers are const and keep nothing between requests; the manager pointer is the only
// member.
class AgentLifecycleRoutes {
 public:
  // Copies the pointer and so shares ownership of the manager. The handlers use it without a null
  // test, so it must point to a manager before a request arrives.
  explicit AgentLifecycleRoutes(const std::shared_ptr<agent::EnhancedAgentManager>& manager)
      : enhancedAgentManager_(manager) {}

  http::ServerResponse createAgentVersionHandler(http::ServerRequest& req) const;
  http::ServerResponse listAgentVersionsHandler(http::ServerRequest& req) const;
  http::ServerResponse createAgentBackupHandler(http::ServerRequest& req) const;
  http::ServerResponse listAgentBackupsHandler(http::ServerRequest& req) const;
  http::ServerResponse restoreAgentFromBackupHandler(http::ServerRequest& req) const;
  http::ServerResponse performAgentHealthCheckHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentHealthHistoryHandler(http::ServerRequest& req) const;
  http::ServerResponse generateAgentAnalyticsHandler(http::ServerRequest& req) const;

 private:
  std::shared_ptr<agent::EnhancedAgentManager> enhancedAgentManager_;
};

}  // namespace orvane::api
