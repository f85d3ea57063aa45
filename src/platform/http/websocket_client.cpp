#include "platform/http/websocket_client.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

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
        ws_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Client() override {
    asio::post(ioc_, [this] {
      beast::get_lowest_layer(ws_).close();
      resolver_.cancel();
      // What the close aborted completes first; timers still armed (the handshake's) are
      // not waited for.
      asio::post(ioc_, [this] { ioc_.stop(); });
    });
    work_.reset();
    thread_.join();
  }

  Error open(const Context& ctx, const Address& addr) {
    asio::post(ioc_, [this, addr] { startResolve(addr); });
    auto reg = ctx.onDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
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
      beast::get_lowest_layer(ws_).close();
      resolver_.cancel();
    });
    lock.lock();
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

  void startResolve(const Address& addr) {
    resolver_.async_resolve(addr.host, addr.port, [this, addr](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finishHandshake(Error("websocket: dial " + addr.host + ":" + addr.port + ": " + ec.message()));
      beast::get_lowest_layer(ws_).expires_after(options_.handshakeTimeout);
      beast::get_lowest_layer(ws_).async_connect(results, [this, addr](beast::error_code ec, const tcp::endpoint&) {
        if (ec == beast::error::timeout) return finishHandshake(Error("websocket: handshake: i/o timeout"));
        if (ec) return finishHandshake(Error("websocket: dial " + addr.host + ":" + addr.port + ": " + ec.message()));
        beast::get_lowest_layer(ws_).expires_never();
        bws::stream_base::timeout limits{};
        limits.handshake_timeout = options_.handshakeTimeout;
        limits.idle_timeout = bws::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.read_message_max(options_.maxMessageBytes);
        ws_.auto_fragment(false);
        const std::string host = addr.host.find(':') != std::string::npos ? "[" + addr.host + "]:" + addr.port
                                                                           : addr.host + ":" + addr.port;
        ws_.async_handshake(host, addr.path, [this](beast::error_code ec) {
          if (ec == beast::error::timeout) return finishHandshake(Error("websocket: handshake: i/o timeout"));
          if (ec) return finishHandshake(Error("websocket: handshake: " + ec.message()));
          finishHandshake({});
          readNext();
        });
      });
    });
  }

  bool peerClosed() { return ws_.reason().code != bws::close_code::none; }

  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return ended(ec);
      WebSocketMessage msg;
      msg.binary = ws_.got_binary();
      msg.data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (handler_.onMessage) {
        try {
          handler_.onMessage(std::move(msg));
        } catch (const std::exception&) {
          // A callback's failure does not end the connection.
        }
      }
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
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [this](beast::error_code ec, size_t) {
      queue_.pop_front();
      if (ec) {
        writing_ = false;
        queue_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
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
    ws_.async_close(bws::close_reason(closeCode_), [this](beast::error_code) {
      // The read loop sees the end of the connection and reports it.
    });
  }

  void ended(beast::error_code ec) {
    WebSocketClose info;
    if (closeAfterWrites_ && (ec == asio::error::operation_aborted || ec == bws::error::closed)) {
      // Our own close: what the peer still sent after it is not read.
      info.code = peerClosed() ? ws_.reason().code : closeCode_;
      info.error = Error("websocket: close " + std::to_string(info.code));
    } else if (ec == bws::error::closed) {
      info.code = ws_.reason().code;
      info.reason = std::string(ws_.reason().reason.c_str());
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
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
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
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  bws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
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
  if (auto err = client->open(ctx, *addr)) return err;
  return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace orvane::http
