#include "platform/http/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "support/loopback_server.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using testing::DeadPort;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

Request post(const std::string& url, std::string body = "{}") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsRequestAndReadsStatusHeadersAndBody) {
  std::string big(2 << 20, 'r');
  LoopbackServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.path == "/big") return reply.send(200, {}, big);
    reply.send(201, {{"Content-Type", "application/json"}, {"X-Echo", req.header("X-Api-Key")}}, "got:" + req.body);
  });
  Request req = post(server.url() + "/v1/chat?x=1", R"({"a":1})");
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k1"}};
  auto res = send(Context::background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"(got:{"a":1})");
  EXPECT_EQ(res->header("x-echo"), "k1");
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("missing"), "");

  ASSERT_TRUE(server.waitForRequests(1));
  auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?x=1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Content-Length"), "7");
  // Only what the caller set: no default Accept, form type or Expect.
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_FALSE(seen.hasHeader("Expect"));

  // Large bodies both ways; a POST without Content-Type gets none.
  auto large = send(Context::background(), post(server.url() + "/big", big));
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_TRUE(large->body == big);
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_TRUE(server.requests()[1].body == big);
  EXPECT_FALSE(server.requests()[1].hasHeader("Content-Type"));
  EXPECT_FALSE(server.requests()[1].hasHeader("Expect"));
}

TEST(HttpClient, ErrorStatusesAndRedirectsAreReturnedAsTheyAre) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.path == "/moved") return reply.send(302, {{"Location", "/elsewhere"}}, "");
    reply.send(503, {}, "busy");
  });
  auto moved = send(Context::background(), {.method = "GET", .url = server.url() + "/moved"});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), "/elsewhere");
  auto busy = send(Context::background(), {.method = "DELETE", .url = server.url() + "/x"});
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy");
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].method, "DELETE");
}

TEST(HttpClient, ClientTimeoutWhileAwaitingHeaders) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) {
    reply.sleep(20s);
    reply.send(200);
  });
  Request req = post(server.url() + "/v1");
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto res = send(Context::background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(res.error().message(),
            "Post \"" + server.url() + "/v1\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(isError(res.error(), clientTimeout()));
  EXPECT_TRUE(isError(res.error(), deadlineExceeded()));
  EXPECT_FALSE(isError(res.error(), bodyReadFailure()));
}

TEST(HttpClient, ClientTimeoutCoversReadingTheBody) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) {
    reply.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    reply.sleep(20s);
  });
  Request req = post(server.url() + "/v1");
  req.timeout = 300ms;
  auto res = send(Context::background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_TRUE(isError(res.error(), clientTimeout()));
  EXPECT_TRUE(isError(res.error(), bodyReadFailure()));
}

TEST(HttpClient, ContextCancellationAndDeadline) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) {
    reply.sleep(20s);
    reply.send(200);
  });
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&server, cancel = cancel] {
      server.waitForRequests(1);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto res = send(ctx, post(server.url() + "/a"));
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(res.error().message(), "Post \"" + server.url() + "/a\": context canceled");
    EXPECT_TRUE(isError(res.error(), contextCanceled()));
    EXPECT_FALSE(isError(res.error(), clientTimeout()));

    // An ended context sends nothing.
    auto again = send(ctx, post(server.url() + "/b"));
    EXPECT_EQ(again.error().message(), "Post \"" + server.url() + "/b\": context canceled");
    EXPECT_EQ(server.requestCount(), 1u);
  }
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto res = send(ctx, {.method = "GET", .url = server.url() + "/c"});
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/c\": context deadline exceeded");
  EXPECT_TRUE(isError(res.error(), deadlineExceeded()));
  EXPECT_FALSE(isError(res.error(), clientTimeout()));
}

TEST(HttpClient, TransferCutShortIsAnError) {
  struct Case {
    std::string name;
    std::function<void(Reply&)> answer;
    std::string message;  // exact, or a prefix/suffix pair below
    bool inBody;
  } cases[] = {
      {"short length", [](Reply& r) { r.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial\":"); },
       "unexpected EOF", true},
      {"chunked unfinished",
       [](Reply& r) { r.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"); },
       "unexpected EOF", true},
      {"closed before answer", [](Reply& r) { r.close(); }, "EOF", false},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const RecordedRequest&, Reply& reply) { c.answer(reply); });
    auto res = send(Context::background(), post(server.url() + "/v1"));
    ASSERT_FALSE(res.ok()) << c.name << ": " << res->body;
    const std::string& msg = res.error().message();
    if (c.inBody) {
      EXPECT_EQ(msg, c.message) << c.name;
    } else {
      EXPECT_EQ(msg, "Post \"" + server.url() + "/v1\": " + c.message) << c.name;
    }
    EXPECT_EQ(isError(res.error(), bodyReadFailure()), c.inBody) << c.name;

    // The streaming form reports the same failure after handing over what did arrive.
    std::string got;
    auto streamed = sendStreaming(
        Context::background(), post(server.url() + "/v1"), nullptr, [&](std::string_view d) {
          got.append(d);
          return true;
        });
    ASSERT_FALSE(streamed.ok()) << c.name;
    EXPECT_EQ(streamed.error().message().substr(0, 4), msg.substr(0, 4)) << c.name;
  }
}

