#include "api/targets/target_service.h"

#include <gtest/gtest.h>

namespace orvane::api::targets {
namespace {

TargetSystem systemRecord(const std::string& id, const std::string& type = "system") {
  TargetSystem t;
  t.id = id;
  t.type = type;
  return t;
}

TEST(TargetServiceTest, RecordsStatusesAndTheLiveConnection) {
  auto svc = NewTargetSystemService(NewConnectionSecurityManager());
  auto made = svc->CreateTarget(TargetSystem{});
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.status, "disconnected");
  EXPECT_EQ(made.createdAt, made.updatedAt);
  EXPECT_EQ(made.config, json::Json::object());

  svc->CreateTarget(systemRecord("a"));
  ASSERT_FALSE(svc->ConnectTarget(Context::background(), "a"));
  EXPECT_EQ(svc->GetTarget("a")->status, "connected");
  // A create with the same id replaces the record; the live connection stays.
  svc->CreateTarget(systemRecord("a", "printer"));
  EXPECT_FALSE(svc->ConnectTarget(Context::background(), "a"));
  auto r = svc->ExecuteOperation(Context::background(), "a", "execute_command", {{"command", "echo x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["output"], "x\n");

  svc->CreateTarget(systemRecord("p", "printer"));
  auto err = svc->ConnectTarget(Context::background(), "p");
  EXPECT_EQ(err.message(), "failed to create connection: unsupported target type: printer");
  EXPECT_EQ(svc->GetTarget("p")->status, "error");
  EXPECT_EQ(svc->ConnectTarget(Context::background(), "zz").message(), "target not found: zz");
  EXPECT_EQ(svc->DisconnectTarget(Context::background(), "zz").message(), "target not found: zz");
  EXPECT_EQ(svc->UpdateTarget(systemRecord("zz")).error().message(), "target not found: zz");

  auto app = systemRecord("app", "application");
  app.config = {{"appName", "no-such-program-xyz"}};
  svc->CreateTarget(app);
  EXPECT_EQ(svc->ConnectTarget(Context::background(), "app").message(),
            "failed to connect: application not found: no-such-program-xyz");
  EXPECT_EQ(svc->GetTarget("app")->status, "error");
}

TEST(TargetServiceTest, SecureConnectionsAndClearing) {
  auto security = NewConnectionSecurityManager();
  auto svc = NewTargetSystemService(security);
  svc->CreateTarget(systemRecord("s"));
  auto reader = security->CreateSecurityContext(1, std::vector<std::string>{"read"}, nullptr);
  auto runner = security->CreateSecurityContext(1, std::vector<std::string>{"execute", "read"}, nullptr);
  // The service connects the bare connection and wraps it afterwards: the context's grants
  // decide per operation.
  svc->CreateTarget(systemRecord("r"));
  ASSERT_FALSE(svc->ConnectTargetWithSecurity(Context::background(), "r", reader->sessionId, "none"));
  EXPECT_EQ(svc->ExecuteOperation(Context::background(), "r", "execute_command", {{"command", "ls"}}).error().message(),
            "operation not allowed: execute_command");
  EXPECT_TRUE(svc->ExecuteOperation(Context::background(), "r", "get_system_info", nullptr).ok());
  ASSERT_FALSE(svc->ConnectTargetWithSecurity(Context::background(), "s", runner->sessionId, "standard"));
  auto blocked = svc->ExecuteOperation(Context::background(), "s", "execute_command", {{"command", "sudo ls"}});
  EXPECT_EQ(blocked.error().message(), "security constraint violation: dangerous command blocked");
  auto status = svc->GetTargetStatus("s");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["securityLevel"], "standard");
  EXPECT_EQ((*status)["sessionID"], runner->sessionId);
  EXPECT_EQ((*status)["status"], "connected");

  svc->ClearDemoData();
  EXPECT_FALSE(svc->GetTarget("s").ok());
  EXPECT_EQ(svc->ExecuteOperation(Context::background(), "s", "get_system_info", nullptr).error().message(),
            "target not connected: s");
  EXPECT_TRUE(security->ValidateSecurityContext(runner->sessionId).ok());
}

}  // namespace
}  // namespace orvane::api::targets
