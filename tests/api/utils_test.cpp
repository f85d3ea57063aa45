/*
 * Pins the exact wire forms and fallbacks of the API helpers. Replies are compared byte for byte,
 * with key order, escaping and the closing newline. The body and map readers start from known
 * values or fallbacks, so a member that was left alone can be told from one that was read. The
 * context tests check which key carries the signed-in user's id.
 */
#include "api/utils.h"

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

TEST(RepliesTest, JSONErrorAndPlainTextForms) {
  auto ok = respondWithJSON(201, json::Json{{"b", "<&>"}, {"a", 1}});
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.headers, (http::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(ok.body, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  json::OrderedJson record;
  record["z"] = 1;
  record["a"] = 2;
  EXPECT_EQ(respondWithJSON(200, record).body, "{\"z\":1,\"a\":2}\n");

  auto err = respondWithError(403, "Permission denied");
  EXPECT_EQ(err.status, 403);
  EXPECT_EQ(err.body, "{\"error\":\"Permission denied\"}\n");

  auto text = respondWithText(500, "Failed to x: y");
  EXPECT_EQ(text.headers, (http::Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(text.body, "Failed to x: y\n");

  // Header names match without regard to case, so the first call changes nothing and only X-Other
  // is added: two headers become three.
  setDefaultHeader(text, "content-type", "application/json");
  setDefaultHeader(text, "X-Other", "1");
  EXPECT_EQ(text.headers.size(), 3u);
  EXPECT_EQ(text.headers[0].second, "text/plain; charset=utf-8");
}

TEST(ReadBodyTest, FirstValueKnownMembersAndStrictKinds) {
  struct Case {
    std::string body;
    std::string error;  // "" when read
    std::string name;   // after reading, starting from "keep"
    int64_t count;      // starting from 3
  } cases[] = {
      {R"({"name":"x","count":5})", "", "x", 5},
      {R"({"name":"x"} {"name":"y"})", "", "x", 3},
      {R"({"other":[1,2],"name":null})", "", "keep", 3},
      {"null", "", "keep", 3},
      {"", "EOF", "keep", 3},
      {"  \n", "EOF", "keep", 3},
      {R"({"name":)", "unexpected EOF", "keep", 3},
      {"x", "invalid character 'x' looking for beginning of value", "keep", 3},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64", "keep", 3},
      {R"({"name":true})", "json: cannot unmarshal bool into field name of type string", "keep", 3},
      {"[1]", "json: cannot unmarshal array into object", "keep", 3},
      {R"("text")", "json: cannot unmarshal string into object", "keep", 3},
  };
  for (const auto& c : cases) {
    http::ServerRequest req;
    req.body = c.body;
    std::string name = "keep";
    int64_t count = 3;
    Error err = readBody(req, {{"name", &name}, {"count", &count}});
    EXPECT_EQ(err.message(), c.error) << c.body;
    // The targets are compared only after a successful read; nothing is checked about them after
    // an error.
    if (!err) {
      EXPECT_EQ(name, c.name) << c.body;
      EXPECT_EQ(count, c.count) << c.body;
    }
  }
}

TEST(MapReadersTest, KindsAndFallbacks) {
  // Fractions are cut toward zero (2.9 gives 2, -2.9 gives -2), 1e300 is held at INT64_MAX, and
  // the string "5" is not converted, so its fallback 7 comes back.
  auto m = *json::parse(R"({"s":"t","i":5,"f":2.9,"n":-2.9,"b":true,"five":"5","big":1e300})");
  EXPECT_EQ(getStringFromMap(m, "s", "d"), "t");
  EXPECT_EQ(getStringFromMap(m, "i", "d"), "d");
  EXPECT_EQ(getIntFromMap(m, "i", 0), 5);
  EXPECT_EQ(getIntFromMap(m, "f", 0), 2);
  EXPECT_EQ(getIntFromMap(m, "n", 0), -2);
  EXPECT_EQ(getIntFromMap(m, "five", 7), 7);
  EXPECT_EQ(getIntFromMap(m, "big", 7), INT64_MAX);
  EXPECT_EQ(getIntFromMap(m, "none", 7), 7);
  EXPECT_TRUE(getBoolFromMap(m, "b", false));
  EXPECT_FALSE(getBoolFromMap(m, "s", false));
  EXPECT_EQ(getIntFromMap(json::Json::array(), "i", 4), 4);
}

TEST(UserIDTest, OnlyTheSignInKeyCounts) {
  EXPECT_FALSE(userIDFrom(Context::background()));
  // A plain "userID" key with a value of the right type is still not taken for a sign-in.
  EXPECT_FALSE(userIDFrom(Context::withValue(Context::background(), "userID", int64_t{7})));
  auto ctx = withUserID(Context::background(), 7);
  EXPECT_EQ(userIDFrom(ctx), 7);
  EXPECT_EQ(userIDFrom(Context::withValue(ctx, "other", 1)), 7);
}

}  // namespace
}  // namespace orvane::api
