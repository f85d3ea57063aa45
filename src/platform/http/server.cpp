// The HTTP server: its listener and I/O threads, what its connections share, and the
// public helpers of requests and handlers. One connection is served by session.cpp.
#include "platform/http/server.h"

#include <algorithm>
#include <exception>
#include <future>
#include <malloc.h>
#include <optional>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>

#include "platform/core/log.h"
#include "platform/core/no_wait.h"
#include "platform/http/server_detail.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace asio = boost::asio;
using detail::tcp;

namespace {

// Set once by a thread `serve` starts and left false on other threads. It is how `blocking` and
// `inlineUnlessWaiting` tell whether they may run a handler in place.
thread_local bool tIoThread = false;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared pieces

namespace detail {

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return text::errnoText(ec.value());
  return text::toLower(ec.message());
}

// Calls `fn` on each connection still alive and drops the expired entries on the way. Strong
// references are gathered first, so `fn` may end a connection or change `connections` without
// disturbing the loop, and none is destroyed before its own call returns.
void IoThread::forEach(const std::function<void(Connection&)>& fn) {
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(connections.size());
  for (auto it = connections.begin(); it != connections.end();) {
    if (auto c = it->second.lock()) {
      live.push_back(std::move(c));
      ++it;
    } else {
      it = connections.erase(it);
    }
  }
  for (auto& c : live) fn(*c);
}

// Keeps one timer at the earliest time asked for: with a sweep due in 100 ms, a request for 250 ms
// changes nothing, while one for 50 ms moves it forward.
void IoThread::sweepBy(Clock::time_point at) {
  if (at >= sweepAt_) return;
  sweepAt_ = at;
  // Moving the timer cancels a pending wait, but a wait that has already expired and is queued
  // still arrives without an error. The generation number lets that stale callback be recognised.
  const unsigned gen = ++sweepGen_;
  sweepTimer.expires_at(at);
  sweepTimer.async_wait([this, gen](boost::system::error_code ec) {
    if (ec || gen != sweepGen_) return;  // cancelled, or moved to another time
    // Cleared before sweeping; otherwise the time just passed would still count as the earliest
    // and `sweepBy` would refuse to arm the next one.
    sweepAt_ = Clock::time_point::max();
    sweep();
  });
}

// The new generation also silences a callback already queued, which `cancel` alone can't take
// back.
void IoThread::stopSweeping() {
  ++sweepGen_;
  sweepAt_ = Clock::time_point::max();
  sweepTimer.cancel();
}

// Each connection returns when it next needs a look, and the timer is armed for the soonest. When
// all answer `max`, no timer is set until someone calls `sweepBy` again.
void IoThread::sweep() {
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  forEach([&](Connection& c) { next = std::min(next, c.sweep(now)); });
  if (next != Clock::time_point::max()) sweepBy(next);
}

// The pool's arguments are read from the member `opts` because `o` has been moved from by then, so
// `opts` has to be declared before `pool`.
Shared::Shared(ServerOptions o, Handler h)
    : opts(std::move(o)), handler(std::move(h)), pool(opts.workerThreads, opts.maxQueuedRequests) {
  auto shortest = std::chrono::milliseconds(1000);
  for (auto t : {opts.readTimeout, opts.writeTimeout}) {
    if (t.count() > 0) shortest = std::min(shortest, t);
  }
  // A quarter of the shortest time-out, within 10 to 250 ms: the default 15 s time-outs are capped
  // at 1000 and give 250, a 200 ms one gives 50, a 20 ms one gives 10 rather than 5. A time-out of
  // 0 means no limit and is passed over above.
  sweepEvery = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

// Trims the heap at most once per whole second of the clock, whichever thread asks.
void Shared::releaseMemory() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastTrim_.load();
  // Of several threads that read the same `last`, the exchange lets one through; the others return
  // without trimming.
  if (now - last < 1 || !lastTrim_.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

// `live` counts WebSockets too, so they are taken off: 10 live with 3 WebSockets leaves 7 HTTP
// connections.
size_t Shared::httpConnections() {
  std::lock_guard lock(mu);
  return live.load() - webSockets;
}

// Gives back the place counted in `accept`. The count drops under `mu`, so `shutdown`, which
// checks it under the same mutex before waiting, can't miss the notification.
Slot::~Slot() {
  std::function<void()> freed;
  {
    std::lock_guard lock(shared_->mu);
    shared_->live.fetch_sub(1);
    if (webSocket_) --shared_->webSockets;
    shared_->cv.notify_all();
    // A WebSocket's end frees no HTTP place.
    if (!webSocket_) freed = shared_->slotFreed;
  }
  // Called on a copy after `mu` is released, so the callback never runs with the mutex held.
  if (freed) freed();
}

// Moves this connection's place from the HTTP count to the WebSocket count. `live` stays as it is
// and `webSockets` grows, so `httpConnections` falls by one and a paused `accept` may go on. False
// means all places are taken and nothing has changed; a repeated call is harmless.
bool Slot::toWebSocket() {
  if (webSocket_) return true;
  std::function<void()> freed;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->webSockets >= shared_->opts.maxWebSockets) return false;
    ++shared_->webSockets;
    webSocket_ = true;
    freed = shared_->slotFreed;
  }
  if (freed) freed();
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Public helpers

bool onServerIoThread() { return tIoThread; }

namespace {

// The reply of a handler that goes on on a worker thread, with a copy of the request.
ServerResponse onWorker(const std::shared_ptr<Handler>& inner, const ServerRequest& req) {
  ServerResponse later;
  // The request is copied because the caller's may be gone when the worker starts. The lambda is
  // mutable since a handler takes its request by non-const reference.
  later.onWorker = [inner, copy = req]() mutable { return (*inner)(copy); };
  return later;
}

}  // namespace

// The handler sits behind a shared pointer, so copies of the returned one, and work still queued,
// use the same instance. It may therefore be called from several threads at once.
Handler blocking(Handler handler) {
  auto inner = std::make_shared<Handler>(std::move(handler));
  return [inner](ServerRequest& req) -> ServerResponse {
    if (!tIoThread) return (*inner)(req);
    return onWorker(inner, req);
  };
}

Handler inlineUnlessWaiting(Handler handler) {
  auto inner = std::make_shared<Handler>(std::move(handler));
  return [inner](ServerRequest& req) -> ServerResponse {
    // Inside another such handler the outer scope is already watching for refused waits, and the
    // outer handler does the rerun for both.
    if (!tIoThread || waitingForbidden()) return (*inner)(req);
    Context came = req.context;
    {
      NoWaitScope scope;
      // The scope covers just this attempt. If a wait was refused inside it, `res` may rest on a
      // failed read, so it is dropped.
      ServerResponse res = (*inner)(req);
      if (!scope.waitRefused()) return res;
    }
    // The first attempt may have replaced the context, so the rerun gets the one that came. Other
    // changes to the request are not undone and would reach the second run.
    req.context = std::move(came);
    return onWorker(inner, req);
  };
}

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  return "";
}

std::string ServerRequest::var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

std::string ServerRequest::query(std::string_view name) const {
  for (auto& [key, value] : parseQuery(rawQuery)) {
    // The pairs are a temporary that belongs to this loop, so the value can be moved out instead
    // of copied.
    if (key == name) return std::move(value);
  }
  return "";
}

// Cuts at "&", then each piece at its first "=": "a=1&&b&c=x=y" gives a with "1", b with "" and c
// with "x=y". Empty pieces are skipped; repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", `eq` is `npos` and `substr` takes the whole piece as the name.
    auto key = text::percentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    std::optional<std::string> value = std::string();
    if (eq != std::string_view::npos) value = text::percentDecode(pair.substr(eq + 1), true);
    if (value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

const Error& serverClosed() {
  static const Error err = Error::sentinel("http: Server closed");
  return err;
}

// ---------------------------------------------------------------------------------------
// The server

struct Server::Impl {
  Impl(ServerOptions opts, Handler handler)
      : shared(std::make_shared<detail::Shared>(std::move(opts), std::move(handler))) {
    int n = shared->opts.ioThreads;
    // `hardware_concurrency` may report 0 when it can't tell, which becomes 1; 16 cores become 8.
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<detail::IoThread>());
    acceptor.emplace(ios[0]->ioc);
    retryTimer.emplace(ios[0]->ioc);
  }

  // The order matters: connections are aborted while the I/O loops still run, since the aborts are
  // posted to them; the workers are joined next; the loops are stopped last.
  ~Impl() {
    const bool running = closeServer();
    shared->shuttingDown = true;
    {
      std::lock_guard lock(shared->mu);
      shared->slotFreed = nullptr;
    }
    // Every connection ends now and what it runs is told to give up; then the worker threads
    // are joined and the I/O threads stopped.
    if (running) endConnections(ios.size());
    shared->pool.stop();
    for (auto& io : ios) {
      io->ioc.stop();
      if (io->thread.joinable()) io->thread.join();
    }
    // `serve` may still be on its way out on another thread.
    std::unique_lock lock(stateMu);
    stateCv.wait(lock, [this] { return serveCalls == 0; });
  }

  // Marks the server closed; whether its I/O threads run. A `serve` that could not start them
  // all tears down what it started itself, on its own thread: this waits until it has, so that
  // the listener and those threads are never handled from two threads at once.
  bool closeServer() {
    std::unique_lock lock(stateMu);
    closed = true;
    stateCv.notify_all();
    // Returns at once when `serve` was never called or its threads run. It blocks just while a
    // failed start is being torn down, when `serveCalls` is still 1 and `ioRunning` false.
    stateCv.wait(lock, [this] { return ioRunning || serveCalls == 0; });
    return ioRunning;
  }

  // On each of the first `running` I/O threads (whose threads run): aborts its connections
  // and, on the first, closes the listener; returns once they have done it.
  void endConnections(size_t running) {
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < running; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::post(ios[i]->ioc, [this, &io = *ios[i], p] {
        if (&io == ios[0].get()) {
          boost::system::error_code ec;
          acceptor->close(ec);
          retryTimer->cancel();
        }
        io.stopSweeping();
        io.forEach([](detail::Connection& c) { c.abort(); });
        p->set_value();
      });
    }
    for (auto& f : done) f.wait();
  }

