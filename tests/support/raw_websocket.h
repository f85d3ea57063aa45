// A frame-level WebSocket client on loopback for tests of the WebSocket layer itself: the
// opening handshake with the headers a test picks (and bytes right behind it), masked frames
// of any kind (control frames, fragments, close codes), and the server's frames one by one
// as they come. Tests of routes that only need whole messages use ws_probe.h.
//
//   RawWebSocket ws(port);
//   auto reply = ws.handshake("/echo");            // 101 when accepted
//   ws.sendFrame(RawWebSocket::kText, "hi");
//   auto frame = ws.readFrame();                   // opcode and payload
//
// Every wait is bounded by the probe's time-out; a failed read gives opcode -1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_probe.h"

namespace orvane::testing {

class RawWebSocket {
 public:
  static constexpr int kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

  struct Frame {
    int opcode = -1;  // -1: nothing complete arrived
    bool fin = true;
    std::string payload;
    // For a close frame: its code (0 when it had none) and reason.
    uint16_t closeCode() const;
    std::string closeReason() const;
  };

  // `timeout` bounds every read and every send. `receiveBufferBytes` and `maxSegmentBytes`
  // above 0: the socket's receive buffer and the largest segment it sends (see connectLoopback).
  explicit RawWebSocket(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        int receiveBufferBytes = 0, int maxSegmentBytes = 0);
  ~RawWebSocket();
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  // Sends a GET upgrade request for `target` (plus `extraHeaders`, which replace the usual
  // ones of the same name; "Name:" alone drops one) and `early` bytes right behind it, then
  // reads the reply's head (and body, when it is no 101).
  ProbeReply handshake(const std::string& target, const std::vector<std::string>& extraHeaders = {},
                       std::string_view early = {});
  // A masked client frame.
  static std::string frame(int opcode, std::string_view payload, bool fin = true);
  bool sendFrame(int opcode, std::string_view payload, bool fin = true);
  bool sendClose(uint16_t code, std::string_view reason = {});
  Frame readFrame();
  // True when the server closed the connection (end of stream) within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout);
  bool send(std::string_view bytes);
  void close();

 private:
  bool fill();
  int fd_ = -1;
  int port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace orvane::testing
