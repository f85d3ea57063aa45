// Requests per second of GET /api/v1/health through the real API server: its router, the
// request-security layer and the cross-origin layer, on a loopback port.
//
// Clients hold keep-alive connections and send one request at a time each. Every reply
// counts, the rate limiter's 429s included (all requests come from one address, so after
// the first burst the limiter answers most of them); the share of each status is printed,
// then the rate:
//   status 200: 0.4%
//   status 429: 99.6%
//   health_rps: N
//
// Arguments: [connections (64)] [seconds (5)].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/simple_server.h"
#include "platform/os/fs.h"
#include "support/loopback_server.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One connection sending requests back to back until `until`; counts replies by status.
void client(int port, Clock::time_point until, std::map<int, long>& counts) {
  static const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = connectLoopback(port);
  std::string buf;
  char chunk[16384];
  while (fd >= 0 && Clock::now() < until) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // Read one reply: head, then a body of Content-Length bytes.
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      const int status = std::atoi(buf.c_str() + 9);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        size_t at = buf.find(name);
        if (at != std::string::npos && at < headEnd) length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      }
      while (buf.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, headEnd + 4 + length);
      ++counts[status];
    }
  }
done:
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

  auto home = fs::makeTempDir("api_bench");
  if (!home.ok()) {
    std::fprintf(stderr, "%s\n", home.error().message().c_str());
    return 1;
  }
  ::setenv("HOME", home->c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("ORVANE_BIND_ADDRESS", "127.0.0.1", 1);

  const int port = testing::freePort();
  api::SimpleAPIServerDeps deps;
  deps.port = port;
  deps.dbPath = *home + "/domain.db";
  auto server = api::NewSimpleAPIServer(std::move(deps));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)(*server)->Start(); });
  for (int i = 0; i < 500; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<std::map<int, long>> counts(static_cast<size_t>(connections));
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) clients.emplace_back(client, port, until, std::ref(counts[static_cast<size_t>(i)]));
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::map<int, long> total;
  long all = 0;
  for (const auto& c : counts) {
    for (const auto& [status, n] : c) {
      total[status] += n;
      all += n;
    }
  }
  for (const auto& [status, n] : total) {
    std::printf("status %d: %.1f%%\n", status, all ? 100.0 * static_cast<double>(n) / static_cast<double>(all) : 0.0);
  }
  std::printf("health_rps: %.0f\n", static_cast<double>(all) / elapsed);
  std::fflush(stdout);

  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  (void)(*server)->Stop(ctx);
  cancel();
  serving.join();
  (void)fs::removeAll(*home);
  return 0;
}
