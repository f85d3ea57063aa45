// Target systems over HTTP against the built program: records, connections, operations and
// the sign-in the routes that run commands ask for.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_e2e.h"
#include "support/loopback_server.h"
#include "support/loopback_socket.h"
#include "support/process_list.h"

namespace orvane::e2e {
namespace {

// Runs the target routes from outside, mostly with one kind of target per test: system,
// filesystem, network, database and browser. A test starts the program, signs in as administrator,
// creates a record, connects it and then sends operations to its execute route. A success comes
// back wrapped in "result", a failed operation as status 500 with plain text. Connecting has to
// come before executing, since an operation on an unconnected target is refused. What a test sets
// in the environment must be there before start(), and a token belongs to the run in which it was
// issued.
class TargetsE2E : public ApiE2E {};

// Reads the first three fields of the process's stat line, such as "4711 (sleep) S". A missing
// file makes the read fail, which counts as gone; so does state Z, a process that has ended but
// has not been collected by its parent.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

TEST_F(TargetsE2E, ASystemTargetRunsCommandsForASignedInCaller) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());

  // The request claims owner 7 and carries two secret settings beside a plain one. The reply must
  // name the signed-in user as owner and show only the plain setting.
  auto created = api_.signedCall("POST", "/api/v1/targets", token,
                                 R"({"name":"local","type":"system","ownerId":7,"config":{"apiToken":"t0p","db_Password":"p","shell":"sh"}})",
                                 api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  auto rec = body(created);
  const std::string id = rec["id"];
  // No id was sent, so the program makes one; 36 is the length of a UUID in text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rec["status"], "disconnected");
  EXPECT_EQ(rec["ownerId"], 1);
  EXPECT_EQ(rec["config"], (json::Json{{"shell", "sh"}}));
  EXPECT_EQ(rec["connectionInfo"], json::Json::object());
  EXPECT_TRUE(rec["capabilities"].is_null());
  // Nothing has happened to the new record yet, so both stamps are the same.
  EXPECT_EQ(rec["createdAt"], rec["lastActivity"]);

  // Commands ask for a signed-in caller.
  EXPECT_EQ(call("POST", "/api/v1/targets/" + id + "/connect").status, 401);
  // This call is signed in, so it gets past the 401 and fails for the next reason: the target is
  // not connected.
  auto never = signedCall("POST", "/api/v1/targets/" + id + "/execute", token, R"({"operation":"execute_command","params":{"command":"echo hi"}})");
  EXPECT_EQ(never.status, 500);
  EXPECT_EQ(never.body, "Failed to execute operation: target not connected: " + id + "\n");

  auto connected = signedCall("POST", "/api/v1/targets/" + id + "/connect", token);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.body, "{\"status\":\"connected\"}\n");
  // Connecting a connected target again is no error.
  EXPECT_EQ(signedCall("POST", "/api/v1/targets/" + id + "/connect", token).status, 200);

  auto hi = signedCall("POST", "/api/v1/targets/" + id + "/execute", token,
                       R"({"operation":"execute_command","params":{"command":"echo hi"}})");
  ASSERT_EQ(hi.status, 200) << hi.body;
  // The error member holds the text "<nil>" when the command succeeded, with its angle brackets
  // escaped. The output keeps the line end that echo printed.
  EXPECT_EQ(hi.body, "{\"result\":{\"command\":\"echo hi\",\"error\":\"\\u003cnil\\u003e\",\"exitCode\":0,\"output\":\"hi\\n\",\"success\":true}}\n");

