// Target systems over HTTP against the built program: records, connections, operations and
// the sign-in the routes that run commands ask for.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_e2e.h"
#include "support/loopback_socket.h"
#include "support/process_list.h"

namespace orvane::e2e {
namespace {

class TargetsE2E : public ApiE2E {};

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

TEST_F(TargetsE2E, ASystemTargetRunsCommandsForASignedInCaller) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());

  auto created = api_.signedCall("POST", "/api/v1/targets", token,
                                 R"({"name":"local","type":"system","ownerId":7,"config":{"apiToken":"t0p","db_Password":"p","shell":"sh"}})",
                                 api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  auto rec = body(created);
  const std::string id = rec["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rec["status"], "disconnected");
  EXPECT_EQ(rec["ownerId"], 1);
  EXPECT_EQ(rec["config"], (json::Json{{"shell", "sh"}}));
  EXPECT_EQ(rec["connectionInfo"], json::Json::object());
  EXPECT_TRUE(rec["capabilities"].is_null());
  EXPECT_EQ(rec["createdAt"], rec["lastActivity"]);

  // Commands ask for a signed-in caller.
  EXPECT_EQ(call("POST", "/api/v1/targets/" + id + "/connect").status, 401);
  auto never = signedCall("POST", "/api/v1/targets/" + id + "/execute", token, R"({"operation":"execute_command","params":{"command":"echo hi"}})");
  EXPECT_EQ(never.status, 500);
  EXPECT_EQ(never.body, "Failed to execute operation: target not connected: " + id + "\n");

  auto connected = signedCall("POST", "/api/v1/targets/" + id + "/connect", token);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.body, "{\"status\":\"connected\"}\n");
  EXPECT_EQ(signedCall("POST", "/api/v1/targets/" + id + "/connect", token).status, 200);

  auto hi = signedCall("POST", "/api/v1/targets/" + id + "/execute", token,
                       R"({"operation":"execute_command","params":{"command":"echo hi"}})");
  ASSERT_EQ(hi.status, 200) << hi.body;
  EXPECT_EQ(hi.body, "{\"result\":{\"command\":\"echo hi\",\"error\":\"\\u003cnil\\u003e\",\"exitCode\":0,\"output\":\"hi\\n\",\"success\":true}}\n");

  auto status = call("GET", "/api/v1/targets/" + id + "/status");
  ASSERT_EQ(status.status, 200);
  auto st = body(status);
  EXPECT_EQ(st["status"], "connected");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["type"], "system");
  EXPECT_EQ(st["os"], "linux");
  EXPECT_TRUE(st.contains("uptime") && st.contains("arch") && st.contains("activeAgents"));

  // An update without the secrets keeps them (the connection still runs).
  auto updated = call("PUT", "/api/v1/targets/" + id, R"({"name":"renamed","type":"system","config":{"shell":"bash"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body(updated)["config"], (json::Json{{"shell", "bash"}}));
  EXPECT_EQ(body(updated)["status"], "");

  auto tested = signedCall("POST", "/api/v1/targets/" + id + "/test", token);
  EXPECT_EQ(tested.body, "{\"success\":true}\n");

  auto off = call("POST", "/api/v1/targets/" + id + "/disconnect");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"status\":\"disconnected\"}\n");
  auto after = body(call("GET", "/api/v1/targets/" + id + "/status"));
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after["status"], "disconnected");

  EXPECT_EQ(call("DELETE", "/api/v1/targets/" + id).status, 204);
  auto gone = call("GET", "/api/v1/targets/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Target not found: target not found: " + id + "\n");
  EXPECT_EQ(call("DELETE", "/api/v1/targets/" + id).status, 204);
  auto noStatus = call("GET", "/api/v1/targets/" + id + "/status");
  EXPECT_EQ(noStatus.status, 500);
  EXPECT_EQ(noStatus.body, "Failed to get status: target not found: " + id + "\n");
  EXPECT_EQ(call("PUT", "/api/v1/targets/" + id, "{}").status, 500);
  stop();
}

