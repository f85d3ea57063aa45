// The fixture of the black-box tests of the API port: the program on ports of its own in
// production mode, and requests to it from client addresses of their own.
#pragma once

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "api_client.h"
#include "e2e_env.h"
#include "platform/text/json.h"
#include "support/loopback_server.h"

namespace orvane::e2e {

inline constexpr auto kWait = std::chrono::seconds(20);
inline const std::string kAdminPassword = "e2e-admin-password-7";
inline const std::string kSecret = "e2e-signing-secret-0123456789abcdef";

// The program on ports of its own, production mode (no development GUI), with the
// administrator's password and, unless a test says otherwise, a signing secret.
class ApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = layout_.env();
    setEnv(env_, "DEFAULT_ADMIN_PASSWORD", kAdminPassword);
    setEnv(env_, "JWT_SECRET", kSecret);
    apiPort_ = testing::freePort();
    guiPort_ = testing::freePort();
    api_.setPort(apiPort_);
    writeFile(layout_.work() + "/ports.config", "API_PORT=" + std::to_string(apiPort_) +
                                                    "\nGUI_PORT=" + std::to_string(guiPort_) + "\n");
    writeFile(layout_.work() + "/static/index.html", "<h1>static page</h1>");
  }

  void start() {
    prog_ = layout_.start({"-production"}, env_);
    ASSERT_TRUE(prog_);
    ASSERT_TRUE(prog_->waitForLine("Starting Simple API server on", kWait)) << prog_->text();
    ASSERT_TRUE(waitListening(apiPort_, kWait)) << prog_->text();
  }

  void stop() {
    // No handler that runs as one that only reads tried to write a store.
    EXPECT_FALSE(prog_->waitForLine("Store write refused", std::chrono::milliseconds(0))) << prog_->text();
    ASSERT_TRUE(prog_->waitCatching({SIGINT, SIGTERM}, kWait)) << prog_->text();
    prog_->signal(SIGTERM);
    ASSERT_TRUE(exitedWith(prog_->waitExit(kWait), 0)) << prog_->text();
  }

  // Requests through the shared client: each from a client address of its own.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      http::Headers headers = {}) {
    return api_.call(method, path, body, std::move(headers));
  }
  http::Response signedCall(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "") {
    return api_.signedCall(method, path, token, body);
  }
  std::string signIn(const std::string& user, const std::string& password) { return api_.signIn(user, password); }
  // A request with the default administrator's token (signed in at the first such request).
  http::Response adminCall(const std::string& method, const std::string& path, const std::string& body = "",
                           http::Headers headers = {}) {
    if (adminToken_.empty()) adminToken_ = signIn("admin", kAdminPassword);
    return api_.signedCall(method, path, adminToken_, body, std::move(headers));
  }
  static json::Json body(const http::Response& res) { return ApiClient::body(res); }

  E2ELayout layout_;
  std::vector<std::string> env_;
  int apiPort_ = 0;
  int guiPort_ = 0;  // in the ports file (production mode serves no GUI there)
  ApiClient api_;
  std::string adminToken_;  // see adminCall
  std::unique_ptr<testing::Program> prog_;
};

}  // namespace orvane::e2e
