// The agent synchronisation, the merged agent list, the template catalogue and the compiled
// plug-ins (agent_sync_handlers.cpp). The synchronisation gives every owner-1 record a
// registry record and every registry agent an owner-1 record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::agent {
class AgentBuilder;
}
namespace orvane::database {
class SimpleAgentRepository;
struct SimpleAgent;
}  // namespace orvane::database
namespace orvane::zelvix {
class AgentInferencer;
}

namespace orvane::api {

class SyncTemplateRoutes {
 public:
  SyncTemplateRoutes(const std::shared_ptr<agent::AgentBuilder>& agentBuilder,
                     const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer,
                     const std::shared_ptr<database::SimpleAgentRepository>& agentRepo)
      : agentBuilder_(agentBuilder), agentInferencer_(agentInferencer), agentRepo_(agentRepo) {}

  void syncAllAgents() const;
  http::ServerResponse getAllAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse syncAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentTemplatesHandler(http::ServerRequest& req) const;
  http::ServerResponse getCompiledPluginsHandler(http::ServerRequest& req) const;
  http::ServerResponse deleteAgentPluginHandler(http::ServerRequest& req) const;

 private:
  void syncAgentToRegistry(const database::SimpleAgent& record) const;
  void syncAgentToDatabase(const Context& ctx, const std::string& agentId, const json::Json& table) const;

  std::shared_ptr<agent::AgentBuilder> agentBuilder_;
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
};

// The display name of a discovered agent's id part: "_" as blanks, and every letter that
// starts the text or follows a character that is no letter or digit in upper case
// ("my_agent" -> "My Agent").
std::string discoveredDisplayName(std::string_view base);

}  // namespace orvane::api
