#include "platform/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include "platform/core/log.h"
#include "platform/http/content_type.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------
// Request and reply helpers

namespace {

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return text::errnoText(ec.value());
  return text::toLower(ec.message());
}

std::string httpDate() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The host part of a Host header or host entry: no port, no brackets, lower case, no
// trailing dot.
std::string hostPart(std::string_view h) {
  std::string s = text::trimSpace(h);
  std::string host;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    host = close == std::string::npos ? s.substr(1) : s.substr(1, close - 1);
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    host = s.substr(0, s.find(':'));
  } else {
    host = s;
  }
  host = text::toLower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool isLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

ServerResponse plainError(int status, const std::string& message) {
  ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
  return res;
}

// ---------------------------------------------------------------------------------------
// Handler threads: started as requests need them, up to a limit; kept until the server ends.

class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads) : max_(maxThreads < 1 ? 1 : static_cast<size_t>(maxThreads)) {}
  ~WorkerPool() { stop(); }

  // False when the pool is stopping (the task is not run).
  bool submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Lets running tasks finish, drops queued ones, joins the threads.
  void stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Session;

// What the server and its connections share; lives as long as the last of them.
struct Shared {
  Shared(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)), pool(opts.workerThreads) {}
  ServerOptions opts;
  Handler handler;
  WorkerPool pool;
  std::atomic<bool> shuttingDown{false};
  std::mutex mu;  // guards sessions
  std::condition_variable cv;
  std::map<Session*, std::weak_ptr<Session>> sessions;
};

