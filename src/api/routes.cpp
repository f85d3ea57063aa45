// The API port's whole route table, in the order routes are tried, and the layers in front
// of every route: the origins layer, then the request-security layer, then the route's
// access rule.
//
// The router prefers a literal segment over a variable wherever two matches differ, and
// otherwise the earlier route; a path that some route has with other methods is answered
// 405, an unknown path 404. The table keeps the order in which these rules have always
// been applied: the "/api/v1" routes of the server's own groups first, then those of the
// services, the shutdown and status routes, and last the static files.
#include "api/routes.h"

#include "api/accounts/auth_service.h"
#include "api/accounts/user_service.h"
#include "api/mcp/mcp_config_http.h"
#include "api/mcp/mcp_installation_http.h"
#include "api/mcp/mcp_lifecycle_http.h"
#include "api/mcp/mcp_monitoring_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/ops/analytics_service.h"
#include "api/ops/web_connections.h"
#include "api/ops/workflow_orchestration.h"
#include "api/routes/agent_handlers.h"
#include "api/routes/agent_lifecycle_handlers.h"
#include "api/routes/agent_runtime_handlers.h"
#include "api/routes/agent_sync_handlers.h"
#include "api/routes/build_handlers.h"
#include "api/routes/capabilities.h"
#include "api/routes/demo_data_handlers.h"
#include "api/routes/llm_handlers.h"
#include "api/routes/plugin_directory_handlers.h"
#include "api/routes/process_handlers.h"
#include "api/routes/status_handlers.h"
#include "api/routes/sub_agent_handlers.h"
#include "api/routes/terminal_handlers.h"
#include "api/routes/websocket_handlers.h"
#include "api/security/origin_policy.h"
#include "api/security/security_middleware.h"
#include "api/targets/target_service.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/no_wait.h"
#include "platform/core/time.h"
#include "platform/http/static_dir.h"
#include "platform/os/signals.h"
#include "platform/store/sqlite.h"

