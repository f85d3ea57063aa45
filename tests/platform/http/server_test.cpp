#include "platform/http/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "support/http_probe.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpProbe;
using orvane::testing::ProbeReply;

// A server on a free loopback port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions opts = {}) : server(opts, std::move(handler)) {
    auto err = server.listen();
    EXPECT_FALSE(err) << err.message();
    done = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~Running() {
    if (!stopped) {
      auto r = server.shutdown(Context::withTimeout(Context::background(), 2s).first);
      (void)r;
    }
    if (done.valid()) done.wait();
  }
  Error stop(std::chrono::milliseconds limit) {
    stopped = true;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), limit);
    auto err = server.shutdown(ctx);
    cancel();
    return err;
  }
  int port() const { return server.port(); }
  Server server;
  std::future<Error> done;
  bool stopped = false;
};

ServerResponse echo(const ServerRequest& req) {
  ServerResponse res;
  res.setHeader("Content-Type", "text/plain");
  res.body = req.method + " " + req.path + " q=" + req.query("q") + " h=" + req.header("x-probe") + " b=" + req.body;
  return res;
}

TEST(HttpServerTest, AnswersRequestsOverKeepAlive) {
  Running srv(echo);
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("POST /a%20b/c?q=x+y%21&z=1 HTTP/1.1\r\nHost: localhost\r\nX-Probe: hi\r\n"
                         "Content-Length: 4\r\n\r\nbody"
                         "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto first = probe.readReply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "POST /a b/c q=x y! h=hi b=body");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(first.header("Date").empty());
  auto second = probe.readReply();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "GET /second q= h= b=");

  // HEAD: the length of the body, no body.
  ASSERT_TRUE(probe.send("HEAD /h HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = probe.readReply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("HEAD /h q= h= b=").size()));
  ASSERT_TRUE(probe.send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(probe.readReply().body, "GET /after q= h= b=");
}

TEST(HttpServerTest, BadRequestsAndLimits) {
  ServerOptions opts;
  opts.maxBodyBytes = 16;
  Running srv(echo, opts);
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 17\r\n\r\n01234567890123456", 413},
  };
  for (const auto& c : cases) {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send(c.request));
    auto reply = probe.readReply();
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_TRUE(probe.waitClosed(2s)) << c.request;
  }
}

TEST(HttpServerTest, HostCheck) {
  ServerOptions opts;
  opts.restrictHosts = true;
  opts.allowedHosts = {"orvane.example"};
  Running srv(echo, opts);
  const std::pair<const char*, int> cases[] = {
      {"localhost", 200},         {"localhost:8080", 200}, {"127.0.0.1:1", 200},       {"127.9.8.7", 200},
      {"[::1]:80", 200},          {"LOCALHOST", 200},      {"Orvane.Example:99", 200}, {"evil.example", 403},
      {"localhost.evil.com", 403}, {"128.0.0.1", 403},     {"", 403},
  };
  for (const auto& [host, status] : cases) {
    auto reply = HttpProbe::get(srv.port(), "/", {std::string("Host: ") + host});
    EXPECT_EQ(reply.status, status) << host;
  }
  EXPECT_TRUE(hostAllowed("localhost", {}));
  EXPECT_FALSE(hostAllowed("1.2.3.4", {}));
}

TEST(HttpServerTest, ReadTimeOutClosesAStalledClient) {
  ServerOptions opts;
  opts.readTimeout = 200ms;
  Running srv(echo, opts);
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: local"));
  EXPECT_TRUE(probe.waitClosed(3s));
}

TEST(HttpServerTest, HandlersRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Running srv([&](const ServerRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Each waits for the other: only concurrent handlers get past this.
    bool both = cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    ServerResponse res;
    res.body = both ? "both" : "alone";
    return res;
  });
  auto a = std::async(std::launch::async, [&] { return HttpProbe::get(srv.port(), "/a"); });
  auto b = std::async(std::launch::async, [&] { return HttpProbe::get(srv.port(), "/b"); });
  EXPECT_EQ(a.get().body, "both");
  EXPECT_EQ(b.get().body, "both");
}

TEST(HttpServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::promise<Error> seen;
  std::atomic<bool> once{false};
  Running srv([&](const ServerRequest& req) {
    Error err = req.context.sleepFor(5s);
    if (!once.exchange(true)) seen.set_value(err);
    return ServerResponse{};
  });
  {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
  }  // the client leaves
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(isError(fut.get(), contextCanceled()));
}

TEST(HttpServerTest, GracefulShutdown) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  Running srv([&](const ServerRequest& req) {
    ServerResponse res;
    if (req.path == "/slow") {
      entered.set_value();
      releaseFuture.wait();
      res.body = "finished";
    } else {
      res.body = "quick";
    }
    return res;
  });

  HttpProbe idle(srv.port());
  ASSERT_TRUE(idle.send("GET /q HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(idle.readReply().body, "quick");  // now idle on keep-alive

  HttpProbe busy(srv.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  entered.get_future().wait();

  auto stopping = std::async(std::launch::async, [&] { return srv.stop(5s); });
  EXPECT_TRUE(idle.waitClosed(2s));  // idle connections are closed at once
  EXPECT_EQ(srv.done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(isError(srv.done.get(), serverClosed()));
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // waits for the request

  HttpProbe late(srv.port());
  EXPECT_FALSE(late.connected() && late.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") && late.readReply().status != 0);

  release.set_value();
  auto reply = busy.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_FALSE(stopping.get());

  // A server that was shut down does not serve again.
  EXPECT_TRUE(isError(srv.server.serve(), serverClosed()));
}

TEST(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  Running srv([&](const ServerRequest&) {
    entered.set_value();
    releaseFuture.wait();
    return ServerResponse{};
  });
  HttpProbe busy(srv.port());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  entered.get_future().wait();
  auto err = srv.stop(300ms);
  EXPECT_TRUE(isError(err, deadlineExceeded())) << err.message();
  release.set_value();
  EXPECT_EQ(busy.readReply().status, 200);  // it still finishes afterwards
}

TEST(HttpServerTest, ShutdownBeforeServe) {
  Server server({}, echo);
  ASSERT_FALSE(server.listen());
  EXPECT_FALSE(server.shutdown(Context::background()));
  EXPECT_TRUE(isError(server.serve(), serverClosed()));
}

TEST(HttpServerTest, ListenErrors) {
  Running first(echo);
  ServerOptions opts;
  opts.port = first.port();
  Server second(opts, echo);
  EXPECT_EQ(second.listen().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
  ServerOptions badPort;
  badPort.port = 70000;
  EXPECT_EQ(Server(badPort, echo).listen().message(), "listen tcp: address 70000: invalid port");
  ServerOptions badHost;
  badHost.address = "not-an-address";
  EXPECT_EQ(Server(badHost, echo).listen().message(), "listen tcp: lookup not-an-address: no such host");
}

TEST(HttpServerTest, ExpectContinue) {
  Running srv(echo);
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("PUT /up HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = probe.readReply();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(probe.send("abc"));
  EXPECT_EQ(probe.readReply().body, "PUT /up q= h= b=abc");
}

TEST(HttpServerTest, TakeOverHandsTheConnectionOn) {
  Running srv([](const ServerRequest& req) {
    ServerResponse res;
    if (req.path != "/upgrade") return res;
    res.takeOver = [](TakenConnection conn) {
      std::string out = "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\n";
      std::string got = conn.buffered;
      char buf[64];
      while (got.size() < 4) {
        ssize_t n = ::read(conn.fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      out += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) + "\r\n\r\n" + got;
      ssize_t w = ::write(conn.fd, out.data(), out.size());
      (void)w;
      ::close(conn.fd);
    };
    return res;
  });
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("GET /upgrade HTTP/1.1\r\nHost: localhost\r\n\r\nping"));
  EXPECT_EQ(probe.readReply().status, 101);
  auto echoed = probe.readReply();
  EXPECT_EQ(echoed.body, "ping");
  // Shutdown does not wait for a connection that was taken over.
  EXPECT_FALSE(srv.stop(2s));
}

TEST(HttpServerTest, HandlerExceptionIsAServerError) {
  Running srv([](const ServerRequest&) -> ServerResponse { throw std::runtime_error("boom"); });
  auto reply = HttpProbe::get(srv.port(), "/x");
  EXPECT_EQ(reply.status, 500);
}

}  // namespace
}  // namespace orvane::http