TEST(HttpClient, ResetMidBodyIsAnError) {
  std::atomic<bool> headersIn{false};
  LoopbackServer server([&](const RecordedRequest&, Reply& reply) {
    reply.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart");
    for (int i = 0; i < 500 && !headersIn; ++i) reply.sleep(10ms);
    reply.reset();
  });
  std::string got;
  auto res = sendStreaming(
      Context::background(), post(server.url() + "/v1"), [&](const Response&) { headersIn = true; },
      [&](std::string_view d) {
        got.append(d);
        return true;
      });
  ASSERT_FALSE(res.ok());
  const std::string& msg = res.error().message();
  EXPECT_EQ(msg.rfind("read tcp 127.0.0.1:", 0), 0u) << msg;
  EXPECT_TRUE(text::endsWith(msg, "->127.0.0.1:" + std::to_string(server.port()) + ": read: connection reset by peer"))
      << msg;
  EXPECT_TRUE(isError(res.error(), bodyReadFailure()));

  // Whole-body form: a reset is never a success, whenever it lands.
  auto whole = send(Context::background(), post(server.url() + "/v1"));
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(text::endsWith(whole.error().message(), "read: connection reset by peer")) << whole.error().message();
}

TEST(HttpClient, ConnectionRefused) {
  DeadPort dead;
  auto res = send(Context::background(), post(dead.url() + "/v1"));
  ASSERT_FALSE(res.ok());
  std::string addr = "127.0.0.1:" + std::to_string(dead.port());
  EXPECT_EQ(res.error().message(), "Post \"http://" + addr + "/v1\": dial tcp " + addr + ": connect: connection refused");
}

TEST(HttpClient, StreamingDeliversDataAsItArrives) {
  std::atomic<bool> firstSeen{false};
  LoopbackServer server([&](const RecordedRequest&, Reply& reply) {
    reply.beginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.writeChunk("data: one\n\n");
    // The second chunk goes out only once the client has handed on the first.
    for (int i = 0; i < 500 && !firstSeen; ++i) reply.sleep(10ms);
    reply.writeChunk("data: two\n\n");
    reply.endChunked();
  });
  int headerCalls = 0;
  std::vector<std::string> fragments;
  auto res = sendStreaming(
      Context::background(), post(server.url() + "/stream"),
      [&](const Response& r) {
        ++headerCalls;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        EXPECT_TRUE(fragments.empty());
      },
      [&](std::string_view d) {
        fragments.emplace_back(d);
        firstSeen = true;
        return true;
      });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(headerCalls, 1);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0], "data: one\n\n");
  EXPECT_EQ(fragments[1], "data: two\n\n");

  // Stopping early ends the call with success.
  firstSeen = true;
  int calls = 0;
  auto stopped = sendStreaming(Context::background(), post(server.url() + "/stream"), nullptr, [&](std::string_view) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(calls, 1);
}

TEST(HttpClient, RequestErrorsNeverShowSecrets) {
  DeadPort dead;
  std::string base = "http://user:hunter2@127.0.0.1:" + std::to_string(dead.port());
  auto res = send(Context::background(), {.method = "GET", .url = base + "/v1?alt=sse&key=s3cret"});
  ASSERT_FALSE(res.ok());
  const std::string& msg = res.error().message();
  EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("Get \"http://user:***@127.0.0.1:" + std::to_string(dead.port()) + "/v1?alt=sse&key=[REDACTED]\": dial tcp", 0), 0u)
      << msg;

  auto ftp = send(Context::background(), {.method = "GET", .url = "ftp://127.0.0.1/x"});
  EXPECT_EQ(ftp.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, Redaction) {
  struct {
    std::string in, out;
  } urls[] = {
      {"https://h/v1/models/m:generateContent?key=abc", "https://h/v1/models/m:generateContent?key=[REDACTED]"},
      {"https://h/p?alt=sse&key=abc&x=1#frag", "https://h/p?alt=sse&key=[REDACTED]&x=1#frag"},
      {"https://h/p?apikey=abc&k%65y=def", "https://h/p?apikey=abc&k%65y=[REDACTED]"},
      {"https://h/p?key", "https://h/p?key"},
      {"https://h/key=abc", "https://h/key=abc"},
  };
  for (const auto& u : urls) EXPECT_EQ(redactUrl(u.in), u.out);

  EXPECT_TRUE(isSecretHeader("Authorization"));
  EXPECT_TRUE(isSecretHeader("x-api-key"));
  EXPECT_TRUE(isSecretHeader("X-Goog-Api-KEY"));
  EXPECT_FALSE(isSecretHeader("Content-Type"));
  EXPECT_FALSE(isSecretHeader("X-Keys"));
  EXPECT_EQ(redactHeaders({{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"x-api-key", "k"}}),
            "Authorization: [REDACTED]\nContent-Type: application/json\nx-api-key: [REDACTED]");
}

