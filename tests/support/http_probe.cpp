/*
 * Plays the client side of one HTTP/1.x connection over a raw socket. fill() is the one place
 * where readReply() and waitFor() take bytes off the socket; they land in buffer_, and readReply()
 * cuts exactly one reply from its front. Whatever follows stays there, so pipelined replies come
 * out one per call, in order. get() wraps the sequence of connecting, sending and reading for a
 * single request.
 */
#include "support/http_probe.h"
#include "support/loopback_socket.h"

#include <cctype>
#include <unistd.h>

namespace orvane::testing {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// An absent header and one with an empty value both give "".
std::string ProbeReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

HttpProbe::HttpProbe(int port, std::chrono::milliseconds timeout, const std::string& from) : timeout_(timeout) {
  fd_ = connectLoopback(port, 0, from);
}

HttpProbe::~HttpProbe() { close(); }

// Resetting fd_ makes a second call harmless, so the destructor can follow an explicit close().
void HttpProbe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpProbe::send(std::string_view bytes) { return sendAll(fd_, bytes); }

bool HttpProbe::fill() { return receiveInto(fd_, buffer_, timeout_); }

ProbeReply HttpProbe::readReply(bool headRequest) {
  ProbeReply reply;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  std::string head = buffer_.substr(0, end);
  // Drops the head and its blank line; body bytes that arrived with it stay for the code below.
  buffer_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  if (sp == std::string::npos) return reply;
  // For "HTTP/1.1 200 OK" sp is 8 and atoi reads "200", stopping at the next space.
  int status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) reply.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = next + 2;
  }
  // Nothing after the interim head is consumed, so the final reply needs another readReply() call.
  if (status / 100 == 1) {  // an interim answer: report it as it is
    reply.status = status;
    return reply;
  }
  // These replies end at the blank line even when they carry a Content-Length; waiting for a body
  // would run into the time-out.
  if (!headRequest && status != 204 && status != 304) {
    std::string length = reply.header("Content-Length");
    if (equalFold(reply.header("Transfer-Encoding"), "chunked")) {
      // Chunks, each "size CRLF data CRLF", up to the last one of size 0 and its trailers.
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return ProbeReply{};
        }
        // Hexadecimal, and parsing stops at a ';', so "1a;x=1" gives 26.
        size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        buffer_.erase(0, eol + 2);
        if (size == 0) break;
        // The two extra bytes are the CRLF that closes the chunk's data.
        while (buffer_.size() < size + 2) {
          if (!fill()) return ProbeReply{};
        }
        reply.body += buffer_.substr(0, size);
        reply.chunks.push_back(buffer_.substr(0, size));
        buffer_.erase(0, size + 2);
      }
      size_t end;
      // Position 0 means an empty line, the end of the trailers.
      while ((end = buffer_.find("\r\n")) != 0) {
        if (end != std::string::npos) {
          buffer_.erase(0, end + 2);  // a trailer
        } else if (!fill()) {
          return ProbeReply{};
        }
      }
      buffer_.erase(0, 2);
    } else if (!length.empty()) {
      size_t want = std::stoul(length);
      while (buffer_.size() < want) {
        if (!fill()) return ProbeReply{};
      }
      reply.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
    } else {
      // With neither length nor chunks the body runs to the end of the stream, so here a false
      // fill() finishes the reply instead of failing it.
      while (fill()) {
      }
      reply.body = std::move(buffer_);
      // A moved-from string has unspecified content; this makes it surely empty.
      buffer_.clear();
    }
  }
  // Set last, so that the early returns above leave status at 0.
  reply.status = status;
  return reply;
}

bool HttpProbe::waitFor(std::string_view text) {
  while (buffer_.find(text) == std::string::npos) {
    if (!fill()) return false;
  }
  return true;
}

bool HttpProbe::waitClosed(std::chrono::milliseconds timeout) { return waitForEnd(fd_, buffer_, timeout); }

ProbeReply HttpProbe::get(int port, const std::string& target, const std::vector<std::string>& extraHeaders,
                          const std::string& method) {
  HttpProbe probe(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : extraHeaders) {
    // A caller's own Host line replaces the default one instead of being sent beside it.
    if (h.size() >= 5 && equalFold(std::string_view(h).substr(0, 5), "host:")) hasHost = true;
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (!probe.send(req)) return ProbeReply{};
  return probe.readReply(method == "HEAD");
}

}  // namespace orvane::testing
