// MCP configuration records: defaults, the rules of a change, the file form and loading.
#include <gtest/gtest.h>

#include "api/mcp/mcp_config_http.h"
#include "platform/http/router.h"
#include "platform/os/fs.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"
#include "support/temp_dir.h"
#include "api/route_table.h"

namespace orvane::api {
namespace {

// Each test builds its own MCPConfigService over the temporary folder, so it can put files there
// before the service looks at them. The catalogue comes from a fixed page on a loopback server.
class MCPConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<MCPRegistryService>(
        MCPCatalogueSettings{readme_.url() + "/README.md", "https://github.com/modelcontextprotocol/servers", "github.com"});
    // A returned error converts to true, so ASSERT_FALSE means success. Without this sync the
    // registry would not know "memory" and the requests for its record would fail.
    ASSERT_FALSE(registry_->SyncWithGitHub(Context::background()));
  }
  std::string file(const std::string& name) const { return fs::join(dir_.path(), name); }
  std::string read(const std::string& name) const { return fs::readFile(file(name)).valueOr("<missing>"); }
  // Applies a change to "memory" and returns the record after a trip through text, so that it can
  // be compared with the parsed file like for like. It uses EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  json::Json changed(MCPConfigService& svc, const std::string& changes) {
    auto c = svc.UpdateServerConfig("memory", json::parse(changes).value());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return json::parse(json::write(c->toJson())).value();
  }

  // Declared before registry_, so it is destroyed after it.
  orvane::testing::LoopbackServer readme_{orvane::testing::LoopbackServer::fixed(200, orvane::testing::kMCPReadme)};
  orvane::testing::TempDir dir_;
  std::shared_ptr<MCPRegistryService> registry_;
};

// Compared as exact text with both the indented record and the saved file, so member order,
// indentation and the absence of a final newline all count.
const char* const kDefaultFile = R"({
  "server_id": "memory",
  "name": "Memory",
  "description": "Knowledge graph-based persistent memory system",
  "environment": {},
  "arguments": [],
  "working_dir": "",
  "auto_start": false,
  "restart_on_fail": true,
  "max_restarts": 3,
  "health_check": {
    "enabled": true,
    "interval": 30,
    "timeout": 10
  },
  "resources": {
    "max_memory": 512,
    "max_cpu": 50
  },
  "security": {
    "sandboxed": true,
    "allowed_paths": [
      "/tmp",
      "/var/tmp"
    ],
    "allowed_hosts": [
      "localhost",
      "127.0.0.1"
    ],
    "allowed_ports": [
      80,
      443,
      8080
    ],
    "read_only_mode": false
  },
  "created_at": "1640995200",
  "updated_at": "1640995200"
})";

TEST_F(MCPConfig, DefaultsAndTheFileForm) {
  MCPConfigService svc(registry_, dir_.path());
  auto c = svc.GetServerConfig("memory");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::writeIndented(c->toJson()), kDefaultFile);
  EXPECT_EQ(svc.GetAllConfigs().size(), 1u);
  EXPECT_FALSE(fs::exists(file("memory.json"))) << "a default is not written";

  // A change with nothing in it writes the record as it is.
  changed(svc, "null");
  EXPECT_EQ(read("memory.json"), kDefaultFile);

  EXPECT_EQ(svc.GetServerConfig("nope").error().message(), "server not found: server not found: nope");
  EXPECT_EQ(svc.UpdateServerConfig("nope", json::Json::object()).error().message(),
            "server not found: server not found: nope");
  // The failed requests for "nope" left no record behind.
  EXPECT_EQ(svc.GetAllConfigs().size(), 1u);

  ASSERT_FALSE(svc.DeleteServerConfig("memory"));
  EXPECT_FALSE(fs::exists(file("memory.json")));
  EXPECT_FALSE(svc.DeleteServerConfig("memory")) << "deleting nothing succeeds";
  EXPECT_TRUE(svc.GetAllConfigs().empty());
}

