#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace orvane::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, PairsInOrderDecoded) {
  EXPECT_EQ(parseQuery("a=1&b=x+y%21&a=2"), (Pairs{{"a", "1"}, {"b", "x y!"}, {"a", "2"}}));
  EXPECT_EQ(parseQuery("flag&&n%20m=&=v"), (Pairs{{"flag", ""}, {"n m", ""}, {"", "v"}}));
  // A pair with a bad escape is left out, the rest stays.
  EXPECT_EQ(parseQuery("bad=%zz&ok=1&%g=2"), (Pairs{{"ok", "1"}}));
  EXPECT_EQ(parseQuery(""), Pairs{});

  ServerRequest req;
  req.rawQuery = "q=%41&q=B&bad=%";
  EXPECT_EQ(req.query("q"), "A");
  EXPECT_EQ(req.query("bad"), "");
}

}  // namespace
}  // namespace orvane::http