namespace orvane::api {

namespace {

// A handler that calls a member handler of `obj` (which outlives the route).
template <class O, class T>
http::Handler on(O* obj, http::ServerResponse (T::*h)(http::ServerRequest&) const) {
  return [obj, h](http::ServerRequest& req) { return (obj->*h)(req); };
}
template <class O, class T>
http::Handler on(O* obj, http::ServerResponse (T::*h)(http::ServerRequest&)) {
  return [obj, h](http::ServerRequest& req) { return (obj->*h)(req); };
}

using Methods = std::vector<std::string>;
constexpr Runs kBlocks = Runs::blocks;  // the handler writes stores, or waits on children, models or peers
constexpr Runs kReads = Runs::reads;    // the handler only reads the database and memory
constexpr Runs kQuick = Runs::quick;    // the handler only reads or changes memory

// The sign-in requirement: a valid bearer JWT, else the sign-in layer's own 401 answer.
http::Handler requireSignIn(const AuthService* auth, http::Handler next) {
  if (auth) return auth->AuthMiddleware(std::move(next));
  // Without a sign-in service nobody can sign in.
  return [](http::ServerRequest&) { return respondWithError(401, "Unauthorized"); };
}

// The sign-in requirement of a WebSocket route: the bearer token, or the same token as the
// "token" query parameter.
http::Handler requireSignInOrTokenParam(const AuthService* auth, http::Handler next) {
  // Browsers cannot give a WebSocket request a header: the token may come as "token".
  http::Handler withHeader = requireSignIn(auth, next);
  // Checking a token reads the database: on a worker thread should that read have to wait.
  return http::inlineUnlessWaiting([auth, next = std::move(next), withHeader = std::move(withHeader)](http::ServerRequest& req) {
    // The token check and the permission check take the accounts database's change counter
    // once, after the request arrived.
    sqlite::RequestVersions versions;
    const std::string token = req.query("token");
    if (token.empty() || !auth) return withHeader(req);
    auto id = auth->validateJWT(token);
    if (!id.ok()) return respondWithError(401, "Invalid token");
    req.context = withUserID(req.context, *id);
    return next(req);
  });
}

// A quick handler changes memory: behind checks that read stores without waiting, it may still
// wait for a lock, so that a refused wait can never make it run twice.
http::Handler waitsAllowed(http::Handler handler) {
  return [handler = std::move(handler)](http::ServerRequest& req) {
    WaitAllowedScope allowed;
    return handler(req);
  };
}

}  // namespace

std::vector<RouteEntry> routeTable(const RouteGroups& g) {
  std::vector<RouteEntry> t;
  auto add = [&t](Methods methods, std::string path, RouteAccess access, Runs runs, std::string group,
                  http::Handler handler) {
    t.push_back({std::move(methods), std::move(path), std::move(access), runs, std::move(group), std::move(handler)});
  };
  const Methods GET{"GET"}, POST{"POST"}, PUT{"PUT"}, DELETE{"DELETE"};
  const RouteAccess open = RouteAccess::open();
  const RouteAccess signedIn = RouteAccess::signedIn();
  const auto may = RouteAccess::permitted;

  if (auto* p = g.process) {
    add(GET, "/api/v1/health", open, kQuick, "process", on(p, &ProcessRoutes::healthHandler));
  }
  if (auto* a = g.agents) {
    add(POST, "/api/v1/agents", may("agent:create"), kBlocks, "agents", on(a, &AgentRoutes::createAgentHandler));
    add(GET, "/api/v1/agents", open, kReads, "agents", on(a, &AgentRoutes::getAgentsHandler));
  }
  // The merged agent list of the GUI and the synchronisation of records and registry.
  if (auto* s = g.syncTemplates) {
    add(GET, "/api/v1/agents/all", open, kBlocks, "sync-templates", on(s, &SyncTemplateRoutes::getAllAgentsHandler));
    add(POST, "/api/v1/agents/sync", may("agent:update"), kBlocks, "sync-templates",
        on(s, &SyncTemplateRoutes::syncAgentsHandler));
  }
  if (auto* a = g.agents) {
    add(GET, "/api/v1/agents/{id}", open, kReads, "agents", on(a, &AgentRoutes::getAgentHandler));
    add(PUT, "/api/v1/agents/{id}", may("agent:update"), kBlocks, "agents", on(a, &AgentRoutes::updateAgentHandler));
    add(DELETE, "/api/v1/agents/{id}", may("agent:delete"), kBlocks, "agents", on(a, &AgentRoutes::deleteAgentHandler));
    add(POST, "/api/v1/agents/{id}/stop", may("agent:update"), kBlocks, "agents",
        on(a, &AgentRoutes::stopAgentHandler));
  }
  // Plug-in builds: building and rebuilding run the compiler.
  if (auto* b = g.builds) {
    add(POST, "/api/v1/agents/{id}/build", may("agent:create"), kBlocks, "builds",
        on(b, &BuildRoutes::buildAgentHandler));
    add(GET, "/api/v1/agents/{id}/build", open, kBlocks, "builds", on(b, &BuildRoutes::getAgentBuildStatusHandler));
  }
  // Versions, backups, health checks and analytics of registry agents.
  if (auto* l = g.lifecycle) {
    add(POST, "/api/v1/agents/{id}/versions", may("agent:create"), kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::createAgentVersionHandler));
    add(GET, "/api/v1/agents/{id}/versions", open, kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::listAgentVersionsHandler));
    add(POST, "/api/v1/agents/{id}/backup", may("agent:create"), kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::createAgentBackupHandler));
    add(GET, "/api/v1/agents/{id}/backups", open, kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::listAgentBackupsHandler));
    add(POST, "/api/v1/agents/{id}/restore/{backupId}", may("agent:update"), kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::restoreAgentFromBackupHandler));
    add(GET, "/api/v1/agents/{id}/health", open, kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::performAgentHealthCheckHandler));
    add(GET, "/api/v1/agents/{id}/health/history", open, kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::getAgentHealthHistoryHandler));
    add(GET, "/api/v1/agents/{id}/analytics/{period}", open, kBlocks, "lifecycle",
        on(l, &AgentLifecycleRoutes::generateAgentAnalyticsHandler));
  }
  if (auto* b = g.builds) {
    add(POST, "/api/v1/agents/{id}/rebuild", may("agent:update"), kBlocks, "builds",
        on(b, &BuildRoutes::rebuildAgentHandler));
  }
  // The template catalogue and the compiled plug-ins of the registry.
  if (auto* s = g.syncTemplates) {
    add(GET, "/api/v1/templates", open, kQuick, "sync-templates",
        on(s, &SyncTemplateRoutes::getAgentTemplatesHandler));
    add(GET, "/api/v1/plugins", open, kBlocks, "sync-templates", on(s, &SyncTemplateRoutes::getCompiledPluginsHandler));
    add(DELETE, "/api/v1/plugins/{id}", may("agent:delete"), kBlocks, "sync-templates",
        on(s, &SyncTemplateRoutes::deleteAgentPluginHandler));
  }
  if (auto* s = g.subAgents) {
    add(POST, "/api/v1/agents/{id}/sub-agents", may("agent:create"), kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::spawnSubAgentHandler));
    add(GET, "/api/v1/agents/{id}/sub-agents", open, kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::getSubAgentsHandler));
    add(DELETE, "/api/v1/agents/{id}/sub-agents/{subId}", may("agent:delete"), kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::terminateSubAgentHandler));
    add(GET, "/api/v1/agents/{id}/sub-agents/{subId}/terminal", open, kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::getSubAgentTerminalHandler));
    add(POST, "/api/v1/agents/{id}/sub-agents/{subId}/command", may("agent:update"), kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::sendSubAgentCommandHandler));
    add(GET, "/api/v1/agents/{id}/sub-agents/{subId}/logs", open, kBlocks, "sub-agents",
        on(s, &SubAgentRoutes::getSubAgentLogsHandler));
  }
  if (auto* a = g.agents) {
    add(GET, "/api/v1/targets", open, kQuick, "agents", on(a, &AgentRoutes::getTargetsHandler));
  }
  // The agent runtime: listing, sessions, inference and memory.
  if (auto* r = g.runtime) {
    add(GET, "/api/v1/zid/agents", open, kBlocks, "runtime", on(r, &AgentRuntimeRoutes::discoverAgentsHandler));
    add(POST, "/api/v1/zid/agents/activate", may("agent:update"), kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::activateAgentHandler));
    add(POST, "/api/v1/zid/agents/deactivate", may("agent:update"), kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::deactivateAgentHandler));
    add(GET, "/api/v1/zid/agents/capabilities", open, kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::getAgentCapabilitiesHandler));
    add(GET, "/api/v1/zid/agents/schema", open, kBlocks, "runtime", on(r, &AgentRuntimeRoutes::getAgentSchemaHandler));
    add(POST, "/api/v1/zid/agents/inference", may("agent:update"), kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::processInferenceHandler));
    add(POST, "/api/v1/zid/agents/memory", may("agent:update"), kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::setAgentMemoryHandler));
    add(GET, "/api/v1/zid/agents/memory", signedIn, kBlocks, "runtime",
        on(r, &AgentRuntimeRoutes::getAgentMemoryHandler));
  }
  if (auto* d = g.pluginDirectory) {
    add(GET, "/api/v1/plugins/discover", open, kBlocks, "plugin-directory",
        on(d, &PluginDirectoryRoutes::discoverAllPluginsHandler));
    add(POST, "/api/v1/plugins/import", may("agent:create"), kBlocks, "plugin-directory",
        on(d, &PluginDirectoryRoutes::importPluginHandler));
  }
  // Terminals of an agent session, and the WebSocket that streams one both ways.
  if (auto* m = g.terminals) {
    add(POST, "/api/v1/terminal/create", may("agent:update"), kBlocks, "terminals",
        on(m, &TerminalRoutes::createTerminalHandler));
    add(POST, "/api/v1/terminal/write", may("agent:update"), kBlocks, "terminals",
        on(m, &TerminalRoutes::writeToTerminalHandler));
    add(GET, "/api/v1/terminal/read", may("agent:update"), kBlocks, "terminals",
        on(m, &TerminalRoutes::readFromTerminalHandler));
    add(POST, "/api/v1/terminal/resize", may("agent:update"), kBlocks, "terminals",
        on(m, &TerminalRoutes::resizeTerminalHandler));
    add(POST, "/api/v1/terminal/close", may("agent:update"), kBlocks, "terminals",
        on(m, &TerminalRoutes::closeTerminalHandler));
    add(GET, "/api/v1/terminal/ws", may("agent:update").withTokenInQuery(), kQuick, "terminals",
        on(m, &TerminalRoutes::terminalWebSocketHandler));
  }
  // The status channel and the desktop shell's channel.
  if (auto* c = g.channels) {
    add(GET, "/api/v1/ws", open, kBlocks, "channels", on(c, &ChannelRoutes::mainWebSocketHandler));
    add(GET, "/api/v1/desktop/secure-ws", open, kBlocks, "channels",
        on(c, &ChannelRoutes::desktopSecureWebSocketHandler));
  }
  if (auto* m = g.llm) {
    add(POST, "/api/v1/settings/api-keys", may("settings:update"), kBlocks, "llm", on(m, &LLMRoutes::handleAPIKeys));
    add(GET, "/api/v1/inference/models", open, kQuick, "llm", on(m, &LLMRoutes::handleInferenceModels));
    add(POST, "/api/v1/inference/moa/{type}", may("settings:update"), kBlocks, "llm",
        on(m, &LLMRoutes::handleMOASettings));
    add(POST, "/api/v1/inference/analyze-error", may("settings:read"), kBlocks, "llm",
        on(m, &LLMRoutes::handleAnalyzeError));
    add(POST, "/api/v1/inference/chat-error", may("settings:read"), kBlocks, "llm", on(m, &LLMRoutes::handleChatError));
  }
  // The demo-data switch empties stores and services.
  if (auto* d = g.demoData) {
    add(POST, "/api/v1/debug/toggle-demo-data", may("settings:update"), kBlocks, "demo-data",
        on(d, &DemoDataRoutes::handleToggleDemoData));
    add(GET, "/api/v1/debug/demo-data-status", open, kBlocks, "demo-data",
        on(d, &DemoDataRoutes::handleDemoDataStatus));
  }
  if (auto* c = g.capabilities) {
    add(GET, "/api/v1/capabilities", open, kBlocks, "capabilities", on(c, &CapabilityRoutes::handleListCapabilities));
    add(GET, "/api/v1/capabilities/mcp", open, kBlocks, "capabilities",
        on(c, &CapabilityRoutes::handleListMCPCapabilities));
  }
  // User administration, each route behind its own permission, and the caller's profile.
  if (auto* u = g.users; u && g.auth) {
    auto permitted = RouteAccess::userAdministration;
    add(GET, "/api/v1/users", permitted("user:read"), kReads, "users", on(u, &UserService::handleListUsers));
    add(GET, "/api/v1/users/{id}", permitted("user:read"), kReads, "users", on(u, &UserService::handleGetUser));
    add(POST, "/api/v1/users", permitted("user:create"), kBlocks, "users", on(u, &UserService::handleCreateUser));
    add(PUT, "/api/v1/users/{id}", permitted("user:update"), kBlocks, "users", on(u, &UserService::handleUpdateUser));
    add(DELETE, "/api/v1/users/{id}", permitted("user:delete"), kBlocks, "users",
        on(u, &UserService::handleDeleteUser));
    add(GET, "/api/v1/users/profile", signedIn, kReads, "users", on(u, &UserService::handleGetProfile));
    add(PUT, "/api/v1/users/profile", signedIn, kBlocks, "users", on(u, &UserService::handleUpdateProfile));
    add(PUT, "/api/v1/users/profile/password", signedIn, kBlocks, "users", on(u, &UserService::handleChangePassword));
  }

  // Sign-in, registration, refresh and the caller's API tokens; they answer pre-flights.
  if (auto* a = g.auth) {
    const Methods POSTx{"POST", "OPTIONS"}, GETx{"GET", "OPTIONS"}, DELETEx{"DELETE", "OPTIONS"};
    add(POSTx, "/api/v1/auth/login", open, kBlocks, "auth", on(a, &AuthService::handleLogin));
    add(POSTx, "/api/v1/auth/register", open, kBlocks, "auth", on(a, &AuthService::handleRegister));
    add(POSTx, "/api/v1/auth/refresh", open, kBlocks, "auth", on(a, &AuthService::handleRefreshToken));
    add(POSTx, "/api/v1/auth/logout", signedIn, kBlocks, "auth", on(a, &AuthService::handleLogout));
    add(GETx, "/api/v1/auth/csrf-token", open, kBlocks, "auth", on(a, &AuthService::handleGetCSRFToken));
    add(GETx, "/api/v1/auth/tokens", signedIn, kReads, "auth", on(a, &AuthService::handleListTokens));
    add(POSTx, "/api/v1/auth/tokens", signedIn, kBlocks, "auth", on(a, &AuthService::handleCreateToken));
    add(DELETEx, "/api/v1/auth/tokens/{id}", signedIn, kBlocks, "auth", on(a, &AuthService::handleDeleteToken));
  }
  // The analytics and web connections live in memory.
  if (auto* a = g.analytics) {
    add(GET, "/api/v1/analytics/summary", open, kQuick, "analytics",
        on(a, &AnalyticsService::handleGetAnalyticsSummary));
    add(GET, "/api/v1/analytics/top-capabilities", open, kQuick, "analytics",
        on(a, &AnalyticsService::handleGetTopCapabilities));
    add(GET, "/api/v1/analytics/agent/{agentId}/activity", open, kQuick, "analytics",
        on(a, &AnalyticsService::handleGetAgentActivity));
    add(GET, "/api/v1/analytics/agent/{agentId}/performance", open, kQuick, "analytics",
        on(a, &AnalyticsService::handleGetAgentPerformance));
  }
  if (auto* w = g.webConnections) {
    using S = WebConnectionsService;
    add(GET, "/api/v1/web-connections", open, kQuick, "web-connections", on(w, &S::handleListConnections));
    add(POST, "/api/v1/web-connections", may("settings:update"), kQuick, "web-connections",
        on(w, &S::handleCreateConnection));
    add(GET, "/api/v1/web-connections/{id}", open, kQuick, "web-connections", on(w, &S::handleGetConnection));
    add(PUT, "/api/v1/web-connections/{id}", may("settings:update"), kQuick, "web-connections",
        on(w, &S::handleUpdateConnection));
    add(DELETE, "/api/v1/web-connections/{id}", may("settings:update"), kQuick, "web-connections",
        on(w, &S::handleDeleteConnection));
    add(POST, "/api/v1/web-connections/{id}/test", may("settings:update"), kQuick, "web-connections",
        on(w, &S::handleTestConnection));
    add(GET, "/api/v1/web-connections/oauth/callback", open, kQuick, "web-connections", on(w, &S::handleOAuthCallback));
    add(POST, "/api/v1/authkit-token", signedIn, kQuick, "web-connections", on(w, &S::handleAuthKitToken));
  }
  // Target systems ("GET /api/v1/targets" is the fixed list of the agents group above).
  if (auto* s = g.targets) {
    using S = targets::TargetSystemService;
    add(POST, "/api/v1/targets", may("target:create"), kBlocks, "targets", on(s, &S::createHandler));
    add(GET, "/api/v1/targets/{id}", open, kBlocks, "targets", on(s, &S::getHandler));
    add(PUT, "/api/v1/targets/{id}", may("target:update"), kBlocks, "targets", on(s, &S::updateHandler));
    add(DELETE, "/api/v1/targets/{id}", may("target:delete"), kBlocks, "targets", on(s, &S::deleteHandler));
    add(POST, "/api/v1/targets/{id}/connect", may("target:update"), kBlocks, "targets", on(s, &S::connectHandler));
    add(POST, "/api/v1/targets/{id}/disconnect", may("target:update"), kBlocks, "targets",
        on(s, &S::disconnectHandler));
    add(POST, "/api/v1/targets/{id}/test", may("target:update"), kBlocks, "targets", on(s, &S::testHandler));
    add(POST, "/api/v1/targets/{id}/execute", may("target:update"), kBlocks, "targets", on(s, &S::executeHandler));
    add(GET, "/api/v1/targets/{id}/status", open, kBlocks, "targets", on(s, &S::statusHandler));
    add(POST, "/api/v1/targets/{id}/security", may("target:update"), kBlocks, "targets",
        on(s, &S::createSecurityHandler));
    add(DELETE, "/api/v1/targets/{id}/security/{sessionId}", may("target:update"), kBlocks, "targets",
        on(s, &S::revokeSecurityHandler));
  }
  // Workflows run in the background; their routes only touch memory.
  if (auto* w = g.workflows) {
    using S = WorkflowOrchestrationService;
    add(POST, "/api/v1/workflows", may("workflow:execute"), kQuick, "workflows", on(w, &S::handleStartWorkflow));
    add(GET, "/api/v1/workflows", open, kQuick, "workflows", on(w, &S::handleListWorkflows));
    add(GET, "/api/v1/workflows/{id}", open, kQuick, "workflows", on(w, &S::handleGetWorkflow));
    add(POST, "/api/v1/workflows/{id}/cancel", may("workflow:cancel"), kQuick, "workflows",
        on(w, &S::handleCancelWorkflow));
  }

  // The five MCP groups. The catalogue sync fetches from its source, install and start run
  // npx or uvx, a stop waits for the server to end: they block.
  if (auto* r = g.mcpRegistry) {
    using S = MCPRegistryService;
    add(GET, "/api/v1/mcp/servers", open, kQuick, "mcp-registry", on(r, &S::GetServersHandler));
    add(GET, "/api/v1/mcp/servers/{id}", open, kQuick, "mcp-registry", on(r, &S::GetServerHandler));
    add(POST, "/api/v1/mcp/servers/sync", may("settings:update"), kBlocks, "mcp-registry",
        on(r, &S::SyncServersHandler));
  }
  if (auto* i = g.mcpInstallation) {
    using S = MCPInstallationService;
    add(POST, "/api/v1/mcp/servers/{id}/install", may("settings:update"), kBlocks, "mcp-installation",
        on(i, &S::handleInstallServer));
    add(GET, "/api/v1/mcp/servers/{id}/status", open, kQuick, "mcp-installation",
        on(i, &S::handleInstallationStatus));
  }
  if (auto* l = g.mcpLifecycle) {
    using S = MCPLifecycleService;
    add(POST, "/api/v1/mcp/servers/{id}/start", may("settings:update"), kBlocks, "mcp-lifecycle",
        on(l, &S::handleStartServer));
    add(POST, "/api/v1/mcp/servers/{id}/stop", may("settings:update"), kBlocks, "mcp-lifecycle",
        on(l, &S::handleStopServer));
    add(GET, "/api/v1/mcp/servers/running", open, kQuick, "mcp-lifecycle", on(l, &S::handleRunningServers));
  }
  // The configurations are written to files, synced, under the lock their readers take.
  if (auto* c = g.mcpConfig) {
    using S = MCPConfigService;
    add(GET, "/api/v1/mcp/servers/{id}/config", may("settings:update"), kBlocks, "mcp-config",
        on(c, &S::handleGetConfig));
    add(PUT, "/api/v1/mcp/servers/{id}/config", may("settings:update"), kBlocks, "mcp-config",
        on(c, &S::handleUpdateConfig));
    add(DELETE, "/api/v1/mcp/servers/{id}/config", may("settings:update"), kBlocks, "mcp-config",
        on(c, &S::handleDeleteConfig));
    add(GET, "/api/v1/mcp/configs", may("settings:update"), kBlocks, "mcp-config", on(c, &S::handleListConfigs));
  }
  if (auto* m = g.mcpMonitoring) {
    using S = MCPMonitoringService;
    add(GET, "/api/v1/mcp/metrics", open, kQuick, "mcp-monitoring", on(m, &S::handleMetrics));
    add(GET, "/api/v1/mcp/logs", open, kQuick, "mcp-monitoring", on(m, &S::handleLogs));
    add(GET, "/api/v1/mcp/alerts", open, kQuick, "mcp-monitoring", on(m, &S::handleAlerts));
    add(POST, "/api/v1/mcp/alerts/{id}/resolve", may("settings:update"), kQuick, "mcp-monitoring",
        on(m, &S::handleResolveAlert));
  }

  if (auto* p = g.process) {
    add({"POST", "OPTIONS"}, "/api/shutdown", may("settings:update"), kBlocks, "process",
        on(p, &ProcessRoutes::handleShutdownRequest));
  }
  // The security and performance status routes; they answer pre-flights.
  if (auto* s = g.status) {
    const Methods GETx{"GET", "OPTIONS"}, POSTx{"POST", "OPTIONS"};
    add(GETx, "/api/v1/security/status", open, kBlocks, "status", on(s, &StatusRoutes::handleSecurityStatus));
    add(GETx, "/api/v1/security/events", open, kBlocks, "status", on(s, &StatusRoutes::handleSecurityEvents));
    add(GETx, "/api/v1/security/riruzu/status", open, kBlocks, "status", on(s, &StatusRoutes::handleRIRUZUStatus));
    add(POSTx, "/api/v1/security/riruzu/agents/{agentId}/monitor", may("agent:update"), kBlocks, "status",
        on(s, &StatusRoutes::handleStartAgentMonitoring));
    add(POSTx, "/api/v1/security/riruzu/agents/{agentId}/verify", may("agent:update"), kBlocks, "status",
        on(s, &StatusRoutes::handleVerifyAgentIntegrity));
    add(GETx, "/api/v1/performance/status", open, kBlocks, "status", on(s, &StatusRoutes::handlePerformanceStatus));
    add(GETx, "/api/v1/performance/cache/stats", open, kBlocks, "status", on(s, &StatusRoutes::handleCacheStats));
    add(POSTx, "/api/v1/performance/cache/clear", may("settings:update"), kBlocks, "status",
        on(s, &StatusRoutes::handleCacheClear));
    add(GETx, "/api/v1/performance/queries/slow", open, kBlocks, "status", on(s, &StatusRoutes::handleSlowQueries));
  }
  // Every request that no API route answered: the files below "./static/".
  if (g.process) {
    add({}, "/", open, kQuick, "static", http::staticDirHandler("./static/"));
    t.back().prefix = true;
  }
  return t;
}

