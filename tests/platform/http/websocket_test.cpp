/*
 * Drives the server side of WebSockets over loopback connections: handshake, frames, closing,
 * shutdown, limits and threads. Each test runs a server around echoRoute, whose callbacks note
 * what happens in a shared Seen, while the test plays the peer, mostly frame by frame, and checks
 * what comes over the wire and, in many cases, what was noted. The callbacks run on server
 * threads, so a test first waits for a reply, a frame or the closed promise and then takes the
 * mutex to read events. The callbacks hold the Seen and so keep it alive.
 */
#include "platform/http/websocket.h"

#include <array>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "running_server.h"
#include "support/http_probe.h"
#include "support/raw_websocket.h"
#include "support/ws_probe.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpProbe;
using orvane::testing::RawWebSocket;

// What the echo route saw, for the tests to check.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  std::promise<WebSocketClose> closed;
  std::atomic<bool> closedOnce{false};
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// "/echo" echoes every message (binary stays binary); "quit" makes the server close with
// 4001; "burst" sends three messages from another thread. Other paths are plain HTTP.
Handler echoRoute(std::shared_ptr<Seen> seen, WebSocketOptions options = {}, bool blockingCallbacks = false) {
  return [seen, options, blockingCallbacks](ServerRequest& req) {
    if (req.path != "/echo") {
      ServerResponse res;
      res.body = "http";
      return res;
    }
    WebSocketHandler ws;
    ws.blocking = blockingCallbacks;
    ws.onOpen = [seen](WebSocket& socket) {
      // The io or worker suffix records where the callback ran, which the tests compare with
      // ws.blocking.
      seen->add(std::string("open ") + (onServerIoThread() ? "io" : "worker"));
      EXPECT_TRUE(socket.isOpen());
    };
    ws.onMessage = [seen](WebSocket& socket, WebSocketMessage msg) {
      seen->add("message " + msg.data + (onServerIoThread() ? " io" : " worker"));
      if (msg.data == "quit") return socket.close(4001, "done");
      if (msg.data == "burst") {
        // The detached thread can outlive this callback, so it holds a shared pointer of its own
        // to keep the socket alive until the last send.
        auto keep = socket.shared_from_this();
        std::thread([keep] {
          for (int i = 0; i < 3; ++i) EXPECT_FALSE(keep->sendText("n" + std::to_string(i)));
        }).detach();
        return;
      }
      if (msg.data == "slow") std::this_thread::sleep_for(300ms);
      Error err = msg.binary ? socket.sendBinary(msg.data) : socket.sendText(msg.data);
      EXPECT_FALSE(err) << err.message();
    };
    ws.onClose = [seen](WebSocket& socket, const WebSocketClose& how) {
      EXPECT_FALSE(socket.isOpen());
      EXPECT_TRUE(socket.context().done());
      // A promise takes one value and throws on a second, so exchange lets the first onClose
      // through (it returns false) and holds back a later one.
      if (!seen->closedOnce.exchange(true)) seen->closed.set_value(how);
    };
    auto upgrade = acceptWebSocket(req, std::move(ws), options);
    if (upgrade.error) seen->add("refused: " + upgrade.error.message());
    return upgrade.response;
  };
}

TEST(WebSocketTest, EchoPingAndClose) {
  auto seen = std::make_shared<Seen>();
  Running srv(echoRoute(seen));
  RawWebSocket ws(srv.port());
  auto reply = ws.handshake("/echo");
  ASSERT_EQ(reply.status, 101);
  // The accept value of the example key in RFC 6455; it matches only as long as the probe sends
  // that key.
  EXPECT_EQ(reply.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "hello"));
  auto text = ws.readFrame();
  EXPECT_EQ(text.opcode, RawWebSocket::kText);
  EXPECT_EQ(text.payload, "hello");
  // The length 3 is given because the text starts with a zero byte, at which a plain C string
  // would end.
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kBinary, std::string("\x00\x01\xff", 3)));
  auto binary = ws.readFrame();
  EXPECT_EQ(binary.opcode, RawWebSocket::kBinary);
  EXPECT_EQ(binary.payload, std::string("\x00\x01\xff", 3));
  // A message in two fragments arrives whole.
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "frag", false));
  // The frame before was sent as not final; this one ends the message, and onMessage sees one
  // "fragments".
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kContinuation, "ments"));
  EXPECT_EQ(ws.readFrame().payload, "fragments");
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kPing, "p1"));
  auto pong = ws.readFrame();
  EXPECT_EQ(pong.opcode, RawWebSocket::kPong);
  EXPECT_EQ(pong.payload, "p1");

  ASSERT_TRUE(ws.sendClose(1000, "bye"));
  auto close = ws.readFrame();
  EXPECT_EQ(close.opcode, RawWebSocket::kClose);
  EXPECT_EQ(close.closeCode(), 1000);
  // Waited for before ws.close(), so it is the server that hangs up after the two close frames.
  EXPECT_TRUE(ws.waitClosed(3s));
  ws.close();
  auto how = seen->closed.get_future().get();
  EXPECT_EQ(how.code, 1000);
  EXPECT_EQ(how.reason, "bye");
  EXPECT_TRUE(how.byPeer);
  EXPECT_EQ(how.error.message(), "websocket: close 1000 (normal): bye");
  std::lock_guard lock(seen->mu);
  // 14 is 8 for "message ", 3 for the bytes and 3 for " io". The exact list also shows that the
  // ping reached no callback and the fragments made one message.
  EXPECT_EQ(seen->events, (std::vector<std::string>{"open io", "message hello io", std::string("message \x00\x01\xff io", 14),
                                                    "message fragments io"}));
}

