// Requests per second of the HTTP server with a short health-like handler, over keep-alive
// connections from loopback (the load generator runs in this process, on its own threads):
//   http_server_bench [--connections N] [--seconds S] [--client-threads T] [--io-threads I]
//                     [--blocking]
// prints the reply counts by status and `server_rps: N`. With --blocking the handler is
// declared blocking and runs on the worker threads.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "http_load.h"
#include "platform/core/context.h"
#include "platform/http/server.h"

namespace {

using namespace orvane;

int intArg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  http::ServerOptions opts;
  opts.ioThreads = intArg(argc, argv, "--io-threads", opts.ioThreads);
  opts.restrictHosts = true;
  http::Handler health = [](http::ServerRequest&) {
    http::ServerResponse res;
    res.setHeader("Content-Type", "application/json");
    res.body = "{\"status\":\"healthy\",\"version\":\"1.0.0\"}\n";
    return res;
  };
  if (flag(argc, argv, "--blocking")) health = http::blocking(health);
  http::Server server(opts, health);
  if (auto err = server.listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  bench::HttpLoadOptions load;
  load.port = server.port();
  load.request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(load.port) + "\r\n\r\n";
  load.connections = intArg(argc, argv, "--connections", 64);
  load.threads = intArg(argc, argv, "--client-threads", 4);
  load.duration = std::chrono::seconds(intArg(argc, argv, "--seconds", 5));

  // A short warm-up, then the measured run.
  auto warm = load;
  warm.duration = std::chrono::milliseconds(300);
  (void)bench::runHttpLoad(warm);
  auto result = bench::runHttpLoad(load);

  std::printf("connections: %d, client threads: %d, server I/O threads: %s, handler: %s\n", load.connections,
              load.threads, opts.ioThreads > 0 ? std::to_string(opts.ioThreads).c_str() : "one per core",
              flag(argc, argv, "--blocking") ? "blocking (worker threads)" : "on the I/O threads");
  std::printf("%s", result.summary().c_str());
  std::printf("server_rps: %.0f\n", result.perSecond());
  (void)server.shutdown(Context::withTimeout(Context::background(), std::chrono::seconds(2)).first);
  serving.wait();
  return 0;
}
