// Black-box tests of the MCP routes against a copy of the built program: the catalogue read
// from a README on loopback, installation with a stand-in `npx`, server processes,
// configuration files and the capability catalogue; and the modes of what a run leaves in
// the application-data folder.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api_client.h"
#include "e2e_env.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "support/http_probe.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Upper limit for each wait on the program in the fixture: until it listens, until it catches the
// stop signals, and until it exits. The waits are limits, not delays.
constexpr auto kMcpWait = 20s;
const std::string kMcpAdminPassword = "e2e-admin-password-7";

// Gives each test its own program, folder layout and README server. Members are destroyed in
// reverse order, so the program handle goes before the README server it may still be reading from,
// and before the layout that holds its files.
class McpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = layout_.env();
    setEnv(env_, "DEFAULT_ADMIN_PASSWORD", givenSecrets_ ? std::optional<std::string>(kMcpAdminPassword) : std::nullopt);
    setEnv(env_, "JWT_SECRET",
           givenSecrets_ ? std::optional<std::string>("e2e-signing-secret-0123456789abcdef") : std::nullopt);
    setEnv(env_, "ORVANE_MCP_README_URL", readme_.url() + "/README.md");
    setEnv(env_, "PATH", layout_.fakeBin() + ":/usr/bin:/bin");
    writeFile(layout_.fakeBin() + "/npx", testing::kStandInNpx);
    // A file can be run as a command only with its execute bit set; owner_all is 0700 and includes
    // it.
    std::filesystem::permissions(layout_.fakeBin() + "/npx", std::filesystem::perms::owner_all);
    apiPort_ = testing::freePort();
    // The port chosen here is the one the fixture later waits on and sends its calls to, so the
    // file and apiPort_ must agree.
    writeFile(layout_.work() + "/ports.config", "API_PORT=" + std::to_string(apiPort_) +
                                                    "\nGUI_PORT=" + std::to_string(testing::freePort()) + "\n");
    prog_ = layout_.start({"-production"}, env_);
    ASSERT_TRUE(prog_);
    ASSERT_TRUE(waitListening(apiPort_, kMcpWait)) << prog_->text();
    api_.setPort(apiPort_);
    // Without a given password the file is read only now, after the port answers, because the
    // program writes it during its own start. Trimming removes a line end that would otherwise
    // become part of the password.
    const std::string password =
        givenSecrets_ ? kMcpAdminPassword : text::trimSpace(readFile(layout_.appData() + "/config/initial_admin_password"));
    admin_ = api_.signIn("admin", password);
    ASSERT_FALSE(admin_.empty());
  }
  void TearDown() override {
    if (!prog_) return;
    // SIGTERM ends a process by default. Sent before the handlers are installed, it would kill the
    // program instead of letting it shut down, and the check for exit status 0 would fail.
    ASSERT_TRUE(prog_->waitCatching({SIGINT, SIGTERM}, kMcpWait));
    prog_->signal(SIGTERM);
    auto status = prog_->waitExit(kMcpWait);
    auto lines = prog_->lines();
    // A wait that ran out has no status and prints as -1. The last three log lines are added only
    // when there are more than three, which keeps the size() - 3 index in range.
    EXPECT_TRUE(exitedWith(status, 0)) << (status ? *status : -1) << " "
                                       << (lines.size() > 3 ? lines[lines.size() - 3] + lines[lines.size() - 2] + lines.back() : "");
  }

  // Sends the request without the administrator's token; the tests use it for open routes and to
  // show that guarded ones answer 401.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_.call(method, path, body);
  }
  // Sends the request with the token that SetUp obtained, so it works only after a successful
  // sign-in.
  http::Response signedCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_.signedCall(method, path, admin_, body);
  }
  static json::Json body(const http::Response& res) { return ApiClient::body(res); }
  json::Json get(const std::string& path) { return body(call("GET", path)); }
  // Turns a filtered listing into one comparable string: ids sorted, then joined with commas, so
  // the order of the reply does not matter. Two matches give "acme-db,git"; no match gives an
  // empty string.
  std::string ids(const std::string& query) {
    std::vector<std::string> out;
    const json::Json listed = get("/api/v1/mcp/servers" + query);
    for (const auto& s : listed["servers"]) out.push_back(s["id"]);
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& id : out) joined += (joined.empty() ? "" : ",") + id;
    return joined;
  }
  // Starts an installation and polls its status until it reads "installed" or "failed". The reply
  // to the POST says only that the work has begun. After 500 rounds of 20 ms, at least 10 s, it
  // returns the last status seen, whatever that is, so callers must check the value themselves.
  json::Json installed(const std::string& id) {
    EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/" + id + "/install").body,
              "{\"message\":\"Installation started\"}\n");
    json::Json status;
    for (int i = 0; i < 500; ++i) {
      status = get("/api/v1/mcp/servers/" + id + "/status")["status"];
      if (status["status"] == "installed" || status["status"] == "failed") break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  // Whether the program is given its signing secret and the first password; without them it
  // makes both, and the administrator signs in with the password it wrote.
  bool givenSecrets_ = true;
  // Answers each request with the same README until a test replaces the handler. It has to exist
  // before SetUp, which puts its address into the program's environment.
  testing::LoopbackServer readme_{testing::LoopbackServer::fixed(200, testing::kMCPReadme)};
  E2ELayout layout_;
  std::vector<std::string> env_;
  int apiPort_ = 0;
  ApiClient api_;
  std::string admin_;
  std::unique_ptr<testing::Program> prog_;
};

