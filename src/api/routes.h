// The API port's route table: one ordered list of entries (routes.cpp), each naming its
// methods, its path, its handler, who may call it and whether its handler blocks.
//
// `routeTable` lists the routes of the groups it is given, in the order the router tries
// them; a group that is absent (nullptr) adds none of its routes. `installRoutes` puts a
// table on a router: a blocking handler runs on a worker thread, and in front of it the
// entry's access rule (the sign-in layer's 401, the permission check's 403). The access
// checks read the database on the I/O thread and move to a worker, with the handler, only
// when a read would have to wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/router.h"

namespace orvane::api {

class AuthService;
class UserService;
class AnalyticsService;
class WebConnectionsService;
class WorkflowOrchestrationService;
class MCPRegistryService;
class MCPInstallationService;
class MCPLifecycleService;
class MCPConfigService;
class MCPMonitoringService;
namespace targets {
class TargetSystemService;
}
class ProcessRoutes;
class AgentRoutes;
class BuildRoutes;
class AgentLifecycleRoutes;
class SyncTemplateRoutes;
class SubAgentRoutes;
class AgentRuntimeRoutes;
class PluginDirectoryRoutes;
class TerminalRoutes;
class ChannelRoutes;
class LLMRoutes;
class DemoDataRoutes;
class CapabilityRoutes;
class StatusRoutes;
class OriginPolicy;
class SecurityMiddleware;

// Who may call a route.
struct RouteAccess {
  enum class Rule {
    open,        // anybody
    signedIn,    // a valid bearer JWT, else the sign-in layer's 401
    permission,  // signed in, and the user's role holds `permission` (else 403 `refusal`)
  };
  Rule rule = Rule::open;
  std::string permission;
  std::string refusal;  // the 403 answer's error text when the permission is not held
  // The token may also come as the "token" query parameter (a browser cannot give a
  // WebSocket request a header).
  bool tokenInQuery = false;

  static RouteAccess open() { return {}; }
  static RouteAccess signedIn() { return {Rule::signedIn, "", "", false}; }
  static RouteAccess permitted(std::string name) {
    return {Rule::permission, std::move(name), "Insufficient permissions", false};
  }
  // The user-administration routes keep their own answer.
  static RouteAccess userAdministration(std::string name) {
    return {Rule::permission, std::move(name), "Permission denied", false};
  }
  RouteAccess withTokenInQuery() const {
    RouteAccess a = *this;
    a.tokenInQuery = true;
    return a;
  }
};

// Where a route's handler runs (see platform/http/server.h).
enum class Runs {
  quick,   // on the I/O thread: it only reads or changes memory
  reads,   // on the I/O thread while its store reads need not wait for a lock, else on a worker
  blocks,  // on a worker thread: it writes stores, or waits on children, models or peers
};

struct RouteEntry {
  std::vector<std::string> methods;  // none: every method
  std::string path;                  // a path template, or with `prefix` every path below it
  RouteAccess access;
  Runs runs = Runs::quick;
  std::string group;      // the handler's route group ("agents", "auth", "mcp-lifecycle", ...)
  http::Handler handler;
  bool prefix = false;
};

// The route groups and services whose routes the table lists; each outlives the router.
struct RouteGroups {
  ProcessRoutes* process = nullptr;
  AgentRoutes* agents = nullptr;
  BuildRoutes* builds = nullptr;
  AgentLifecycleRoutes* lifecycle = nullptr;
  SyncTemplateRoutes* syncTemplates = nullptr;
  SubAgentRoutes* subAgents = nullptr;
  AgentRuntimeRoutes* runtime = nullptr;
  PluginDirectoryRoutes* pluginDirectory = nullptr;
  TerminalRoutes* terminals = nullptr;
  ChannelRoutes* channels = nullptr;
  LLMRoutes* llm = nullptr;
  DemoDataRoutes* demoData = nullptr;
  CapabilityRoutes* capabilities = nullptr;
  StatusRoutes* status = nullptr;
  AuthService* auth = nullptr;
  UserService* users = nullptr;  // listed only together with `auth`
  AnalyticsService* analytics = nullptr;
  WebConnectionsService* webConnections = nullptr;
  targets::TargetSystemService* targets = nullptr;
  WorkflowOrchestrationService* workflows = nullptr;
  MCPRegistryService* mcpRegistry = nullptr;
  MCPInstallationService* mcpInstallation = nullptr;
  MCPLifecycleService* mcpLifecycle = nullptr;
  MCPConfigService* mcpConfig = nullptr;
  MCPMonitoringService* mcpMonitoring = nullptr;
};

std::vector<RouteEntry> routeTable(const RouteGroups& groups);

// Adds every entry to `router` in order. Without a sign-in service a route that asks for a
// signed-in caller answers 401 "Unauthorized" (nobody can sign in).
void installRoutes(http::Router& router, const std::vector<RouteEntry>& table, const AuthService* auth);

// Puts the layers in front of every route on `router`, in this order: the origins layer over
// `origins` (which outlives the router), then the request-security layer. With `auth`, its
// CSRF-token route stores what it hands out where the security layer's check looks.
void installLayers(http::Router& router, const OriginPolicy& origins, std::shared_ptr<SecurityMiddleware> security,
                   AuthService* auth);

}  // namespace orvane::api
