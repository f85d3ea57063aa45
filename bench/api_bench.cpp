// Requests per second of GET /api/v1/health through the real API server: its router, the
// request-security layer and the cross-origin layer, on a loopback port.
//
// Clients hold keep-alive connections and send one request at a time each (the load
// generator of http_load.h, a few threads with an event loop each). Every reply
// counts, the rate limiter's 429s included (all requests come from one address, so after
// the first burst the limiter answers most of them); the share of each status is printed,
// then the rate:
//   status 200: 0.4%
//   status 429: 99.6%
//   health_rps: N
//
// Arguments: [connections (64)] [seconds (5)].

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/simple_server.h"
#include "http_load.h"
#include "platform/os/fs.h"
#include "support/loopback_server.h"
#include "support/loopback_socket.h"

using namespace orvane;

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
  // The MCP catalogue is fetched at start: point it at a closed loopback port, so the bench
  // reaches nothing off this machine.
  ::setenv("ORVANE_MCP_README_URL", "http://127.0.0.1:9/README.md", 1);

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
    int fd = testing::connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bench::HttpLoadOptions load;
  load.port = port;
  load.request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  load.connections = connections;
  load.duration = std::chrono::seconds(seconds);
  const auto result = bench::runHttpLoad(load);
  for (const auto& [status, n] : result.statuses) {
    std::printf("status %d: %.1f%%\n", status,
                result.replies ? 100.0 * static_cast<double>(n) / static_cast<double>(result.replies) : 0.0);
  }
  std::printf("health_rps: %.0f\n", result.perSecond());
  std::fflush(stdout);

  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  (void)(*server)->Stop(ctx);
  cancel();
  serving.join();
  (void)fs::removeAll(*home);
  return 0;
}
