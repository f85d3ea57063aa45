// A request router: an ordered table of routes, each a path template or a path prefix with
// an optional set of methods, answered by a handler or by a sub-router of its own.
//
//   http::Router root;
//   auto& api = root.prefix("/api/v1");             // a sub-router reached by a prefix
//   root.use(securityLayer);                          // router-wide, first added outermost
//   api.handle("/agents/{id}", getAgent).methods({"GET"});
//   root.handlePrefix("/", staticFiles);              // the catch-all
//   server.handler = root.handler();
//
// Matching works on path segments: the request path is split at "/" as sent and each
// segment is percent-decoded on its own, so an encoded "%2F" stays inside its segment.
// A template's literal segment matches the decoded segment exactly; "{name}" matches one
// non-empty segment and hands its decoded text to the handler (`ServerRequest::vars`).
// A trailing "/" is a segment of its own: "/a/" does not match "/a". A prefix matches the
// request's leading segments; a sub-router's templates are written relative to its prefix
// ("" names the prefix itself).
//
// Routes are tried in registration order; a route whose path matches but whose methods do
// not is passed over, and so is a prefix whose sub-router has no match. Among the routes
// that match, a literal segment wins over a variable at the first position where two
// matches differ (so "/users/profile" wins over an earlier "/users/{id}"), a variable wins
// over a prefix's remainder, and otherwise the earlier route wins.
//
// A request path that is not in clean form (an empty segment other than the last, a "." or
// ".." segment) is answered 301 with a "Location" of the clean path (query kept) before any
// route or middleware. When nothing matches: 405 when some route had the path but not the
// method, else 404 "404 page not found". Middlewares run only for a matched route: the
// router-wide ones of the root first, then those of each sub-router on the way to the route.
//
// The table is built before the router serves its first request and never changes after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server.h"

namespace orvane::http {

using Middleware = std::function<Handler(Handler)>;

class Router {
 public:
  class Route {
   public:
    // The methods this route answers (exact, case-sensitive); none set: every method.
    Route& methods(std::vector<std::string> names);

   private:
    friend class Router;
    struct Segment {
      std::string text;  // literal text, or the variable's name
      bool variable = false;
    };
    std::vector<Segment> segments;
    bool isPrefix = false;
    std::vector<std::string> allowed;
    Handler handler;
    std::unique_ptr<Router> sub;
    Handler wrapped;  // handler inside every middleware on its way (set when serving begins)
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for a path template ("/agents/{id}").
  Route& handle(std::string_view path, Handler handler);
  // A route for every path below a prefix ("/" matches every path).
  Route& handlePrefix(std::string_view prefix, Handler handler);
  // A sub-router reached through a prefix route, with templates relative to the prefix.
  Router& prefix(std::string_view prefix);
  // Adds a middleware of this router; middlewares wrap matched routes only.
  void use(Middleware middleware);

  ServerResponse serve(ServerRequest& req) const;
  // Builds the routes' index and their middleware chains now rather than at the first
  // request. As after the first request, routes and middlewares added later are not served.
  void prepare() const;
  // A handler that serves through this router (which must outlive it).
  Handler handler() const;

  // The clean form of a slash path: no empty segment but a trailing one, no "." or ".."
  // segment ("/a//b/../c/" -> "/a/c/"); a path without a leading "/" gets one.
  static std::string cleanPath(std::string_view path);

 private:
  struct Candidate;
  struct Walk;
  // Tries this router's routes on `segs` from index `from`; true when the walk can stop.
  bool match(std::span<const std::string> segs, size_t from, const ServerRequest& req, Walk& walk) const;
  void finish(const std::vector<const Middleware*>& outer) const;

  struct Node;
  struct Found;
  // Which routes the path's segments from `at` on may match, into `out` (unordered).
  void candidates(const Node& node, std::span<const std::string> segs, size_t at, Found& out) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  mutable std::once_flag finished_;
  // The templates as a tree of their segments, leading to the routes' places in `routes_`;
  // built by `prepare` or the first request.
  mutable std::unique_ptr<Node> index_;
};

}  // namespace orvane::http
