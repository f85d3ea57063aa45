// The status channel "/api/v1/ws" and the desktop shell's channel
// "/api/v1/desktop/secure-ws". Both read one JSON object per message (null counts as an
// object without members) and answer by its "type"; anything that is not a JSON object ends
// the connection. Neither pushes anything beyond its answers.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/accounts/auth_service.h"
#include "api/routes/websocket_handlers.h"
#include "api/security/origin_policy.h"
#include "api/utils.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/http/websocket.h"

namespace orvane::api {

namespace {

// Desktop mode: the process runs inside the desktop shell.
bool electronMode() {
  const char* v = std::getenv("ELECTRON_MODE");
  return v && std::string_view(v) == "true";
}

std::string nowUTC() { return formatRFC3339Nano(Time::nowUTC()); }

// What a status-channel client may leave unread before it is closed. The channel sends only
// its greeting and one pong (under 100 bytes) per ping, so a client that reads its answers
// never comes near this; one that never reads is closed here instead of holding megabytes.
constexpr size_t kStatusQueueBytes = 64 * 1024;

// A message as a JSON object; nothing when it is not one (null reads as an empty object).
std::optional<json::Json> readObject(const http::WebSocketMessage& msg) {
  auto v = json::parseFirst(msg.data);
  if (!v.ok()) return std::nullopt;
  if (v->is_null()) return json::Json::object();
  if (!v->is_object()) return std::nullopt;
  return *v;
}

// The text "type" of a message, or nothing when it is missing or not text.
std::optional<std::string> typeOf(const json::Json& msg) {
  auto it = msg.find("type");
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The "type" of a message read as a JSON object, with the object; a message that is not a
// JSON object closes the connection, and one without a text "type" gives nothing.
std::optional<std::pair<std::string, json::Json>> typedMessage(http::WebSocket& socket,
                                                               const http::WebSocketMessage& msg) {
  auto object = readObject(msg);
  if (!object) {
    socket.close(http::closeCode::unsupportedData);
    return std::nullopt;
  }
  auto type = typeOf(*object);
  if (!type) return std::nullopt;
  return std::make_pair(*type, std::move(*object));
}

// Sends an answer; one that cannot be sent is logged ("Failed to send <what>: ...") and
// ends the connection.
void answer(http::WebSocket& socket, const json::Json& message, std::string_view what) {
  if (auto err = socket.sendText(json::write(message))) {
    log::logf("Failed to send {}: {}", what, err.message());
    socket.close();
  }
}

// A close by the peer with another code than "going away" or "abnormal closure".
bool unexpectedClose(const http::WebSocketClose& close) {
  return close.byPeer && close.code != http::closeCode::goingAway && close.code != http::closeCode::abnormal;
}

}  // namespace

std::vector<std::string> guiOrigins(std::initializer_list<int> ports) {
  std::vector<std::string> out;
  for (int port : ports) {
    for (auto& origin : loopbackOrigins(port)) out.push_back(std::move(origin));
  }
  return out;
}

http::ServerResponse ChannelRoutes::mainWebSocketHandler(http::ServerRequest& req) const {
  const bool electron = electronMode();
  http::WebSocketOptions options;
  if (electron) {
    // The GUI's pages: the desktop shell's, and the loopback origins of the ports in use.
    options.checkOrigin = originPolicy_.webSocketCheck(false);
  } else {
    options.checkOrigin = http::anyOrigin();
  }
  options.maxQueuedBytes = kStatusQueueBytes;

  auto connID = std::make_shared<std::string>();
  http::WebSocketHandler ws;
  ws.onOpen = [this, electron, connID](http::WebSocket& socket) {
    *connID = id::timeId("conn");
    {
      std::unique_lock lock(wsConnectionsMutex_);
      wsConnections_[*connID] = socket.shared_from_this();
    }
    log::logf("WebSocket connection established: {} (Electron mode: {})", *connID, electron);
    json::Json greeting = {{"id", *connID},
                           {"mode", {{"cloud", !electron}, {"electron", electron}}},
                           {"timestamp", nowUTC()},
                           {"type", "connection_established"}};
    if (auto err = socket.sendText(json::write(greeting))) {
      log::logf("Failed to send initial message: {}", err.message());
      socket.close();
    }
  };
  ws.onMessage = [](http::WebSocket& socket, http::WebSocketMessage msg) {
    // Once an answer could not be sent the connection is closing: what the client sends
    // meanwhile is read and dropped.
    if (!socket.isOpen()) return;
    auto typed = typedMessage(socket, msg);
    if (!typed) return;
    const auto& [type, object] = *typed;
    if (type == "ping") {
      answer(socket, {{"timestamp", nowUTC()}, {"type", "pong"}}, "pong");
    } else if (type == "subscribe") {
      log::logf("WebSocket subscription request: {}", json::dump(object));
    } else {
      log::logf("Unknown WebSocket message type: {}", type);
    }
  };
  ws.onClose = [this, connID](http::WebSocket&, const http::WebSocketClose& close) {
    if (unexpectedClose(close)) log::logf("WebSocket error: {}", close.error.message());
    std::unique_lock lock(wsConnectionsMutex_);
    wsConnections_.erase(*connID);
  };

  auto upgrade = http::acceptWebSocket(req, std::move(ws), std::move(options));
  if (upgrade.error) log::logf("Failed to upgrade WebSocket connection: {}", upgrade.error.message());
  return std::move(upgrade.response);
}

http::ServerResponse ChannelRoutes::desktopSecureWebSocketHandler(http::ServerRequest& req) const {
  if (!electronMode()) return respondWithText(403, "Desktop secure WebSocket only available in Electron mode");
  auto origins = guiOrigins({kGUIDevServerPort});
  origins.insert(origins.begin(), "file://");
  http::WebSocketOptions options;
  options.checkOrigin = http::originIn(std::move(origins), false);

  http::WebSocketHandler ws;
  ws.onOpen = [](http::WebSocket&) { log::logLine("Desktop secure WebSocket connection established"); };
  ws.onMessage = [auth = authService_](http::WebSocket& socket, http::WebSocketMessage msg) {
    auto typed = typedMessage(socket, msg);
    if (!typed) return;
    const auto& [type, object] = *typed;
    if (type == "auth") {
      // The token is checked, never logged.
      const std::string token = getStringFromMap(object, "token", "");
      const bool valid = auth && !token.empty() && auth->validateJWT(token).ok();
      answer(socket, {{"success", valid}, {"timestamp", nowUTC()}, {"type", "auth_response"}}, "auth response");
    } else if (type == "secure_command") {
      log::logf("Desktop secure command received: {}", json::dump(object));
      answer(socket, {{"success", true}, {"timestamp", nowUTC()}, {"type", "command_response"}}, "command response");
    } else {
      log::logf("Unknown desktop secure message type: {}", type);
    }
  };
  ws.onClose = [](http::WebSocket&, const http::WebSocketClose& close) {
    if (unexpectedClose(close)) log::logf("Desktop secure WebSocket error: {}", close.error.message());
  };
  // Checking a token reads the database.
  ws.blocking = true;

  auto upgrade = http::acceptWebSocket(req, std::move(ws), std::move(options));
  if (upgrade.error) log::logf("Failed to upgrade desktop secure WebSocket connection: {}", upgrade.error.message());
  return std::move(upgrade.response);
}

size_t ChannelRoutes::openStatusConnections() const {
  std::shared_lock lock(wsConnectionsMutex_);
  return wsConnections_.size();
}

}  // namespace orvane::api
