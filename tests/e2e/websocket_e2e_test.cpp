// Black-box tests of the status channel and the desktop shell's channel against a copy of
// the built program, outside and inside desktop mode.
#include <gtest/gtest.h>

#include "api_e2e.h"
#include "platform/core/time.h"
#include "support/ws_probe.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

class WebSocketE2E : public ApiE2E {
 protected:
  // A channel from a client address of its own, with the given extra headers.
  std::unique_ptr<testing::WebSocketProbe> open(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back("X-Forwarded-For: 203.0.113." + std::to_string(++clients_));
    return std::make_unique<testing::WebSocketProbe>(apiPort_, path, headers);
  }
  static json::Json message(testing::WebSocketProbe& ws) {
    auto msg = ws.receive(10s);
    EXPECT_TRUE(msg.has_value());
    return msg ? json::parse(*msg).valueOr(json::Json()) : json::Json();
  }
  static void expectUTC(const json::Json& msg) {
    const std::string stamp = msg.value("timestamp", "");
    auto t = parseRFC3339(stamp);
    EXPECT_TRUE(t.ok() && stamp.back() == 'Z') << stamp;
  }
  int clients_ = 0;
};

TEST_F(WebSocketE2E, StatusChannelOutsideDesktopMode) {
  setEnv(env_, "ELECTRON_MODE", std::nullopt);
  layout_.useFakeBrowser(env_);
  start();

  auto ws = open("/api/v1/ws");  // no Origin header: accepted outside desktop mode
  ASSERT_EQ(ws->status(), 101);
  auto raw = ws->receive(10s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("{\"id\":\"conn_", 0), 0u) << *raw;
  EXPECT_NE(raw->find(R"(,"mode":{"cloud":true,"electron":false},"timestamp":")"), std::string::npos) << *raw;
  auto greeting = json::parse(*raw).valueOr(json::Json());
  EXPECT_EQ(greeting["type"], "connection_established");
  expectUTC(greeting);
  EXPECT_TRUE(prog_->waitForLine("WebSocket connection established: " + greeting.value("id", "") +
                                     " (Electron mode: false)",
                                 kWait));

  ASSERT_TRUE(ws->sendText(R"({"type":"ping"})"));
  auto pong = message(*ws);
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong.size(), 2u);
  expectUTC(pong);

  // Ignored without an answer: no "type", null, a type that is not text; logged: the rest.
  for (const char* quiet : {R"({"data":1})", "null", R"({"type":5})", R"({"type":"subscribe","topic":"x"})",
                            R"({"type":"other"})"}) {
    ASSERT_TRUE(ws->sendText(quiet));
  }
  EXPECT_FALSE(ws->receive(300ms));
  EXPECT_TRUE(prog_->waitForLine("WebSocket subscription request: map[topic:x type:subscribe]", kWait));
  EXPECT_TRUE(prog_->waitForLine("Unknown WebSocket message type: other", kWait));
  ASSERT_TRUE(ws->sendText(R"({"type":"ping"})"));
  EXPECT_EQ(message(*ws)["type"], "pong");  // still connected

  // A page of another origin is refused before the channel; the GUI's page is served.
  auto foreign = open("/api/v1/ws", {"Origin: http://example.com"});
  EXPECT_EQ(foreign->status(), 403);
  EXPECT_EQ(foreign->refusalBody(), "Origin not allowed\n");
  auto other = open("/api/v1/ws", {"Origin: http://localhost:" + std::to_string(guiPort_)});
  ASSERT_EQ(other->status(), 101);
  EXPECT_NE(message(*other)["id"], greeting["id"]);
  other->close();
  EXPECT_TRUE(prog_->waitForLine("WebSocket error: ", kWait));  // a normal close by the client is logged

  // A message that is not a JSON object ends the connection.
  ASSERT_TRUE(ws->sendText("hello"));
  EXPECT_FALSE(ws->receive(10s));

  auto desktop = open("/api/v1/desktop/secure-ws", {"Origin: file://"});
  EXPECT_EQ(desktop->status(), 403);
  EXPECT_EQ(desktop->refusalBody(), "Desktop secure WebSocket only available in Electron mode\n");
  stop();
}

