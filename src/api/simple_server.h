// The process's HTTP API server.
//
// `NewSimpleAPIServer` builds the server's own components in a fixed order, copies the
// agent templates into the application-data folder, makes the HTTP listener and registers
// the whole route table (routes.cpp); the built server does not listen yet. `Start` serves
// on the calling thread until `Stop`, which shuts the listener down gracefully under the
// caller's deadline and then ends the server's background tasks (rate-limiter clean-up,
// runtime integrity monitors, cache sweep, health checks). Start-up lends the services in
// `SimpleAPIServerDeps` for the life of the process; the server never stops or closes them.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/agent_builder.h"
#include "api/ops/analytics_service.h"
#include "api/accounts/auth_service.h"
#include "api/ops/performance_cache.h"
#include "api/ops/reliability_manager.h"
#include "api/mcp/mcp_config_http.h"
#include "api/mcp/mcp_installation_http.h"
#include "api/mcp/mcp_lifecycle_http.h"
#include "api/mcp/mcp_monitoring_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/security/origin_policy.h"
#include "api/security/security_middleware.h"
#include "api/targets/target_service.h"
#include "api/accounts/user_service.h"
#include "api/ops/web_connections.h"
#include "api/ops/workflow_orchestration.h"
#include "agent/enhanced_agent_manager.h"
#include "database/simple_domain_db.h"
#include "inference/inference_service.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/timer.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/os/signals.h"
#include "platform/text/json.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/riruzu/riruzu_security.h"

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

// What start-up hands the server. The services may be absent (nullptr); an absent one
// registers no routes.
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

// The agent records of owner 1 as the demo-data switch found them when it switched off.
struct DemoDataBackup {
  Time timestamp;  // UTC
  std::vector<database::SimpleAgent> agents;
};

class SimpleAPIServer {
 public:
  // Use NewSimpleAPIServer.
  explicit SimpleAPIServer(SimpleAPIServerDeps deps);
  SimpleAPIServer(const SimpleAPIServer&) = delete;
  SimpleAPIServer& operator=(const SimpleAPIServer&) = delete;

  // Serves until Stop; returns the listen error, or http::serverClosed() after Stop.
  Error Start();
  Error Stop(const Context& ctx);

  // The address the listener is given ("127.0.0.1:8081").
  std::string address() const;
  // The router every request goes through (after construction only read).
  const http::Router& router() const { return router_; }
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

  // The route table and its middleware chain, in one ordered list.
  void setupRoutes();
  // The origins layer (origin_policy.h) over `originPolicy_`.
  http::Handler corsMiddleware(http::Handler next) const;
  // The sign-in requirement of routes that run code or change the machine: a valid bearer
  // JWT, else the sign-in layer's own 401 answer.
  http::Handler requireSignIn(http::Handler next) const;

  http::ServerResponse healthHandler(http::ServerRequest& req) const;
  http::ServerResponse handleShutdownRequest(http::ServerRequest& req) const;
  http::ServerResponse handleListCapabilities(http::ServerRequest& req) const;
  http::ServerResponse handleListMCPCapabilities(http::ServerRequest& req) const;
  // The capabilities of installed MCP servers whose installation registered one.
  json::OrderedJson getMCPDerivedCapabilities() const;

  // Agent records (agent_handlers.cpp); failures are plain text.
  http::ServerResponse createAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse updateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse deleteAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse stopAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getTargetsHandler(http::ServerRequest& req) const;
  // Plug-in builds (build_handlers.cpp): a build and a rebuild answer when they have ended.
  http::ServerResponse buildAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentBuildStatusHandler(http::ServerRequest& req) const;
  http::ServerResponse rebuildAgentHandler(http::ServerRequest& req) const;
  // Sub-agents of a parent agent's session.
  http::ServerResponse spawnSubAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse terminateSubAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse sendSubAgentCommandHandler(http::ServerRequest& req) const;
  http::ServerResponse getSubAgentLogsHandler(http::ServerRequest& req) const;

