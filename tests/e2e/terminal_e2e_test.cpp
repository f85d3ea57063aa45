// Black-box tests of the terminal routes and the terminal WebSocket against the built
// program: a test plug-in whose terminals are the agent SDK's terminal manager is copied
// into the program's plug-ins folder and activated for a session; its shell is real bash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "api_e2e.h"
#include "platform/text/json.h"
#include "support/process_list.h"
#include "support/ws_probe.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the running program as an outside client would, over HTTP, over WebSocket, and by looking
// at its log and its child processes. SetUp leaves each test with a signed-in administrator in
// token_ and session s1 active, so tests start by creating a terminal. Input goes in by the write
// route or a socket message, and output is gathered piece by piece until an expected text appears
// or ten seconds pass. The order in SetUp matters: plug-in file, program start, sign-in,
// activation, since each step needs the one before.
class TerminalE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    // Written before start() so that the plug-in is already in place when the program comes up.
    // The file name carries the same "term" and "1.0" that the activation below asks for.
    writeFile(layout_.appData() + "/plugins/agent_term_1.0.so",
              readFile(std::string(ZELVIX_FIXTURES) + "/plugin_terminals.so"));
    start();
    token_ = signIn("admin", kAdminPassword);
    auto activated = call("POST", "/api/v1/zid/agents/activate",
                          json::write(json::Json{{"agentId", "term"}, {"version", "1.0"}, {"sessionId", "s1"}}));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a session
    // without an agent.
    ASSERT_EQ(activated.status, 200) << activated.body;
  }

  // A request as the signed-in administrator, or without a token.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      bool signedIn = true) {
    return signedIn ? api_.signedCall(method, path, token_, body) : api_.call(method, path, body);
  }

  // Returns an empty string when the reply has no terminalId. The status check is EXPECT because
  // gtest's ASSERT macros only work in functions returning void, so a caller goes on with that
  // empty id after a failure.
  std::string create(const json::Json& request) {
    auto res = call("POST", "/api/v1/terminal/create", json::write(request));
    EXPECT_EQ(res.status, 200) << res.body;
    return body(res).value("terminalId", "");
  }
  // Reads over HTTP until `needle` comes after `after`.
  std::string readUntil(const std::string& id, const std::string& needle, const std::string& after = "") {
    // Each read is taken as the next piece of output, so the pieces are joined and the whole text
    // is searched again every round; a needle split over two reads is still found.
    std::string got;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto res = call("GET", "/api/v1/terminal/read?sessionId=s1&terminalId=" + id);
      EXPECT_EQ(res.status, 200) << res.body;
      got += body(res).value("data", "");
      // Skips the terminal's echo of the typed command. With after = "echo hi\r\n" and the text
      // "echo hi\r\nhi\r\n", start is 0 and the search begins at 9, so it finds the output and not
      // the "hi" at 5 inside the echo. An empty after is found at 0, which searches everything.
      auto start = got.find(after);
      if (start != std::string::npos && got.find(needle, start + after.size()) != std::string::npos) return got;
      std::this_thread::sleep_for(20ms);
    }
    // A timeout marks the test failed but does not stop it; the caller still gets what was read so
    // far.
    ADD_FAILURE() << "no " << needle << " in " << got;
    return got;
  }
  // The token travels in the query string here, not through signedCall as for the HTTP routes.
  std::string wsTarget(const std::string& id) const {
    return "/api/v1/terminal/ws?sessionId=s1&terminalId=" + id + "&token=" + token_;
  }

  std::string token_;
};