// The message-level test client that route tests use works with the layer too.
TEST(WebSocketTest, MessageProbeTalksToTheEchoRoute) {
  auto seen = std::make_shared<Seen>();
  Running srv(echoRoute(seen));
  orvane::testing::WebSocketProbe ws(srv.port(), "/echo");
  ASSERT_EQ(ws.status(), 101);
  ASSERT_TRUE(ws.sendText("hi"));
  EXPECT_EQ(ws.receive(5s), std::optional<std::string>("hi"));
  ws.close();
  EXPECT_EQ(seen->closed.get_future().get().code, 1000);
}

TEST(WebSocketTest, ServerClosesAndSendsFromOtherThreads) {
  auto seen = std::make_shared<Seen>();
  Running srv(echoRoute(seen));
  RawWebSocket ws(srv.port());
  ASSERT_EQ(ws.handshake("/echo").status, 101);
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "burst"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.readFrame().payload, "n" + std::to_string(i));
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "quit"));
  auto close = ws.readFrame();
  EXPECT_EQ(close.opcode, RawWebSocket::kClose);
  EXPECT_EQ(close.closeCode(), 4001);
  EXPECT_EQ(close.closeReason(), "done");
  ASSERT_TRUE(ws.sendClose(4001, "done"));
  EXPECT_TRUE(ws.waitClosed(3s));
  ws.close();
  ws.close();
  auto how = seen->closed.get_future().get();
  EXPECT_EQ(how.code, 4001);
  // The peer sent a close frame too, but as an answer: byPeer tells who began.
  EXPECT_FALSE(how.byPeer);
}

TEST(WebSocketTest, HandshakesThatAreRefused) {
  auto seen = std::make_shared<Seen>();
  WebSocketOptions listed;
  // With the false, a request without an Origin gets 403, as the last case shows; the default
  // check on plain lets it pass.
  listed.checkOrigin = originIn({"http://localhost:8080", "file://"}, false);
  Running plain(echoRoute(seen));
  Running strict(echoRoute(seen, listed));
  struct Case {
    Running* srv;
    std::vector<std::string> headers;
    int status;
  };
  // Each row but the last changes one header of a handshake, so the status can be laid to it: 426
  // for the version, 400 for a broken upgrade, 403 for the origin. An Origin with the server's own
  // address and port passes on plain without a list.
  const Case cases[] = {
      {&plain, {"Sec-WebSocket-Version: 12"}, 426},
      {&plain, {"Sec-WebSocket-Key:"}, 400},
      {&plain, {"Upgrade: h2c"}, 400},
      {&plain, {"Connection: keep-alive"}, 400},
      {&plain, {"Origin: http://evil.example"}, 403},
      {&plain, {"Origin: http://127.0.0.1:" + std::to_string(plain.port())}, 101},
      {&plain, {"Connection: keep-alive, Upgrade"}, 101},
      {&strict, {"Origin: http://localhost:8080"}, 101},
      {&strict, {"Origin: file://"}, 101},
      {&strict, {"Origin: http://localhost:9999"}, 403},
      {&strict, {}, 403},  // no Origin
  };
  for (const auto& c : cases) {
    RawWebSocket ws(c.srv->port());
    auto reply = ws.handshake("/echo", c.headers);
    EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status != 101) {
      EXPECT_EQ(reply.header("Sec-WebSocket-Version"), "13");
    }
  }
  // Not a GET.
  auto post = HttpProbe::get(plain.port(), "/echo", {"Upgrade: websocket", "Connection: Upgrade"}, "POST");
  EXPECT_EQ(post.status, 405);
  std::lock_guard lock(seen->mu);
  EXPECT_NE(std::find(seen->events.begin(), seen->events.end(), "refused: websocket: request origin not allowed"),
            seen->events.end());
}

