// The client side of a WebSocket (plain "ws://" addresses), for peers such as a browser's
// debugging endpoint.
//
//   http::WebSocketClientHandler h;
//   h.onMessage = [](http::WebSocketMessage msg) { ... };   // on the client's I/O thread
//   auto ws = http::WebSocketClient::connect(ctx, "ws://127.0.0.1:9222/devtools/browser/x", h);
//   if (!ws.ok()) return ws.error();
//   (void)(*ws)->sendText(R"({"id":1,"method":"Browser.getVersion"})");
//
// Each client has one I/O thread of its own. The callbacks run there, one at a time and in
// order, and must return quickly; `onClose` runs once, when the connection has ended (closed
// by either side or dropped). Sending may happen from any thread: frames go out in the order
// queued, one writer at a time. The destructor ends the connection and joins the thread, so
// no callback runs after it; it must not run on the client's own I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/websocket.h"

namespace orvane::http {

struct WebSocketClientHandler {
  std::function<void(WebSocketMessage)> onMessage;
  std::function<void(const WebSocketClose&)> onClose;
};

struct WebSocketClientOptions {
  std::chrono::milliseconds handshakeTimeout{10000};  // connect plus the opening handshake
  size_t maxMessageBytes = 256u * 1024 * 1024;          // a longer message ends the connection
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;

  // Connects to `url` ("ws://host:port/path") and completes the opening handshake within
  // the options' time-out and the context. Errors: "websocket: bad address ...",
  // "websocket: dial ...: <cause>", "websocket: handshake: <cause>", or the context's.
  static Result<std::unique_ptr<WebSocketClient>> connect(const Context& ctx, const std::string& url,
                                                          WebSocketClientHandler handler,
                                                          WebSocketClientOptions options = {});

  // Queues one text frame; fails once the connection is closing or closed.
  virtual Error sendText(std::string data) = 0;
  // Starts the closing handshake after the frames queued before it.
  virtual void close(uint16_t code = closeCode::normal) = 0;
  virtual bool isOpen() const = 0;
};

}  // namespace orvane::http
