// MCP server processes: installed catalogue entries started as children speaking MCP over
// their standard streams, their output in one log file per server, stopped on request
// (terminate, then kill after the grace), probed every 30 seconds, and their routes.
//
// Each server runs in a process group of its own, and signals go to the whole group; its
// standard input is a pipe held open until the process ends (an MCP stdio server ends
// when its input does). The environment given with a start may not set loader or
// interpreter injection variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/mcp/mcp_installation_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/mcp/mcp_tasks.h"
#include "platform/core/context.h"
#include "platform/http/router.h"
#include "platform/os/process.h"

namespace orvane::api {

struct MCPServerProcess {
  std::string ServerID;
  int64_t PID = 0;
  int64_t Port = 0;
  std::string Status;  // "starting", "running", "stopping", "stopped" or "error"
  Time StartedAt;
  Time StoppedAt;
  std::string Command;
  std::vector<std::string> Arguments;
  std::map<std::string, std::string> Environment;
  std::string LogFile;
  std::string ErrorMsg;
  Time HealthCheck;
  int64_t RestartCount = 0;

  json::OrderedJson toJson(bool withEnvironment) const;
};

// Names a start request may not set: any name that `isAllowedChildVariable` refuses (not of
// the form [A-Za-z_][A-Za-z0-9_]*, or a loader or interpreter setting).
bool isInjectionVariable(const std::string& name);

struct MCPLifecycleOptions {
  std::string logDir;  // empty: the application-data folder for MCP logs (else "./mcp_logs")
  std::chrono::milliseconds healthInterval{30000};
  std::chrono::milliseconds stopGrace{10000};
};

class MCPLifecycleService {
 public:
  MCPLifecycleService(std::shared_ptr<MCPRegistryService> registry,
                      std::shared_ptr<MCPInstallationService> installation, MCPLifecycleOptions options = {});
  // Ends the processes it started (the program itself never destroys the service: its
  // servers outlive it as described).
  ~MCPLifecycleService();
  MCPLifecycleService(const MCPLifecycleService&) = delete;
  MCPLifecycleService& operator=(const MCPLifecycleService&) = delete;

  // Starts the liveness task.
  Error Start(const Context& ctx);
  Error StartServer(const Context& ctx, const std::string& serverID, const std::map<std::string, std::string>& env);
  Error StopServer(const std::string& serverID);
  std::vector<MCPServerProcess> GetRunningServers() const;
  Result<MCPServerProcess> GetServerProcess(const std::string& serverID) const;
  const std::string& logDir() const { return logDir_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleStartServer(http::ServerRequest& req);
  http::ServerResponse handleStopServer(http::ServerRequest& req);
  http::ServerResponse handleRunningServers(http::ServerRequest& req) const;

 private:
  struct Entry {
    MCPServerProcess rec;
    std::shared_ptr<ChildProcess> child;
  };
  void startServerProcess(MCPServer server, std::shared_ptr<Entry> entry);
  void updateProcessError(const std::shared_ptr<Entry>& entry, const std::string& message);
  void performHealthChecks();
  void setCatalogueStatus(const std::string& id, const std::string& status);

  std::shared_ptr<MCPRegistryService> registry_;
  std::shared_ptr<MCPInstallationService> installation_;
  const MCPLifecycleOptions options_;
  std::string logDir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> processes_;
  MCPTasks tasks_{"mcp-lifecycle"};  // last: process tasks end before the rest goes
};

}  // namespace orvane::api
