// Incoming HTTP: a small server over Boost.Beast (which stays inside http_server.cpp).
//
// I/O runs asynchronously on a pool of threads; each request's handler runs on a worker
// thread, so a handler that blocks (a model call, a build) never stalls other connections.
// Reading a request is bounded by the read time-out, sending a reply by the write time-out.
// `shutdown` stops accepting, closes idle connections, lets requests in flight finish and
// gives up at the context's deadline (connections still busy then are left to finish).
//
// A request's `context` ends when its client goes away while the handler runs, or when the
// server is destroyed. Replies get "Content-Length" and "Date"; a reply without a
// "Content-Type" gets one sniffed from its body; a HEAD request gets the headers only.
// Bad requests are answered 400 (413 for an over-long body, 431 for over-long headers) and
// the connection is closed. "Expect: 100-continue" is answered before the body is read.
//
// Host check: with `restrictHosts`, a request whose Host header names neither a loopback
// host ("localhost", 127.x.x.x, "::1") nor one of `allowedHosts` is refused with 403.
//
// Taking a connection over (for WebSocket and similar upgrades): a handler that sets
// `ServerResponse::takeOver` gets the connection's socket instead of a reply being sent.
// The server writes nothing more on it and forgets it (shutdown no longer waits for it);
// the new owner must write its own answer and close the descriptor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/headers.h"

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
  // Values of a route's "{name}" segments, set by the router before the route's handler runs.
  std::map<std::string, std::string, std::less<>> vars;
  std::string header(std::string_view name) const;  // first value, case-insensitive
  // The first value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view name) const;
  // The value of a route variable ("" when the route has none of that name).
  std::string var(std::string_view name) const;
};

// A connection handed over by `ServerResponse::takeOver`.
struct TakenConnection {
  int fd = -1;           // the connected socket, now the receiver's to close
  std::string buffered;  // bytes the client sent after the request, already read
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Replaces a header of that name (case-insensitive) or adds it.
  void setHeader(std::string name, std::string value);
  // When set, no reply is sent: the function receives the connection (on a worker thread).
  std::function<void(TakenConnection)> takeOver;
};

// Handlers may change the request they get (a router fills `vars`, a middleware may add
// what later handlers read); a handler taking `const ServerRequest&` fits too.
using Handler = std::function<ServerResponse(ServerRequest&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IP address, "localhost", or "" for every interface
  int port = 0;  // 0: any free port (see `port()` after `listen`)
  std::chrono::milliseconds readTimeout{15000};   // reading one request; 0: no limit
  std::chrono::milliseconds writeTimeout{15000};  // sending one reply; 0: no limit
  size_t maxBodyBytes = 32 * 1024 * 1024;
  size_t maxHeaderBytes = 1024 * 1024;
  int ioThreads = 2;
  // Handler threads are started as requests need them, up to this many at once; beyond it
  // requests wait for a free one.
  int workerThreads = 128;
  bool restrictHosts = false;
  std::vector<std::string> allowedHosts;  // host names (without port), any letter case
};

// The name-value pairs of a query or a form-encoded body, in order, percent-decoded with "+"
// read as a blank; a pair with a bad escape is left out, a name without "=" has value "".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// True when `hostHeader` (a Host header: name or address, optional ":port", IPv6 in
// brackets) is a loopback host or one of `allowed` (compared without port and case).
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed);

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
  // Serves until `shutdown`; then returns `serverClosed()` (at once when `shutdown` came
  // first). Calls `listen` first if needed and returns its error.
  Error serve();
  // Graceful stop under the context's deadline; returns the context's error if it ended first.
  Error shutdown(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::http