// ---------------------------------------------------------------------------------------
// One connection. Every member is touched only on the connection's strand, except the
// request's cancel function (guarded by cancelMu_).

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Shared> shared, tcp::socket socket, std::string remote)
      : shared_(std::move(shared)), stream_(std::move(socket)), remote_(std::move(remote)) {}

  void start() { readHeader(); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the strand: closes the connection when it waits for a request and has none begun.
  void closeIfIdle() {
    if (state_ == State::Reading && buffer_.size() == 0 && parser_ && !parser_->got_some()) close();
  }

  void cancelRequest() {
    Context::CancelFunc cancel;
    {
      std::lock_guard lock(cancelMu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
  }

  void untrack() {
    if (untracked_) return;
    untracked_ = true;
    std::lock_guard lock(shared_->mu);
    shared_->sessions.erase(this);
    shared_->cv.notify_all();
  }

 private:
  enum class State { Reading, Handling, Writing, Closed };

  void setReadExpiry() {
    if (shared_->opts.readTimeout.count() > 0) {
      stream_.expires_after(shared_->opts.readTimeout);
    } else {
      stream_.expires_never();
    }
  }
  void setWriteExpiry() {
    if (shared_->opts.writeTimeout.count() > 0) {
      stream_.expires_after(shared_->opts.writeTimeout);
    } else {
      stream_.expires_never();
    }
  }

  void readHeader() {
    if (shared_->shuttingDown && buffer_.size() == 0) {
      close();
      return;
    }
    parser_.emplace();
    parser_->body_limit(shared_->opts.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(shared_->opts.maxHeaderBytes));
    state_ = State::Reading;
    setReadExpiry();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    if (!parser_->is_done() && text::equalFold(expect, "100-continue")) {
      auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      setWriteExpiry();
      bhttp::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code ec2, size_t) {
        if (ec2) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    setReadExpiry();
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->onReadError(ec);
      self->dispatch();
    });
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return replyAndClose(plainError(413, "413 Request Entity Too Large"));
    if (ec == bhttp::error::header_limit) {
      return replyAndClose(plainError(431, "431 Request Header Fields Too Large"));
    }
    if (ec.category() == beast::http::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return replyAndClose(plainError(400, "400 Bad Request"));
    }
    close();  // end of stream, time-out, reset, shutdown
  }

  void replyAndClose(ServerResponse res) {
    closeAfter_ = true;
    keepAlive_ = false;
    isHead_ = false;
    version_ = 11;
    write(std::move(res));
  }

  void dispatch() {
    state_ = State::Handling;
    auto& breq = parser_->get();
    version_ = breq.version();
    keepAlive_ = breq.keep_alive();
    isHead_ = breq.method() == bhttp::verb::head;

    ServerRequest req;
    req.method = std::string(breq.method_string());
    req.target = std::string(breq.target());
    std::string_view target = req.target;
    // Absolute form: drop scheme and authority.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t start = target.find("//") + 2;
      size_t slash = target.find('/', start);
      size_t q = target.find('?', start);
      size_t cut = std::min(slash, q);
      target = cut == std::string_view::npos ? std::string_view("/") : target.substr(cut);
    }
    size_t qmark = target.find('?');
    std::string_view rawPath = target.substr(0, qmark);
    if (qmark != std::string_view::npos) req.rawQuery = std::string(target.substr(qmark + 1));
    auto path = text::percentDecode(rawPath, false);
    if (!path) return replyAndClose(plainError(400, "400 Bad Request"));
    req.path = std::move(*path);
    if (req.path.empty() && rawPath.empty() && qmark == 0) req.path = "/";
    for (const auto& field : breq) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(breq.body());
    req.remoteAddress = remote_;

    if (shared_->opts.restrictHosts && !hostAllowed(req.header("Host"), shared_->opts.allowedHosts)) {
      return finish(plainError(403, "403 Forbidden: host not allowed"));
    }

    auto [ctx, cancel] = Context::withCancel(Context::background());
    {
      std::lock_guard lock(cancelMu_);
      cancel_ = cancel;
    }
    req.context = ctx;
    watchPeer();

    auto self = shared_from_this();
    bool queued = shared_->pool.submit([self, req = std::move(req)]() mutable {
      ServerResponse res;
      try {
        res = self->shared_->handler(req);
      } catch (const std::exception& e) {
        log::logLine("http: handler for " + req.method + " " + req.path + " failed: " + e.what());
        res = plainError(500, "500 Internal Server Error");
      } catch (...) {
        log::logLine("http: handler for " + req.method + " " + req.path + " failed");
        res = plainError(500, "500 Internal Server Error");
      }
      req = ServerRequest();  // release the request before the reply goes out
      asio::post(self->executor(), [self, res = std::move(res)]() mutable { self->onHandled(std::move(res)); });
    });
    if (!queued) close();
  }

  // While the handler runs, notice a client that goes away (its request's context ends).
  void watchPeer() {
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->onPeerWatch(ec, n);
    });
  }

  void onPeerWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);  // the client's next request, read early
    } else if (ec != asio::error::operation_aborted) {
      peerGone_ = true;
      cancelRequest();
    }
    if (pending_) {
      ServerResponse res = std::move(*pending_);
      pending_.reset();
      finish(std::move(res));
    }
  }

  void onHandled(ServerResponse res) {
    cancelRequest();  // the request's context ends with its handler
    {
      std::lock_guard lock(cancelMu_);
      cancel_ = nullptr;
    }
    if (state_ == State::Closed) return;
    if (watching_) {
      pending_ = std::move(res);
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    finish(std::move(res));
  }

  void finish(ServerResponse res) {
    if (state_ == State::Closed) return;
    if (peerGone_) return close();
    if (res.takeOver) return handOver(std::move(res.takeOver));
    write(std::move(res));
  }

  void handOver(std::function<void(TakenConnection)> takeOver) {
    state_ = State::Closed;
    untrack();
    beast::error_code ec;
    stream_.expires_never();
    int fd = stream_.socket().release(ec);
    if (ec) {
      stream_.close();
      return;
    }
    TakenConnection conn;
    conn.fd = fd;
    auto data = buffer_.data();
    conn.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    auto box = std::make_shared<TakenConnection>(std::move(conn));
    if (!shared_->pool.submit([takeOver = std::move(takeOver), box]() { takeOver(std::move(*box)); })) {
      ::close(box->fd);
    }
  }

  void write(ServerResponse res) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) msg->insert(name, value);
    if (msg->find(bhttp::field::date) == msg->end()) msg->set(bhttp::field::date, httpDate());
    const bool noBody = res.status / 100 == 1 || res.status == 204 || res.status == 304;
    if (!noBody && !res.body.empty() && msg->find(bhttp::field::content_type) == msg->end()) {
      msg->set(bhttp::field::content_type, detectContentType(res.body));
    }
    const bool keep = keepAlive_ && !closeAfter_ && !shared_->shuttingDown;
    msg->keep_alive(keep);
    if (noBody) {
      msg->erase(bhttp::field::content_length);
    } else {
      msg->content_length(res.body.size());
      if (!isHead_) msg->body() = std::move(res.body);
    }
    state_ = State::Writing;
    setWriteExpiry();
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!keep || self->shared_->shuttingDown) return self->lingerClose();
      self->readHeader();
    });
  }

  // Ends the sending side, then reads what the client still sends (briefly) before closing,
  // so that unread input does not turn the close into a reset that loses the reply.
  void lingerClose() {
    state_ = State::Closed;
    untrack();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    auto buf = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, size_t) {
      if (ec) {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
        return;
      }
      self->drain();
    });
  }

  void close() {
    if (state_ == State::Closed && untracked_) {
      beast::error_code ec;
      stream_.socket().close(ec);
      return;
    }
    state_ = State::Closed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    cancelRequest();
    untrack();
  }

  std::shared_ptr<Shared> shared_;
  beast::tcp_stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  State state_ = State::Reading;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool closeAfter_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool untracked_ = false;
  std::optional<ServerResponse> pending_;
  std::mutex cancelMu_;
  Context::CancelFunc cancel_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Public helpers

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
    if (key == name) return std::move(value);
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = text::percentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    std::optional<std::string> value = std::string();
    if (eq != std::string_view::npos) value = text::percentDecode(pair.substr(eq + 1), true);
    if (value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

void ServerResponse::setHeader(std::string name, std::string value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (text::equalFold(it->first, name)) {
      if (!replaced) {
        it->second = value;
        replaced = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) headers.emplace_back(std::move(name), std::move(value));
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  std::string host = hostPart(hostHeader);
  if (host.empty()) return false;
  if (host == "localhost" || host == "::1" || isLoopbackV4(host)) return true;
  for (const auto& a : allowed) {
    std::string entry = hostPart(a);
    if (!entry.empty() && entry == host) return true;
  }
  return false;
}

const Error& serverClosed() {
  static const Error err = Error::sentinel("http: Server closed");
  return err;
}

// ---------------------------------------------------------------------------------------
// The server

struct Server::Impl {
  Impl(ServerOptions opts, Handler handler)
      : shared(std::make_shared<Shared>(std::move(opts), std::move(handler))),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        retryTimer(acceptStrand) {}

  ~Impl() {
    {
      std::lock_guard lock(stateMu);
      closed = true;
    }
    stateCv.notify_all();
    shared->shuttingDown = true;
    // Requests still running are told to give up, then their threads are joined.
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(shared->mu);
      for (auto& [raw, weak] : shared->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->cancelRequest();
    live.clear();
    shared->pool.stop();
    guard.reset();
    ioc.stop();
    for (auto& t : ioThreads) {
      if (t.joinable()) t.join();
    }
    beast::error_code ec;
    acceptor.close(ec);
  }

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
      candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(opts.port));
      candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(opts.port));
      shown = ":" + portText;
    } else {
      std::string addrText = opts.address == "localhost" ? "127.0.0.1" : opts.address;
      if (addrText.size() > 2 && addrText.front() == '[' && addrText.back() == ']') {
        addrText = addrText.substr(1, addrText.size() - 2);
      }
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(addrText, ec);
      if (ec) return Error("listen tcp: lookup " + opts.address + ": no such host");
      candidates.emplace_back(addr, static_cast<unsigned short>(opts.port));
      shown = addr.is_v6() ? "[" + addr.to_string() + "]:" + portText : addr.to_string() + ":" + portText;
    }
    Error last;
    for (const auto& ep : candidates) {
      boost::system::error_code ec;
      acceptor.open(ep.protocol(), ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": socket: " + errorText(ec));
        continue;
      }
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.protocol() == tcp::v6() && opts.address.empty()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
      }
      acceptor.bind(ep, ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": bind: " + errorText(ec));
        acceptor.close(ec);
        continue;
      }
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        last = Error("listen tcp " + shown + ": listen: " + errorText(ec));
        acceptor.close(ec);
        continue;
      }
      listening = true;
      boundPort = acceptor.local_endpoint(ec).port();
      return Error();
    }
    return last;
  }

  Error serve() {
    if (auto err = listen()) return err;
    {
      std::unique_lock lock(stateMu);
      if (closed) return serverClosed();
      if (serving) return Error("http: Server already serving");
      serving = true;
      guard.emplace(asio::make_work_guard(ioc));
      int n = shared->opts.ioThreads < 1 ? 1 : shared->opts.ioThreads;
      for (int i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
      ioRunning = true;
      asio::post(acceptStrand, [this] { accept(); });
      stateCv.wait(lock, [this] { return closed; });
    }
    return serverClosed();
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors and the like: try again shortly.
        retryTimer.expires_after(std::chrono::milliseconds(50));
        retryTimer.async_wait([this](boost::system::error_code e) {
          if (!e && acceptor.is_open()) accept();
        });
        return;
      }
      boost::system::error_code epErr;
      auto remote = socket.remote_endpoint(epErr);
      auto session = std::make_shared<Session>(shared, std::move(socket), epErr ? std::string() : endpointText(remote));
      bool admitted = false;
      {
        std::lock_guard lock(shared->mu);
        if (!shared->shuttingDown) {
          shared->sessions.emplace(session.get(), session);
          admitted = true;
        }
      }
      if (admitted) {
        asio::dispatch(session->executor(), [session] { session->start(); });
      } else {
        asio::dispatch(session->executor(), [session] { session->untrack(); });
      }
      accept();
    });
  }

  // Closes every connection that is waiting for a request.
  void closeIdle() {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(shared->mu);
      for (auto& [raw, weak] : shared->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) {
      asio::post(s->executor(), [s] { s->closeIfIdle(); });
    }
  }

  Error shutdown(const Context& ctx) {
    shared->shuttingDown = true;
    bool running;
    {
      std::lock_guard lock(stateMu);
      closed = true;
      running = ioRunning;
    }
    stateCv.notify_all();
    if (running) {
      std::promise<void> done;
      auto fut = done.get_future();
      asio::post(acceptStrand, [this, &done] {
        boost::system::error_code ec;
        acceptor.close(ec);
        retryTimer.cancel();
        done.set_value();
      });
      fut.wait();
    } else {
      boost::system::error_code ec;
      acceptor.close(ec);
    }

    auto wake = ctx.onDone([this] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    for (;;) {
      closeIdle();
      std::unique_lock lock(shared->mu);
      if (shared->sessions.empty()) return Error();
      if (ctx.done()) return ctx.err();
      shared->cv.wait_for(lock, std::chrono::milliseconds(50));
      if (shared->sessions.empty()) return Error();
      if (ctx.done()) return ctx.err();
    }
  }

  std::shared_ptr<Shared> shared;
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> ioThreads;

  mutable std::mutex stateMu;
  std::condition_variable stateCv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  bool ioRunning = false;
  int boundPort = 0;
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}
Server::~Server() = default;

Error Server::listen() { return impl_->listen(); }

int Server::port() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->boundPort;
}

Error Server::serve() { return impl_->serve(); }

Error Server::shutdown(const Context& ctx) { return impl_->shutdown(ctx); }

}  // namespace orvane::http
