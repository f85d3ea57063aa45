// One HTTP connection, served on its I/O thread: it reads requests with Beast's parser, checks
// their target and host, runs the handler (or hands it to a worker) and writes the reply,
// whole or streamed, until the connection ends or turns into a WebSocket.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <exception>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/core/log.h"
#include "platform/http/reply_head.h"
#include "platform/http/server_detail.h"
#include "platform/http/websocket.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using detail::Clock;
using detail::tcp;

namespace {

constexpr size_t kMaxFieldBytes = 64 * 1024;           // a header or trailer field of this size is refused
constexpr size_t kStreamQueueBytes = 1024 * 1024;      // what a streamed reply may have unsent
constexpr size_t kKeepBufferBytes = 64 * 1024;         // larger read buffers are given back
constexpr auto kPeerPollInterval = std::chrono::milliseconds(100);
constexpr auto kLinger = std::chrono::seconds(1);

// ---------------------------------------------------------------------------------------
// Host names and authorities

bool isLoopbackV4(std::string_view host) {
  in_addr a{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool regNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The host an authority ("name", "name:port", "[v6]:port", "") names: lower case, without
// brackets, port and trailing dot. Nothing when it is malformed.
std::optional<std::string> authorityHost(std::string_view s) {
  std::string_view host, rest;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    rest = s.substr(close + 1);
    in6_addr a{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a) != 1) return std::nullopt;
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    size_t colon = s.find(':');
    host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    for (size_t i = 0; i < host.size(); ++i) {
      if (!regNameChar(host[i])) return std::nullopt;
      if (host[i] == '%' && (i + 2 >= host.size() || text::hexDigit(host[i + 1]) < 0 || text::hexDigit(host[i + 2]) < 0)) {
        return std::nullopt;
      }
    }
  }
  if (!rest.empty()) {  // ":port", the port may be empty
    std::string_view port = rest.substr(1);
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
  }
  std::string out = text::toLower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// An entry of the allowed hosts: as written, with or without port.
std::string entryHost(std::string_view entry) {
  std::string s = text::trimSpace(entry);
  if (auto h = authorityHost(s)) return *h;
  return text::toLower(s);
}

bool hostNameAllowed(const std::string& host, const std::vector<std::string>& allowed) {
  if (host.empty()) return false;
  if (host == "localhost" || host == "::1" || isLoopbackV4(host)) return true;
  for (const auto& a : allowed) {
    std::string entry = entryHost(a);
    if (!entry.empty() && entry == host) return true;
  }
  return false;
}

ServerResponse serverError() { return plainTextReply(500, "500 Internal Server Error"); }

ServerResponse runHandler(const Handler& handler, ServerRequest& req) {
  try {
    return handler(req);
  } catch (const std::exception& e) {
    log::logLine("http: handler for " + req.method + " " + req.path + " failed: " + e.what());
  } catch (...) {
    log::logLine("http: handler for " + req.method + " " + req.path + " failed");
  }
  return serverError();
}

// ---------------------------------------------------------------------------------------
// Request parsing: Beast's parser with our own storage, so that field sizes and framing
// are checked here (Beast's own message type throws on a field of 64 KiB or more).

class RequestParser : public bhttp::basic_parser<true> {
 public:
  ServerRequest req;
  unsigned version = 11;
  int hostFields = 0;
  bool expectContinue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (is_header_done()) return;  // a trailer: checked, not kept
    if (f == bhttp::field::transfer_encoding) {
      // Only "chunked" is understood; anything else would leave the body's end unknown.
      if (++transferEncodings_ > 1 || !text::equalFold(text::trimBlanks(std::string_view(value.data(), value.size())), "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    } else if (f == bhttp::field::host) {
      ++hostFields;
    } else if (f == bhttp::field::expect) {
      expectContinue = text::equalFold(std::string_view(value.data(), value.size()), "100-continue");
    }
    req.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) req.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kKeepBufferBytes)));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  int transferEncodings_ = 0;
};

class Session;