  auto status = call("GET", "/api/v1/targets/" + id + "/status");
  ASSERT_EQ(status.status, 200);
  auto st = body(status);
  EXPECT_EQ(st["status"], "connected");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["type"], "system");
  EXPECT_EQ(st["os"], "linux");
  // Uptime and the number of agents change from run to run, so only their presence is checked.
  EXPECT_TRUE(st.contains("uptime") && st.contains("arch") && st.contains("activeAgents"));

  // An update without the secrets keeps them (the connection still runs).
  auto updated = adminCall("PUT", "/api/v1/targets/" + id, R"({"name":"renamed","type":"system","config":{"shell":"bash"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body(updated)["config"], (json::Json{{"shell", "bash"}}));
  // The update sent no status, and the reply shows it empty: unlike the secrets, it is not carried
  // over from the old record.
  EXPECT_EQ(body(updated)["status"], "");

  auto tested = signedCall("POST", "/api/v1/targets/" + id + "/test", token);
  EXPECT_EQ(tested.body, "{\"success\":true}\n");

  auto off = adminCall("POST", "/api/v1/targets/" + id + "/disconnect");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"status\":\"disconnected\"}\n");
  auto after = body(call("GET", "/api/v1/targets/" + id + "/status"));
  // Without a connection the status shrinks to six members; details such as os and arch came from
  // the connection.
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after["status"], "disconnected");

  EXPECT_EQ(adminCall("DELETE", "/api/v1/targets/" + id).status, 204);
  auto gone = call("GET", "/api/v1/targets/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Target not found: target not found: " + id + "\n");
  // Deleting a target that is already gone answers 204 like the first time.
  EXPECT_EQ(adminCall("DELETE", "/api/v1/targets/" + id).status, 204);
  auto noStatus = call("GET", "/api/v1/targets/" + id + "/status");
  // A missing target is a 404 when its record is read, but a 500 on the status route and on an
  // update.
  EXPECT_EQ(noStatus.status, 500);
  EXPECT_EQ(noStatus.body, "Failed to get status: target not found: " + id + "\n");
  EXPECT_EQ(adminCall("PUT", "/api/v1/targets/" + id, "{}").status, 500);
  stop();
}

