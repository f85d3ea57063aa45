/*
 * Keeps target records and their live connections in two tables keyed by the same id, and answers
 * the HTTP routes that work on them. Handlers read the body into a fresh record, call the service
 * methods and turn the result into a reply; records go out only through the masking step. Table
 * access happens under one shared mutex, which is not recursive, so a method holding it must not
 * call another that locks. A target has to be connected before operations can run on it, and
 * connecting, disconnecting and closing also keep the record's status in step.
 */
#include "api/targets/target_service.h"

#include <mutex>

#include "api/targets/secrets.h"
#include "api/utils.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

std::shared_ptr<TargetSystemService> NewTargetSystemService(std::shared_ptr<ConnectionSecurityManager> security) {
  return std::make_shared<TargetSystemService>(std::move(security));
}

// Stores one copy and returns another, so the caller can read the result after the lock is gone.
// The three times are set here, whatever the caller filled in.
TargetSystem TargetSystemService::CreateTarget(TargetSystem t) {
  std::unique_lock lock(mu_);
  if (t.id.empty()) t.id = id::newUUID();
  const Time now = Time::now();
  t.createdAt = t.updatedAt = t.lastActivity = now;
  if (t.status.empty()) t.status = "disconnected";
  // A body that leaves out config or connectionInfo arrives here as null; storing {} instead means
  // a created record answers with an object.
  if (t.config.is_null()) t.config = json::Json::object();
  if (t.connectionInfo.is_null()) t.connectionInfo = json::Json::object();
  targets_[t.id] = std::make_shared<TargetSystem>(t);
  return t;
}

// The copy is made while the shared lock is still held, so callers never see a record that is half
// changed by a connect or disconnect.
Result<TargetSystem> TargetSystemService::GetTarget(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return Error("target not found: " + id);
  return *it->second;
}

// Copies the owner's records in ascending id order, because the table is a std::map. No match
// gives an empty list, not an error.
std::vector<TargetSystem> TargetSystemService::ListTargets(int64_t ownerId) const {
  std::shared_lock lock(mu_);
  std::vector<TargetSystem> out;
  for (const auto& [id, t] : targets_) {
    if (t->ownerId == ownerId) out.push_back(*t);
  }
  return out;
}

Result<TargetSystem> TargetSystemService::UpdateTarget(TargetSystem t) {
  std::unique_lock lock(mu_);
  auto it = targets_.find(t.id);
  if (it == targets_.end()) return Error("target not found: " + t.id);
  // The creation time comes from the stored record, so an update cannot change it; the rest of the
  // record, status included, is taken from the argument.
  t.createdAt = it->second->createdAt;
  t.updatedAt = Time::now();
  // The table gets a new object instead of a write into the old one, so code that still holds the
  // old pointer keeps an unchanged record.
  it->second = std::make_shared<TargetSystem>(t);
  return t;
}

// An unknown id is no error. The disconnect result is ignored, so a connection that fails to close
// does not keep the record alive.
void TargetSystemService::DeleteTarget(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(id); it != connections_.end()) {
    (void)it->second->Disconnect(Context::background());
    connections_.erase(it);
  }
  targets_.erase(id);
}

Error TargetSystemService::ConnectTarget(const Context& ctx, const std::string& id) {
  // The empty session id selects the plain connection; the level is used only when a session wraps
  // the connection.
  return ConnectTargetWithSecurity(ctx, id, "", "basic");
}