TEST_F(TerminalE2E, RestRoutesRunAShell) {
  auto anonymous = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}", false);
  EXPECT_EQ(anonymous.status, 401);

  auto defaults = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  const std::string id = body(defaults).value("terminalId", "");
  // The whole body is compared, so key order, the closing newline and the default size of 80 by 24
  // are all fixed by this check.
  EXPECT_EQ(defaults.body, "{\"cols\":80,\"rows\":24,\"sessionId\":\"s1\",\"terminalId\":\"" + id + "\"}\n");
  // A missing size and a zero size both fall back to the default, each on its own: rows stays 40
  // while cols 0 becomes 80.
  auto partial = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\",\"rows\":40,\"cols\":0}");
  EXPECT_EQ(body(partial).value("rows", 0), 40);
  EXPECT_EQ(body(partial).value("cols", 0), 80);

  auto written = call("POST", "/api/v1/terminal/write",
                      json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "echo hi\n"}}));
  EXPECT_EQ(written.body, "{\"message\":\"Data written to terminal\",\"status\":\"success\"}\n");
  readUntil(id, "hi\r\n", "echo hi\r\n");

  auto resized = call("POST", "/api/v1/terminal/resize",
                      json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"rows", 30}, {"cols", 100}}));
  EXPECT_EQ(resized.body, "{\"message\":\"Terminal resized successfully\",\"status\":\"success\"}\n");
  // stty asks the shell's own terminal for its size and prints rows before columns, so "30 100"
  // shows that the resize reached the terminal and was not just acknowledged. The echoed command
  // holds no digits and cannot match.
  call("POST", "/api/v1/terminal/write",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "stty size\n"}}));
  readUntil(id, "30 100");

  EXPECT_EQ(call("GET", "/api/v1/terminal/read?sessionId=s1").body, "sessionId and terminalId parameters are required\n");
  EXPECT_EQ(call("POST", "/api/v1/terminal/write", "{bad").body, "Invalid JSON\n");
  auto noAgent = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"nobody\"}");
  EXPECT_EQ(noAgent.status, 500);
  EXPECT_EQ(noAgent.body, "Failed to create terminal: no agent active for session nobody\n");

  // The same body is sent twice: the first close removes the terminal, so the second must report
  // it as not found.
  const std::string closeBody = json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}});
  EXPECT_EQ(call("POST", "/api/v1/terminal/close", closeBody).body,
            "{\"message\":\"Terminal closed successfully\",\"status\":\"success\"}\n");
  auto again = call("POST", "/api/v1/terminal/close", closeBody);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "Failed to close terminal: terminal session not found: " + id + "\n");
}

TEST_F(TerminalE2E, WebSocketStreamsTheShell) {
  const std::string id = create({{"sessionId", "s1"}});

  // Without a token the handshake is refused with 401 although both ids are given. The probes
  // after it carry a token and so get as far as the parameter checks.
  EXPECT_EQ(testing::WebSocketProbe(apiPort_, "/api/v1/terminal/ws?sessionId=s1&terminalId=" + id).status(), 401);
  testing::WebSocketProbe noTerminal(apiPort_, "/api/v1/terminal/ws?sessionId=s1&token=" + token_);
  EXPECT_EQ(noTerminal.status(), 400);
  EXPECT_EQ(noTerminal.refusalBody(), "Missing terminalId parameter\n");
  // With both ids absent, the reply names sessionId, which fixes the order of the two checks.
  testing::WebSocketProbe neither(apiPort_, "/api/v1/terminal/ws?token=" + token_);
  EXPECT_EQ(neither.refusalBody(), "Missing sessionId parameter\n");
  // Token and ids are valid here, so the 403 comes from the foreign Origin alone. The probe below
  // sends the GUI's own origin and is let in.
  EXPECT_EQ(testing::WebSocketProbe(apiPort_, wsTarget(id), {"Origin: https://evil.example"}).status(), 403);

  {
    testing::WebSocketProbe ws(apiPort_, wsTarget(id), {"Origin: http://127.0.0.1:" + std::to_string(guiPort_)});
    ASSERT_EQ(ws.status(), 101) << ws.refusalBody();
    ASSERT_TRUE(ws.sendText("echo hi\n"));
    // A character split across two reads of the shell's output arrives whole.
    ASSERT_TRUE(ws.sendText("printf '\\342\\202'; sleep 0.4; printf '\\254\\n'\n"));
    // The octal bytes 342 202 254 are E2 82 AC, the UTF-8 form of the euro sign, with the pause
    // falling before the last byte. The echoed command shows only the backslash digits, so finding
    // the real bytes means the output has arrived.
    std::string got;
    bool replacement = false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && got.find("\xe2\x82\xac") == std::string::npos;) {
      // The one-second limit lets the loop look at its deadline again; a round without a message
      // is not a failure.
      auto msg = ws.receive(1s);
      if (!msg) continue;
      // EF BF BD is U+FFFD, which would show up if half a character had been converted on its own.
      replacement = replacement || msg->find("\xef\xbf\xbd") != std::string::npos;
      got += *msg;
    }
    auto echoed = got.find("echo hi\r\n");
    ASSERT_NE(echoed, std::string::npos) << got;
    // "echo hi\r\n" is 9 characters long, so the search starts right behind the echo and only the
    // command's output can match.
    EXPECT_NE(got.find("hi\r\n", echoed + 9), std::string::npos) << got;
    EXPECT_NE(got.find("\xe2\x82\xac"), std::string::npos) << got;
    EXPECT_FALSE(replacement) << got;
    ws.close();
  }
  // The terminal outlives the connection.
  call("POST", "/api/v1/terminal/write",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "echo after-$((1+1))\n"}}));
  // The echo still holds the unevaluated $((1+1)), so "after-2" can only come from a shell that
  // ran the line after the socket was closed.
  readUntil(id, "after-2");
}