TEST_F(TargetsE2E, RepliesMaskTheSecretsOfConnectionInfoAsTheyMaskConfig) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  // The id is chosen by the caller here and kept. The secret names put another word before the
  // telling part, as in accessToken and adminPassword, so masking has to look inside a name.
  auto created = api_.signedCall(
      "POST", "/api/v1/targets", token,
      R"({"id":"db1","name":"db","type":"system","config":{"password":"p1","host":"h"},)"
      R"("connectionInfo":{"accessToken":"eyJsecret","clientSecret":"s2","adminPassword":"p3","port":5432}})",
      api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  const json::Json shown = {{"port", 5432}};
  // The creation reply and a later read go through the same checks, so neither may show what the
  // other hides.
  for (const auto& res : {created, call("GET", "/api/v1/targets/db1")}) {
    auto rec = body(res);
    EXPECT_EQ(rec["connectionInfo"], shown) << res.body;
    EXPECT_EQ(rec["config"], (json::Json{{"host", "h"}})) << res.body;
    // The raw body is searched, not the parsed members, so a secret that turned up under another
    // name would be found too.
    for (const char* secret : {"eyJsecret", "s2", "p3", "p1"}) {
      EXPECT_EQ(res.body.find(secret), std::string::npos) << secret << " in " << res.body;
    }
  }
  // An update that leaves them out keeps them, still unseen.
  auto updated = adminCall("PUT", "/api/v1/targets/db1", R"({"name":"db2","type":"system","connectionInfo":{"port":1}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The visible part of connectionInfo is replaced by what the update sent: the port goes from
  // 5432 to 1.
  EXPECT_EQ(body(updated)["connectionInfo"], (json::Json{{"port", 1}}));
  EXPECT_EQ(updated.body.find("eyJsecret"), std::string::npos);
  stop();
}

TEST_F(TargetsE2E, AnUnknownKindFailsToConnectAndIsMarkedError) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  // Creation accepts a type the program cannot connect to; the refusal comes only with the connect
  // call.
  auto created = api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"p1","name":"printer","type":"printer"})", api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  auto res = signedCall("POST", "/api/v1/targets/p1/connect", token);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to connect: failed to create connection: unsupported target type: printer\n");
  // The failed connect is kept in the record, so a later read still shows it.
  EXPECT_EQ(body(call("GET", "/api/v1/targets/p1"))["status"], "error");
  auto test = signedCall("POST", "/api/v1/targets/p1/test", token);
  EXPECT_EQ(test.status, 500);
  // The test route reports the same cause with one prefix less than the connect route.
  EXPECT_EQ(test.body, "Failed to create connection: unsupported target type: printer\n");
  // A name of the wrong JSON type is refused with 400.
  EXPECT_EQ(adminCall("POST", "/api/v1/targets", "{\"name\":5}", api_.csrf()).status, 400);

  // A security context can be made although the target never connected. Its permissions are null
  // because the request named none.
  auto ctx = signedCall("POST", "/api/v1/targets/p1/security", token, R"({"userId":3})");
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  EXPECT_EQ(body(ctx)["sessionId"].get<std::string>().size(), 64u);
  EXPECT_TRUE(body(ctx)["permissions"].is_null());
  EXPECT_EQ(signedCall("POST", "/api/v1/targets/none/security", token, "{}").status, 404);
  // Ending a session that does not exist answers 204, but the same call without a sign-in is still
  // a 401.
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
  // The shell starts sleep in the background, writes the sleeper's process id to the file and
  // waits. The sleeper is thus a child of the command, and ending the shell alone would leave it
  // running.
  const std::string payload = json::write(json::Json{
      {"operation", "execute_command"}, {"params", {{"command", "sleep 60 & echo $! > " + pidFile + "; wait"}}}});
  // A plain socket is used because the test has to hang up while the reply is still due.
  int fd = testing::connectLoopback(apiPort_);
  ASSERT_GE(fd, 0);
  // The request is written by hand, so Content-Length has to be the exact size of the payload;
  // with a larger number the program would wait for bytes that never come.
  const std::string request = "POST /api/v1/targets/s1/execute HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(apiPort_) +
                              "\r\nAuthorization: Bearer " + token + "\r\nX-Forwarded-For: 10.9.9.9\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                              "\r\n\r\n" + payload;
  ASSERT_TRUE(testing::sendAll(fd, request));
  // Waits up to 10 seconds (1000 times 10 ms). The size is checked as well, since the shell
  // creates the file before echo fills it.
  for (int i = 0; i < 1000 && (!std::filesystem::exists(pidFile) || std::filesystem::file_size(pidFile) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(pidFile);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleeper must be alive before the hang-up, or its absence afterwards would prove nothing.
  EXPECT_FALSE(processGone(sleeper));
  ::close(fd);
  bool gone = false;
  // The two waits add up to about 20 seconds at most, well below the sleeper's 60, so an end seen
  // here is not the sleep running out.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = processGone(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " still runs";
  stop();
}

// A folder target through the routes: the operations one after another (each step sees what
// the earlier ones did), the pattern search, the refusals of paths that lead out of the
// base, and the refusals of a read-only target. The tests run as root, so access failures
// come from missing paths and files in place of folders.
TEST_F(TargetsE2E, AFilesystemTargetWorksBelowItsBase) {
  // The outside file lies right beside the base, where "../outside.txt" leads.
  const std::string base = layout_.work() + "/fsbase", outside = layout_.work() + "/outside.txt";
  std::filesystem::create_directories(base + "/search/deep");
  writeFile(outside, "keep");
  // A link planted where a write test could write, and one that leads out of the base.
  std::filesystem::create_symlink(outside, base + "/.orvane_test");
  std::filesystem::create_symlink("/etc", base + "/etc-link");
  for (const char* name : {"a1.txt", "b2.txt", "c.log", "deep/d4.txt"}) writeFile(base + "/search/" + name, "x");
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());
  // A failed ASSERT in this lambda leaves only the lambda, so the test itself goes on.
  auto define = [&](const std::string& id, const json::Json& config) {
    auto created = api_.signedCall("POST", "/api/v1/targets", token,
                                   json::write(json::Json{{"id", id}, {"type", "filesystem"}, {"config", config}}), api_.csrf());
    ASSERT_EQ(created.status, 201) << created.body;
  };
  define("fs1", {{"basePath", base}});
  // Shares its base with fs1, so it can later read what fs1 wrote.
  define("ro1", {{"basePath", base}, {"readOnly", true}});
  define("gone", {{"basePath", base + "/missing"}});
  // The base is a plain file: it exists, so the first check passes and the write test is what
  // fails.
  define("file", {{"basePath", base + "/search/c.log"}});

  auto connect = [&](const std::string& id) { return signedCall("POST", "/api/v1/targets/" + id + "/connect", token); };
  ASSERT_EQ(connect("fs1").status, 200);
  ASSERT_EQ(connect("ro1").status, 200);
  EXPECT_EQ(connect("gone").body, "Failed to connect: failed to connect: base path not accessible: stat " + base +
                                      "/missing: no such file or directory\n");
  auto onFile = connect("file");
  EXPECT_EQ(onFile.status, 500);
  // Only the start and the end of the message are compared, because the name of the test file
  // between them is not pinned here.
  EXPECT_EQ(onFile.body.rfind("Failed to connect: failed to connect: write access test failed: open " + base + "/search/c.log/", 0), 0u)
      << onFile.body;
  EXPECT_NE(onFile.body.find(": not a directory\n"), std::string::npos) << onFile.body;
  // The write test wrote nothing through the planted link and left it in place.
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(base + "/.orvane_test"));
  auto status = body(call("GET", "/api/v1/targets/fs1/status"));
  EXPECT_EQ(status["type"], "filesystem");
  EXPECT_EQ(status["basePath"], base);
  EXPECT_EQ(status["diskUsage"]["isDir"], true);

  auto exec = [&](const std::string& id, const std::string& op, const json::Json& params) {
    return signedCall("POST", "/api/v1/targets/" + id + "/execute", token,
                      json::write(json::Json{{"operation", op}, {"params", params}}));
  };
  const std::string failed = "Failed to execute operation: ";
  struct Step {
    const char* op;
    json::Json params;
    std::string reply;  // the whole result object, or the failure's text
    bool ok = true;
  };
  // The order counts: docs/b.txt is written, given a mode, moved and then missed. A path is echoed
  // as it was sent, "./docs/a.txt" included, and an absolute path is accepted if it lies below the
  // base. Modes are read as octal with or without a leading zero, so 644 gives rw-r--r--; 0999 has
  // digits that are not octal, while rwx is no number, and each has its own message. An empty
  // reply means that only the status is checked.
  const std::vector<Step> steps = {
      {"write_file", {{"path", "docs/a.txt"}, {"data", "hello"}}, R"({"path":"docs/a.txt","size":5,"success":true})"},
      {"read_file", {{"path", "./docs/a.txt"}}, R"({"data":"hello","path":"./docs/a.txt","size":5,"success":true})"},
      {"write_file", {{"path", base + "/docs/b.txt"}, {"data", "bb"}}, ""},
      {"set_permissions", {{"path", "docs/a.txt"}, {"mode", "644"}}, R"({"mode":"-rw-r--r--","path":"docs/a.txt","success":true})"},
      {"set_permissions", {{"path", "docs/b.txt"}, {"mode", "0600"}}, R"({"mode":"-rw-------","path":"docs/b.txt","success":true})"},
      {"set_permissions", {{"path", "docs/a.txt"}, {"mode", "0999"}}, "invalid octal mode: 0999", false},
      {"set_permissions", {{"path", "docs/a.txt"}, {"mode", "rwx"}}, "invalid mode: rwx", false},
      {"copy_file", {{"src", "docs/a.txt"}, {"dst", "copies/a2.txt"}}, R"({"dst":"copies/a2.txt","size":5,"src":"docs/a.txt","success":true})"},
      {"read_file", {{"path", "copies/a2.txt"}}, R"({"data":"hello","path":"copies/a2.txt","size":5,"success":true})"},
      {"move_file", {{"src", "docs/b.txt"}, {"dst", "moved/b.txt"}}, R"({"dst":"moved/b.txt","src":"docs/b.txt","success":true})"},
      {"read_file", {{"path", "moved/b.txt"}}, R"({"data":"bb","path":"moved/b.txt","size":2,"success":true})"},
      {"read_file", {{"path", "docs/b.txt"}}, "file not found: stat " + base + "/docs/b.txt: no such file or directory", false},
      // Missing paths and files in place of folders.
      {"list_directory", {{"path", "missing"}}, "failed to read directory: open " + base + "/missing: no such file or directory", false},
      {"write_file", {{"path", "docs/a.txt/inner.txt"}, {"data", "x"}}, "failed to create directory: mkdir " + base + "/docs/a.txt: not a directory", false},
      {"copy_file", {{"src", "nothing.txt"}, {"dst", "copies/n.txt"}}, "failed to open source file: open " + base + "/nothing.txt: no such file or directory", false},
      {"delete_file", {{"path", "docs"}}, "path is a directory, use delete_directory instead", false},
      // Paths that lead out of the base, as text or through a link.
      {"read_file", {{"path", "etc-link/passwd"}}, "path outside base directory: etc-link/passwd", false},
      {"list_directory", {{"path", "etc-link"}}, "path outside base directory: etc-link", false},
      {"read_file", {{"path", "../outside.txt"}}, "path outside base directory: ../outside.txt", false},
      {"write_file", {{"path", "/etc/orvane-e2e"}, {"data", "x"}}, "path outside base directory: /etc/orvane-e2e", false},
      {"copy_file", {{"src", "etc-link/hostname"}, {"dst", "copies/h"}}, "invalid src path: path outside base directory: etc-link/hostname", false},
      {"delete_file", {{"path", "copies/a2.txt"}}, R"({"path":"copies/a2.txt","success":true})"},
  };
  for (const auto& step : steps) {
    auto res = exec("fs1", step.op, step.params);
    SCOPED_TRACE(std::string(step.op) + " " + step.params.dump());
    if (!step.ok) {
      EXPECT_EQ(res.status, 500);
      EXPECT_EQ(res.body, failed + step.reply + "\n");
    } else {
      // Later steps build on this one, so a step that fails here ends the test instead of causing
      // more failures.
      ASSERT_EQ(res.status, 200) << res.body;
      if (!step.reply.empty()) {
        EXPECT_EQ(res.body, "{\"result\":" + step.reply + "}\n");
      }
    }
  }
  // The replies alone would not show a file written before the refusal, so the disk is checked
  // too.
  EXPECT_FALSE(std::filesystem::exists("/etc/orvane-e2e"));
  EXPECT_FALSE(std::filesystem::exists(base + "/copies/h"));

  // The listing: names in byte order with their mode texts.
  auto listed = body(exec("fs1", "list_directory", {{"path", "docs"}}))["result"];
  // Only a.txt is left in docs, since b.txt was moved away.
  EXPECT_EQ(listed["count"], 1);
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_EQ(listed["files"][0]["name"], "a.txt");
  EXPECT_EQ(listed["files"][0]["mode"], "-rw-r--r--");
  // With no path given the base itself is listed.
  auto top = body(exec("fs1", "list_directory", json::Json::object()))["result"];
  std::vector<std::string> names, modes;
  for (const auto& f : top["files"]) {
    names.push_back(f["name"]);
    modes.push_back(f["mode"]);
  }
  // A dot sorts before the letters in byte order. The folders copies, docs and moved were made by
  // the write, copy and move steps.
  EXPECT_EQ(names, (std::vector<std::string>{".orvane_test", "copies", "docs", "etc-link", "moved", "search"}));
  // The leading L shows that a link is listed as itself, not as the file it points to.
  EXPECT_EQ(modes[0], "Lrwxrwxrwx");
  EXPECT_EQ(modes[1], "drwxr-xr-x");

  // Pattern search over search/ (a1.txt, b2.txt, c.log, deep/d4.txt).
  struct Search {
    std::string pattern;
    bool recursive;
    std::vector<std::string> paths;
  };
  // A pattern is held against the last part of a path, so "*.txt" finds deep/d4.txt in a recursive
  // search, and paths are given relative to the searched folder. "*" matches folders too, and in a
  // recursive search the starting folder as ".". The backslash makes the star literal, and no file
  // has that name. A malformed pattern, such as an open bracket or a trailing backslash, finds
  // nothing and is not an error.
  const std::vector<Search> searches = {
      {"*.txt", false, {"a1.txt", "b2.txt"}},
      {"?2.txt", false, {"b2.txt"}},
      {"[ab]*", false, {"a1.txt", "b2.txt"}},
      {"[^a]*", false, {"b2.txt", "c.log", "deep"}},
      {"[a-b]1.t?t", false, {"a1.txt"}},
      {"\\*", false, {}},
      {"*.txt", true, {"a1.txt", "b2.txt", "deep/d4.txt"}},
      {"*", true, {".", "a1.txt", "b2.txt", "c.log", "deep", "deep/d4.txt"}},
      {"[", false, {}},
      {"[a-", true, {}},
      {"a1.tx\\", false, {}},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.pattern + (s.recursive ? " recursive" : ""));
    auto res = exec("fs1", "search_files", {{"path", "search"}, {"pattern", s.pattern}, {"recursive", s.recursive}});
    ASSERT_EQ(res.status, 200) << res.body;
    auto r = body(res)["result"];
    std::vector<std::string> got;
    // The matches may be null instead of an empty array when nothing is found.
    if (!r["matches"].is_null()) {
      for (const auto& m : r["matches"]) got.push_back(m["path"]);
    }
    EXPECT_EQ(got, s.paths);
    EXPECT_EQ(r["count"], s.paths.size());
    EXPECT_EQ(r["pattern"], s.pattern);
  }

  // A read-only target over the same base reads and refuses every write before anything else.
  EXPECT_EQ(body(exec("ro1", "read_file", {{"path", "docs/a.txt"}}))["result"]["data"], "hello");
  for (const char* op : {"write_file", "create_directory", "delete_file", "delete_directory", "move_file", "copy_file",
                         "set_permissions"}) {
    // One set of parameters serves the seven operations. Each must give the same read-only
    // message, whatever it would have said about its own parameters.
    auto res = exec("ro1", op, {{"path", "docs/a.txt"}, {"src", "docs/a.txt"}, {"dst", "x"}, {"mode", "777"}});
    EXPECT_EQ(res.body, failed + "filesystem is read-only\n") << op;
  }
  EXPECT_TRUE(std::filesystem::exists(base + "/docs/a.txt"));
  stop();
}

