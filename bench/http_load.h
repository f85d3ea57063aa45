// A small HTTP/1.1 load generator for benchmarks: N keep-alive connections on loopback, each
// sending one request, reading its reply, and sending the next, spread over a few threads
// with an epoll loop each. Bounded in time and in the number of replies; every complete reply
// is counted by its status (429s and 5xx alike), and connections the server closes are
// opened again.
//
//   orvane::bench::HttpLoadOptions opts;
//   opts.port = port;
//   opts.request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
//   auto result = orvane::bench::runHttpLoad(opts);
//   std::printf("%s", result.summary().c_str());
//
// Replies are framed by Content-Length or chunked encoding (not for HEAD requests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::bench {

struct HttpLoadOptions {
  std::string address = "127.0.0.1";  // IPv4
  int port = 0;
  std::string request;  // one whole request, sent again and again on each connection
  int connections = 64;
  int threads = 4;
  std::chrono::milliseconds duration{3000};
  uint64_t maxReplies = 0;  // 0: until the time is up
};

struct HttpLoadResult {
  uint64_t replies = 0;
  std::map<int, uint64_t> statuses;  // status → replies
  uint64_t reconnects = 0;           // connections the server ended and that were opened again
  uint64_t failures = 0;             // connects refused, resets, unparseable replies
  double seconds = 0;

  double perSecond() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
  // "replies: N in S s (R/s)" and one "status NNN: count (share %)" line per status.
  std::string summary() const {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "replies: %llu in %.2f s (%.0f/s), reconnects: %llu, failures: %llu\n",
                  static_cast<unsigned long long>(replies), seconds, perSecond(),
                  static_cast<unsigned long long>(reconnects), static_cast<unsigned long long>(failures));
    out += line;
    for (const auto& [status, n] : statuses) {
      double share = replies ? 100.0 * static_cast<double>(n) / static_cast<double>(replies) : 0;
      std::snprintf(line, sizeof line, "status %d: %llu (%.1f%%)\n", status, static_cast<unsigned long long>(n), share);
      out += line;
    }
    return out;
  }
};

