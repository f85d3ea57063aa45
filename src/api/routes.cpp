// The API port's whole route table, in the order routes are tried, and the layers in front
// of every route: the origins layer, then the request-security layer, then the layers of
// the route's own group.
#include "api/simple_server.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/http/static_dir.h"

namespace orvane::api {

void SimpleAPIServer::setupRoutes() {
  http::Router& root = router_;

  // The "/api/v1" group is tried before every other route.
  http::Router& api = root.prefix("/api/v1");

  root.use([this](http::Handler next) { return corsMiddleware(std::move(next)); });
  root.use([security = securityMiddleware_](http::Handler next) { return security->Middleware(std::move(next)); });
  log::logLine("Security middleware applied to all routes");

  if (authService_) {
    // The CSRF token route keeps what it hands out where the security layer's check looks.
    authService_->SetCSRFStore([security = securityMiddleware_](const std::string& token, const Time& expiresAt) {
      security->csrf().StoreToken(token, "anonymous", expiresAt);
    });
    authService_->RegisterHandlers(root);
  }
  if (userService_ && authService_) userService_->RegisterHandlers(root, *authService_);
  if (analyticsService_) analyticsService_->RegisterHandlers(root);
  if (webConnectionsService_) webConnectionsService_->RegisterHandlers(root);
  if (targetSystemService_) {
    targetSystemService_->RegisterHandlers(root, [this](http::Handler next) { return requireSignIn(std::move(next)); });
  }

  auto bind = [this](http::ServerResponse (SimpleAPIServer::*h)(http::ServerRequest&) const) {
    return bindHandler(this, h);
  };
  api.handle("/health", bindQuickHandler(this, &SimpleAPIServer::healthHandler)).methods({"GET"});
  api.handle("/agents", bind(&SimpleAPIServer::createAgentHandler)).methods({"POST"});
  api.handle("/agents", bind(&SimpleAPIServer::getAgentsHandler)).methods({"GET"});
  // The merged agent list of the GUI and the synchronisation of records and registry.
  api.handle("/agents/all", bind(&SimpleAPIServer::getAllAgentsHandler)).methods({"GET"});
  api.handle("/agents/sync", bind(&SimpleAPIServer::syncAgentsHandler)).methods({"POST"});
  api.handle("/agents/{id}", bind(&SimpleAPIServer::getAgentHandler)).methods({"GET"});
  api.handle("/agents/{id}", bind(&SimpleAPIServer::updateAgentHandler)).methods({"PUT"});
  api.handle("/agents/{id}", bind(&SimpleAPIServer::deleteAgentHandler)).methods({"DELETE"});
  api.handle("/agents/{id}/stop", bind(&SimpleAPIServer::stopAgentHandler)).methods({"POST"});
  // Plug-in builds: building and rebuilding run the compiler and ask for a signed-in caller.
  api.handle("/agents/{id}/build", requireSignIn(bind(&SimpleAPIServer::buildAgentHandler))).methods({"POST"});
  api.handle("/agents/{id}/build", bind(&SimpleAPIServer::getAgentBuildStatusHandler)).methods({"GET"});
  // Versions, backups, health checks and analytics of registry agents.
  api.handle("/agents/{id}/versions", bind(&SimpleAPIServer::createAgentVersionHandler)).methods({"POST"});
  api.handle("/agents/{id}/versions", bind(&SimpleAPIServer::listAgentVersionsHandler)).methods({"GET"});
  api.handle("/agents/{id}/backup", bind(&SimpleAPIServer::createAgentBackupHandler)).methods({"POST"});
  api.handle("/agents/{id}/backups", bind(&SimpleAPIServer::listAgentBackupsHandler)).methods({"GET"});
  api.handle("/agents/{id}/restore/{backupId}", bind(&SimpleAPIServer::restoreAgentFromBackupHandler))
      .methods({"POST"});
  api.handle("/agents/{id}/health", bind(&SimpleAPIServer::performAgentHealthCheckHandler)).methods({"GET"});
  api.handle("/agents/{id}/health/history", bind(&SimpleAPIServer::getAgentHealthHistoryHandler)).methods({"GET"});
  api.handle("/agents/{id}/analytics/{period}", bind(&SimpleAPIServer::generateAgentAnalyticsHandler))
      .methods({"GET"});
  api.handle("/agents/{id}/rebuild", requireSignIn(bind(&SimpleAPIServer::rebuildAgentHandler))).methods({"POST"});
  // The template catalogue and the compiled plug-ins of the registry; deleting one asks for
  // a signed-in caller.
  api.handle("/templates", bind(&SimpleAPIServer::getAgentTemplatesHandler)).methods({"GET"});
  api.handle("/plugins", bind(&SimpleAPIServer::getCompiledPluginsHandler)).methods({"GET"});
  api.handle("/plugins/{id}", requireSignIn(bind(&SimpleAPIServer::deleteAgentPluginHandler))).methods({"DELETE"});
  // Sub-agents: the spawn and the command ask for a signed-in caller.
  api.handle("/agents/{id}/sub-agents", requireSignIn(bind(&SimpleAPIServer::spawnSubAgentHandler))).methods({"POST"});
  api.handle("/agents/{id}/sub-agents", bind(&SimpleAPIServer::getSubAgentsHandler)).methods({"GET"});
  api.handle("/agents/{id}/sub-agents/{subId}", bind(&SimpleAPIServer::terminateSubAgentHandler)).methods({"DELETE"});
  api.handle("/agents/{id}/sub-agents/{subId}/terminal", bind(&SimpleAPIServer::getSubAgentTerminalHandler))
      .methods({"GET"});
  api.handle("/agents/{id}/sub-agents/{subId}/command",
             requireSignIn(bind(&SimpleAPIServer::sendSubAgentCommandHandler)))
      .methods({"POST"});
  api.handle("/agents/{id}/sub-agents/{subId}/logs", bind(&SimpleAPIServer::getSubAgentLogsHandler)).methods({"GET"});
  api.handle("/targets", bind(&SimpleAPIServer::getTargetsHandler)).methods({"GET"});
  // The agent runtime: listing, sessions, inference and memory. Routes that run an agent or
  // change its state ask for a signed-in caller.
  api.handle("/zid/agents", bind(&SimpleAPIServer::discoverAgentsHandler)).methods({"GET"});
  api.handle("/zid/agents/activate", requireSignIn(bind(&SimpleAPIServer::activateAgentHandler))).methods({"POST"});
  api.handle("/zid/agents/deactivate", requireSignIn(bind(&SimpleAPIServer::deactivateAgentHandler))).methods({"POST"});
  api.handle("/zid/agents/capabilities", bind(&SimpleAPIServer::getAgentCapabilitiesHandler)).methods({"GET"});
  api.handle("/zid/agents/schema", bind(&SimpleAPIServer::getAgentSchemaHandler)).methods({"GET"});
  api.handle("/zid/agents/inference", requireSignIn(bind(&SimpleAPIServer::processInferenceHandler))).methods({"POST"});
  api.handle("/zid/agents/memory", requireSignIn(bind(&SimpleAPIServer::setAgentMemoryHandler))).methods({"POST"});
  api.handle("/zid/agents/memory", requireSignIn(bind(&SimpleAPIServer::getAgentMemoryHandler))).methods({"GET"});
  // The plug-in directory.
  api.handle("/plugins/discover", bind(&SimpleAPIServer::discoverAllPluginsHandler)).methods({"GET"});
  api.handle("/plugins/import", requireSignIn(bind(&SimpleAPIServer::importPluginHandler))).methods({"POST"});
  // Terminals of an agent session, and the WebSocket that streams one both ways.
  api.handle("/terminal/create", requireSignIn(bind(&SimpleAPIServer::createTerminalHandler))).methods({"POST"});
  api.handle("/terminal/write", requireSignIn(bind(&SimpleAPIServer::writeToTerminalHandler))).methods({"POST"});
  api.handle("/terminal/read", requireSignIn(bind(&SimpleAPIServer::readFromTerminalHandler))).methods({"GET"});
  api.handle("/terminal/resize", requireSignIn(bind(&SimpleAPIServer::resizeTerminalHandler))).methods({"POST"});
  api.handle("/terminal/close", requireSignIn(bind(&SimpleAPIServer::closeTerminalHandler))).methods({"POST"});
  api.handle("/terminal/ws",
             requireSignInOrTokenParam(bindQuickHandler(this, &SimpleAPIServer::terminalWebSocketHandler)))
      .methods({"GET"});
  // The status channel and the desktop shell's channel.
  api.handle("/ws", bind(&SimpleAPIServer::mainWebSocketHandler)).methods({"GET"});
  api.handle("/desktop/secure-ws", bind(&SimpleAPIServer::desktopSecureWebSocketHandler)).methods({"GET"});
  api.handle("/settings/api-keys", requireSignIn(bind(&SimpleAPIServer::handleAPIKeys))).methods({"POST"});
  api.handle("/inference/models", bind(&SimpleAPIServer::handleInferenceModels)).methods({"GET"});
  api.handle("/inference/moa/{type}", bind(&SimpleAPIServer::handleMOASettings)).methods({"POST"});
  api.handle("/inference/analyze-error", bind(&SimpleAPIServer::handleAnalyzeError)).methods({"POST"});
  api.handle("/inference/chat-error", bind(&SimpleAPIServer::handleChatError)).methods({"POST"});
  // The demo-data switch empties stores and services: it asks for a signed-in caller.
  api.handle("/debug/toggle-demo-data", requireSignIn(bind(&SimpleAPIServer::handleToggleDemoData)))
      .methods({"POST"});
  api.handle("/debug/demo-data-status", bind(&SimpleAPIServer::handleDemoDataStatus)).methods({"GET"});

  if (workflowService_) workflowService_->RegisterHandlers(root);

  // The five MCP groups, each a sub-router under "/api/v1/mcp"; what installs, starts, stops
  // or reconfigures a server asks for a signed-in caller.
  const http::Middleware signIn = [this](http::Handler next) { return requireSignIn(std::move(next)); };
  mcpRegistryService_->RegisterHandlers(root);
  mcpInstallationService_->RegisterHandlers(root, signIn);
  mcpLifecycleService_->RegisterHandlers(root, signIn);
  mcpConfigService_->RegisterHandlers(root, signIn);
  mcpMonitoringService_->RegisterHandlers(root);

  api.handle("/capabilities", bind(&SimpleAPIServer::handleListCapabilities)).methods({"GET"});
  api.handle("/capabilities/mcp", bind(&SimpleAPIServer::handleListMCPCapabilities)).methods({"GET"});

  // The group's copies of the user routes, behind the same sign-in and permission layers as
  // the user service's own.
  if (userService_ && authService_) {
    using Member = http::ServerResponse (SimpleAPIServer::*)(http::ServerRequest&) const;
    auto guarded = [this, &bind](const char* permission, Member h) {
      return authService_->AuthMiddleware(authService_->RequirePermission(permission)(bind(h)));
    };
    api.handle("/users", guarded("user:read", &SimpleAPIServer::handleListUsers)).methods({"GET"});
    api.handle("/users/{id}", guarded("user:read", &SimpleAPIServer::handleGetUser)).methods({"GET"});
    api.handle("/users", guarded("user:create", &SimpleAPIServer::handleCreateUser)).methods({"POST"});
    api.handle("/users/{id}", guarded("user:update", &SimpleAPIServer::handleUpdateUser)).methods({"PUT"});
    api.handle("/users/{id}", guarded("user:delete", &SimpleAPIServer::handleDeleteUser)).methods({"DELETE"});
  }

  root.handle("/api/shutdown", requireSignIn(bind(&SimpleAPIServer::handleShutdownRequest)))
      .methods({"POST", "OPTIONS"});

  // The security and performance status routes; monitoring and verification need a
  // signed-in caller.
  auto status = [&](std::string_view path, std::string_view method, http::Handler handler) {
    root.handle(path, std::move(handler)).methods({std::string(method), "OPTIONS"});
  };
  status("/api/v1/security/status", "GET", bind(&SimpleAPIServer::handleSecurityStatus));
  status("/api/v1/security/events", "GET", bind(&SimpleAPIServer::handleSecurityEvents));
  status("/api/v1/security/riruzu/status", "GET", bind(&SimpleAPIServer::handleRIRUZUStatus));
  status("/api/v1/security/riruzu/agents/{agentId}/monitor", "POST",
         requireSignIn(bind(&SimpleAPIServer::handleStartAgentMonitoring)));
  status("/api/v1/security/riruzu/agents/{agentId}/verify", "POST",
         requireSignIn(bind(&SimpleAPIServer::handleVerifyAgentIntegrity)));
  status("/api/v1/performance/status", "GET", bind(&SimpleAPIServer::handlePerformanceStatus));
  status("/api/v1/performance/cache/stats", "GET", bind(&SimpleAPIServer::handleCacheStats));
  status("/api/v1/performance/cache/clear", "POST", bind(&SimpleAPIServer::handleCacheClear));
  status("/api/v1/performance/queries/slow", "GET", bind(&SimpleAPIServer::handleSlowQueries));

  // Every request that no API route answered: the files below "./static/".
  root.handlePrefix("/", http::staticDirHandler("./static/"));
}

http::Handler SimpleAPIServer::corsMiddleware(http::Handler next) const {
  return originPolicy_.Middleware(std::move(next));
}

http::Handler SimpleAPIServer::requireSignIn(http::Handler next) const {
  if (authService_) return authService_->AuthMiddleware(std::move(next));
  // Without a sign-in service nobody can sign in.
  return [](http::ServerRequest&) { return respondWithError(401, "Unauthorized"); };
}

http::ServerResponse SimpleAPIServer::healthHandler(http::ServerRequest&) const {
  json::OrderedJson out;
  out["status"] = "healthy";
  out["timestamp"] = formatRFC3339Nano(Time::nowUTC());
  out["version"] = "1.0.0";
  return respondWithJSON(200, out);
}

http::ServerResponse SimpleAPIServer::handleShutdownRequest(http::ServerRequest&) const {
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