TEST_F(TargetsE2E, ANetworkTargetResolvesNamesAndListsInterfaces) {
  // The variable is set before start() because the program receives its environment when it is
  // started.
  setEnv(env_, "ORVANE_NETWORK_TEST_HOST", "localhost");
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"n1","type":"network"})", api_.csrf()).status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/n1/connect", token).status, 200);
  // A literal address needs no lookup and comes back as the single result.
  auto v6 = signedCall("POST", "/api/v1/targets/n1/execute", token, R"({"operation":"dns_lookup","params":{"host":"::1"}})");
  ASSERT_EQ(v6.status, 200) << v6.body;
  EXPECT_EQ(v6.body, "{\"result\":{\"count\":1,\"host\":\"::1\",\"ips\":[\"::1\"],\"success\":true}}\n");
  auto local = body(signedCall("POST", "/api/v1/targets/n1/execute", token, R"({"operation":"dns_lookup","params":{"host":"localhost"}})"));
  auto ips = local["result"]["ips"].get<std::vector<std::string>>();
  // The name may also resolve to ::1, so the list is searched instead of compared as a whole.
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
  // An in-memory SQLite database lives only as long as its connection, so the table made by one
  // request is there for the next only if both use the same connection.
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"d1","type":"database","config":{"path":":memory:"}})", api_.csrf()).status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/d1/connect", token).status, 200);
  auto exec = [&](const std::string& op, const std::string& sql) {
    return signedCall("POST", "/api/v1/targets/d1/execute", token,
                      json::Json{{"operation", op}, {"params", {{"query", sql}}}}.dump());
  };
  ASSERT_EQ(exec("execute", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, raw BLOB)").status, 200);
  // The values are picked for their encoding: a character that JSON output escapes, and a blob
  // that is not text.
  auto ins = exec("execute", "INSERT INTO notes (body, raw) VALUES ('a<b', x'0102')");
  EXPECT_EQ(ins.body, "{\"result\":{\"lastInsertId\":1,\"rowsAffected\":1,\"success\":true}}\n");
  auto q = exec("query", "SELECT id, body, raw FROM notes");
  // The columns keep the order of the SELECT, while the members of a row are sorted by name. The
  // bytes 01 02 become AQI= in base64.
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

TEST_F(TargetsE2E, TheDatabaseClientLibrariesAreLoadedAtTheirFirstConnection) {
  start();
  const pid_t pid = prog_->pid();
  const std::string token = signIn("admin", kAdminPassword);
  // Nothing answers on this port, so the connect fails without a database server being needed; the
  // library has to be loaded before that failure.
  const int closed = testing::freePort();  // nothing listens there
  struct Case {
    std::string dbType, soname, failure;
  };
  const Case cases[] = {
      {"postgres", "libpq.so.5", "Failed to connect"},
      {"mysql", "libmariadb.so.3", "Failed to connect"},
  };
  for (const auto& c : cases) {
    // The library must be absent before its first use. In the second round this also shows that
    // the PostgreSQL connection did not bring in the MariaDB library.
    EXPECT_FALSE(mapsLibrary(pid, c.soname)) << c.soname;
    const std::string id = "db-" + c.dbType;
    const json::Json config{{"dbType", c.dbType}, {"host", "127.0.0.1"}, {"port", std::to_string(closed)},
                            {"user", "u"},         {"password", "p"},     {"dbname", "d"}};
    ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token,
                              json::Json{{"id", id}, {"type", "database"}, {"config", config}}.dump(), api_.csrf())
                  .status,
              201);
    auto connect = signedCall("POST", "/api/v1/targets/" + id + "/connect", token);
    EXPECT_EQ(connect.status, 500) << connect.body;
    EXPECT_EQ(connect.body.rfind(c.failure, 0), 0u) << connect.body;
    // Even a failed connection leaves the library mapped in the process.
    EXPECT_TRUE(mapsLibrary(pid, c.soname)) << c.soname;
  }
  stop();
}

