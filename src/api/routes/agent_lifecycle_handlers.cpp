// The agent life-cycle routes: versions, backups and their restore, health checks and the
// analytics record, each a call of the enhanced agent manager.
//
// Path identifiers that become parts of file names (agent ids, versions, backup ids,
// periods) must be safe identifiers; anything else is answered 400 with the route's own
// failure text and nothing is written. The three list routes answer a bare JSON array, or
// null when there is nothing to list.
#include <optional>
#include <vector>

#include "agent/enhanced_agent_manager.h"
#include "api/routes/agent_lifecycle_handlers.h"
#include "api/utils.h"

namespace orvane::api {

namespace {

using agent::invalidIdentifier;

// The 400 answer of a route for the first identifier that cannot name a file, if any.
std::optional<http::ServerResponse> refuseIdentifiers(
    std::string_view action, std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  // The ids are checked in the order given and the first bad one ends the loop, so the answer
  // names a single identifier even when several are wrong. The views point at the caller's strings
  // and are used only during the call; the text of the answer is built as a new string.
  for (const auto& [what, id] : ids) {
    if (auto err = invalidIdentifier(what, id)) return respondWithText(400, "Failed to " + std::string(action) + ": " + err.message());
  }
  // An empty optional means that the handler may go on; a filled one is the finished answer, which
  // the handler must return at once.
  return std::nullopt;
}

// Shared by the three list routes. T needs an agent::toJson overload, and the records keep the
// order in which the manager returned them.
template <class T>
http::ServerResponse listReply(const std::vector<T>& records) {
  // A default-constructed JSON value is null, so this sends null; the array made on the next line
  // would go out as [] if the loop added nothing to it.
  if (records.empty()) return respondWithJSON(200, json::OrderedJson());
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& r : records) list.push_back(agent::toJson(r));
  return respondWithJSON(200, list);
}

// True when the body's first JSON value is an object holding `key` with a value other than null.
bool bodyHas(const http::ServerRequest& req, const char* key) {
  // This parses the raw body a second time, because a vector filled by readBody is empty both for
  // a missing key and for an empty list. With the key "tags", {"tags": []} gives true, while
  // {"tags": null}, {} and a body that is no object give false.
  auto value = json::parseFirst(req.body);
  if (!value.ok() || !value->is_object()) return false;
  auto it = value->find(key);
  return it != value->end() && !it->is_null();
}

}  // namespace

// The agent id comes from the path and is checked before the body is read, so a bad id gets its
// 400 even when the body is broken too. The version comes from the body and can be checked only
// after readBody has filled it. Both checks must stay ahead of the manager call, which is the step
// that writes.
http::ServerResponse AgentLifecycleRoutes::createAgentVersionHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "create agent version";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  std::string version, changeLog;
  std::vector<std::string> tags;
  if (readBody(req, {{"version", &version}, {"change_log", &changeLog}, {"tags", &tags}})) return respondInvalidJSON();
  if (auto refused = refuseIdentifiers(action, {{"version", version}})) return *refused;
  // Keeps "no tags given" apart from "no tags wanted": a missing or null "tags" passes an empty
  // optional to the manager, while "tags": [] passes an optional that holds an empty list. The
  // vector is moved from here and must not be read afterwards.
  std::optional<std::vector<std::string>> givenTags;
  if (bodyHas(req, "tags")) givenTags = std::move(tags);

  auto created = enhancedAgentManager_->CreateAgentVersion(agentId, version, changeLog, givenTags);
  if (!created.ok()) return respondWithFailure("creating agent version", action, created.error());
  return respondWithJSON(200, agent::toJson(*created));
}

// Reads no body; the agent id from the path is the whole input. An agent without versions is
// answered 200 with null through listReply, not as a failure.
http::ServerResponse AgentLifecycleRoutes::listAgentVersionsHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "list agent versions";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  auto versions = enhancedAgentManager_->ListAgentVersions(agentId);
  if (!versions.ok()) return respondWithFailure("listing agent versions", action, versions.error());
  return listReply(*versions);
}

