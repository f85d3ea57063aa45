#include "platform/http/server.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/store/sqlite.h"
#include "platform/text/text.h"
#include "running_server.h"
#include "support/temp_dir.h"
#include "support/http_probe.h"
#include "support/loopback_socket.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpProbe;
using orvane::testing::ProbeReply;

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
      {"[::1]:80", 200},          {"LOCALHOST", 200},      {"Orvane.Example:99", 200}, {"localhost:", 200},
      {"evil.example", 403},      {"localhost.evil.com", 403}, {"128.0.0.1", 403},     {"", 403},
      // Malformed authorities are refused outright.
      {"127.0.0.1:abc", 400},     {"localhost:evil.com", 400}, {"[::1]evil.com", 400}, {"[::1", 400},
      {"::1", 400},               {"localhost:99999", 400},    {"local host", 400},    {"localhost@evil.com", 400},
  };
  for (const auto& [host, status] : cases) {
    auto reply = HttpProbe::get(srv.port(), "/", {std::string("Host: ") + host});
    EXPECT_EQ(reply.status, status) << host;
  }
  EXPECT_TRUE(hostAllowed("localhost", {}));
  EXPECT_FALSE(hostAllowed("1.2.3.4", {}));
  EXPECT_FALSE(hostAllowed("[::1]evil.com", {}));
}

TEST(HttpServerTest, HostCheckUsesTheAuthorityTheRequestNames) {
  ServerOptions opts;
  opts.restrictHosts = true;
  Running srv(echo, opts);
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      // An absolute-form target names its own host; the Host header does not count then.
      {"GET http://evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http://localhost:8080/x?q=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200},
      {"GET http://localhost@evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET http://[::1/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET ftp://localhost/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      // Two Host headers, or none in HTTP/1.1.
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send(c.request));
    auto reply = probe.readReply();
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "GET /x q=1 h= b=");
    }
    if (c.status == 400) {
      EXPECT_TRUE(probe.waitClosed(2s)) << c.request;
    }
  }
}

TEST(HttpServerTest, ReadTimeOutClosesAStalledClient) {
  ServerOptions opts;
  opts.readTimeout = 200ms;
  Running srv(echo, opts);
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: local"));
  EXPECT_TRUE(probe.waitClosed(3s));
}

// The thread ids of this process.
std::set<std::string> threadIds() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

// How often the given threads of this process were put on a processor (their wake-ups).
uint64_t runCount(const std::set<std::string>& tids) {
  uint64_t total = 0;
  for (const auto& tid : tids) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    uint64_t onCpu = 0, waiting = 0, runs = 0;
    if (in >> onCpu >> waiting >> runs) total += runs;
  }
  return total;
}

// I/O threads without connections sleep; a connection's time-outs still hold, on a thread
// that slept before it came, and the thread sleeps again once it has gone.
TEST(HttpServerTest, IdleIoThreadsSleep) {
  const auto before = threadIds();
  ServerOptions opts;
  opts.ioThreads = 4;
  opts.readTimeout = 200ms;  // checked every 50 ms while a connection is open
  Running srv(echo, opts);
  ASSERT_EQ(HttpProbe::get(srv.port(), "/").status, 200);
  std::set<std::string> server;
  for (const auto& tid : threadIds()) {
    if (!before.count(tid)) server.insert(tid);
  }
  ASSERT_GE(server.size(), 4u);
  auto idleWakes = [&] {
    std::this_thread::sleep_for(300ms);  // the last sweeps run out
    const uint64_t start = runCount(server);
    std::this_thread::sleep_for(1s);
    return runCount(server) - start;
  };
  EXPECT_LE(idleWakes(), 3u);  // sweeping all the time: 80 in that second

  for (int i = 0; i < 4; ++i) {  // one stalled client on each thread in turn
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: local"));
    EXPECT_TRUE(probe.waitClosed(3s)) << i;
  }
  EXPECT_LE(idleWakes(), 3u);
}