// The body of a streamed reply, written on a worker thread and sent by the I/O thread.
class StreamState : public ResponseStream {
 public:
  StreamState(asio::io_context& ioc, std::weak_ptr<Session> session, bool discard)
      : ioc_(ioc), session_(std::move(session)), discard_(discard) {}

  Error write(std::string_view data) override;
  // Worker side: the function has returned.
  void finish();
  // I/O side.
  // Moves what waits into `out`; true when the function has returned and nothing more comes.
  bool take(std::vector<std::string>& out);
  void sent(size_t bytes);
  void fail(Error why);

 private:
  void schedule();  // under mu_

  asio::io_context& ioc_;
  std::weak_ptr<Session> session_;
  const bool discard_;  // a HEAD request: nothing is sent
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  size_t unsent_ = 0;  // queued or being written
  bool scheduled_ = false;
  bool finished_ = false;
  Error failure_;
};

// ---------------------------------------------------------------------------------------
// One HTTP connection, served on its I/O thread.

class Session : public detail::Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<detail::Shared> shared, detail::IoThread& io, std::unique_ptr<detail::Slot> slot,
          tcp::socket socket, std::string remote)
      : shared_(std::move(shared)),
        io_(io),
        slot_(std::move(slot)),
        socket_(std::move(socket)),
        remote_(std::move(remote)),
        buffer_(shared_->opts.maxHeaderBytes + kKeepBufferBytes) {}

  void start() {
    io_.track(shared_from_this());
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    readRequest();
  }

  Clock::time_point sweep(Clock::time_point now) override {
    if (state_ == State::Closed) return Clock::time_point::max();
    if (deadline_ && now >= *deadline_) {
      close();
      return Clock::time_point::max();
    }
    if (watching() && !watched_) watchPeer();
    return deadline_.value_or(Clock::time_point::max());
  }
  void closeIdle() override {
    if (state_ == State::Reading && buffer_.size() == 0 && parser_ && !parser_->got_some()) close();
  }
  void abort() override { close(); }

  // Called on the I/O thread by the stream when it has something to send.
  void pumpStream();

 private:
  enum class State { Reading, Handling, Writing, Streaming, Lingering, Closed };

  void setDeadline(std::chrono::milliseconds limit) {
    if (limit.count() > 0) {
      deadline_ = Clock::now() + limit;
      io_.sweepBy(*deadline_);
    } else {
      deadline_.reset();
    }
  }

  // Work runs elsewhere now: the next sweep starts watching the peer, should it take that long.
  void watchSoon() {
    watched_ = false;
    io_.sweepBy(Clock::now() + shared_->sweepEvery);
  }

  void readRequest() {
    if (shared_->shuttingDown && buffer_.size() == 0) return close();
    parser_.emplace();
    parser_->body_limit(shared_->opts.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(shared_->opts.maxHeaderBytes, UINT32_MAX)));
    state_ = State::Reading;
    setDeadline(shared_->opts.readTimeout);
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) return onReadError(ec);
    if (!parser_->is_done() && parser_->expectContinue) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code e, size_t) {
        if (e || self->state_ == State::Closed) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->onReadError(ec);
      self->dispatch();
    });
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return replyAndClose(plainTextReply(413, "413 Request Entity Too Large"));
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return replyAndClose(plainTextReply(431, "431 Request Header Fields Too Large"));
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return replyAndClose(plainTextReply(400, "400 Bad Request"));
    }
    close();  // end of stream, time-out, reset, shutdown
  }

  void replyAndClose(ServerResponse res) {
    closeAfter_ = true;
    isHead_ = false;
    keepAlive_ = false;
    write(std::move(res));
  }

  // Fills in path, query and checks the target and host; an error reply when they are bad.
  std::optional<ServerResponse> prepare(ServerRequest& req) {
    std::string_view target = req.target;
    std::optional<std::string_view> authority;
    if (target == "*" && req.method == "OPTIONS") {
      req.path = req.rawPath = "*";
    } else {
      if (target.empty()) return plainTextReply(400, "400 Bad Request");
      if (target.front() != '/') {
        size_t sep = target.find("://");
        if (sep == std::string_view::npos) return plainTextReply(400, "400 Bad Request");
        std::string_view scheme = target.substr(0, sep);
        if (!text::equalFold(scheme, "http") && !text::equalFold(scheme, "https")) {
          return plainTextReply(400, "400 Bad Request");
        }
        std::string_view rest = target.substr(sep + 3);
        size_t cut = rest.find_first_of("/?");
        authority = rest.substr(0, cut);
        if (authority->find('@') != std::string_view::npos) return plainTextReply(400, "400 Bad Request");
        target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
      }
      size_t qmark = target.find('?');
      std::string_view rawPath = target.substr(0, qmark);
      if (qmark != std::string_view::npos) req.rawQuery.assign(target.substr(qmark + 1));
      req.rawPath = rawPath.empty() ? "/" : std::string(rawPath);
      auto path = text::percentDecode(req.rawPath);
      if (!path || path->find('\0') != std::string::npos) return plainTextReply(400, "400 Bad Request");
      req.path = std::move(*path);
    }

    // The authority the request names: its target's, else its Host header's.
    if (parser_->hostFields > 1) return plainTextReply(400, "400 Bad Request");
    if (!authority) {
      if (parser_->hostFields == 0 && parser_->version >= 11) return plainTextReply(400, "400 Bad Request");
      for (const auto& [name, value] : req.headers) {
        if (text::equalFold(name, "Host")) authority = value;
      }
    }
    auto host = authorityHost(authority.value_or(""));
    if (!host) return plainTextReply(400, "400 Bad Request");
    if (shared_->opts.restrictHosts && !hostNameAllowed(*host, shared_->opts.allowedHosts)) {
      return plainTextReply(403, "403 Forbidden: host not allowed");
    }
    return std::nullopt;
  }

  void dispatch() {
    state_ = State::Handling;
    deadline_.reset();
    keepAlive_ = parser_->keep_alive();
    version_ = parser_->version;
    isHead_ = parser_->req.method == "HEAD";

    req_.emplace(std::move(parser_->req));
    ServerRequest& req = *req_;
    req.remoteAddress = remote_;
    if (auto refused = prepare(req)) {
      closeAfter_ = refused->status == 400;
      req_.reset();
      return respond(std::move(*refused));
    }
    auto [ctx, cancel] = Context::withCancel(Context::background());
    req.context = ctx;
    cancel_ = std::move(cancel);

    ServerResponse res = runHandler(shared_->handler, req);
    if (!res.onWorker) return respond(std::move(res));

    // A blocking handler: the rest runs on a worker; the reply comes back here.
    auto work = std::move(res.onWorker);
    res.onWorker = nullptr;
    auto front = std::make_shared<ServerResponse>(std::move(res));
    // The task holds the connection while it runs and hands it back with the reply, so that
    // it is released on its own thread.
    asio::io_context& ioc = io_.ioc;
    bool queued = shared_->pool.submit([self = shared_from_this(), &ioc, work = std::move(work), front]() mutable {
      ServerResponse out;
      try {
        out = work();
      } catch (const std::exception& e) {
        log::logLine(std::string("http: blocking handler failed: ") + e.what());
        out = serverError();
      } catch (...) {
        log::logLine("http: blocking handler failed");
        out = serverError();
      }
      work = nullptr;
      // Headers that the layers in front set on their reply are added where the real reply
      // has none of that name.
      front->settlePresets();
      out.settlePresets();
      for (auto& [name, value] : front->headers) {
        if (!detail::holdsHeader(out.headers, name)) out.headers.emplace_back(std::move(name), std::move(value));
      }
      asio::post(ioc, [self = std::move(self), out = std::move(out)]() mutable { self->onWorkerDone(std::move(out)); });
    });
    if (!queued) return respond(plainTextReply(503, "503 Service Unavailable"));
    watchSoon();
  }

  void onWorkerDone(ServerResponse res) {
    if (state_ != State::Handling) return;
    stopWatching(true);
    respond(std::move(res));
  }

  // While a blocking handler or a streamed reply runs, notice a client that goes away (its
  // request's context ends) without reading its next request: a readable socket is peeked
  // at, and once pipelined bytes wait unread, the socket is polled for the peer's hang-up.
  // Watching begins with the first sweep after the work started, so that quick work costs
  // nothing for it.
  void watchPeer() {
    watched_ = true;
    const unsigned gen = ++watchGen_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watchGen_ || !self->watching()) return;
      char c;
      ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->peerGone();
      if (n < 0) return self->watchPeer();
      self->pollPeer(gen);
    });
  }

  void pollPeer(unsigned gen) {
    if (!pollTimer_) pollTimer_.emplace(io_.ioc);
    pollTimer_->expires_after(kPeerPollInterval);
    pollTimer_->async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->watchGen_ || !self->watching()) return;
      pollfd p{self->socket_.native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return self->peerGone();
      self->pollPeer(gen);
    });
  }

  bool watching() const { return state_ == State::Handling || state_ == State::Streaming; }

  // `cancelWait`: nothing else is pending on the socket, so the wait may be cancelled.
  void stopWatching(bool cancelWait) {
    ++watchGen_;
    beast::error_code ec;
    if (cancelWait && watched_) socket_.cancel(ec);
    watched_ = true;
    if (pollTimer_) pollTimer_->cancel();
  }

  void peerGone() {
    peerGone_ = true;
    cancelRequest();
  }

  void cancelRequest() {
    if (cancel_) {
      auto cancel = std::move(cancel_);
      cancel_ = nullptr;
      cancel();
    }
  }

  void respond(ServerResponse res) {
    if (state_ == State::Closed) return;
    if (res.webSocket && res.status == 101) {
      if (slot_->toWebSocket()) return upgrade(std::move(res));
      // Every WebSocket place is taken.
      res = plainTextReply(503, "503 Service Unavailable");
      closeAfter_ = true;
    }
    if (res.stream) return startStream(std::move(res));
    cancelRequest();  // the request's context ends with its handler
    req_.reset();
    write(std::move(res));
  }

  bool keepAfterReply() const {
    return keepAlive_ && !closeAfter_ && !peerGone_ && !shared_->shuttingDown;
  }

  // The status line and headers; `length` is the body's length, or nullopt for a stream.
  std::string head(ServerResponse& res, std::optional<size_t> length, bool chunked) {
    detail::Head h = detail::writeHead(res, {.length = length, .chunked = chunked, .keepAlive = keepAfterReply(),
                                             .version = version_});
    if (h.closeAfter) closeAfter_ = true;
    return std::move(h.text);
  }

  void write(ServerResponse res) {
    if (state_ == State::Closed) return;
    const bool noBody = res.status / 100 == 1 || res.status == 204 || res.status == 304;
    outHead_ = head(res, noBody ? 0 : res.bodySize(), false);
    const bool sendBody = !noBody && !isHead_;
    outBody_ = sendBody ? std::move(res.body) : std::string();
    if (sendBody) outParts_ = std::move(res.bodyParts);
    res = ServerResponse();
    state_ = State::Writing;
    setDeadline(shared_->opts.writeTimeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); };
    if (outParts_.empty()) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(outHead_), asio::buffer(outBody_)};
      return asio::async_write(socket_, bufs, std::move(done));
    }
    outBuffers_.clear();
    outBuffers_.reserve(2 + outParts_.size());
    outBuffers_.push_back(asio::buffer(outHead_));
    outBuffers_.push_back(asio::buffer(outBody_));
    for (const auto& part : outParts_) outBuffers_.push_back(asio::buffer(part.text.data(), part.text.size()));
    asio::async_write(socket_, outBuffers_, std::move(done));
  }

  void onWritten(beast::error_code ec) {
    if (state_ == State::Closed) return;
    const bool big = outBody_.capacity() > kKeepBufferBytes || buffer_.capacity() > kKeepBufferBytes;
    outHead_ = std::string();
    outBody_ = std::string();
    outParts_.clear();
    outBuffers_.clear();
    if (ec) return close();
    if (closeAfter_) return lingerClose();
    if (big) {
      buffer_.shrink_to_fit();
      shared_->releaseMemory();
    }
    readRequest();
  }

  // Streamed replies.
  void startStream(ServerResponse res) {
    const bool chunked = version_ >= 11;
    if (!chunked) closeAfter_ = true;
    auto fn = std::move(res.stream);
    res.stream = nullptr;
    stream_ = std::make_shared<StreamState>(io_.ioc, weak_from_this(), isHead_);
    auto stream = stream_;
    asio::io_context& ioc = io_.ioc;
    bool queued = shared_->pool.submit([self = shared_from_this(), &ioc, stream, fn = std::move(fn)]() mutable {
      try {
        fn(*stream);
      } catch (const std::exception& e) {
        log::logLine(std::string("http: streamed reply failed: ") + e.what());
        stream->fail(Error("http: streamed reply failed"));
      } catch (...) {
        log::logLine("http: streamed reply failed");
        stream->fail(Error("http: streamed reply failed"));
      }
      fn = nullptr;
      stream->finish();
      asio::post(ioc, [self = std::move(self)] {});  // released on its own thread
    });
    if (!queued) {
      stream_.reset();
      cancelRequest();
      req_.reset();
      return write(plainTextReply(503, "503 Service Unavailable"));
    }
    chunked_ = chunked;
    res.body.clear();
    outHead_ = head(res, std::nullopt, chunked);
    state_ = State::Streaming;
    streamWriting_ = true;
    setDeadline(shared_->opts.writeTimeout);
    watchSoon();
    asio::async_write(socket_, asio::buffer(outHead_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->streamWriting_ = false;
      self->outHead_ = std::string();
      if (ec) return self->streamFailed(ec);
      self->pumpStream();
    });
  }

  void streamFailed(beast::error_code ec) {
    cancelRequest();  // before the writer hears of it, so that it finds its context ended
    if (stream_) stream_->fail(Error("http: client went away: " + detail::errorText(ec)));
    close();
  }

  std::shared_ptr<detail::Shared> shared_;
  detail::IoThread& io_;
  std::unique_ptr<detail::Slot> slot_;
  tcp::socket socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<ServerRequest> req_;
  State state_ = State::Reading;
  std::optional<Clock::time_point> deadline_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool closeAfter_ = false;
  bool peerGone_ = false;
  Context::CancelFunc cancel_;
  unsigned watchGen_ = 0;
  bool watched_ = true;  // false: work runs elsewhere and nobody watches the peer yet
  std::optional<asio::steady_timer> pollTimer_;
  std::string outHead_;
  std::string outBody_;
  std::vector<ServerResponse::BodyPart> outParts_;  // the body's parts, held while they are written
  std::vector<asio::const_buffer> outBuffers_;      // the reply's pieces, when it has parts
  std::shared_ptr<StreamState> stream_;
  std::vector<std::string> streamOut_;
  bool streamWriting_ = false;
  bool chunked_ = true;

  // Upgrades and endings.
  void upgrade(ServerResponse res);
  void lingerClose();
  void drain();
  void close();
};

