/*
 * Drives the web connection, OAuth callback and token routes by handing requests to a router and
 * comparing status, headers and exact body text. The fixture registers one service with the
 * router, so a test can act through the routes and then ask the service directly for what the
 * replies leave out. The route requests name no user, and the expected replies treat the caller as
 * owner 1. Steps inside a test build on the records of earlier steps, so their order matters. The
 * callback page and the GUI origin setting are also checked as plain functions, without the
 * fixture.
 */
#include "api/ops/web_connections.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "inference/log_capture.h"
#include "api/route_request.h"
#include "support/scoped_env.h"
#include "api/route_table.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;

using testing::replyHeader;

using api::testing::routeReply;

// Moves one character on from each match, so overlapping matches count too: "aa" is found twice in
// "aaa". The search is case-sensitive, which is why the page test counts "</script" and "</SCRIPT"
// separately.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so no record passes from one test to another.
class WebConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteGroups groups;
    groups.webConnections = &service_;
    orvane::testing::installHandlers(router_, groups);
  }
  // Only for success replies: the failures here are plain text and hold no "connection" to unwrap.
  json::Json connection(const http::ServerResponse& res) { return json::parse(res.body)->at("connection"); }

  // Declared before the router, so it is destroyed after it: the route group holds a pointer to
  // this service.
  WebConnectionsService service_{"http://localhost:8080"};
  http::Router router_;
};

TEST_F(WebConnectionsTest, RecordsAreCreatedReadChangedTestedAndDeletedWithoutEverShowingCredentials) {
  // An empty list is written as null, not [], and the reply ends in a newline; comparing the whole
  // body fixes both.
  EXPECT_EQ(routeReply(router_, "GET", "/api/v1/web-connections").body, "{\"connections\":null}\n");

  // Besides the credentials, the body claims an owner and a creation time. Both must be ignored:
  // the record comes back with owner 1 and a fresh time.
  const std::string body =
      R"({"id":"gh","name":"GitHub","provider":"github","status":"new","auth_type":"oauth2",)"
      R"("credentials":{"access_token":"s3cr3t-token","n":1},"scopes":["repo","user"],"owner_id":9,)"
      R"("created_at":"2020-01-01T00:00:00Z"})";
  auto created = routeReply(router_, "POST", "/api/v1/web-connections", body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(replyHeader(created, "Content-Type"), "application/json");
  // The raw text is searched rather than one JSON key, so a secret would be noticed at any depth
  // of the reply.
  EXPECT_EQ(created.body.find("credentials"), std::string::npos);
  EXPECT_EQ(created.body.find("s3cr3t"), std::string::npos);
  auto rec = connection(created);
  EXPECT_EQ(rec["owner_id"], 1);
  EXPECT_EQ(rec["scopes"], (json::Json{"repo", "user"}));
  // The zero time marks a connection that has not been tested yet.
  EXPECT_EQ(rec["last_connected"], "0001-01-01T00:00:00Z");
  EXPECT_NE(rec["created_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(rec["created_at"], rec["updated_at"]);
  // The service keeps what the replies leave out.
  EXPECT_EQ(service_.GetConnection("gh")->credentials["access_token"], "s3cr3t-token");

  // Without this pause the update could get the same timestamp as the creation, and the check that
  // updated_at changed would fail by chance.
  std::this_thread::sleep_for(2ms);
  // An update replaces the record rather than merging into it: the omitted provider, scopes and
  // credentials are emptied. The id from the path wins over the one in the body, and created_at
  // survives.
  auto changed = routeReply(router_, "PUT", "/api/v1/web-connections/gh", R"({"id":"other","name":"GH","status":"active"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto after = connection(changed);
  EXPECT_EQ(after["id"], "gh");
  EXPECT_EQ(after["name"], "GH");
  EXPECT_EQ(after["provider"], "");
  EXPECT_FALSE(after.contains("scopes"));  // left out of the body: cleared
  EXPECT_EQ(after["created_at"], rec["created_at"]);
  EXPECT_NE(after["updated_at"], rec["updated_at"]);
  EXPECT_TRUE(service_.GetConnection("gh")->credentials.is_null());

  // Capturing starts here so that the first line seen belongs to the connection test, not to the
  // create or update.
  LogCapture log;
  auto tested = routeReply(router_, "POST", "/api/v1/web-connections/gh/test");
  EXPECT_EQ(tested.status, 200);
  EXPECT_EQ(tested.body, "{\"message\":\"Connection test successful\",\"success\":true}\n");
  EXPECT_EQ(log.lines().front(), "Testing connection gh to ");
  // The connection test also writes to the record: the status "active" becomes "connected" and
  // last_connected leaves the zero time.
  auto read = connection(routeReply(router_, "GET", "/api/v1/web-connections/gh"));
  EXPECT_EQ(read["status"], "connected");
  EXPECT_NE(read["last_connected"], "0001-01-01T00:00:00Z");

  auto listed = json::parse(routeReply(router_, "GET", "/api/v1/web-connections").body)->at("connections");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("credentials"));

  auto deleted = routeReply(router_, "DELETE", "/api/v1/web-connections/gh");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"message\":\"Connection deleted successfully\"}\n");
  EXPECT_EQ(routeReply(router_, "GET", "/api/v1/web-connections").body, "{\"connections\":null}\n");
}

TEST_F(WebConnectionsTest, FailuresArePlainTextNamingTheAction) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // Stored through the service, since the create route sets owner 1 whatever the body says.
  WebConnection theirs;
  theirs.id = "theirs";
  theirs.ownerId = 2;
  service_.CreateConnection(theirs);
  // The PUT rows send a valid "{}", so their 404 and 403 cannot come from a bad body. An unknown
  // id gives the same "Failed to get connection" text for all four actions, and a foreign record
  // is refused before anything is done to it.
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/v1/web-connections/nope", "", 404, "Failed to get connection: connection not found: nope\n"},
           {"PUT", "/api/v1/web-connections/nope", "{}", 404, "Failed to get connection: connection not found: nope\n"},
           {"DELETE", "/api/v1/web-connections/nope", "", 404, "Failed to get connection: connection not found: nope\n"},
           {"POST", "/api/v1/web-connections/nope/test", "", 404, "Failed to get connection: connection not found: nope\n"},
           {"GET", "/api/v1/web-connections/theirs", "", 403, "Access denied\n"},
           {"PUT", "/api/v1/web-connections/theirs", "{}", 403, "Access denied\n"},
           {"DELETE", "/api/v1/web-connections/theirs", "", 403, "Access denied\n"},
           {"POST", "/api/v1/web-connections/theirs/test", "", 403, "Access denied\n"},
           {"POST", "/api/v1/web-connections", "", 400, "Invalid request: EOF\n"},
           {"POST", "/api/v1/web-connections", R"({"credentials":"x"})", 400,
            "Invalid request: json: cannot unmarshal string into field credentials of type map[string]interface {}\n"},
           {"POST", "/api/v1/web-connections", R"({"scopes":"x"})", 400,
            "Invalid request: json: cannot unmarshal string into field scopes of type []string\n"},
       }) {
    auto res = routeReply(router_, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.reply) << c.method << " " << c.path;
  }
  EXPECT_EQ(routeReply(router_, "POST", "/api/v1/web-connections", R"({"last_connected":"yesterday"})").status, 400);

  // A record without an id is listed but no id route reaches it.
  ASSERT_EQ(routeReply(router_, "POST", "/api/v1/web-connections", R"({"name":"anonymous"})").status, 201);
  auto listed = json::parse(routeReply(router_, "GET", "/api/v1/web-connections").body)->at("connections");
  // One entry, although the service also holds "theirs": the list is filtered by owner. It also
  // shows that the refused bodies above stored nothing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "");
  EXPECT_EQ(routeReply(router_, "GET", "/api/v1/web-connections/").status, 404);
}