  // The agent synchronisation, the merged agent list, the template catalogue and the
  // compiled plug-ins (agent_sync_handlers.cpp). The synchronisation gives every owner-1
  // record a registry record and every registry agent an owner-1 record.
  void syncAllAgents() const;
  void syncAgentToRegistry(const database::SimpleAgent& record) const;
  void syncAgentToDatabase(const Context& ctx, const std::string& agentId, const json::Json& table) const;
  http::ServerResponse getAllAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse syncAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentTemplatesHandler(http::ServerRequest& req) const;
  http::ServerResponse getCompiledPluginsHandler(http::ServerRequest& req) const;
  http::ServerResponse deleteAgentPluginHandler(http::ServerRequest& req) const;
  // Versions, backups, health and analytics of registry agents (agent_lifecycle_handlers.cpp).
  http::ServerResponse createAgentVersionHandler(http::ServerRequest& req) const;
  http::ServerResponse listAgentVersionsHandler(http::ServerRequest& req) const;
  http::ServerResponse createAgentBackupHandler(http::ServerRequest& req) const;
  http::ServerResponse listAgentBackupsHandler(http::ServerRequest& req) const;
  http::ServerResponse restoreAgentFromBackupHandler(http::ServerRequest& req) const;
  http::ServerResponse performAgentHealthCheckHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentHealthHistoryHandler(http::ServerRequest& req) const;
  http::ServerResponse generateAgentAnalyticsHandler(http::ServerRequest& req) const;

  // Language-model and settings routes (llm_handlers.cpp).
  http::ServerResponse handleAPIKeys(http::ServerRequest& req) const;
  http::ServerResponse handleInferenceModels(http::ServerRequest& req) const;
  http::ServerResponse handleMOASettings(http::ServerRequest& req) const;
  http::ServerResponse handleAnalyzeError(http::ServerRequest& req) const;
  http::ServerResponse handleChatError(http::ServerRequest& req) const;

  // The "/api/v1" group's copies of the user routes: each hands the request to the user
  // service's handler of the same name (user_service.cpp).
  http::ServerResponse handleListUsers(http::ServerRequest& req) const;
  http::ServerResponse handleGetUser(http::ServerRequest& req) const;
  http::ServerResponse handleCreateUser(http::ServerRequest& req) const;
  http::ServerResponse handleUpdateUser(http::ServerRequest& req) const;
  http::ServerResponse handleDeleteUser(http::ServerRequest& req) const;

  // The security and performance status routes (status_handlers.cpp).
  http::ServerResponse handleSecurityStatus(http::ServerRequest& req) const;
  http::ServerResponse handleSecurityEvents(http::ServerRequest& req) const;
  http::ServerResponse handleRIRUZUStatus(http::ServerRequest& req) const;
  http::ServerResponse handleStartAgentMonitoring(http::ServerRequest& req) const;
  http::ServerResponse handleVerifyAgentIntegrity(http::ServerRequest& req) const;
  http::ServerResponse handlePerformanceStatus(http::ServerRequest& req) const;
  http::ServerResponse handleCacheStats(http::ServerRequest& req) const;
  http::ServerResponse handleCacheClear(http::ServerRequest& req) const;
  http::ServerResponse handleSlowQueries(http::ServerRequest& req) const;

  // The agent runtime (agent_runtime_handlers.cpp) and the plug-in directory
  // (plugin_directory_handlers.cpp).
  http::ServerResponse discoverAgentsHandler(http::ServerRequest& req) const;
  http::ServerResponse activateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse deactivateAgentHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentCapabilitiesHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentSchemaHandler(http::ServerRequest& req) const;
  http::ServerResponse processInferenceHandler(http::ServerRequest& req) const;
  http::ServerResponse setAgentMemoryHandler(http::ServerRequest& req) const;
  http::ServerResponse getAgentMemoryHandler(http::ServerRequest& req) const;
  http::ServerResponse discoverAllPluginsHandler(http::ServerRequest& req) const;
  http::ServerResponse importPluginHandler(http::ServerRequest& req) const;
  // Terminals of agent sessions and their WebSocket (terminal_handlers.cpp).
  http::ServerResponse createTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse writeToTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse readFromTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse resizeTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse closeTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse terminalWebSocketHandler(http::ServerRequest& req) const;
  // The sign-in requirement of a WebSocket route: the bearer token, or the same token as
  // the "token" query parameter (a browser cannot give an upgrade request a header).
  http::Handler requireSignInOrTokenParam(http::Handler next) const;

