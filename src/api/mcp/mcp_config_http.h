// Per-server MCP configuration records: kept in memory, one indented JSON file per server
// in the MCP configuration folder (loaded at construction), a default made from the
// catalogue entry at first use, and their routes. Nothing else in the system applies them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/mcp/mcp_registry_http.h"
#include "platform/http/router.h"

namespace orvane::api {

struct MCPServerConfig {
  std::string ServerID;
  std::string Name;
  std::string Description;
  std::optional<std::map<std::string, std::string>> Environment;
  std::optional<std::vector<std::string>> Arguments;
  std::string WorkingDir;
  bool AutoStart = false;
  bool RestartOnFail = false;
  int64_t MaxRestarts = 0;
  struct {
    bool Enabled = false;
    int64_t Interval = 0, Timeout = 0;
  } HealthCheck;
  struct {
    int64_t MaxMemory = 0, MaxCPU = 0;
  } Resources;
  struct {
    bool Sandboxed = false;
    std::optional<std::vector<std::string>> AllowedPaths, AllowedHosts;
    std::optional<std::vector<int64_t>> AllowedPorts;
    bool ReadOnlyMode = false;
  } Security;
  std::string CreatedAt;
  std::string UpdatedAt;

  json::OrderedJson toJson() const;
  // The record in a file's form; fails on a member of the wrong kind.
  static Result<MCPServerConfig> fromJson(const json::Json& v);
  static MCPServerConfig defaults(const MCPServer& server);
};

class MCPConfigService {
 public:
  // `configDir` empty: the MCP configuration folder (else "mcp_configs").
  explicit MCPConfigService(std::shared_ptr<MCPRegistryService> registry, std::string configDir = "");

  Result<MCPServerConfig> GetServerConfig(const std::string& serverID);
  Result<MCPServerConfig> UpdateServerConfig(const std::string& serverID, const json::Json& changes);
  Error DeleteServerConfig(const std::string& serverID);
  std::map<std::string, MCPServerConfig> GetAllConfigs() const;
  const std::string& configDir() const { return configDir_; }

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleGetConfig(http::ServerRequest& req);
  http::ServerResponse handleUpdateConfig(http::ServerRequest& req);
  http::ServerResponse handleDeleteConfig(http::ServerRequest& req);
  http::ServerResponse handleListConfigs(http::ServerRequest& req) const;

 private:
  void loadConfigs();
  Error saveConfig(const MCPServerConfig& config) const;

  std::shared_ptr<MCPRegistryService> registry_;
  mutable std::shared_mutex mu_;
  std::map<std::string, MCPServerConfig> configs_;
  std::string configDir_;
};

}  // namespace orvane::api
