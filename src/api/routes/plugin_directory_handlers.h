// The plug-in directory (plugin_directory_handlers.cpp): the plug-ins folder's shared
// objects, and the import of a plug-in file under an agent id and version.
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane::database {
class SimpleAgentRepository;
}
namespace orvane::zelvix {
class AgentInferencer;
}

namespace orvane::api {

class PluginDirectoryRoutes {
 public:
  PluginDirectoryRoutes(const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer,
                        const std::shared_ptr<database::SimpleAgentRepository>& agentRepo)
      : agentInferencer_(agentInferencer), agentRepo_(agentRepo) {}

  http::ServerResponse discoverAllPluginsHandler(http::ServerRequest& req) const;
  http::ServerResponse importPluginHandler(http::ServerRequest& req) const;

 private:
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
};

}  // namespace orvane::api