TEST_F(TargetsE2E, ABrowserTargetNavigatesAndLeavesNoBrowserBehind) {
  // The server gives the same page for each request, so the title can be checked without caring
  // about further requests from the browser.
  testing::LoopbackServer pages(testing::LoopbackServer::fixed(200, "<title>Served page</title><p>hi</p>",
                                                               {{"Content-Type", "text/html"}}));
  const std::string tmp = layout_.work() + "/tmp";
  std::filesystem::create_directories(tmp);
  // A temporary folder of its own means that the profile folders found there come from this
  // program, which is what makes their count exact.
  setEnv(env_, "TMPDIR", tmp);
  start();
  std::string token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"b1","type":"browser"})", api_.csrf()).status, 201);
  auto connected = signedCall("POST", "/api/v1/targets/b1/connect", token);
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto profiles = testing::entriesStartingWith(tmp, "browser-profile-");
  // Later checks use the first entry, so there has to be exactly one.
  ASSERT_EQ(profiles.size(), 1u);

  const std::string page = pages.url() + "/start";
  auto nav = signedCall("POST", "/api/v1/targets/b1/execute", token,
                        json::write(json::Json{{"operation", "navigate"}, {"params", {{"url", page}}}}));
  ASSERT_EQ(nav.status, 200) << nav.body;
  EXPECT_EQ(body(nav)["result"], (json::Json{{"success", true}, {"title", "Served page"}, {"url", page}}));
  // The page must have been fetched from the server with the path that was asked for; at(0) throws
  // if no request came.
  EXPECT_EQ(pages.requests().at(0).path, "/start");
  auto st = body(call("GET", "/api/v1/targets/b1/status"));
  EXPECT_EQ(st["type"], "browser");
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["pageCount"], 1);
  EXPECT_EQ(st["pageTitles"], json::Json::array({"Served page"}));
  EXPECT_FALSE(st["browserVersion"].get<std::string>().empty());

  ASSERT_EQ(adminCall("POST", "/api/v1/targets/b1/disconnect").status, 200);
  EXPECT_TRUE(testing::entriesStartingWith(tmp, "browser-profile-").empty());
  // The profile folder's name serves to find the browser's processes, so none may be left that
  // mentions it.
  EXPECT_TRUE(testing::processesNaming(profiles[0]).empty());
  EXPECT_EQ(body(call("GET", "/api/v1/targets/b1/status")).size(), 6u);

  // Stopping the program closes a connected browser and removes its profile folder.
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/b1/connect", token).status, 200);
  // The new connection has a profile folder of its own, so the name has to be read again before it
  // is used to look for processes.
  profiles = testing::entriesStartingWith(tmp, "browser-profile-");
  ASSERT_EQ(profiles.size(), 1u);
  stop();
  EXPECT_TRUE(testing::entriesStartingWith(tmp, "browser-profile-").empty());
  EXPECT_TRUE(testing::processesNaming(profiles[0]).empty());

  // A browser never outlives the program, even one that is killed.
  start();
  // The program was started anew, so the test signs in and defines the target again.
  token = signIn("admin", kAdminPassword);
  ASSERT_EQ(api_.signedCall("POST", "/api/v1/targets", token, R"({"id":"b1","type":"browser"})", api_.csrf()).status, 201);
  ASSERT_EQ(signedCall("POST", "/api/v1/targets/b1/connect", token).status, 200);
  profiles = testing::entriesStartingWith(tmp, "browser-profile-");
  ASSERT_EQ(profiles.size(), 1u);
  // The browser must be seen running before the kill, or finding no process afterwards would prove
  // nothing.
  ASSERT_FALSE(testing::processesNaming(profiles[0]).empty());
  // SIGKILL cannot be caught, so no shutdown code of the program runs and the browser has to end
  // without its help.
  prog_->signal(SIGKILL);
  prog_->waitExit(kWait);
  bool gone = false;
  // The browser may end a little later than the program, so its processes are polled until they
  // are gone or the time is up.
  for (auto until = std::chrono::steady_clock::now() + kWait; !gone && std::chrono::steady_clock::now() < until;) {
    gone = testing::processesNaming(profiles[0]).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the browser outlived the program";
}

}  // namespace
}  // namespace orvane::e2e