// The exclusive lock is held through Connect, so two callers cannot open connections for the same
// id at once, but other calls on this service wait until the attempt ends.
Error TargetSystemService::ConnectTargetWithSecurity(const Context& ctx, const std::string& id,
                                                     const std::string& sessionId, const std::string& level) {
  std::unique_lock lock(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return Error("target not found: " + id);
  auto& target = it->second;
  // Already connected counts as success and keeps the existing connection, even if this call names
  // another session or level. An entry that is no longer connected falls through and is replaced
  // below.
  if (auto c = connections_.find(id); c != connections_.end() && c->second->IsConnected()) return {};
  auto conn = createConnection(target);
  if (!conn.ok()) {
    target->status = "error";
    return Error::wrap("failed to create connection", conn.error());
  }
  target->status = "connecting";
  target->lastActivity = Time::now();
  if (auto err = (*conn)->Connect(ctx)) {
    target->status = "error";
    return Error::wrap("failed to connect", err);
  }
  // The table is written only after Connect succeeded, so a failed attempt adds no entry. With a
  // session id the already open connection is wrapped, and later operations go through the
  // wrapper.
  connections_[id] = sessionId.empty() ? *conn : NewSecureTargetSystemConnection(*conn, security_, sessionId, level);
  target->status = "connected";
  target->lastActivity = Time::now();
  return {};
}

Error TargetSystemService::DisconnectTarget(const Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return Error("target not found: " + id);
  auto c = connections_.find(id);
  // Without a connection there is nothing to close, but the status is still reset, so a record
  // left at "error" by a failed connect becomes "disconnected".
  if (c == connections_.end()) {
    it->second->status = "disconnected";
    return {};
  }
  // On failure the entry and the status stay as they were, so the caller can try again. Erasing
  // first would lose the only table reference to the connection.
  if (auto err = c->second->Disconnect(ctx)) return Error::wrap("failed to disconnect", err);
  connections_.erase(c);
  it->second->status = "disconnected";
  it->second->lastActivity = Time::now();
  return {};
}

// Takes its own shared pointers under a short lock and runs the operation without it. A slow
// operation therefore does not block the tables, and the connection object survives even if
// another call erases its entry meanwhile.
Result<json::Json> TargetSystemService::ExecuteOperation(const Context& ctx, const std::string& id,
                                                         const std::string& operation, const json::Json& params) {
  std::shared_ptr<TargetSystemConnection> conn;
  std::shared_ptr<TargetSystem> target;
  {
    std::shared_lock lock(mu_);
    if (auto c = connections_.find(id); c != connections_.end()) conn = c->second;
    if (auto t = targets_.find(id); t != targets_.end()) target = t->second;
  }
  if (!conn || !conn->IsConnected()) return Error("target not connected: " + id);
  if (target) {
    // A shared lock cannot be upgraded, so the first one is released in its own block before this
    // exclusive one is taken for the write.
    std::unique_lock lock(mu_);
    target->lastActivity = Time::now();
  }
  return conn->Execute(ctx, operation, params);
}

Result<json::Json> TargetSystemService::GetTargetStatus(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return Error("target not found: " + id);
  const auto& t = *it->second;
  json::Json status = {{"id", t.id},
                       {"name", t.name},
                       {"type", t.type},
                       {"status", t.status},
                       {"lastActivity", formatRFC3339Nano(t.lastActivity)},
                       {"activeAgents", t.activeAgents}};
  if (auto c = connections_.find(id); c != connections_.end() && c->second->IsConnected()) {
    // Held in a named variable because items() refers to the object it iterates over; calling it
    // on the temporary result would leave the loop with a dangling reference.
    const json::Json own = c->second->GetStatus();
    // The connection's own values win: if it reports a "status" key, that value replaces the one
    // from the record.
    for (auto& [key, value] : own.items()) status[key] = value;
  }
  return status;
}

// Empties both tables without looking at owner or kind. Connections are closed before they are
// dropped, and close errors are ignored so that one failure does not stop the rest.
void TargetSystemService::ClearDemoData() {
  std::unique_lock lock(mu_);
  for (auto& [id, conn] : connections_) {
    if (conn->IsConnected()) (void)conn->Disconnect(Context::background());
  }
  connections_.clear();
  targets_.clear();
  log::logLine("All target system demo data cleared");
}

// The entries are cleared after the loop, since erasing inside it would invalidate the iterator. A
// second call finds an empty table and does nothing.
void TargetSystemService::CloseConnections() {
  std::unique_lock lock(mu_);
  for (auto& [id, conn] : connections_) {
    if (conn->IsConnected()) (void)conn->Disconnect(Context::background());
    if (auto it = targets_.find(id); it != targets_.end()) it->second->status = "disconnected";
  }
  connections_.clear();
}

// ---- routes ----

namespace {

// The record as the routes answer it: config and connectionInfo without their secrets.
json::OrderedJson maskedJson(TargetSystem t) {
  // The record was passed by value, so removing secrets here changes only this copy and not the
  // one in the table.
  t.config = withoutSecrets(std::move(t.config));
  t.connectionInfo = withoutSecrets(std::move(t.connectionInfo));
  return toJson(t);
}

http::ServerResponse respondWithTarget(int status, TargetSystem t) { return respondWithJSON(status, maskedJson(std::move(t))); }

Error readTime(const std::string& text, Time& out) {
  // An absent time is no error and leaves the output untouched; only text that is present has to
  // parse.
  if (text.empty()) return {};
  auto t = parseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

// Whether the body names `key` with a value other than null (lists that a request leaves out
// stay null, lists it names stay lists, also when empty).
bool namedInBody(const http::ServerRequest& req, const char* key) {
  // The body is parsed a second time because the lists read by readBody look the same for a
  // missing member and an empty one. {"permissions": []} gives true, while {} and {"permissions":
  // null} give false.
  auto whole = json::parseFirst(req.body);
  return whole.ok() && whole->is_object() && whole->contains(key) && !(*whole)[key].is_null();
}

// A request body as a new record: members the body does not name stay empty.
Error readTarget(const http::ServerRequest& req, TargetSystem& t) {
  // Lists, times and JSON members are read into locals first, since each needs a further check or
  // conversion before it may enter the record. On an error the record can be partly filled, and
  // the callers drop it.
  std::vector<std::string> caps, perms, access;
  std::string lastActivity, createdAt, updatedAt;
  json::Json config, info;
  if (auto err = readBody(req, {{"id", &t.id},
                                {"name", &t.name},
                                {"type", &t.type},
                                {"description", &t.description},
                                {"status", &t.status},
                                {"capabilities", &caps},
                                {"permissions", &perms},
                                {"security", &t.security},
                                {"connectionMethod", &t.connectionMethod},
                                {"dataAccess", &access},
                                {"lastActivity", &lastActivity},
                                {"activeAgents", &t.activeAgents},
                                {"ownerId", &t.ownerId},
                                {"createdAt", &createdAt},
                                {"updatedAt", &updatedAt},
                                {"config", &config},
                                {"connectionInfo", &info}})) {
    return err;
  }
  // Both members are read as free JSON, so their kind is checked here: null and objects pass,
  // while a value such as "config": [1] is refused with the usual field type error.
  for (auto [key, value] : {std::pair{"config", &config}, std::pair{"connectionInfo", &info}}) {
    if (!value->is_null() && !value->is_object()) return json::fieldTypeError(*value, key, "map[string]interface {}");
  }
  t.config = std::move(config);
  t.connectionInfo = std::move(info);
  // Times are checked even where the service later overwrites them, so a malformed createdAt makes
  // a create request fail with 400.
  if (auto err = readTime(lastActivity, t.lastActivity)) return err;
  if (auto err = readTime(createdAt, t.createdAt)) return err;
  if (auto err = readTime(updatedAt, t.updatedAt)) return err;
  if (namedInBody(req, "capabilities")) t.capabilities = std::move(caps);
  if (namedInBody(req, "permissions")) t.permissions = std::move(perms);
  if (namedInBody(req, "dataAccess")) t.dataAccess = std::move(access);
  return {};
}

http::ServerResponse noContent() {
  http::ServerResponse res;
  res.status = 204;
  return res;
}

// The prefix and the cause are joined as they are, so an unknown id "x" in getHandler reads
// "Target not found: target not found: x".
http::ServerResponse failure(int status, const std::string& prefix, const Error& err) {
  return respondWithText(status, prefix + ": " + err.message());
}

}  // namespace

http::ServerResponse TargetSystemService::listHandler(http::ServerRequest&) {
  auto list = ListTargets(1);
  // Starts as null and becomes an array on the first push_back, so an owner without records gets
  // "targets": null, not an empty list.
  json::OrderedJson targets = nullptr;
  for (const auto& t : list) targets.push_back(maskedJson(t));
  json::OrderedJson out;
  out["targets"] = std::move(targets);
  return respondWithJSON(200, out);
}

http::ServerResponse TargetSystemService::createHandler(http::ServerRequest& req) {
  TargetSystem t;
  if (auto err = readTarget(req, t)) return failure(400, "Invalid request", err);
  // Overrides any ownerId in the body with the same owner that listHandler asks for, so the new
  // record shows up in the list.
  t.ownerId = 1;
  return respondWithTarget(201, CreateTarget(std::move(t)));
}

http::ServerResponse TargetSystemService::getHandler(http::ServerRequest& req) {
  auto t = GetTarget(req.vars["id"]);
  if (!t.ok()) return failure(404, "Target not found", t.error());
  return respondWithTarget(200, *t);
}

http::ServerResponse TargetSystemService::updateHandler(http::ServerRequest& req) {
  TargetSystem t;
  if (auto err = readTarget(req, t)) return failure(400, "Invalid request", err);
  // The id in the path decides which record is updated; an id in the body is ignored.
  t.id = req.vars["id"];
  t.ownerId = 1;
  // Replies leave out secrets, so a record that a client fetched, edited and sent back lacks them.
  // The stored values are brought in before the update replaces them. An unknown id is not handled
  // here, because UpdateTarget reports it.
  if (auto stored = GetTarget(t.id); stored.ok()) {
    keepSecrets(stored->config, t.config);
    keepSecrets(stored->connectionInfo, t.connectionInfo);
  }
  auto updated = UpdateTarget(std::move(t));
  if (!updated.ok()) return failure(500, "Failed to update target", updated.error());
  return respondWithTarget(200, *updated);
}

http::ServerResponse TargetSystemService::deleteHandler(http::ServerRequest& req) {
  DeleteTarget(req.vars["id"]);
  return noContent();
}

http::ServerResponse TargetSystemService::connectHandler(http::ServerRequest& req) {
  if (auto err = ConnectTarget(req.context, req.vars["id"])) return failure(500, "Failed to connect", err);
  return respondWithJSON(200, json::Json{{"status", "connected"}});
}

http::ServerResponse TargetSystemService::disconnectHandler(http::ServerRequest& req) {
  if (auto err = DisconnectTarget(req.context, req.vars["id"])) return failure(500, "Failed to disconnect", err);
  return respondWithJSON(200, json::Json{{"status", "disconnected"}});
}

// Tries a connection of its own, built from a copy of the record. It never enters the table and no
// lock is held while connecting, so the live connection and the stored status stay as they are.
http::ServerResponse TargetSystemService::testHandler(http::ServerRequest& req) {
  auto t = GetTarget(req.vars["id"]);
  if (!t.ok()) return failure(404, "Target not found", t.error());
  auto conn = createConnection(std::make_shared<const TargetSystem>(*t));
  if (!conn.ok()) return failure(500, "Failed to create connection", conn.error());
  if (auto err = (*conn)->Connect(req.context)) {
    // A refused connection is the result of the test and not a failure of the request, hence
    // status 200 with success false.
    return respondWithJSON(200, json::Json{{"success", false}, {"error", err.message()}});
  }
  (void)(*conn)->Disconnect(req.context);
  return respondWithJSON(200, json::Json{{"success", true}});
}

http::ServerResponse TargetSystemService::executeHandler(http::ServerRequest& req) {
  std::string operation;
  json::Json params;
  if (auto err = readBody(req, {{"operation", &operation}, {"params", &params}})) {
    return failure(400, "Invalid request", err);
  }
  // Left-out params stay null and are passed on as null; any other kind than an object is refused
  // before the operation runs.
  if (!params.is_null() && !params.is_object()) {
    return failure(400, "Invalid request", json::fieldTypeError(params, "params", "map[string]interface {}"));
  }
  auto r = ExecuteOperation(req.context, req.vars["id"], operation, params);
  if (!r.ok()) return failure(500, "Failed to execute operation", r.error());
  return respondWithJSON(200, json::Json{{"result", std::move(*r)}});
}

http::ServerResponse TargetSystemService::statusHandler(http::ServerRequest& req) {
  auto s = GetTargetStatus(req.vars["id"]);
  if (!s.ok()) return failure(500, "Failed to get status", s.error());
  return respondWithJSON(200, *s);
}

http::ServerResponse TargetSystemService::createSecurityHandler(http::ServerRequest& req) {
  int64_t userId = 0;
  std::vector<std::string> perms;
  json::Json constraints;
  if (auto err = readBody(req, {{"userId", &userId}, {"permissions", &perms}, {"constraints", &constraints}})) {
    return failure(400, "Invalid request", err);
  }
  if (!constraints.is_null() && !constraints.is_object()) {
    return failure(400, "Invalid request", json::fieldTypeError(constraints, "constraints", "map[string]interface {}"));
  }
  // Keeps "not named" apart from "named but empty": without the member the manager gets no value,
  // with [] it gets an empty list. The reply makes the same distinction with null and [].
  std::optional<std::vector<std::string>> permissions;
  if (namedInBody(req, "permissions")) permissions = std::move(perms);
  if (auto t = GetTarget(req.vars["id"]); !t.ok()) return failure(404, "Target not found", t.error());
  auto c = security_->CreateSecurityContext(userId, std::move(permissions), std::move(constraints));
  if (!c.ok()) return failure(500, "Failed to create security context", c.error());
  return respondWithJSON(200, json::Json{{"sessionId", c->sessionId},
                                         {"expiresAt", formatRFC3339Nano(c->expiresAt)},
                                         {"permissions", c->permissions ? json::Json(*c->permissions) : json::Json(nullptr)}});
}

http::ServerResponse TargetSystemService::revokeSecurityHandler(http::ServerRequest& req) {
  // The reply is 204 without a check whether such a session existed.
  security_->RevokeSession(req.vars["sessionId"]);
  return noContent();
}

}  // namespace orvane::api::targets