TEST_F(TerminalE2E, ClosingTheTerminalStopsThePumpButNotTheConnection) {
  const std::string id = create({{"sessionId", "s1"}});
  testing::WebSocketProbe ws(apiPort_, wsTarget(id));
  ASSERT_EQ(ws.status(), 101) << ws.refusalBody();
  // A byte that is no UTF-8 arrives as U+FFFD, the rest unchanged.
  ASSERT_TRUE(ws.sendText("printf 'x\\377y-%s\\n' done\n"));
  std::string got;
  // The command spells the ending as %s, so "y-done" never occurs in its echo and the loop ends
  // only on real output.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && got.find("y-done") == std::string::npos;) {
    if (auto msg = ws.receive(1s)) got += *msg;
  }
  // Octal 377 is the byte FF, which no UTF-8 text contains. The y after \xbd is no hex digit, so
  // the escape ends there; a letter from a to f would be taken into it.
  EXPECT_NE(got.find("x\xef\xbf\xbdy-done\r\n"), std::string::npos) << got;

  auto closed = call("POST", "/api/v1/terminal/close", json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}}));
  ASSERT_EQ(closed.status, 200) << closed.body;
  // Used both to wait for the pump's failure and to count it later, so the two checks look for the
  // same text.
  const std::string readFailed = "Failed to read from terminal: terminal session not found: " + id;
  ASSERT_TRUE(prog_->waitForLine(readFailed, 10s)) << prog_->text();
  // The connection stays open: its input still reaches the (failing) terminal write.
  ASSERT_TRUE(ws.sendText("echo more\n"));
  // A socket message gets no status reply, so the program's log is where the failed write can be
  // seen.
  ASSERT_TRUE(prog_->waitForLine("Failed to write to terminal: terminal session not found: " + id, 10s)) << prog_->text();
  // Several pump rounds later the pump has still failed only once.
  std::this_thread::sleep_for(350ms);
  const auto lines = prog_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(readFailed) != std::string::npos; }), 1)
      << prog_->text();
  ws.close();
  // This line is expected only after the probe's own close, with the normal code 1000.
  EXPECT_TRUE(prog_->waitForLine("Failed to read from WebSocket: websocket: close 1000 (normal)", 10s)) << prog_->text();
}

// A terminal is its creator's: another signed-in user, administrator or not, finds no such
// terminal, over HTTP and over the WebSocket. A user holds at most 32. The shell gets no
// secret of the program, and once it ends it is reaped at once.
TEST_F(TerminalE2E, TerminalsBelongToTheirCreator) {
  // Carol is made an administrator so that the refusals below come from ownership and not from a
  // lesser role. This request also passes the CSRF value, which the terminal calls do without.
  auto created = api_.signedCall("POST", "/api/v1/users", token_,
                                 R"({"username":"carol","email":"carol@example.com","password":"carol-pass-1","role":"admin"})",
                                 api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string carol = signIn("carol", "carol-pass-1");
  ASSERT_FALSE(carol.empty());

  const std::string id = create({{"sessionId", "s1"}});
  const std::string ref = json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}});
  // Carol gets the same wording as for a terminal that was closed, so the reply does not tell her
  // that this one exists.
  const std::string notFound = "terminal session not found: " + id + "\n";
  // Each case is one request sent as Carol, with the exact reply she must get. Close is among
  // them, and the owner's later use of the terminal shows that it had no effect.
  struct Case {
    std::string method, path, body, reply;
  } cases[] = {
      {"POST", "/api/v1/terminal/write",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "echo carol-was-here\n"}}),
       "Failed to write to terminal: " + notFound},
      {"GET", "/api/v1/terminal/read?sessionId=s1&terminalId=" + id, "", "Failed to read from terminal: " + notFound},
      {"POST", "/api/v1/terminal/resize",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"rows", 5}, {"cols", 5}}),
       "Failed to resize terminal: " + notFound},
      {"POST", "/api/v1/terminal/close", ref, "Failed to close terminal: " + notFound},
  };
  for (const auto& c : cases) {
    auto res = api_.signedCall(c.method, c.path, carol, c.body);
    EXPECT_EQ(res.status, 500) << c.path;
    EXPECT_EQ(res.body, c.reply) << c.path;
  }
  // The refusal comes in the handshake, so no connection is opened for her.
  testing::WebSocketProbe stranger(apiPort_, "/api/v1/terminal/ws?sessionId=s1&terminalId=" + id + "&token=" + carol);
  EXPECT_EQ(stranger.status(), 500);
  EXPECT_EQ(stranger.refusalBody(), "Failed to open terminal stream: " + notFound);

  // The owner's terminal is untouched and still answers; its shell holds no secret.
  call("POST", "/api/v1/terminal/write",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "echo shell-pid:$$; tr '\\0' '\\n' < /proc/$$/environ\n"}}));
  // /proc/PID/environ separates its entries with NUL bytes, which tr turns into line ends. TERM
  // appears only in the output, not in the echoed command, so waiting for it means that
  // environment text has arrived.
  const std::string shown = readUntil(id, "TERM=xterm-256color", "shell-pid:");
  EXPECT_EQ(shown.find("carol-was-here"), std::string::npos) << shown;
  // Variable names are searched as well as the secret values themselves, so a value passed under
  // another name is caught too. "_API_KEY=" matches every variable whose name ends that way.
  for (const std::string& secret : std::vector<std::string>{"JWT_SECRET=", "DEFAULT_ADMIN_PASSWORD=", "_API_KEY=", kSecret, kAdminPassword}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
  }
  std::smatch printed;  // the echoed command line shows "$$", the output the number
  ASSERT_TRUE(std::regex_search(shown, printed, std::regex("shell-pid:([0-9]+)"))) << shown;
  // Kept for the check in /proc further down, once this shell has been told to exit.
  const pid_t shell = std::stoi(printed[1].str());

  // At most 32 each: the 33rd is refused with a clear error, Carol still has her own.
  std::vector<std::string> ids = {id};
  while (ids.size() < 32) ids.push_back(create({{"sessionId", "s1"}}));
  // The list already held the first terminal, so the loop made 31 more to reach 32.
  auto beyond = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}");
  EXPECT_EQ(beyond.status, 500);
  EXPECT_EQ(beyond.body, "Failed to create terminal: terminal limit reached: a user holds at most 32 terminals\n");
  // She opens hers in the same session while the owner is at the limit, so the count is kept per
  // user and not per session.
  auto hers = api_.signedCall("POST", "/api/v1/terminal/create", carol, "{\"sessionId\":\"s1\"}");
  EXPECT_EQ(hers.status, 200) << hers.body;

  // A shell that exits is reaped at once: no zombie stays behind for the session's close.
  call("POST", "/api/v1/terminal/write",
       json::write(json::Json{{"sessionId", "s1"}, {"terminalId", id}, {"data", "exit\n"}}));
  bool reaped = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !reaped && std::chrono::steady_clock::now() < until;) {
    // An ended process keeps its /proc entry as a zombie until its parent waits for it, so the
    // entry going away proves reaping and not merely exit.
    reaped = !std::filesystem::exists("/proc/" + std::to_string(shell));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped) << "shell " << shell << " is still in /proc";
  // Closing gives places back.
  EXPECT_EQ(call("POST", "/api/v1/terminal/close", ref).status, 200);
  // The close just before succeeds although the shell has already ended. It takes the owner from
  // 32 to 31, which leaves room for this one.
  EXPECT_EQ(call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}").status, 200);
}

