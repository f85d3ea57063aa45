/*
 * Turns HTTP requests into calls on one shared inferencer and its answers into JSON. A request
 * first passes the key check; its handler then reads the body or the query, sets a deadline for
 * the call, and answers 400 for unreadable input and 500 for the inferencer's errors. The terminal
 * stream differs: after the upgrade a thread of its own sends output while callbacks take input,
 * and closing joins that thread. The auth provider must be set before RegisterHandlers, because
 * registered routes keep the one they were given.
 */
#include "zelvix/http_api/agent_http_api.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/http/websocket.h"
#include "platform/text/json.h"

namespace orvane::zelvix {

namespace {

using namespace std::chrono_literals;

constexpr auto kShortCall = 10s;
constexpr auto kActivateCall = 30s;
constexpr auto kInferenceCall = 60s;
// Bounds the write of one incoming stream message, not the life of the stream.
constexpr auto kTerminalInputWrite = 5s;

// The space is part of the prefix, and case counts: "Bearer abc" leaves "abc", while "bearer abc"
// is refused.
constexpr std::string_view kBearer = "Bearer ";
// The context key of the authenticated user id; its value type is private to this file, so
// no other value of a context can pose as it.
const std::string kUserIDKey = "zelvix.userID";
struct UserID {
  std::string id;
};

http::ServerResponse text(int status, const std::string& message) { return http::plainTextReply(status, message); }
http::ServerResponse methodNotAllowed() { return text(405, "Method not allowed"); }
http::ServerResponse failed(const Error& err) { return text(500, err.message()); }

http::ServerResponse jsonReply(const Json& value) {
  http::ServerResponse res;
  res.setHeader("Content-Type", "application/json");
  res.body = json::reply(value);
  return res;
}
http::ServerResponse jsonReply(const OrderedJson& value) {
  http::ServerResponse res;
  res.setHeader("Content-Type", "application/json");
  res.body = json::reply(value);
  return res;
}

// A deadline for one inferencer call, below the request's own context; released on return.
class CallContext {
 public:
  CallContext(const Context& parent, Context::Clock::duration d) {
    auto [ctx, cancel] = Context::withTimeout(parent, d);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~CallContext() { cancel_(); }
  // A copy would share the cancel function, and the first of the two to go would end the other's
  // call.
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  // Lets a handler pass the guard wherever a context is expected; the reference is good only while
  // the guard lives.
  operator const Context&() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
};

// The first JSON value of the body, read as a record of `type` by `read` (the reader's
// rules: unknown members ignored, null leaves a field as it is, a member of the wrong kind
// is an error).
template <class F>
Error readBody(const http::ServerRequest& req, const char* type, F&& read) {
  auto value = json::parseFirst(req.body);
  // Malformed JSON returns before `read` is called, so the caller's variables are untouched.
  if (!value.ok()) return value.error();
  // Refers into `value`, so `read` must copy what it wants to keep beyond this call.
  const Json& body = *value;
  return readRecord(body, type, [&] { return read(body); });
}

// A free-form object member that may be absent (absent or null: none).
Error readOptionalMap(const Json& body, const char* key, std::optional<AnyMap>& out) {
  // Read into a local first, so that `out` stays as it was when the member is of the wrong kind.
  AnyMap map;
  if (auto err = json::readField(body, key, map)) return err;
  // An absent member, null and {} all leave `map` empty, so the body is looked at again:
  // {"config": {}} gives an empty map, {"config": null} gives none.
  auto it = body.find(key);
  if (it != body.end() && !it->is_null()) out = std::move(map);
  return {};
}

// A missing query parameter's refusal, or none.
std::optional<http::ServerResponse> requireQuery(const http::ServerRequest& req, const char* name, std::string& out) {
  out = req.query(name);
  // An empty value counts as missing: "?sessionId=" is answered 400 just like no parameter at all.
  if (out.empty()) return text(400, std::string("Missing ") + name + " parameter");
  return std::nullopt;
}

}  // namespace

// ---- authentication ----

void APIKeyAuthProvider::AddAPIKey(const std::string& key, const std::string& userId) {
  std::unique_lock lock(mu_);
  // The map holds the key's digest, not its text. Adding a key again replaces its user.
  apiKeys_[crypto::sha256(key)] = userId;
}

// Hashes as AddAPIKey does to find the entry; an unknown key removes nothing. Requests that have
// already passed the check are not affected.
void APIKeyAuthProvider::RemoveAPIKey(const std::string& key) {
  std::unique_lock lock(mu_);
  apiKeys_.erase(crypto::sha256(key));
}

// Turns the header's key into a digest and looks for its user among the stored digests. Hashing is
// done before the lock is taken, and the shared lock lets several requests compare at once while
// adding and removing wait.
Result<std::string> APIKeyAuthProvider::Authenticate(const http::ServerRequest& req) {
  const std::string header = req.header("Authorization");
  if (header.empty()) return Error("missing Authorization header");
  // A header shorter than the prefix compares as different and does not throw, so the substr below
  // always starts within the text.
  if (header.compare(0, kBearer.size(), kBearer) != 0) return Error("invalid Authorization header format");
  // Everything after the prefix is the key, untrimmed: a second space after "Bearer" becomes part
  // of it and changes the digest.
  const std::string digest = crypto::sha256(std::string_view(header).substr(kBearer.size()));
  // Every entry is compared, all the way: the time taken does not depend on the key.
  std::shared_lock lock(mu_);
  // Points into the map, so it is good only under the lock; the return copies the name before the
  // lock is released.
  const std::string* user = nullptr;
  for (const auto& [keyDigest, userId] : apiKeys_) {
    if (crypto::constantTimeEqual(keyDigest, digest)) user = &userId;
  }
  if (!user) return Error("invalid API key");
  return *user;
}

// Lets each authenticated user use every path and method; finer rules come from another provider
// given to SetAuthProvider.
Error APIKeyAuthProvider::Authorize(const std::string&, const std::string&, const std::string&) { return {}; }

// The handler holds its own share of the provider, so it keeps working after this middleware
// object is replaced or destroyed.
http::Handler AuthMiddleware::Middleware(http::Handler next) const {
  return [provider = provider_, next = std::move(next)](http::ServerRequest& req) {
    // This exact path needs no key. RegisterHandlers adds no such route, so all of its routes are
    // checked.
    if (req.path == "/status") return next(req);
    auto user = provider->Authenticate(req);
    if (!user.ok()) return text(401, "Authentication failed: " + user.error().message());
    // 401 means that the user is not known, 403 that the known user may not do this.
    if (auto err = provider->Authorize(*user, req.path, req.method)) {
      return text(403, "Authorization failed: " + err.message());
    }
    // Must come before `next`: the handlers derive their call contexts from the request's, and
    // that is how the user id reaches the inferencer.
    req.context = Context::withValue(req.context, kUserIDKey, UserID{*user});
    return next(req);
  };
}

// Gives nothing for a context that never passed the check. The pointer form of any_cast returns
// null for a missing value or another type, where the other form would throw.
std::optional<std::string> authenticatedUser(const Context& ctx) {
  std::any v = ctx.value(kUserIDKey);
  if (auto* user = std::any_cast<UserID>(&v)) return user->id;
  return std::nullopt;
}

// ---- the API ----

AgentHTTPAPI::AgentHTTPAPI(std::shared_ptr<AgentInferencer> inferencer)
    : inferencer_(std::move(inferencer)),
      authMiddleware_(std::make_shared<AuthMiddleware>(std::make_shared<APIKeyAuthProvider>())) {}

// Builds the API with a provider that knows at most one key, taken from the process's environment.
// Without that setting no key exists, and each checked request is answered 401 until a key is
// added or the provider replaced.
std::shared_ptr<AgentHTTPAPI> NewAgentHTTPAPI(std::shared_ptr<AgentInferencer> inferencer) {
  auto api = std::make_shared<AgentHTTPAPI>(std::move(inferencer));
  auto provider = std::make_shared<APIKeyAuthProvider>();
  // getenv gives null for an unset variable; an empty one is passed over too, so that the empty
  // text never becomes a key.
  if (const char* key = std::getenv(kAgentAPIKeySetting); key && *key) provider->AddAPIKey(key, kAgentAPIKeyUser);
  api->SetAuthProvider(std::move(provider));
  return api;
}

// Affects only routes registered afterwards, since those already registered hold the former
// provider.
void AgentHTTPAPI::SetAuthProvider(std::shared_ptr<AuthProvider> provider) {
  authMiddleware_ = std::make_shared<AuthMiddleware>(std::move(provider));
}

// The registered handlers keep a bare `this`, so the API object must outlive the router and the
// connections it serves.
void AgentHTTPAPI::RegisterHandlers(http::Router& mux) const {
  using Member = http::ServerResponse (AgentHTTPAPI::*)(http::ServerRequest&) const;
  const std::pair<const char*, Member> routes[] = {
      {"/v1/agents", &AgentHTTPAPI::handleAgents},
      {"/v1/agents/activate", &AgentHTTPAPI::handleActivate},
      {"/v1/agents/deactivate", &AgentHTTPAPI::handleDeactivate},
      {"/v1/inference", &AgentHTTPAPI::handleInference},
      {"/v1/schema", &AgentHTTPAPI::handleSchema},
      {"/v1/capabilities", &AgentHTTPAPI::handleCapabilities},
      {"/v1/memory", &AgentHTTPAPI::handleMemory},
      {"/v1/tee", &AgentHTTPAPI::handleTEE},
      {"/v1/terminal/create", &AgentHTTPAPI::handleTerminalCreate},
      {"/v1/terminal/resize", &AgentHTTPAPI::handleTerminalResize},
      {"/v1/terminal/write", &AgentHTTPAPI::handleTerminalWrite},
      {"/v1/terminal/read", &AgentHTTPAPI::handleTerminalRead},
      {"/v1/terminal/close", &AgentHTTPAPI::handleTerminalClose},
  };
  // Agent calls may wait (loading, starting, inference, shells): they run on worker threads,
  // after the key check on the I/O thread.
  for (const auto& [path, member] : routes) {
    // The key check wraps the blocking handler and not the reverse, so a refused request never
    // takes up a worker. `member` is copied into the lambda because the loop variable is gone by
    // the time a request comes.
    mux.handle(path, authMiddleware_->Middleware(
                         http::blocking([this, member = member](http::ServerRequest& req) { return (this->*member)(req); })));
  }
  // The upgrade itself is quick; the stream's callbacks run on workers.
  mux.handle("/v1/terminal/ws", authMiddleware_->Middleware(
                                    [this](http::ServerRequest& req) { return handleTerminalWebSocket(req); }));
}

http::ServerResponse AgentHTTPAPI::handleAgents(http::ServerRequest& req) const {
  if (req.method != "GET") return methodNotAllowed();
  CallContext ctx(req.context, kShortCall);
  auto agents = inferencer_->ListAvailableAgents(ctx);
  if (!agents.ok()) return failed(agents.error());
  // No agent file gives null, not an empty list.
  return jsonReply(Json{{"agents", agents->empty() ? Json() : Json(*agents)}});
}

// The locals start empty, and a null member leaves them so; judging an empty agent or session id
// is left to the inferencer.
http::ServerResponse AgentHTTPAPI::handleActivate(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string agentId, version, sessionId;
  std::optional<AnyMap> config;
  if (auto err = readBody(req, "zelvix.activateRequest", [&](const Json& b) -> Error {
        // Reading stops at the first member of the wrong kind, and its error becomes the text of
        // the 400 answer.
        if (auto e = json::readField(b, "agentId", agentId)) return e;
        if (auto e = json::readField(b, "version", version)) return e;
        if (auto e = json::readField(b, "sessionId", sessionId)) return e;
        return readOptionalMap(b, "config", config);
      })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kActivateCall);
  if (auto err = inferencer_->ActivateAgent(ctx, agentId, version, sessionId, config)) return failed(err);
  // Echoes the ids of the request; nothing is read back from the inferencer.
  return jsonReply(Json{{"status", "activated"}, {"agentId", agentId}, {"sessionId", sessionId}});
}

http::ServerResponse AgentHTTPAPI::handleDeactivate(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string sessionId;
  if (auto err = readBody(req, "zelvix.deactivateRequest",
                          [&](const Json& b) { return json::readField(b, "sessionId", sessionId); })) {
    return text(400, err.message());
  }
  // The deadline is set after the body has been read, so parsing takes nothing from the call's 10
  // seconds.
  CallContext ctx(req.context, kShortCall);
  if (auto err = inferencer_->DeactivateAgent(ctx, sessionId)) return failed(err);
  return jsonReply(Json{{"status", "deactivated"}, {"sessionId", sessionId}});
}

http::ServerResponse AgentHTTPAPI::handleInference(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  InferenceRequest request;  // the body's members are the request's own
  auto body = json::parseFirst(req.body);
  if (!body.ok()) return text(400, body.error().message());
  // The record has a reader of its own, so readBody is not used; both failures still give 400.
  if (auto err = fromJson(*body, request)) return text(400, err.message());
  // Copied before the move: the order in which arguments are evaluated is not fixed, so naming
  // request.SessionID next to std::move(request) could read a string already moved from.
  const std::string sessionId = request.SessionID;
  CallContext ctx(req.context, kInferenceCall);
  auto response = inferencer_->ProcessInference(ctx, sessionId, std::move(request));
  if (!response.ok()) return failed(response.error());
  return jsonReply(toJson(*response));
}

http::ServerResponse AgentHTTPAPI::handleSchema(http::ServerRequest& req) const {
  // The method is judged before the parameter: a POST without sessionId gets 405 here, where
  // handleMemory would answer 400.
  if (req.method != "GET") return methodNotAllowed();
  std::string sessionId;
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  CallContext ctx(req.context, kShortCall);
  auto schema = inferencer_->GetAgentSchema(ctx, sessionId);
  if (!schema.ok()) return failed(schema.error());
  return jsonReply(toJson(*schema));
}

http::ServerResponse AgentHTTPAPI::handleCapabilities(http::ServerRequest& req) const {
  if (req.method != "GET") return methodNotAllowed();
  std::string sessionId;
  // The value inside is the finished 400 answer; `sessionId` is filled only as a side effect of
  // the same call.
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  CallContext ctx(req.context, kShortCall);
  auto caps = inferencer_->GetAgentCapabilities(ctx, sessionId);
  if (!caps.ok()) return failed(caps.error());
  return jsonReply(toJson(*caps));
}

// The parameters come before the method here.
http::ServerResponse AgentHTTPAPI::handleMemory(http::ServerRequest& req) const {
  // Both parameters are needed for either method: a DELETE without `key` gets 400, with both it
  // gets 405.
  std::string sessionId, key;
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  if (auto refusal = requireQuery(req, "key", key)) return *refusal;
  if (req.method == "GET") {
    CallContext ctx(req.context, kShortCall);
    auto value = inferencer_->GetAgentMemory(ctx, sessionId, key);
    if (!value.ok()) return failed(value.error());
    return jsonReply(Json{{"key", key}, {"value", *value}});
  }
  if (req.method != "POST") return methodNotAllowed();
  // Starts as null, and {"value": null} leaves it so: null is then passed on as the value to
  // store.
  Json value;
  if (auto err = readBody(req, "zelvix.memoryRequest", [&](const Json& b) { return json::readField(b, "value", value); })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kShortCall);
  if (auto err = inferencer_->SetAgentMemory(ctx, sessionId, key, value)) return failed(err);
  return jsonReply(Json{{"status", "success"}, {"key", key}});
}

http::ServerResponse AgentHTTPAPI::handleTEE(http::ServerRequest& req) const {
  if (req.method != "GET") return methodNotAllowed();
  std::string sessionId;
  // The information is that of the environment behind one session, so there is no answer without a
  // session id.
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  CallContext ctx(req.context, kShortCall);
  auto info = inferencer_->GetTEEInfo(ctx, sessionId);
  if (!info.ok()) return failed(info.error());
  return jsonReply(Json(*info));
}

http::ServerResponse AgentHTTPAPI::handleTerminalCreate(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string sessionId;
  // A null size stays 0 and is passed on as 0; no range is checked at this level, here or in the
  // resize handler.
  int rows = 0, cols = 0;
  if (auto err = readBody(req, "zelvix.createTerminalRequest", [&](const Json& b) -> Error {
        if (auto e = json::readField(b, "sessionId", sessionId)) return e;
        if (auto e = json::readField(b, "rows", rows)) return e;
        return json::readField(b, "cols", cols);
      })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kShortCall);
  auto id = inferencer_->CreateTerminal(ctx, sessionId, rows, cols);
  if (!id.ok()) return failed(id.error());
  // `rows` and `cols` are the sizes asked for, not read back from the terminal; the id is the one
  // that later terminal calls must name.
  return jsonReply(Json{{"terminalId", *id}, {"sessionId", sessionId}, {"rows", rows}, {"cols", cols}});
}

http::ServerResponse AgentHTTPAPI::handleTerminalResize(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string sessionId, terminalId;
  int rows = 0, cols = 0;
  if (auto err = readBody(req, "zelvix.resizeTerminalRequest", [&](const Json& b) -> Error {
        if (auto e = json::readField(b, "sessionId", sessionId)) return e;
        if (auto e = json::readField(b, "terminalId", terminalId)) return e;
        if (auto e = json::readField(b, "rows", rows)) return e;
        return json::readField(b, "cols", cols);
      })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kShortCall);
  // Both ids go along: the session finds the agent, the terminal id the shell within it.
  if (auto err = inferencer_->ResizeTerminal(ctx, sessionId, terminalId, rows, cols)) return failed(err);
  return jsonReply(Json{{"status", "resized"}, {"terminalId", terminalId}, {"rows", rows}, {"cols", cols}});
}

http::ServerResponse AgentHTTPAPI::handleTerminalWrite(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string sessionId, terminalId, data;
  if (auto err = readBody(req, "zelvix.writeTerminalRequest", [&](const Json& b) -> Error {
        if (auto e = json::readField(b, "sessionId", sessionId)) return e;
        if (auto e = json::readField(b, "terminalId", terminalId)) return e;
        return json::readField(b, "data", data);
      })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kShortCall);
  // The data goes on unchanged and nothing is appended, so a client that wants a line executed
  // must send the line end itself.
  if (auto err = inferencer_->WriteToTerminal(ctx, sessionId, terminalId, data)) return failed(err);
  return jsonReply(Json{{"status", "written"}, {"terminalId", terminalId}});
}

http::ServerResponse AgentHTTPAPI::handleTerminalRead(http::ServerRequest& req) const {
  if (req.method != "GET") return methodNotAllowed();
  std::string sessionId, terminalId;
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  // Checked after sessionId, so a request lacking both names only sessionId in its answer.
  if (auto refusal = requireQuery(req, "terminalId", terminalId)) return *refusal;
  CallContext ctx(req.context, kShortCall);
  auto data = inferencer_->ReadFromTerminal(ctx, sessionId, terminalId);
  if (!data.ok()) return failed(data.error());
  // The wire writer puts U+FFFD for every byte that is not valid UTF-8.
  return jsonReply(Json{{"terminalId", terminalId}, {"data", *data}});
}

http::ServerResponse AgentHTTPAPI::handleTerminalClose(http::ServerRequest& req) const {
  if (req.method != "POST") return methodNotAllowed();
  std::string sessionId, terminalId;
  if (auto err = readBody(req, "zelvix.closeTerminalRequest", [&](const Json& b) -> Error {
        if (auto e = json::readField(b, "sessionId", sessionId)) return e;
        return json::readField(b, "terminalId", terminalId);
      })) {
    return text(400, err.message());
  }
  CallContext ctx(req.context, kShortCall);
  // Only the inferencer is told; an open stream on this terminal is not touched here and ends by
  // its own rules.
  if (auto err = inferencer_->CloseTerminal(ctx, sessionId, terminalId)) return failed(err);
  return jsonReply(Json{{"status", "closed"}, {"terminalId", terminalId}});
}

// ---- the terminal stream ----

Result<std::shared_ptr<ChunkChannel>> AgentHTTPAPI::getTerminalOutputChannel(const Context& ctx,
                                                                             const std::string& sessionId,
                                                                             const std::string& terminalId) const {
  // Goes from the session to its plugin, from there to the terminal manager and to the terminal's
  // channel; the first step that fails gives the error.
  auto plugin = inferencer_->SessionPlugin(ctx, sessionId);
  if (!plugin.ok()) return plugin.error();
  TerminalManager* terminals = (*plugin)->terminalManager();
  // A null manager marks an agent without terminals and must be caught before the call below.
  if (!terminals) return Error("agent does not support terminal operations");
  return terminals->GetTerminalOutput(terminalId);
}

namespace {

// One terminal stream: the output task sends each chunk of the terminal's channel as a text
// message until a send fails, the channel closes or the stream ends.
struct TerminalStream {
  std::string sessionId, terminalId;
  bool streaming = false;  // set once the output task runs (callbacks run one at a time)
  // Starts as a function that does nothing, so end() also works for a stream whose output never
  // began; calling an empty std::function would throw.
  Context::CancelFunc stop = [] {};
  std::thread output;

