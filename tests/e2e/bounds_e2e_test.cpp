// Black-box tests of what the program holds back and how far it lets itself be pushed: the
// environment its children see, the WebSocket places, the request-body limit, and the end
// of the program when its API port cannot be had.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api_e2e.h"
#include "platform/text/json.h"
#include "support/http_probe.h"
#include "support/loopback_socket.h"
#include "support/mcp_readme_fixture.h"
#include "support/raw_websocket.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// The program's own secrets, as the tests give them.
const std::vector<std::pair<std::string, std::string>> kProgramSecrets = {
    {"JWT_SECRET", kSecret},
    {"DEFAULT_ADMIN_PASSWORD", kAdminPassword},
    {"AGENT_API_KEY", "e2e-agent-api-key-0123456789"},
    {"CEREBRAS_API_KEY", "e2e-cerebras-key-0123456789abcdef"},
    {"GEMINI_API_KEY", "e2e-gemini-key-0123456789abcdef"},
    {"DEEPSEEK_API_KEY", "e2e-deepseek-key-0123456789abcdef"},
    {"OPENAI_API_KEY", "e2e-openai-key-0123456789abcdef"},
};

// Shell lines that copy the script's own /proc/<pid>/environ into `file`, one entry a line.
std::string dumpEnviron(const std::string& file) {
  return "tr '\\0' '\\n' < /proc/$$/environ > '" + file + ".part' && mv '" + file + ".part' '" + file + "'\n";
}

void writeScript(const std::string& path, const std::string& text) {
  writeFile(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 20s) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The entries of a dumped environment that give away a secret; empty when none does.
std::vector<std::string> secretsIn(const std::string& environ) {
  std::vector<std::string> found;
  for (const auto& [name, value] : kProgramSecrets) {
    if (environ.find(name + "=") != std::string::npos || environ.find(value) != std::string::npos) found.push_back(name);
  }
  return found;
}

class BoundsE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    for (const auto& [name, value] : kProgramSecrets) setEnv(env_, name, value);
    setEnv(env_, "BRAVE_API_KEY", "the-users-own-brave-key");
    setEnv(env_, "ORVANE_E2E_EXPORTED", "exported-by-the-user");
  }
  std::string token_;
};

// The browser opener, the development server's npm and an MCP server each dump their own
// /proc/<pid>/environ: none holds a secret of the program; the MCP server has the user's
// variables, a key of another service among them.
TEST_F(BoundsE2E, ChildrenSeeNoSecretOfTheProgram) {
  const std::string browserEnv = layout_.root() + "/xdg-open.environ";
  const std::string npmEnv = layout_.root() + "/npm.environ";
  const std::string mcpEnv = layout_.root() + "/mcp.environ";
  testing::LoopbackServer readme{testing::LoopbackServer::fixed(200, testing::kMCPReadme)};
  layout_.useFakeBrowser(env_);
  layout_.useFakeDevServer(env_);
  writeScript(layout_.fakeBin() + "/xdg-open", "#!/bin/sh\n" + dumpEnviron(browserEnv));
  writeScript(layout_.fakeBin() + "/npm", "#!/bin/sh\n" + dumpEnviron(npmEnv) +
                                              "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  writeScript(layout_.fakeBin() + "/npx", "#!/bin/sh\nif [ \"$1\" = \"-y\" ]; then echo \"usage: $2\"; exit 0; fi\n" +
                                              dumpEnviron(mcpEnv) + "exec cat\n");
  setEnv(env_, "ORVANE_MCP_README_URL", readme.url() + "/README.md");
  // Development mode: the GUI comes from npm's development server, and a browser is opened.
  prog_ = layout_.start({}, env_);
  ASSERT_TRUE(prog_);
  ASSERT_TRUE(waitListening(apiPort_, kWait)) << prog_->text();
  token_ = signIn("admin", kAdminPassword);

  ASSERT_EQ(signedCall("POST", "/api/v1/mcp/servers/memory/install", token_).status, 200);
  ASSERT_TRUE(eventually([&] {
    return body(call("GET", "/api/v1/mcp/servers/memory/status"))["status"].value("status", "") == "installed";
  })) << call("GET", "/api/v1/mcp/servers/memory/status").body;
  auto started = signedCall("POST", "/api/v1/mcp/servers/memory/start", token_, R"({"GREETING":"hi"})");
  ASSERT_EQ(started.status, 200) << started.body;

  for (const auto& [who, file] : std::vector<std::pair<std::string, std::string>>{
           {"xdg-open", browserEnv}, {"npm", npmEnv}, {"MCP server", mcpEnv}}) {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); })) << who << "\n" << prog_->text();
    const std::string environ = readFile(file);
    EXPECT_EQ(secretsIn(environ), std::vector<std::string>{}) << who << ":\n" << environ;
    EXPECT_NE(environ.find("ORVANE_E2E_EXPORTED=exported-by-the-user\n"), std::string::npos) << who;
  }
  const std::string server = readFile(mcpEnv);
  EXPECT_NE(server.find("BRAVE_API_KEY=the-users-own-brave-key\n"), std::string::npos) << server;
  EXPECT_NE(server.find("GREETING=hi\n"), std::string::npos) << server;
  // A name that would set a loader or interpreter setting is refused.
  auto injected = signedCall("POST", "/api/v1/mcp/servers/memory/start", token_, R"({"NODE_OPTIONS=--require":"/tmp/evil.js"})");
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.body, "environment variable not allowed: NODE_OPTIONS=--require\n");
}

