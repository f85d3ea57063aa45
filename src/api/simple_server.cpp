/*
 * Builds the API server from its parts, runs it and ends it, and on the way mirrors the shipped
 * agent templates into the application-data folder. NewSimpleAPIServer makes the components as
 * locals, so that a failure returns before a server exists, then moves them into the server and
 * calls buildRouteGroups, setupRoutes and the router's prepare, in that order. The route table is
 * made from plain pointers to the groups and services, so the server must outlive its routes.
 * Start readies agents and MCP services before it blocks on the listener; Stop shuts the listener
 * down before the tasks behind it.
 */
#include "api/simple_server.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent_builder.h"
#include "agent/enhanced_agent_manager.h"
#include "api/accounts/auth_service.h"
#include "api/accounts/user_service.h"
#include "api/mcp/mcp_config_http.h"
#include "api/mcp/mcp_installation_http.h"
#include "api/mcp/mcp_lifecycle_http.h"
#include "api/mcp/mcp_monitoring_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/ops/analytics_service.h"
#include "api/ops/performance_cache.h"
#include "api/ops/reliability_manager.h"
#include "api/ops/web_connections.h"
#include "api/ops/workflow_orchestration.h"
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
#include "api/security/security_middleware.h"
#include "api/targets/target_service.h"
#include "database/simple_domain_db.h"
#include "platform/core/log.h"
#include "platform/http/server.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata.h"
#include "utils/server_settings.h"
#include "zelvix/riruzu/riruzu_security.h"