// Deactivating a session ends its terminals: their shells are gone and the owner's places
// are free again for the next session.
TEST_F(TerminalE2E, DeactivationEndsTheSessionsTerminals) {
  std::vector<std::string> ids;
  while (ids.size() < 32) ids.push_back(create({{"sessionId", "s1"}}));
  // The process ids are noted while the shells still run, because they could not be listed
  // afterwards. Requiring exactly 32 keeps the checks below from passing on an empty list.
  const std::vector<pid_t> shells = testing::childrenNamed(prog_->pid(), "bash");
  ASSERT_EQ(shells.size(), 32u);

  auto deactivated = call("POST", "/api/v1/zid/agents/deactivate", R"({"sessionId":"s1"})");
  ASSERT_EQ(deactivated.status, 200) << deactivated.body;
  // The shells were ended and reaped before the answer.
  for (pid_t shell : shells) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shell))) << shell;
  // Looks at the program's children afresh, which also catches a bash that was not among the 32
  // noted ids.
  EXPECT_TRUE(testing::childrenNamed(prog_->pid(), "bash").empty());

  auto again = call("POST", "/api/v1/zid/agents/activate",
                    json::write(json::Json{{"agentId", "term"}, {"version", "1.0"}, {"sessionId", "s1"}}));
  ASSERT_EQ(again.status, 200) << again.body;
  // The session has the same name again, yet an id from before the deactivation must stay unknown
  // in it.
  EXPECT_EQ(call("GET", "/api/v1/terminal/read?sessionId=s1&terminalId=" + ids[0]).body,
            "Failed to read from terminal: terminal session not found: " + ids[0] + "\n");
  // All 32 places are the owner's again.
  for (int i = 0; i < 32; ++i) {
    auto res = call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}");
    ASSERT_EQ(res.status, 200) << i << ": " << res.body;
  }
  // One more is refused, so the limit is back at exactly 32 and has not grown with the new
  // activation.
  EXPECT_EQ(call("POST", "/api/v1/terminal/create", "{\"sessionId\":\"s1\"}").status, 500);
  // The count is still 32 after the refusal, so the refused request left no shell behind.
  EXPECT_EQ(testing::childrenNamed(prog_->pid(), "bash").size(), 32u);
}

}  // namespace
}  // namespace orvane::e2e