TEST_F(McpE2E, CatalogueAndConfiguration) {
  auto all = get("/api/v1/mcp/servers");
  EXPECT_EQ(all["count"], 12);
  // This is the zero time. Any other value shows that a sync was recorded although the test has
  // not asked for one yet.
  EXPECT_NE(all["last_sync"], "0001-01-01T00:00:00Z");
  // The category is compared with case: "web" finds one server and "Web" finds none.
  EXPECT_EQ(ids("?category=web"), "fetch");
  EXPECT_EQ(ids("?category=Web"), "");
  EXPECT_EQ(ids("?tags=git,cloud"), "acme-db,git");
  // The search text ignores case, unlike the category: "FILE" finds "filesystem". It is combined
  // with the type filter in the same query.
  EXPECT_EQ(ids("?search=FILE&type=typescript"), "filesystem");
  // The raw text is compared because the form matters: an empty result is written as null, not as
  // an empty array, and comes last in the object.
  EXPECT_NE(call("GET", "/api/v1/mcp/servers?status=running").body.find(",\"servers\":null}"), std::string::npos);
  EXPECT_EQ(get("/api/v1/mcp/servers/fetch")["server"]["install_command"], "npx -y @modelcontextprotocol/server-fetch");
  auto missing = call("GET", "/api/v1/mcp/servers/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Server not found\n");
  // A GET on the sync path gets the 404 of an unknown server, while an unsigned POST on the same
  // path is refused with 401; only the signed POST below runs the sync.
  EXPECT_EQ(call("GET", "/api/v1/mcp/servers/sync").status, 404);
  EXPECT_EQ(call("POST", "/api/v1/mcp/servers/sync").status, 401);
  auto synced = signedCall("POST", "/api/v1/mcp/servers/sync");
  EXPECT_EQ(synced.status, 200);
  EXPECT_EQ(body(synced)["message"], "Sync completed successfully");
  // The literal path wins over the catalogue's "{id}".
  EXPECT_EQ(call("GET", "/api/v1/mcp/servers/running").body, "{\"count\":0,\"servers\":null}\n");

  // Configuration: read and changed only by a signed-in caller (it holds secrets), a default
  // on first read, one file.
  EXPECT_EQ(call("GET", "/api/v1/mcp/servers/memory/config").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/mcp/configs").status, 401);
  // Nothing has been stored for this server yet, so these values are the defaults, with a fixed
  // text for the update time.
  auto config = body(signedCall("GET", "/api/v1/mcp/servers/memory/config"))["config"];
  EXPECT_EQ(config["updated_at"], "1640995200");
  EXPECT_EQ(config["max_restarts"], 3);
  const std::string file = layout_.appData() + "/config/mcp/memory.json";
  // Reading the default must not write it: the file appears only with the first PUT.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(call("PUT", "/api/v1/mcp/servers/memory/config", "{}").status, 401);
  EXPECT_EQ(call("DELETE", "/api/v1/mcp/servers/memory/config").status, 401);
  // An array is well-formed JSON but not an object, and it gets the same answer as text that
  // cannot be parsed.
  auto bad = signedCall("PUT", "/api/v1/mcp/servers/memory/config", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid JSON\n");
  auto put = signedCall("PUT", "/api/v1/mcp/servers/memory/config",
                        R"({"max_restarts": 2.9, "environment": {"A": "<x>", "B": 5}, "working_dir": "/srv"})");
  EXPECT_EQ(put.status, 200) << put.body;
  const std::string written = readFile(file);
  // The first 180 characters end just after the empty arguments list. Comparing them as text fixes
  // the key order, the two-space indent and the escaping, which a comparison of parsed JSON would
  // not notice.
  EXPECT_EQ(written.substr(0, 180),
            "{\n  \"server_id\": \"memory\",\n  \"name\": \"Memory\",\n  \"description\": \"Knowledge graph-based persistent "
            "memory system\",\n  \"environment\": {\n    \"A\": \"\\u003cx\\u003e\"\n  },\n  \"arguments\": []");
  EXPECT_NE(written.find("\n  \"working_dir\": \"/srv\",\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\n  \"max_restarts\": 2,\n"), std::string::npos) << written;
  // The file ends with the closing brace, with no line end after it.
  EXPECT_EQ(written.back(), '}');
  // The reply must carry what was stored, after the conversions, and not the request as it was
  // sent.
  EXPECT_EQ(body(put)["config"], json::parse(written).value());
  auto listed = body(signedCall("GET", "/api/v1/mcp/configs"));
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["configs"]["memory"]["working_dir"], "/srv");
  auto unknown = signedCall("GET", "/api/v1/mcp/servers/nope/config");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "server not found: server not found: nope\n");
  EXPECT_EQ(signedCall("DELETE", "/api/v1/mcp/servers/memory/config").body,
            "{\"message\":\"Configuration deleted successfully\"}\n");
  // Deleting removes the file itself, so the server is back to having no stored configuration.
  EXPECT_FALSE(std::filesystem::exists(file));

  // Monitoring before any collection.
  EXPECT_EQ(call("GET", "/api/v1/mcp/metrics").body, "{\"count\":0,\"metrics\":{}}\n");
  EXPECT_EQ(call("GET", "/api/v1/mcp/alerts").body, "{\"alerts\":null,\"count\":0}\n");
  EXPECT_EQ(call("GET", "/api/v1/mcp/logs?limit=abc").body, "{\"count\":0,\"logs\":null}\n");
  auto resolve = signedCall("POST", "/api/v1/mcp/alerts/alert_1/resolve");
  EXPECT_EQ(resolve.status, 404);
  EXPECT_EQ(resolve.body, "alert not found: alert_1\n");

  // Two capabilities exist before any server is installed. The MCP part is then an empty array,
  // not null as in the server listings.
  auto caps = get("/api/v1/capabilities");
  EXPECT_EQ(caps["count"], 2);
  EXPECT_EQ(caps["capabilities"][0]["id"], "web-search");
  EXPECT_EQ(call("GET", "/api/v1/capabilities/mcp").body, "{\"capabilities\":[],\"count\":0}\n");
}

