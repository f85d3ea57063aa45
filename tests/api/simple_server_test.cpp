/*
 * Exercises the API server from the template copy made at construction, through routing, sign-in,
 * cross-origin and rate limits, to shutdown, background threads and open WebSocket connections.
 * Most tests hand a request straight to the router of a server from build(), so no socket is
 * involved; the ones about starting, stopping and connections run Start() on a second thread and
 * poll the health route until it answers. The fixtures stack: the signed-in base supplies home,
 * authentication database and working folder, the next adds the shutdown queue, and the last adds
 * requests that carry a cross-site token. Template and static files are found relative to the
 * working folder, so tests write them under "work".
 */
#include "api/simple_server.h"

#include <filesystem>
#include <set>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "api/security/security_middleware.h"
#include "database/auth_fixture.h"
#include "inference/log_capture.h"
#include "platform/os/fs.h"
#include "api/server_fixture.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"
#include "support/thread_count.h"
#include "support/ws_probe.h"
#include "platform/os/signals.h"
#include "zelvix/riruzu/riruzu_security.h"

namespace orvane::api {
namespace {

namespace stdfs = std::filesystem;
using database::testing::kAdminPassword;
using orvane::testing::LogCapture;
using testing::replyHeader;

// Creates missing parent folders and replaces earlier content. The stream is a temporary that
// closes at the end of its statement, so the bytes are on file before the mode is set. Setting the
// mode separately keeps the umask from trimming it and also applies it to a file that already
// existed.
void write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Keeps the permission, set-id and sticky bits and drops the file type. The struct starts zeroed,
// so a path that cannot be read yields 0 and fails a comparison with a real mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TemplateCopyTest, CopiesTemplateFilesWithTheirModesAndKeepsEarlierCopies) {
  orvane::testing::TempDir tmp;
  const std::string src = tmp.file("src"), dst = tmp.file("dst/templates");
  write(src + "/main.cpp.template", "int main() {}", 0755);
  write(src + "/README.md", "not a template");
  write(src + "/sub/deep/x.template", "deep", 0600);
  write(src + "/empty/notes.txt", "no template here");
  // The old copy is longer than its source on purpose: a copy that overwrote without truncating
  // would leave the old tail behind and fail the content check below.
  write(dst + "/main.cpp.template", "an older copy that is much longer than the new one");
  write(dst + "/gone.template", "its source has gone");

  // The result is an error value, so false means the copy succeeded.
  ASSERT_FALSE(copyTemplateFiles(src, dst));
  EXPECT_EQ(*fs::readFile(dst + "/main.cpp.template"), "int main() {}");
  EXPECT_EQ(modeOf(dst + "/main.cpp.template"), 0755u);
  EXPECT_EQ(*fs::readFile(dst + "/sub/deep/x.template"), "deep");
  EXPECT_EQ(modeOf(dst + "/sub/deep/x.template"), 0600u);
  EXPECT_EQ(modeOf(dst + "/sub"), 0755u);
  EXPECT_FALSE(fs::exists(dst + "/README.md"));
  // A source folder that holds no template leaves no empty folder in the destination.
  EXPECT_FALSE(fs::exists(dst + "/empty"));
  // Copying only adds and updates; a destination file whose source is gone is left alone.
  EXPECT_TRUE(fs::exists(dst + "/gone.template"));