TEST(OAuthCallbackPageTest, ValuesStayInsideTheirScriptLiteralsAndTheMessageGoesToTheGUIOrigin) {
  // Tries the ways out of a quoted script literal: a closing tag, both quote kinds, a backslash
  // and U+2028, which older JavaScript takes as a line end inside a string.
  const std::string state = "</script><script>alert(1)</script> \"quote' back\\slash \xe2\x80\xa8 line";
  // HTML matches tag names in any case, and "<!--" changes how a script block is parsed, so both
  // must be escaped as well.
  const std::string code = "c0de</SCRIPT>&<!--";
  const std::string page = oauthCallbackPage(code, state, "http://localhost:8080");
  // The page has one script element of its own; a second opening or closing tag could only come
  // from the values.
  EXPECT_EQ(occurrences(page, "<script"), 1u);
  EXPECT_EQ(occurrences(page, "</script"), 1u);
  EXPECT_EQ(occurrences(page, "</SCRIPT"), 0u);
  EXPECT_EQ(occurrences(page, "<!--"), 0u);
  EXPECT_EQ(page.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(page.find("<title>Authorization Successful</title>"), std::string::npos);
  EXPECT_NE(page.find("You have successfully authorized the application."), std::string::npos);
  EXPECT_NE(page.find("You can close this window now."), std::string::npos);
  EXPECT_NE(page.find(">Close Window</button>"), std::string::npos);
  // The opener's origin is given as the target, so the browser delivers the message to a window of
  // that origin only.
  EXPECT_NE(page.find("postMessage(message, \"http://localhost:8080\")"), std::string::npos);
  EXPECT_NE(page.find("3000"), std::string::npos);

  // Each literal reads back as the value it carries.
  auto literalAfter = [&](const std::string& marker) {
    // The marker must be in the page with the opening quote right behind it; start then points at
    // that quote.
    const size_t start = page.find(marker) + marker.size();
    // A backslash skips the character after it, so an escaped quote does not end the literal. For
    // "a\"b" end goes 1, 2, 4, 5 and stops at the closing quote.
    size_t end = start + 1;
    while (page[end] != '"') end += page[end] == '\\' ? 2 : 1;
    return json::parse(page.substr(start, end + 1 - start));
  };
  EXPECT_EQ(*literalAfter("state: "), state);
  EXPECT_EQ(*literalAfter("code: "), code);
  EXPECT_NE(page.find("type: \"oauth_success\""), std::string::npos);
}

TEST(OAuthCallbackPageTest, TheGUIOriginIsASettingWhoseDefaultIsTheOpenedAddress) {
  orvane::testing::ScopedEnv env;
  // Cleared first, so that a value set in the surrounding environment cannot decide the default
  // case.
  env.unset("ORVANE_GUI_ORIGIN");
  EXPECT_EQ(GUIOriginSetting(8123), "http://localhost:8123");
  env.set("ORVANE_GUI_ORIGIN", "https://gui.example");
  EXPECT_EQ(GUIOriginSetting(8123), "https://gui.example");
  // An empty value counts as unset. The other port shows that the default is built from the
  // argument.
  env.set("ORVANE_GUI_ORIGIN", "");
  EXPECT_EQ(GUIOriginSetting(8080), "http://localhost:8080");
}

TEST_F(WebConnectionsTest, TheCallbackRouteRefusesErrorsAndMissingCodesAndNeverLogsTheCode) {
  // Carries both an error and a code: the error wins and the code is not used.
  auto refused = routeReply(router_, "GET", "/api/v1/web-connections/oauth/callback?error=access_denied&code=abc");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "OAuth error: access_denied\n");
  auto noCode = routeReply(router_, "GET", "/api/v1/web-connections/oauth/callback?state=s");
  EXPECT_EQ(noCode.status, 400);
  EXPECT_EQ(noCode.body, "Missing authorization code\n");

  LogCapture log;
  // %0A decodes to a line break, which would split the log entry in two if the state were logged
  // raw.
  auto page = routeReply(router_, "GET", "/api/v1/web-connections/oauth/callback?code=the-code-123&state=st%0Aate");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(replyHeader(page, "Content-Type"), "text/html");
  EXPECT_NE(page.body.find("\"the-code-123\""), std::string::npos);
  const std::string text = log.text();
  EXPECT_EQ(text.find("the-code-123"), std::string::npos);
  EXPECT_NE(text.find("st\\nate"), std::string::npos);  // one line, the state quoted
  EXPECT_EQ(occurrences(text, "\n"), 1u);
}

