// A small HTTP/1.1 peer on 127.0.0.1 for tests that talk to outside services.
//
// The server listens on an ephemeral port from construction until destruction. Each accepted
// connection is served on its own thread: requests are parsed (request line, headers, body by
// Content-Length or chunked), recorded in a log the test reads or waits on, and answered by the
// handler the test supplies. Connections stay open for further requests (keep-alive) unless a
// side asks for "Connection: close", the reply is unframed (raw bytes or a close-delimited
// stream), or the handler closes or resets the connection.
//
//   LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
//     reply.send(200, {{"Content-Type", "application/json"}}, R"({"ok":true})");
//   });
//   auto res = http::send(ctx, {.method = "POST", .url = server.url() + "/v1/chat"});
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer k");
//
// Handlers may block only through `Reply::sleep`, which returns early when the server stops, so
// that the destructor never hangs. Writes to a peer that has gone are silently dropped
// (`Reply::alive()` tells). An "Expect: 100-continue" request gets its interim answer before the
// body is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: path plus query ("/v1/x?key=1")
  std::string path;     // target up to "?"
  std::string query;    // after "?" (empty when none)
  HeaderList headers;   // in arrival order, names as sent
  std::string body;     // body bytes (a chunked body already joined)
  bool chunked = false; // the body came with Transfer-Encoding: chunked

  // First value of a header, name compared without regard to case ("" when absent).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// The handler's side of one exchange. Methods may be mixed in any order; after `close` or
// `reset` further writes do nothing.
class Reply {
 public:
  // A whole reply; "Content-Length" is added (unless the headers already carry one).
  void send(int status, const HeaderList& headers = {}, std::string_view body = {});
  // Status line and headers only, as given (no length added): follow with `write` for a
  // close-delimited stream (e.g. server-sent events), or with your own framing.
  void writeHead(int status, const HeaderList& headers = {});
  // Bytes written to the socket exactly as given (for awkward splits or broken framing).
  // A connection that carried raw bytes is closed after the handler, unless `keepAlive(true)`.
  void write(std::string_view bytes);
  // A chunked reply: head with "Transfer-Encoding: chunked", then chunks, then the last chunk.
  void beginChunked(int status, const HeaderList& headers = {});
  void writeChunk(std::string_view data);  // an empty chunk is skipped (it would end the body)
  void endChunked();
  // Waits, returning early (false) when the server is stopping.
  bool sleep(std::chrono::milliseconds d);
  // Ends the connection with an orderly close (FIN) after what was written.
  void close();
  // Ends the connection abruptly: the peer sees a reset (SO_LINGER 0).
  void reset();
  // Overrides whether the connection serves another request after this handler.
  void keepAlive(bool keep);
  // False once a write failed or the connection was closed or reset.
  bool alive() const { return fd_ >= 0 && !failed_; }

 private:
  friend class LoopbackServer;
  Reply(class LoopbackServer* server, int fd, bool requestWantsClose);
  static std::string head(int status, const HeaderList& headers);
  bool keepOpen() const;
  LoopbackServer* server_;
  int fd_;
  bool failed_ = false;
  bool framed_ = true;    // nothing unframed written so far
  bool wantClose_;        // a side asked for "Connection: close"
  int keepOverride_ = -1; // -1: decide from the above
  bool ended_ = false;    // closed or reset by the handler
  bool inChunked_ = false; // a chunked body was begun and not ended
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Reply&)>;

  // Starts listening; without a handler every request gets "200" with an empty body.
  explicit LoopbackServer(Handler handler = {});
  // Stops accepting, ends every connection and joins all threads.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Replaces the handler for requests that arrive from now on.
  void setHandler(Handler handler);

  // A copy of every request recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least `n` requests were recorded; false when the time ran out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Number of connections accepted so far (tells keep-alive reuse from new connections).
  size_t connectionCount() const;

  // A handler that answers every request with the same reply.
  static Handler fixed(int status, std::string body, HeaderList headers = {});

 private:
  friend class Reply;
  void acceptLoop();
  void serve(int fd);
  bool sleepFor(std::chrono::milliseconds d);
  void closeFd(int fd, bool abortive);

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> log_;
  size_t connections_ = 0;
  std::list<std::thread> threads_;
  std::vector<int> openFds_;
};

// A loopback port with nothing listening: connecting is refused. The port stays reserved
// (bound, never listening) while the object lives, so no other test can take it meanwhile.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago (for starting a program that listens itself).
// No other test process running at the same time, nor a second call in this one, is handed
// the same port: each port handed out is claimed until this process ends.
int freePort();

// A fixed port (a program's default) claimed the way `freePort` claims its ports, for a test
// whose program must get exactly that port: waits until no other test process holds the
// claim and nothing listens there, at most `timeout`. Released when it goes out of scope.
class PortClaim {
 public:
  PortClaim(int port, std::chrono::milliseconds timeout);
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace orvane::testing
