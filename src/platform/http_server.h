// Incoming HTTP: a small server over Boost.Beast (which stays inside http_server.cpp).
//
// I/O runs asynchronously on a pool of threads; each request's handler runs on a worker
// thread, so a handler that blocks (a model call, a build) never stalls other connections.
// Reading a request is bounded by the read time-out, sending a reply by the write time-out.
// `shutdown` stops accepting, closes idle connections, lets requests in flight finish and
// gives up at the context's deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace orvane::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string rawQuery;
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "ip:port"
  Context context;            // ends when the server gives up on the request
  std::string header(std::string_view name) const;  // first value, case-insensitive
  // The first value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  void setHeader(std::string name, std::string value);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port (see `port()` after `listen`)
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  size_t maxBodyBytes = 32 * 1024 * 1024;
  int ioThreads = 2;
  int workerThreads = 16;
};

// The error `serve` returns after `shutdown` (text "http: Server closed").
const Error& serverClosed();

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens ("listen tcp 127.0.0.1:8080: bind: address already in use").
  Error listen();
  // The bound port (after `listen`).
  int port() const;
  // Serves until `shutdown`; then returns `serverClosed()`. Calls `listen` first if needed.
  Error serve();
  // Graceful stop under the context's deadline; returns the context's error if it ended first.
  Error shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
