// The one home of Beast's WebSocket code: a WebSocket stream over a TCP socket, for both the
// server's side (websocket.cpp) and the client's (websocket_client.cpp). Beast's composed
// operations are instantiated once, in websocket_stream.cpp; this header shows only Asio's
// socket. Internal to this folder: never included from outside src/platform/http/*.cpp.
//
// Every call comes on the socket's I/O thread, and at most one read and one write (a frame,
// a ping or the close) are under way at a time, as with Beast's own stream. Buffers handed
// to a write stay valid until its callback runs; callbacks run on the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/headers.h"

namespace orvane::http::detail {

using WsErrorCode = boost::system::error_code;
using WsDone = std::function<void(const WsErrorCode&)>;

// A close frame's code (0: the frame had none) and reason.
struct WsCloseReason {
  uint16_t code = 0;
  std::string reason;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsStream {
 public:
  explicit WsStream(boost::asio::ip::tcp::socket socket);
  // A stream whose socket is made on `ioc`, to be connected before the handshake.
  explicit WsStream(boost::asio::io_context& ioc);
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  boost::asio::ip::tcp::socket& socket();
  // False once the stream has closed or failed.
  bool isOpen() const;

  // The opening and closing handshakes' limit; with `idle` a peer that sends nothing is
  // pinged half-way through it (when `keepAlivePings`) and dropped at its end.
  void setTimeouts(std::chrono::steady_clock::duration handshake, std::optional<std::chrono::steady_clock::duration> idle,
                   bool keepAlivePings);
  void setReadMessageMax(size_t bytes);
  // Messages go out as one frame each.
  void setNoFragments();
  // Called when the peer's close frame comes in (its code and reason).
  void onPeerClose(std::function<void(const WsCloseReason&)> callback);
  // Header lines the server's 101 reply carries besides its own (a header Beast cannot hold,
  // 64 KiB or more, is left out).
  void setAcceptHeaders(Headers headers);

  // Server: reads the upgrade request from `request` (which stays valid until the callback
  // runs) and sends the 101.
  void asyncAccept(std::string_view request, WsDone done);
  // Client: the opening handshake for `target` on `host` ("host:port").
  void asyncHandshake(std::string host, std::string target, WsDone done);
  // One whole message.
  void asyncRead(std::function<void(const WsErrorCode&, WsMessage)> done);
  void asyncWrite(bool text, std::string_view data, WsDone done);
  void asyncPing(std::string_view payload, WsDone done);  // at most 125 bytes are sent
  void asyncClose(uint16_t code, std::string_view reason, WsDone done);
  // The peer's close frame, once it came (code 0 before).
  WsCloseReason closeReason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What an error of the stream's operations says.
bool wsClosed(const WsErrorCode& ec);     // the closing handshake is over
bool wsTooBig(const WsErrorCode& ec);     // a message longer than the limit
bool wsTimedOut(const WsErrorCode& ec);   // a handshake or the idle limit ran out
// The error of a closing handshake that is over.
WsErrorCode wsClosedError();

}  // namespace orvane::http::detail
