// The MCP catalogue: servers read from the README of the public reference-servers
// collection, kept in memory, refreshed every hour or on request, and its routes under
// "/api/v1/mcp".
//
// The catalogue entry is the common record of the MCP services: the installation and the
// process lifecycle change an entry's status and configuration through `updateServer`,
// under this service's write lock (taken after their own lock). Readers always get copies.
//
// Settings (read at construction): ORVANE_MCP_README_URL (the raw README's address),
// ORVANE_MCP_REPOSITORY_URL (the collection's own repository, the address of every
// reference entry) and ORVANE_MCP_CODE_HOST (the code host whose addresses give
// third-party entries their package names).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/router.h"
#include "platform/text/json.h"

namespace orvane::api {

// One catalogue entry.
struct MCPServer {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Type;      // "python" or "typescript"
  std::string Category;  // "web", "file", "data", "ai", "system", "security", "cloud", "social", "general"
  std::string Repository;
  std::string InstallCommand;
  std::string RunCommand;
  std::string Status;  // "available", "installed" or "running"
  std::string Version;
  std::optional<std::vector<std::string>> Dependencies;
  std::optional<std::map<std::string, std::string>> Configuration;
  std::optional<std::vector<std::string>> Tags;
  double Rating = 0;
  int64_t Downloads = 0;
  Time LastUpdated;
  std::optional<int64_t> OwnerID;
  Time CreatedAt;
  Time UpdatedAt;

  json::OrderedJson toJson() const;
};

struct MCPServerFilter {
  std::string Category{};
  std::string Type{};
  std::string Status{};
  std::string Search{};
  std::vector<std::string> Tags{};
};

// Where the catalogue comes from.
struct MCPCatalogueSettings {
  std::string readmeURL;
  std::string repositoryURL;
  std::string codeHost;
  static MCPCatalogueSettings fromEnvironment();
};

// The README parser (stateless).
namespace mcp_catalogue {
std::string extractSection(std::string_view doc, std::string_view start, std::string_view end);
std::string generateServerID(std::string_view name);
std::string detectServerType(std::string_view name, std::string_view description);
std::string categorizeServer(std::string_view name, std::string_view description);
std::optional<std::vector<std::string>> extractTags(std::string_view description);
void setServerCommands(MCPServer& s);
void setThirdPartyCommands(MCPServer& s, std::string_view codeHost);
std::vector<MCPServer> parseReferenceServers(std::string_view doc, std::string_view repositoryURL);
std::vector<MCPServer> parseThirdPartyServers(std::string_view doc, std::string_view codeHost);
std::vector<MCPServer> parseServersFromReadme(std::string_view doc, const MCPCatalogueSettings& settings);
}  // namespace mcp_catalogue

class MCPRegistryService {
 public:
  explicit MCPRegistryService(MCPCatalogueSettings settings = MCPCatalogueSettings::fromEnvironment(),
                              std::chrono::nanoseconds syncInterval = std::chrono::hours(1));
  ~MCPRegistryService();  // ends the hourly task
  MCPRegistryService(const MCPRegistryService&) = delete;
  MCPRegistryService& operator=(const MCPRegistryService&) = delete;

  // One sync; on success the hourly task starts (ending with `ctx`).
  Error Start(const Context& ctx);
  Error SyncWithGitHub(const Context& ctx);
  Result<std::string> fetchGitHubReadme(const Context& ctx) const;

  std::vector<MCPServer> GetServers(const MCPServerFilter& filter) const;
  Result<MCPServer> GetServerByID(const std::string& id) const;
  Error ClearDemoData();
  Time lastSync() const;

  // Runs `change` on the table's own entry under the write lock; false when the id is gone.
  bool updateServer(const std::string& id, const std::function<void(MCPServer&)>& change);

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse GetServersHandler(http::ServerRequest& req) const;
  http::ServerResponse GetServerHandler(http::ServerRequest& req) const;
  http::ServerResponse SyncServersHandler(http::ServerRequest& req);

 private:
  void periodicSync(Context ctx);

  const MCPCatalogueSettings settings_;
  const std::chrono::nanoseconds syncInterval_;
  mutable std::shared_mutex mu_;
  std::map<std::string, MCPServer> servers_;
  Time lastSync_;

  std::mutex taskMu_;
  Context::CancelFunc stopTask_;
  std::thread task_;
};

// Times in the MCP records' JSON form.
inline std::string mcpTime(const Time& t) { return formatRFC3339Nano(t); }

// A list of the MCP records: null when it was never set.
template <class T>
json::OrderedJson listOrNull(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& e : *v) out.push_back(e);
  return out;
}

}  // namespace orvane::api