// The 10 MiB limit counts the bytes of the body as they come, in chunks too.
TEST_F(BoundsE2E, AChunkedBodyBeyondTheLimitIsRefused) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  auto send = [&](const std::string& name, size_t size) {
    testing::HttpProbe probe(apiPort_, 30s);
    std::string request = "POST /api/v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n";
    for (const auto& [name, value] : api_.csrf()) request += name + ": " + value + "\r\n";
    request += "\r\n";
    EXPECT_TRUE(probe.send(request));
    const std::string chunk(1 << 20, 'x');
    std::string head = "{\"name\":\"" + name + "\",\"type\":\"standard\",\"config\":\"{}\",\"description\":\"";
    size_t sent = 0;
    auto piece = [&](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return probe.send(std::string(size) + data + "\r\n");
    };
    EXPECT_TRUE(piece(head));
    sent += head.size();
    while (sent + chunk.size() + 2 <= size) {
      if (!piece(chunk)) break;
      sent += chunk.size();
    }
    EXPECT_TRUE(piece(std::string(size - sent - 2, 'y') + "\"}"));
    EXPECT_TRUE(probe.send("0\r\n\r\n"));
    return probe.readReply();
  };
  auto over = send("big", 11u << 20);
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.body, "Invalid request\n");
  // Below the limit the same chunked request makes its agent.
  auto under = send("small", 2u << 20);
  EXPECT_EQ(under.status, 201) << under.body.substr(0, 300);
  stop();
}

