// Orvane: a local platform for AI agents.
//
// `main` is the whole life of the process: it settles the command line, the environment and
// the ports, creates the application-data folders, builds and starts the components in one
// fixed order on this thread, runs the API and GUI servers, waits for a signal or for the
// API server's shutdown request, and stops what it started under one shared deadline.
// A fatal step writes one line and ends the process with status 1; nothing is closed then.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

#include "platform/core/context.h"
#include "platform/crypto/crypto.h"
#include "platform/http/client.h"
#include "platform/os/child_reaper.h"
#include "platform/os/fs.h"
#include "platform/core/log.h"
#include "platform/os/signals.h"
#include "agent/agent_builder.h"
#include "agent/agent_registry.h"
#include "api/ops/analytics_service.h"
#include "api/accounts/auth_service.h"
#include "api/simple_server.h"
#include "api/accounts/user_service.h"
#include "api/ops/web_connections.h"
#include "api/ops/workflow_orchestration.h"
#include "database/auth_db.h"
#include "database/permission_repository.h"
#include "database/role_repository.h"
#include "database/token_repository.h"
#include "database/user_repository.h"
#include "database/simple_domain_db.h"
#include "inference/inference_service.h"
#include "inference/inference_service_adapter.h"
#include "tessel/providers/provider.h"
#include "startup/startup.h"
#include "utils/appdata.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/agent_inferencer_service.h"