  // Again: the copies that hold the same bytes and bits are not written again; one whose
  // source changed, in its bytes or its bits, is.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  // Backdating both copies turns the modification time into a marker: a file that is written again
  // gets the current time, while a skipped one still shows 946684800.
  for (const char* name : {"/main.cpp.template", "/sub/deep/x.template"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dst + name).c_str(), old, 0), 0);
  }
  auto mtime = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
  };
  ASSERT_FALSE(copyTemplateFiles(src, dst));
  EXPECT_EQ(mtime(dst + "/main.cpp.template"), 946684800);
  EXPECT_EQ(mtime(dst + "/sub/deep/x.template"), 946684800);
  // One source changes in its bytes and the other only in its bits, from 0600 to 0640, so each
  // reason for copying again is tested by itself.
  write(src + "/main.cpp.template", "int main() { return 1; }", 0755);
  ::chmod((src + "/sub/deep/x.template").c_str(), 0640);
  ASSERT_FALSE(copyTemplateFiles(src, dst));
  EXPECT_EQ(*fs::readFile(dst + "/main.cpp.template"), "int main() { return 1; }");
  EXPECT_EQ(*fs::readFile(dst + "/sub/deep/x.template"), "deep");
  EXPECT_EQ(modeOf(dst + "/sub/deep/x.template"), 0640u);
  EXPECT_NE(mtime(dst + "/main.cpp.template"), 946684800);

  LogCapture log;
  // A missing source folder is a logged warning and not an error, and the destination folder is
  // created all the same.
  EXPECT_FALSE(copyTemplateFiles(tmp.file("missing"), tmp.file("fresh")));
  EXPECT_TRUE(fs::isDir(tmp.file("fresh")));
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Warning: Source templates directory does not exist: " + tmp.file("missing"));

  // A regular file stands where the destination's parent folder should be, so the folder cannot be
  // created. The rfind(..., 0) == 0 form tests only the start of the message, leaving the system's
  // own wording after it open.
  write(tmp.file("plain"), "a file");
  EXPECT_EQ(copyTemplateFiles(src, tmp.file("plain/templates")).message().rfind("failed to create templates directory: ", 0),
            0u);
}

// A server over a fresh home and authentication database, built from a working folder of
// the test's own.
class SimpleServerTest : public testing::SignedInServerTest {
 protected:
  // The base goes first: it opens the database, enters the working folder and creates the sign-in
  // service that build() passes on.
  void SetUp() override {
    SignedInServerTest::SetUp();
    queue_ = std::make_unique<NotifyQueue>();
  }
  // Returns null after recording a failure, so callers assert on the result before using it. Port
  // 0 serves the tests that only use the router; those that call Start() pass a free port. Each
  // call uses the same database path, sign-in service and shutdown queue.
  std::unique_ptr<SimpleAPIServer> build(int port = 0) {
    SimpleAPIServerDeps deps;
    deps.port = port;
    deps.dbPath = tmp_.file("domain.db");
    deps.shutdownQueue = queue_.get();
    deps.authService = auth_;
    auto server = NewSimpleAPIServer(std::move(deps));
    EXPECT_TRUE(server.ok()) << server.error().message();
    return server.ok() ? std::move(*server) : nullptr;
  }
  // Serves the request on the calling thread, without a listener. The authorization text is the
  // whole header value, "Bearer " included; when it is empty the header is left out, which is how
  // a caller who is not signed in is played.
  static http::ServerResponse send(const SimpleAPIServer& server, const std::string& method, const std::string& target,
                                   const std::string& authorization = "") {
    http::ServerRequest req = testing::routeRequest(method, target);
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    return server.router().serve(req);
  }
  // Servers receive this as a raw pointer, so the fixture keeps ownership; a server local to a
  // test body is destroyed before the fixture's members are.
  std::unique_ptr<NotifyQueue> queue_;
};

TEST_F(SimpleServerTest, ConstructionLogsItsStepsAndCopiesTheTemplates) {
  // Must exist before build(), because the copy happens during construction, from a path relative
  // to the working folder.
  write(tmp_.file("work/agent/templates/a.template"), "A");
  LogCapture log;
  auto server = build();
  ASSERT_TRUE(server);
  auto lines = log.lines();
  const std::string templates = home() + "/.config/Orvane/templates";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Initializing SimpleAPIServer with enhanced security..."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Copying templates from agent/templates to " + templates), lines.end());
  EXPECT_EQ(*fs::readFile(templates + "/a.template"), "A");
  // Despite its file-like name, the database path ends up as a directory.
  EXPECT_TRUE(fs::isDir(tmp_.file("domain.db")));
}

