/*
 * Keeps connection records in one in-memory map and serves them over HTTP. Routes that name a
 * record first resolve the path's id and check its owner through `ownConnection`, then call a
 * service method, and the reply is built from the copy or result that method returned. The shared
 * mutex is held for one service call, not for a whole request, so a record can vanish between the
 * ownership check and the next step; the later methods therefore look the id up again and report
 * it when it is gone. The OAuth callback and the token route use no record.
 */
#include "api/ops/web_connections.h"

#include <cstdlib>
#include <mutex>

#include "api/utils.h"
#include "platform/core/log.h"

namespace orvane::api {

namespace {

// Added to a Unix time, so the unit must stay seconds: 86400 is 24 hours.
constexpr int64_t kAuthKitTokenLifetime = 86400;  // seconds

json::OrderedJson connectionReply(const WebConnection& c) {
  json::OrderedJson out;
  out["connection"] = toJson(c);
  return out;
}

// `action` completes the phrase "Failed to ...", so pass a bare verb phrase: "get connection" for
// a missing id 7 yields "Failed to get connection: connection not found: 7".
http::ServerResponse failure(int status, const std::string& action, const Error& err) {
  return respondWithText(status, "Failed to " + action + ": " + err.message());
}

// Empty text is not an error and leaves `out` as it was, which is how a time missing from a body
// keeps its default. Text that fails to parse also leaves `out` unchanged.
Error readTime(const std::string& text, Time& out) {
  if (text.empty()) return Error();
  auto t = parseRFC3339(text);
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

// A whole record from a request body: members the body leaves out stay empty.
Error readConnection(const http::ServerRequest& req, WebConnection& c) {
  // Times arrive as text and credentials as any JSON value, so they land in locals first and reach
  // the record only after their checks. On an error `c` may already be partly filled; callers must
  // discard it.
  std::string lastConnected, createdAt, updatedAt;
  json::Json credentials;
  if (auto err = readBody(req, {{"id", &c.id},
                                {"name", &c.name},
                                {"provider", &c.provider},
                                {"status", &c.status},
                                {"auth_type", &c.authType},
                                {"credentials", &credentials},
                                {"scopes", &c.scopes},
                                {"last_connected", &lastConnected},
                                {"created_at", &createdAt},
                                {"updated_at", &updatedAt},
                                {"owner_id", &c.ownerId}})) {
    return err;
  }
  // Null passes, which covers a body without credentials; an array, string or number is refused,
  // keeping the record's rule that credentials are an object or null.
  if (!credentials.is_null() && !credentials.is_object()) {
    return json::fieldTypeError(credentials, "credentials", "map[string]interface {}");
  }
  c.credentials = std::move(credentials);
  if (auto err = readTime(lastConnected, c.lastConnected)) return err;
  if (auto err = readTime(createdAt, c.createdAt)) return err;
  return readTime(updatedAt, c.updatedAt);
}

}  // namespace

// Single and list replies both pass through here, so a member added here becomes visible to
// clients in all of them. A time that was never set is still written, unlike empty scopes.
json::OrderedJson toJson(const WebConnection& c) {
  json::OrderedJson out;
  out["id"] = c.id;
  out["name"] = c.name;
  out["provider"] = c.provider;
  out["status"] = c.status;
  out["auth_type"] = c.authType;
  if (!c.scopes.empty()) out["scopes"] = c.scopes;
  out["last_connected"] = formatRFC3339Nano(c.lastConnected);
  out["created_at"] = formatRFC3339Nano(c.createdAt);
  out["updated_at"] = formatRFC3339Nano(c.updatedAt);
  out["owner_id"] = c.ownerId;
  return out;
}

std::string GUIOriginSetting(int guiPort) {
  if (const char* v = std::getenv("ORVANE_GUI_ORIGIN"); v && *v) return v;
  return "http://localhost:" + std::to_string(guiPort);
}

// The page is raw string pieces joined around `json::quote`, which supplies the surrounding quotes
// itself, so the template must add none: code abc becomes `code: "abc"`. The pieces use the plain
// raw-string delimiter, so a closing parenthesis followed by a double quote inside the page text
// would end the literal early. Without an opener window the script skips the message and still
// tries to close after 3 seconds.
std::string oauthCallbackPage(const std::string& code, const std::string& state, const std::string& guiOrigin) {
  // The wire writer's string literals are script literals too: quotes, backslashes and line
  // ends are escaped, and "<", ">", "&", U+2028 and U+2029 become \u escapes, so no value
  // can end the literal or the script element.
  return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Authorization Successful</title>
<style>
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; display: flex; justify-content: center; align-items: center; min-height: 100vh; margin: 0; background: #f5f5f5; }
.card { background: #fff; padding: 2rem 3rem; border-radius: 8px; box-shadow: 0 2px 10px rgba(0, 0, 0, 0.1); text-align: center; }
h1 { color: #2e7d32; margin-top: 0; }
button { margin-top: 1rem; padding: 0.5rem 1.5rem; border: none; border-radius: 4px; background: #1976d2; color: #fff; cursor: pointer; }
</style>
</head>
<body>
<div class="card">
<h1>Authorization Successful</h1>
<p>You have successfully authorized the application.</p>
<p>You can close this window now.</p>
<button id="close">Close Window</button>
</div>
<script>
(function () {
  var message = { type: "oauth_success", code: )" +
         json::quote(code) + ", state: " + json::quote(state) + R"( };
  if (window.opener) {
    window.opener.postMessage(message, )" +
         json::quote(guiOrigin) + R"();
  }
  document.getElementById("close").addEventListener("click", function () { window.close(); });
  setTimeout(function () { window.close(); }, 3000);
})();
</script>
</body>
</html>
)";
}

std::shared_ptr<WebConnectionsService> NewWebConnectionsService(std::string guiOrigin) {
  return std::make_shared<WebConnectionsService>(std::move(guiOrigin));
}

Result<WebConnection> WebConnectionsService::GetConnection(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return Error("connection not found: " + id);
  return it->second;
}

// Scans the whole map, so results come in string order of id ("10" before "2"). An owner without
// records gets an empty vector.
std::vector<WebConnection> WebConnectionsService::ListConnections(int64_t ownerId) const {
  std::shared_lock lock(mutex_);
  std::vector<WebConnection> out;
  for (const auto& [id, c] : connections_) {
    if (c.ownerId == ownerId) out.push_back(c);
  }
  return out;
}

// One clock reading sets both times, so they are equal on a new record. The other members, the id
// and `lastConnected` included, are stored as the caller gave them.
WebConnection WebConnectionsService::CreateConnection(WebConnection c) {
  std::unique_lock lock(mutex_);
  c.createdAt = c.updatedAt = Time::now();
  connections_[c.id] = c;
  return c;
}

// Replaces the whole record rather than merging: apart from `updatedAt`, whatever the argument
// holds is what remains, so the caller must carry over values meant to survive, such as
// `createdAt`.
Result<WebConnection> WebConnectionsService::UpdateConnection(WebConnection c) {
  std::unique_lock lock(mutex_);
  auto it = connections_.find(c.id);
  if (it == connections_.end()) return Error("connection not found: " + c.id);
  c.updatedAt = Time::now();
  it->second = c;
  return c;
}

Error WebConnectionsService::DeleteConnection(const std::string& id) {
  std::unique_lock lock(mutex_);
  // `erase` returns the number of entries removed, so the existence test and the removal are one
  // step under the lock.
  if (connections_.erase(id) == 0) return Error("connection not found: " + id);
  return Error();
}

Result<bool> WebConnectionsService::TestConnection(const std::string& id) {
  // Copied out so that the log call runs with no lock held.
  std::string provider;
  {
    std::shared_lock lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return Error("connection not found: " + id);
    provider = it->second.provider;
  }
  log::logf("Testing connection {} to {}", id, provider);
  // A shared lock cannot be upgraded, and asking for the exclusive one while still holding it
  // would deadlock; the block above releases it first. A delete may slip in between, hence the
  // second lookup.
  std::unique_lock lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return Error("connection not found: " + id);
  it->second.lastConnected = Time::now();
  it->second.status = "connected";
  return true;
}

// ---- routes ----

Result<WebConnection> WebConnectionsService::ownConnection(const http::ServerRequest& req,
                                                           http::ServerResponse& refusal) const {
  // `refusal` is filled only on failure: 404 for an unknown id, 403 for another owner's record.
  // Handlers send it as it stands and use the returned error only as the sign to stop.
  auto c = GetConnection(req.var("id"));
  if (!c.ok()) {
    refusal = failure(404, "get connection", c.error());
    return c.error();
  }
  if (c->ownerId != kRouteUser) {
    refusal = respondWithText(403, "Access denied");
    return Error("Access denied");
  }
  return c;
}

http::ServerResponse WebConnectionsService::handleListConnections(http::ServerRequest&) {
  // Starts as null and becomes an array at the first `push_back`, so a user with no connections
  // receives `"connections": null`, not an empty array.
  json::OrderedJson list = nullptr;
  for (const auto& c : ListConnections(kRouteUser)) list.push_back(toJson(c));
  json::OrderedJson out;
  out["connections"] = std::move(list);
  return respondWithJSON(200, out);
}

http::ServerResponse WebConnectionsService::handleCreateConnection(http::ServerRequest& req) {
  WebConnection c;
  if (auto err = readConnection(req, c)) return respondWithText(400, "Invalid request: " + err.message());
  // Set after the body is read, so an "owner_id" sent by the client is overridden.
  c.ownerId = kRouteUser;
  return respondWithJSON(201, connectionReply(CreateConnection(std::move(c))));
}

http::ServerResponse WebConnectionsService::handleGetConnection(http::ServerRequest& req) {
  http::ServerResponse refusal;
  auto c = ownConnection(req, refusal);
  if (!c.ok()) return refusal;
  return respondWithJSON(200, connectionReply(*c));
}

http::ServerResponse WebConnectionsService::handleUpdateConnection(http::ServerRequest& req) {
  http::ServerResponse refusal;
  auto stored = ownConnection(req, refusal);
  if (!stored.ok()) return refusal;
  WebConnection c;
  if (auto err = readConnection(req, c)) return respondWithText(400, "Invalid request: " + err.message());
  // These three come from the stored record whatever the body says: a body with id 9 sent to the
  // path of 7 still changes 7. Everything else comes from the body, so omitted credentials or
  // scopes are stored empty.
  c.id = stored->id;
  c.ownerId = stored->ownerId;
  c.createdAt = stored->createdAt;
  auto updated = UpdateConnection(std::move(c));
  // The ownership check has already found the record, so this happens only when another request
  // deleted it in between.
  if (!updated.ok()) return failure(500, "update connection", updated.error());
  return respondWithJSON(200, connectionReply(*updated));
}

http::ServerResponse WebConnectionsService::handleDeleteConnection(http::ServerRequest& req) {
  http::ServerResponse refusal;
  auto c = ownConnection(req, refusal);
  if (!c.ok()) return refusal;
  if (auto err = DeleteConnection(c->id)) return failure(500, "delete connection", err);
  return respondWithJSON(200, json::Json{{"message", "Connection deleted successfully"}});
}

http::ServerResponse WebConnectionsService::handleTestConnection(http::ServerRequest& req) {
  http::ServerResponse refusal;
  auto c = ownConnection(req, refusal);
  if (!c.ok()) return refusal;
  auto tested = TestConnection(c->id);
  if (!tested.ok()) return failure(500, "test connection", tested.error());
  return respondWithJSON(200, json::Json{{"success", *tested}, {"message", "Connection test successful"}});
}

http::ServerResponse WebConnectionsService::handleOAuthCallback(http::ServerRequest& req) {
  const std::string code = req.query("code"), state = req.query("state"), error = req.query("error");
  // Tested before the code, because a provider that refuses authorisation redirects with an error
  // and no code; the client then sees the real reason instead of "Missing authorization code".
  if (!error.empty()) return respondWithText(400, "OAuth error: " + error);
  if (code.empty()) return respondWithText(400, "Missing authorization code");
  // The state is quoted so that it cannot break the log line; the code is never logged.
  log::logf("OAuth callback received with state: {}", json::quote(state));
  http::ServerResponse res;
  res.status = 200;
  res.setHeader("Content-Type", "text/html");
  res.body = oauthCallbackPage(code, state, guiOrigin_);
  return res;
}

http::ServerResponse WebConnectionsService::handleAuthKitToken(http::ServerRequest& req) {
  std::string identity, identityType;
  // The error is held rather than returned at once, so that the 400 reply also gets the
  // cross-origin headers set at the end.
  Error err = readBody(req, {{"identity", &identity}, {"identityType", &identityType}});
  http::ServerResponse res;
  if (err) {
    res = respondWithText(400, "Invalid request body");
  } else {
    // Absent and empty members are treated alike: a body of `{}` yields identity "user_default" of
    // type "user".
    if (identity.empty()) identity = "user_default";
    if (identityType.empty()) identityType = "user";
    // One reading of the clock for the token and both times: the lifetime is exact.
    const int64_t now = Time::now().unix();
    // With the clock at 1000 and identity "bob", the token is "authkit_1000_bob", "createdAt" is
    // 1000 and "expiresAt" is 87400.
    res = respondWithJSON(200, json::Json{{"token", "authkit_" + std::to_string(now) + "_" + identity},
                                          {"identity", identity},
                                          {"identityType", identityType},
                                          {"expiresAt", now + kAuthKitTokenLifetime},
                                          {"createdAt", now}});
    log::logf("Generated AuthKit token for identity: {} (type: {})", identity, identityType);
  }
  res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  return res;
}

}  // namespace orvane::api
