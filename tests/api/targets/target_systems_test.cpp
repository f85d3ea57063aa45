/*
 * Tests the connection layer below the target service against real processes on Linux. Parameter
 * readers and the factory come first, then system and application connections, which run shell
 * commands and programs, and last the security wrapper around a connection. A connection must be
 * connected before it executes. A wrapped call is judged by the session's grants and by the
 * security level before it reaches the inner connection, and the sessions live in a manager that
 * wrapper and test share. Process tests poll with a time limit, because exits and reaping happen
 * asynchronously.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/targets/connection.h"
#include "api/targets/security.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace orvane::api::targets {
namespace {

// A null config stands for a target without settings.
std::shared_ptr<const TargetSystem> record(const std::string& type, json::Json config = nullptr) {
  auto t = std::make_shared<TargetSystem>();
  t->id = "t1";
  t->type = type;
  t->config = std::move(config);
  return t;
}

// Returns a connection that is ready for Execute. It uses EXPECT because gtest's ASSERT macros
// need a function that returns void.
std::shared_ptr<TargetSystemConnection> connected(const std::string& type, json::Json config = nullptr) {
  auto c = createConnection(record(type, std::move(config)));
  EXPECT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE((*c)->Connect(Context::background()));
  return *c;
}

TEST(TargetParamsTest, ReadersTakeOnlyTheirKind) {
  // One value of each kind, with numbers and booleans also given as text to show that nothing is
  // converted.
  const json::Json p = json::Json::parse(R"({"s":"","n":30.7,"neg":-2.9,"ns":"30","b":true,"bs":"false","z":null})");
  // An empty string that is present is a value, so the default does not replace it.
  EXPECT_EQ(getStringParam(p, "s", "d"), "");
  EXPECT_EQ(getStringParam(p, "n", "d"), "d");
  EXPECT_EQ(getStringParam(nullptr, "s", "d"), "d");
  // Fractions are cut toward zero: 30.7 gives 30 and -2.9 gives -2. The text "30" gives the
  // default 7.
  EXPECT_EQ(getIntParam(p, "n", 7), 30);
  EXPECT_EQ(getIntParam(p, "neg", 7), -2);
  EXPECT_EQ(getIntParam(p, "ns", 7), 7);
  EXPECT_EQ(getIntParam(p, "z", 7), 7);
  EXPECT_EQ(getIntParam(json::Json{{"i", 5}}, "i", 7), 5);
  EXPECT_TRUE(getBoolParam(p, "b", false));
  // Asked with both defaults, the text "false" returns the default each time, so it is not read as
  // a boolean.
  EXPECT_TRUE(getBoolParam(p, "bs", true));
  EXPECT_FALSE(getBoolParam(p, "bs", false));
  EXPECT_EQ(getStringFromConfig(json::Json{{"appName", "sh"}}, "appName", ""), "sh");
}

TEST(TargetFactoryTest, KindsByExactType) {
  for (const char* type : {"system", "application", "network", "mobile", "filesystem"}) {
    auto c = createConnection(record(type));
    ASSERT_TRUE(c.ok()) << type;
    EXPECT_EQ((*c)->GetType(), type);
    EXPECT_FALSE((*c)->IsConnected());
  }
  // Type names are matched with their letter case, and an empty type is refused like an unknown
  // one.
  for (const char* type : {"System", "printer", ""}) {
    auto c = createConnection(record(type));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), std::string("unsupported target type: ") + type);
  }
}

TEST(SystemConnectionTest, CommandsAndTheirResults) {
  auto conn = createConnection(record("system"));
  ASSERT_TRUE(conn.ok());
  auto before = (*conn)->Execute(Context::background(), "execute_command", {{"command", "echo hi"}});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "system not connected");
  EXPECT_FALSE((*conn)->Disconnect(Context::background()));  // never connected: fine

  auto c = connected("system");
  auto hi = c->Execute(Context::background(), "execute_command", {{"command", "echo hi"}});
  ASSERT_TRUE(hi.ok());
  // Comparing the whole object also rules out extra fields. The text "<nil>" marks the absence of
  // an error.
  EXPECT_EQ(*hi, (json::Json{{"success", true}, {"command", "echo hi"}, {"output", "hi\n"}, {"exitCode", 0}, {"error", "<nil>"}}));
  // A non-zero exit is still an answer, with success false and the exit code. What went to stderr
  // does not appear in the output.
  auto three = c->Execute(Context::background(), "execute_command", {{"command", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, (json::Json{{"success", false}, {"command", "echo out; echo err >&2; exit 3"}, {"output", "out\n"},
                                {"exitCode", 3}, {"error", "exit status 3"}}));
  // A wrong kind, a missing value and an empty string are treated alike.
  for (const json::Json& params : {json::Json{{"command", 5}}, json::Json::object(), json::Json{{"command", ""}}}) {
    auto r = c->Execute(Context::background(), "execute_command", params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "command parameter is required");
  }
  for (const char* op : {"list_processes", "get_disk_info", "nope"}) {
    auto r = c->Execute(Context::background(), op, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("unsupported operation: ") + op);
  }
  auto st = c->GetStatus();
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["type"], "system");
  EXPECT_EQ(st["os"], "linux");
  EXPECT_TRUE(st["uptime"].is_string());
  auto info = c->Execute(Context::background(), "get_system_info", nullptr);
  ASSERT_TRUE(info.ok());
  // The reported directory is that of the running process, here the test itself.
  EXPECT_EQ((*info)["workingDir"], std::filesystem::current_path().string());
  EXPECT_GE((*info)["numCPU"].get<int>(), 1);
  EXPECT_GE((*info)["taskCount"].get<int>(), 1);
}

// A command's output is kept up to 32 MiB a stream; one that prints more is ended, and the
// answer names the limit and keeps what came before it.
TEST(SystemConnectionTest, OutputBeyondTheLimitIsNamedAndKept) {
  // 32 * 1024 * 1024 bytes; the error texts below spell out the same number.
  constexpr size_t kLimit = 33554432;
  auto c = connected("system");
  struct Case {
    std::string command;
    size_t size;
    std::string error;
    int exitCode;
    std::string head;  // what the output starts with
  };
  // Exactly 33554432 bytes still pass with exit code 0, so the limit is inclusive. Going over it
  // ends the command with exit code -1 and keeps the first 33554432 bytes. The last case overflows
  // stderr alone, so the error appears while the output is empty. The head of zero bytes is built
  // by count, since a plain literal would end at its first zero.
  const std::vector<Case> cases = {
      {"echo first; exec yes", kLimit, "output exceeds the limit of 33554432 bytes", -1, "first\ny\ny\n"},
      {"head -c 33554432 /dev/zero", kLimit, "<nil>", 0, std::string(4, '\0')},
      {"exec yes >&2", 0, "output exceeds the limit of 33554432 bytes", -1, ""},
  };
  for (const auto& tc : cases) {
    auto r = c->Execute(Context::background(), "execute_command", {{"command", tc.command}});
    ASSERT_TRUE(r.ok()) << tc.command << ": " << r.error().message();
    // A reference avoids copying up to 32 MiB out of the answer.
    const std::string& output = (*r)["output"].get_ref<const std::string&>();
    EXPECT_EQ(output.size(), tc.size) << tc.command;
    EXPECT_EQ(output.substr(0, tc.head.size()), tc.head) << tc.command;
    EXPECT_EQ((*r)["error"], tc.error) << tc.command;
    EXPECT_EQ((*r)["exitCode"], tc.exitCode) << tc.command;
    EXPECT_EQ((*r)["success"], tc.exitCode == 0) << tc.command;
  }

  auto app = connected("application", {{"appName", "sh"}});
  // send_command turns the overflow into a failed call and returns no partial output, unlike
  // execute_command.
  auto sent = app->Execute(Context::background(), "send_command", {{"command", "exec yes"}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "command failed: output exceeds the limit of 33554432 bytes");
}

TEST(SystemConnectionTest, CancelledCommandKillsItsGroup) {
  auto c = connected("system");
  // The process id in the name keeps test runs at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("orvane-target-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pidFile = (dir / "pid").string();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture gives the thread its own copy of cancel; a structured binding could not be
  // captured directly before C++20.
  std::thread canceller([&, cancel = cancel] {
    // The shell makes the file before it writes the number: wait for the whole line.
    auto written = [&] {
      std::ifstream in(pidFile);
      std::string line;
      // getline that stops at the end of the file instead of a newline sets eof, so good() is true
      // only once the newline is there.
      return std::getline(in, line) && !line.empty() && in.good();
    };
    // Waits at most 500 * 10 ms = 5 s and then cancels anyway, well before the 30 s sleep would
    // end.
    for (int i = 0; i < 500 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  // The shell starts sleep in the background, records its pid through $! and stays in wait, so
  // both processes are alive when the cancel comes.
  auto r = c->Execute(ctx, "execute_command", {{"command", "sleep 30 & echo $! > " + pidFile + "; wait"}});
  // Join before the first ASSERT: an early return with a joinable thread would end the whole
  // program.
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["success"], false);
  // Cancelling produces an answer with exit code -1, not a failed call.
  EXPECT_EQ((*r)["exitCode"], -1);
  std::ifstream in(pidFile);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleep child was in the shell's group and is gone (or a zombie about to be reaped by init).
  bool gone = false;
  // Signal delivery and reaping take a moment, so the state is polled for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, comm, state;
    // The stat file begins with pid, name and state. A failed read means the process has gone, and
    // Z means it is dead but not yet reaped.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(dir);
}

TEST(SystemConnectionTest, EnvironmentLeavesOutSecretLookingNames) {
  auto c = connected("system");
  auto env = c->Execute(Context::background(), "get_environment", nullptr);
  ASSERT_TRUE(env.ok());
  for (auto& [name, value] : (*env)["environment"].items()) {
    std::string lower = name;
    // tolower is undefined for negative char values, hence the cast to unsigned char.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* w : {"key", "secret", "token", "password", "passwd", "credential"}) {
      EXPECT_EQ(lower.find(w), std::string::npos) << name;
    }
  }
  EXPECT_EQ((*env)["count"], (*env)["environment"].size());
  // Without this, an empty environment would pass the loop above.
  EXPECT_TRUE((*env)["environment"].contains("PATH"));
}

TEST(ApplicationConnectionTest, ConnectTestAndOperations) {
  // Creating the connection does not look for the program; Connect does, so a missing one shows up
  // there.
  auto missing = createConnection(record("application", {{"appName", "no-such-program-xyz"}}));
  ASSERT_TRUE(missing.ok());
  auto err = (*missing)->Connect(Context::background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "application not found: no-such-program-xyz");
  EXPECT_FALSE((*missing)->IsConnected());

  auto c = connected("application", {{"appName", "sh"}});
  auto info = c->Execute(Context::background(), "get_app_info", {{"app", "sh"}});
  ASSERT_TRUE(info.ok());
  // The reported path has to agree with the project's own PATH search.
  EXPECT_EQ((*info)["path"], *lookPath("sh"));
  auto none = c->Execute(Context::background(), "get_app_info", {{"app", "no-such-program-xyz"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "app not found: exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto out = c->Execute(Context::background(), "send_command", {{"command", "echo hi"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (json::Json{{"success", true}, {"command", "echo hi"}, {"output", "hi\n"}}));
  // Unlike execute_command, send_command makes a non-zero exit a failed call, and its successful
  // answer carries no exit code.
  auto fail = c->Execute(Context::background(), "send_command", {{"command", "exit 1"}});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "command failed: exit status 1");
  auto bad = c->Execute(Context::background(), "launch_app", {{"app", "no-such-program-xyz"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to launch app: exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto kill = c->Execute(Context::background(), "kill_process", nullptr);
  ASSERT_FALSE(kill.ok());
  EXPECT_EQ(kill.error().message(), "unsupported operation: kill_process");
}

TEST(ApplicationConnectionTest, LaunchedProgramOutlivesTheAnswerAndIsReaped) {
  // No appName is configured, and connecting still succeeds; the program is named per launch.
  auto c = connected("application");
  auto r = c->Execute(Context::background(), "launch_app", {{"app", "true"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const pid_t pid = (*r)["pid"].get<int>();
  ASSERT_GT(pid, 0);
  // The program ends by itself and the connection reaps it: no zombie stays behind.
  bool reaped = false;
  for (int i = 0; i < 300 && !reaped; ++i) {
    // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts as
    // existing, so a failure here shows that it was reaped.
    reaped = ::kill(pid, 0) != 0;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

// A program still running when its connection goes runs on, never signalled, and the
// connection's reaper thread ends with the connection.
TEST(ApplicationConnectionTest, LaunchedProgramRunsOnWhenTheConnectionGoes) {
  orvane::testing::TempDir dir;
  const std::string script = dir.path() + "/long-app";
  {
    std::ofstream out(script);
    // exec lets sleep take over the shell's pid, so the pid in the answer is that of the
    // long-running program.
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Taken before the connection exists, as the baseline that the thread count has to return to.
  const size_t before = orvane::testing::threadCount();
  pid_t pid = -1;
  {
    // Declared in an inner block so that the connection is destroyed at its end while the program
    // still runs.
    auto c = connected("application");
    auto r = c->Execute(Context::background(), "launch_app", {{"app", script}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    pid = (*r)["pid"].get<int>();
    EXPECT_EQ(orvane::testing::threadsNamed("app-reaper"), 1u);
    // Disconnecting does not stop the launched program either.
    EXPECT_FALSE(c->Disconnect(Context::background()));
  }
  // Gives the reaper thread up to 5 s to end, although its program would sleep for 30 s.
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, std::chrono::seconds(5)), before);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running
  ::kill(pid, SIGKILL);
  int st = 0;
  // waitpid succeeds only for a child that nobody has collected, so the test can still take over
  // the program and clean it up.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);  // ended by this kill, nothing earlier
}

TEST(ConnectionSecurityTest, ContextsValidateCheckAndRevoke) {
  auto m = NewConnectionSecurityManager();
  auto a = m->CreateSecurityContext(3, std::vector<std::string>{"read"}, json::Json::object());
  // This session is created without any grants, to compare with the one that may read.
  auto b = m->CreateSecurityContext(3, std::nullopt, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  // 64 lowercase hex characters encode 32 bytes.
  EXPECT_EQ(a->sessionId.size(), 64u);
  EXPECT_EQ(a->sessionId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->sessionId, b->sessionId);
  EXPECT_EQ(a->expiresAt.since(a->createdAt), std::chrono::hours(24));
  EXPECT_FALSE(m->CheckPermission(a->sessionId, "read"));
  // Grants are compared with their letter case: "read" does not cover "Read".
  EXPECT_EQ(m->CheckPermission(a->sessionId, "Read").message(), "permission denied: Read");
  // No grant list means no permission, not full access.
  EXPECT_EQ(m->CheckPermission(b->sessionId, "read").message(), "permission denied: read");
  m->RevokeSession(a->sessionId);
  // Revoking an unknown session is harmless.
  m->RevokeSession("nothing");
  // A revoked session gives the error of an invalid session ID.
  EXPECT_EQ(m->ValidateSecurityContext(a->sessionId).error().message(), "invalid session ID");
}

// The wrapper's decisions around a connected system connection, per level and grant.
TEST(ConnectionSecurityTest, WrapperDecisionsPerLevel) {
  auto m = NewConnectionSecurityManager();
  auto admin = m->CreateSecurityContext(1, std::vector<std::string>{"admin"}, nullptr)->sessionId;
  auto reader = m->CreateSecurityContext(1, std::vector<std::string>{"read"}, nullptr)->sessionId;
  // 10 * 1024 * 1024 bytes, exactly the accepted size; the case with one more byte is refused.
  const std::string big(10485760, 'x');
  struct Case {
    std::string level, session, op;
    json::Json params;
    std::string error;  // empty: reaches the connection
  };
  // An "unsupported operation" error means that the wrapper let the call through and the system
  // connection refused it. At "standard", commands and paths are matched as text: SUDO is caught
  // in capitals, cat result.txt is blocked too, and /etcetera/notes is denied while the relative
  // etc/hosts passes. "high" refuses writing and executing even to an admin, and a level with
  // other letter case is unknown. A session without the grant, or one that does not exist, gets
  // "operation not allowed".
  const std::vector<Case> cases = {
      {"none", admin, "execute_command", {{"command", "sudo ls"}}, ""},
      {"basic", admin, "execute_command", {{"command", "rm -rf /nothing-here-xyz"}}, ""},
      {"basic", admin, "write_file", {{"data", big}}, "unsupported operation: write_file"},
      {"basic", admin, "write_file", {{"data", big + "x"}}, "security constraint violation: file size exceeds limit"},
      {"standard", admin, "execute_command", {{"command", "rm -rf /x"}}, "security constraint violation: dangerous command blocked"},
      {"standard", admin, "execute_command", {{"command", "SUDO ls"}}, "security constraint violation: dangerous command blocked"},
      {"standard", admin, "execute_command", {{"command", "cat result.txt"}}, "security constraint violation: dangerous command blocked"},
      {"standard", admin, "execute_command", {{"command", "ls -la"}}, ""},
      {"standard", admin, "execute_command", {{"command", 5}}, "command parameter is required"},
      {"standard", admin, "read_file", {{"path", "/etc/hosts"}}, "security constraint violation: path access denied"},
      {"standard", admin, "read_file", {{"path", "/etcetera/notes"}}, "security constraint violation: path access denied"},
      {"standard", admin, "write_file", {{"path", "a/../b"}}, "security constraint violation: path access denied"},
      {"standard", admin, "read_file", {{"path", "/sys/x"}}, "security constraint violation: path access denied"},
      {"standard", admin, "read_file", {{"path", "etc/hosts"}}, "unsupported operation: read_file"},
      {"high", admin, "write_file", {{"path", "x"}}, "security constraint violation: write operations disabled in high security mode"},
      {"high", admin, "execute_command", {{"command", "ls"}}, "security constraint violation: write operations disabled in high security mode"},
      {"high", admin, "get_system_info", nullptr, ""},
      {"High", admin, "get_system_info", nullptr, "security constraint violation: unknown security level: High"},
      {"none", reader, "get_system_info", nullptr, ""},
      {"none", reader, "execute_command", {{"command", "ls"}}, "operation not allowed: execute_command"},
      {"none", reader, "list_processes", nullptr, "operation not allowed: list_processes"},
      {"none", "no-such-session", "get_system_info", nullptr, "operation not allowed: get_system_info"},
  };
  for (const auto& tc : cases) {
    // Each case wraps a fresh connection that is already connected, so the wrapper's own Connect
    // plays no part here.
    auto w = NewSecureTargetSystemConnection(connected("system"), m, tc.session, tc.level);
    auto r = w->Execute(Context::background(), tc.op, tc.params);
    // The parameters are cut to 60 characters because two cases carry about 10 MiB of data.
    SCOPED_TRACE(tc.level + " " + tc.op + " " + tc.params.dump().substr(0, 60));
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST(ConnectionSecurityTest, WrapperConnectCapabilitiesAndStatus) {
  auto m = NewConnectionSecurityManager();
  auto admin = m->CreateSecurityContext(9, std::vector<std::string>{"admin"}, nullptr)->sessionId;
  auto reader = m->CreateSecurityContext(9, std::vector<std::string>{"read"}, nullptr)->sessionId;
  // Both wrappers below share this one connection, which starts unconnected, so their differences
  // come from the sessions.
  auto inner = createConnection(record("system"));
  auto denied = NewSecureTargetSystemConnection(*inner, m, reader, "basic");
  // Connecting through the wrapper needs the execute grant, which a reader lacks.
  EXPECT_EQ(denied->Connect(Context::background()).message(), "connection denied: permission denied: execute");
  // The capabilities are filtered by grant: the reader sees two, where the admin sees six of the
  // same connection.
  EXPECT_EQ(denied->GetCapabilities(), (std::vector<std::string>{"get_system_info", "get_environment"}));
  auto w = NewSecureTargetSystemConnection(*inner, m, admin, "basic");
  EXPECT_FALSE(w->Connect(Context::background()));
  EXPECT_TRUE(w->IsConnected());
  EXPECT_EQ(w->GetCapabilities().size(), 6u);
  auto st = w->GetStatus();
  EXPECT_EQ(st["securityLevel"], "basic");
  EXPECT_EQ(st["sessionID"], admin);
  EXPECT_EQ(st["securityContext"]["userID"], 9);
  // The reader's session is still valid, yet its status leaves the security context out; the
  // admin's status includes it.
  EXPECT_FALSE(denied->GetStatus().contains("securityContext"));
  // Revoking takes effect on a wrapper already in use: it asks the manager again on later calls,
  // so the capabilities become empty and the context leaves the status.
  m->RevokeSession(admin);
  EXPECT_TRUE(w->GetCapabilities().empty());
  EXPECT_FALSE(w->GetStatus().contains("securityContext"));
}

}  // namespace
}  // namespace orvane::api::targets
