// Requests handed straight to a router, shaped the way the HTTP server hands them over (the
// path taken as it is), and the headers of the replies.
#pragma once

#include <string>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace orvane::api::testing {

// `target` is path and query ("/a?x=1").
inline http::ServerRequest routeRequest(const std::string& method, const std::string& target,
                                        const std::string& body = "") {
  http::ServerRequest req;
  req.method = method;
  req.target = target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.body = body;
  return req;
}

// A reply with its body in one piece, as a client reads it: its body's parts appended.
inline http::ServerResponse wholeReply(http::ServerResponse res) {
  for (const auto& part : res.bodyParts) res.body.append(part.text);
  res.bodyParts.clear();
  return res;
}

// The router's reply to such a request.
inline http::ServerResponse routeReply(const http::Router& router, const std::string& method, const std::string& target,
                                       const std::string& body = "") {
  auto req = routeRequest(method, target, body);
  return wholeReply(router.serve(req));
}
inline http::ServerResponse routeReply(const http::Router& router, const std::string& target) {
  return routeReply(router, "GET", target);
}

// The value of the first header spelt `name`, or "".
inline std::string replyHeader(const http::ServerResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  // A layer's constant headers go out where the reply has none of that name.
  if (res.presets) {
    for (const auto& [k, v] : res.presets->lines()) {
      if (k == name && res.header(k) == v) return v;
    }
  }
  return "";
}

}  // namespace orvane::api::testing