namespace orvane::api {

namespace {

// Closes a descriptor on every way out.
struct FD {
  // Below zero means nothing to close, which covers a failed open. Keep one FD per descriptor: a
  // copy would close the same number a second time.
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno itself, so call it straight after the failed system call. In a return statement the
// message is built before any FD closes, so that close cannot change the reported cause.
Error osErr(std::string_view op, const std::string& path) { return Error(text::osError(op, path, errno)); }

// Whether `target` is a regular file with the bytes and the permission bits of `source`
// (whose status is `st`): a copy that a start before made, left as it is rather than
// truncated and written again (which the file system may sync).
bool holdsSameCopy(const std::string& source, const struct stat& st, const std::string& target) {
  // lstat, not stat: a symbolic link at the target does not count as a copy. Size and mode are
  // compared first, so a differing file is usually settled without reading either one.
  struct stat tst {};
  if (::lstat(target.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode) || tst.st_size != st.st_size ||
      (tst.st_mode & 07777) != (st.st_mode & 07777)) {
    return false;
  }
  // Both files are read whole into memory. A failed read counts as "not the same", which sends the
  // caller on to copyFile.
  auto a = fs::readFile(source);
  auto b = fs::readFile(target);
  return a.ok() && b.ok() && *a == *b;
}

// Recurses through `dir` while `root` stays the top folder, needed to work out relative paths. The
// first error ends the whole walk; files copied before it stay in place.
Error walkTemplates(const std::string& root, const std::string& dir, const std::string& destination) {
  auto names = fs::listDir(dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    const std::string path = fs::join(dir, name);
    struct stat st {};
    // A link to a folder is not seen as a folder here, so the walk does not enter it and cannot
    // run in circles through links.
    if (::lstat(path.c_str(), &st) != 0) return osErr("lstat", path);
    if (S_ISDIR(st.st_mode)) {
      if (auto err = walkTemplates(root, path, destination)) return err;
      continue;
    }
    if (!text::endsWith(name, ".template")) continue;
    // Cuts the root and the slash after it: with root "/src/t" (6 characters),
    // "/src/t/go/main.template" loses 7 and leaves "go/main.template". A root ending in a slash
    // would lose one character too many.
    const std::string target = fs::join(destination, path.substr(root.size() + 1));
    if (holdsSameCopy(path, st, target)) continue;
    // Folders are made only when a file is about to go into them, so a source folder without
    // templates has no counterpart at the destination.
    if (auto err = fs::makeDirs(fs::dirName(target), 0755)) return err;
    if (auto err = copyFile(path, target)) return err;
  }
  return Error();
}

}  // namespace

// Copies in blocks of up to 64 KiB and sets the permission bits last, through the descriptors
// already open, so they come from the very file that was read.
Error copyFile(const std::string& source, const std::string& destination) {
  FD in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return osErr("open", source);
  // An existing destination is emptied at once. The 0666 is only a starting mode, narrowed by the
  // process's umask; the fchmod at the end sets the final bits.
  FD out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return osErr("open", destination);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    // A signal can interrupt the call before it moves any bytes; that is no failure, so it is
    // tried again. The write below does the same.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osErr("read", source);
    if (n == 0) break;
    // write may accept less than it is given. If it takes 40000 of 65536 bytes, the next turn
    // writes the remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return osErr("write", destination);
      done += w;
    }
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return osErr("stat", source);
  // fchmod is not subject to the umask, so the bits match the source exactly. holdsSameCopy
  // depends on this: with other bits the file would be copied again at each start.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return osErr("chmod", destination);
  return Error();
}

// The destination is made before the source is looked at, so it exists even when there is nothing
// to copy.
Error copyTemplateFiles(const std::string& source, const std::string& destination) {
  if (auto err = fs::makeDirs(destination, 0755)) return Error("failed to create templates directory: " + err.message());
  struct stat st {};
  // stat follows links, so the source itself may be a link to a folder. Only a missing source is
  // forgiven; other failures, such as a denied permission, are returned.
  if (::stat(source.c_str(), &st) != 0) {
    if (errno != ENOENT) return osErr("lstat", source);
    log::logf("Warning: Source templates directory does not exist: {}", source);
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) return Error();
  // The same cleaned path serves as root and as first folder, so each path found below begins with
  // exactly the root that walkTemplates cuts off.
  return walkTemplates(fs::cleanPath(source), fs::cleanPath(source), destination);
}

// Takes over only what start-up lends; the components, router and route groups stay null until
// NewSimpleAPIServer fills them. The workflow service is read from the member analyticsService_,
// since deps.analyticsService has been moved from by then. That works because the header declares
// analyticsService_ before workflowService_, and members are initialised in declaration order.
SimpleAPIServer::SimpleAPIServer(SimpleAPIServerDeps deps)
    : port_(deps.port),
      dbPath_(std::move(deps.dbPath)),
      originPolicy_(deps.guiPort, deps.port, utils::ServerAllowedOrigins()),
      inferenceService_(std::move(deps.inferenceService)),
      agentInferencer_(std::move(deps.agentInferencer)),
      authService_(std::move(deps.authService)),
      userService_(std::move(deps.userService)),
      analyticsService_(std::move(deps.analyticsService)),
      webConnectionsService_(std::move(deps.webConnectionsService)),
      workflowService_(analyticsService_ ? analyticsService_->workflowService() : nullptr),
      agentLinks_(std::move(deps.agentLinks)),
      shutdownSignalChan_(deps.shutdownQueue) {}

// Defined here rather than in the header because the unique_ptr members need complete types to
// delete, and the header only forward-declares some of them.
SimpleAPIServer::~SimpleAPIServer() = default;

// Needs the components already in their members: a group built earlier would be handed null
// pointers.
void SimpleAPIServer::buildRouteGroups() {
  processRoutes_ = std::make_unique<ProcessRoutes>(shutdownSignalChan_);
  agentRoutes_ = std::make_unique<AgentRoutes>(agentRepo_, agentLinks_);
  buildRoutes_ = std::make_unique<BuildRoutes>(agentBuilder_);
  lifecycleRoutes_ = std::make_unique<AgentLifecycleRoutes>(enhancedAgentManager_);
  syncTemplateRoutes_ = std::make_unique<SyncTemplateRoutes>(agentBuilder_, agentInferencer_, agentRepo_);
  subAgentRoutes_ = std::make_unique<SubAgentRoutes>(agentInferencer_);
  runtimeRoutes_ = std::make_unique<AgentRuntimeRoutes>(agentInferencer_);
  pluginDirectoryRoutes_ = std::make_unique<PluginDirectoryRoutes>(agentInferencer_, agentRepo_);
  terminalRoutes_ = std::make_unique<TerminalRoutes>(agentInferencer_, originPolicy_);
  channelRoutes_ = std::make_unique<ChannelRoutes>(authService_, originPolicy_);
  llmRoutes_ = std::make_unique<LLMRoutes>(inferenceService_, authService_);
  // Gets a plain pointer to the agent routes, so agentRoutes_ must be built before this line and
  // must not be replaced afterwards.
  demoDataRoutes_ = std::make_unique<DemoDataRoutes>(DemoDataStores{dbPath_, agentRepo_, agentRoutes_.get(), mcpRegistryService_,
                                                                    performanceManager_, targetSystemService_,
                                                                    workflowService_});
  capabilityRoutes_ = std::make_unique<CapabilityRoutes>(mcpRegistryService_);
  statusRoutes_ = std::make_unique<StatusRoutes>(securityMiddleware_, riruzuFramework_, performanceManager_);
}

// Like CreateSampleData below, usable only once buildRouteGroups has run, as the group is
// dereferenced without a check.
size_t SimpleAPIServer::openStatusConnections() const { return channelRoutes_->openStatusConnections(); }

Error SimpleAPIServer::CreateSampleData() const { return agentRoutes_->CreateSampleData(); }

// The database, the agents collection, the application-data folder, the agent builder and the
// enhanced manager are required: if one fails, the error is returned with its step named. A failed
// template copy is only logged.
Result<std::unique_ptr<SimpleAPIServer>> NewSimpleAPIServer(SimpleAPIServerDeps deps) {
  log::logLine("Initializing SimpleAPIServer with enhanced security...");
  auto db = database::NewSimpleDomainDB(deps.dbPath);
  if (!db.ok()) return Error::wrap("failed to initialize database", db.error());

  SecurityMiddlewareOptions securityOptions;
  securityOptions.trustedProxies = utils::ServerTrustedProxies();
  auto securityMiddleware = NewSecurityMiddleware(std::move(securityOptions));
  log::logLine("Security middleware initialized");

  auto riruzuFramework = zelvix::riruzu::NewRIRUZUFramework(zelvix::riruzu::RIRUZUOptionsFromEnvironment());
  log::logLine("RIRUZU framework initialized");

  auto performanceManager = NewPerformanceManager();
  log::logLine("Performance manager initialized");

  auto reliabilityManager = NewReliabilityManager();
  reliabilityManager->SetupDefaultReliability();
  log::logLine("Reliability manager initialized");

  auto collection = (*db)->GetOrCreateCollection("agents");
  if (!collection.ok()) return Error::wrap("failed to create agents collection", collection.error());
  auto agentRepo = database::NewSimpleAgentRepository(*collection);

  // The order follows the dependencies: the other MCP services take the registry, lifecycle also
  // takes installation, and monitoring also takes lifecycle.
  auto mcpRegistry = std::make_shared<MCPRegistryService>();
  auto mcpInstallation = std::make_shared<MCPInstallationService>(mcpRegistry);
  auto mcpLifecycle = std::make_shared<MCPLifecycleService>(mcpRegistry, mcpInstallation);
  auto mcpConfig = std::make_shared<MCPConfigService>(mcpRegistry);
  auto mcpMonitoring = std::make_shared<MCPMonitoringService>(mcpRegistry, mcpLifecycle);
  auto targetSystemService = targets::NewTargetSystemService(targets::NewConnectionSecurityManager());

  auto appData = utils::GetAppDataDir();
  if (!appData.ok()) return Error::wrap("failed to get app data directory", appData.error());
  const std::string templatesDir = fs::join(*appData, "templates");
  const std::string sourceTemplates = agent::shippedTemplatesDir();
  log::logf("Copying templates from {} to {}", sourceTemplates, templatesDir);
  if (auto err = copyTemplateFiles(sourceTemplates, templatesDir)) {
    log::logf("Warning: Failed to copy templates: {}", err.message());
  }

  auto agentBuilder = agent::NewAgentBuilder(deps.dbPath, templatesDir, fs::join(*appData, "plugins"));
  if (!agentBuilder.ok()) return Error::wrap("failed to initialize agent builder", agentBuilder.error());
  // Deleting an agent record also looks for it, and removes it, in the builder's registry.
  if (!deps.agentLinks.findInRegistry) {
    // Set only when the caller supplied no hook of its own. The lambda holds its own shared
    // pointer to the builder, so the builder lives as long as the hook does, even after the local
    // is moved from.
    deps.agentLinks.findInRegistry = [b = *agentBuilder](const std::string& agentId) {
      auto config = b->GetAgent(agentId);
      // Only whether the agent was found is passed on: an empty Error means it exists, and the
      // configuration is dropped.
      return config.ok() ? Error() : config.error();
    };
  }
  if (!deps.agentLinks.deleteFromRegistry) {
    deps.agentLinks.deleteFromRegistry = [b = *agentBuilder](const std::string& agentId) {
      return b->DeleteAgent(agentId);
    };
  }

  auto enhancedAgentManager = agent::NewEnhancedAgentManager((*agentBuilder)->GetRegistry(), *agentBuilder, deps.dbPath);
  if (!enhancedAgentManager.ok()) {
    return Error::wrap("failed to initialize enhanced agent manager", enhancedAgentManager.error());
  }

  // From here on `deps` is moved from. The hooks above had to be set and dbPath used before this
  // line; later code reads the server's members instead, such as port_.
  auto server = std::make_unique<SimpleAPIServer>(std::move(deps));
  server->db_ = *db;
  server->agentBuilder_ = std::move(*agentBuilder);
  server->enhancedAgentManager_ = std::move(*enhancedAgentManager);
  server->securityMiddleware_ = std::move(securityMiddleware);
  server->riruzuFramework_ = std::move(riruzuFramework);
  server->performanceManager_ = std::move(performanceManager);
  server->reliabilityManager_ = std::move(reliabilityManager);
  server->agentRepo_ = agentRepo;
  server->mcpRegistryService_ = std::move(mcpRegistry);
  server->mcpInstallationService_ = std::move(mcpInstallation);
  server->mcpLifecycleService_ = std::move(mcpLifecycle);
  server->mcpConfigService_ = std::move(mcpConfig);
  server->mcpMonitoringService_ = std::move(mcpMonitoring);
  server->targetSystemService_ = std::move(targetSystemService);
  server->router_ = std::make_unique<http::Router>();
  // The listener takes its handler from this router while it still has no routes; setupRoutes
  // fills the same router afterwards, so router_ must not be replaced.
  server->httpServer_ = std::make_unique<http::Server>(utils::ServerOptionsFor(server->port_), server->router_->handler());
  // Groups first: setupRoutes collects their plain pointers, which would all be null before this
  // call.
  server->buildRouteGroups();
  server->setupRoutes();
  // Done here, so that the first request does not wait for it.
  server->router_->prepare();
  return server;
}

// Installs the layers, gathers the pointers and then installs the table. Services that start-up
// did not supply go in as null, and so does the workflow service when there are no analytics.
void SimpleAPIServer::setupRoutes() {
  installLayers(*router_, originPolicy_, securityMiddleware_, authService_.get());
  RouteGroups groups;
  groups.process = processRoutes_.get();
  groups.agents = agentRoutes_.get();
  groups.builds = buildRoutes_.get();
  groups.lifecycle = lifecycleRoutes_.get();
  groups.syncTemplates = syncTemplateRoutes_.get();
  groups.subAgents = subAgentRoutes_.get();
  groups.runtime = runtimeRoutes_.get();
  groups.pluginDirectory = pluginDirectoryRoutes_.get();
  groups.terminals = terminalRoutes_.get();
  groups.channels = channelRoutes_.get();
  groups.llm = llmRoutes_.get();
  groups.demoData = demoDataRoutes_.get();
  groups.capabilities = capabilityRoutes_.get();
  groups.status = statusRoutes_.get();
  groups.auth = authService_.get();
  groups.users = userService_.get();
  groups.analytics = analyticsService_.get();
  groups.webConnections = webConnectionsService_.get();
  groups.targets = targetSystemService_.get();
  groups.workflows = workflowService_.get();
  groups.mcpRegistry = mcpRegistryService_.get();
  groups.mcpInstallation = mcpInstallationService_.get();
  groups.mcpLifecycle = mcpLifecycleService_.get();
  groups.mcpConfig = mcpConfigService_.get();
  groups.mcpMonitoring = mcpMonitoringService_.get();
  // The table is kept in a member because routes() hands out a reference to it.
  routes_ = routeTable(groups);
  installRoutes(*router_, routes_, authService_.get());
}

std::string SimpleAPIServer::address() const { return utils::ServerBindAddress() + ":" + std::to_string(port_); }

// Blocks its caller in serve, so Stop has to come from another thread. An MCP service that fails
// to start costs a warning, and the API is served all the same.
Error SimpleAPIServer::Start() {
  log::logf("Starting Simple API server on {}", address());
  log::logLine("Synchronizing agents between database and registry...");
  // Runs before the port opens, so the first request already meets the synchronised agents.
  syncTemplateRoutes_->syncAllAgents();
  // The MCP catalogue loads once before the port opens; its tasks run for the process's life.
  if (auto err = mcpRegistryService_->Start(Context::background())) {
    log::logf("Warning: Failed to start MCP registry service: {}", err.message());
  }
  if (auto err = mcpLifecycleService_->Start(Context::background())) {
    log::logf("Warning: Failed to start MCP lifecycle service: {}", err.message());
  }
  if (auto err = mcpMonitoringService_->Start()) {
    log::logf("Warning: Failed to start MCP monitoring service: {}", err.message());
  }
  return httpServer_->serve();
}

Error SimpleAPIServer::Stop(const Context& ctx) {
  log::logLine("Stopping Simple API server...");
  // The result is kept rather than returned at once: even when the shutdown fails or runs out of
  // time, the steps below still run. The null checks let Stop work on a server that
  // NewSimpleAPIServer did not fill.
  Error err = httpServer_ ? httpServer_->shutdown(ctx) : Error();
  // Builds outlive their requests; those still under way end here, their compilers with them.
  if (agentBuilder_) (void)agentBuilder_->Close();
  // The background tasks end with the server: the rate-limiter clean-up, the runtime
  // integrity monitors, the cache sweep and the health checks; live target connections
  // are closed.
  if (securityMiddleware_) securityMiddleware_->Stop();
  if (riruzuFramework_) riruzuFramework_->Stop();
  if (performanceManager_) performanceManager_->Stop();
  if (reliabilityManager_) reliabilityManager_->Stop();
  if (targetSystemService_) targetSystemService_->CloseConnections();
  return err;
}

}  // namespace orvane::api
