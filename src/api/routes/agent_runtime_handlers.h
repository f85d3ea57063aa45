// The agent runtime's routes (agent_runtime_handlers.cpp): listing, sessions, inference and
// memory, a thin layer over the agent inferencer.
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane::zelvix {
// Only a shared pointer to this type is held, so the declaration spares users of the header the
// inferencer's own header.
class AgentInferencer;
}

namespace orvane::api {

// The handlers are const and hold no session data; a session is known here only by the id that the
// client sends with each request.
class AgentRuntimeRoutes {
 public:
  // A null pointer is allowed: each handler tests for it first and then answers through
  // respondNoAgentInferencer.
  explicit AgentRuntimeRoutes(const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer)
      : agentInferencer_(agentInferencer) {}

  http::ServerResponse discoverAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse activateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse deactivateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentCapabilitiesHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentSchemaHandler(http::ServerRequest& req) const;
  http::ServerResponse processInferenceHandler(http::ServerRequest& req) const;
  http::ServerResponse setAgentMemoryHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentMemoryHandler(http::ServerRequest& req) const;

 private:
  // Shared with whoever passed it in, so the inferencer lives at least as long as these routes.
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
};

}  // namespace orvane::api
