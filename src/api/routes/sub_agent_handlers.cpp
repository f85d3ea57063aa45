// The sub-agent routes under "/api/v1/agents/{id}/sub-agents". Only the spawn does work: it
// hands the parent agent's session a spawn request as an inference and returns the answer.
// The server keeps no record of sub-agents; the other routes answer fixed replies.
#include <chrono>

#include "api/routes/sub_agent_handlers.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "zelvix/agent_inferencer.h"

namespace orvane::api {

// Checks run from the runtime to the body to the template, and nothing reaches the parent's
// session until all have passed. The 201 means that the runtime returned an answer; its text is
// passed on in "agent_response" without being inspected here.
http::ServerResponse SubAgentRoutes::spawnSubAgentHandler(http::ServerRequest& req) const {
  if (!agentInferencer_) return respondNoAgentInferencer();
  const std::string parentId = req.var("id");
  std::string templateName;
  json::Json config;
  // A null config is let through, so the body may leave it out or send null; an array, text or
  // number is refused as invalid JSON.
  if (readBody(req, {{"template", &templateName}, {"config", &config}}) || !(config.is_null() || config.is_object())) {
    return respondInvalidJSON();
  }
  // The comparison is exact, so "Python" is refused, and so is a missing template, which leaves
  // the name empty.
  if (templateName != "python" && templateName != "java") {
    return respondWithText(400, "Template must be 'python' or 'java'");
  }
  const json::Json spawn = {{"action", "spawn_sub_agent"}, {"config", config}, {"template", templateName}};
  // The session is derived from the path id alone: parent "7" gives "agent_7_session". The
  // parent's session must be running under this same name for the request to reach it.
  const std::string sessionId = "agent_" + parentId + "_session";
  zelvix::InferenceRequest request;
  // The spawn object travels as JSON text in the input, and its action is repeated in the
  // parameters.
  request.Input = json::write(spawn);
  request.SessionID = sessionId;
  request.Parameters = {{"action", "spawn_sub_agent"}};
  // The background context does not carry the request's own context, so the inference is not tied
  // to the caller's connection or deadline.
  auto response = agentInferencer_->ProcessInference(Context::background(), sessionId, request);
  // Built before the outcome is known, so the 503 and the 201 both echo the parent, template and
  // config.
  json::Json reply = {{"parent_id", parentId}, {"template", templateName}, {"config", config}};
  if (!response.ok()) {
    log::logf("Failed to send spawn request to parent agent {}: {}", parentId, response.error().message());
    reply["status"] = "error";
    reply["message"] = "Failed to communicate with parent agent: " + response.error().message();
    return respondWithJSON(503, reply);
  }
  reply["status"] = "success";
  reply["message"] = "Sub-agent spawn request processed by parent agent";
  reply["agent_response"] = response->Output;
  return respondWithJSON(201, reply);
}

// The list is an explicit empty array, so clients can iterate over it without a null check.
http::ServerResponse SubAgentRoutes::getSubAgentsHandler(http::ServerRequest& req) const {
  log::logf("Getting sub-agents for parent {}", req.var("id"));
  return respondWithJSON(200, json::Json{{"sub_agents", json::Json::array()}});
}

// Both ids go only to the log, so the reply is the same for an id that was never spawned.
http::ServerResponse SubAgentRoutes::terminateSubAgentHandler(http::ServerRequest& req) const {
  log::logf("Terminating sub-agent {} for parent {}", req.var("subId"), req.var("id"));
  return respondWithJSON(200, json::Json{{"message", "Sub-agent terminated successfully"}});
}

// The name is computed from the path, "3" giving "term_3"; no terminal is opened here.
http::ServerResponse SubAgentRoutes::getSubAgentTerminalHandler(http::ServerRequest& req) const {
  const std::string subId = req.var("subId");
  log::logf("Getting terminal for sub-agent {} of parent {}", subId, req.var("id"));
  return respondWithJSON(200, json::Json{{"terminal_session", "term_" + subId}});
}

// The body must be readable, but the command goes only to the log and may be empty.
http::ServerResponse SubAgentRoutes::sendSubAgentCommandHandler(http::ServerRequest& req) const {
  std::string command;
  if (readBody(req, {{"command", &command}})) return respondInvalidJSON();
  log::logf("Sending command '{}' to sub-agent {} of parent {}", command, req.var("subId"), req.var("id"));
  return respondWithJSON(200, json::Json{{"message", "Command sent successfully"}});
}

http::ServerResponse SubAgentRoutes::getSubAgentLogsHandler(http::ServerRequest& req) const {
  using std::chrono::minutes;
  const std::string subId = req.var("subId");
  // An absent or unreadable limit becomes 100, which is more than the five lines below and so
  // returns them all.
  const int64_t limit = parseInt64(req.query("limit")).value_or(100);
  const Time now = Time::now();
  // Each stamp counts back from the single time taken above, so the gaps stay exact: at 12:00,
  // at(60) gives 11:00 and at(25) gives 11:35.
  auto at = [&](int ago) { return "[" + formatRFC3339(now.add(-minutes(ago))) + "] "; };
  std::vector<std::string> lines = {
      at(60) + "Sub-agent " + subId + " started",
      at(50) + "Initializing " + subId + " environment",
      at(45) + "Sub-agent ready for commands",
      at(30) + "Processing task...",
      at(25) + "Task completed successfully",
  };
  // Clamping while still signed keeps a negative limit from turning into a huge size. It keeps
  // lines from the front, the oldest: 2 leaves the first two, 0 or -3 leaves an empty array.
  lines.resize(static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(lines.size()))));
  log::logf("Getting logs for sub-agent {} of parent {} (limit: {})", subId, req.var("id"), limit);
  return respondWithJSON(200, json::Json{{"logs", lines}});
}

}  // namespace orvane::api
