/*
 * Runs WebSocketClient against real loopback peers: an echo server in the same process, a server
 * that answers too late, and a hand-written peer that stops reading. An Inbox gathers what the
 * client's callbacks deliver; they fill it under a mutex and wake the test thread, which blocks in
 * waitFor or waitClosed. Where a connection is made, the peer and the Inbox are created before the
 * client, so they outlive it, and received data is read only after a wait has succeeded.
 */
#include "platform/http/websocket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "platform/crypto/crypto.h"
#include "running_server.h"
#include "support/loopback_server.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// Echoes every text message; "close please" closes with 4001 "done".
Handler echo() {
  return [](ServerRequest& req) {
    // A plain 200 where a client expects 101: connecting to /plain thus reaches the server and
    // fails in the handshake, which the test of refusals needs.
    if (req.path != "/ws") return plainTextReply(200, "http");
    WebSocketHandler ws;
    ws.onMessage = [](WebSocket& socket, WebSocketMessage msg) {
      if (msg.data.rfind("close please", 0) == 0) return socket.close(4001, "done");
      (void)socket.sendText(msg.data);
    };
    return acceptWebSocket(req, std::move(ws), {.checkOrigin = anyOrigin()}).response;
  };
}

// What a client received.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::optional<WebSocketClose> closed;

  // The callbacks capture this, so the Inbox must stay alive and in place until the connection can
  // no longer call them.
  WebSocketClientHandler handler() {
    WebSocketClientHandler h;
    h.onMessage = [this](WebSocketMessage m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m.data));
      cv.notify_all();
    };
    h.onClose = [this](const WebSocketClose& c) {
      std::lock_guard lock(mu);
      closed = c;
      cv.notify_all();
    };
    return h;
  }
  // Counts all messages since the start, not new ones: after waitFor(200), waitFor(201) waits for
  // one more. False after 10 seconds.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  bool waitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return closed.has_value(); });
  }
};

TEST(WebSocketClientTest, SendsFromManyThreadsAndReadsEveryReply) {
  Running srv(echo());
  Inbox in;
  auto ws = WebSocketClient::connect(Context::background(), "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws", in.handler());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_TRUE((*ws)->isOpen());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE((*ws)->sendText(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& s : senders) s.join();
  // 4 senders times 50 messages make 200 echoes; with all of them in, nothing more is due and the
  // loop below can read messages without the lock.
  ASSERT_TRUE(in.waitFor(200));
  // Each sender's frames arrive whole and in its order.
  std::vector<int> next(4, 0);
  for (const auto& m : in.messages) {
    // Example: "2:17" gives t = 2 and must meet next[2] == 17. One digit is enough for senders 0
    // to 3.
    int t = m[0] - '0';
    EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
  // A large message passes whole.
  std::string big(3 << 20, 'x');
  ASSERT_FALSE((*ws)->sendText(big));
  ASSERT_TRUE(in.waitFor(201));
  EXPECT_EQ(in.messages.back().size(), big.size());

  ASSERT_FALSE((*ws)->sendText("close please"));
  ASSERT_TRUE(in.waitClosed());
  EXPECT_EQ(in.closed->code, 4001);
  EXPECT_EQ(in.closed->reason, "done");
  EXPECT_TRUE(in.closed->byPeer);
  EXPECT_FALSE((*ws)->isOpen());
  EXPECT_TRUE((*ws)->sendText("late"));
}

TEST(WebSocketClientTest, ClosingEndsTheConnectionOnce) {
  Running srv(echo());
  Inbox in;
  auto ws = WebSocketClient::connect(Context::background(), "ws://127.0.0.1:" + std::to_string(srv.port()) + "/ws", in.handler());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_FALSE((*ws)->sendText("before"));
  (*ws)->close();
  ASSERT_TRUE(in.waitClosed());
  EXPECT_EQ(in.closed->code, closeCode::normal);
  EXPECT_FALSE(in.closed->byPeer);
}

TEST(WebSocketClientTest, RefusedAddressesAndHandshakesAreErrors) {
  Running srv(echo());
  const std::string base = "ws://127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string url, prefix;
  };
  for (const Case& tc : {Case{"http://127.0.0.1/x", "websocket: bad address http://127.0.0.1/x"},
                         Case{"ws://127.0.0.1:1/x", "websocket: dial 127.0.0.1:1: "},
                         Case{base + "/plain", "websocket: handshake: "}}) {
    auto ws = WebSocketClient::connect(Context::background(), tc.url, {});
    ASSERT_FALSE(ws.ok()) << tc.url;
    EXPECT_EQ(ws.error().message().rfind(tc.prefix, 0), 0u) << ws.error().message();
  }
}

TEST(WebSocketClientTest, AHandshakeThatNeverAnswersEndsWithTheContextOrTheTimeout) {
  testing::LoopbackServer silent([](const testing::RecordedRequest&, testing::Reply& reply) { reply.sleep(20s); });
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto ws = WebSocketClient::connect(ctx, url, {});
  cancel();
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(isError(ws.error(), deadlineExceeded())) << ws.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The background context has no deadline, which leaves the 300 ms option as the one limit; it
  // shows as an i/o timeout.
  auto timed = WebSocketClient::connect(Context::background(), url, {}, {.handshakeTimeout = 300ms});
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "websocket: handshake: i/o timeout");
}

// A peer on a plain socket: it takes the upgrade, then half-closes its side and reads
// nothing more, so a long message stays under way while the client sees the end of the stream.
class HalfClosingPeer {
 public:
  // The port stays 0 in bind, so the system picks a free one and getsockname reads it back. The
  // thread starts last, once the socket listens.
  HalfClosingPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes an accept that still waits, so join returns even if
  // no client came. conn_ is looked at after join because serve writes it.
  ~HalfClosingPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  // Call only after ready() is true: conn_ is a plain int, and the atomic ready_ set after it
  // makes it visible to this thread.
  void halfClose() { ::shutdown(conn_, SHUT_WR); }

 private:
  void serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = head.find(name);
    if (at == std::string::npos) return;
    // The value runs from behind the name to the end of its line. With at = 100, a name of 19
    // characters and the line end at 143, it has 143 - 100 - 19 = 24 characters.
    const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    // RFC 6455 proves the upgrade this way: the key plus this fixed text, hashed with SHA-1 and
    // sent back in base64.
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n";
    if (::write(conn_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    ready_ = true;
  }

  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// The end of the stream arrives while a long message is still being written: the connection
// ends once, and the message's buffer outlives the write that uses it.
TEST(WebSocketClientTest, TheStreamEndingDuringALongWriteEndsTheConnectionOnce) {
  HalfClosingPeer peer;
  Inbox in;
  auto ws = WebSocketClient::connect(Context::background(), "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws",
                                     in.handler());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // The client can have the reply before serve gets to set ready_, so this polls for up to 5
  // seconds.
  for (auto until = std::chrono::steady_clock::now() + 5s; !peer.ready() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(peer.ready());
  // Far more than the socket buffers hold: the write stays under way.
  ASSERT_FALSE((*ws)->sendText(std::string(64u << 20, 'x')));
  // Accepted although the first message is still being written: sendText does not wait for the
  // write, so this one is queued behind it.
  ASSERT_FALSE((*ws)->sendText(std::string(1u << 20, 'y')));
  peer.halfClose();
  ASSERT_TRUE(in.waitClosed());
  EXPECT_EQ(in.closed->code, closeCode::abnormal);
  EXPECT_FALSE((*ws)->isOpen());
  EXPECT_TRUE((*ws)->sendText("after"));
  ws->reset();
}

}  // namespace
}  // namespace orvane::http