// A kept-alive connection waiting for its next request wakes its thread only when its time is
// up, and is closed then.
TEST(HttpServerTest, KeptAliveConnectionsLetTheirThreadsSleepUntilTheirTimeIsUp) {
  const auto before = threadIds();
  ServerOptions opts;
  opts.ioThreads = 4;
  opts.readTimeout = 1500ms;
  Running srv(echo, opts);
  std::vector<std::unique_ptr<HttpProbe>> probes;
  for (int i = 0; i < 4; ++i) {  // one on each thread
    probes.push_back(std::make_unique<HttpProbe>(srv.port()));
    ASSERT_TRUE(probes.back()->send("GET / HTTP/1.1\r\nHost: local\r\n\r\n"));
    ASSERT_EQ(probes.back()->readReply().status, 200) << i;
  }
  const auto served = std::chrono::steady_clock::now();
  std::set<std::string> server;
  for (const auto& tid : threadIds()) {
    if (!before.count(tid)) server.insert(tid);
  }
  std::this_thread::sleep_for(200ms);
  const uint64_t start = runCount(server);
  std::this_thread::sleep_for(1s);
  EXPECT_LE(runCount(server) - start, 3u);  // sweeping every 250 ms: 16 in that second
  for (auto& p : probes) EXPECT_TRUE(p->waitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - served, 1400ms);
}

TEST(HttpServerTest, HandlersRunSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Running srv(blocking([&](const ServerRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Each waits for the other: only concurrent handlers get past this.
    bool both = cv.wait_for(lock, 5s, [&] { return arrived >= 2; });
    ServerResponse res;
    res.body = both ? "both" : "alone";
    return res;
  }));
  auto a = std::async(std::launch::async, [&] { return HttpProbe::get(srv.port(), "/a"); });
  auto b = std::async(std::launch::async, [&] { return HttpProbe::get(srv.port(), "/b"); });
  EXPECT_EQ(a.get().body, "both");
  EXPECT_EQ(b.get().body, "both");
}

// The client's going away is noticed while a blocking handler runs, also when it had sent
// more bytes (a pipelined request) before leaving.
TEST(HttpServerTest, ClientGoingAwayEndsTheRequestContext) {
  const char* sends[] = {
      "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\nGET /next HTTP/1.1\r\nHo",
  };
  for (const char* sent : sends) {
    std::promise<Error> seen;
    std::atomic<bool> once{false};
    Running srv(blocking([&](const ServerRequest& req) {
      Error err = req.context.sleepFor(5s);
      if (!once.exchange(true)) seen.set_value(err);
      return ServerResponse{};
    }));
    {
      HttpProbe probe(srv.port());
      ASSERT_TRUE(probe.send(sent));
      std::this_thread::sleep_for(100ms);
    }  // the client leaves
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready) << sent;
    EXPECT_TRUE(isError(fut.get(), contextCanceled())) << sent;
  }
}

TEST(HttpServerTest, GracefulShutdown) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  Running srv(blocking([&](const ServerRequest& req) {
    ServerResponse res;
    if (req.path == "/slow") {
      entered.set_value();
      releaseFuture.wait();
      res.body = "finished";
    } else {
      res.body = "quick";
    }
    return res;
  }));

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
  Running srv(blocking([&](const ServerRequest&) {
    entered.set_value();
    releaseFuture.wait();
    return ServerResponse{};
  }));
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

TEST(HttpServerTest, HandlerExceptionIsAServerError) {
  Running srv([](const ServerRequest&) -> ServerResponse { throw std::runtime_error("boom"); });
  auto reply = HttpProbe::get(srv.port(), "/x");
  EXPECT_EQ(reply.status, 500);
}

TEST(HttpServerTest, PathsKeepTheirEncodedFormAndRefuseNul) {
  Running srv([](const ServerRequest& req) {
    ServerResponse res;
    res.body = req.path + "|" + req.rawPath + "|" + req.rawQuery;
    return res;
  });
  EXPECT_EQ(HttpProbe::get(srv.port(), "/files/a%2Fb/c%20d?x=%2F").body, "/files/a/b/c d|/files/a%2Fb/c%20d|x=%2F");
  EXPECT_EQ(HttpProbe::get(srv.port(), "http://localhost/p%41th").body, "/pAth|/p%41th|");
  EXPECT_EQ(HttpProbe::get(srv.port(), "/a%00b").status, 400);
  EXPECT_EQ(HttpProbe::get(srv.port(), "/a%2").status, 400);
}