// Follows one server through its states: available, installed, running, and installed again after
// a stop. The steps depend on each other, since a start is refused before installation and a stop
// is refused when nothing runs.
TEST_F(McpE2E, InstallStartStop) {
  EXPECT_EQ(call("POST", "/api/v1/mcp/servers/memory/install").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/mcp/servers/memory/status").body, "Installation status not found\n");
  auto status = installed("memory");
  EXPECT_EQ(status["status"], "installed");
  EXPECT_EQ(status["progress"], 100);
  // A successful status has no "error" key at all, rather than an empty one.
  EXPECT_EQ(status.count("error"), 0u);
  EXPECT_FALSE(status["log_output"].empty());
  // The installation links the catalogue entry to a capability whose id is "mcp-" followed by the
  // server's id; the same id shows up in the capability list below.
  EXPECT_EQ(get("/api/v1/mcp/servers/memory")["server"]["configuration"]["capability_id"], "mcp-memory");
  auto caps = get("/api/v1/capabilities/mcp");
  ASSERT_EQ(caps["count"], 1);
  EXPECT_EQ(caps["capabilities"][0]["id"], "mcp-memory");
  EXPECT_EQ(caps["capabilities"][0]["type"], "system_tools");
  EXPECT_EQ(caps["capabilities"][0]["estimated_time"], "1-5 seconds");
  EXPECT_EQ(caps["capabilities"][0]["system"], false);
  // The two capabilities present from the start plus "mcp-memory" make three.
  EXPECT_EQ(get("/api/v1/capabilities")["count"], 3);

  auto failed = installed("missing");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Installation failed: npm could not fetch package @modelcontextprotocol/server-missing (E404)");
  EXPECT_EQ(get("/api/v1/mcp/servers/missing")["server"]["status"], "available");

  // Start and stop need a signed-in caller; the environment may not inject into the loader.
  EXPECT_EQ(call("POST", "/api/v1/mcp/servers/memory/start").status, 401);
  auto injected = signedCall("POST", "/api/v1/mcp/servers/memory/start", R"({"LD_PRELOAD": "/tmp/x.so"})");
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.body, "environment variable not allowed: LD_PRELOAD\n");
  EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/missing/start").body, "server is not installed\n");
  // The refused attempt above must not have started anything, so this start with a harmless
  // variable succeeds. The variable shows up again in the log line checked below.
  EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/memory/start", R"({"GREETING": "hi"})").body,
            "{\"message\":\"Server start initiated\"}\n");
  json::Json running;
  // The reply comes before the process is up, so the running list is polled. The lambda stores
  // each reply in `running`, leaving the successful one for the checks that follow.
  ASSERT_TRUE(eventually([&] {
    running = get("/api/v1/mcp/servers/running");
    return running["count"] == 1;
  }));
  const auto proc = running["servers"][0];
  EXPECT_EQ(proc["server_id"], "memory");
  EXPECT_EQ(proc["command"], "npx");
  // The process entry leaves the environment out, because the values passed at the start can be
  // secrets and this route needs no sign-in.
  EXPECT_EQ(proc.count("environment"), 0u);
  EXPECT_EQ(get("/api/v1/mcp/servers/memory")["server"]["status"], "running");
  EXPECT_EQ(get("/api/v1/capabilities/mcp")["count"], 0) << "a running server is not listed";
  const std::string logFile = proc["log_file"];
  EXPECT_EQ(logFile, layout_.appData() + "/mcp_logs/memory.log");
  // The whole log is compared, so it must hold this one line and nothing else. The line shows that
  // the package name, the arguments and the GREETING variable all reached the process.
  EXPECT_TRUE(eventually([&] { return readFile(logFile) == "ready @modelcontextprotocol/server-memory --transport stdio greeting=hi\n"; }))
      << readFile(logFile);

  EXPECT_EQ(call("POST", "/api/v1/mcp/servers/memory/stop").status, 401);
  EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/memory/stop").body, "{\"message\":\"Server stop initiated\"}\n");
  // The running list is read once, without polling: by the time the stop has been answered the
  // server must be gone from it. The catalogue entry may follow a little later and is polled.
  EXPECT_EQ(call("GET", "/api/v1/mcp/servers/running").body, "{\"count\":0,\"servers\":null}\n");
  EXPECT_TRUE(eventually([&] { return get("/api/v1/mcp/servers/memory")["server"]["status"] == "installed"; }));
  const pid_t pid = proc["pid"].get<int>();
  // A negative pid addresses the process group, and signal 0 only asks whether it exists. ESRCH
  // means no member is left, so children started by `npx` are gone as well as `npx` itself.
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/memory/stop").body, "server is not running\n");

  // A server that ends at once leaves no running process behind.
  ASSERT_EQ(installed("dies")["status"], "installed");
  // The start is accepted even though this server exits immediately; its end shows only in the
  // later state.
  EXPECT_EQ(signedCall("POST", "/api/v1/mcp/servers/dies/start").status, 200);
  // The start runs on its own: the entry may still read "installed" before the process is up,
  // so wait for both the entry and the running list to have settled.
  EXPECT_TRUE(eventually([&] {
    return get("/api/v1/mcp/servers/dies")["server"]["status"] == "installed" &&
           get("/api/v1/mcp/servers/running")["count"] == 0;
  }));
}