TEST(HttpClient, SequentialCallsShareOneConnection) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) { reply.send(200, {}, "echo:" + req.body); });
  for (int i = 0; i < 5; ++i) {
    auto res = send(Context::background(), post(server.url() + "/v1", std::to_string(i)));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "echo:" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 1u);

  // Another host (here: the same peer under another name) has connections of its own.
  auto other = send(Context::background(), post("http://localhost:" + std::to_string(server.port()) + "/v1", "x"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(HttpClient, PeerClosingAKeptConnectionIsNoFailure) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
    reply.send(200, {}, req.body);
    reply.close();  // without announcing it: the client finds out on its next call
  });
  for (int i = 0; i < 3; ++i) {
    auto res = send(Context::background(), post(server.url() + "/v1", "n" + std::to_string(i)));
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().message();
    EXPECT_EQ(res->body, "n" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 3u);
}

TEST(HttpClient, ParallelCallsStayApart) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
    reply.send(200, {{"X-Echo", req.header("X-Call")}}, "echo:" + req.body);
  });
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        Request req = post(server.url() + "/v1", "body " + id);
        req.headers = {{"X-Call", id}};
        auto res = send(Context::background(), req);
        if (!res.ok()) {
          ++failed;
        } else if (res->body != "echo:body " + id || res->header("X-Echo") != id) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.requestCount(), size_t{kThreads * kCalls});
  // Each thread at most one connection at a time, kept between its calls.
  EXPECT_LE(server.connectionCount(), size_t{kThreads});
}

TEST(HttpClient, ResponseBodyIsBounded) {
  const std::string body(1000, 'b');
  LoopbackServer server([&](const RecordedRequest& req, Reply& reply) {
    if (req.path == "/chunked") {
      reply.beginChunked(200);
      for (int i = 0; i < 4; ++i) reply.writeChunk(body.substr(0, 300));
      return reply.endChunked();
    }
    reply.send(200, {}, body);
  });
  struct Case {
    const char* path;
    size_t limit;
    bool ok;
  } cases[] = {
      {"/sized", 1000, true}, {"/sized", 999, false},  // announced length beyond the limit
      {"/chunked", 1200, true}, {"/chunked", 1199, false}, {"/chunked", 0, true},
  };
  for (const auto& c : cases) {
    Request req = post(server.url() + c.path);
    req.maxBodyBytes = c.limit;
    auto res = send(Context::background(), req);
    ASSERT_EQ(res.ok(), c.ok) << c.path << " " << c.limit;
    if (!c.ok) {
      EXPECT_EQ(res.error().message(), "http: response body too large (more than " + std::to_string(c.limit) + " bytes)");
      EXPECT_TRUE(isError(res.error(), responseTooLarge()));
      EXPECT_TRUE(isError(res.error(), bodyReadFailure()));
    }
    // The streaming form counts what it hands over.
    size_t got = 0;
    auto streamed = sendStreaming(Context::background(), req, nullptr, [&](std::string_view d) {
      got += d.size();
      return true;
    });
    EXPECT_EQ(streamed.ok(), c.ok) << c.path << " " << c.limit;
    EXPECT_LE(got, c.limit ? c.limit : got);
    if (!c.ok) {
      EXPECT_TRUE(isError(streamed.error(), responseTooLarge()));
    }
  }
  EXPECT_EQ(Request().maxBodyBytes, kDefaultMaxBodyBytes);
  // A HEAD reply announces the length of a body it does not carry.
  Request head{.method = "HEAD", .url = server.url() + "/sized"};
  head.maxBodyBytes = 10;
  EXPECT_TRUE(send(Context::background(), head).ok());
}

TEST(HttpClient, UrlEncoding) {
  EXPECT_EQ(urlEncode("a b/c?d=e&f~g_h.i-j"), "a%20b%2Fc%3Fd%3De%26f~g_h.i-j");
  EXPECT_EQ(urlEncode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(urlDecode("a%20b%2fc%3F+%zz%4"), "a b/c?+%zz%4");
  EXPECT_EQ(urlDecode(urlEncode("any \x01 text ✓")), "any \x01 text ✓");
}

}  // namespace
}  // namespace orvane::http
