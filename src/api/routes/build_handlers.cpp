// The plug-in build routes: build an agent's plug-in from a configuration, tell whether the
// builder's registry holds a plug-in for it, and build it again from the stored
// configuration. Builds answer when they have ended.
#include "agent/agent_builder.h"
#include "api/routes/build_handlers.h"
#include "api/utils.h"
#include "platform/os/fs.h"
#include "platform/text/json.h"

namespace orvane::api {

namespace {

// The agent id of the path names the plug-in file, so it must be a safe identifier.
std::optional<http::ServerResponse> refuseUnsafeAgentId(const std::string& id, std::string_view action) {
  if (fs::isSafeIdentifier(id)) return std::nullopt;
  return respondWithText(400, "Failed to " + std::string(action) + ": invalid agent id: " + json::quote(id));
}

// "Agent_" and the id, every character outside [A-Za-z0-9_] as "_": a name the builder's
// name rule accepts.
std::string defaultAgentName(const std::string& id) {
  std::string name = "Agent_" + id;
  for (char& c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return name;
}

}  // namespace

agent::AgentConfig buildConfigFromRequest(const std::string& agentId, const json::Json& config) {
  agent::AgentConfig c;
  c.AgentID = agentId;
  c.AgentType = getStringFromMap(config, "agent_type", "standard");
  c.Name = getStringFromMap(config, "agent_name", defaultAgentName(agentId));
  c.Model = getStringFromMap(config, "model", "gpt-4");
  c.Instruction = getStringFromMap(config, "instruction", "You are a helpful AI agent.");
  c.Description = getStringFromMap(config, "agent_description", "Generated agent");
  c.UseSearch = getBoolFromMap(config, "use_search", false);
  c.UseCodeExecution = getBoolFromMap(config, "use_code_execution", false);
  c.UseVertexSearch = getBoolFromMap(config, "use_vertex_search", false);
  c.VertexDatastoreID = getStringFromMap(config, "vertex_datastore_id", "");
  c.MaxIterations = getIntFromMap(config, "max_iterations", 10);
  c.BuildTarget = getStringFromMap(config, "build_target", "plugin");
  if (config.is_object()) c.ExtraParams = config.get<agent::AnyMap>();
  return c;
}

http::ServerResponse BuildRoutes::buildAgentHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  std::string templateId;
  json::Json config;
  if (readBody(req, {{"template_id", &templateId}, {"config", &config}})) return respondInvalidJSON();
  if (!config.is_null() && !config.is_object()) return respondInvalidJSON();
  if (auto bad = refuseUnsafeAgentId(id, "build agent plugin")) return *bad;

  auto built = agentBuilder_->BuildAgent(buildConfigFromRequest(id, config));
  if (!built.ok()) return respondWithFailure("building agent plugin", "build agent plugin", built.error());
  return respondWithJSON(200, json::Json{{"build_id", id}, {"message", "Agent plugin build started"}, {"plugin_path", *built}});
}

http::ServerResponse BuildRoutes::getAgentBuildStatusHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  if (auto bad = refuseUnsafeAgentId(id, "get agent build status")) return *bad;
  json::Json status{{"agent_id", id}};
  auto path = agentBuilder_->GetPluginPath(id);
  // A record without a plug-in path (one the synchronisation wrote) has nothing built.
  if (path.ok() && !path->empty()) {
    status["message"] = "Agent plugin built successfully";
    status["plugin_path"] = *path;
    status["progress"] = 100;
    status["status"] = "success";
  } else {
    status["message"] = "Agent plugin has not been built yet";
    status["progress"] = 0;
    status["status"] = "not_built";
  }
  return respondWithJSON(200, json::Json{{"build_status", std::move(status)}});
}

http::ServerResponse BuildRoutes::rebuildAgentHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  if (auto bad = refuseUnsafeAgentId(id, "rebuild agent plugin")) return *bad;
  if (auto err = agentBuilder_->RebuildAgent(id)) {
    return respondWithFailure("rebuilding agent plugin", "rebuild agent plugin", err);
  }
  return respondWithJSON(200, json::Json{{"build_id", id}, {"message", "Agent plugin rebuild started"}});
}

}  // namespace orvane::api
