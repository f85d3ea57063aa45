/*
 * Sends the black-box tests' requests to the program on the loopback address and turns replies
 * into JSON. The signed and sign-in helpers all go through call, which adds the client address and
 * content type and reports a failed exchange as a test failure.
 */
#include "api_client.h"

#include <gtest/gtest.h>

namespace orvane::e2e {

using namespace std::chrono_literals;

http::Response ApiClient::call(const std::string& method, const std::string& path, const std::string& body,
                               http::Headers headers) {
  // The counter is raised first and wraps at 250: request 1 ends in .1, request 250 in .0 and
  // request 251 in .1 again.
  headers.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(++clients_ % 250));
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto res = http::send(Context::background(), {.method = method,
                                                .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                                                .headers = std::move(headers),
                                                .body = body,
                                                .timeout = 30s});
  EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.error().message();
  // After a failed exchange the caller gets an empty response, so the test can go on to its own
  // checks.
  return res.ok() ? *res : http::Response{};
}

http::Response ApiClient::signedCall(const std::string& method, const std::string& path, const std::string& token,
                                     const std::string& body, http::Headers headers) {
  headers.emplace_back("Authorization", "Bearer " + token);
  return call(method, path, body, std::move(headers));
}

std::string ApiClient::signIn(const std::string& user, const std::string& password) {
  auto res = call("POST", "/api/v1/auth/login", json::write(json::Json{{"username", user}, {"password", password}}));
  EXPECT_EQ(res.status, 200) << res.body;
  return body(res).value("token", "");
}

http::Headers ApiClient::csrf() {
  const std::string token = body(call("GET", "/api/v1/auth/csrf-token")).value("csrf_token", "");
  EXPECT_FALSE(token.empty());
  return {{"X-CSRF-Token", token}};
}

json::Json ApiClient::body(const http::Response& res) {
  // Broken JSON and non-object values become an empty object, so lookups with a default still
  // work.
  auto v = json::parse(res.body);
  return v.ok() && v->is_object() ? *v : json::Json::object();
}

}  // namespace orvane::e2e
