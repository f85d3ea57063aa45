// Beast's WebSocket stream, compiled here and nowhere else: each of its operations is
// instantiated once, for one stream type and one kind of callback.
#include "platform/http/websocket_stream.h"

#include <exception>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/text/text.h"

namespace orvane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Two ways in: an existing socket is adopted, or a closed one is made on the io_context and
// connected through `socket()`. `in` is reused from read to read.
struct WsStream::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}
  explicit Impl(asio::io_context& ioc) : ws(ioc) {}
  bws::stream<tcp::socket> ws;
  beast::flat_buffer in;
};

namespace {

WsCloseReason fromBeast(const bws::close_reason& r) {
  return {static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
}

}  // namespace

WsStream::WsStream(tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
WsStream::WsStream(asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
WsStream::~WsStream() = default;

tcp::socket& WsStream::socket() { return impl_->ws.next_layer(); }
bool WsStream::isOpen() const { return impl_->ws.is_open(); }

void WsStream::setTimeouts(std::chrono::steady_clock::duration handshake,
                           std::optional<std::chrono::steady_clock::duration> idle, bool keepAlivePings) {
  bws::stream_base::timeout limits{};
  limits.handshake_timeout = handshake;
  // Without `idle` the idle timer is off and a silent connection stays open; keep-alive pings
  // depend on that timer, so they then have no effect. The handshake limit covers the closing
  // handshake too.
  limits.idle_timeout = idle ? *idle : bws::stream_base::none();
  limits.keep_alive_pings = keepAlivePings;
  impl_->ws.set_option(limits);
}

void WsStream::setReadMessageMax(size_t bytes) { impl_->ws.read_message_max(bytes); }
void WsStream::setNoFragments() { impl_->ws.auto_fragment(false); }

void WsStream::onPeerClose(std::function<void(const WsCloseReason&)> callback) {
  // Beast calls this from within a read, for pings and pongs as well, so a close frame is noticed
  // only while a read is pending.
  impl_->ws.control_callback([this, callback = std::move(callback)](bws::frame_type kind, beast::string_view) {
    if (kind == bws::frame_type::close) callback(fromBeast(impl_->ws.reason()));
  });
}

// Must be set before `asyncAccept`, which builds the reply and runs the decorator.
void WsStream::setAcceptHeaders(Headers headers) {
  impl_->ws.set_option(bws::stream_base::decorator([extra = std::move(headers)](bws::response_type& res) {
    for (const auto& [name, value] : extra) {
      // Beast sets the first three itself for the handshake, and a 101 has no body to give a
      // length for.
      if (text::equalFold(name, "Upgrade") || text::equalFold(name, "Connection") ||
          text::equalFold(name, "Sec-WebSocket-Accept") || text::equalFold(name, "Content-Length")) {
        continue;
      }
      // A line break would end the header line, so each CR or LF becomes a space: "a\r\nb" goes
      // out with two spaces between the letters.
      std::string clean;
      for (char c : value) clean += (c == '\r' || c == '\n') ? ' ' : c;
      try {
        res.insert(name, clean);
      } catch (const std::exception&) {
        // A header Beast cannot hold (64 KiB or more) is left out.
      }
    }
  }));
}

void WsStream::asyncAccept(std::string_view request, WsDone done) {
  impl_->ws.async_accept(asio::buffer(request.data(), request.size()),
                         [done = std::move(done)](beast::error_code ec) { done(ec); });
}

void WsStream::asyncHandshake(std::string host, std::string target, WsDone done) {
  // Beast reads both texts while the handshake runs: they live in the callback until then.
  auto texts = std::make_shared<std::pair<std::string, std::string>>(std::move(host), std::move(target));
  impl_->ws.async_handshake(texts->first, texts->second,
                            [texts, done = std::move(done)](beast::error_code ec) { done(ec); });
}

void WsStream::asyncRead(std::function<void(const WsErrorCode&, WsMessage)> done) {
  impl_->ws.async_read(impl_->in, [this, done = std::move(done)](beast::error_code ec, size_t) {
    WsMessage msg;
    if (!ec) {
      msg.binary = impl_->ws.got_binary();
      msg.data = beast::buffers_to_string(impl_->in.data());
    }
    // The buffer would otherwise keep this message and the next read would append to it.
    impl_->in.consume(impl_->in.size());
    // Now empty, a buffer above 64 KiB gives its memory back; a smaller one is kept for the next
    // message.
    if (impl_->in.capacity() > 64 * 1024) impl_->in.shrink_to_fit();
    // Comes last because the callback may start the next read, which fills the same buffer.
    done(ec, std::move(msg));
  });
}

// `data` is not copied here: it must stay valid until `done` runs, and the next write must wait
// for that too.
void WsStream::asyncWrite(bool text, std::string_view data, WsDone done) {
  impl_->ws.text(text);
  impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                        [done = std::move(done)](beast::error_code ec, size_t) { done(ec); });
}

void WsStream::asyncPing(std::string_view payload, WsDone done) {
  // A control frame carries at most 125 bytes; the rest is cut.
  payload = payload.substr(0, 125);
  impl_->ws.async_ping(bws::ping_data(payload.data(), payload.size()),
                       [done = std::move(done)](beast::error_code ec) { done(ec); });
}

void WsStream::asyncClose(uint16_t code, std::string_view reason, WsDone done) {
  // The two-byte code shares the 125 bytes, so a reason of 130 bytes keeps its first 123.
  reason = reason.substr(0, 123);
  bws::close_reason why(static_cast<bws::close_code>(code), beast::string_view(reason.data(), reason.size()));
  impl_->ws.async_close(why, [done = std::move(done)](beast::error_code ec) { done(ec); });
}

// The code is 0 until a close frame from the peer has been read.
WsCloseReason WsStream::closeReason() const { return fromBeast(impl_->ws.reason()); }

bool wsClosed(const WsErrorCode& ec) { return ec == bws::error::closed; }
bool wsTooBig(const WsErrorCode& ec) { return ec == bws::error::message_too_big || ec == bws::error::buffer_overflow; }
bool wsTimedOut(const WsErrorCode& ec) { return ec == beast::error::timeout; }
WsErrorCode wsClosedError() { return bws::error::closed; }

}  // namespace orvane::http::detail