namespace {

using namespace orvane;

// Everything start-up holds for the life of the process.
struct App {
  startup::Flags flags;
  startup::Ports ports;
  std::string databaseDir;
  std::string domainDBPath;  // the document store's folder
  std::string authDBPath;    // the authentication database's file
  std::string pluginsDir;
  std::string jwtSecret;
  std::thread cryptoLibrary;  // sets up OpenSSL beside the steps
  std::thread clientLibrary;  // loads libcurl beside the steps
  std::shared_ptr<database::AdminPasswordHash> adminPassword;  // made ahead on a first start
  std::shared_ptr<database::AuthDB> authDB;
  std::shared_ptr<database::SimpleDomainDB> domainDB;
  std::shared_ptr<inference::InferenceService> inference;
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer;
  std::shared_ptr<zelvix::AgentInferencerService> agentInferencerService;
  std::unique_ptr<NotifyQueue> shutdownQueue;  // its sending end goes to the API server
  std::shared_ptr<api::AuthService> authService;
  std::shared_ptr<api::UserService> userService;
  std::shared_ptr<api::AnalyticsService> analyticsService;  // holds the workflow service
  std::shared_ptr<api::WebConnectionsService> webConnectionsService;
  std::unique_ptr<api::SimpleAPIServer> apiServer;
  startup::ServerSlot staticGUIServer;
  startup::GUIStatus guiStatus;
  startup::StartupTask apiTask;  // runs the API server
  startup::StartupTask guiTask;  // runs the static GUI server (production)
  // The children start-up leaves running on their own: the URL opener and, in development,
  // the GUI's npm steps. At shutdown the ones still running are let go.
  ChildReaper children{"child-reaper"};
};

// Registrations the components make at program start, in their order: the library's own
// providers, then the inference service's (its "deepseek" replaces the library's).
void registerComponents() {
  tessel::providers::registerBuiltinProviders();
  inference::registerInferenceProviders();
}

void readCommandLine(App& app, int argc, char** argv) { app.flags = startup::parseCommandLine(argc, argv); }

void settleEnvironment() { startup::settleEnvironment(); }

// OpenSSL (the document store names its collections by digest, tokens are signed with it) and
// libcurl (the MCP catalogue loads through it before the API port opens) are set up on threads
// of their own while the steps run; a step that needs one first waits for it, as any first use
// does. An error here is met again, and reported, by the call that needs the library.
void prepareCryptoLibrary(App& app) {
  app.cryptoLibrary = std::thread([] { crypto::prepare(); });
  pthread_setname_np(app.cryptoLibrary.native_handle(), "openssl");
}

// While the loader maps libcurl and its libraries, a new thread waits for it to finish (the C
// library makes a thread's storage under the loader's lock; only timers start theirs once
// libcurl is loaded and set up instead): so libcurl loads once the steps that make threads of
// their own right away are done. On a later start that is as soon as the environment is
// settled (its variables are set before any thread may read them) and OpenSSL's thread runs,
// ahead of every other step, since the API port opens only once the load is done; a first
// start makes its administrator's threads first.
void prepareClientLibrary(App& app) {
  app.clientLibrary = std::thread([] { (void)http::loadClientLibrary(); });
  pthread_setname_np(app.clientLibrary.native_handle(), "libcurl");
}

void readPorts(App& app) { app.ports = startup::settlePorts(app.flags.guiPort); }

void announceMode(const App& app) {
  log::logLine(app.flags.production ? "🚀 Starting Orvane in PRODUCTION mode..."
                                    : "🚀 Starting Orvane in DEVELOPMENT mode...");
}

std::string authDatabaseIn(const std::string& databaseDir) { return fs::join(databaseDir, "auth.db"); }

void prepareDataFolders(App& app) {
  if (auto err = utils::EnsureAppDataDirs()) {
    auto dir = utils::GetAppDataDir();
    log::fatal("Failed to create application data directories: " + err.message() +
               (dir.ok() ? startup::diskFullNote(*dir) : ""));
  }
  auto dir = utils::GetDatabaseDir();
  if (!dir.ok()) log::fatal("Failed to get database directory: " + dir.error().message());
  app.databaseDir = *dir;
  app.domainDBPath = fs::join(app.databaseDir, "domain.db");
  app.authDBPath = authDatabaseIn(app.databaseDir);
}

// One instance per home: a second one would share the stores with the first (or delete them
// under it with -clean-db). It ends here, before touching either.
void lockDataFolders() {
  auto dir = utils::GetAppDataDir();
  if (!dir.ok()) log::fatal("Failed to create application data directories: " + dir.error().message());
  if (auto err = startup::lockAppData(*dir)) log::fatal(err.message());
}

// A first start: no authentication database yet, or one that -clean-db removes. Told before
// the data folders are made, from where they will be (a folder that cannot be made ends the
// start there).
bool isFirstStart(const App& app) {
  if (app.flags.cleanDB) return true;
  auto dir = utils::GetDatabaseDir();
  return !dir.ok() || !fs::exists(authDatabaseIn(*dir));
}

// A first start creates the default administrator: its password is hashed on a thread of its
// own while the database file, the tables and the seeds are written and the steps after them
// run.
void prepareAdminPassword(App& app, bool firstStart) {
  if (firstStart) app.adminPassword = database::AdminPasswordHash::start();
}

// What builds killed in an earlier run left behind: their outputs in the plug-ins folder
// and their temporary folders. The data-folder lock is held, so no build of ours runs.
void removeLeftOverBuilds() {
  auto dir = utils::GetPluginsDir();
  if (!dir.ok()) return;
  for (const auto& path : agent::RemoveLeftOverBuildOutputs(*dir)) log::logf("Removed left-over build output: {}", path);
}

void cleanDatabaseFolder(const App& app) {
  if (!app.flags.cleanDB) return;
  log::logf("🧹 Attempting to clean database directory: {}", app.databaseDir);
  if (auto err = fs::removeAll(app.databaseDir)) {
    log::logf("⚠️  Warning: Failed to remove database directory {}: {}. Proceeding anyway.", app.databaseDir,
              err.message());
  } else {
    log::logf("✅ Database directory {} cleaned successfully.", app.databaseDir);
  }
  if (auto err = utils::EnsureDir(app.databaseDir)) {
    log::fatal("Failed to recreate database directory: " + err.message() + startup::diskFullNote(app.databaseDir));
  }
}

// A first start builds the database file and stores the default administrator (once its hash
// is made) beside the steps after this one: their lines keep their place in the log, and a
// failure ends the process with the line it would have ended with here.
void openAuthDatabase(App& app) {
  auto failed = [dir = app.databaseDir](const Error& err) {
    log::fatal("Failed to initialize auth database: " + err.message() + startup::diskFullNote(dir));
  };
  auto db = database::NewAuthDB(app.authDBPath, app.adminPassword, failed);
  if (!db.ok()) failed(db.error());
  app.authDB = *db;
}

void openDocumentStore(App& app) {
  auto db = database::NewSimpleDomainDB(app.domainDBPath);
  if (!db.ok()) {
    log::fatal("Failed to initialize domain database: " + db.error().message() + startup::diskFullNote(app.databaseDir));
  }
  app.domainDB = *db;
}

void startInference(App& app) {
  auto service = inference::NewInferenceService(app.domainDB);
  if (!service.ok()) log::fatal("Failed to initialize inference service: " + service.error().message());
  app.inference = *service;
  log::logLine("Starting inference service...");
  if (auto err = app.inference->Start()) log::fatal("Failed to start inference service: " + err.message());
  log::logLine("Inference service started successfully");
}

void findPluginsFolder(App& app) {
  auto dir = utils::GetPluginsDir();
  if (!dir.ok()) log::fatal("Failed to get plugins directory: " + dir.error().message());
  app.pluginsDir = *dir;
}

// The agent runtime's core over the plug-ins folder, bound to the inference service through
// its adapter (which names the primary model).
void buildAgentRuntime(App& app) {
  app.agentInferencer = zelvix::NewAgentInferencer(app.pluginsDir);
  app.agentInferencer->SetInferenceService(
      std::make_shared<inference::InferenceServiceAdapter>(app.inference, inference::kAdapterDefaultModel));
}

// The agent runtime as a service, with an inferencer of its own that nothing else uses; its
// start and stop only set its running flag. Stopped first at shutdown.
void startAgentInferencerService(App& app) {
  app.agentInferencerService = zelvix::NewAgentInferencerService(app.pluginsDir);
  if (auto err = app.agentInferencerService->Start()) {
    log::fatal("Failed to start Agent Inferencer service: " + err.message());
  }
}

// Registers the agents found in the plug-ins folder in start-up's own agent registry, a
// folder inside the document store's folder that nothing else reads.
void syncDiscoveredAgents(App& app) {
  log::logLine("Syncing discovered agents to registry...");
  auto registry = agent::NewAgentRegistry(app.domainDBPath + "/agent_registry.db");
  if (!registry.ok()) {
    log::logf("Warning: Failed to create agent registry: {}", registry.error().message());
    return;
  }
  if (auto err = app.agentInferencer->SyncDiscoveredAgentsToRegistry(Context::background(), **registry)) {
    log::logf("Warning: Failed to sync discovered agents: {}", err.message());
  } else {
    log::logLine("Discovered agents synced successfully");
  }
}

void settleSigningSecret(App& app) { app.jwtSecret = startup::settleJWTSecret(); }

void createShutdownQueue(App& app) { app.shutdownQueue = std::make_unique<NotifyQueue>(); }

// The account services over the authentication database, then the operations services: the
// workflows over the inference service, their analytics (summaries cached 5 minutes) and the
// web connections, whose OAuth page answers the GUI's origin.
void buildServices(App& app) {
  const auto& handle = app.authDB->GetDB();
  auto users = database::NewUserRepository(handle);
  auto tokens = database::NewTokenRepository(handle);
  auto permissions = database::NewPermissionRepository(handle);
  auto roles = database::NewRoleRepository(handle);
  app.authService = api::NewAuthService(users, tokens, permissions, app.jwtSecret, std::chrono::hours(24));
  app.userService = api::NewUserService(users, permissions, roles);
  auto workflows = api::NewWorkflowOrchestrationService(app.inference);
  app.analyticsService = api::NewAnalyticsService(workflows, std::chrono::minutes(5));
  app.webConnectionsService = api::NewWebConnectionsService(api::GUIOriginSetting(static_cast<int>(app.ports.gui)));
}

void buildAPIServer(App& app) {
  api::SimpleAPIServerDeps deps;
  deps.port = static_cast<int>(app.ports.api);
  deps.guiPort = static_cast<int>(app.ports.gui);
  deps.dbPath = app.domainDBPath;
  deps.shutdownQueue = app.shutdownQueue.get();
  deps.inferenceService = app.inference;
  deps.agentInferencer = app.agentInferencer;
  // Stopping and deleting an agent record release its sessions in the agent runtime.
  deps.agentLinks.deactivateSession = [inferencer = app.agentInferencer](const Context& ctx,
                                                                         const std::string& sessionId) {
    return inferencer->DeactivateAgent(ctx, sessionId);
  };
  deps.authService = app.authService;
  deps.userService = app.userService;
  deps.analyticsService = app.analyticsService;
  deps.webConnectionsService = app.webConnectionsService;
  auto server = api::NewSimpleAPIServer(std::move(deps));
  if (!server.ok()) log::fatal("Failed to create API server: " + server.error().message());
  app.apiServer = std::move(*server);
}

// Outside production mode every start adds the three sample agent records again.
void createSampleData(App& app) {
  if (app.flags.production) return;
  log::logLine("Creating sample data for development...");
  if (auto err = app.apiServer->CreateSampleData()) {
    log::logf("Warning: Failed to create sample data: {}", err.message());
  } else {
    log::logLine("Sample data created successfully");
  }
}

void startServers(App& app) {
  app.apiTask.start("api-server", [&app] {
    log::logf("📡 Starting API server on :{}", app.ports.api);
    if (auto err = app.apiServer->Start(); err && !err.same(http::serverClosed())) {
      // Without its API (the port cannot be bound) the program has nothing to serve.
      log::fatal("API server error: " + err.message());
    }
  });
  if (app.flags.production) {
    app.guiTask.start("gui-server", [&app] {
      if (auto err = startup::serveStaticGUI(app.ports.gui, app.staticGUIServer, &app.guiStatus)) {
        log::logf("Static GUI server error: {}", err.message());
        app.guiStatus.set(startup::GUIStatus::State::Failed);
      }
    });
  } else {
    // The development server's npm steps run as children that the reaper watches.
    startup::startReactGUI(app.ports.gui, app.children, [&app](const Error& err) {
      log::logf("Dev GUI server error: {}", err.message());
      app.guiStatus.set(startup::GUIStatus::State::Failed);
    });
  }
}

void openGUI(App& app) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const char* electron = std::getenv("ELECTRON_MODE");
  if (electron && std::string(electron) == "true") {
    log::logLine("🖥️  Running in Electron mode - GUI handled by Electron");
    return;
  }
  // A GUI server that could not listen, or a development server whose start failed, gets
  // no browser: another program may answer at that address. The static server listens
  // within moments; the development server counts as started until it fails.
  const auto state = app.guiStatus.wait(app.flags.production ? std::chrono::seconds(5) : std::chrono::seconds(0));
  if (state == startup::GUIStatus::State::Failed) {
    log::logLine("⚠️  The GUI server is not running: no browser is opened");
    return;
  }
  const std::string url = "http://localhost:" + std::to_string(app.ports.gui);
  log::logLine((app.flags.production ? "🌐 Opening Production GUI at " : "🌐 Opening Development GUI at ") + url);
  // An opener that cannot start, or that ends with a failure status (it found no browser),
  // leaves the address to the reader.
  auto fallback = [url](const Error& err) {
    log::logf("Could not open browser automatically: {}", err.message());
    log::logf("Please open your browser and navigate to: {}", url);
  };
  if (auto err = startup::openBrowser(url, app.children, fallback)) fallback(err);
}