const HeaderBlockRef kLayerPresets = HeaderBlock::make("a layer's", {{"X-Preset", "on"}});

// Layers in front of the WebSocket route run first: a refusal stops the upgrade, and the
// headers they add go out with the 101.
TEST(WebSocketTest, LayersInFrontOfTheUpgradeRun) {
  auto seen = std::make_shared<Seen>();
  Handler route = echoRoute(seen);
  Running srv([route](ServerRequest& req) {
    // Returns before route is called, so no WebSocket is set up for a refused request.
    if (req.query("token") != "ok") {
      ServerResponse res;
      res.status = 401;
      res.body = "Unauthorized";
      return res;
    }
    // The 101 is an ordinary response up to the return, which is why headers can still be added to
    // it here.
    ServerResponse res = route(req);
    res.setHeader("X-Frame-Options", "DENY");
    res.presets = kLayerPresets;
    // Taken after setHeader, so that the position counts X-Frame-Options as well.
    res.presetAt = res.headers.size();
    return res;
  });
  RawWebSocket refused(srv.port());
  EXPECT_EQ(refused.handshake("/echo").status, 401);
  RawWebSocket ws(srv.port());
  auto reply = ws.handshake("/echo?token=ok");
  ASSERT_EQ(reply.status, 101);
  EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(reply.header("X-Preset"), "on");
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "x"));
  EXPECT_EQ(ws.readFrame().payload, "x");
}

// A held WebSocket occupies no handler thread, and blocking callbacks run on a worker while
// the I/O thread serves others.
TEST(WebSocketTest, HeldConnectionsLeaveThreadsFree) {
  auto seen = std::make_shared<Seen>();
  ServerOptions opts;
  // One thread of each kind: a connection that held either would leave nobody to answer the
  // requests below.
  opts.ioThreads = 1;
  opts.workerThreads = 1;
  Handler ws = echoRoute(seen, {}, true);
  Running srv(
      [ws](ServerRequest& req) {
        if (req.path == "/work") return blocking([](ServerRequest&) {
                                          ServerResponse res;
                                          res.body = "worked";
                                          return res;
                                        })(req);
        return ws(req);
      },
      opts);
  std::vector<std::unique_ptr<RawWebSocket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawWebSocket>(srv.port()));
    ASSERT_EQ(held.back()->handshake("/echo").status, 101);
  }
  // The one worker thread is free for a blocking handler.
  EXPECT_EQ(HttpProbe::get(srv.port(), "/work").body, "worked");
  // A slow blocking callback holds the worker, not the I/O thread.
  ASSERT_TRUE(held[0]->sendFrame(RawWebSocket::kText, "slow"));
  // Lets the callback get into its 300 ms sleep. About 250 ms of it are left then, so a /plain
  // that had to wait for it would miss the 200 ms limit.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpProbe::get(srv.port(), "/plain").body, "http");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(held[0]->readFrame().payload, "slow");
  std::lock_guard lock(seen->mu);
  // Each event is noted before its echo goes out, so with the echo read the last entry is already
  // there.
  EXPECT_EQ(seen->events.front(), "open worker");
  EXPECT_EQ(seen->events.back(), "message slow worker");
}

TEST(WebSocketTest, ShutdownClosesWebSocketsAndWaitsForThem) {
  auto seen = std::make_shared<Seen>();
  Running srv(echoRoute(seen));
  RawWebSocket ws(srv.port());
  ASSERT_EQ(ws.handshake("/echo").status, 101);
  // stop blocks until the WebSocket is gone, so it runs on a thread of its own while this one
  // plays the peer.
  auto stopping = std::async(std::launch::async, [&] { return srv.stop(5s); });
  auto close = ws.readFrame();
  EXPECT_EQ(close.opcode, RawWebSocket::kClose);
  EXPECT_EQ(close.closeCode(), 1001);
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // waits for the peer
  ASSERT_TRUE(ws.sendClose(1001));
  EXPECT_TRUE(ws.waitClosed(2s));
  ws.close();
  // No error: the answer came within the 5 s.
  EXPECT_FALSE(stopping.get());
  EXPECT_EQ(seen->closed.get_future().get().code, 1001);
}

