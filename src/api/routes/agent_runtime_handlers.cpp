// The agent-runtime routes under "/api/v1/zid/agents": a thin layer over the agent
// inferencer. Each handler reads its input, calls one inferencer operation and encodes its
// result; the server keeps no session state of its own. The request's context goes to the
// inferencer, so an inference stops when its client goes away.
#include "api/routes/agent_runtime_handlers.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/loader/plugin_files.h"

namespace orvane::api {

// As in the other handlers here, the inferencer is tested before any input is read, because the
// routes may be built without one. A failed listing is logged with its cause, while the client
// gets only the fixed text.
http::ServerResponse AgentRuntimeRoutes::discoverAgentsHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  auto agents = agentInferencer_->ListAvailableAgents(req.context);
  if (!agents.ok()) {
    log::logf("Error discovering agents: {}", agents.error().message());
    return respondWithText(500, "Failed to discover agents");
  }
  // No agent file gives null, not an empty list.
  json::Json out = {{"agents", agents->empty() ? json::Json() : json::Json(*agents)}};
  return respondWithJSON(200, out);
}

http::ServerResponse AgentRuntimeRoutes::activateAgentHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string agentId, version, sessionId;
  json::Json config;
  // Two kinds of bad input share one answer: a body that readBody rejects, and a "config" that is
  // neither null nor an object, such as a list or a string. A config left out keeps its initial
  // null and passes.
  if (readBody(req, {{"agentId", &agentId}, {"version", &version}, {"sessionId", &sessionId}, {"config", &config}}) ||
      !(config.is_null() || config.is_object())) {
    return respondInvalidJSON();
  }
  // Both become part of a plug-in file's path.
  if (auto err = zelvix::checkAgentFileParts(agentId, version)) {
    return respondWithText(400, "Failed to activate agent: " + err.message());
  }
  // Stays empty for a missing or null config, while an empty object gives a filled optional with
  // an empty map, so the inferencer can tell the two apart.
  std::optional<zelvix::AnyMap> agentConfig;
  if (config.is_object()) agentConfig = config.get<zelvix::AnyMap>();
  // The session id is taken from the client's body, not made here, and is repeated in the answer.
  // The later session routes pass such an id back to the inferencer to name the session.
  if (auto err = agentInferencer_->ActivateAgent(req.context, agentId, version, sessionId, agentConfig)) {
    return respondWithFailure("activating agent", "activate agent", err);
  }
  json::Json out = {{"status", "success"},
                    {"message", "Agent activated successfully"},
                    {"agentId", agentId},
                    {"sessionId", sessionId}};
  return respondWithJSON(200, out);
}

http::ServerResponse AgentRuntimeRoutes::deactivateAgentHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId;
  if (readBody(req, {{"sessionId", &sessionId}})) return respondInvalidJSON();
  // The inferencer returns an error value that tests true on failure, so reaching the answer below
  // means that it reported none.
  if (auto err = agentInferencer_->DeactivateAgent(req.context, sessionId)) {
    return respondWithFailure("deactivating agent", "deactivate agent", err);
  }
  json::Json out = {{"status", "success"}, {"message", "Agent deactivated successfully"}, {"sessionId", sessionId}};
  return respondWithJSON(200, out);
}

http::ServerResponse AgentRuntimeRoutes::getAgentCapabilitiesHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string sessionId = req.query("sessionId");
  // This route takes its input from the query string, not from a body. A blank session id is
  // refused here, before the inferencer is asked.
  if (sessionId.empty()) return respondWithText(400, "sessionId parameter is required");
  auto caps = agentInferencer_->GetAgentCapabilities(req.context, sessionId);
  if (!caps.ok()) return respondWithFailure("getting agent capabilities", "get agent capabilities", caps.error());
  return respondWithJSON(200, zelvix::toJson(*caps));
}

http::ServerResponse AgentRuntimeRoutes::getAgentSchemaHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string sessionId = req.query("sessionId");
  if (sessionId.empty()) return respondWithText(400, "sessionId parameter is required");
  // Follows the same path as the capabilities route, with its own inferencer call and failure
  // text; a change to the session check in one belongs in both.
  auto schema = agentInferencer_->GetAgentSchema(req.context, sessionId);
  if (!schema.ok()) return respondWithFailure("getting agent schema", "get agent schema", schema.error());
  return respondWithJSON(200, zelvix::toJson(*schema));
}

http::ServerResponse AgentRuntimeRoutes::processInferenceHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  auto body = json::parseFirst(req.body);
  zelvix::InferenceRequest request;
  // The order of the two tests matters: the body may be dereferenced only when parsing succeeded,
  // and the short circuit ensures that. fromJson tests true on failure, so a body of valid JSON
  // with the wrong shape gets the same answer as broken JSON.
  if (!body.ok() || zelvix::fromJson(*body, request)) return respondInvalidJSON();
  // The id is copied out first because the next call passes it next to the moved request. Passing
  // request.SessionID directly could read a string that has already been moved from, as the order
  // in which arguments are evaluated is not fixed.
  const std::string sessionId = request.SessionID;
  auto response = agentInferencer_->ProcessInference(req.context, sessionId, std::move(request));
  if (!response.ok()) return respondWithFailure("processing inference", "process inference", response.error());
  return respondWithJSON(200, zelvix::toJson(*response));
}

http::ServerResponse AgentRuntimeRoutes::setAgentMemoryHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  std::string sessionId, key;
  // Held as plain JSON, so a client may store a number, a list or an object as well as a string;
  // the value goes to the inferencer without a check of its type.
  json::Json value;
  if (readBody(req, {{"sessionId", &sessionId}, {"key", &key}, {"value", &value}})) return respondInvalidJSON();
  if (auto err = agentInferencer_->SetAgentMemory(req.context, sessionId, key, value)) {
    return respondWithFailure("setting agent memory", "set agent memory", err);
  }
  json::Json out = {{"status", "success"}, {"message", "Memory set successfully"}};
  return respondWithJSON(200, out);
}

http::ServerResponse AgentRuntimeRoutes::getAgentMemoryHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string sessionId = req.query("sessionId");
  const std::string key = req.query("key");
  // Both parameters are needed, and one message covers either being blank, so the client is not
  // told which one it was.
  if (sessionId.empty() || key.empty()) return respondWithText(400, "sessionId and key parameters are required");
  auto value = agentInferencer_->GetAgentMemory(req.context, sessionId, key);
  if (!value.ok()) return respondWithFailure("getting agent memory", "get agent memory", value.error());
  // The stored value is wrapped under "value", which keeps the answer an object even when the
  // value itself is a number, a list or null.
  json::Json out = {{"value", *value}};
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
