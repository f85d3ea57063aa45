/*
 * Checks how server options are put together from a port argument and the ORVANE_ variables, which
 * are read anew on each call. An unset or unusable variable gives the default.
 */
#include "utils/server_settings.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace orvane::utils {
namespace {

TEST(ServerSettingsTest, LoopbackByDefaultAndHostsFromTheEnvironment) {
  orvane::testing::ScopedEnv env;
  env.unset("ORVANE_BIND_ADDRESS");
  env.unset("ORVANE_ALLOWED_HOSTS");
  auto opts = ServerOptionsFor(8123);
  EXPECT_EQ(opts.address, "127.0.0.1");
  EXPECT_EQ(opts.port, 8123);
  EXPECT_TRUE(opts.restrictHosts);
  EXPECT_TRUE(opts.allowedHosts.empty());

  env.set("ORVANE_BIND_ADDRESS", "0.0.0.0");
  // The list is split at commas, trimmed and put in lower case, and the blank item in the middle
  // is dropped.
  env.set("ORVANE_ALLOWED_HOSTS", " Box.Lan, ,orvane.example ");
  opts = ServerOptionsFor(1);
  EXPECT_EQ(opts.address, "0.0.0.0");
  EXPECT_EQ(opts.allowedHosts, (std::vector<std::string>{"box.lan", "orvane.example"}));

  env.set("ORVANE_BIND_ADDRESS", "");
  EXPECT_EQ(ServerBindAddress(), "127.0.0.1");
}

TEST(ServerSettings, ConnectionCap) {
  orvane::testing::ScopedEnv env;
  env.unset("ORVANE_MAX_CONNECTIONS");
  // Compared with a default-constructed object, so a changed default needs no edit here.
  EXPECT_EQ(ServerOptionsFor(1).maxConnections, http::ServerOptions{}.maxConnections);
  env.set("ORVANE_MAX_CONNECTIONS", " 50 ");
  EXPECT_EQ(ServerOptionsFor(1).maxConnections, 50u);
  // "12x" shows that the whole text must be a number, not just its beginning.
  for (const char* bad : {"0", "-3", "many", "12x", ""}) {
    env.set("ORVANE_MAX_CONNECTIONS", bad);
    EXPECT_EQ(ServerOptionsFor(1).maxConnections, http::ServerOptions{}.maxConnections) << bad;
  }
}

}  // namespace
}  // namespace orvane::utils