namespace detail {

inline bool headerIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

inline std::string_view headerValue(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The length of the first complete reply in `data` and its status; 0 when incomplete,
// npos when it cannot be parsed.
inline size_t completeReply(std::string_view data, int& status) {
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  std::string_view head = data.substr(0, headEnd);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return std::string_view::npos;
  status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t length = 0;
  bool chunked = false;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    if (headerIs(line, "content-length")) length = std::strtoull(std::string(headerValue(line)).c_str(), nullptr, 10);
    if (headerIs(line, "transfer-encoding") && headerValue(line).find("chunked") != std::string_view::npos) {
      chunked = true;
    }
    pos = next;
  }
  size_t bodyStart = headEnd + 4;
  if (status / 100 == 1 || status == 204 || status == 304) return bodyStart;
  if (!chunked) return data.size() - bodyStart >= length ? bodyStart + length : 0;
  size_t at = bodyStart;
  for (;;) {
    size_t eol = data.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    size_t size = std::strtoull(std::string(data.substr(at, eol - at)).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) {  // trailers end with an empty line
      size_t end = data.find("\r\n", at);
      while (end != std::string_view::npos && end != at) {
        at = end + 2;
        end = data.find("\r\n", at);
      }
      return end == std::string_view::npos ? 0 : end + 2;
    }
    if (data.size() < at + size + 2) return 0;
    at += size + 2;
  }
}

struct Connection {
  int fd = -1;
  size_t sent = 0;  // bytes of the request sent so far
  bool waiting = false;
  uint32_t events = 0;  // what epoll watches for on it
  std::string in;
};

inline int connectTo(const HttpLoadOptions& opts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  ::inet_pton(AF_INET, opts.address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Worker {
  const HttpLoadOptions* opts = nullptr;
  std::atomic<uint64_t>* total = nullptr;
  std::chrono::steady_clock::time_point deadline;
  int count = 0;
  HttpLoadResult result;

  bool more() const {
    return std::chrono::steady_clock::now() < deadline &&
           (opts->maxReplies == 0 || total->load(std::memory_order_relaxed) < opts->maxReplies);
  }

  void run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Connection> conns(static_cast<size_t>(count));
    auto open = [&](size_t i) {
      Connection& c = conns[i];
      c = Connection{};
      c.fd = connectTo(*opts);
      if (c.fd < 0) {
        ++result.failures;
        return;
      }
      epoll_event ev{};
      ev.events = c.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    auto drop = [&](size_t i) {
      Connection& c = conns[i];
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    };
    // Changes what epoll watches for only when it differs: once a connection's requests fit
    // its send buffer, it watches for replies alone, and a request costs no epoll_ctl.
    auto want = [&](size_t i, uint32_t events) {
      if (conns[i].events == events) return;
      conns[i].events = events;
      epoll_event ev{};
      ev.events = events;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, conns[i].fd, &ev);
    };
    // Sends what is left of the request; false when the connection failed.
    auto pushOut = [&](size_t i) {
      Connection& c = conns[i];
      const std::string& req = opts->request;
      while (c.sent < req.size()) {
        ssize_t n = ::send(c.fd, req.data() + c.sent, req.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN) {
            want(i, EPOLLIN | EPOLLOUT);
            return true;
          }
          return false;
        }
        c.sent += static_cast<size_t>(n);
      }
      c.waiting = true;
      want(i, EPOLLIN);
      return true;
    };
    for (size_t i = 0; i < conns.size(); ++i) open(i);

    std::vector<epoll_event> events(256);
    char buf[65536];
    while (more()) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        size_t i = events[static_cast<size_t>(e)].data.u64;
        Connection& c = conns[i];
        if (c.fd < 0) continue;
        bool failed = false;
        bool closed = false;
        if (events[static_cast<size_t>(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          for (;;) {
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got > 0) {
              c.in.append(buf, static_cast<size_t>(got));
              if (static_cast<size_t>(got) < sizeof buf) break;
              continue;
            }
            if (got == 0) closed = true;
            else if (errno != EAGAIN) failed = true;
            break;
          }
          for (;;) {
            int status = 0;
            size_t len = completeReply(c.in, status);
            if (len == std::string::npos) {
              failed = true;
              break;
            }
            if (len == 0) break;
            c.in.erase(0, len);
            if (status / 100 == 1) continue;  // interim: the real reply follows
            ++result.replies;
            ++result.statuses[status];
            total->fetch_add(1, std::memory_order_relaxed);
            c.waiting = false;
            c.sent = 0;
          }
        }
        if (failed) ++result.failures;
        if (failed || closed) {
          drop(i);
          if (more()) {
            ++result.reconnects;
            open(i);
          }
          continue;
        }
        if (!c.waiting && more() && !pushOut(i)) {
          ++result.failures;
          drop(i);
          if (more()) open(i);
        }
      }
    }
    for (size_t i = 0; i < conns.size(); ++i) drop(i);
    ::close(ep);
  }
};

}  // namespace detail

inline HttpLoadResult runHttpLoad(const HttpLoadOptions& opts) {
  const int threads = std::max(1, std::min(opts.threads, opts.connections));
  std::atomic<uint64_t> total{0};
  std::vector<detail::Worker> workers(static_cast<size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    auto& w = workers[static_cast<size_t>(t)];
    w.opts = &opts;
    w.total = &total;
    w.deadline = start + opts.duration;
    w.count = opts.connections / threads + (t < opts.connections % threads ? 1 : 0);
  }
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w.run(); });
  for (auto& t : running) t.join();
  HttpLoadResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& w : workers) {
    out.replies += w.result.replies;
    out.reconnects += w.result.reconnects;
    out.failures += w.result.failures;
    for (const auto& [status, n] : w.result.statuses) out.statuses[status] += n;
  }
  return out;
}

}  // namespace orvane::bench