// 2,000 idle WebSockets on the status channel (no sign-in needed) fill the WebSocket places
// and are refused beyond them; plain requests go on being answered all the while.
TEST_F(BoundsE2E, IdleWebSocketsDoNotLockTheApiOut) {
  start();
  const std::vector<std::string> origin = {"Origin: file://"};  // the desktop shell's page
  std::vector<std::unique_ptr<testing::RawWebSocket>> held;
  int accepted = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto ws = std::make_unique<testing::RawWebSocket>(apiPort_);
    // Each from an address of its own, so that the rate limit has no part in it.
    std::vector<std::string> headers = origin;
    headers.push_back("X-Forwarded-For: 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    auto reply = ws->handshake("/api/v1/ws", headers);
    if (reply.status == 101) {
      ++accepted;
      held.push_back(std::move(ws));
    } else {
      ++refused;
      EXPECT_EQ(reply.status, 503) << i << " " << reply.body;
      if (reply.status != 503) {
        ADD_FAILURE() << "accepted " << accepted << " then " << reply.status << " " << reply.body;
        break;
      }
    }
    if (i % 200 == 0) {
      EXPECT_EQ(call("GET", "/api/v1/health").status, 200) << i;
    }
  }
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(refused, 1744);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("GET", "/api/v1/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  held.clear();
  stop();
}

// The resident memory of a process, in bytes (-1 when it cannot be read).
long residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = -1;
  if (!(statm >> size >> resident)) return -1;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Status-channel clients that ask for pongs and never read them are closed (1008) once their
// unread answers pass what a reader that keeps up leaves behind, and the program's memory
// stays bounded meanwhile; a client that reads goes on being answered.
TEST_F(BoundsE2E, StatusClientsThatNeverReadAreClosedAndMemoryStaysBounded) {
  start();
  constexpr int kClients = 4;
  constexpr int kRounds = 200;
  constexpr int kPingsPerRound = 500;  // 100,000 pings each: 7 MB of pongs if all were kept
  std::string batch;
  for (int i = 0; i < kPingsPerRound; ++i) batch += testing::RawWebSocket::frame(testing::RawWebSocket::kText, R"({"type":"ping"})");

  std::vector<std::unique_ptr<testing::RawWebSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    // A small receive buffer: what the client leaves unread stays with the program. Small
    // segments: with loopback's 55 KB ones, the kernel now and then dropped one connection's
    // segments over and over, and its pings stalled in retries that back off for minutes;
    // 4 KB segments made that about ten times rarer, and a send that still stalls fails at
    // the time-out.
    clients.push_back(std::make_unique<testing::RawWebSocket>(apiPort_, 10s, 4096, 4096));
    ASSERT_EQ(clients.back()->handshake("/api/v1/ws", {"Origin: file://"}).status, 101);
  }
  const long before = residentBytes(prog_->pid());
  ASSERT_GT(before, 0);
  long peak = before;
  std::vector<bool> dropped(kClients, false);  // the program let go of it while it was sending
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      if (!dropped[i] && !clients[i]->send(batch)) dropped[i] = true;
    }
    peak = std::max(peak, residentBytes(prog_->pid()));
  }
  // Each client's pings are behind the program once it has logged the subscription sent after
  // them, or has given up on the client.
  for (int i = 0; i < kClients; ++i) {
    if (!dropped[i]) dropped[i] = !clients[i]->sendFrame(testing::RawWebSocket::kText, R"({"type":"subscribe"})");
  }
  auto handled = [&] {
    int n = 0;
    for (const auto& line : prog_->lines()) {
      n += line.find("WebSocket subscription request") != std::string::npos ||
           line.find("Failed to send pong: websocket: send queue full") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] {
    peak = std::max(peak, residentBytes(prog_->pid()));
    return handled() >= kClients;
  }, 60s)) << handled();
  peak = std::max(peak, residentBytes(prog_->pid()));
  EXPECT_LT(peak - before, 16L << 20) << "resident memory went from " << before << " to " << peak;

  // Reading now (all at once), each client finds fewer pongs than it asked for, then the
  // close frame, unless the program dropped the connection first (its write time-out).
  struct Seen {
    bool ended = false;
    int pongs = 0;
    testing::RawWebSocket::Frame last;
  };
  std::vector<Seen> seen(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    if (dropped[i]) continue;
    readers.emplace_back([&, i] {
      auto& ws = *clients[i];
      while ((seen[i].last = ws.readFrame()).opcode == testing::RawWebSocket::kText ||
             seen[i].last.opcode == testing::RawWebSocket::kPing) {
        seen[i].pongs += seen[i].last.opcode == testing::RawWebSocket::kText;
      }
      if (seen[i].last.opcode == testing::RawWebSocket::kClose) ws.sendClose(1000);
      seen[i].ended = ws.waitClosed(5s);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kClients; ++i) {
    if (dropped[i]) continue;
    EXPECT_TRUE(seen[i].ended) << i;
    if (seen[i].last.opcode != -1) {
      EXPECT_EQ(seen[i].last.opcode, testing::RawWebSocket::kClose) << i;
      EXPECT_EQ(seen[i].last.closeCode(), 1008) << i;
    }
    EXPECT_LT(seen[i].pongs, kRounds * kPingsPerRound) << i;
  }
  EXPECT_TRUE(prog_->waitForLine("Failed to send pong: websocket: send queue full", kWait));

  testing::RawWebSocket reader(apiPort_);
  ASSERT_EQ(reader.handshake("/api/v1/ws", {"Origin: file://"}).status, 101);
  EXPECT_EQ(reader.readFrame().opcode, testing::RawWebSocket::kText);  // the greeting
  ASSERT_TRUE(reader.sendFrame(testing::RawWebSocket::kText, R"({"type":"ping"})"));
  auto pong = reader.readFrame();
  EXPECT_NE(pong.payload.find(R"("type":"pong")"), std::string::npos) << pong.payload;
  stop();
}

// An API port that another program holds ends the program, with status 1, after its line.
TEST_F(BoundsE2E, ATakenApiPortEndsTheProgram) {
  const int taken = testing::bindLoopback(apiPort_);
  ASSERT_GE(taken, 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  prog_ = layout_.start({"-production"}, env_);
  ASSERT_TRUE(prog_);
  auto status = prog_->waitExit(kWait);
  ::close(taken);
  EXPECT_TRUE(exitedWith(status, 1)) << (status ? *status : -1) << "\n" << prog_->text();
  const auto lines = prog_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("API server error: listen tcp 127.0.0.1:" + std::to_string(apiPort_) +
                              ": bind: address already in use"),
            std::string::npos)
      << prog_->text();
}

}  // namespace
}  // namespace orvane::e2e