TEST_F(TargetsE2E, AnUnknownKindFailsToConnectAndIsMarkedError) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  auto created = api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"p1","name":"printer","type":"printer"})", api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  auto res = signedCall("POST", "/api/v1/targets/p1/connect", token);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to connect: failed to create connection: unsupported target type: printer\n");
  EXPECT_EQ(body(call("GET", "/api/v1/targets/p1"))["status"], "error");
  auto test = signedCall("POST", "/api/v1/targets/p1/test", token);
  EXPECT_EQ(test.status, 500);
  EXPECT_EQ(test.body, "Failed to create connection: unsupported target type: printer\n");
  EXPECT_EQ(call("POST", "/api/v1/targets", "{\"name\":5}", api_.csrf()).status, 400);

  auto ctx = signedCall("POST", "/api/v1/targets/p1/security", token, R"({"userId":3})");
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  EXPECT_EQ(body(ctx)["sessionId"].get<std::string>().size(), 64u);
  EXPECT_TRUE(body(ctx)["permissions"].is_null());
  EXPECT_EQ(signedCall("POST", "/api/v1/targets/none/security", token, "{}").status, 404);
  EXPECT_EQ(signedCall("DELETE", "/api/v1/targets/p1/security/nothing", token).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/targets/p1/security/nothing").status, 401);
  stop();
}

TEST_F(TargetsE2E, AClientThatGoesAwayEndsItsCommandAndItsChildren) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  auto created = api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"s1","type":"system"})", api_.csrf());
  ASSERT_EQ(created.status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/s1/connect", token).status, 200);

  const std::string pidFile = layout_.work() + "/sleep.pid";
  const std::string payload = json::write(json::Json{
      {"operation", "execute_command"}, {"params", {{"command", "sleep 60 & echo $! > " + pidFile + "; wait"}}}});
  int fd = testing::connectLoopback(apiPort_);
  ASSERT_GE(fd, 0);
  const std::string request = "POST /api/v1/targets/s1/execute HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(apiPort_) +
                              "\r\nAuthorization: Bearer " + token + "\r\nX-Forwarded-For: 10.9.9.9\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                              "\r\n\r\n" + payload;
  ASSERT_TRUE(testing::sendAll(fd, request));
  for (int i = 0; i < 1000 && (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(pidFile);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(processGone(sleeper));
  ::close(fd);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = processGone(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " still runs";
  stop();
}

TEST_F(TargetsE2E, ANetworkTargetResolvesNamesAndListsInterfaces) {
  setEnv(env_, "ORVANE_NETWORK_TEST_HOST", "localhost");
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"n1","type":"network"})", api_.csrf()).status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/n1/connect", token).status, 200);
  auto v6 = signedCall("POST", "/api/v1/targets/n1/execute", token, R"({"operation":"dns_lookup","params":{"host":"::1"}})");
  ASSERT_EQ(v6.status, 200) << v6.body;
  EXPECT_EQ(v6.body, "{\"result\":{\"count\":1,\"host\":\"::1\",\"ips\":[\"::1\"],\"success\":true}}\n");
  auto local = body(signedCall("POST", "/api/v1/targets/n1/execute", token, R"({"operation":"dns_lookup","params":{"host":"localhost"}})"));
  auto ips = local["result"]["ips"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  auto info = body(signedCall("POST", "/api/v1/targets/n1/execute", token, R"({"operation":"network_info"})"));
  bool lo = false;
  for (const auto& i : info["result"]["interfaces"]) {
    if (i["name"] != "lo") continue;
    auto addrs = i["addresses"].get<std::vector<std::string>>();
    lo = i["flags"] == "up|loopback|running" && std::find(addrs.begin(), addrs.end(), "127.0.0.1/8") != addrs.end();
  }
  EXPECT_TRUE(lo) << info.dump();
  stop();
}

