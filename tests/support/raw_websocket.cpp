/*
 * Plays the client side of a WebSocket by hand over one loopback socket. Received bytes all gather
 * in buffer_: a reader calls fill until enough is there, takes its part off the front and leaves
 * the rest to the next reader, so frames that arrive together with the handshake reply are kept.
 * Run handshake before readFrame, which would otherwise take the reply's text for a frame header.
 * Sends are built whole first and written in one call.
 */
#include "support/raw_websocket.h"
#include "support/loopback_socket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace orvane::testing {

namespace {

std::string headerName(const std::string& line) { return line.substr(0, line.find(':')); }

// Upper and lower case count as equal, so an extra "host: x" replaces the usual "Host" line. The
// casts matter because std::tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

uint16_t RawWebSocket::Frame::closeCode() const {
  // The code is stored high byte first: the bytes 03 E8 give 3 * 256 + 232 = 1000.
  if (payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

std::string RawWebSocket::Frame::closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }

RawWebSocket::RawWebSocket(int port, std::chrono::milliseconds timeout, int receiveBufferBytes, int maxSegmentBytes)
    : timeout_(timeout) {
  fd_ = connectLoopback(port, receiveBufferBytes, "", maxSegmentBytes);
  // A send that cannot go on for the time-out fails instead of waiting for ever.
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  // For 1500 ms the limit is 1 s and 500000 µs. A failed connect leaves nothing to set it on.
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  port_ = port;
}

RawWebSocket::~RawWebSocket() { close(); }

void RawWebSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 here, a second close, or the destructor after an explicit one, does nothing instead of
  // closing a descriptor number that may belong to another socket by then.
  fd_ = -1;
}

bool RawWebSocket::send(std::string_view bytes) { return sendAll(fd_, bytes); }

bool RawWebSocket::fill() { return receiveInto(fd_, buffer_, timeout_); }

ProbeReply RawWebSocket::handshake(const std::string& target, const std::vector<std::string>& extraHeaders,
                                     std::string_view early) {
  std::vector<std::string> headers = {
      "Host: 127.0.0.1:" + std::to_string(port_),
      "Upgrade: websocket",
      "Connection: Upgrade",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "Sec-WebSocket-Version: 13",
  };
  for (const auto& extra : extraHeaders) {
    bool replaced = false;
    for (auto& h : headers) {
      if (sameName(headerName(h), headerName(extra))) {
        h = extra;
        replaced = true;
      }
    }
    if (!replaced) headers.push_back(extra);
  }
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) {
    // "Origin:" has its first colon at 6 and size 7, so both tests fail and the line is left out.
    // A line without a colon is sent as it stands, since npos + 1 wraps to 0.
    if (h.find(':') + 1 < h.size() || h.back() != ':') req += h + "\r\n";  // "Name:" alone drops it
  }
  req += "\r\n";
  // The early bytes share the request's send, so they can reach the server before it has answered.
  req += early;
  ProbeReply reply;
  if (!send(req)) return reply;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  // In "HTTP/1.1 101 ..." the first space is at 8; atoi starts at 9 and stops at the next space.
  reply.status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // After a 101 the bytes that follow are frames and stay in buffer_. Otherwise Content-Length
  // says how much body to take: none without that header, and what has come so far if the read
  // fails.
  if (reply.status != 101) {
    std::string length = reply.header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < want) {
      if (!fill()) break;
    }
    reply.body = buffer_.substr(0, want);
    buffer_.erase(0, std::min(want, buffer_.size()));
  }
  return reply;
}

bool RawWebSocket::sendFrame(int opcode, std::string_view payload, bool fin) {
  return send(RawWebSocket::frame(opcode, payload, fin));
}

std::string RawWebSocket::frame(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  // A final text frame starts with 0x81, a fragment with more to come with 0x01.
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const size_t n = payload.size();
  // Up to 125 the length fits beside the mask bit. Up to 65535 the marker 126 and two bytes
  // follow, so 300 becomes 01 2C; above that, the marker 127 and eight bytes.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xff);
  frame.append(mask, 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

bool RawWebSocket::sendClose(uint16_t code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload.append(reason);
  return sendFrame(kClose, payload);
}

// Nothing leaves buffer_ until the whole frame is there, so after a time-out a later call starts
// again at the same frame.
RawWebSocket::Frame RawWebSocket::readFrame() {
  Frame frame;
  while (buffer_.size() < 2) {
    if (!fill()) return frame;
  }
  const auto b0 = static_cast<unsigned char>(buffer_[0]);
  const auto b1 = static_cast<unsigned char>(buffer_[1]);
  size_t header = 2;
  uint64_t length = b1 & 0x7f;
  if (length == 126) header = 4;
  if (length == 127) header = 10;
  // The mask is the last part of the header: a masked frame with a two-byte length has 2 + 2 + 4 =
  // 8 header bytes.
  if (b1 & 0x80) header += 4;  // servers do not mask, but read it anyway
  while (buffer_.size() < header) {
    if (!fill()) return frame;
  }
  if (length == 126) {
    length = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
  }
  while (buffer_.size() < header + length) {
    if (!fill()) return frame;
  }
  frame.payload = buffer_.substr(header, length);
  if (b1 & 0x80) {
    const std::string mask = buffer_.substr(header - 4, 4);
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  }
  buffer_.erase(0, header + length);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0f;
  return frame;
}

bool RawWebSocket::waitClosed(std::chrono::milliseconds timeout) { return waitForEnd(fd_, buffer_, timeout); }

}  // namespace orvane::testing
