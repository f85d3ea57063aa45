// The loopback peer that provider tests rely on, driven over a raw socket.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace orvane::testing {
namespace {

// Returns a connected blocking socket that the caller must close, or -1 with errno telling why the
// connect failed.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the connect error is kept across it; the dead port test
    // reads errno after this returns.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that would
// end the test process. A failed ASSERT leaves only this helper, and the calling test runs on.
void sendText(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until `want` bytes arrived, the peer closed, or two seconds passed. `err` gets errno of
// a failed read (ECONNRESET for a reset).
std::string readSome(int fd, size_t want = SIZE_MAX, int* err = nullptr) {
  std::string out;
  // `want` is a stopping point, not a cap: one recv may take up to 4096 bytes, so surplus bytes
  // that came along are returned too and make an exact comparison fail.
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The two seconds start again for each wait, so they bound silence rather than the whole read.
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Written only when recv fails; after a close or a timeout `*err` keeps the caller's value.
    if (n < 0 && err) *err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(LoopbackServer, RecordsRequestAndKeepsConnectionAlive) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
    reply.send(201, {{"X-Seen", req.path}}, "body:" + req.body);
  });
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  // Both requests go out in one write, so the server must end the first body after its 5 bytes and
  // keep the rest for the next request. The second body is chunks of 3 and 2 bytes, "abc" and
  // "de", with the chunk extension dropped.
  sendText(fd,
           "POST /v1/x?key=abc HTTP/1.1\r\nHost: h\r\nX-Two: a\r\nx-two: b\r\nContent-Length: 5\r\n\r\nhello"
           "POST /v1/y HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  std::string first = "HTTP/1.1 201 Created\r\nX-Seen: /v1/x\r\nContent-Length: 10\r\n\r\nbody:hello";
  std::string second = "HTTP/1.1 201 Created\r\nX-Seen: /v1/y\r\nContent-Length: 10\r\n\r\nbody:abcde";
  EXPECT_EQ(readSome(fd, first.size() + second.size()), first + second);
  ::close(fd);

  ASSERT_TRUE(server.waitForRequests(2));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/x?key=abc");
  EXPECT_EQ(reqs[0].query, "key=abc");
  // Host, X-Two, x-two and Content-Length: repeated names stay separate entries in arrival order
  // with their own spelling, while header() ignores case and gives the first.
  ASSERT_EQ(reqs[0].headers.size(), 4u);
  EXPECT_EQ(reqs[0].headers[1], (std::pair<std::string, std::string>{"X-Two", "a"}));
  EXPECT_EQ(reqs[0].headers[2], (std::pair<std::string, std::string>{"x-two", "b"}));
  EXPECT_EQ(reqs[0].header("X-TWO"), "a");
  EXPECT_EQ(reqs[1].body, "abcde");
  EXPECT_TRUE(reqs[1].chunked);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(LoopbackServer, ChunkedAndRawRepliesAndClose) {
  LoopbackServer server([](const RecordedRequest& req, Reply& reply) {
    if (req.path == "/chunked") {
      reply.beginChunked(200, {{"Content-Type", "text/event-stream"}});
      reply.writeChunk("data: 1\n\n");
      reply.sleep(std::chrono::milliseconds(5));
      reply.writeChunk("data: 2\n\n");
      reply.endChunked();
    } else {
      // Promises 10 bytes but carries 5, which a reply built by send() would not do.
      reply.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
    }
  });
  int fd = connectTo(server.port());
  sendText(fd, "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  // Each event is 9 bytes, counting its two newlines, hence the chunk size 9.
  std::string want =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n";
  EXPECT_EQ(readSome(fd, want.size()), want);
  // Raw bytes: written as given, then the connection is closed.
  sendText(fd, "GET /raw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readSome(fd), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  ::close(fd);
}

TEST(LoopbackServer, ResetIsSeenByThePeer) {
  LoopbackServer server([](const RecordedRequest&, Reply& reply) {
    reply.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    reply.reset();
  });
  int fd = connectTo(server.port());
  sendText(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  int err = 0;
  std::string got = readSome(fd, SIZE_MAX, &err);
  // How much of the partial reply arrives before the reset is not fixed, so `got` is only printed
  // on failure.
  EXPECT_EQ(err, ECONNRESET) << got;
  ::close(fd);
}

TEST(LoopbackServer, DestructorEndsSleepingHandlerAndIdleConnections) {
  auto start = std::chrono::steady_clock::now();
  // Declared outside the inner scope so both sockets are still open when the server is destroyed.
  int idle = -1, busy = -1;
  {
    LoopbackServer server([](const RecordedRequest&, Reply& reply) {
      reply.sleep(std::chrono::seconds(30));
      reply.send(200);
    });
    idle = connectTo(server.port());
    busy = connectTo(server.port());
    sendText(busy, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(server.waitForRequests(1));
  }
  // The handler sleeps 30 seconds, so finishing within 10 shows that destruction cut the sleep
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(idle);
  ::close(busy);
}

TEST(LoopbackServer, ExpectContinueGetsInterimAnswer) {
  LoopbackServer server;
  int fd = connectTo(server.port());
  sendText(fd, "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The interim answer is exactly 25 bytes, and the body is held back until it has been read.
  EXPECT_EQ(readSome(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  sendText(fd, "abc");
  EXPECT_EQ(readSome(fd, 38), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ::close(fd);
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].body, "abc");
}

TEST(LoopbackServer, DeadPortRefusesConnections) {
  DeadPort dead;
  EXPECT_GT(dead.port(), 0);
  EXPECT_EQ(connectTo(dead.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace orvane::testing
