/*
 * Checks WebSocket upgrade requests and runs the connections that were accepted. acceptWebSocket
 * only validates and returns a reply that carries the handler and options; startWebSocket later
 * turns the socket into a session, which lives on one I/O thread. Incoming messages are read one
 * at a time, the next read waiting for the handler of the previous message. Outgoing frames are
 * queued under a mutex and written singly by flush, which onWritten calls again until the queue is
 * empty. The read side and a finished close both report to onEnded, whose first call decides how
 * the end is described to the handler.
 */
#include "platform/http/websocket.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>

#include <boost/beast/http/status.hpp>

#include "platform/core/log.h"
#include "platform/http/server_detail.h"
#include "platform/http/websocket_stream.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace asio = boost::asio;
using detail::Clock;
using detail::tcp;
using detail::WsErrorCode;

namespace {

constexpr auto kCloseLinger = std::chrono::seconds(1);  // after the peer's close frame
constexpr auto kCloseWait = std::chrono::seconds(2);    // after ours

// Does the comma-separated header value list `token` (any letter case)?
bool hasToken(std::string_view value, std::string_view token) {
  // With "keep-alive, Upgrade" the first pass compares "keep-alive" and cuts 11 characters; the
  // second trims " Upgrade" and matches "upgrade". Whole items are compared, so a longer word that
  // contains the token does not count.
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (text::equalFold(text::trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Builds the reply for a rejected handshake, with the standard reason text as its body
// ("Forbidden" for 403). The version header tells the client which protocol version is spoken
// here, which matters most for a 426.
ServerResponse refusal(int status) {
  auto code = static_cast<unsigned>(status);
  namespace bhttp = boost::beast::http;
  auto res = plainTextReply(status, std::string(bhttp::obsolete_reason(bhttp::int_to_status(code))));
  res.setHeader("Sec-WebSocket-Version", "13");
  return res;
}

std::string closeText(uint16_t code) {
  switch (code) {
    case closeCode::normal: return "normal";
    case closeCode::goingAway: return "going away";
    case closeCode::protocolError: return "protocol error";
    case closeCode::unsupportedData: return "unsupported data";
    case closeCode::noStatus: return "no status";
    case closeCode::abnormal: return "abnormal closure";
    case closeCode::invalidPayload: return "invalid payload data";
    case closeCode::policyViolation: return "policy violation";
    case closeCode::tooBig: return "message too big";
    case closeCode::internalError: return "internal server error";
    // An unlisted code has no name, and closeError then leaves out the brackets: 4000 with "bye"
    // gives "websocket: close 4000: bye".
    default: return "";
  }
}

// "websocket: close 1000 (normal): bye"
Error closeError(uint16_t code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code);
  std::string name = closeText(code);
  if (!name.empty()) text += " (" + name + ")";
  if (!reason.empty()) text += ": " + reason;
  return Error(text);
}

// One accepted connection. The stream and the fields marked as such belong to the I/O thread,
// while the fields after mu_ are shared with whatever thread sends or closes. Pending operations
// capture a shared pointer to the session, so it stays alive until the last of them has finished.
class WebSocketSession : public WebSocket, public detail::Connection {
 public:
  WebSocketSession(std::shared_ptr<detail::Shared> shared, detail::IoThread& io, std::unique_ptr<detail::Slot> slot,
                   tcp::socket socket, std::string remote, std::shared_ptr<const WebSocketAccept> accept)
      : shared_(std::move(shared)),
        io_(io),
        slot_(std::move(slot)),
        ws_(std::move(socket)),
        remote_(std::move(remote)),
        accept_(std::move(accept)) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Must run on a session already owned by a shared_ptr, because it calls shared_from_this; that
  // is why this work is not done in the constructor.
  void start(const ServerRequest& req, std::string leftover, Headers extraHeaders) {
    auto self = std::static_pointer_cast<WebSocketSession>(shared_from_this());
    io_.track(self);
    io_.sweepBy(Clock::now() + shared_->sweepEvery);
    ws_.setReadMessageMax(accept_->options.maxMessageBytes);
    ws_.setNoFragments();
    // Bounds the opening handshake (sending the 101) and the closing one.
    ws_.setTimeouts(kCloseWait, std::nullopt, false);
    // Once the peer's close frame is in, the connection ends soon whatever the peer does.
    ws_.onPeerClose([this](const detail::WsCloseReason& reason) {
      // Only the first close frame is recorded, so a repeated call cannot push the deadline back.
      if (peerClose_) return;
      peerClose_ = reason;
      deadline_ = Clock::now() + kCloseLinger;
    });
    ws_.setAcceptHeaders(std::move(extraHeaders));
    // The handshake is read again by Beast from the fields that matter, followed by what
    // the client sent after it.
    handshake_ = "GET " + req.target + " HTTP/1.1\r\n";
    // Only these fields are passed on, so offers of extensions or subprotocols do not reach
    // Beast's handshake.
    for (const auto& [name, value] : req.headers) {
      if (text::equalFold(name, "Host") || text::equalFold(name, "Upgrade") || text::equalFold(name, "Connection") ||
          text::equalFold(name, "Sec-WebSocket-Key") || text::equalFold(name, "Sec-WebSocket-Version")) {
        handshake_ += name + ": " + value + "\r\n";
      }
    }
    handshake_ += "\r\n";
    // Frames the client sent right behind its request may already have been read, and would be
    // lost if they were not handed over here.
    handshake_ += leftover;
    deadline_ = Clock::now() + kCloseWait;
    ws_.asyncAccept(handshake_, [self](const WsErrorCode& ec) { self->onAccepted(ec); });
  }

  // WebSocket
  Error sendText(std::string data) override { return queue(Frame::Text, std::move(data)); }
  Error sendBinary(std::string data) override { return queue(Frame::Binary, std::move(data)); }
  Error ping(std::string payload) override { return queue(Frame::Ping, std::move(payload)); }
  // The close frame goes behind the frames already queued, so those are sent first. It bypasses
  // the byte limit, which lets queue use it when the limit is hit. The first call decides code and
  // reason; later ones do nothing.
  void close(uint16_t code, std::string reason) override {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    out_.push_back(Out{Frame::Close, std::move(reason), code});
    scheduleFlush();
  }
  // Turns false as soon as a close is requested or the connection has ended, not when the closing
  // handshake is over.
  bool isOpen() const override {
    std::lock_guard lock(mu_);
    return !closing_;
  }
  const std::string& remoteAddress() const override { return remote_; }
  Context context() const override { return ctx_; }

  // Connection
  Clock::time_point sweep(Clock::time_point now) override {
    if (ended_) return Clock::time_point::max();
    // Beast ends a failed or closed connection by waiting for the peer to hang up; the peer
    // gets a short while for that.
    if (opened_ && !ws_.isOpen() && !closingSince_) closingSince_ = now;
    if ((deadline_ && now >= *deadline_) || (closingSince_ && now - *closingSince_ >= kCloseLinger)) dropSocket();
    return now + shared_->sweepEvery;  // watched as long as it lives
  }
  void closeIdle() override { close(closeCode::goingAway, "server shutting down"); }
  void abort() override {
    cancel_();
    dropSocket();
  }

 private:
  enum class Frame { Text, Binary, Ping, Close };
  struct Out {
    Frame kind;
    std::string data;
    uint16_t code = 0;
  };

  std::shared_ptr<WebSocketSession> self() { return std::static_pointer_cast<WebSocketSession>(shared_from_this()); }

  // Takes a frame from any thread and returns before it is written, so an empty Error means
  // queued, not delivered. A later write failure shows up through the handler's onClose.
  Error queue(Frame kind, std::string data) {
    std::unique_lock lock(mu_);
    if (closing_) return Error("websocket: close sent");
    // The total includes the frame being written. With a limit of 100 and 90 bytes queued, 10 more
    // are accepted, while 11 make 101 and close the connection.
    if (queuedBytes_ + data.size() > accept_->options.maxQueuedBytes) {
      // close locks mu_ itself, and the mutex is not recursive, so keeping the lock would
      // deadlock.
      lock.unlock();
      close(closeCode::policyViolation, "send queue full");
      return Error("websocket: send queue full");
    }
    queuedBytes_ += data.size();
    out_.push_back(Out{kind, std::move(data)});
    scheduleFlush();
    return Error();
  }

  // Posting keeps the stream on its I/O thread. One pending flush is enough for several new
  // frames, since it starts on the queue and onWritten carries on from there.
  void scheduleFlush() {  // under mu_
    if (flushScheduled_) return;
    flushScheduled_ = true;
    asio::post(io_.ioc, [self = self()] { self->flush(); });
  }

  // Errors are ignored because the socket may already be closed; several paths can get here for
  // one connection.
  void dropSocket() {
    boost::system::error_code ec;
    ws_.socket().shutdown(tcp::socket::shutdown_both, ec);
    ws_.socket().close(ec);
  }

  void onAccepted(const WsErrorCode& ec) {
    deadline_.reset();
    // Assigning a new string lets go of the buffer, which is not needed after the handshake.
    handshake_ = std::string();
    // A failed handshake goes straight to finish: onOpen has not run, so onClose is not called
    // either.
    if (ec) {
      ended_ = true;
      return finish();
    }
    opened_ = true;
    // From here on a peer that sends nothing is pinged half-way through the idle limit and
    // dropped at its end (the read then ends with a time-out).
    if (shared_->opts.webSocketIdleTimeout.count() > 0) {
      ws_.setTimeouts(kCloseWait, shared_->opts.webSocketIdleTimeout, true);
    }
    // Reading starts after onOpen has returned, so onMessage cannot overtake it. The flush picks
    // up a close queued during the handshake, whose own flush returned early because opened_ was
    // still false.
    run([this] {
      if (accept_->handler.onOpen) accept_->handler.onOpen(*this);
    }, [this] {
      read();
      flush();
    });
  }

  // Runs a callback here or, for a blocking handler, on a worker; then `next` here.
  void run(std::function<void()> callback, std::function<void()> next) {
    // An exception from a handler is logged and goes no further, so it neither unwinds into the
    // I/O loop or the worker nor stops the connection from carrying on.
    auto guarded = [callback = std::move(callback)] {
      try {
        callback();
      } catch (const std::exception& e) {
        log::logLine(std::string("websocket: handler failed: ") + e.what());
      } catch (...) {
        log::logLine("websocket: handler failed");
      }
    };
    if (!accept_->handler.blocking) {
      guarded();
      next();
      return;
    }
    auto self = this->self();
    asio::io_context& ioc = io_.ioc;
    bool queued = shared_->pool.submit([self, &ioc, guarded = std::move(guarded), next = std::move(next)]() mutable {
      guarded();
      // `next` touches fields that belong to the I/O thread, so the worker posts it back instead
      // of calling it.
      asio::post(ioc, [self, next = std::move(next)] { next(); });
    });
    if (!queued) {
      log::logLine("websocket: no worker thread free for the connection from " + remote_);
      dropSocket();
      next();
    }
  }

  void read() {
    // The connection may have ended while a blocking handler was running on its worker.
    if (ended_) return;
    ws_.asyncRead([self = self()](const WsErrorCode& ec, detail::WsMessage got) { self->onRead(ec, std::move(got)); });
  }

  void onRead(const WsErrorCode& ec, detail::WsMessage got) {
    // Once our close frame is out, Beast's close finishes the handshake and ends the read.
    if (ec == asio::error::operation_aborted && closeSent_) return;
    if (ec) return onEnded(ec);
    WebSocketMessage msg{got.binary, std::move(got.data)};
    // The next read is issued only after the handler is done, which keeps messages in order and
    // lets a slow handler hold back the peer.
    run([this, msg = std::move(msg)]() mutable {
      if (accept_->handler.onMessage) accept_->handler.onMessage(*this, std::move(msg));
    }, [this] { read(); });
  }

  // Can be reached from the read side and from a finished close; ended_ lets the first through and
  // ignores the other.
  void onEnded(const WsErrorCode& ec) {
    if (ended_) return;
    ended_ = true;
    WebSocketClose how;
    // A close frame that came in decides the report even when the final error is a different one,
    // such as a socket dropped after the linger time. A frame without a status code arrives as
    // code 0 and is reported as noStatus.
    if (detail::wsClosed(ec) || peerClose_) {
      auto reason = peerClose_ ? *peerClose_ : ws_.closeReason();
      how.code = reason.code == 0 ? closeCode::noStatus : reason.code;
      how.reason = reason.reason;
      how.error = closeError(how.code, how.reason);
    } else if (detail::wsTooBig(ec)) {
      how.code = closeCode::tooBig;
      how.error = closeError(how.code, "");
    } else {
      how.code = closeCode::abnormal;
      how.error = Error("websocket: connection dropped: " + detail::errorText(ec));
    }
    {
      std::lock_guard lock(mu_);
      // Must be read before closing_ is set, or it would be false every time. It says only that
      // this side had not asked for a close, so it is also true for a dropped connection.
      how.byPeer = !closing_;
      closing_ = true;
    }
    // Cancelled before onClose runs, so that work tied to the context can stop early.
    cancel_();
    run([this, how] {
      if (accept_->handler.onClose) accept_->handler.onClose(*this, how);
    }, [this] { finish(); });
  }

  // Last step of a session. The slot is given back here, after onClose, so a connection whose
  // close handler is still running keeps its slot.
  void finish() {
    cancel_();
    dropSocket();
    io_.untrack(this);
    slot_.reset();
  }

  void flush() {
    std::unique_lock lock(mu_);
    flushScheduled_ = false;
    // Beast allows one write at a time, which writing_ enforces. Frames left in the queue are
    // taken up by onWritten or by the flush that follows onOpen.
    if (!opened_ || ended_ || writing_ || out_.empty()) return;
    writing_ = true;
    // The reference stays valid after the unlock: push_back on a deque does not move existing
    // elements, and the front is popped only in onWritten, once the write is over.
    Out& next = out_.front();
    Frame kind = next.kind;
    lock.unlock();
    auto done = [self = self()](const WsErrorCode& ec) { self->onWritten(ec); };
    // A write may take the write time-out. A close also waits for the peer's close frame and
    // for its end of the connection, for a short while only.
    if (kind == Frame::Close) {
      deadline_ = Clock::now() + kCloseWait;
    } else if (shared_->opts.writeTimeout.count() > 0) {
      deadline_ = Clock::now() + shared_->opts.writeTimeout;
    } else {
      deadline_.reset();
    }
    switch (kind) {
      case Frame::Text:
      case Frame::Binary:
        ws_.asyncWrite(kind == Frame::Text, next.data, std::move(done));
        break;
      case Frame::Ping:
        ws_.asyncPing(next.data, std::move(done));
        break;
      case Frame::Close:
        // Set before asyncClose starts, so that onRead recognises the read it aborts and leaves
        // the ending to onWritten.
        closeSent_ = true;
        ws_.asyncClose(next.code, next.data, std::move(done));
        break;
    }
  }

  void onWritten(const WsErrorCode& ec) {
    deadline_.reset();
    bool wasClose = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!out_.empty()) {
        wasClose = out_.front().kind == Frame::Close;
        // Close frames are not counted when queued, so the min keeps the unsigned total from
        // wrapping: with 0 bytes left and a 3-byte reason it subtracts 0.
        queuedBytes_ -= std::min(queuedBytes_, out_.front().data.size());
        out_.pop_front();
      }
    }
    if (wasClose) {
      // The closing handshake is over (Beast read the peer's close frame), or failed.
      return onEnded(ec ? ec : detail::wsClosedError());
    }
    if (ec) {
      // The read side notices too and ends the connection.
      dropSocket();
      return;
    }
    // Goes on with the next queued frame directly, without another post.
    flush();
  }

  std::shared_ptr<detail::Shared> shared_;
  detail::IoThread& io_;
  std::unique_ptr<detail::Slot> slot_;
  detail::WsStream ws_;
  std::string remote_;
  std::shared_ptr<const WebSocketAccept> accept_;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::string handshake_;
  std::optional<Clock::time_point> deadline_;  // I/O thread only
  std::optional<Clock::time_point> closingSince_;  // I/O thread only: when Beast was seen closing
  std::optional<detail::WsCloseReason> peerClose_;  // the peer's close frame, once it came
  bool opened_ = false;                        // I/O thread only (read under mu_ in flush)
  bool closeSent_ = false;                     // I/O thread only: our close frame is going out
  bool ended_ = false;                         // I/O thread only

  mutable std::mutex mu_;
  // While writing_ is true the front is the frame being sent, and it must stay in place until
  // onWritten.
  std::deque<Out> out_;
  size_t queuedBytes_ = 0;
  // Never goes back to false, and no frame is queued once it is true, so a close frame is the last
  // in the queue.
  bool closing_ = false;
  bool writing_ = false;
  bool flushScheduled_ = false;
};

}  // namespace

