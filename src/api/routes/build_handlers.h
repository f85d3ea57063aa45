// The plug-in build routes (build_handlers.cpp): a build and a rebuild answer when they
// have ended.
#pragma once

#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::agent {
class AgentBuilder;
struct AgentConfig;
}  // namespace orvane::agent

namespace orvane::api {

class BuildRoutes {
 public:
  explicit BuildRoutes(const std::shared_ptr<agent::AgentBuilder>& agentBuilder) : agentBuilder_(agentBuilder) {}

  http::ServerResponse buildAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentBuildStatusHandler(http::ServerRequest& req) const;
  http::ServerResponse rebuildAgentHandler(http::ServerRequest& req) const;

 private:
  std::shared_ptr<agent::AgentBuilder> agentBuilder_;
};

// The configuration a build request's "config" object gives for the agent id: its known
// members where they have the right kind, else their defaults, and the whole object as the
// extra parameters.
agent::AgentConfig buildConfigFromRequest(const std::string& agentId, const json::Json& config);

}  // namespace orvane::api
