// The DevTools client against a small stand-in peer on 127.0.0.1 that speaks the protocol's
// wire format (one JSON command per text frame, replies by id), so that the browser's side
// of an exchange can be held back or seen.
#include "platform/devtools/devtools.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "../http/running_server.h"

namespace orvane::devtools {
namespace {

using namespace std::chrono_literals;

// Answers every command with an empty result, except those named in `silent`, which it
// only records.
class Peer {
 public:
  explicit Peer(std::vector<std::string> silent)
      : silent_(std::move(silent)), server_([this](http::ServerRequest& req) { return upgrade(req); }) {}

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/devtools/browser/x"; }

  // Waits until a command of that method arrived; false when the time ran out.
  bool waitFor(const std::string& method, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(seen_.begin(), seen_.end(), method) > 0; });
  }

 private:
  http::ServerResponse upgrade(http::ServerRequest& req) {
    http::WebSocketHandler ws;
    ws.onMessage = [this](http::WebSocket& socket, http::WebSocketMessage msg) {
      auto cmd = json::parse(msg.data);
      if (!cmd.ok()) return;
      const std::string method = cmd->value("method", "");
      {
        std::lock_guard lock(mu_);
        seen_.push_back(method);
      }
      cv_.notify_all();
      if (std::find(silent_.begin(), silent_.end(), method) != silent_.end()) return;
      json::Json result = json::Json::object();
      if (method == "Target.createTarget") result["targetId"] = "T1";
      (void)socket.sendText(json::write(json::Json{{"id", (*cmd)["id"]}, {"result", result}}));
    };
    return http::acceptWebSocket(req, std::move(ws), {.checkOrigin = http::anyOrigin()}).response;
  }

  std::vector<std::string> silent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  http::Running server_;
};

// A tab whose opening ends with the caller's request (here while the browser has not yet
// attached it) is closed in the browser all the same, not left open there.
TEST(DevToolsClientTest, ATabWhoseOpeningIsCancelledIsClosedInTheBrowser) {
  Peer peer({"Target.attachToTarget"});
  auto client = Client::connect(Context::background(), peer.url());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&peer, cancel = cancel] {
    peer.waitFor("Target.attachToTarget");
    cancel();
  });
  auto tab = Tab::open(ctx, *client);
  canceller.join();
  ASSERT_FALSE(tab.ok());
  EXPECT_TRUE(isError(tab.error(), contextCanceled())) << tab.error().message();
  EXPECT_TRUE(peer.waitFor("Target.closeTarget"));
  (*client)->close();
}

}  // namespace
}  // namespace orvane::devtools