namespace detail {

void startWebSocket(std::shared_ptr<Shared> shared, IoThread& io, std::unique_ptr<Slot> slot, tcp::socket socket,
                    const ServerRequest& req, std::string leftover, std::shared_ptr<const WebSocketAccept> accept,
                    Headers extraHeaders) {
  // The local pointer is gone on return; from then on the callback of the pending accept keeps the
  // session alive.
  auto session = std::make_shared<WebSocketSession>(std::move(shared), io, std::move(slot), std::move(socket),
                                                    req.remoteAddress, std::move(accept));
  session->start(req, std::move(leftover), std::move(extraHeaders));
}

}  // namespace detail

OriginCheck sameOriginOnly() {
  return [](const ServerRequest& req) {
    std::string origin = req.header("Origin");
    if (origin.empty()) return true;
    size_t sep = origin.find("://");
    if (sep == std::string::npos) return false;
    std::string_view host = std::string_view(origin).substr(sep + 3);
    host = host.substr(0, host.find('/'));
    return text::equalFold(host, req.header("Host"));
  };
}

OriginCheck anyOrigin() {
  return [](const ServerRequest&) { return true; };
}

// The header list is scanned first so that an empty Origin counts as present and is looked up, not
// treated as missing. Entries must match exactly, with scheme, port and letter case.
OriginCheck originIn(std::vector<std::string> origins, bool allowMissing) {
  return [origins = std::move(origins), allowMissing](const ServerRequest& req) {
    bool present = false;
    for (const auto& [name, value] : req.headers) present = present || text::equalFold(name, "Origin");
    if (!present) return allowMissing;
    std::string origin = req.header("Origin");
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  };
}

