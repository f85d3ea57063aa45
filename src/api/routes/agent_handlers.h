// The agent record routes (agent_handlers.cpp): the document store's agent records, the
// fixed target list and the sample agents.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::database {
class SimpleAgentRepository;
}

namespace orvane::api {

// What stopping and deleting agent records need of the agent runtime and of the agent
// builder's registry. An unset part means that component is absent, and its step is left out.
// Start-up sets `deactivateSession` to the agent inferencer's DeactivateAgent (an unbound
// session is no failure); the server's construction sets the registry parts from its agent
// builder (`findInRegistry` fails when the registry lacks the id).
struct AgentRecordLinks {
  std::function<Error(const Context& ctx, const std::string& sessionId)> deactivateSession;
  std::function<Error(const std::string& agentId)> findInRegistry;
  std::function<Error(const std::string& agentId)> deleteFromRegistry;
};

class AgentRoutes {
 public:
  AgentRoutes(const std::shared_ptr<database::SimpleAgentRepository>& agentRepo, AgentRecordLinks links)
      : agentRepo_(agentRepo), agentLinks_(std::move(links)) {}

  // Failures are plain text.
  http::ServerResponse createAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse updateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse deleteAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse stopAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getTargetsHandler(http::ServerRequest& req) const;

  // Adds the three sample agent records (two of owner 1, one of owner 2); every call adds
  // three more. The first failure ends it: "failed to create sample agent <name>: <cause>".
  Error CreateSampleData() const;

 private:
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
  AgentRecordLinks agentLinks_;
};

// An agent build configuration's JSON form (its encoder leaves empty members out) as a plain
// map: the form written as text and read back, every number a double. Fails when that text
// is not an object.
Result<json::Json> agentConfigToMap(const json::OrderedJson& encodedConfig);

}  // namespace orvane::api
