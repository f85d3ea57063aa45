// The display names of discovered agents in the merged agent list.
#include <gtest/gtest.h>

#include "api/simple_server.h"

namespace orvane::api {
namespace {

TEST(DiscoveredDisplayNameTest, WordsAreCapitalised) {
  struct Case {
    const char* base;
    const char* name;
  };
  const Case cases[] = {
      {"my_agent", "My Agent"},      {"mytest", "Mytest"},         {"hello_world2x", "Hello World2x"},
      {"a-b.c", "A-B.C"},            {"x1y_9z", "X1y 9z"},         {"iPhone_app", "IPhone App"},
      {"\xc3\xa9t\xc3\xa9_x", "\xc3\x89t\xc3\xa9 X"}, {"__a", "  A"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(discoveredDisplayName(c.base), c.name) << c.base;
}

}  // namespace
}  // namespace orvane::api