TEST_F(WebSocketE2E, DesktopModeOriginsAndTheDesktopChannel) {
  start();  // the test layout runs in desktop mode (ELECTRON_MODE=true)
  // The GUI's origins on the ports in use; the default ports are not in use here.
  const std::string gui = "http://localhost:" + std::to_string(guiPort_);
  struct Case {
    std::string path, origin;
    int status;
  } cases[] = {
      {"/api/v1/ws", gui, 101},
      {"/api/v1/ws", "http://127.0.0.1:" + std::to_string(apiPort_), 101},
      {"/api/v1/ws", "http://[::1]:" + std::to_string(guiPort_), 101},
      {"/api/v1/ws", "http://127.0.0.1:3001", 101},
      {"/api/v1/ws", "file://", 101},
      {"/api/v1/ws", "http://localhost:8080", 403},
      {"/api/v1/ws", "http://127.0.0.1:8081", 403},
      {"/api/v1/ws", "http://localhost:9999", 403},
      {"/api/v1/ws", "http://example.com", 403},
      {"/api/v1/ws", "null", 403},
      {"/api/v1/ws", "", 403},
      {"/api/v1/desktop/secure-ws", gui, 403},
      {"/api/v1/desktop/secure-ws", "http://127.0.0.1:3001", 101},
      {"/api/v1/desktop/secure-ws", "", 403},
  };
  for (const auto& c : cases) {
    auto ws = open(c.path, c.origin.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Origin: " + c.origin});
    EXPECT_EQ(ws->status(), c.status) << c.path << " from " << c.origin;
  }
  auto status = open("/api/v1/ws", {"Origin: " + gui});
  ASSERT_EQ(status->status(), 101);
  EXPECT_EQ(message(*status)["mode"], (json::Json{{"cloud", false}, {"electron", true}}));

  const std::string admin = signIn("admin", kAdminPassword);
  auto ws = open("/api/v1/desktop/secure-ws", {"Origin: file://"});
  ASSERT_EQ(ws->status(), 101);
  EXPECT_TRUE(prog_->waitForLine("Desktop secure WebSocket connection established", kWait));
  EXPECT_FALSE(ws->receive(200ms));  // no greeting
  struct Auth {
    std::string message;
    bool success;
  } auths[] = {
      {json::write(json::Json{{"type", "auth"}, {"token", admin}}), true},
      {json::write(json::Json{{"type", "auth"}, {"token", admin + "x"}}), false},
      {R"({"type":"auth","token":"made.up.token"})", false},
      {R"({"type":"auth"})", false},
      {R"({"type":"auth","token":7})", false},
      {json::write(json::Json{{"type", "auth"}, {"token", admin}}), true},  // tested again each time
  };
  for (const auto& a : auths) {
    ASSERT_TRUE(ws->sendText(a.message));
    auto answer = message(*ws);
    EXPECT_EQ(answer["type"], "auth_response");
    EXPECT_EQ(answer["success"], a.success) << a.message;
    expectUTC(answer);
  }
  ASSERT_TRUE(ws->sendText(R"({"type":"secure_command","command":"ls"})"));
  auto command = message(*ws);
  EXPECT_EQ(command["type"], "command_response");
  EXPECT_EQ(command["success"], true);
  EXPECT_TRUE(prog_->waitForLine("Desktop secure command received: map[command:ls type:secure_command]", kWait));
  ASSERT_TRUE(ws->sendText(R"({"type":"reboot"})"));
  EXPECT_TRUE(prog_->waitForLine("Unknown desktop secure message type: reboot", kWait));
  EXPECT_EQ(prog_->text().find(admin), std::string::npos);  // the token is never logged
  ASSERT_TRUE(ws->sendText("[1,2]"));
  EXPECT_FALSE(ws->receive(10s));
  stop();
}

}  // namespace
}  // namespace orvane::e2e