void installRoutes(http::Router& router, const std::vector<RouteEntry>& table, const AuthService* auth) {
  for (const auto& e : table) {
    const bool checked = e.access.rule != RouteAccess::Rule::open;
    http::Handler h = e.runs == Runs::blocks  ? http::blocking(e.handler)
                      : e.runs == Runs::reads ? http::inlineUnlessWaiting(e.handler)
                      : checked               ? waitsAllowed(e.handler)
                                              : e.handler;
    if (e.access.rule == RouteAccess::Rule::permission && auth) {
      // The role's permissions are read from the database at each request.
      h = auth->RequirePermission(e.access.permission, e.access.refusal)(std::move(h));
    }
    if (checked) {
      h = e.access.tokenInQuery ? requireSignInOrTokenParam(auth, std::move(h)) : requireSignIn(auth, std::move(h));
    }
    if (e.prefix) {
      router.handlePrefix(e.path, std::move(h));
    } else {
      router.handle(e.path, std::move(h)).methods(e.methods);
    }
  }
}

void installLayers(http::Router& router, const OriginPolicy& origins, std::shared_ptr<SecurityMiddleware> security,
                   AuthService* auth) {
  // An allowed pre-flight passes the request-security layer before it is answered.
  router.use([&origins, security](http::Handler next) {
    return origins.Middleware(std::move(next), security->Middleware(preflightReply));
  });
  router.use([security](http::Handler next) { return security->Middleware(std::move(next)); });
  log::logLine("Security middleware applied to all routes");

  if (auth) {
    // The CSRF token route keeps what it hands out where the security layer's check looks.
    auth->SetCSRFStore([security](const std::string& token, const Time& expiresAt) {
      security->csrf().StoreToken(token, "anonymous", expiresAt);
    });
  }
}

http::ServerResponse ProcessRoutes::healthHandler(http::ServerRequest&) const {
  json::OrderedJson out;
  out["status"] = "healthy";
  out["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  out["version"] = "1.0.0";
  return respondWithJSON(200, out);
}

http::ServerResponse ProcessRoutes::handleShutdownRequest(http::ServerRequest&) const {
  log::logLine("API server received shutdown request from frontend.");
  if (shutdownSignalChan_) {
    if (shutdownSignalChan_->trySend()) {
      log::logLine("Shutdown signal sent to main application.");
    } else {
      log::logLine("Shutdown signal channel is full or nil, possibly already signaled.");
    }
  }
  return respondWithText(200, "Shutdown signal received by API server.");
}

}  // namespace orvane::api