// Does no I/O. The checks run in order and the first failure fills in both the reply and the
// error. The handler is moved only after all of them pass.
WebSocketUpgrade acceptWebSocket(const ServerRequest& req, WebSocketHandler handler, WebSocketOptions options) {
  WebSocketUpgrade out;
  auto refuse = [&](int status, std::string why) {
    out.response = refusal(status);
    out.error = Error("websocket: " + why);
    return out;
  };
  if (req.method != "GET") return refuse(405, "the request method is not GET");
  if (!hasToken(req.header("Connection"), "upgrade")) {
    return refuse(400, "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(req.header("Upgrade"), "websocket")) {
    return refuse(400, "the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.header("Sec-WebSocket-Version") != "13") return refuse(426, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  const std::string keyHeader = req.header("Sec-WebSocket-Key");
  const std::string key(text::trimBlanks(keyHeader));
  // The key is 16 bytes in base64, which always takes 24 characters. Only the length is checked
  // here.
  if (key.size() != 24) return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  if (!req.body.empty()) return refuse(400, "not a websocket handshake: the request has a body");
  if (!options.checkOrigin) options.checkOrigin = sameOriginOnly();
  if (!options.checkOrigin(req)) return refuse(403, "request origin not allowed");

  auto accept = std::make_shared<WebSocketAccept>();
  accept->handler = std::move(handler);
  accept->options = std::move(options);
  // Status 101 together with the attached handler and options marks the reply as an upgrade; they
  // are shared because the session keeps using them after the reply is gone.
  out.response.status = 101;
  out.response.webSocket = std::move(accept);
  return out;
}

}  // namespace orvane::http