  // The demo-data switch (demo_data_handlers.cpp). Switching off backs up owner 1's agent
  // records and only then deletes them, and empties the cache, the workflows, the MCP
  // catalogue and the target systems; switching on restores the backup or, without one,
  // stores the sample agents.
  http::ServerResponse handleToggleDemoData(http::ServerRequest& req) const;
  http::ServerResponse handleDemoDataStatus(http::ServerRequest& req) const;
  Result<DemoDataBackup> createDemoDataBackup(const Context& ctx) const;
  Error clearAllDemoData(const Context& ctx, const DemoDataBackup* agentsToDelete) const;
  void clearSampleAgents(const Context& ctx, const DemoDataBackup& backup) const;
  void restoreDemoDataFromBackup(const Context& ctx) const;

  // The status and desktop-shell WebSockets (websocket_handlers.cpp).
  http::ServerResponse mainWebSocketHandler(http::ServerRequest& req) const;
  http::ServerResponse desktopSecureWebSocketHandler(http::ServerRequest& req) const;

  std::shared_ptr<database::SimpleDomainDB> db_;
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
  http::Router router_;
  std::unique_ptr<http::Server> httpServer_;
  int port_;
  std::string dbPath_;
  // The browser origins served: the GUI's, on the ports in use, and the listed ones.
  OriginPolicy originPolicy_;
  std::shared_ptr<inference::InferenceService> inferenceService_;
  // The error assistant's conversations at the model, one per signed-in user.
  mutable std::map<int64_t, std::shared_ptr<inference::ConversationMemory>> assistantConversations_;
  mutable std::mutex assistantConversationsMutex_;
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
  // Open status-channel connections by connection id ("conn_" and the Unix nanoseconds).
  mutable std::map<std::string, std::shared_ptr<http::WebSocket>> wsConnections_;
  mutable std::shared_mutex wsConnectionsMutex_;
  // The demo-data switch: on at construction, no backup; both only under demoDataMutex_.
  mutable bool demoDataEnabled_ = true;
  mutable std::optional<DemoDataBackup> demoDataBackup_;
  mutable std::shared_mutex demoDataMutex_;
  // Versions, backups, health and analytics of the builder's registry agents.
  std::shared_ptr<agent::EnhancedAgentManager> enhancedAgentManager_;
  // The output pumps of the terminal WebSockets, all on one thread (a pump keeps it alive).
  std::shared_ptr<Timer> terminalPumps_ = std::make_shared<Timer>("terminal-pump");
};

// The loopback origins of the GUI on the given ports, by name and by address
// ("http://localhost:8080", "http://127.0.0.1:8080", "http://[::1]:8080", ...).
std::vector<std::string> guiOrigins(std::initializer_list<int> ports);

Result<std::unique_ptr<SimpleAPIServer>> NewSimpleAPIServer(SimpleAPIServerDeps deps);

// An agent build configuration's JSON form (its encoder leaves empty members out) as a plain
// map: the form written as text and read back, every number a double. Fails when that text
// is not an object.
Result<json::Json> agentConfigToMap(const json::OrderedJson& encodedConfig);

// The display name of a discovered agent's id part: "_" as blanks, and every letter that
// starts the text or follows a character that is no letter or digit in upper case
// ("my_agent" -> "My Agent").
std::string discoveredDisplayName(std::string_view base);

// The configuration a build request's "config" object gives for the agent id: its known
// members where they have the right kind, else their defaults, and the whole object as the
// extra parameters.
agent::AgentConfig buildConfigFromRequest(const std::string& agentId, const json::Json& config);

// Copies every "*.template" file below `source` to the same relative path below
// `destination` (folders made 0755); a missing `source` is a warning line, not an error.
Error copyTemplateFiles(const std::string& source, const std::string& destination);
// Copies a file's bytes and its permission bits; a failure may leave a partial copy.
Error copyFile(const std::string& source, const std::string& destination);

}  // namespace orvane::api
