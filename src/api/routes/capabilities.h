// The capability catalogue (capabilities.cpp): two fixed system capabilities and one for
// every installed MCP server whose installation registered a capability.
#pragma once

#include <memory>

#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::api {

class MCPRegistryService;

class CapabilityRoutes {
 public:
  explicit CapabilityRoutes(const std::shared_ptr<MCPRegistryService>& registry) : mcpRegistryService_(registry) {}

  http::ServerResponse handleListCapabilities(http::ServerRequest& req) const;
  http::ServerResponse handleListMCPCapabilities(http::ServerRequest& req) const;

 private:
  // The capabilities of installed MCP servers whose installation registered one.
  json::OrderedJson getMCPDerivedCapabilities() const;

  std::shared_ptr<MCPRegistryService> mcpRegistryService_;
};

}  // namespace orvane::api
