// The owner's agent list is written straight from the records: byte for byte what the
// single-record route writes for each of them, in the list's order.
#include <gtest/gtest.h>

#include "api/server_fixture.h"
#include "platform/text/json.h"

namespace orvane::api {
namespace {

class AgentListTest : public testing::ServerRoutesTest {};

TEST_F(AgentListTest, ListingHoldsEachRecordAsTheSingleRouteWritesIt) {
  ASSERT_FALSE(server_->CreateSampleData());
  ASSERT_FALSE(server_->CreateSampleData());
  auto list = send("GET", "/api/v1/agents?owner_id=1");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(testing::replyHeader(list, "Content-Type"), "application/json");
  auto parsed = json::parse(list.body);
  ASSERT_TRUE(parsed.ok()) << list.body;
  const auto& agents = (*parsed)["agents"];
  ASSERT_EQ(agents.size(), 4u);  // two of owner 1 per call

  std::string expected = "{\"agents\":[";
  for (size_t i = 0; i < agents.size(); ++i) {
    auto one = send("GET", "/api/v1/agents/" + agents[i]["id"].get<std::string>());
    ASSERT_EQ(one.status, 200) << one.body;
    const std::string prefix = "{\"agent\":", suffix = "}\n";
    ASSERT_EQ(one.body.rfind(prefix, 0), 0u) << one.body;
    if (i) expected += ',';
    expected += one.body.substr(prefix.size(), one.body.size() - prefix.size() - suffix.size());
  }
  expected += "]}\n";
  EXPECT_EQ(list.body, expected);

  auto none = send("GET", "/api/v1/agents?owner_id=99");
  EXPECT_EQ(none.body, "{\"agents\":[]}\n");
}

}  // namespace
}  // namespace orvane::api
