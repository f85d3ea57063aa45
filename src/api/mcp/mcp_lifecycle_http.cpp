/*
 * Starts installed MCP servers as child processes, follows each one until it exits and reports on
 * them over HTTP. A start request puts a record in the shared map and hands the launch to a
 * background task, which opens the log, spawns the child and then blocks until the process ends. A
 * stop request signals the child and polls the record, which that same task moves to "stopped".
 * One mutex guards the map and its records, while the catalogue status is kept in step through the
 * registry.
 */
#include "api/mcp/mcp_lifecycle_http.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/utils.h"
#include "platform/os/environment.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata.h"

namespace orvane::api {

namespace {

// Splits on runs of ASCII whitespace and drops empty pieces. Quotes have no meaning here: `run 'a
// b'` gives three words, `run`, `'a` and `b'`.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The start request's environment: an object of texts, anything else none.
std::map<std::string, std::string> requestEnvironment(const std::string& body) {
  auto v = json::parseFirst(body);
  if (!v.ok() || !v->is_object()) return {};
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : v->items()) {
    // One value that is not text discards the names already copied too: {"A":"x","B":1} yields an
    // empty map, not just A.
    if (!value.is_string()) return {};
    env[name] = value.get<std::string>();
  }
  return env;
}

}  // namespace

bool isInjectionVariable(const std::string& name) { return !isAllowedChildVariable(name); }

json::OrderedJson MCPServerProcess::toJson(bool withEnvironment) const {
  json::OrderedJson o;
  o["server_id"] = ServerID;
  o["pid"] = PID;
  o["port"] = Port;
  o["status"] = Status;
  o["started_at"] = mcpTime(StartedAt);
  o["stopped_at"] = mcpTime(StoppedAt);
  o["command"] = Command;
  o["arguments"] = Arguments;
  if (withEnvironment) {
    // Created as an object so that a server without variables shows {} and not null.
    json::OrderedJson env = json::OrderedJson::object();
    for (const auto& [k, v] : Environment) env[k] = v;
    o["environment"] = env;
  }
  o["log_file"] = LogFile;
  if (!ErrorMsg.empty()) o["error_msg"] = ErrorMsg;
  o["last_health_check"] = mcpTime(HealthCheck);
  o["restart_count"] = RestartCount;
  return o;
}

MCPLifecycleService::MCPLifecycleService(std::shared_ptr<MCPRegistryService> registry,
                                         std::shared_ptr<MCPInstallationService> installation,
                                         MCPLifecycleOptions options)
    : registry_(std::move(registry)), installation_(std::move(installation)), options_(std::move(options)) {
  logDir_ = options_.logDir.empty() ? utils::GetMCPLogsDir().valueOr("./mcp_logs") : options_.logDir;
  (void)fs::makeDirs(logDir_, 0755);
}

MCPLifecycleService::~MCPLifecycleService() {
  {
    // Each process task sits in wait() until its child exits, so the children are killed before
    // the tasks are stopped. The lock is released before stopAll because a task that wakes up
    // needs it exclusively to write its final state.
    std::shared_lock lock(mu_);
    for (const auto& [id, entry] : processes_) {
      if (entry->child) (void)entry->child->signal(SIGKILL);
    }
  }
  tasks_.stopAll();
}

Error MCPLifecycleService::Start(const Context& ctx) {
  // The context is captured by copy, so it outlives this call; once it is done, a tick does
  // nothing.
  tasks_.every(options_.healthInterval, [this, ctx] {
    if (!ctx.done()) performHealthChecks();
  });
  return Error();
}

void MCPLifecycleService::setCatalogueStatus(const std::string& id, const std::string& status) {
  registry_->updateServer(id, [&](MCPServer& s) {
    s.Status = status;
    s.UpdatedAt = Time::now();
  });
}