// Until here interrupt and terminate keep their default action.
void waitForShutdown(App& app) {
  auto signals = SignalQueue::notify({SIGINT, SIGTERM});
  if (!signals.ok()) log::fatal("Failed to register for signals: " + signals.error().message());
  // Kept for the rest of the process: later signals are taken and change nothing.
  SignalQueue* queue = signals->release();
  if (waitFor(*app.shutdownQueue, *queue) == WaitResult::Signal) {
    log::logLine("🛑 Received OS signal. Initiating shutdown...");
  } else {
    log::logLine("🛑 Received shutdown signal from frontend. Initiating shutdown...");
  }
}

[[noreturn]] void shutDown(App& app) {
  log::logLine("🛑 Shutting down servers...");
  {
    auto [deadline, release] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
    // A GUI server made after this point is refused: the GUI task ends instead of serving.
    if (auto gui = app.staticGUIServer.close()) {
      log::logLine("Shutting down static GUI server...");
      if (auto err = gui->shutdown(deadline)) log::logf("Error stopping static GUI server: {}", err.message());
    }
    if (auto err = app.apiServer->Stop(deadline)) log::logf("Error stopping API server: {}", err.message());
    // The two tasks end with their servers; one still in its start-up steps at the deadline
    // ends with the process.
    (void)app.guiTask.join(deadline);
    (void)app.apiTask.join(deadline);
    log::logLine("✅ Shutdown complete");
    release();
  }
  // Children still running (the URL opener, the development server) run on, unwatched.
  app.children.stop();
  // Then, in reverse order of creation; their errors change nothing.
  if (app.agentInferencerService) (void)app.agentInferencerService->Stop();
  if (app.inference) (void)app.inference->Stop();
  if (app.domainDB) (void)app.domainDB->Close();
  if (app.authDB) (void)app.authDB->Close();
  log::exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  ignoreBrokenPipes();  // a reader gone from a pipe or socket is an error value, never our end
  App& app = *new App();  // lives until the process ends; never destroyed under live threads

  readCommandLine(app, argc, argv);
  settleEnvironment();
  const bool firstStart = isFirstStart(app);
  prepareCryptoLibrary(app);
  if (!firstStart) prepareClientLibrary(app);
  registerComponents();
  readPorts(app);
  announceMode(app);
  prepareDataFolders(app);
  lockDataFolders();
  prepareAdminPassword(app, firstStart);
  removeLeftOverBuilds();
  cleanDatabaseFolder(app);
  openAuthDatabase(app);
  if (firstStart) prepareClientLibrary(app);
  openDocumentStore(app);
  startInference(app);
  findPluginsFolder(app);
  buildAgentRuntime(app);
  startAgentInferencerService(app);
  syncDiscoveredAgents(app);
  settleSigningSecret(app);
  createShutdownQueue(app);
  buildServices(app);
  buildAPIServer(app);
  createSampleData(app);
  startServers(app);
  openGUI(app);
  waitForShutdown(app);
  shutDown(app);
}
