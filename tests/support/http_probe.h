// A raw HTTP/1.1 client on loopback for tests that need to hold a connection in a given
// state (half a request sent, idle keep-alive, pipelined requests) or to see a reply exactly
// as the server wrote it (redirects are never followed).
//
//   HttpProbe probe(port);
//   probe.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   auto reply = probe.readReply();   // status, headers, body (by Content-Length or chunks)
//
// Every wait is bounded by the probe's time-out; a failed read gives `status == 0`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ProbeReply {
  int status = 0;  // 0: no complete reply arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                // a chunked body decoded
  std::vector<std::string> chunks;  // the chunks of a chunked body, as they came
  std::string header(std::string_view name) const;  // first value, case-insensitive
};

class HttpProbe {
 public:
  // `from`: the loopback address to connect from (see connectLoopback).
  explicit HttpProbe(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& from = "");
  ~HttpProbe();
  HttpProbe(const HttpProbe&) = delete;
  HttpProbe& operator=(const HttpProbe&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one reply; `headRequest` when it answers a HEAD request (no body follows).
  ProbeReply readReply(bool headRequest = false);
  // Reads until `text` has arrived (kept for `readReply`); false on end, error or time-out.
  bool waitFor(std::string_view text);
  const std::string& buffered() const { return buffer_; }
  // True when the server closed the connection (end of stream) within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();

  // One request on a fresh connection with "Connection: close".
  static ProbeReply get(int port, const std::string& target, const std::vector<std::string>& extraHeaders = {},
                        const std::string& method = "GET");

 private:
  bool fill();  // reads more bytes into buffer_; false on end, error or time-out
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace orvane::testing
