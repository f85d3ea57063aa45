// The process's HTTP API server: the composition root of the API.
//
// `NewSimpleAPIServer` builds the server's own components in a fixed order, copies the
// agent templates into the application-data folder, builds the route groups over them,
// makes the HTTP listener and installs the route table (routes.cpp); the built server does
// not listen yet. `Start` serves on the calling thread until `Stop`, which shuts the
// listener down gracefully under the caller's deadline and then ends the server's
// background tasks (rate-limiter clean-up, runtime integrity monitors, cache sweep, health
// checks). Start-up lends the services in `SimpleAPIServerDeps` for the life of the
// process; the server never stops or closes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/routes.h"
#include "api/routes/agent_handlers.h"
#include "api/security/origin_policy.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane {
class NotifyQueue;
}
namespace orvane::agent {
class AgentBuilder;
class EnhancedAgentManager;
}  // namespace orvane::agent
namespace orvane::database {
class SimpleDomainDB;
class SimpleAgentRepository;
}  // namespace orvane::database
namespace orvane::http {
class Server;
}
namespace orvane::inference {
class InferenceService;
}
namespace orvane::zelvix {
class AgentInferencer;
namespace riruzu {
class RIRUZUFramework;
}
}  // namespace orvane::zelvix

namespace orvane::api {

class SecurityMiddleware;
class PerformanceManager;
class ReliabilityManager;

// What start-up hands the server. The services may be absent (nullptr); an absent one
// has no routes.
struct SimpleAPIServerDeps {
  int port = 8081;
  int guiPort = 8080;  // the GUI's port in use: its pages are an allowed origin
  std::string dbPath;  // the document store's folder
  NotifyQueue* shutdownQueue = nullptr;  // the shutdown route's one-value queue
  std::shared_ptr<inference::InferenceService> inferenceService;
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer;
  std::shared_ptr<AuthService> authService;
  std::shared_ptr<UserService> userService;
  // The workflow routes serve the workflow service these analytics summarise.
  std::shared_ptr<AnalyticsService> analyticsService;
  std::shared_ptr<WebConnectionsService> webConnectionsService;
  AgentRecordLinks agentLinks;
};

class SimpleAPIServer {
 public:
  // Use NewSimpleAPIServer.
  explicit SimpleAPIServer(SimpleAPIServerDeps deps);
  ~SimpleAPIServer();
  SimpleAPIServer(const SimpleAPIServer&) = delete;
  SimpleAPIServer& operator=(const SimpleAPIServer&) = delete;

  // Serves until Stop; returns the listen error, or http::serverClosed() after Stop.
  Error Start();
  Error Stop(const Context& ctx);

  // The address the listener is given ("127.0.0.1:8081").
  std::string address() const;
  // The router every request goes through (after construction only read).
  const http::Router& router() const { return *router_; }
  // The installed route table, in the order routes are tried.
  const std::vector<RouteEntry>& routes() const { return routes_; }
  SecurityMiddleware& securityMiddleware() const { return *securityMiddleware_; }
  zelvix::riruzu::RIRUZUFramework& riruzuFramework() const { return *riruzuFramework_; }
  PerformanceManager& performanceManager() const { return *performanceManager_; }
  ReliabilityManager& reliabilityManager() const { return *reliabilityManager_; }
  // The number of open status-channel connections.
  size_t openStatusConnections() const;
  MCPRegistryService& mcpRegistry() const { return *mcpRegistryService_; }
  // The workflow service of the workflow routes (nullptr without an analytics service).
  const std::shared_ptr<WorkflowOrchestrationService>& workflowService() const { return workflowService_; }
  const std::shared_ptr<targets::TargetSystemService>& targetSystemService() const {
    return targetSystemService_;
  }
  // The one agent builder of the process (its registry in the document store's folder, its
  // templates and plug-ins in the application-data folder).
  const std::shared_ptr<agent::AgentBuilder>& agentBuilder() const { return agentBuilder_; }

