// Incoming HTTP: a small server over Boost.Beast (which stays inside the layer's .cpp files).
//
// Threads. Connections are spread over a few I/O threads (one per core by default), each
// running its own event loop. Handlers run on the I/O thread of their connection and must
// return quickly: routing, checks, JSON in and out, small reads of memory or a quick store.
// A handler that blocks (a model call, a build, a child process, a sleep or wait, a network
// call, a password hash) is declared so by wrapping it in `blocking(handler)`: its part of
// the work then runs on a worker thread while the I/O thread serves other connections. A
// handler that only reads stores is wrapped in `inlineUnlessWaiting`: it stays on the I/O
// thread unless a read would have to wait for a lock.
// Layers in front of a blocking handler (a router, middlewares) still run on the I/O
// thread, before it; the headers they set on the reply they get back are added to the reply
// the blocking handler makes where it has none of that name (its status and body are the
// blocking handler's). Wrapping a whole server's handler runs everything on workers. Worker
// threads are started as needed up to `workerThreads`; at most `maxQueuedRequests` requests
// wait for one, and beyond that a request is answered 503.
//
// A connection reads its next request only once the reply to the previous one is sent, so a
// client that sends and never reads holds one request and one reply at most. At most
// `maxConnections` HTTP connections are served at once; more wait (unaccepted) for a free
// place. WebSockets have places of their own (`maxWebSockets`): a connection that turns into
// one gives its HTTP place back, and an upgrade that finds them all taken is answered 503.
// A WebSocket from which nothing comes is pinged; one that has sent nothing, not even the
// answer to a ping, for `webSocketIdleTimeout` is closed.
// Reading a request is bounded by the read time-out (an idle keep-alive connection is closed
// after it too), sending a reply by the write time-out. `shutdown` stops accepting, closes
// idle connections, lets requests in flight finish, asks WebSockets to close (1001) and
// gives up at the context's deadline (connections still busy then are left to finish).
//
// A request's `context` ends when its client goes away while a blocking handler or a
// streamed reply runs, when the reply is made (for a streamed reply: when it ends), or when
// the server is destroyed. Replies get "Content-Length" and "Date"; a reply without a
// "Content-Type" gets one sniffed from its body; a HEAD request gets the headers only.
// Header values are sent with line breaks replaced by spaces; headers with invalid names
// are left out.
//
// Bad requests are answered and the connection is closed: 400 (a malformed request line,
// header or target, a decoded path holding NUL, an unknown "Transfer-Encoding", a missing,
// doubled or malformed Host), 413 for an over-long body, 431 for over-long headers or
// trailers (a single field of 64 KiB or more, or more than `maxHeaderBytes` in all).
// "Expect: 100-continue" is answered before the body is read.
//
// Host check: the authority a request names is the one of an absolute-form target
// ("GET http://host/ HTTP/1.1"), else its Host header. With `restrictHosts`, a request whose
// authority names neither a loopback host ("localhost", 127.x.x.x, "::1") nor one of
// `allowedHosts` is refused with 403.
//
// Streamed replies: a handler that sets `ServerResponse::stream` has its headers sent at once
// and the body written by the stream function, on a worker thread, piece by piece
// ("Transfer-Encoding: chunked"; for HTTP/1.0 the connection closes at the end).
//
// WebSockets: a handler answers an upgrade request with the reply of `acceptWebSocket`
// (platform/http/websocket.h); the connection then serves the WebSocket on its I/O thread.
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
  std::string target;  // as sent: path and query (an absolute-form target with its origin)
  std::string path;    // percent-decoded path ("%2F" decoded to "/": split `rawPath` for segments)
  std::string rawPath;  // the path as sent, still percent-encoded (without origin and query)
  std::string rawQuery;
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "ip:port"
  Context context;            // ends when the server gives up on the request (see above)
  // Values of a route's "{name}" segments, set by the router before the route's handler runs.
  std::map<std::string, std::string, std::less<>> vars;
  std::string header(std::string_view name) const;  // first value, case-insensitive
  // The first value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view name) const;
  // The value of a route variable ("" when the route has none of that name).
  std::string var(std::string_view name) const;
};

// What a streamed reply's function writes its body through.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends `data` as the next piece of the body. Waits while much of what was written is still
  // unsent (the client reads slowly); fails once the client has gone away or has not read
  // for the write time-out, and every later write fails too.
  virtual Error write(std::string_view data) = 0;
};

