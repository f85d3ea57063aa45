// What the HTTP server's sources (server.cpp, session.cpp, websocket.cpp) share. Internal to this folder:
// it brings in Asio and must never be included from outside src/platform/http/*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/server.h"
#include "platform/http/worker_pool.h"

namespace orvane::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection served on one I/O thread. Every call comes on that thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection when its time is up; returns when it wants the next sweep
  // (`Clock::time_point::max()`: not unless it asks again).
  virtual Clock::time_point sweep(Clock::time_point now) = 0;
  virtual void closeIdle() = 0;  // shutdown: an idle HTTP connection ends, a WebSocket is closed (1001)
  virtual void abort() = 0;      // the server goes away: end now and cancel what runs
};

// One I/O thread with its own event loop and the connections it serves. Its sweep (time-outs,
// watching peers, WebSockets' endings) runs only when a connection has asked for it by then,
// so that a thread whose connections wait for nothing sleeps until something comes.
struct IoThread {
  asio::io_context ioc{1};
  asio::steady_timer sweepTimer{ioc};
  std::thread thread;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // this thread only

  void track(const std::shared_ptr<Connection>& c) { connections.emplace(c.get(), c); }
  void untrack(Connection* c) { connections.erase(c); }
  // Calls `fn` for every live connection (which may untrack itself meanwhile).
  void forEach(const std::function<void(Connection&)>& fn);
  // A sweep at `at` or sooner (this thread only).
  void sweepBy(Clock::time_point at);
  void stopSweeping();

 private:
  void sweep();
  Clock::time_point sweepAt_ = Clock::time_point::max();  // the sweep scheduled, if any
  unsigned sweepGen_ = 0;  // tells a superseded timer's wake-up from the current one
};

// What the server, its I/O threads and its connections share; lives as long as the last.
struct Shared {
  Shared(ServerOptions o, Handler h);
  ServerOptions opts;
  Handler handler;
  WorkerPool pool;
  std::atomic<bool> shuttingDown{false};
  std::atomic<size_t> live{0};  // connections holding a slot, WebSockets among them
  size_t webSockets = 0;        // under `mu`: slots held by WebSockets
  std::mutex mu;                // with `cv`: waits for `live` to change
  std::condition_variable cv;
  std::function<void()> slotFreed;  // set by the server before it serves
  // How often a connection that polls (a WebSocket, work starting elsewhere) is swept: often
  // enough for the shortest time-out.
  std::chrono::milliseconds sweepEvery{250};

  // Gives memory back to the system after a connection held much of it (at most once a second).
  void releaseMemory();
  // Connections holding a slot that are not WebSockets (these count against `maxConnections`).
  size_t httpConnections();

 private:
  std::atomic<int64_t> lastTrim_{0};
};

// A connection's place among `maxConnections`, freed when the last owner drops it; a
// WebSocket's place among `maxWebSockets` once it has moved there.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Moves to a WebSocket's place, giving the HTTP place back; false when none is free.
  bool toWebSocket();

 private:
  std::shared_ptr<Shared> shared_;
  bool webSocket_ = false;
};

// The text of a socket error as messages write it ("connection reset by peer").
std::string errorText(const boost::system::error_code& ec);

// Serves a connection just accepted on `io` (session.cpp); `remote` is the peer's address as
// requests report it.
void startSession(std::shared_ptr<Shared> shared, IoThread& io, std::unique_ptr<Slot> slot, tcp::socket socket,
                  std::string remote);

// Turns the connection into the WebSocket `accept` describes (websocket.cpp): sends the 101
// with `extraHeaders` and serves the WebSocket on `io`. `leftover` holds bytes that followed
// the upgrade request.
void startWebSocket(std::shared_ptr<Shared> shared, IoThread& io, std::unique_ptr<Slot> slot, tcp::socket socket,
                    const ServerRequest& req, std::string leftover, std::shared_ptr<const WebSocketAccept> accept,
                    Headers extraHeaders);

}  // namespace orvane::http::detail