// Header fields of 64 KiB or more (Beast's own message type throws on them) are refused with
// 431, in the header and in the trailer of a chunked body, and the server keeps serving.
TEST(HttpServerTest, OverLongFieldsAreRefusedAndServingGoesOn) {
  Running srv(echo);
  const std::string big(70000, 'v');
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-" + big + ": v\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " + big +
          "\r\n\r\n",
  };
  for (const auto& request : cases) {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send(request));
    EXPECT_EQ(probe.readReply().status, 431) << request.substr(0, 60);
    EXPECT_TRUE(probe.waitClosed(3s));
  }
  // Just under the limit, and a short trailer, are served.
  const std::string fits(60000, 'v');
  EXPECT_EQ(HttpProbe::get(srv.port(), "/", {"X-Fits: " + fits}).status, 200);
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("POST /t HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(probe.readReply().body, "POST /t q= h= b=abc");
}

// A body whose end the server cannot know is never read as the next request.
TEST(HttpServerTest, UnknownTransferEncodingIsRefused) {
  std::atomic<int> served{0};
  Running srv([&](const ServerRequest& req) {
    ++served;
    return echo(req);
  });
  const char* codings[] = {"gzip", "xchunked", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked"};
  for (const char* coding : codings) {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send(std::string("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(probe.readReply().status, 400) << coding;
    EXPECT_TRUE(probe.waitClosed(3s)) << coding;
  }
  EXPECT_EQ(served.load(), 0);
  // Both a length and chunks: refused too.
  HttpProbe both(srv.port());
  ASSERT_TRUE(both.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "0\r\n\r\n"));
  EXPECT_EQ(both.readReply().status, 400);
}

// A client that pipelines requests and never reads holds one request and one reply at a
// time: the server stops reading once its replies back up, and others are still served.
TEST(HttpServerTest, PipeliningClientThatNeverReadsIsHeldBack) {
  std::atomic<int> served{0};
  const std::string big(256 * 1024, 'x');
  Running srv([&](const ServerRequest& req) {
    ++served;
    ServerResponse res;
    res.body = req.path == "/big" ? big : "small";
    return res;
  });
  HttpProbe greedy(srv.port());
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto sender = std::async(std::launch::async, [&] { return greedy.send(burst); });
  // The count settles well below what was sent: socket buffers hold a few replies at most.
  int last = -1;
  for (int i = 0; i < 50 && served.load() != last; ++i) {
    last = served.load();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(served.load(), 200) << "replies made for a client that reads none";
  EXPECT_EQ(HttpProbe::get(srv.port(), "/other").body, "small");
  greedy.close();
  sender.wait();
}

TEST(HttpServerTest, ConnectionLimitHoldsFurtherClientsBack) {
  ServerOptions opts;
  opts.maxConnections = 2;
  Running srv(echo, opts);
  auto a = std::make_unique<HttpProbe>(srv.port());
  auto b = std::make_unique<HttpProbe>(srv.port());
  ASSERT_TRUE(a->send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(b->send("GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(a->readReply().status, 200);
  EXPECT_EQ(b->readReply().status, 200);
  HttpProbe third(srv.port(), 300ms);  // connects (the backlog), but is not served yet
  ASSERT_TRUE(third.send("GET /c HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(third.readReply().status, 0);
  a.reset();  // a place comes free
  HttpProbe patient(srv.port());
  ASSERT_TRUE(patient.send("GET /d HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  b.reset();
  EXPECT_EQ(patient.readReply().body, "GET /d q= h= b=");
}

TEST(HttpServerTest, FullHandlerQueueIsAnswered503) {
  ServerOptions opts;
  opts.workerThreads = 1;
  opts.maxQueuedRequests = 1;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  Running srv(blocking([&](const ServerRequest&) {
                ++entered;
                released.wait();
                ServerResponse res;
                res.body = "done";
                return res;
              }),
              opts);
  HttpProbe running(srv.port());
  ASSERT_TRUE(running.send("GET /1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  for (int i = 0; i < 200 && entered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  HttpProbe waiting(srv.port());
  ASSERT_TRUE(waiting.send("GET /2 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  auto refused = HttpProbe::get(srv.port(), "/3");
  EXPECT_EQ(refused.status, 503);
  release.set_value();
  EXPECT_EQ(running.readReply().body, "done");
  EXPECT_EQ(waiting.readReply().body, "done");
}

// Handlers run on the I/O threads; `blocking` moves one to a worker, after the layers in
// front of it ran, and keeps the headers those layers set.
TEST(HttpServerTest, BlockingHandlersRunOnWorkersBehindTheirLayers) {
  Handler inner = blocking([](ServerRequest& req) {
    ServerResponse res;
    res.status = 201;
    res.setHeader("X-Inner", "1");
    res.setHeader("X-Both", "inner");
    res.body = std::string(onServerIoThread() ? "io" : "worker") + " " + req.header("X-Seen");
    return res;
  });
  Handler layered = [inner](ServerRequest& req) {
    bool io = onServerIoThread();
    req.headers.emplace_back("X-Seen", "by-layer");
    ServerResponse res = inner(req);
    res.setHeader("X-Layer", io ? "io" : "worker");
    res.setHeader("X-Both", "layer");
    return res;
  };
  Running srv(layered);
  auto reply = HttpProbe::get(srv.port(), "/");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "worker by-layer");
  EXPECT_EQ(reply.header("X-Inner"), "1");
  EXPECT_EQ(reply.header("X-Layer"), "io");
  EXPECT_EQ(reply.header("X-Both"), "inner");
  // Called off a server's threads, a blocking handler simply runs.
  ServerRequest direct;
  EXPECT_EQ(inner(direct).status, 201);
  EXPECT_FALSE(onServerIoThread());
}

// A handler whose only waits are store reads answers on the I/O thread. When its read would
// wait for another connection's lock, it answers from a worker once the lock is gone, and the
// one I/O thread serves other requests meanwhile.
TEST(HttpServerTest, StoreReadsStayOnTheIoThreadUnlessTheyWouldWait) {
  orvane::testing::TempDir dir;
  auto opened = sqlite::Database::open(dir.file("t.db"));
  ASSERT_TRUE(opened.ok());
  auto db = opened.value();
  ASSERT_TRUE(db->exec(Context(), "CREATE TABLE t (n INTEGER)").ok());
  ASSERT_TRUE(db->exec(Context(), "INSERT INTO t (n) VALUES (7)").ok());

  std::atomic<int> ioRuns{0}, workerRuns{0};
  Handler reads = inlineUnlessWaiting([&](ServerRequest& req) {
    (onServerIoThread() ? ioRuns : workerRuns)++;
    int64_t n = 0;
    if (Error err = db->queryRow(req.context, "SELECT n FROM t").scan(n)) return plainTextReply(500, err.message());
    return plainTextReply(200, std::to_string(n));
  });
  ServerOptions opts;
  opts.ioThreads = 1;
  Running srv([&](ServerRequest& req) { return req.path == "/other" ? plainTextReply(200, "other") : reads(req); },
              opts);

  auto free = HttpProbe::get(srv.port(), "/read");
  EXPECT_EQ(free.status, 200);
  EXPECT_EQ(free.body, "7\n");
  EXPECT_EQ(ioRuns.load(), 1);
  EXPECT_EQ(workerRuns.load(), 0);

  auto holder = sqlite::Connection::open(dir.file("t.db"));
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN EXCLUSIVE").ok());
  auto waiting = std::async(std::launch::async, [&] { return HttpProbe::get(srv.port(), "/read"); });
  std::this_thread::sleep_for(150ms);
  auto start = std::chrono::steady_clock::now();
  auto other = HttpProbe::get(srv.port(), "/other");
  EXPECT_EQ(other.body, "other\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);  // still waiting for the lock
  ASSERT_TRUE(holder.value()->exec(Context(), "COMMIT").ok());
  auto locked = waiting.get();
  EXPECT_EQ(locked.status, 200);
  EXPECT_EQ(locked.body, "7\n");
  EXPECT_EQ(ioRuns.load(), 2);     // tried where it came in,
  EXPECT_EQ(workerRuns.load(), 1);  // then answered from a worker

  // Off a server's threads it simply runs.
  ServerRequest direct;
  EXPECT_EQ(reads(direct).body, "7\n");
}

TEST(HttpServerTest, StreamedReplySendsAsItGoes) {
  std::promise<void> firstSeen;
  auto firstSeenFuture = firstSeen.get_future().share();
  Running srv([&](const ServerRequest& req) {
    ServerResponse res;
    res.setHeader("Content-Type", "text/plain");
    if (req.path == "/plain") {
      res.body = "plain";
      return res;
    }
    res.stream = [firstSeenFuture](ResponseStream& out) {
      EXPECT_FALSE(out.write("first;"));
      // The client sees the first piece before the next one is made.
      EXPECT_EQ(firstSeenFuture.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(out.write("second"));
    };
    return res;
  });
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The head and the first chunk arrive before the stream goes on.
  ASSERT_TRUE(probe.waitFor("first;"));
  EXPECT_NE(probe.buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  firstSeen.set_value();
  auto reply = probe.readReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "first;second");
  // The connection goes on with the next request.
  ASSERT_TRUE(probe.send("GET /plain HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(probe.readReply().body, "plain");

  // HTTP/1.0 knows no chunks: the body ends with the connection.
  HttpProbe old(srv.port());
  ASSERT_TRUE(old.send("GET /stream HTTP/1.0\r\n\r\n"));
  auto whole = old.readReply();
  EXPECT_EQ(whole.body, "first;second");
  EXPECT_EQ(whole.header("Transfer-Encoding"), "");
}

TEST(HttpServerTest, StreamedReplyToAClientThatLeftFails) {
  std::promise<Error> result;
  std::promise<Error> ctxErr;
  Running srv([&](const ServerRequest& req) {
    ServerResponse res;
    res.stream = [&, ctx = req.context](ResponseStream& out) {
      Error err;
      for (int i = 0; i < 100000 && !err; ++i) {
        err = out.write(std::string(64 * 1024, 'x'));
      }
      result.set_value(err);
      ctxErr.set_value(ctx.err());
    };
    return res;
  });
  {
    HttpProbe probe(srv.port());
    ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(static_cast<bool>(fut.get()));
  EXPECT_TRUE(isError(ctxErr.get_future().get(), contextCanceled()));
}

// Destroying a server that still serves, with a request in a blocking handler, ends the
// request's context, joins its threads and lets `serve` return.
TEST(HttpServerTest, DestroyingAServingServer) {
  std::promise<void> entered;
  std::promise<Error> ended;
  auto server = std::make_unique<Server>(ServerOptions{}, blocking([&](const ServerRequest& req) {
                                           entered.set_value();
                                           ended.set_value(req.context.sleepFor(10s));
                                           return ServerResponse{};
                                         }));
  ASSERT_FALSE(server->listen());
  auto serving = std::async(std::launch::async, [&] { return server->serve(); });
  HttpProbe probe(server->port());
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  entered.get_future().wait();
  server.reset();
  EXPECT_TRUE(isError(ended.get_future().get(), contextCanceled()));
  ASSERT_EQ(serving.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(isError(serving.get(), serverClosed()));
  EXPECT_TRUE(probe.waitClosed(2s));
}

// The stack size new threads get (8 MiB with the usual stack limit); 0 where it cannot be read.
size_t threadStackBytes() {
  pthread_attr_t defaults;
  size_t bytes = 0;
  if (pthread_getattr_default_np(&defaults) != 0) return 0;
  pthread_attr_getstacksize(&defaults, &bytes);
  pthread_attr_destroy(&defaults);
  return bytes;
}

// Caps this process's address space `marginBytes` above what it maps now; the limit before,
// or nothing when it cannot be set.
std::optional<rlimit> capAddressSpace(size_t marginBytes) {
  size_t mapped = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stoul(line.substr(7)) * 1024;
  }
  rlimit saved{};
  if (mapped == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0) return std::nullopt;
  rlimit tight = saved;
  tight.rlim_cur = mapped + marginBytes;
  if (::setrlimit(RLIMIT_AS, &tight) != 0) return std::nullopt;
  return saved;
}

// A process out of room for threads: `serve` reports the I/O thread it cannot start, stops the
// ones it did start and closes, so that the server can still be destroyed. Run in a child
// process whose address space is limited to about what it maps now, plus a margin.
TEST(HttpServerTest, ServeReportsAnIoThreadItCannotStart) {
  const size_t stackBytes = threadStackBytes();
  ASSERT_GT(stackBytes, 0u);
  struct Case {
    const char* name;
    size_t marginBytes;
  };
  for (const Case& c : {Case{"none started", stackBytes / 8}, Case{"some started", stackBytes * 5 / 2}}) {
    EXPECT_EXIT(
        {
          ::alarm(20);  // a hang ends the child by the signal
          ServerOptions opts;
          opts.ioThreads = 8;
          auto server = std::make_unique<Server>(opts, echo);
          if (server->listen()) ::_exit(2);
          const int port = server->port();
          const auto saved = capAddressSpace(c.marginBytes);
          if (!saved) ::_exit(3);
          const Error err = server->serve();
          ::setrlimit(RLIMIT_AS, &*saved);
          if (!err || err.message().rfind("http: cannot start an I/O thread: ", 0) != 0) ::_exit(4);
          const int fd = orvane::testing::connectLoopback(port);
          if (fd >= 0) ::_exit(5);  // the port is closed
          if (server->serve().message() != serverClosed().message()) ::_exit(6);
          server.reset();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// One try of a serve that starts two of its I/O threads and no more while the first holds a
// request in its handler, with the server shut down (or destroyed) from another thread
// meanwhile: 0 when closing waited for serve to end the threads it started; 1 when the
// request came too late to be held (the try says nothing); other values name what failed.
int closeWhileServeFails(bool destroy, size_t stackBytes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, over = false;
  auto hold = [&](const ServerRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    ServerResponse res;
    res.body = "late";
    return res;
  };
  ServerOptions opts;
  opts.ioThreads = 8;
  auto server = std::make_unique<Server>(opts, hold);
  if (server->listen()) return 2;
  // The request waits in the listener's queue, so that the first I/O thread takes it at once.
  const int fd = orvane::testing::connectLoopback(server->port());
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return 3;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point releasedAt{}, closedAt{};
  // Made before the address space is capped: one lets the handler go 200 ms after it holds,
  // the other closes the server as soon as it holds.
  std::thread releaser([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered || over; });
    if (!entered) return;
    cv.wait_for(lock, 200ms, [&] { return over; });
    releasedAt = Clock::now();
    released = true;
    cv.notify_all();
  });
  std::thread closer([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered || over; });
      if (!entered) return;
    }
    if (destroy) {
      server.reset();
    } else {
      (void)server->shutdown(Context::background());
    }
    closedAt = Clock::now();
  });
  Server* serving = server.get();
  const auto saved = capAddressSpace(stackBytes * 5 / 2);
  if (!saved) return 4;
  const Error err = serving->serve();
  ::setrlimit(RLIMIT_AS, &*saved);
  {
    std::lock_guard lock(mu);
    over = true;
    cv.notify_all();
  }
  closer.join();
  releaser.join();
  ::close(fd);
  if (err.message().rfind("http: cannot start an I/O thread: ", 0) != 0) return 5;
  if (releasedAt == Clock::time_point{}) return 1;
  if (closedAt < releasedAt) return 6;  // closing did not wait for serve's own ending
  return 0;
}

TEST(HttpServerTest, ClosingWaitsForAServeThatCannotStartItsThreads) {
  const size_t stackBytes = threadStackBytes();
  ASSERT_GT(stackBytes, 0u);
  for (bool destroy : {false, true}) {
    EXPECT_EXIT(
        {
          ::alarm(20);  // a hang ends the child by the signal
          int result = 1;
          for (int attempt = 0; attempt < 20 && result == 1; ++attempt) result = closeWhileServeFails(destroy, stackBytes);
          ::_exit(result == 1 ? 7 : result);
        },
        ::testing::ExitedWithCode(0), "")
        << (destroy ? "destroyed" : "shut down");
  }
}

TEST(HttpServerTest, ReplyHeadersCannotSplitTheReply) {
  Running srv([](const ServerRequest&) {
    ServerResponse res;
    res.headers.emplace_back("X-Value", "a\r\nSet-Cookie: evil=1");
    res.headers.emplace_back("Bad Name", "x");
    res.body = "ok";
    return res;
  });
  auto reply = HttpProbe::get(srv.port(), "/");
  EXPECT_EQ(reply.header("X-Value"), "a  Set-Cookie: evil=1");
  EXPECT_EQ(reply.header("Set-Cookie"), "");
  EXPECT_EQ(reply.header("Bad Name"), "");
  EXPECT_EQ(reply.body, "ok");
}

TEST(HttpServerTest, TheServerWritesTheFramingHeadersItself) {
  Running srv([](const ServerRequest&) {
    ServerResponse res;
    res.headers = {{"content-LENGTH", "99"},      {"Transfer-encoding", "chunked"}, {"DATE", "Mon, 01 Jan 2024"},
                   {"content-type", "text/x-own"}, {"X-Lengthy-Name", "kept"},     {"connection", " Close "}};
    res.body = "<html>ok";
    return res;
  });
  HttpProbe probe(srv.port());
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto reply = probe.readReply();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<html>ok");
  auto count = [&](std::string_view name) {
    int n = 0;
    for (const auto& [k, v] : reply.headers) n += text::equalFold(k, name) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(reply.header("Content-Length"), "8");
  EXPECT_EQ(count("Content-Length"), 1);
  EXPECT_EQ(count("Transfer-Encoding"), 0);
  EXPECT_EQ(reply.header("Date"), "Mon, 01 Jan 2024");
  EXPECT_EQ(count("Date"), 1);
  EXPECT_EQ(reply.header("Content-Type"), "text/x-own");
  EXPECT_EQ(count("Content-Type"), 1);
  EXPECT_EQ(reply.header("X-Lengthy-Name"), "kept");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(probe.waitClosed(2s));
}

// A body with parts goes out as `body` and then its parts, under one length and a type told
// from its first bytes, also from a worker; the parts are held until written, then let go.
TEST(HttpServerTest, BodyPartsGoOutAfterTheBodyAndAreLetGoOnceWritten) {
  auto big = std::make_shared<const std::string>(3 << 20, 'x');
  auto middle = std::make_shared<const std::string>("ml><p>");
  auto reply = [&] {
    ServerResponse res;
    res.body = "<ht";
    res.bodyParts = {{middle, *middle}, {big, *big}, {nullptr, "</p>"}};
    return res;
  };
  Running srv([&](ServerRequest& req) { return req.path == "/worker" ? blocking([&](ServerRequest&) { return reply(); })(req) : reply(); });
  const std::string whole = "<html><p>" + *big + "</p>";
  HttpProbe probe(srv.port());
  for (const char* path : {"/", "/worker", "/"}) {
    ASSERT_TRUE(probe.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto got = probe.readReply();
    ASSERT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.header("Content-Length"), std::to_string(whole.size()));
    EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(got.body == whole) << path << ": " << got.body.size() << " bytes";
  }
  ASSERT_TRUE(probe.send("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = probe.readReply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(probe.readReply().body == whole) << "after the HEAD reply";
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((big.use_count() > 1 || middle.use_count() > 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(big.use_count(), 1);
  EXPECT_EQ(middle.use_count(), 1);
}

// Constant headers of a layer, as the security layer adds its own.
const HeaderBlockRef kLayerPresets = HeaderBlock::make("a layer's", {{"X-One", "p1"}, {"X-Two", "p2"}, {"X-Three", "p3"}});

// A reply as the handler and a layer in front of it leave it: the layer's presets stand after
// the handler's first header, and the layer adds a header of its own after them.
ServerResponse layeredReply() {
  ServerResponse res;
  res.headers = {{"A", "1"}, {"x-two", "own"}};
  res.presets = kLayerPresets;
  res.presetAt = 1;
  res.headers.emplace_back("Z", "z");
  res.body = "ok";
  return res;
}

TEST(HttpServerTest, PresetHeadersGoOutInTheirPlaceUnlessTheReplySetsThem) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"X-One", "p1"}, {"X-Three", "p3"}, {"x-two", "own"}, {"Z", "z"}};
  ServerResponse res = layeredReply();
  EXPECT_EQ(res.header("x-one"), "p1");
  EXPECT_EQ(res.header("X-TWO"), "own");
  EXPECT_EQ(res.header("X-Four"), "");
  ServerResponse settled = layeredReply();
  settled.settlePresets();
  EXPECT_EQ(settled.headers, expected);
  EXPECT_FALSE(settled.presets);

  // A preset that the reply sets later is replaced where it stands.
  ServerResponse replaced = layeredReply();
  replaced.setHeader("x-three", "new");
  EXPECT_EQ(replaced.header("X-Three"), "new");
  EXPECT_EQ(replaced.headers[2], (std::pair<std::string, std::string>{"X-Three", "new"}));

  // On the wire: the same bytes as the reply with every header its own, a blocking handler's
  // reply included (the layer in front gave it the presets).
  auto wire = [](Handler h) {
    Running srv(std::move(h));
    HttpProbe probe(srv.port());
    EXPECT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto reply = probe.readReply();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& h : reply.headers) {
      if (!text::equalFold(h.first, "Date") && !text::equalFold(h.first, "Content-Length")) out.push_back(h);
    }
    return out;
  };
  const auto owned = wire([](const ServerRequest&) {
    ServerResponse r = layeredReply();
    r.settlePresets();
    return r;
  });
  auto withType = expected;
  withType.emplace_back("Content-Type", "text/plain; charset=utf-8");
  EXPECT_EQ(owned, withType);
  EXPECT_EQ(wire([](const ServerRequest&) { return layeredReply(); }), owned);
  Handler late = blocking([](const ServerRequest&) {
    ServerResponse r;
    r.headers = {{"x-two", "late"}};
    r.body = "ok";
    return r;
  });
  const auto fromWorker = wire([late](ServerRequest& req) {
    ServerResponse r = late(req);
    r.presets = kLayerPresets;
    r.presetAt = r.headers.size();
    return r;
  });
  EXPECT_EQ(fromWorker, (std::vector<std::pair<std::string, std::string>>{
                            {"x-two", "late"}, {"X-One", "p1"}, {"X-Three", "p3"},
                            {"Content-Type", "text/plain; charset=utf-8"}}));
}

// Presets go out as the reply would send them had it owned them, whichever way the server
// writes them: all at once (the block's wire text) when the reply overrides none of them,
// else one by one. Each list is sent twice on one connection.
TEST(HttpServerTest, PresetListsGoOutAsTheirSettledForm) {
  using List = Headers;
  static const List kPlain = {{"X-A", "1"}, {"X-B", "2"}};
  static const List kOdd = {{"X-Break", "a\r\nInjected: 1"}, {"Bad Name", "x"}, {"X-Empty", ""}};
  static const List kSpecial = {{"X-Before", "b"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  static const std::string kLongName(70, 'L');
  static const List kLong = {{kLongName, "long"}, {"X-B", "b"}};
  struct Case {
    const char* what;
    const List* presets;
    Headers own;
  };
  const std::vector<Case> cases = {
      {"overrides none", &kPlain, {{"Before", "0"}}},
      {"overrides one", &kPlain, {{"x-a", "own"}}},
      {"line breaks and a bad name", &kOdd, {}},
      {"a header the server treats apart", &kSpecial, {{"X-Own", "o"}}},
      {"a name of 64 characters or more", &kLong, {{std::string(70, 'l'), "mine"}}},
      {"a name of another length", &kLong, {{std::string(71, 'L'), "other"}}},
  };
  auto reply = [](const Case& c, bool settle) {
    ServerResponse r;
    r.headers = c.own;
    r.presets = HeaderBlock::make(c.what, *c.presets);
    r.presetAt = r.headers.size();
    r.headers.emplace_back("After", "z");
    r.body = "ok";
    if (settle) r.settlePresets();
    return r;
  };
  for (const auto& c : cases) {
    std::vector<std::string> heads;
    for (bool settle : {true, false}) {
      Running srv([&](const ServerRequest&) { return reply(c, settle); });
      HttpProbe probe(srv.port());
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")) << c.what;
        auto got = probe.readReply();
        std::string head;
        for (const auto& [name, value] : got.headers) {
          if (!text::equalFold(name, "Date") || std::string_view(c.what) == "a header the server treats apart") head += name + ": " + value + "\n";
        }
        heads.push_back(head);
      }
    }
    for (size_t i = 1; i < heads.size(); ++i) EXPECT_EQ(heads[i], heads[0]) << c.what << " #" << i;
  }
}

}  // namespace
}  // namespace orvane::http