struct WebSocketAccept;  // platform/http/websocket.h

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Texts the body goes on with after `body`, in order, sent as they are rather than copied
  // into it: each `text` stays valid while its `keep` lives (a large text shared with a
  // cache, say; null for a text that lives for ever), and the reply holds them until it is
  // written.
  struct BodyPart {
    std::shared_ptr<const void> keep;
    std::string_view text;
  };
  std::vector<BodyPart> bodyParts;
  // The length of the whole body: `body` and its parts.
  size_t bodySize() const;
  // Headers a layer adds to every reply it passes, without copying them: the lines of a block,
  // each sent as if it stood before entry `presetAt` of `headers` (at the end when there are
  // fewer), unless `headers` holds one of its name, which wins. Neither framing headers nor
  // Date nor Content-Type belong here.
  HeaderBlockRef presets;
  size_t presetAt = 0;
  // Replaces a header of that name (case-insensitive) or adds it.
  void setHeader(std::string name, std::string value);
  // Takes out the entries of `headers` from index `from` on that have that name.
  void removeHeaders(std::string_view name, size_t from = 0);
  // The value of a header as the reply would send it (presets included); "" when absent.
  std::string_view header(std::string_view name) const;
  // Turns the presets that apply into entries of `headers`, in their place.
  void settlePresets();

  // A body written as it is made, in place of `body`: the function runs on a worker thread
  // after the status and headers went out; the reply ends when it returns.
  std::function<void(ResponseStream&)> stream;
  // Set by `blocking`: the rest of the work, run on a worker thread; the reply it makes is
  // the one sent. Layers in front pass it on as it is.
  std::function<ServerResponse()> onWorker;
  // Set by `acceptWebSocket` (with status 101): the WebSocket this connection turns into.
  std::shared_ptr<const WebSocketAccept> webSocket;
};

// Handlers may change the request they get (a router fills `vars`, a middleware may add
// what later handlers read); a handler taking `const ServerRequest&` fits too.
using Handler = std::function<ServerResponse(ServerRequest&)>;

// Declares that `handler` blocks: called on a server's I/O thread, it hands a copy of the
// request to a worker thread and runs there (see the top of this file); called anywhere
// else (a worker thread, a test) it simply runs.
Handler blocking(Handler handler);
// Declares that the only waits of `handler` are for stores' locks (a quick database read):
// called on a server's I/O thread it runs there at once, inside a `NoWaitScope`
// (platform/core/no_wait.h); when a store would have had to wait, its reply is dropped and it
// runs again on a worker thread, with the request's context as it came. Until such a wait it
// must change nothing but the request's context (reads, checks, the reply). Called anywhere
// else, or inside another such handler, it simply runs.
Handler inlineUnlessWaiting(Handler handler);
// A plain-text reply: `message` and a line break, as text/plain with "nosniff" (the form of
// the layer's own refusals: "404 page not found", "400 Bad Request", ...).
ServerResponse plainTextReply(int status, std::string_view message);
// True on the I/O threads of a server (where handlers must not block).
bool onServerIoThread();

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IP address, "localhost", or "" for every interface
  int port = 0;  // 0: any free port (see `port()` after `listen`)
  std::chrono::milliseconds readTimeout{15000};   // reading one request; 0: no limit
  std::chrono::milliseconds writeTimeout{15000};  // sending one reply; 0: no limit
  size_t maxBodyBytes = 32 * 1024 * 1024;
  size_t maxHeaderBytes = 1024 * 1024;
  int ioThreads = 0;  // 0: one per core, at most 8
  // Threads for blocking handlers and streamed replies: started as requests need them, up to
  // this many at once; beyond it up to `maxQueuedRequests` wait, and more are answered 503.
  int workerThreads = 128;
  size_t maxQueuedRequests = 1024;
  // HTTP connections served at once; further clients wait until one ends.
  size_t maxConnections = 1024;
  // WebSockets served at once, apart from the HTTP connections; an upgrade beyond is refused.
  size_t maxWebSockets = 256;
  // A WebSocket that sends nothing for this long is closed; it is pinged when half of it has
  // passed quietly. 0: no limit.
  std::chrono::milliseconds webSocketIdleTimeout{60000};
  bool restrictHosts = false;
  std::vector<std::string> allowedHosts;  // host names (without port), any letter case
};

// The name-value pairs of a query or a form-encoded body, in order, percent-decoded with "+"
// read as a blank; a pair with a bad escape is left out, a name without "=" has value "".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// True when `hostHeader` (a Host header: name or address, optional ":port", IPv6 in
// brackets) is well formed and names a loopback host or one of `allowed` (compared without
// port and case).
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
