#include "platform/http/websocket_client.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "running_server.h"
#include "support/loopback_server.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// Echoes every text message; "close please" closes with 4001 "done".
Handler echo() {
  return [](ServerRequest& req) {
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
  ASSERT_TRUE(in.waitFor(200));
  // Each sender's frames arrive whole and in its order.
  std::vector<int> next(4, 0);
  for (const auto& m : in.messages) {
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

  auto timed = WebSocketClient::connect(Context::background(), url, {}, {.handshakeTimeout = 300ms});
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "websocket: handshake: i/o timeout");
}

}  // namespace
}  // namespace orvane::http