void Session::upgrade(ServerResponse res) {
  cancelRequest();
  auto data = buffer_.data();
  std::string leftover(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  state_ = State::Closed;
  deadline_.reset();
  io_.untrack(this);
  ServerRequest req = std::move(*req_);
  req_.reset();
  res.settlePresets();
  detail::startWebSocket(shared_, io_, std::move(slot_), std::move(socket_), req, std::move(leftover),
                         std::move(res.webSocket), std::move(res.headers));
}

// Ends the sending side, then reads what the client still sends (briefly) before closing,
// so that unread input does not turn the close into a reset that loses the reply.
void Session::lingerClose() {
  state_ = State::Lingering;
  slot_.reset();  // shutdown and the connection limit no longer wait for it
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  deadline_ = Clock::now() + kLinger;
  io_.sweepBy(*deadline_);
  drain();
}

void Session::drain() {
  auto buf = std::make_shared<std::array<char, 4096>>();
  socket_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, size_t) {
    if (self->state_ != State::Lingering) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  deadline_.reset();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (pollTimer_) pollTimer_->cancel();
  cancelRequest();
  if (stream_) stream_->fail(Error("http: connection closed"));
  io_.untrack(this);
  const bool big = buffer_.capacity() > kKeepBufferBytes;
  parser_.reset();
  req_.reset();
  buffer_ = beast::flat_buffer();
  slot_.reset();
  if (big) shared_->releaseMemory();
}

void Session::pumpStream() {
  if (state_ != State::Streaming || streamWriting_) return;
  const bool finished = stream_->take(streamOut_);
  size_t bytes = 0;
  for (const auto& s : streamOut_) bytes += s.size();
  const bool last = finished;
  if (streamOut_.empty() && !last) {
    deadline_.reset();  // waiting for the producer, not for the client
    return;
  }
  std::vector<asio::const_buffer> bufs;
  auto sizes = std::make_shared<std::vector<std::string>>();
  if (chunked_) {
    for (const auto& s : streamOut_) {
      char hex[20];
      std::snprintf(hex, sizeof hex, "%zx\r\n", s.size());
      sizes->push_back(hex);
    }
  }
  for (size_t i = 0; i < streamOut_.size(); ++i) {
    if (chunked_) bufs.push_back(asio::buffer((*sizes)[i]));
    bufs.push_back(asio::buffer(streamOut_[i]));
    if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
  }
  if (last && chunked_ && !isHead_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
  streamWriting_ = true;
  setDeadline(shared_->opts.writeTimeout);
  asio::async_write(socket_, bufs, [self = shared_from_this(), sizes, bytes, last](beast::error_code ec, size_t) {
    self->streamWriting_ = false;
    self->streamOut_.clear();
    if (self->state_ != State::Streaming) return;
    if (ec) return self->streamFailed(ec);
    self->stream_->sent(bytes);
    if (!last) return self->pumpStream();
    // The reply is complete.
    self->stopWatching(false);
    self->stream_.reset();
    self->cancelRequest();
    self->req_.reset();
    if (self->closeAfter_ || !self->keepAfterReply()) return self->lingerClose();
    self->readRequest();
  });
}

// ---------------------------------------------------------------------------------------
// StreamState

Error StreamState::write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (failure_) return failure_;
  if (data.empty() || discard_) return Error();
  cv_.wait(lock, [&] { return static_cast<bool>(failure_) || unsent_ < kStreamQueueBytes; });
  if (failure_) return failure_;
  pending_.emplace_back(data);
  unsent_ += data.size();
  schedule();
  return Error();
}

void StreamState::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  schedule();
}

void StreamState::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  asio::post(ioc_, [weak = session_] {
    if (auto s = weak.lock()) s->pumpStream();
  });
}

bool StreamState::take(std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  scheduled_ = false;
  out.reserve(pending_.size());
  for (auto& s : pending_) out.push_back(std::move(s));
  pending_.clear();
  return finished_;
}

void StreamState::sent(size_t bytes) {
  std::lock_guard lock(mu_);
  unsent_ -= std::min(unsent_, bytes);
  cv_.notify_all();
}

void StreamState::fail(Error why) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = std::move(why);
  cv_.notify_all();
}

}  // namespace

namespace detail {

void startSession(std::shared_ptr<Shared> shared, IoThread& io, std::unique_ptr<Slot> slot, tcp::socket socket,
                  std::string remote) {
  auto session = std::make_shared<Session>(std::move(shared), io, std::move(slot), std::move(socket), std::move(remote));
  asio::post(io.ioc, [session] { session->start(); });
}

}  // namespace detail

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  auto host = authorityHost(text::trimBlanks(hostHeader));
  return host && hostNameAllowed(*host, allowed);
}

}  // namespace orvane::http