  // To be called at most once per stream: assigning over a thread that is still joinable ends the
  // whole program.
  void startOutput(http::WebSocket& ws, std::shared_ptr<ChunkChannel> channel) {
    // Derived from the connection's context, so the task ends with the connection as well as
    // through `stop`.
    auto [ctx, cancel] = Context::withCancel(ws.context());
    stop = std::move(cancel);
    streaming = true;
    // The thread captures its own shares of the socket and the channel and a copy of the context,
    // but nothing of this record, so it never races with the callbacks over the fields.
    output = std::thread([socket = ws.shared_from_this(), channel = std::move(channel), ctx = ctx] {
      while (!ctx.done()) {
        auto chunk = channel->receive(ctx);
        // No chunk means that the channel closed or the context ended. The second test drops a
        // chunk that arrived just as the stream was ending.
        if (!chunk || ctx.done()) return;
        // A failed send ends the output only; input is still accepted until the connection closes.
        if (auto err = socket->sendText(std::move(*chunk))) {
          log::logLine("Failed to write terminal output to WebSocket: " + err.message());
          return;
        }
      }
    });
  }
  // The order matters: joining before `stop` could wait for terminal output that never comes. The
  // joinable test covers a stream that never started and a second call. It must run before the
  // record is destroyed, since destroying a joinable thread ends the program.
  void end() {
    stop();
    if (output.joinable()) output.join();
  }
};

}  // namespace

// The parameters are checked before the upgrade, while a plain 400 answer is still possible. After
// it, onOpen starts the output, onMessage feeds the terminal and onClose stops and joins.
http::ServerResponse AgentHTTPAPI::handleTerminalWebSocket(http::ServerRequest& req) const {
  std::string sessionId, terminalId;
  if (auto refusal = requireQuery(req, "sessionId", sessionId)) return *refusal;
  if (auto refusal = requireQuery(req, "terminalId", terminalId)) return *refusal;

  // Shared by the three callbacks, so it lives as long as the last of them.
  auto stream = std::make_shared<TerminalStream>();
  stream->sessionId = sessionId;
  stream->terminalId = terminalId;
  http::WebSocketHandler handler;
  handler.blocking = true;  // terminal writes and the channel's look-up may wait
  handler.onOpen = [this, stream](http::WebSocket& ws) {
    log::logLine("WebSocket connection established for terminal " + stream->terminalId + " (session " +
                 stream->sessionId + ")");
    // The connection's context stands for the request's once it has switched.
    auto channel = getTerminalOutputChannel(ws.context(), stream->sessionId, stream->terminalId);
    // No HTTP status can be sent any more, so the reason goes out as a text message before the
    // close. `streaming` stays false: later messages are ignored and onClose logs nothing.
    if (!channel.ok()) {
      log::logLine("Failed to get terminal output channel: " + channel.error().message());
      (void)ws.sendText("Error: " + channel.error().message());
      ws.close();
      return;
    }
    stream->startOutput(ws, std::move(*channel));
  };
  // Every message, text or binary, is the terminal's input; a failed write ends nothing.
  handler.onMessage = [inferencer = inferencer_, stream](http::WebSocket&, http::WebSocketMessage msg) {
    if (!stream->streaming) return;
    // Based on the background context, so a write under way is not cut off when the connection
    // ends; the 5 seconds bound it instead.
    CallContext ctx(Context::background(), kTerminalInputWrite);
    if (auto err = inferencer->WriteToTerminal(ctx, stream->sessionId, stream->terminalId, msg.data)) {
      log::logLine("Failed to write to terminal: " + err.message());
    }
  };
  handler.onClose = [stream](http::WebSocket&, const http::WebSocketClose& close) {
    if (stream->streaming) log::logLine("Failed to read from WebSocket: " + close.error.message());
    // Runs for failed streams too, where it has nothing to join. It waits for the output thread,
    // which is another reason for the callbacks to run on workers.
    stream->end();
  };
  // A browser page of another origin is refused the upgrade. The response is returned either way,
  // as it carries the switch or the refusal to the client.
  auto upgrade = http::acceptWebSocket(req, std::move(handler), {.checkOrigin = http::sameOriginOnly()});
  if (upgrade.error) log::logLine("Failed to upgrade WebSocket connection: " + upgrade.error.message());
  return upgrade.response;
}

}  // namespace orvane::zelvix