TEST_F(MCPConfig, RulesOfAChange) {
  MCPConfigService svc(registry_, dir_.path());
  struct Case {
    const char* changes;
    const char* pointer;  // member read back
    const char* want;     // its wire form
  };
  // The order matters, because the cases change one record in turn. Fractions are cut toward zero
  // (2.9 gives 2, -2.9 gives -2), and the text "7" is ignored, so the third case still reads -2
  // from the second. In lists and maps the members of the wrong kind are dropped: [22, "x", 8.7]
  // becomes [22, 8].
  const Case cases[] = {
      {R"({"max_restarts": 2.9})", "/max_restarts", "2"},
      {R"({"max_restarts": -2.9})", "/max_restarts", "-2"},
      {R"({"max_restarts": "7"})", "/max_restarts", "-2"},
      {R"({"environment": {"A": "x", "B": 5}})", "/environment", R"({"A":"x"})"},
      {R"({"arguments": "--x"})", "/arguments", "[]"},
      {R"({"arguments": ["--x", 3]})", "/arguments", R"(["--x"])"},
      {R"({"security": {"allowed_ports": [22, "x", 8.7]}})", "/security",
       R"({"allowed_hosts":["localhost","127.0.0.1"],"allowed_paths":["/tmp","/var/tmp"],"allowed_ports":[22,8],"read_only_mode":false,"sandboxed":true})"},
      {R"({"health_check": {"interval": 5}})", "/health_check", R"({"enabled":true,"interval":5,"timeout":10})"},
      {R"({"auto_start": "yes", "name": "Renamed", "server_id": "other", "created_at": "x"})", "/name", R"("Renamed")"},
      {R"({"auto_start": true})", "/auto_start", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    const json::Json record = changed(svc, c.changes);
    EXPECT_EQ(json::write(record.at(json::Json::json_pointer(c.pointer))), c.want);
    // Checked after each case, but aimed at the one that sends its own server_id and created_at:
    // both are ignored while its name is accepted.
    EXPECT_EQ(record["server_id"], "memory");
    EXPECT_EQ(record["created_at"], "1640995200");
    EXPECT_EQ(json::parse(read("memory.json")).value(), record) << "the file holds the change";
  }
}

TEST_F(MCPConfig, LoadingTheFolder) {
  auto write = [&](const std::string& name, const std::string& content) {
    ASSERT_FALSE(fs::writeFile(file(name), content));
  };
  // The record is keyed by the server_id inside the file, "b", and not by the file name.
  write("a.json", R"({"server_id": "b", "name": "from a", "environment": null})");
  write("c.json", R"({"server_id": "d", "name": "first"})");
  // Two files claim "d", and the one with the later name wins.
  write("e.json", R"({"server_id": "d", "name": "last"})");
  write("f.json", R"({"server_id": "f", "max_restarts": 1.5})");  // a member of the wrong kind
  write("g.json", "not json");
  write("h.txt", R"({"server_id": "h"})");
  MCPConfigService svc(registry_, dir_.path());
  const auto all = svc.GetAllConfigs();
  // Only b and d remain. A fraction in max_restarts drops the whole of f.json, although the same
  // kind of value in a change is merely cut; g.json does not parse and h.txt has the wrong
  // extension.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("b").Name, "from a");
  EXPECT_EQ(all.at("d").Name, "last");

  // A change of a loaded record writes the file of its own id; lists it left out stay null.
  auto c = svc.UpdateServerConfig("b", json::Json::object());
  ASSERT_TRUE(c.ok());
  auto written = json::parse(read("b.json")).value();
  EXPECT_TRUE(written["environment"].is_null());
  EXPECT_TRUE(written["security"]["allowed_ports"].is_null());
  EXPECT_EQ(written["updated_at"], "1640995200");
  // Members missing from a loaded file take zero values, not the defaults, which would give 3
  // here.
  EXPECT_EQ(written["max_restarts"], 0);
}

TEST_F(MCPConfig, IdsThatAreNoFileNames) {
  ASSERT_FALSE(fs::writeFile(file("x.json"), R"({"server_id": "../escape"})"));
  MCPConfigService svc(registry_, dir_.path());
  // Loading accepts the id as it stands; it is refused when a file name has to be made from it.
  ASSERT_EQ(svc.GetAllConfigs().count("../escape"), 1u);
  auto c = svc.UpdateServerConfig("../escape", json::Json::object());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("failed to save configuration: ", 0), 0u) << c.error().message();
  // Joined to the folder, "../escape" would have named this file in the parent folder.
  EXPECT_FALSE(fs::exists(fs::join(fs::dirName(dir_.path()), "escape.json")));
  // Here an error is expected, unlike the deletion of an absent but valid id, which succeeds.
  EXPECT_TRUE(svc.DeleteServerConfig("../x"));
}

TEST_F(MCPConfig, ConfigRoutesRefuseIdsThatAreNoFileNames) {
  MCPConfigService svc(registry_, dir_.path());
  http::Router root;
  RouteGroups groups;
  groups.mcpConfig = &svc;
  orvane::testing::installHandlers(root, groups);
  for (const char* method : {"PUT", "DELETE"}) {
    http::ServerRequest req;
    req.method = method;
    // The slash stays encoded as %2F, so the id is one path segment and the request still matches
    // the config route; decoded, it is "../escape".
    req.target = req.path = req.rawPath = "/api/v1/mcp/servers/..%2Fescape/config";
    req.body = "{}";
    auto res = root.serve(req);
    EXPECT_EQ(res.status, 400) << method << " " << res.body;
    // rfind with position 0 finds a match only at the start, so this is a prefix test.
    EXPECT_EQ(res.body.rfind("invalid identifier: ", 0), 0u) << method << " " << res.body;
  }
  EXPECT_FALSE(fs::exists(fs::join(fs::dirName(dir_.path()), "escape.json")));
}

}  // namespace
}  // namespace orvane::api