TEST_F(SimpleServerTest, HealthCrossOriginAndRedirects) {
  auto server = build();
  ASSERT_TRUE(server);
  auto health = send(*server, "GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(replyHeader(health, "Content-Type"), "application/json");
  auto body = json::parseOrdered(health.body);
  ASSERT_TRUE(body.ok()) << health.body;
  std::vector<std::string> keys;
  // The ordered parse keeps the keys as they were sent, so the comparison below pins their order
  // as well as their names.
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "timestamp", "version"}));
  EXPECT_EQ((*body)["status"], "healthy");
  EXPECT_EQ((*body)["version"], "1.0.0");
  EXPECT_TRUE(parseRFC3339((*body)["timestamp"].get<std::string>()).ok());
  EXPECT_EQ(health.body.back(), '\n');

  // Pre-flights: the GUI's origin (default ports) is echoed, a request without one names no
  // origin, a foreign one is refused before any route. (Each from a client of its own: they
  // draw on the rate limit.)
  int client = 0;
  for (const char* path : {"/api/v1/health", "/api/shutdown", "/api/v1/auth/tokens", "/no/such/path"}) {
    for (const std::string origin : {"", "http://localhost:8080", "http://127.0.0.1:3001", "http://localhost:9"}) {
      http::ServerRequest req = testing::routeRequest("OPTIONS", path);
      req.remoteAddress = "192.0.2." + std::to_string(++client) + ":4000";
      if (!origin.empty()) req.headers.emplace_back("Origin", origin);
      auto res = server->router().serve(req);
      const bool foreign = origin == "http://localhost:9";
      EXPECT_EQ(res.status, foreign ? 403 : 200) << path << " " << origin;
      EXPECT_EQ(res.body, foreign ? "Origin not allowed\n" : "") << path << " " << origin;
      EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Origin"), foreign ? "" : origin) << path << " " << origin;
      // Checked before foreign origins are skipped: the refusal carries this header too, since the
      // reply differs by origin and a cache must not reuse it for another.
      EXPECT_EQ(replyHeader(res, "Vary"), "Origin") << path;
      if (foreign) continue;
      EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << path;
      EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token") << path;
    }
  }
  // One of the pre-flights named the shutdown path; an empty queue shows that it was answered
  // without running the handler.
  EXPECT_FALSE(queue_->tryReceive());

  // Whatever no API route answers comes from "./static/".
  EXPECT_EQ(send(*server, "GET", "/").status, 404);
  // Written after the server was built and after a 404 for the same path, so this also shows that
  // static files are looked up per request, not at construction.
  write(tmp_.file("work/static/index.html"), "<p>home</p>");
  auto page = send(*server, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>home</p>");
  // A known path with a method it has no route for falls through to the static files and ends as
  // 404, not 405.
  EXPECT_EQ(send(*server, "PATCH", "/api/v1/health").status, 404);
  EXPECT_EQ(replyHeader(page, "X-Frame-Options"), "DENY");

  // A doubled slash is answered with a redirect to the cleaned path, and the query string has to
  // survive it.
  auto moved = send(*server, "GET", "/api/v1//health?probe=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(replyHeader(moved, "Location"), "/api/v1/health?probe=1");
  EXPECT_EQ(replyHeader(moved, "Access-Control-Allow-Origin"), "");
}

// An allowed pre-flight passes the request-security layer before it is answered: it draws on
// its client's rate limit, its headers are checked and it leaves its event; a foreign origin
// is refused before that layer.
TEST_F(SimpleServerTest, PreflightsPassTheSecurityLayerBeforeTheyAreAnswered) {
  auto server = build();
  ASSERT_TRUE(server);
  // Plays one browser pre-flight from the given client address. Extra headers are appended to the
  // two standard ones, and the fixed port 4000 goes with every address.
  auto preflight = [&](const std::string& client, http::Headers extra = {}) {
    http::ServerRequest req = testing::routeRequest("OPTIONS", "/api/v1/agents");
    req.remoteAddress = client + ":4000";
    req.headers = {{"Origin", "http://localhost:8080"}, {"Access-Control-Request-Method", "DELETE"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    return server->router().serve(req);
  };
  auto& events = server->securityMiddleware().auditLogger();

  // A foreign page's pre-flights never reach the layer: no event, no token of the bucket.
  for (int i = 0; i < 20; ++i) {
    // The address is the one the burst below uses. Had these 20 refusals drawn on its bucket, the
    // first ten of that burst would not all pass.
    http::ServerRequest req = testing::routeRequest("OPTIONS", "/api/v1/agents");
    req.remoteAddress = "192.0.2.9:4000";
    req.headers = {{"Origin", "http://localhost:9"}};
    EXPECT_EQ(server->router().serve(req).status, 403);
  }
  EXPECT_EQ(events.Count(), 0u);

  // 300 pre-flights in a burst from one client: the first ten pass, the rest draw on a bucket
  // that refills at 100 a second.
  int passed = 0, limited = 0;
  // The clock starts before the first request, so the measured time covers the whole refill the
  // bucket can have had.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    auto res = preflight("192.0.2.9");
    if (i < 10) {
      EXPECT_EQ(res.status, 200) << i;
    }
    if (res.status == 200) {
      ++passed;
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Origin"), "http://localhost:8080");
      EXPECT_EQ(replyHeader(res, "X-Frame-Options"), "DENY");
    } else {
      ++limited;
      EXPECT_EQ(res.status, 429);
      EXPECT_EQ(res.body, "Rate limit exceeded\n");
      // A limited reply still names the origin; without that a browser would hide the 429 from the
      // page that caused it.
      EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Origin"), "http://localhost:8080");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The bound is the burst of 10, the refill over the elapsed time, and 1 for the fraction the
  // cast drops. A run of 0.057 seconds gives 10 + 5 + 1 = 16. For none to be limited, the loop
  // would have to last about 2.9 seconds, the time to refill 290 tokens.
  EXPECT_LE(passed, 10 + static_cast<int>(seconds * 100) + 1);
  EXPECT_GT(limited, 0);
  // An argument of 0 yields all 300 events here, oldest first, so the front is a pre-flight that
  // passed and the back one that was limited. Further down, an argument of 1 yields just the
  // newest.
  auto recorded = events.GetEvents(0);
  ASSERT_EQ(recorded.size(), 300u);
  EXPECT_EQ(recorded.front().Type, "request_processed");
  EXPECT_EQ(recorded.front().Method, "OPTIONS");
  EXPECT_EQ(recorded.back().Type, "rate_limit_exceeded");

  // A blocked pattern in a header gets the layer's 400, and its event.
  auto bad = preflight("192.0.2.10", {{"X-Note", "<script>alert(1)</script>"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid request\n");
  EXPECT_EQ(replyHeader(bad, "Access-Control-Allow-Origin"), "http://localhost:8080");
  EXPECT_EQ(events.GetEvents(1).at(0).Type, "input_validation_failed");
}

TEST_F(SimpleServerTest, ShutdownNeedsASignedInCallerAndSignalsOnce) {
  auto server = build();
  ASSERT_TRUE(server);
  auto refused = send(*server, "POST", "/api/shutdown");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"Authorization header required\"}\n");
  EXPECT_FALSE(queue_->tryReceive());

  // Capturing starts after the refused request, since the log is compared as a whole below.
  LogCapture log;
  const std::string bearer = "Bearer " + adminToken();
  // Nothing takes the first signal out of the queue between the two requests, so the second finds
  // it full. The caller gets the same 200 both times; only the log tells the two apart.
  for (int i = 0; i < 2; ++i) {
    auto res = send(*server, "POST", "/api/shutdown", bearer);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "Shutdown signal received by API server.\n");
    EXPECT_EQ(replyHeader(res, "Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"API server received shutdown request from frontend.",
                                                   "Shutdown signal sent to main application.",
                                                   "API server received shutdown request from frontend.",
                                                   "Shutdown signal channel is full or nil, possibly already signaled."}));
  // Two accepted requests leave exactly one signal: the first receive succeeds and the second
  // finds nothing.
  EXPECT_TRUE(queue_->tryReceive());
  EXPECT_FALSE(queue_->tryReceive());
}

TEST_F(SimpleServerTest, StartServesUntilStopAndReportsABusyPort) {
  const int port = orvane::testing::freePort();
  auto server = build(port);
  ASSERT_TRUE(server);
  Error served;
  // Start() blocks until the server is stopped, hence the thread. Its result goes into a variable
  // of this test, which may be read only after the join.
  std::thread serving([&] { served = server->Start(); });
  bool up = false;
  // The listener comes up at some point after the thread starts, so the probe is tried up to 200
  // times, 10 ms apart, giving it at least two seconds.
  for (int i = 0; i < 200 && !up; ++i) {
    up = orvane::testing::HttpProbe::get(port, "/api/v1/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(up);
  EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(port));

  // Building a second server for the port succeeds, because the port is bound only in Start().
  // That call can run on this thread, as it returns the bind error at once.
  auto other = build(port);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Start().message().find("address already in use"), std::string::npos);

  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  EXPECT_FALSE(server->Stop(ctx));
  cancel();
  serving.join();
  // An orderly stop is reported through a dedicated error value, so Start() does not return an
  // empty error here.
  EXPECT_TRUE(served.same(http::serverClosed())) << served.message();
}

// Without an agent runtime every agent-runtime and plug-in directory route answers 503; the
// routes that run an agent or change it first ask for a signed-in caller.
TEST_F(SimpleServerTest, AgentRoutesWithoutAnAgentRuntime) {
  auto server = build();
  ASSERT_TRUE(server);
  const std::string bearer = "Bearer " + adminToken();
  struct Route {
    std::string method, target;
    // Marks the routes that must answer 401 without a token. Reading agent memory is among them
    // although it is a GET.
    bool signIn;
  };
  const Route routes[] = {
      {"GET", "/api/v1/zid/agents", false},
      {"POST", "/api/v1/zid/agents/activate", true},
      {"POST", "/api/v1/zid/agents/deactivate", true},
      {"GET", "/api/v1/zid/agents/capabilities?sessionId=s", false},
      {"GET", "/api/v1/zid/agents/schema?sessionId=s", false},
      {"POST", "/api/v1/zid/agents/inference", true},
      {"POST", "/api/v1/zid/agents/memory", true},
      {"GET", "/api/v1/zid/agents/memory?sessionId=s&key=k", true},
      {"GET", "/api/v1/plugins/discover", false},
      {"POST", "/api/v1/plugins/import", true},
  };
  int client = 0;
  // Empty during the first call, which fetches the token itself. The lambda captures it by
  // reference, so every later call sends the value stored here.
  std::string csrf;
  // Each request from an address of its own, below the rate limit.
  auto call = [&](const Route& r, const std::string& authorization) {
    http::ServerRequest req;
    req.method = r.method;
    req.target = r.target;
    req.path = r.target.substr(0, r.target.find('?'));
    if (r.target.find('?') != std::string::npos) req.rawQuery = r.target.substr(r.target.find('?') + 1);
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    req.headers.emplace_back("X-CSRF-Token", csrf);
    req.remoteAddress = "192.0.2." + std::to_string(++client) + ":4000";
    return server->router().serve(req);
  };
  csrf = json::parse(call({"GET", "/api/v1/auth/csrf-token", false}, "").body).valueOr(json::Json()).value("csrf_token", "");
  ASSERT_FALSE(csrf.empty());
  for (const auto& r : routes) {
    if (r.signIn) {
      EXPECT_EQ(call(r, "").status, 401) << r.target;
    }
    // Signed in and with the cross-site token, the request gets past both checks, so the 503 comes
    // from the missing runtime.
    auto res = call(r, bearer);
    EXPECT_EQ(res.status, 503) << r.method << " " << r.target;
    EXPECT_EQ(res.body, "Agent Inferencer not available\n") << r.target;
  }
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

// The status routes through the router, with the sign-in and cross-site token they need.
class StatusRoutesTest : public SimpleServerTest {
 protected:
  // The target is used unchanged as the path, so it must not contain a query. A POST first fetches
  // a cross-site token with a separate GET and then sends it along with the sign-in.
  http::ServerResponse call(const SimpleAPIServer& server, const std::string& method, const std::string& target,
                            bool signedIn = true) {
    http::ServerRequest req;
    req.method = method;
    req.target = target;
    req.path = target;
    req.remoteAddress = "127.0.0.1:40000";
    if (signedIn) req.headers.emplace_back("Authorization", "Bearer " + adminToken());
    if (method == "POST") {
      auto token = send(server, "GET", "/api/v1/auth/csrf-token");
      req.headers.emplace_back("X-CSRF-Token", json::parse(token.body)->value("csrf_token", ""));
    }
    return server.router().serve(req);
  }
};

TEST_F(StatusRoutesTest, ConstructionBuildsTheManagersInOrderAndStopEndsEveryBackgroundThread) {
  // (A context with a deadline starts the process's one deadline thread.)
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  // Counted after the deadline thread exists and before the server does, so this is the level the
  // process must return to at the end.
  const size_t before = orvane::testing::threadCount();
  LogCapture log;
  const int port = orvane::testing::freePort();
  auto server = build(port);
  ASSERT_TRUE(server);
  auto lines = log.lines();
  // Gives a line's position in the log, or the number of lines when it is absent. The last
  // comparison below therefore proves that the reliability line was really logged.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("Security middleware initialized"), at("RIRUZU framework initialized"));
  EXPECT_LT(at("RIRUZU framework initialized"), at("Performance manager initialized"));
  EXPECT_LT(at("Default reliability configurations set up"), at("Reliability manager initialized"));
  EXPECT_LT(at("Reliability manager initialized"), static_cast<long>(lines.size()));

  Error served;
  std::thread serving([&] { served = server->Start(); });
  for (int i = 0; i < 200 && orvane::testing::HttpProbe::get(port, "/api/v1/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This request starts a monitor for the agent, which is what brings the "riruzu-monitor" thread
  // into being for the count below.
  EXPECT_EQ(call(*server, "POST", "/api/v1/security/riruzu/agents/a1/monitor").status, 200);
  EXPECT_EQ(server->riruzuFramework().integrity().ActiveMonitorCount(), 1u);
  const std::vector<std::string> background = {"riruzu-monitor", "cache-sweep", "health-check"};
  for (const auto& name : background) EXPECT_EQ(orvane::testing::threadsNamed(name), 1u) << name;

  EXPECT_FALSE(server->Stop(ctx));
  serving.join();
  EXPECT_EQ(server->riruzuFramework().integrity().ActiveMonitorCount(), 0u);
  // Checked without waiting: these threads must already be gone when Stop() has returned.
  for (const auto& name : background) EXPECT_EQ(orvane::testing::threadsNamed(name), 0u) << name;
  // What remains are the listener's handler threads, which it keeps until it is destroyed.
  server.reset();
  // The count may take a moment to fall, so it is polled for up to five seconds. The serving
  // thread was joined above and does not count any more.
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

TEST_F(StatusRoutesTest, StatusChannelConnectionsAreInTheTableExactlyWhileOpen) {
  env_.unset("ELECTRON_MODE");
  const int port = orvane::testing::freePort();
  auto server = build(port);
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)server->Start(); });
  for (int i = 0; i < 200 && orvane::testing::HttpProbe::get(port, "/api/v1/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Connections are added and removed on the server's side, a little after the client acts, so
  // this polls up to 500 times at 5 ms. It returns the last count seen, which puts the actual
  // number in a failure message.
  auto waitOpen = [&](size_t n) {
    for (int i = 0; i < 500 && server->openStatusConnections() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server->openStatusConnections();
  };
  std::set<std::string> ids;
  {
    // The block sets the lifetime of both probes: one is closed explicitly, taking the count from
    // 2 to 1, and the other goes when the block ends, taking it to 0.
    orvane::testing::WebSocketProbe a(port, "/api/v1/ws"), b(port, "/api/v1/ws");
    ASSERT_EQ(a.status(), 101);
    ASSERT_EQ(b.status(), 101);
    // The first message on each connection carries its id. They go into a set, so two equal ids
    // would collapse into one entry and fail the size check below.
    for (auto* ws : {&a, &b}) ids.insert(json::parse(ws->receive(std::chrono::seconds(5)).value_or("{}"))->value("id", ""));
    EXPECT_EQ(waitOpen(2), 2u);
    a.close();
    EXPECT_EQ(waitOpen(1), 1u);
  }
  EXPECT_EQ(waitOpen(0), 0u);
  EXPECT_EQ(ids.size(), 2u);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  EXPECT_FALSE(server->Stop(ctx));
  serving.join();
}

}  // namespace
}  // namespace orvane::api