Error MCPLifecycleService::StartServer(const Context&, const std::string& serverID,
                                       const std::map<std::string, std::string>& env) {
  // Names are checked before anything is changed, so a refused variable leaves the existing record
  // as it was.
  for (const auto& [name, value] : env) {
    if (isInjectionVariable(name)) return Error("environment variable not allowed: " + name);
  }
  auto server = registry_->GetServerByID(serverID);
  if (!server.ok()) return Error::wrap("server not found", server.error());
  // The launch task sets the catalogue entry to "running" and back to "installed" at the end, so
  // this test also refuses a server that the catalogue shows as running.
  if (server->Status != "installed") return Error("server is not installed");
  auto entry = std::make_shared<Entry>();
  {
    std::unique_lock lock(mu_);
    // The look-up and the replacement happen under one exclusive lock. An older record that is
    // replaced stays alive through the shared pointer its own task holds.
    auto it = processes_.find(serverID);
    if (it != processes_.end() && it->second->rec.Status == "running") return Error("server is already running");
    entry->rec.ServerID = serverID;
    entry->rec.Status = "starting";
    entry->rec.StartedAt = Time::now();
    entry->rec.Environment = env;
    entry->rec.LogFile = fs::join(logDir_, serverID + ".log");
    processes_[serverID] = entry;
  }
  // The catalogue entry is copied into the task and the record is shared with it. Success here
  // means only that the launch was queued: later failures appear in the record as "error".
  tasks_.spawn([this, s = *server, entry] { startServerProcess(s, entry); });
  return Error();
}

// Takes the lock itself, so it must be called without holding mu_.
void MCPLifecycleService::updateProcessError(const std::shared_ptr<Entry>& entry, const std::string& message) {
  std::unique_lock lock(mu_);
  entry->rec.Status = "error";
  entry->rec.ErrorMsg = message;
  entry->rec.StoppedAt = Time::now();
}

// Occupies its task for the whole life of the process. Every failure before the launch ends in
// updateProcessError, leaving the catalogue status untouched.
void MCPLifecycleService::startServerProcess(MCPServer server, std::shared_ptr<Entry> entry) {
  auto words = fields(server.RunCommand);
  std::vector<std::string> argv = words;
  if (!words.empty()) {
    // For `npx -y pkg` the record gets the command `npx` and the arguments `-y pkg --transport
    // stdio`. An empty run command skips this block and is reported once the log file has been
    // opened.
    argv.insert(argv.end(), {"--transport", "stdio"});
    std::unique_lock lock(mu_);
    entry->rec.Command = words[0];
    entry->rec.Arguments.assign(argv.begin() + 1, argv.end());
  }

  std::string logFile;
  std::map<std::string, std::string> env;
  {
    std::shared_lock lock(mu_);
    logFile = entry->rec.LogFile;
    env = entry->rec.Environment;
  }
  // The id names the log file and the working folder: only ids that are safe file names.
  auto checked = fs::joinIdentifier(logDir_, server.ID + ".log");
  if (!checked.ok()) return updateProcessError(entry, "Failed to create log file: " + checked.error().message());
  // What a server prints may hold its tokens: the owner's alone, also a file kept from before.
  const int logFd = ::open(logFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) {
    return updateProcessError(entry, "Failed to create log file: " + text::osError("open", logFile, errno));
  }
  (void)::fchmod(logFd, 0600);
  if (words.empty()) {
    ::close(logFd);
    return updateProcessError(entry, "Failed to start process: exec: no command");
  }
  auto dir = fs::joinIdentifier(installation_->installDir(), server.ID);

  ProcessOptions opts;
  opts.argv = argv;
  opts.dir = dir.valueOr("");
  // A protocol server keeps the user's variables (its package may need a key of its own),
  // not the program's secrets.
  opts.env = environmentWithoutProgramSecrets();
  // npx asks before it runs a package that is not in the current project, and with input
  // that is no terminal it gives up instead: the installed server is run without asking.
  if (fs::baseName(words[0]) == "npx") opts.extraEnv.push_back("npm_config_yes=true");
  // StartServer has already refused the forbidden names, so they are not checked again here.
  for (const auto& [name, value] : env) opts.extraEnv.push_back(name + "=" + value);
  opts.newProcessGroup = true;
  // Both output streams share one descriptor, so they land in the same file in the order written.
  // The parent closes its own copy afterwards.
  auto started = ChildProcess::start(opts, {.in = true, .outFd = logFd, .errFd = logFd});
  ::close(logFd);
  if (!started.ok()) return updateProcessError(entry, "Failed to start process: " + started.error().message());
  std::shared_ptr<ChildProcess> child = std::move(*started);
  {
    // Child, PID and "running" are set under one lock, so StopServer and the health check find a
    // usable child whenever they see that status.
    std::unique_lock lock(mu_);
    entry->child = child;
    entry->rec.PID = child->pid();
    entry->rec.Status = "running";
  }
  setCatalogueStatus(server.ID, "running");

  // Waits without the lock; holding it would block every other method until the server exits.
  auto result = child->wait();
  child->closeStdin();
  bool current = false;
  {
    std::unique_lock lock(mu_);
    entry->rec.Status = "stopped";
    entry->rec.StoppedAt = Time::now();
    // An unsuccessful exit still ends as "stopped", not "error"; its reason is kept in ErrorMsg.
    if (result.ok() && !result->success()) entry->rec.ErrorMsg = result->statusText();
    if (!result.ok()) entry->rec.ErrorMsg = result.error().message();
    auto it = processes_.find(server.ID);
    current = it != processes_.end() && it->second == entry;
  }
  // A record replaced by a newer start no longer speaks for the catalogue entry.
  if (current) setCatalogueStatus(server.ID, "installed");
}

