/*
 * Drives network and mobile connections through the shared connection interface: the factory turns
 * a target record into a connection, Connect has to succeed before Execute answers, and results
 * come back as JSON. The network tests do real name lookups and look at the loopback interface,
 * with the host for the connect check taken from an environment variable. The mobile test compares
 * whole serialized replies, because those answers are fixed.
 */
#include <gtest/gtest.h>

#include "api/targets/connection.h"
#include "support/scoped_env.h"

namespace orvane::api::targets {
namespace {

// Only the type is set, so the rest of the record keeps its defaults. The connection is handed
// back unconnected.
std::shared_ptr<TargetSystemConnection> build(const std::string& type) {
  auto t = std::make_shared<TargetSystem>();
  t->type = type;
  auto c = createConnection(t);
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(NetworkConnectionTest, ConnectTestHostIsASetting) {
  orvane::testing::ScopedEnv env;
  // The .invalid domain is reserved and does not resolve, so the connect check fails in its
  // lookup.
  env.set("ORVANE_NETWORK_TEST_HOST", "no-such-host.invalid");
  auto c = build("network");
  auto err = c->Connect(Context::background());
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the resolver's own wording follows it and may differ
  // between systems.
  EXPECT_EQ(err.message().rfind("network connectivity test failed: lookup no-such-host.invalid: ", 0), 0u) << err.message();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->Execute(Context::background(), "ping", {{"host", "localhost"}}).error().message(), "network not connected");
  // The same object connects once the variable changes, so the host is read at Connect and a
  // failed attempt does not spoil the connection.
  env.set("ORVANE_NETWORK_TEST_HOST", "localhost");
  EXPECT_FALSE(c->Connect(Context::background()));
  EXPECT_TRUE(c->IsConnected());
}

TEST(NetworkConnectionTest, LookupsPingsAndInterfaces) {
  orvane::testing::ScopedEnv env;
  env.set("ORVANE_NETWORK_TEST_HOST", "localhost");
  auto c = build("network");
  ASSERT_FALSE(c->Connect(Context::background()));

  struct Case {
    std::string host;
    std::vector<std::string> ips;
  };
  // Literal addresses come back in short form, so 0:0:0:0:0:0:0:1 yields ::1, while the host field
  // repeats the text as given.
  for (const Case& tc : {Case{"127.0.0.1", {"127.0.0.1"}}, Case{"::1", {"::1"}}, Case{"0:0:0:0:0:0:0:1", {"::1"}}}) {
    auto r = c->Execute(Context::background(), "dns_lookup", {{"host", tc.host}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (json::Json{{"success", true}, {"host", tc.host}, {"ips", tc.ips}, {"count", tc.ips.size()}}));
  }
  auto local = c->Execute(Context::background(), "dns_lookup", {{"host", "localhost"}});
  ASSERT_TRUE(local.ok());
  auto ips = (*local)["ips"].get<std::vector<std::string>>();
  // localhost may resolve to ::1 as well, so the test asks for presence and not for an exact list.
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  // std::unique finds only neighbouring duplicates, hence the sort first.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(std::unique(ips.begin(), ips.end()), ips.end());  // no address twice

  auto bad = c->Execute(Context::background(), "dns_lookup", {{"host", "no-such-host.invalid"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("DNS lookup failed: lookup no-such-host.invalid: ", 0), 0u);
  // A failed lookup is an error for dns_lookup, but ping answers normally with success false and
  // the reason in its error field.
  auto ping = c->Execute(Context::background(), "ping", {{"host", "no-such-host.invalid"}});
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ((*ping)["success"], false);
  EXPECT_NE((*ping)["error"], "<nil>");
  auto pong = c->Execute(Context::background(), "ping", {{"host", "127.0.0.1"}});
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ((*pong)["success"], true);
  EXPECT_EQ((*pong)["error"], "<nil>");
  EXPECT_TRUE((*pong)["duration"].is_string());
  // A number is not converted to text; it counts as a missing host.
  EXPECT_EQ(c->Execute(Context::background(), "ping", {{"host", 5}}).error().message(), "host parameter is required");

  auto info = c->Execute(Context::background(), "network_info", nullptr);
  ASSERT_TRUE(info.ok());
  bool sawLoopback = false;
  for (const auto& i : (*info)["interfaces"]) {
    // Other interfaces depend on the machine, so loopback alone is checked in detail.
    if (i["name"] != "lo") continue;
    sawLoopback = true;
    EXPECT_EQ(i["flags"], "up|loopback|running");
    auto addrs = i["addresses"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1/8"), addrs.end());
  }
  EXPECT_TRUE(sawLoopback);
  EXPECT_EQ((*info)["count"], (*info)["interfaces"].size());
  for (const char* op : {"port_scan", "trace_route", "bandwidth_test"}) {
    EXPECT_EQ(c->Execute(Context::background(), op, nullptr).error().message(), std::string("unsupported operation: ") + op);
  }
}

TEST(MobileConnectionTest, FixedDeviceAnswers) {
  auto c = build("mobile");
  EXPECT_EQ(c->Execute(Context::background(), "list_devices", nullptr).error().message(), "mobile not connected");
  ASSERT_FALSE(c->Connect(Context::background()));
  auto list = c->Execute(Context::background(), "list_devices", {{"x", 1}});
  ASSERT_TRUE(list.ok());
  // The expected text has its keys in alphabetical order, so this pins the serialized form as well
  // as the values.
  EXPECT_EQ(json::write(*list), R"({"count":1,"devices":[{"id":"emulator-5554","name":"Android Emulator","platform":"android","status":"online"}],"success":true})");
  auto info = c->Execute(Context::background(), "get_device_info", {{"deviceId", "abc"}});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(json::write(*info), R"({"deviceId":"abc","info":{"battery":85,"connected":true,"model":"Pixel 6","os":"Android 13"},"success":true})");
  EXPECT_EQ(c->Execute(Context::background(), "get_device_info", {{"deviceId", 42}}).error().message(),
            "deviceId parameter is required");
  for (const char* op : {"install_app", "launch_app", "send_notification", "take_screenshot"}) {
    EXPECT_EQ(c->Execute(Context::background(), op, nullptr).error().message(), std::string("unsupported operation: ") + op);
  }
  EXPECT_EQ(c->GetStatus()["type"], "mobile");
}

}  // namespace
}  // namespace orvane::api::targets