// A catalogue sync whose source holds its reply 10 s, and a stop that waits out its 10 s for a
// server that sits out SIGTERM, run on worker threads: meanwhile the health route answers
// every fresh connection at once.
TEST_F(McpE2E, LongSyncAndStopLeaveTheIoThreadsFree) {
  using Clock = std::chrono::steady_clock;
  // Sends 20 health requests in turn, each with another forwarded client address, and allows each
  // less than 100 ms. If all keep to that, the round takes under 2 s, well inside the 10 s for
  // which the sync or the stop is held.
  auto healthMeanwhile = [&](const char* what) {
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      auto res = testing::HttpProbe::get(apiPort_, "/api/v1/health", {"X-Forwarded-For: 203.0.113." + std::to_string(i + 1)});
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      EXPECT_EQ(res.status, 200) << what << " " << i;
      EXPECT_LT(took.count(), 100) << what << ": health request " << i << " waited";
    }
  };

  // Set only now, so that the fetch made while the program started was not held up. If the sleep
  // is cut short the handler returns without sending a reply.
  readme_.setHandler([](const testing::RecordedRequest&, testing::Reply& reply) {
    if (!reply.sleep(10s)) return;
    reply.send(200, {}, testing::kMCPReadme);
  });
  // Counted before the thread starts. Seeing one request more proves that the sync has reached its
  // source and is waiting there, so the health requests really fall within it.
  const size_t fetched = readme_.requestCount();
  // Written by the worker thread and read only after join(), which orders the two accesses; no
  // lock is needed. The stop below is handled the same way.
  http::Response synced;
  Clock::duration syncTook{};
  std::thread sync([&] {
    const auto start = Clock::now();
    synced = signedCall("POST", "/api/v1/mcp/servers/sync");
    syncTook = Clock::now() - start;
  });
  ASSERT_TRUE(readme_.waitForRequests(fetched + 1, 5s));
  healthMeanwhile("during the sync");
  sync.join();
  EXPECT_EQ(synced.status, 200) << synced.body;
  // The limit is 9 s, not 10, to leave some slack. A shorter sync would mean that the health
  // checks had nothing to compete with.
  EXPECT_GE(syncTook, 9s) << "the sync did not wait for its source";

  ASSERT_EQ(installed("memory")["status"], "installed");
  ASSERT_EQ(signedCall("POST", "/api/v1/mcp/servers/memory/start", R"({"IGNORE_TERM": "1"})").status, 200);
  ASSERT_TRUE(eventually([&] { return get("/api/v1/mcp/servers/running")["count"] == 1; }));
  const std::string logFile = layout_.appData() + "/mcp_logs/memory.log";
  ASSERT_TRUE(eventually([&] { return readFile(logFile).find("ready") != std::string::npos; })) << readFile(logFile);
  http::Response stopped;
  Clock::duration stopTook{};
  std::thread stop([&] {
    const auto start = Clock::now();
    stopped = signedCall("POST", "/api/v1/mcp/servers/memory/stop");
    stopTook = Clock::now() - start;
  });
  // Nothing outside shows when the stop has begun to wait, so a fixed half second lets the request
  // arrive. With the health round of under 2 s this still leaves most of the 10 s.
  std::this_thread::sleep_for(500ms);
  healthMeanwhile("during the stop");
  stop.join();
  EXPECT_EQ(stopped.body, "{\"message\":\"Server stop initiated\"}\n");
  EXPECT_GE(stopTook, 9s) << "the server did not sit out SIGTERM";
}