TEST(WebSocketTest, FramesRightAfterTheHandshakeAndOverLongMessages) {
  auto seen = std::make_shared<Seen>();
  WebSocketOptions small;
  // 16 lets "early" (5 bytes) through and stops the message of 40, which gets 1009, too big.
  small.maxMessageBytes = 16;
  Running srv(echoRoute(seen, small));
  RawWebSocket ws(srv.port());
  // The frame goes out along with the request, so the server may read both at once and has to pass
  // the rest on to the WebSocket.
  ASSERT_EQ(ws.handshake("/echo", {}, RawWebSocket::frame(RawWebSocket::kText, "early")).status, 101);
  EXPECT_EQ(ws.readFrame().payload, "early");
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, std::string(40, 'x')));
  auto close = ws.readFrame();
  EXPECT_EQ(close.opcode, RawWebSocket::kClose);
  EXPECT_EQ(close.closeCode(), 1009);
  ws.close();
  EXPECT_EQ(seen->closed.get_future().get().code, 1009);
}

// A peer that never answers the server's close, or never hangs up after it, is dropped
// after a short while.
TEST(WebSocketTest, PeerThatNeverHangsUpIsDropped) {
  auto seen = std::make_shared<Seen>();
  Running srv(echoRoute(seen));
  RawWebSocket ws(srv.port());
  ASSERT_EQ(ws.handshake("/echo").status, 101);
  ASSERT_TRUE(ws.sendFrame(RawWebSocket::kText, "quit"));
  EXPECT_EQ(ws.readFrame().closeCode(), 4001);
  auto closed = seen->closed.get_future();
  // A limited wait, since get would hang the test if the server never gave up. The client neither
  // answers nor hangs up meanwhile.
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ws.waitClosed(2s));
}

// WebSockets have places of their own: 2,000 idle ones fill the 256 WebSocket places and the
// rest are refused, while plain requests go on being answered; a WebSocket that sends
// nothing, not even the answer to the server's ping, is closed at the idle limit, and one
// that answers stays.
TEST(WebSocketTest, IdleWebSocketsHavePlacesOfTheirOwnAndEnd) {
  // The counts below rest on these defaults: opts changes just the idle time, not the 256 places.
  EXPECT_EQ(ServerOptions{}.maxWebSockets, 256u);
  EXPECT_EQ(ServerOptions{}.webSocketIdleTimeout, 60s);
  auto seen = std::make_shared<Seen>();
  ServerOptions opts;
  opts.webSocketIdleTimeout = 5s;  // well beyond the time the 2,000 handshakes take
  Running srv(echoRoute(seen), opts);

  // The one that answers pings comes first.
  RawWebSocket lively(srv.port());
  ASSERT_EQ(lively.handshake("/echo").status, 101);
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawWebSocket>> idle;
  // lively is the 1 already accepted. The loop makes 1,999 more: 255 get in, which makes 256, and
  // 2,000 - 256 = 1,744 are refused.
  int accepted = 1, refused = 0;
  for (int i = 1; i < 2000; ++i) {
    auto ws = std::make_unique<RawWebSocket>(srv.port());
    auto reply = ws->handshake("/echo");
    if (reply.status == 101) {
      ++accepted;
      idle.push_back(std::move(ws));
    } else {
      EXPECT_EQ(reply.status, 503) << i;
      EXPECT_EQ(reply.body, "503 Service Unavailable\n");
      ++refused;
    }
    if (i % 250 == 0) {
      EXPECT_EQ(HttpProbe::get(srv.port(), "/plain").body, "http") << i;
    }
  }
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(refused, 1744);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpProbe::get(srv.port(), "/plain").body, "http");

  // Half-way through the limit the server pings; the lively one answers each ping.
  bool pinged = false;
  // Had the loop taken longer, idle ones could have been closed and their places given away, and
  // the counts would mean nothing.
  ASSERT_LT(std::chrono::steady_clock::now() - opened, 5s) << "the handshakes took longer than the idle limit";
  // 8 s is beyond the 5 s limit, so lively is still open at the end only because its pongs count
  // as activity.
  while (std::chrono::steady_clock::now() - opened < 8s) {
    auto frame = lively.readFrame();
    if (frame.opcode != RawWebSocket::kPing) break;
    pinged = true;
    ASSERT_TRUE(lively.sendFrame(RawWebSocket::kPong, frame.payload));
  }
  EXPECT_TRUE(pinged);
  // Those that never answered were closed meanwhile, the lively one is still served.
  int closed = 0;
  for (auto& ws : idle) closed += ws->waitClosed(3s) ? 1 : 0;
  EXPECT_EQ(closed, 255);
  ASSERT_TRUE(lively.sendFrame(RawWebSocket::kText, "still here"));
  RawWebSocket::Frame echoed;
  // A ping may come in ahead of the echo and is skipped.
  do {
    echoed = lively.readFrame();
  } while (echoed.opcode == RawWebSocket::kPing);
  EXPECT_EQ(echoed.payload, "still here");
  // Their places are free again.
  RawWebSocket later(srv.port());
  EXPECT_EQ(later.handshake("/echo").status, 101);
}

}  // namespace
}  // namespace orvane::http