TEST_F(TargetsE2E, AnInMemoryDatabaseKeepsItsTablesAcrossRequests) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"d1","type":"database","config":{"path":":memory:"}})", api_.csrf()).status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/d1/connect", token).status, 200);
  auto exec = [&](const std::string& op, const std::string& sql) {
    return signedCall("POST", "/api/v1/targets/d1/execute", token,
                      json::Json{{"operation", op}, {"params", {{"query", sql}}}}.dump());
  };
  ASSERT_EQ(exec("execute", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, raw BLOB)").status, 200);
  auto ins = exec("execute", "INSERT INTO notes (body, raw) VALUES ('a<b', x'0102')");
  EXPECT_EQ(ins.body, "{\"result\":{\"lastInsertId\":1,\"rowsAffected\":1,\"success\":true}}\n");
  auto q = exec("query", "SELECT id, body, raw FROM notes");
  EXPECT_EQ(q.body, "{\"result\":{\"columns\":[\"id\",\"body\",\"raw\"],\"count\":1,"
                    "\"rows\":[{\"body\":\"a\\u003cb\",\"id\":1,\"raw\":\"AQI=\"}],\"success\":true}}\n");
  auto st = body(call("GET", "/api/v1/targets/d1/status"));
  EXPECT_EQ(st["type"], "database");
  EXPECT_EQ(st["dbType"], "sqlite3");
  EXPECT_EQ(st["openConnections"], 1);
  auto bad = exec("query", "SELECT * FROM missing");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Failed to execute operation: query failed: no such table: missing\n");
  stop();
}

TEST_F(TargetsE2E, ABrowserTargetNavigatesAndLeavesNoBrowserBehind) {
  testing::LoopbackServer pages(testing::LoopbackServer::fixed(200, "<title>Served page</title><p>hi</p>",
                                                               {{"Content-Type", "text/html"}}));
  const std::string tmp = layout_.work() + "/tmp";
  std::filesystem::create_directories(tmp);
  setEnv(env_, "TMPDIR", tmp);
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"b1","type":"browser"})", api_.csrf()).status, 201);
  auto connected = signedCall("POST", "/api/v1/targets/b1/connect", token);
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto profiles = testing::entriesStartingWith(tmp, "browser-profile-");
  ASSERT_EQ(profiles.size(), 1u);

  const std::string page = pages.url() + "/start";
  auto nav = signedCall("POST", "/api/v1/targets/b1/execute", token,
                        json::write(json::Json{{"operation", "navigate"}, {"params", {{"url", page}}}}));
  ASSERT_EQ(nav.status, 200) << nav.body;
  EXPECT_EQ(body(nav)["result"], (json::Json{{"success", true}, {"title", "Served page"}, {"url", page}}));
  EXPECT_EQ(pages.requests().at(0).path, "/start");
  auto st = body(call("GET", "/api/v1/targets/b1/status"));
  EXPECT_EQ(st["type"], "browser");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["pageCount"], 1);
  EXPECT_EQ(st["pageTitles"], json::Json::array({"Served page"}));
  EXPECT_FALSE(st["browserVersion"].get<std::string>().empty());

  ASSERT_EQ(call("POST", "/api/v1/targets/b1/disconnect").status, 200);
  EXPECT_TRUE(testing::entriesStartingWith(tmp, "browser-profile-").empty());
  EXPECT_TRUE(testing::processesNaming(profiles[0]).empty());
  EXPECT_EQ(body(call("GET", "/api/v1/targets/b1/status")).size(), 6u);

  // A browser never outlives the program, even one that is killed.
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/b1/connect", token).status, 200);
  profiles = testing::entriesStartingWith(tmp, "browser-profile-");
  ASSERT_EQ(profiles.size(), 1u);
  ASSERT_FALSE(testing::processesNaming(profiles[0]).empty());
  prog_->signal(SIGKILL);
  prog_->waitExit(kWait);
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !gone && std::chrono::steady_clock::now() < until;) {
    gone = testing::processesNaming(profiles[0]).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the browser outlived the program";
}

}  // namespace
}  // namespace orvane::e2e