  // Adds the three sample agent records (two of owner 1, one of owner 2); every call adds
  // three more. The first failure ends it: "failed to create sample agent <name>: <cause>".
  Error CreateSampleData() const;

 private:
  friend Result<std::unique_ptr<SimpleAPIServer>> NewSimpleAPIServer(SimpleAPIServerDeps deps);

  // Builds the route groups over the services.
  void buildRouteGroups();
  // Installs the route table behind the layers in front of every route (routes.h).
  void setupRoutes();

  std::shared_ptr<database::SimpleDomainDB> db_;
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
  std::unique_ptr<http::Router> router_;
  int port_;
  std::string dbPath_;
  // The browser origins served: the GUI's, on the ports in use, and the listed ones.
  OriginPolicy originPolicy_;
  std::shared_ptr<inference::InferenceService> inferenceService_;
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
  std::shared_ptr<agent::AgentBuilder> agentBuilder_;
  std::shared_ptr<MCPRegistryService> mcpRegistryService_;
  std::shared_ptr<SecurityMiddleware> securityMiddleware_;
  std::shared_ptr<zelvix::riruzu::RIRUZUFramework> riruzuFramework_;
  std::shared_ptr<PerformanceManager> performanceManager_;
  std::shared_ptr<ReliabilityManager> reliabilityManager_;
  std::shared_ptr<targets::TargetSystemService> targetSystemService_;
  std::shared_ptr<AuthService> authService_;
  std::shared_ptr<UserService> userService_;
  std::shared_ptr<AnalyticsService> analyticsService_;
  std::shared_ptr<WebConnectionsService> webConnectionsService_;
  std::shared_ptr<WorkflowOrchestrationService> workflowService_;
  AgentRecordLinks agentLinks_;
  std::shared_ptr<MCPInstallationService> mcpInstallationService_;
  std::shared_ptr<MCPLifecycleService> mcpLifecycleService_;
  std::shared_ptr<MCPConfigService> mcpConfigService_;
  std::shared_ptr<MCPMonitoringService> mcpMonitoringService_;
  NotifyQueue* shutdownSignalChan_;
  // Versions, backups, health and analytics of the builder's registry agents.
  std::shared_ptr<agent::EnhancedAgentManager> enhancedAgentManager_;

  // The route groups, built by setupRoutes.
  std::unique_ptr<ProcessRoutes> processRoutes_;
  std::unique_ptr<AgentRoutes> agentRoutes_;
  std::unique_ptr<BuildRoutes> buildRoutes_;
  std::unique_ptr<AgentLifecycleRoutes> lifecycleRoutes_;
  std::unique_ptr<SyncTemplateRoutes> syncTemplateRoutes_;
  std::unique_ptr<SubAgentRoutes> subAgentRoutes_;
  std::unique_ptr<AgentRuntimeRoutes> runtimeRoutes_;
  std::unique_ptr<PluginDirectoryRoutes> pluginDirectoryRoutes_;
  std::unique_ptr<TerminalRoutes> terminalRoutes_;
  std::unique_ptr<ChannelRoutes> channelRoutes_;
  std::unique_ptr<LLMRoutes> llmRoutes_;
  std::unique_ptr<DemoDataRoutes> demoDataRoutes_;
  std::unique_ptr<CapabilityRoutes> capabilityRoutes_;
  std::unique_ptr<StatusRoutes> statusRoutes_;
  std::vector<RouteEntry> routes_;
  // Last, so that it ends first: its handlers call the groups above.
  std::unique_ptr<http::Server> httpServer_;
};

Result<std::unique_ptr<SimpleAPIServer>> NewSimpleAPIServer(SimpleAPIServerDeps deps);

// Copies every "*.template" file below `source` to the same relative path below
// `destination` (folders made 0755); a copy that already holds the file's bytes and
// permission bits is left untouched. A missing `source` is a warning line, not an error.
Error copyTemplateFiles(const std::string& source, const std::string& destination);
// Copies a file's bytes and its permission bits; a failure may leave a partial copy.
Error copyFile(const std::string& source, const std::string& destination);

}  // namespace orvane::api
