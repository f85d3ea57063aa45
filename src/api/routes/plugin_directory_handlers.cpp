// The plug-in directory routes: every shared object of the plug-ins folder, and the import
// of a plug-in file under an agent id and version, which also stores an agent record so that
// the imported agent shows in the agent lists.
#include "api/routes/plugin_directory_handlers.h"
#include "api/utils.h"
#include "database/simple_domain_db.h"
#include "platform/core/log.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/loader/plugin_files.h"

namespace orvane::api {

namespace {

constexpr const char* kImportedImageURL = "https://placehold.co/400x400?text=Plugin";
constexpr int64_t kDefaultOwner = 1;

// The record as the log shows it, every member with its name.
std::string describe(const database::SimpleAgent& a) {
  return fmt::format(
      "{{ID:{} Name:{} Collection:{} ImageURL:{} Status:{} Capabilities:{} TokenID:{} ContractAddr:{} OwnerID:{} "
      "CreatedAt:{}}}",
      a.ID, a.Name, a.Collection, a.ImageURL, a.Status, json::dump(json::Json(a.Capabilities)), a.TokenID,
      a.ContractAddr, a.OwnerID, formatRFC3339Nano(a.CreatedAt));
}

}  // namespace

http::ServerResponse PluginDirectoryRoutes::discoverAllPluginsHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  auto plugins = agentInferencer_->DiscoverAllPlugins(req.context);
  if (!plugins.ok()) {
    log::logf("Error discovering all plugins: {}", plugins.error().message());
    return respondWithText(500, "Failed to discover plugins");
  }
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& p : *plugins) list.push_back(zelvix::toJson(p));
  json::OrderedJson out;
  out["plugins"] = std::move(list);
  return respondWithJSON(200, out);
}

http::ServerResponse PluginDirectoryRoutes::importPluginHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  auto body = json::parseFirst(req.body);
  zelvix::ImportPluginRequest request;
  if (!body.ok() || zelvix::fromJson(*body, request)) return respondInvalidJSON();
  if (request.FilePath.empty() || request.AgentID.empty() || request.Version.empty()) {
    return respondWithText(400, "filePath, agentId, and version are required");
  }
  // Both become part of the target file's path.
  if (auto err = zelvix::checkAgentFileParts(request.AgentID, request.Version)) {
    return respondWithText(400, "Failed to import plugin: " + err.message());
  }
  if (auto err = agentInferencer_->ImportPlugin(req.context, request)) {
    return respondWithFailure("importing plugin", "import plugin", err);
  }

  // Imported agents belong to the default owner, like every record these routes make.
  log::logLine("Warning: No user ID found in context for import, using default owner ID");
  log::logf("Creating agent record for imported plugin: {}", request.AgentID);
  database::SimpleAgent agent;
  agent.Name = request.AgentID;
  agent.Collection = "Imported Plugins";
  agent.ImageURL = kImportedImageURL;
  agent.Status = "active";
  agent.Capabilities = {"plugin_execution"};
  agent.TokenID = "0";
  agent.ContractAddr = "0x000...";
  agent.OwnerID = kDefaultOwner;
  log::logf("Agent struct created: {}", describe(agent));
  // The file is in place either way; a record that cannot be stored is only logged.
  if (!agentRepo_) {
    log::logLine("ERROR: Failed to create agent record for imported plugin: no agent repository");
  } else if (auto err = agentRepo_->CreateAgent(Context::background(), agent)) {
    log::logf("ERROR: Failed to create agent record for imported plugin: {}", err.message());
  } else {
    log::logf("SUCCESS: Created agent record for imported plugin: {} (ID: {})", request.AgentID, agent.ID);
  }
  json::Json out = {{"status", "success"},
                    {"message", "Plugin imported successfully"},
                    {"agentId", request.AgentID},
                    {"version", request.Version}};
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