// Blocks its caller for up to the grace period, and so does the HTTP handler that calls it.
Error MCPLifecycleService::StopServer(const std::string& serverID) {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<ChildProcess> child;
  {
    std::unique_lock lock(mu_);
    auto it = processes_.find(serverID);
    if (it == processes_.end() || it->second->rec.Status != "running") return Error("server is not running");
    entry = it->second;
    // Set under the same lock as the test above, so a second stop arriving meanwhile gets "server
    // is not running".
    entry->rec.Status = "stopping";
    if (entry->rec.PID > 0) child = entry->child;
  }
  // The whole group: npx and the server it runs.
  if (child) {
    if (auto err = child->signal(SIGTERM)) return Error::wrap("failed to stop process", err);
  }
  const auto until = std::chrono::steady_clock::now() + options_.stopGrace;
  while (std::chrono::steady_clock::now() < until) {
    {
      // The shared lock ends with this block, before the sleep, so that the waiting task can take
      // it exclusively and record the exit.
      std::shared_lock lock(mu_);
      if (entry->rec.Status == "stopped") return Error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After the grace the record is closed here without waiting for the exit. The catalogue entry is
  // put back by the launch task when its wait() returns.
  if (child) (void)child->signal(SIGKILL);
  std::unique_lock lock(mu_);
  entry->rec.Status = "stopped";
  entry->rec.StoppedAt = Time::now();
  return Error();
}

void MCPLifecycleService::performHealthChecks() {
  std::unique_lock lock(mu_);
  for (const auto& [id, entry] : processes_) {
    if (entry->rec.Status != "running" || entry->rec.PID <= 0 || !entry->child) continue;
    // Signal 0 delivers nothing and only tests whether the target exists; an error means it cannot
    // be signalled.
    if (entry->child->signal(0)) {
      entry->rec.Status = "stopped";
      entry->rec.StoppedAt = Time::now();
      entry->rec.ErrorMsg = "Process died unexpectedly";
      // Called with mu_ held, unlike in the launch task, so the registry update must not call back
      // into this service.
      setCatalogueStatus(id, "installed");
    } else {
      entry->rec.HealthCheck = Time::now();
    }
  }
}

// Returns copies, so callers can read them without the lock while the records go on changing.
std::vector<MCPServerProcess> MCPLifecycleService::GetRunningServers() const {
  std::shared_lock lock(mu_);
  std::vector<MCPServerProcess> out;
  for (const auto& [id, entry] : processes_) {
    if (entry->rec.Status == "running") out.push_back(entry->rec);
  }
  return out;
}

Result<MCPServerProcess> MCPLifecycleService::GetServerProcess(const std::string& serverID) const {
  std::shared_lock lock(mu_);
  auto it = processes_.find(serverID);
  if (it == processes_.end()) return Error("no process found for server: " + serverID);
  return it->second->rec;
}

http::ServerResponse MCPLifecycleService::handleStartServer(http::ServerRequest& req) {
  // Any refusal, including an unknown server, becomes a 400 with the error's text.
  if (auto err = StartServer(req.context, req.var("id"), requestEnvironment(req.body))) {
    return respondWithText(400, err.message());
  }
  return respondWithJSON(200, json::OrderedJson{{"message", "Server start initiated"}});
}

http::ServerResponse MCPLifecycleService::handleStopServer(http::ServerRequest& req) {
  if (auto err = StopServer(req.var("id"))) return respondWithText(400, err.message());
  return respondWithJSON(200, json::OrderedJson{{"message", "Server stop initiated"}});
}

http::ServerResponse MCPLifecycleService::handleRunningServers(http::ServerRequest&) const {
  const auto running = GetRunningServers();
  // Starts as null and turns into an array at the first push_back, so with nothing running the
  // reply holds a count of 0 and "servers": null.
  json::OrderedJson list = nullptr;
  for (const auto& p : running) list.push_back(p.toJson(false));
  json::OrderedJson out;
  out["count"] = running.size();
  out["servers"] = list;
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
