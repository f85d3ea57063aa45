#include "platform/http/websocket_client.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/websocket_stream.h"

namespace orvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::WsErrorCode;

namespace {

struct Address {
  std::string host, port, path;
};

std::optional<Address> parseAddress(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Address a;
  a.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty()) return std::nullopt;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty() && tail[0] == ':') a.port = tail.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) a.port = authority.substr(colon + 1);
  }
  if (a.port.empty()) a.port = "80";
  if (a.host.empty()) return std::nullopt;
  return a;
}

class Client : public WebSocketClient {
 public:
  Client(WebSocketClientHandler handler, WebSocketClientOptions options)
      : handler_(std::move(handler)),
        options_(options),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        connectTimer_(ioc_),
        ws_(ioc_) {
    // Started in the body, when the members declared after `thread_`, such as `mu_` and the flags,
    // are initialised too.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Client() override {
    asio::post(ioc_, [this] {
      closeSocket();
      resolver_.cancel();
      connectTimer_.cancel();
      // What the close aborted completes first; timers still armed (the handshake's) are
      // not waited for.
      asio::post(ioc_, [this] { ioc_.stop(); });
    });
    work_.reset();
    thread_.join();
  }

  Error open(const Context& ctx, const Address& addr) {
    asio::post(ioc_, [this, addr] { startResolve(addr); });
    // Taking `mu_` before notifying keeps a cancellation from falling between the loop's
    // ctx.done() check and its wait, where the wake-up would be lost.
    auto reg = ctx.onDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // One deadline covers lookup, connect and handshake: with 10 s, a lookup and connect of 6 s
    // leave the handshake 4 s, whatever the timers on the I/O thread still allow.
    const auto until = std::chrono::steady_clock::now() + options_.handshakeTimeout;
    bool timedOut = false;
    while (!handshakeDone_) {
      if (ctx.done()) break;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && !handshakeDone_) {
        timedOut = true;
        break;
      }
    }
    if (handshakeDone_) return handshakeError_;
    lock.unlock();
    asio::post(ioc_, [this] {
      closeSocket();
      resolver_.cancel();
      connectTimer_.cancel();
    });
    lock.lock();
    // Closing only makes the pending step fail; its callback still has to run and call
    // `finishHandshake`. Whatever that reports, the caller gets the time-out or the context's
    // error.
    cv_.wait(lock, [this] { return handshakeDone_; });
    if (timedOut) return Error("websocket: handshake: i/o timeout");
    return ctx.err();
  }

  Error sendText(std::string data) override {
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return Error("websocket: connection closed");
    }
    asio::post(ioc_, [this, data = std::move(data)]() mutable {
      // Checked again because the connection may have ended since the post, so an empty Error
      // means accepted for sending, not sent. No lock is needed: both flags are written on this
      // thread only.
      if (!open_ || closing_) return;
      queue_.push_back(std::move(data));
      if (!writing_) writeNext();
    });
    return {};
  }

  void close(uint16_t code) override {
    {
      std::lock_guard lock(mu_);
      if (!open_ || closing_) return;
    }
    asio::post(ioc_, [this, code] {
      if (!open_ || closing_) return;
      closeCode_ = code;
      // With a write under way the close waits: `writeNext` starts it once the queue is empty, so
      // messages queued earlier go out first.
      closeAfterWrites_ = true;
      if (!writing_) startClose();
    });
  }

  bool isOpen() const override {
    std::lock_guard lock(mu_);
    return open_ && !closing_;
  }

 private:
  void finishHandshake(Error err) {
    std::lock_guard lock(mu_);
    handshakeDone_ = true;
    handshakeError_ = std::move(err);
    if (!handshakeError_) open_ = true;
    cv_.notify_all();
  }

  void closeSocket() {
    WsErrorCode ignored;
    ws_.socket().close(ignored);
  }

  void startResolve(const Address& addr) {
    resolver_.async_resolve(addr.host, addr.port, [this, addr](const WsErrorCode& ec, tcp::resolver::results_type results) {
      if (ec) return finishHandshake(Error("websocket: dial " + addr.host + ":" + addr.port + ": " + ec.message()));
      // The connection has the handshake's time too; running out closes the socket.
      connectTimer_.expires_after(options_.handshakeTimeout);
      connectTimer_.async_wait([this](const WsErrorCode& ec) {
        if (ec) return;
        // Closing the socket makes the connect fail as aborted; the flag lets its callback report
        // a time-out instead.
        connectTimedOut_ = true;
        closeSocket();
      });
      asio::async_connect(ws_.socket(), results, [this, addr](const WsErrorCode& ec, const tcp::endpoint&) {
        connectTimer_.cancel();
        if (connectTimedOut_) return finishHandshake(Error("websocket: handshake: i/o timeout"));
        if (ec) return finishHandshake(Error("websocket: dial " + addr.host + ":" + addr.port + ": " + ec.message()));
        ws_.setTimeouts(options_.handshakeTimeout, std::nullopt, false);
        ws_.setReadMessageMax(options_.maxMessageBytes);
        ws_.setNoFragments();
        // An IPv6 host needs its brackets back in the Host header: "::1" and "9222" give
        // "[::1]:9222".
        const std::string host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]:" + addr.port
                                                                           : addr.host + ":" + addr.port;
        ws_.asyncHandshake(host, addr.path, [this](const WsErrorCode& ec) {
          if (detail::wsTimedOut(ec)) return finishHandshake(Error("websocket: handshake: i/o timeout"));
          if (ec) return finishHandshake(Error("websocket: handshake: " + ec.message()));
          finishHandshake({});
          readNext();
        });
      });
    });
  }

  bool peerClosed() { return ws_.closeReason().code != 0; }

  void readNext() {
    ws_.asyncRead([this](const WsErrorCode& ec, detail::WsMessage got) {
      if (ec) return ended(ec);
      WebSocketMessage msg{got.binary, std::move(got.data)};
      if (handler_.onMessage) {
        try {
          handler_.onMessage(std::move(msg));
        } catch (const std::exception&) {
          // A callback's failure does not end the connection.
        }
      }
      // The next read starts after the callback has returned, which keeps messages in order.
      readNext();
    });
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (closeAfterWrites_) startClose();
      return;
    }
    writing_ = true;
    // The write only views the front string, so it stays queued until the callback pops it.
    // push_back on a deque does not move existing elements, so sends made meanwhile leave it in
    // place.
    ws_.asyncWrite(true, queue_.front(), [this](const WsErrorCode& ec) {
      queue_.pop_front();
      if (ec) {
        writing_ = false;
        queue_.clear();
        // The closed socket makes the pending read fail, and that read reports the end through
        // `ended`.
        closeSocket();
        return;
      }
      writeNext();
    });
  }

  void startClose() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ws_.asyncClose(closeCode_, {}, [](const WsErrorCode&) {
      // The read loop sees the end of the connection and reports it.
    });
  }

  // Runs once, since the read loop stops at its first error, and not at all when the handshake
  // failed.
  void ended(const WsErrorCode& ec) {
    WebSocketClose info;
    // `asyncClose` can abort the pending read, so after `close` an aborted read is the expected
    // end, not a dropped connection. With close(1000) and no close frame from the peer, `info`
    // says 1000.
    if (closeAfterWrites_ && (ec == asio::error::operation_aborted || detail::wsClosed(ec))) {
      // Our own close: what the peer still sent after it is not read.
      info.code = peerClosed() ? ws_.closeReason().code : closeCode_;
      info.error = Error("websocket: close " + std::to_string(info.code));
    } else if (detail::wsClosed(ec)) {
      info.code = ws_.closeReason().code;
      info.reason = std::string(ws_.closeReason().reason.c_str());
      // Must be read before `closing_` is set below, else it would be false every time.
      info.byPeer = !closing_;
      info.error = Error("websocket: close " + std::to_string(info.code) + (info.reason.empty() ? "" : ": " + info.reason));
    } else {
      info.code = closeCode::abnormal;
      info.error = Error("websocket: connection dropped: " + ec.message());
    }
    {
      std::lock_guard lock(mu_);
      open_ = false;
      closing_ = true;
    }
    // A write under way still reads its message, the front one: that one goes when the write
    // ends (which closing the socket brings about).
    queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
    closeSocket();
    if (handler_.onClose) {
      try {
        handler_.onClose(info);
      } catch (const std::exception&) {
      }
    }
  }

  WebSocketClientHandler handler_;
  WebSocketClientOptions options_;
  asio::io_context ioc_;
  // Keeps run() from returning while nothing is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  bool connectTimedOut_ = false;  // on the I/O thread only
  detail::WsStream ws_;
  std::thread thread_;

  // On the I/O thread only.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  uint16_t closeCode_ = closeCode::normal;

  mutable std::mutex mu_;  // the flags below; handshake waits
  std::condition_variable cv_;
  bool handshakeDone_ = false;
  Error handshakeError_;
  bool open_ = false;
  bool closing_ = false;
};

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(const Context& ctx, const std::string& url,
                                                                  WebSocketClientHandler handler,
                                                                  WebSocketClientOptions options) {
  auto addr = parseAddress(url);
  if (!addr) return Error("websocket: bad address " + url);
  if (auto err = ctx.err()) return err;
  auto client = std::make_unique<Client>(std::move(handler), options);
  // On failure the client is destroyed on return, which joins its thread.
  if (auto err = client->open(ctx, *addr)) return err;
  return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace orvane::http
