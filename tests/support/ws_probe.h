// A small WebSocket client on loopback for tests and benchmarks: the opening handshake with
// chosen headers, masked text and binary frames out, whole messages in (fragments joined,
// pings answered), and the close. Every wait is bounded.
//
//   WebSocketProbe ws(port, "/api/v1/terminal/ws?sessionId=s&terminalId=t",
//                     {"Origin: http://localhost:8080"});
//   if (ws.status() == 101) { ws.sendText("echo hi\n"); auto msg = ws.receive(5s); }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

class WebSocketProbe {
 public:
  // Connects and sends the upgrade request ("Name: value" extra headers).
  WebSocketProbe(int port, const std::string& target, const std::vector<std::string>& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~WebSocketProbe();
  WebSocketProbe(const WebSocketProbe&) = delete;
  WebSocketProbe& operator=(const WebSocketProbe&) = delete;

  // The handshake reply's status (101 when open; 0 when none came) and, for a refusal, its body.
  int status() const { return status_; }
  const std::string& refusalBody() const { return refusal_; }

  bool sendText(std::string_view data) { return sendFrame(0x1, data); }
  bool sendBinary(std::string_view data) { return sendFrame(0x2, data); }
  // The next text or binary message; nothing when the connection closed or the wait ran out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // The close handshake: sends a close frame (code 1000) and waits for the peer's.
  void close();

 private:
  bool sendFrame(int opcode, std::string_view payload);
  bool fill(std::chrono::steady_clock::time_point until);
  bool need(size_t n, std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  int status_ = 0;
  std::string refusal_;
  std::string buffer_;
};

}  // namespace orvane::testing
