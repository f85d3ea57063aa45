// A client of the program's API port for black-box tests: JSON requests, each from a client
// address of its own (so that no rate limit applies: the tests' environment lists the
// loopback peer as a trusted proxy, so the security layer takes the forwarded address as the
// client's), sign-in, and the CSRF token that state-changing requests outside the exempt
// paths carry.
#pragma once

#include <string>

#include "platform/http/client.h"
#include "platform/text/json.h"

namespace orvane::e2e {

class ApiClient {
 public:
  explicit ApiClient(int port = 0) : port_(port) {}
  void setPort(int port) { port_ = port; }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      http::Headers headers = {});
  http::Response signedCall(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "", http::Headers headers = {});
  // The JWT of a sign-in (empty, and a test failure, when it is refused).
  std::string signIn(const std::string& user, const std::string& password);
  // A token from GET /api/v1/auth/csrf-token, as the "X-CSRF-Token" header.
  http::Headers csrf();

  static json::Json body(const http::Response& res);

 private:
  int port_;
  int clients_ = 0;
};

}  // namespace orvane::e2e