// What the program leaves on disk after a run that uses MCP servers, backups and plug-in
// imports, started without its signing secret and first password so that it makes both: the
// application-data folder is its owner's alone, and every file that can hold a secret is
// readable by the owner only. Backups made side by side never replace each other.
class DataAtRestE2E : public McpE2E {
 protected:
  // Must be set in the constructor: the test framework calls SetUp after construction, and SetUp
  // reads the flag to build the environment.
  DataAtRestE2E() { givenSecrets_ = false; }
  // Adds the client's CSRF token to a signed call, for routes that demand both.
  http::Response signedCsrfCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_.signedCall(method, path, admin_, body, api_.csrf());
  }
  // A registry agent (a record, then the synchronisation), by id.
  std::string registryAgent(const std::string& name) {
    // These checks are EXPECT because a fatal ASSERT can be used only in functions that return
    // void. A failed creation therefore gives an empty id, which the caller has to test.
    auto made = signedCsrfCall("POST", "/api/v1/agents",
                               json::write(json::Json{{"name", name}, {"type", "standard"}, {"config", "{}"}}));
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(signedCsrfCall("POST", "/api/v1/agents/sync").status, 200);
    return body(made)["agent"].value("id", "");
  }
};

TEST_F(DataAtRestE2E, SixBackupsInParallelGiveSixArchivesAndSixListed) {
  const std::string id = registryAgent("Parallel");
  ASSERT_FALSE(id.empty());
  constexpr int kBackups = 6;
  // Sized in advance so that each thread writes its own element and the vector never moves; the
  // threads then need no lock.
  std::vector<http::Response> replies(kBackups);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBackups; ++i) {
    // The index is captured by value, since the loop changes `i` while the threads run. Each
    // thread also has its own client, so no connection or CSRF state is shared.
    threads.emplace_back([&, i] {
      ApiClient client(apiPort_);
      replies[i] = client.signedCall("POST", "/api/v1/agents/" + id + "/backup", admin_,
                                     R"({"description":"parallel )" + std::to_string(i) + R"("})", client.csrf());
    });
  }
  for (auto& t : threads) t.join();
  // A set drops repeats, so six entries mean six different ids. Two backups sharing an id would
  // leave five.
  std::set<std::string> ids;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(body(r)["backup_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kBackups));
  const std::string folder = layout_.appData() + "/data/domain.db/backups";
  size_t archives = 0;
  // The comparison adds 1 for an archive and 0 for another file, so files stored beside the
  // archives are not counted.
  for (const auto& e : stdfs::directory_iterator(folder)) archives += text::endsWith(e.path().string(), ".tar.gz");
  EXPECT_EQ(archives, static_cast<size_t>(kBackups));
  auto listed = json::parse(signedCsrfCall("GET", "/api/v1/agents/" + id + "/backups").body);
  ASSERT_TRUE(listed.ok() && listed->is_array());
  EXPECT_EQ(listed->size(), static_cast<size_t>(kBackups));
  for (const auto& b : *listed) EXPECT_EQ(ids.count(b["backup_id"].get<std::string>()), 1u) << b.dump();
}

TEST_F(DataAtRestE2E, TheDataFolderIsTheOwnersAndSecretsAreOwnerOnly) {
  // MCP: an installed server with a configuration that holds a token, started and stopped.
  EXPECT_EQ(signedCsrfCall("POST", "/api/v1/mcp/servers/memory/install").status, 200);
  ASSERT_TRUE(eventually([&] {
    return body(api_.call("GET", "/api/v1/mcp/servers/memory/status"))["status"]["status"] == "installed";
  }));
  auto config = signedCsrfCall("PUT", "/api/v1/mcp/servers/memory/config", R"({"environment":{"SERVICE_TOKEN":"tok-123"}})");
  ASSERT_EQ(config.status, 200) << config.body;
  ASSERT_EQ(signedCsrfCall("POST", "/api/v1/mcp/servers/memory/start", R"({"GREETING":"tok-123"})").status, 200);
  const std::string log = layout_.appData() + "/mcp_logs/memory.log";
  // The token comes back in the greeting, so the log is now a file that really holds a secret and
  // its mode matters.
  ASSERT_TRUE(eventually([&] { return text::endsWith(readFile(log), "greeting=tok-123\n"); })) << readFile(log);
  EXPECT_EQ(signedCsrfCall("POST", "/api/v1/mcp/servers/memory/stop").status, 200);

  // A backup and a plug-in import.
  const std::string id = registryAgent("Kept");
  ASSERT_EQ(signedCsrfCall("POST", "/api/v1/agents/" + id + "/backup", "{}").status, 200);
  // Any readable file will do as the import's source here. The agent id and version form the
  // stored name, agent_imported_1.0.so, which is looked for below.
  auto imported = signedCsrfCall("POST", "/api/v1/plugins/import",
                             R"({"filePath":"/bin/true","agentId":"imported","version":"1.0"})");
  ASSERT_EQ(imported.status, 200) << imported.body;

  // Every entry of the tree with its mode, for the record.
  const std::string app = layout_.appData();
  std::map<std::string, stdfs::perms> modes;
  for (auto it = stdfs::recursive_directory_iterator(app); it != stdfs::recursive_directory_iterator(); ++it) {
    // Paths are kept relative: the folder's length plus one for the slash is cut off, leaving
    // names such as "config/jwt_secret" for the pattern. symlink_status gives the mode of a link
    // itself, not of its target.
    modes[it->path().string().substr(app.size() + 1)] = it->symlink_status().permissions();
  }
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the application-data folder";
  std::cout << "mode of " << app << ": " << std::oct << (st.st_mode & 0777) << std::dec << "\n";

  // Matched against the whole relative path. The open end after "auth.db" also takes in files
  // whose names only begin that way, such as a database's side files.
  const std::regex secret(
      R"((config/jwt_secret|config/initial_admin_password|data/auth\.db.*|config/mcp/.*\.json|mcp_logs/.*|)"
      R"(mcp_monitoring/.*\.log|data/domain\.db/backups/.*\.(json|tar\.gz)|data/domain\.db/demo_data_backup\.json|)"
      R"(plugins/agent_imported_1\.0\.so))");
  std::set<std::string> seen;
  for (const auto& [path, perms] : modes) {
    const auto bits = static_cast<unsigned>(perms) & 0777u;
    std::cout << std::oct << bits << std::dec << " " << path << "\n";
    // Folders are passed over even when the pattern fits, because they need the execute bit to be
    // entered and cannot be 0600.
    if (!std::regex_match(path, secret) || stdfs::is_directory(app + "/" + path)) continue;
    seen.insert(path.substr(0, path.find('/')));
    EXPECT_EQ(bits, 0600u) << path;
  }
  // Each kind was there to be checked.
  for (const char* p : {"config/jwt_secret", "config/initial_admin_password", "data/auth.db", "config/mcp/memory.json",
                        "mcp_logs/memory.log", "plugins/agent_imported_1.0.so"}) {
    // The loop above checks only what it finds, so a missing file would pass unnoticed; this makes
    // its presence a condition too.
    EXPECT_TRUE(modes.count(p)) << p;
  }
  size_t backupFiles = 0;
  for (const auto& [path, perms] : modes) backupFiles += text::startsWith(path, "data/domain.db/backups/");
  // A single backup was made, and it must leave at least two entries in its folder.
  EXPECT_GE(backupFiles, 2u);
}

}  // namespace
}  // namespace orvane::e2e