TEST_F(WebConnectionsTest, TheLinkTokenTakesBothTimesFromOneClockReading) {
  LogCapture log;
  auto res = routeReply(router_, "POST", "/api/v1/authkit-token", "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Origin"), "");  // the origins layer's to set
  EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(replyHeader(res, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
  auto token = *json::parse(res.body);
  EXPECT_EQ(token["identity"], "user_default");
  EXPECT_EQ(token["identityType"], "user");
  const int64_t created = token["createdAt"];
  // Valid for one day. With createdAt 1700000000, expiresAt is 1700086400 and the token reads
  // authkit_1700000000_user_default; a second clock reading could put these a second apart.
  EXPECT_EQ(token["expiresAt"].get<int64_t>() - created, 86400);
  EXPECT_EQ(token["token"], "authkit_" + std::to_string(created) + "_user_default");
  // Allows two seconds for the clock moving on between the request and this check.
  EXPECT_LE(std::abs(created - Time::now().unix()), 2);
  EXPECT_EQ(log.lines().front(), "Generated AuthKit token for identity: user_default (type: user)");

  auto named = json::parse(routeReply(router_, "POST", "/api/v1/authkit-token", R"({"identity":"u7","identityType":"org"})").body);
  EXPECT_EQ((*named)["identity"], "u7");
  EXPECT_EQ((*named)["identityType"], "org");
  // Empty, wrong type, wrong field type and cut off: all get one fixed text, without the parse
  // reason that the connection routes give.
  for (const char* bad : {"", "[]", R"({"identity":3})", "{"}) {
    auto refused = routeReply(router_, "POST", "/api/v1/authkit-token", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "Invalid request body\n") << bad;
  }
}

}  // namespace
}  // namespace orvane::api
