/*
 * Connects, upgrades and exchanges whole messages over one loopback socket. The constructor does
 * the entire handshake and reports through status_ and refusal_ rather than by throwing, so
 * callers check the status first. What arrives gathers in buffer_; need waits for a number of
 * bytes against a fixed deadline, and receive cuts frames off the front, so bytes behind the
 * handshake reply or a message stay for the next call.
 */
#include "support/ws_probe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/loopback_socket.h"

namespace orvane::testing {

using Clock = std::chrono::steady_clock;

WebSocketProbe::WebSocketProbe(int port, const std::string& target, const std::vector<std::string>& headers,
                               std::chrono::milliseconds timeout) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (!sendAll(fd_, req)) return;

  // One deadline covers both the reply's head and a refusal's body.
  const auto until = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return;
  }
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  // "HTTP/1.1 101" has 12 characters and its number starts at 9.
  if (head.size() > 12) status_ = std::atoi(head.c_str() + 9);
  if (status_ == 101) return;
  // A refusal: its body, by Content-Length.
  size_t length = 0;
  // Each turn moves to the start of the next line. Behind the last line break pos equals
  // head.size(), which compare still accepts, and the next find ends the loop.
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    if (head.compare(pos, 15, "Content-Length:") == 0 || head.compare(pos, 15, "content-length:") == 0) {
      length = std::strtoul(head.c_str() + pos + 15, nullptr, 10);
    }
  }
  // A body that does not come in full leaves refusal_ empty.
  if (need(length, until)) refusal_ = buffer_.substr(0, length);
}

WebSocketProbe::~WebSocketProbe() {
  if (fd_ >= 0) ::close(fd_);
}

// The time left is worked out anew for each read, so many small reads cannot stretch the wait
// beyond the deadline.
bool WebSocketProbe::fill(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return fd_ >= 0 && left.count() > 0 && receiveInto(fd_, buffer_, left);
}

bool WebSocketProbe::need(size_t n, Clock::time_point until) {
  while (buffer_.size() < n) {
    if (!fill(until)) return false;
  }
  return true;
}

bool WebSocketProbe::sendFrame(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string frame;
  // The final bit is set on every frame, so a message is never sent in fragments.
  frame += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  static thread_local std::mt19937 rng(std::random_device{}());
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng());
  frame.append(mask, 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return sendAll(fd_, frame);
}

std::optional<std::string> WebSocketProbe::receive(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // Kept outside the loop, so a ping between two fragments does not lose the first: "he", ping,
  // "llo" still gives "hello".
  std::string message;
  for (;;) {
    if (!need(2, until)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
    size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (!need(4, until)) return std::nullopt;
      length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (length == 127) {
      if (!need(10, until)) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
      header = 10;
    }
    if (!need(header + length, until)) return std::nullopt;
    std::string payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    const int opcode = b0 & 0x0F;
    if (opcode == 0x8) {  // close: answer it and end
      (void)sendFrame(0x8, payload.substr(0, 2));
      ::shutdown(fd_, SHUT_WR);
      // The peer's close code was sent back first, and only the sending side was shut; the
      // descriptor stays open until close or the destructor.
      return std::nullopt;
    }
    if (opcode == 0x9) {
      (void)sendFrame(0xA, payload);
      // The pong carried the ping's own payload; the wait goes on towards the same deadline.
      continue;
    }
    if (opcode == 0xA) continue;
    message += payload;
    if (b0 & 0x80) return message;
  }
}

void WebSocketProbe::close() {
  if (fd_ < 0) return;
  (void)sendFrame(0x8, std::string("\x03\xe8", 2));
  const auto until = Clock::now() + std::chrono::seconds(5);
  // Messages still under way are read and dropped until the peer's close, the end of the stream or
  // the five seconds stop the loop. An empty message is still a value and does not end it.
  while (receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orvane::testing