  // An empty `Error` means success, and a second call after a success is one too. Candidates are
  // tried in order, the first that binds and listens is kept, and otherwise the last failure is
  // returned.
  Error listen() {
    std::lock_guard lock(stateMu);
    if (closed) return serverClosed();
    if (listening) return Error();
    const auto& opts = shared->opts;
    const std::string portText = std::to_string(opts.port);
    if (opts.port < 0 || opts.port > 65535) {
      return Error("listen tcp: address " + portText + ": invalid port");
    }
    std::vector<tcp::endpoint> candidates;
    std::string shown;
    if (opts.address.empty()) {
      // IPv6 comes first because one such socket can take IPv4 clients as well; plain IPv4 is the
      // fallback where that fails.
      candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(opts.port));
      candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(opts.port));
      shown = ":" + portText;
    } else {
      std::string addrText = opts.address == "localhost" ? "127.0.0.1" : opts.address;
      if (addrText.size() > 2 && addrText.front() == '[' && addrText.back() == ']') {
        addrText = addrText.substr(1, addrText.size() - 2);
      }
      boost::system::error_code ec;
      // Parses address literals only, with no name lookup, so a host name other than "localhost"
      // ends in the error below.
      auto addr = asio::ip::make_address(addrText, ec);
      if (ec) return Error("listen tcp: lookup " + opts.address + ": no such host");
      candidates.emplace_back(addr, static_cast<unsigned short>(opts.port));
      shown = addr.is_v6() ? "[" + addr.to_string() + "]:" + portText : addr.to_string() + ":" + portText;
    }
    Error last;
    for (const auto& ep : candidates) {
      boost::system::error_code ec;
      acceptor->open(ep.protocol(), ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": socket: " + detail::errorText(ec));
        continue;
      }
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.protocol() == tcp::v6() && opts.address.empty()) {
        acceptor->set_option(asio::ip::v6_only(false), ec);
      }
      acceptor->bind(ep, ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": bind: " + detail::errorText(ec));
        // The acceptor has to be closed before the next candidate can open it. This overwrites
        // `ec`, so the message is built first.
        acceptor->close(ec);
        continue;
      }
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": listen: " + detail::errorText(ec));
        acceptor->close(ec);
        continue;
      }
      listening = true;
      // Asked of the socket rather than taken from the options, since with port 0 the system has
      // picked the number.
      boundPort = acceptor->local_endpoint(ec).port();
      return Error();
    }
    return last;
  }

  Error serve() {
    if (auto err = listen()) return err;
    std::unique_lock lock(stateMu);
    // `listen` has let go of the mutex, so a `shutdown` may have come in between.
    if (closed) return serverClosed();
    // `serving` is never reset: a server serves once, even after it has stopped.
    if (serving) return Error("http: Server already serving");
    serving = true;
    ++serveCalls;
    {
      std::lock_guard slotLock(shared->mu);
      // Runs on whichever thread frees a place, so it only posts: `acceptPaused` and the acceptor
      // belong to the first I/O thread.
      shared->slotFreed = [this] {
        asio::post(ios[0]->ioc, [this] {
          if (acceptPaused && acceptor->is_open()) {
            acceptPaused = false;
            accept();
          }
        });
      };
    }
    // The first I/O thread accepts as soon as it runs, while the others are still being
    // started: a connection handed to one of those waits in its loop until its thread runs.
    asio::post(ios[0]->ioc, [this] { accept(); });
    size_t started = 0;
    try {
      for (auto& io : ios) {
        // Keeps `run` from returning while a loop has nothing to do. In normal running the guards
        // stay, and the threads end through `stop`.
        guards.push_back(asio::make_work_guard(io->ioc));
        io->thread = std::thread([this, &io = *io] {
          tIoThread = true;
          for (;;) {
            // An exception from a callback leaves `run` but doesn't stop the loop, so it is logged
            // and `run` is entered again; a normal return ends the thread.
            try {
              io.ioc.run();
              return;
            } catch (const std::exception& e) {
              log::logLine(std::string("http: I/O thread: ") + e.what());
            }
          }
        });
        ++started;
      }
    } catch (const std::system_error& e) {
      // Out of threads: without all of its I/O threads the server cannot serve the connections
      // it would hand them. It closes: what the threads that run took ends, and they stop.
      closed = true;
      // Released for the teardown, because an I/O thread waiting for this mutex, as in
      // `Server::port`, could never reach the work posted to it.
      lock.unlock();
      endConnections(started);
      guards.clear();
      for (size_t i = 0; i < started; ++i) {
        ios[i]->ioc.stop();
        ios[i]->thread.join();
      }
      boost::system::error_code ec;
      // Needed when not even the first thread started, as `endConnections` then had nothing to do.
      // No I/O thread is left, so closing here is free of races.
      acceptor->close(ec);
      lock.lock();
      // Comes last: it is what lets `closeServer` return on another thread.
      --serveCalls;
      stateCv.notify_all();
      return Error(std::string("http: cannot start an I/O thread: ") + e.what());
    }
    ioRunning = true;
    stateCv.wait(lock, [this] { return closed; });
    --serveCalls;
    stateCv.notify_all();
    return serverClosed();
  }

  // On the first I/O thread.
  void accept() {
    if (!acceptor->is_open()) return;
    if (shared->httpConnections() >= shared->opts.maxConnections) {
      // A place freed just after the check isn't lost: its callback is posted to this same thread
      // and so runs once the flag is set.
      acceptPaused = true;  // resumed when a connection ends
      return;
    }
    // Deals connections out in turn: with 4 threads 0, 1, 2, 3, 0. The socket is tied to the
    // target's loop, while the callback runs on the acceptor's.
    detail::IoThread& target = *ios[nextIo++ % ios.size()];
    acceptor->async_accept(target.ioc, [this, &target](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        // Out of descriptors and the like: try again shortly.
        retryTimer->expires_after(std::chrono::milliseconds(50));
        retryTimer->async_wait([this](boost::system::error_code e) {
          if (!e) accept();
        });
        return;
      }
      // The socket is closed as it goes out of scope, without having been counted.
      if (shared->shuttingDown) return accept();
      // Counted before the slot exists, because the slot's destructor takes the count off again.
      shared->live.fetch_add(1);
      auto slot = std::make_unique<detail::Slot>(shared);
      boost::system::error_code epErr;
      auto remote = socket.remote_endpoint(epErr);
      detail::startSession(shared, target, std::move(slot), std::move(socket),
                           epErr ? std::string() : endpointText(remote));
      accept();
    });
  }

  // Posted to each loop, so that a connection is touched on its own I/O thread.
  void closeIdle() {
    for (auto& io : ios) {
      asio::post(io->ioc, [&io = *io] { io.forEach([](detail::Connection& c) { c.closeIdle(); }); });
    }
  }

  Error shutdown(const Context& ctx) {
    shared->shuttingDown = true;
    if (!closeServer()) {
      boost::system::error_code ec;
      acceptor->close(ec);
      return Error();
    }
    std::promise<void> stopped;
    // Capturing the local promise by reference works because the wait follows at once. After it
    // `live` can't grow: an accept still queued finds `shuttingDown` set and drops its socket.
    asio::post(ios[0]->ioc, [this, &stopped] {
      boost::system::error_code ec;
      acceptor->close(ec);
      retryTimer->cancel();
      stopped.set_value();
    });
    stopped.get_future().wait();

    // Takes `mu` so that the wake-up can't fall between the check of the context below and the
    // wait.
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    for (;;) {
      // Repeated each round, since a connection busy last time may have finished its request and
      // become idle.
      closeIdle();
      std::unique_lock lock(shared->mu);
      if (shared->live == 0) return Error();
      // Connections still busy are left running; the destructor aborts them.
      if (ctx.done()) return ctx.err();
      shared->cv.wait_for(lock, std::chrono::milliseconds(50));
      if (shared->live == 0) return Error();
      if (ctx.done()) return ctx.err();
    }
  }

  std::shared_ptr<detail::Shared> shared;
  // Filled in the constructor and not resized after, so references to its elements stay valid.
  // Declared before the acceptor and the timer, which use the first loop and must be destroyed
  // before it.
  std::vector<std::unique_ptr<detail::IoThread>> ios;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t nextIo = 0;
  bool acceptPaused = false;  // first I/O thread only

  // Guards the flags and numbers below. Where both are needed it is taken before `shared->mu`.
  mutable std::mutex stateMu;
  std::condition_variable stateCv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  bool ioRunning = false;
  // Calls of `serve` not yet finished; the destructor waits for 0 before the members go.
  int serveCalls = 0;
  int boundPort = 0;
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}
// Defined here because destroying `impl_` needs the complete `Impl`.
Server::~Server() = default;

Error Server::listen() { return impl_->listen(); }

int Server::port() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->boundPort;
}

Error Server::serve() { return impl_->serve(); }

Error Server::shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

}  // namespace orvane::http