http::ServerResponse AgentLifecycleRoutes::createAgentBackupHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "create agent backup";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  std::string description, type;
  if (readBody(req, {{"description", &description}, {"type", &type}})) return respondInvalidJSON();
  // A type that is still empty after the body was read becomes "manual", so an explicit "" in the
  // body has the same effect as leaving the key out.
  if (type.empty()) type = "manual";

  auto backup = enhancedAgentManager_->CreateAgentBackup(agentId, description, type);
  if (!backup.ok()) return respondWithFailure("creating agent backup", action, backup.error());
  return respondWithJSON(200, agent::toJson(*backup));
}

http::ServerResponse AgentLifecycleRoutes::listAgentBackupsHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "list agent backups";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  // The manager is asked only after the id has passed the check, as in the other handlers here; a
  // failed call and an empty list stay distinct, the first going to respondWithFailure and the
  // second to listReply.
  auto backups = enhancedAgentManager_->ListAgentBackups(agentId);
  if (!backups.ok()) return respondWithFailure("listing agent backups", action, backups.error());
  return listReply(*backups);
}

http::ServerResponse AgentLifecycleRoutes::restoreAgentFromBackupHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const std::string backupId = req.var("backupId");
  const char* action = "restore agent from backup";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  // Backup ids have a check of their own instead of the general identifier rule, so they can't go
  // through refuseIdentifiers. The text is put together here in the same form, so that both
  // refusals read alike to the client.
  if (auto err = agent::invalidBackupId(backupId)) return respondWithText(400, "Failed to " + std::string(action) + ": " + err.message());
  if (auto err = enhancedAgentManager_->RestoreAgentFromBackup(agentId, backupId)) {
    // The full failure answer is built first and only its status is changed to 404 for a backup of
    // another agent. The text stays the one respondWithFailure made, and other errors keep the
    // status it chose.
    auto failed = respondWithFailure("restoring agent from backup", action, err);
    // A backup restores only through its own agent's path.
    if (isError(err, agent::backupOfAnotherAgent())) failed.status = 404;
    return failed;
  }
  return respondWithJSON(200, json::Json{{"agent_id", agentId},
                                         {"backup_id", backupId},
                                         {"message", "Agent " + agentId + " restored from backup " + backupId},
                                         {"success", true}});
}

http::ServerResponse AgentLifecycleRoutes::performAgentHealthCheckHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "perform health check";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  // Each request runs a check through the manager and answers its result; the history route below
  // reads through a separate manager call and starts no check itself.
  auto health = enhancedAgentManager_->PerformHealthCheck(agentId);
  if (!health.ok()) return respondWithFailure("performing health check", action, health.error());
  return respondWithJSON(200, agent::toJson(*health));
}

http::ServerResponse AgentLifecycleRoutes::getAgentHealthHistoryHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const char* action = "get health history";
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}})) return *refused;
  auto history = enhancedAgentManager_->GetAgentHealthHistory(agentId);
  if (!history.ok()) return respondWithFailure("getting health history", action, history.error());
  return listReply(*history);
}

http::ServerResponse AgentLifecycleRoutes::generateAgentAnalyticsHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  const std::string period = req.var("period");
  const char* action = "generate analytics";
  // Both path values are checked in one call, agent id first: if both are bad, the answer names
  // the agent id and the period is not looked at.
  if (auto refused = refuseIdentifiers(action, {{"agent id", agentId}, {"period", period}})) return *refused;
  auto analytics = enhancedAgentManager_->GeneratePerformanceAnalytics(agentId, period);
  if (!analytics.ok()) return respondWithFailure("generating analytics", action, analytics.error());
  return respondWithJSON(200, agent::toJson(*analytics));
}

}  // namespace orvane::api
