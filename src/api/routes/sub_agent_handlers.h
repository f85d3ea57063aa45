// Sub-agents of a parent agent's session (sub_agent_handlers.cpp).
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane::zelvix {
class AgentInferencer;
}

namespace orvane::api {

// Only the spawn handler uses the runtime; the others answer from the request alone and so work
// without one.
class SubAgentRoutes {
 public:
  // A null runtime is accepted: spawnSubAgentHandler checks for it on every call and answers with
  // the shared "no inferencer" reply.
  explicit SubAgentRoutes(const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer)
      : agentInferencer_(agentInferencer) {}

  http::ServerResponse spawnSubAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse terminateSubAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse sendSubAgentCommandHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentLogsHandler(http::ServerRequest& req) const;

 private:
  // Shared ownership keeps the runtime alive while these routes exist.
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
};

}  // namespace orvane::api
