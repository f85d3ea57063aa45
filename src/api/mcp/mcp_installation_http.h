// Installation of catalogue entries in the background: `uvx` for Python entries, `npx` for
// TypeScript ones, with a progress record per server that clients poll, and its routes.
//
// Every command runs from an argument vector with an empty standard input; its output is
// read line by line (lines cut at 64 KiB, the pipes always drained) into the record's log
// of the newest 100 lines. Verification runs are limited to 5 minutes, after which their
// whole process group is killed. A successful installation marks the entry "installed" and
// writes its capability keys; a failed one marks it "available".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/mcp/mcp_registry_http.h"
#include "api/mcp/mcp_tasks.h"
#include "platform/core/context.h"
#include "platform/http/router.h"

namespace orvane::api {

struct MCPInstallationStatus {
  std::string ServerID;
  std::string Status;  // "pending", "installing", "installed" or "failed"
  int64_t Progress = 0;
  std::string Message;
  std::string ErrorText;
  Time StartedAt;
  Time CompletedAt;
  std::deque<std::string> LogOutput;

  json::OrderedJson toJson() const;
};

std::string mapMCPCategoryToCapabilityType(const std::string& category);
std::string estimateProcessingTime(const std::string& serverType, const std::string& category);
// The package behind the first `tool` field of `installCommand` (see the installation steps).
std::string extractPackageName(const std::string& installCommand, const std::string& tool);

class MCPInstallationService {
 public:
  // `installDir` empty: the application-data folder for MCP servers (else "mcp_servers").
  explicit MCPInstallationService(std::shared_ptr<MCPRegistryService> registry, std::string installDir = "",
                                  std::chrono::milliseconds verifyLimit = std::chrono::minutes(5));
  MCPInstallationService(const MCPInstallationService&) = delete;
  MCPInstallationService& operator=(const MCPInstallationService&) = delete;

  Error InstallServer(const Context& ctx, const std::string& serverID);
  Result<MCPInstallationStatus> GetInstallationStatus(const std::string& serverID) const;
  const std::string& installDir() const { return installDir_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleInstallServer(http::ServerRequest& req);
  http::ServerResponse handleInstallationStatus(http::ServerRequest& req) const;

 private:
  using Record = std::shared_ptr<MCPInstallationStatus>;
  void performInstallation(MCPServer server, Record rec);
  Error installPythonServer(const MCPServer& server, const Record& rec, const std::string& dir);
  Error installTypescriptServer(const MCPServer& server, const Record& rec, const std::string& dir);
  // The runner's look-up and the package name (progress 40 and 50).
  Result<std::string> packageToInstall(const MCPServer& server, const Record& rec, const std::string& tool);
  // Runs a command, logging each output line; the collected output and the result.
  struct RunOutcome {
    std::string output;
    Error error;
  };
  RunOutcome runCommandWithOutput(const Record& rec, std::vector<std::string> argv, const std::string& dir,
                                  std::chrono::milliseconds limit);
  void updateStatus(const Record& rec, const std::string& status, int64_t progress, const std::string& message);
  void updateStatusError(const Record& rec, const std::string& message);
  void addLogOutput(const Record& rec, const std::string& line);
  void createCapabilityFromMCPServer(const MCPServer& server);

  std::shared_ptr<MCPRegistryService> registry_;
  std::string installDir_;
  const std::chrono::milliseconds verifyLimit_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Record> records_;

  // Last: the running installations end (their commands killed) before the rest goes.
  MCPTasks tasks_{"mcp-install"};
};

}  // namespace orvane::api
