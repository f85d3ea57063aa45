#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace orvane::http {
namespace {

// A handler that answers its name, its route variables and the middlewares it passed.
Handler named(std::string name) {
  return [name](ServerRequest& req) {
    ServerResponse res;
    std::string body = name;
    for (const auto& [k, v] : req.vars) body += " " + k + "=" + v;
    std::string trace = req.header("X-Trace");
    if (!trace.empty()) body += " [" + trace + "]";
    res.body = body;
    return res;
  };
}

// A middleware that adds its mark to the request's trace before the next handler runs.
Middleware mark(std::string m) {
  return [m](Handler next) {
    return [m, next](ServerRequest& req) {
      for (auto& h : req.headers) {
        if (h.first == "X-Trace") {
          h.second += m;
          return next(req);
        }
      }
      req.headers.emplace_back("X-Trace", m);
      return next(req);
    };
  };
}

// A table shaped like the API server's: a first "/api/v1" group, groups with prefixes of
// their own, router-wide middlewares added after the first group, a catch-all last.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& api = root.prefix("/api/v1");
    root.use(mark("s"));
    root.use(mark("c"));
    auto& users = root.prefix("/api/v1/users");
    users.use(mark("u"));
    users.handle("", named("users.list")).methods({"GET"});
    users.handle("/profile", named("users.profile")).methods({"GET", "PUT"});
    users.handle("/profile/password", named("users.password")).methods({"PUT"});

    api.handle("/health", named("health")).methods({"GET"});
    api.handle("/agents", named("agents.create")).methods({"POST"});
    api.handle("/agents", named("agents.list")).methods({"GET"});
    api.handle("/agents/all", named("agents.all")).methods({"GET"});
    api.handle("/agents/sync", named("agents.sync")).methods({"POST"});
    api.handle("/agents/{id}", named("agents.get")).methods({"GET"});
    api.handle("/agents/{id}/restore/{backupId}", named("agents.restore")).methods({"POST"});
    api.handle("/targets", named("targets.fixed")).methods({"GET"});
    api.handle("/users", named("api.users.list")).methods({"GET"});
    api.handle("/users/{id}", named("api.users.get")).methods({"GET"});
    api.handle("/users/{id}", named("api.users.update")).methods({"PUT"});
    api.handle("/{kind}/count", named("count")).methods({"GET"});

    root.handle("/api/v1/targets", named("targets.group")).methods({"GET", "POST"});
    auto& registry = root.prefix("/api/v1/mcp");
    registry.handle("/servers/{id}", named("mcp.server")).methods({"GET"});
    auto& lifecycle = root.prefix("/api/v1/mcp");
    lifecycle.handle("/servers/running", named("mcp.running")).methods({"GET"});
    root.handle("/api/shutdown", named("shutdown")).methods({"POST", "OPTIONS"});
    root.handlePrefix("/", named("static"));
  }

  ServerResponse send(const std::string& method, const std::string& target) {
    ServerRequest req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    return root.serve(req);
  }

  Router root;
};

std::string location(const ServerResponse& res) {
  for (const auto& [k, v] : res.headers) {
    if (k == "Location") return v;
  }
  return "";
}

TEST_F(RouterTest, MatchesInOrderWithFallThroughVariablesPrefixesAndLiteralsFirst) {
  struct Case {
    std::string method, target;
    std::string body;  // the answering route, its variables and its middlewares
  } cases[] = {
      {"GET", "/api/v1/health", "health [sc]"},
      // Same path, the method picks the route; a mismatch falls through to later routes.
      {"POST", "/api/v1/agents", "agents.create [sc]"},
      {"GET", "/api/v1/agents", "agents.list [sc]"},
      {"GET", "/api/v1/agents/sync", "agents.get id=sync [sc]"},
      {"POST", "/api/v1/agents/sync", "agents.sync [sc]"},
      {"POST", "/api/v1/agents/all", "static [sc]"},
      {"PATCH", "/api/v1/agents", "static [sc]"},
      {"GET", "/api/v1/agents/a1/restore/b2", "static [sc]"},
      {"POST", "/api/v1/agents/a1/restore/b2", "agents.restore backupId=b2 id=a1 [sc]"},
      // A variable takes one non-empty segment; a trailing "/" is a segment of its own.
      {"GET", "/api/v1/agents/", "static [sc]"},
      {"GET", "/api/v1/agents/x/y", "static [sc]"},
      // Among literal routes the earlier one wins.
      {"GET", "/api/v1/targets", "targets.fixed [sc]"},
      {"POST", "/api/v1/targets", "targets.group [sc]"},
      // A literal segment wins over an earlier variable, in any group.
      {"GET", "/api/v1/users/profile", "users.profile [scu]"},
      {"PUT", "/api/v1/users/profile", "users.profile [scu]"},
      {"GET", "/api/v1/users/7", "api.users.get id=7 [sc]"},
      {"PUT", "/api/v1/users/7", "api.users.update id=7 [sc]"},
      {"PUT", "/api/v1/users/profile/password", "users.password [scu]"},
      {"GET", "/api/v1/users", "api.users.list [sc]"},
      {"GET", "/api/v1/mcp/servers/running", "mcp.running [sc]"},
      {"GET", "/api/v1/mcp/servers/fetch", "mcp.server id=fetch [sc]"},
      // A variable first segment is tried beside every literal one.
      {"GET", "/api/v1/widgets/count", "count kind=widgets [sc]"},
      {"GET", "/api/v1/agents/count", "agents.get id=count [sc]"},
      {"PUT", "/api/v1/widgets/count", "static [sc]"},
      // Matching is on decoded segments; an encoded "/" stays inside its segment.
      {"GET", "/api/v1/agents/a%20b", "agents.get id=a b [sc]"},
      {"GET", "/api/v1/agents/a%2Fb", "agents.get id=a/b [sc]"},
      {"GET", "/api/v1/%68ealth", "health [sc]"},
      {"OPTIONS", "/api/shutdown", "shutdown [sc]"},
      {"GET", "/api/shutdown", "static [sc]"},
      {"DELETE", "/", "static [sc]"},
      {"GET", "/assets/app.js?v=1", "static [sc]"},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.target);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UncleanPathsAreRedirectedBeforeAnyMiddleware) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api/v1//health", "/api/v1/health"},
      {"//api/v1/health?x=1&y=%2F", "/api/v1/health?x=1&y=%2F"},
      {"/api/v1/./health", "/api/v1/health"},
      {"/api/v1/agents/../health", "/api/v1/health"},
      {"/api/v1/agents//", "/api/v1/agents/"},
      {"/..", "/"},
      {"/a%2F%2Fb//c", "/a%2F%2Fb/c"},
  };
  for (const auto& c : cases) {
    auto res = send("GET", c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(location(res), c.location) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
  }
  // The path as the server read it wins over the target.
  ServerRequest req;
  req.method = "GET";
  req.target = "/elsewhere";
  req.rawPath = "/api/v1/agents/a%2F..";
  EXPECT_EQ(root.serve(req).body, "agents.get id=a/.. [sc]");
  // Encoded slashes and dots are no separators and no dot segments.
  EXPECT_EQ(send("GET", "/api/v1/agents/%2F%2F").body, "agents.get id=// [sc]");
  EXPECT_EQ(send("GET", "/api/v1/agents/%2E%2E").body, "agents.get id=.. [sc]");
}

