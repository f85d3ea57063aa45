// WebSockets on the HTTP server (Beast's WebSocket stays inside the layer's .cpp files).
//
// A handler answers an upgrade request with the reply `acceptWebSocket` gives:
//
//   http::WebSocketHandler ws;
//   ws.onMessage = [](http::WebSocket& socket, http::WebSocketMessage msg) {
//     (void)socket.sendText(msg.data);  // echo
//   };
//   auto upgrade = http::acceptWebSocket(req, std::move(ws), {.checkOrigin = http::anyOrigin()});
//   if (upgrade.error) log::logf("upgrade failed: {}", upgrade.error.message());
//   return upgrade.response;
//
// The reply is "101 Switching Protocols" when the handshake is sound and the origin check
// passes, else the error status the WebSocket layer answers with (405 for a method other than
// GET, 400 for a handshake that is not one, 426 for a version other than 13, 403 for a
// refused origin). Layers in front of the handler run as for any request, and the headers
// they add to the reply go out with the 101.
//
// After the switch the connection is served on its I/O thread: the callbacks run there, one
// at a time and in order, and must return quickly; with `blocking` they run on a worker
// thread instead (still one at a time, in order; the next message is read only after
// `onMessage` returns). Pings are answered with pongs. `onClose` runs once, after `onOpen`,
// when the connection has ended: closed by either side, dropped, or ended by the server's
// shutdown (close code 1001) or destruction. The server tracks WebSocket connections like
// any other: shutdown waits for them to close.
//
// Sending may happen from any thread; frames go out in the order queued, one writer at a
// time. A send fails once the connection is closing, and when more than `maxQueuedBytes`
// wait unsent (the peer does not read), which also closes the connection (1008).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/server.h"

namespace orvane::http {

// Close codes of RFC 6455.
namespace closeCode {
inline constexpr uint16_t normal = 1000;
inline constexpr uint16_t goingAway = 1001;
inline constexpr uint16_t protocolError = 1002;
inline constexpr uint16_t unsupportedData = 1003;
inline constexpr uint16_t noStatus = 1005;  // a close frame without a code
inline constexpr uint16_t abnormal = 1006;  // the connection ended without a close frame
inline constexpr uint16_t invalidPayload = 1007;
inline constexpr uint16_t policyViolation = 1008;
inline constexpr uint16_t tooBig = 1009;
inline constexpr uint16_t internalError = 1011;
}  // namespace closeCode

struct WebSocketMessage {
  bool binary = false;  // a binary message, else text
  std::string data;
};

// How a connection ended: the code and reason of the peer's close frame (1005 when it had no
// code), or `closeCode::abnormal` when the connection dropped; `error` describes it
// ("websocket: close 1000 (normal): bye", "websocket: connection dropped: ...").
struct WebSocketClose {
  uint16_t code = closeCode::abnormal;
  std::string reason;
  bool byPeer = false;  // the peer sent the close frame first
  Error error;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  virtual ~WebSocket() = default;
  virtual Error sendText(std::string data) = 0;
  virtual Error sendBinary(std::string data) = 0;
  virtual Error ping(std::string payload = {}) = 0;
  // Starts the closing handshake once the frames queued before it are sent.
  virtual void close(uint16_t code = closeCode::normal, std::string reason = {}) = 0;
  // False once closing has begun (from either side).
  virtual bool isOpen() const = 0;
  virtual const std::string& remoteAddress() const = 0;
  // Ends when the connection has ended.
  virtual Context context() const = 0;
};

struct WebSocketHandler {
  std::function<void(WebSocket&)> onOpen;
  std::function<void(WebSocket&, WebSocketMessage)> onMessage;
  std::function<void(WebSocket&, const WebSocketClose&)> onClose;
  bool blocking = false;  // callbacks may block: run them on a worker thread
};

// Decides from the upgrade request whether its "Origin" may open a WebSocket.
using OriginCheck = std::function<bool(const ServerRequest&)>;
// No "Origin" header, or one whose host (with port) equals the request's Host, compared
// without regard to letter case. The default.
OriginCheck sameOriginOnly();
// Every origin, and requests without one.
OriginCheck anyOrigin();
// Only the origins listed (exact text, e.g. "http://localhost:8080", "file://"); a request
// without "Origin" passes when `allowMissing`.
OriginCheck originIn(std::vector<std::string> origins, bool allowMissing);

struct WebSocketOptions {
  OriginCheck checkOrigin;  // empty: sameOriginOnly()
  size_t maxMessageBytes = 16 * 1024 * 1024;  // a longer message closes the connection (1009)
  size_t maxQueuedBytes = 16 * 1024 * 1024;
};

// The server's part of an accepted upgrade (opaque to handlers).
struct WebSocketAccept {
  WebSocketHandler handler;
  WebSocketOptions options;
};

struct WebSocketUpgrade {
  ServerResponse response;  // the handler's reply: 101 with the WebSocket, or the refusal
  Error error;              // why the upgrade was refused (empty when accepted)
};

// Checks the handshake and the origin of `req` and gives the reply that switches to a
// WebSocket served by `handler`, or the error reply.
WebSocketUpgrade acceptWebSocket(const ServerRequest& req, WebSocketHandler handler, WebSocketOptions options = {});

}  // namespace orvane::http
