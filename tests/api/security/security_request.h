// Requests for the request-security tests, shaped the way the HTTP server hands them over.
#pragma once

#include <string>
#include <utility>

#include "platform/http/client.h"
#include "platform/http/server.h"

namespace orvane::api::testing {

// `target` is path and query as sent ("/a%20b?x=1"); the path is decoded as the server does.
inline http::ServerRequest makeRequest(std::string method, const std::string& target, http::Headers headers = {},
                                       std::string remote = "192.0.2.10:50000", std::string body = "") {
  http::ServerRequest req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  req.path = http::urlDecode(target.substr(0, q));
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.headers = std::move(headers);
  req.remoteAddress = std::move(remote);
  req.body = std::move(body);
  return req;
}

}  // namespace orvane::api::testing