TEST(RouterNoCatchAll, AnswersNotFoundAndMethodNotAllowedWithoutMiddlewares) {
  Router r;
  int wrapped = 0;
  r.use([&wrapped](Handler next) {
    ++wrapped;
    return next;
  });
  r.handle("/x", named("x")).methods({"GET"});
  auto& sub = r.prefix("/p");
  sub.handle("/{id}", named("p")).methods({"DELETE"});

  ServerRequest req;
  req.method = "POST";
  req.target = "/x";
  EXPECT_EQ(r.serve(req).status, 405);
  req.target = "/p/1";
  EXPECT_EQ(r.serve(req).status, 405);
  req.target = "/y";
  auto res = r.serve(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  req.method = "DELETE";
  req.target = "/p/1";
  EXPECT_EQ(r.serve(req).body, "p id=1");
  // Each route is wrapped once, when serving begins.
  EXPECT_EQ(wrapped, 2);
}

TEST(RouterLongPaths, MatchAsShortOnesDo) {
  // Past a dozen segments the walk keeps its lists on the heap; the answers are the same.
  Router r;
  std::string deep, path;
  for (int i = 0; i < 20; ++i) {
    deep += "/s" + std::to_string(i);
    path += "/s" + std::to_string(i);
  }
  r.handle(deep + "/{id}", named("deep"));
  r.handlePrefix("/files/", named("files"));
  auto& sub = r.prefix(deep.substr(0, deep.find("/s10")));
  sub.handle(deep.substr(deep.find("/s10")) + "/{id}/end", named("sub"));

  ServerRequest req;
  req.method = "GET";
  req.target = path + "/42";
  EXPECT_EQ(r.serve(req).body, "deep id=42");
  req.target = path + "/7/end";
  EXPECT_EQ(r.serve(req).body, "sub id=7");
  req.target = "/files" + path;
  EXPECT_EQ(r.serve(req).body, "files");
  req.target = path + "/7/other";
  EXPECT_EQ(r.serve(req).status, 404);
}

TEST(RouterCleanPath, KeepsATrailingSlash) {
  EXPECT_EQ(Router::cleanPath(""), "/");
  EXPECT_EQ(Router::cleanPath("a/b"), "/a/b");
  EXPECT_EQ(Router::cleanPath("/a//b/../c/"), "/a/c/");
  EXPECT_EQ(Router::cleanPath("/./"), "/");
}

// Every path of up to seven characters made of "/", ".", "a" and "%": the redirect comes
// exactly when the clean form differs, and it leads there.
TEST(RouterCleanPath, RedirectsExactlyTheUncleanPaths) {
  Router r;
  r.handlePrefix("/", named("all"));
  const char alphabet[] = {'/', '.', 'a', '%'};
  int redirects = 0, mismatches = 0;
  for (size_t length = 1; length <= 7; ++length) {
    for (size_t code = 0; code < (size_t{1} << (2 * (length - 1))) && mismatches < 5; ++code) {
      std::string path(1, '/');
      for (size_t i = 0, c = code; i < length - 1; ++i, c >>= 2) path += alphabet[c & 3];
      ServerRequest req;
      req.method = "GET";
      req.target = path;
      req.rawPath = path;
      const ServerResponse res = r.serve(req);
      const std::string clean = Router::cleanPath(path);
      const std::string location = res.headers.empty() ? "" : res.headers.front().second;
      if ((res.status == 301) != (clean != path) || (res.status == 301 && location != clean)) {
        ++mismatches;
        ADD_FAILURE() << path << ": " << res.status << " to \"" << location << "\", clean form \"" << clean << "\"";
      }
      if (res.status == 301) ++redirects;
    }
  }
  EXPECT_GT(redirects, 1000);
}

}  // namespace
}  // namespace orvane::http
