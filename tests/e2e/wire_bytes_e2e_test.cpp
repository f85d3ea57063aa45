// The replies of a table of routes, byte for byte as the program writes them: status line,
// every header in its order, body. Only what differs from run to run is masked: the Date
// line is left out, and inside the bodies signed tokens, record ids, stored token forms and
// times are replaced by marks (the Content-Length line is checked against the body first and
// then masked, since masked texts vary in length).
#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include "api_e2e.h"
#include "support/loopback_socket.h"

namespace orvane::e2e {
namespace {

// What the program writes back to `request` on a connection of its own, until it closes it.
std::string rawExchange(int port, const std::string& request) {
  const int fd = testing::connectLoopback(port);
  if (fd < 0) return "";
  std::string out;
  if (testing::sendAll(fd, request)) testing::waitForEnd(fd, out, std::chrono::seconds(20));
  ::close(fd);
  return out;
}

// The replies of a stream of them, cut by their Content-Length.
std::vector<std::string> splitReplies(const std::string& stream) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t headEnd = stream.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    std::smatch m;
    const std::string head = stream.substr(at, headEnd + 4 - at);
    size_t length = 0;
    if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) length = std::stoul(m[1].str());
    out.push_back(stream.substr(at, headEnd + 4 - at + length));
    at = headEnd + 4 + length;
  }
  return out;
}

// A reply with what varies between runs masked (see the top of the file); a failure when its
// Content-Length does not count its body.
std::string masked(const std::string& reply, int guiPort) {
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no reply: " + reply;
  std::string head = reply.substr(0, headEnd + 4);
  std::string body = reply.substr(headEnd + 4);
  std::smatch m;
  if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)\r\n"))) {
    EXPECT_EQ(std::stoul(m[1].str()), body.size()) << reply;
  }
  head = std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), "");
  head = std::regex_replace(head, std::regex("\r\nLast-Modified: [^\r]*"), "\r\nLast-Modified: *");
  head = std::regex_replace(head, std::regex(":" + std::to_string(guiPort) + "\r\n"), ":<gui-port>\r\n");
  head = std::regex_replace(head, std::regex("\r\nContent-Length: [0-9]+"), "\r\nContent-Length: *");
  body = std::regex_replace(body, std::regex("eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+"), "<jwt>");
  body = std::regex_replace(body, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>");
  body = std::regex_replace(body, std::regex("[A-Za-z0-9_-]{8}:[0-9a-f]{64}"), "<stored-token>");
  body = std::regex_replace(body, std::regex("\"token\":\"[A-Za-z0-9_-]{8}\\.\\.\\.\""), "\"token\":\"<shown-token>\"");
  body = std::regex_replace(body, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})"), "<time>");
  return head + body;
}

class WireBytesE2E : public ApiE2E {
 protected:
  // A request from a client address of its own, closing the connection after the reply.
  std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                      const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(apiPort_) +
                      "\r\nX-Forwarded-For: 192.0.2." + std::to_string(++clients_) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (!body.empty()) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
  }
  int clients_ = 0;
};

struct Expected {
  const char* name;
  std::string reply;
};

TEST_F(WireBytesE2E, RepliesOfTheRouteTableKeepTheirBytes) {
  start();
  const std::string gui = "http://localhost:" + std::to_string(guiPort_);
  const std::string login = R"({"username":"admin","password":")" + kAdminPassword + "\"}";
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());
  const std::string bearer = "Authorization: Bearer " + token;
  // One API token and one agent whose texts need every escape of the wire form.
  ASSERT_EQ(adminCall("POST", "/api/v1/auth/tokens", R"({"description":"ci <&> \u2028 token"})", api_.csrf()).status,
            201);
  auto created = adminCall(
      "POST", "/api/v1/agents",
      R"({"name":"Wire <b>&amp;</b> \u2029","type":"standard","config":"{\"collection\":\"c\\\"q\",\"image_url\":\"/i.png\",\"capabilities\":[\"a<1\",\"é\"]}"})",
      api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string agentID = body(created)["agent"].value("id", "");

  const std::vector<std::pair<const char*, std::string>> table = {
      {"sign-in", request("POST", "/api/v1/auth/login", {}, login)},
      {"sign-in from the GUI", request("POST", "/api/v1/auth/login", {"Origin: " + gui}, login)},
      {"token list", request("GET", "/api/v1/auth/tokens", {bearer})},
      {"token list from the GUI", request("GET", "/api/v1/auth/tokens", {bearer, "Origin: " + gui})},
      {"agent list", request("GET", "/api/v1/agents?owner_id=1", {})},
      {"agent list again", request("GET", "/api/v1/agents?owner_id=1", {"Origin: " + gui})},
      {"agent record", request("GET", "/api/v1/agents/" + agentID, {})},
      {"not found", request("GET", "/api/v1/no/such/route", {})},
      {"unsigned", request("GET", "/api/v1/auth/tokens", {})},
      {"refused origin", request("GET", "/api/v1/health", {"Origin: http://evil.example"})},
      {"pre-flight", request("OPTIONS", "/api/v1/auth/tokens",
                             {"Origin: " + gui, "Access-Control-Request-Method: GET"})},
      {"index page", request("GET", "/", {})},
      {"index page from the GUI", request("GET", "/", {"Origin: " + gui})},
  };
  const std::vector<Expected> expected = {
#include "wire_bytes_expected.inc"
  };
  ASSERT_EQ(expected.size(), table.size() + 1);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(masked(rawExchange(apiPort_, table[i].second), guiPort_), expected[i].reply) << table[i].first;
  }

  // A burst from one client address until the limiter refuses one.
  std::string refused;
  for (int round = 0; round < 20 && refused.empty(); ++round) {
    std::string burst;
    const std::string one = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.9\r\n";
    for (int i = 0; i < 29; ++i) burst += one + "\r\n";
    burst += one + "Connection: close\r\n\r\n";
    for (const auto& reply : splitReplies(rawExchange(apiPort_, burst))) {
      if (refused.empty() && reply.rfind("HTTP/1.1 429 ", 0) == 0) refused = reply;
    }
  }
  EXPECT_EQ(masked(refused, guiPort_), expected.back().reply) << "rate limit";
  stop();
}

}  // namespace
}  // namespace orvane::e2e
