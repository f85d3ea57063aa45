/*
 * Exercises the target service from record keeping to live connections, then the handling of
 * secrets in what it stores and shows. Records and connections are both looked up by target id but
 * live separately: replacing a record leaves its connection running, and connecting updates the
 * status in the record. Secured connections also depend on a session from the security manager,
 * which the test and the service share. The record handlers mask secrets on the way out, and an
 * update merges the stored secrets back in before saving.
 */
#include "api/targets/target_service.h"

#include <gtest/gtest.h>

#include "api/route_request.h"
#include "api/targets/secrets.h"

namespace orvane::api::targets {
namespace {

// The default type is one that connects without a program name or other settings.
TargetSystem systemRecord(const std::string& id, const std::string& type = "system") {
  TargetSystem t;
  t.id = id;
  t.type = type;
  return t;
}

TEST(TargetServiceTest, RecordsStatusesAndTheLiveConnection) {
  auto svc = NewTargetSystemService(NewConnectionSecurityManager());
  // An empty id is replaced by a generated one of 36 characters, the length of a UUID in text
  // form, and a config that was not given is stored as an empty object.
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
  // The record now names a type that cannot be created, yet connecting succeeds because the
  // connection under id "a" is still there. The command below proves that it still runs.
  EXPECT_FALSE(svc->ConnectTarget(Context::background(), "a"));
  auto r = svc->ExecuteOperation(Context::background(), "a", "execute_command", {{"command", "echo x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["output"], "x\n");

  // With a fresh id there is no earlier connection to fall back on, so the factory is asked and
  // refuses the type.
  svc->CreateTarget(systemRecord("p", "printer"));
  auto err = svc->ConnectTarget(Context::background(), "p");
  EXPECT_EQ(err.message(), "failed to create connection: unsupported target type: printer");
  EXPECT_EQ(svc->GetTarget("p")->status, "error");
  EXPECT_EQ(svc->ConnectTarget(Context::background(), "zz").message(), "target not found: zz");
  EXPECT_EQ(svc->DisconnectTarget(Context::background(), "zz").message(), "target not found: zz");
  EXPECT_EQ(svc->UpdateTarget(systemRecord("zz")).error().message(), "target not found: zz");

  auto app = systemRecord("app", "application");
  // Here the connection is created and its Connect fails, hence the other prefix in the message.
  // Either failure leaves the record in status "error".
  app.config = {{"appName", "no-such-program-xyz"}};
  svc->CreateTarget(app);
  EXPECT_EQ(svc->ConnectTarget(Context::background(), "app").message(),
            "failed to connect: application not found: no-such-program-xyz");
  EXPECT_EQ(svc->GetTarget("app")->status, "error");
}

TEST(TargetServiceTest, SecureConnectionsAndClearing) {
  // The service must get the same manager that issues the sessions below, or their ids would be
  // unknown to it.
  auto security = NewConnectionSecurityManager();
  auto svc = NewTargetSystemService(security);
  svc->CreateTarget(systemRecord("s"));
  auto reader = security->CreateSecurityContext(1, std::vector<std::string>{"read"}, nullptr);
  auto runner = security->CreateSecurityContext(1, std::vector<std::string>{"execute", "read"}, nullptr);
  // The service connects the bare connection and wraps it afterwards: the context's grants
  // decide per operation.
  svc->CreateTarget(systemRecord("r"));
  ASSERT_FALSE(svc->ConnectTargetWithSecurity(Context::background(), "r", reader->sessionId, "none"));
  // Level "none" adds no check of its own, so this refusal comes from the missing execute grant;
  // reading system info still works.
  EXPECT_EQ(svc->ExecuteOperation(Context::background(), "r", "execute_command", {{"command", "ls"}}).error().message(),
            "operation not allowed: execute_command");
  EXPECT_TRUE(svc->ExecuteOperation(Context::background(), "r", "get_system_info", nullptr).ok());
  ASSERT_FALSE(svc->ConnectTargetWithSecurity(Context::background(), "s", runner->sessionId, "standard"));
  // This session may execute, so the call passes the grant check and is stopped by the content
  // rules of level "standard".
  auto blocked = svc->ExecuteOperation(Context::background(), "s", "execute_command", {{"command", "sudo ls"}});
  EXPECT_EQ(blocked.error().message(), "security constraint violation: dangerous command blocked");
  auto status = svc->GetTargetStatus("s");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["securityLevel"], "standard");
  EXPECT_EQ((*status)["sessionID"], runner->sessionId);
  EXPECT_EQ((*status)["status"], "connected");

  svc->ClearDemoData();
  EXPECT_FALSE(svc->GetTarget("s").ok());
  // Clearing drops the connection along with the record: the error speaks of a missing connection,
  // which is what execution looks up.
  EXPECT_EQ(svc->ExecuteOperation(Context::background(), "s", "get_system_info", nullptr).error().message(),
            "target not connected: s");
  // Sessions belong to the security manager and survive the clearing.
  EXPECT_TRUE(security->ValidateSecurityContext(runner->sessionId).ok());
}

// One rule for what a reply shows of a value: secret-looking names left out at any depth,
// inside arrays too, and an address's password masked wherever a text holds one.
TEST(TargetSecretsTest, RepliesShowNoSecretAtAnyDepth) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // Names match on a part of them in any letter case: keyFile and aws_credentials go, port and
  // tags stay. In an address the password runs to the last @ before the path, so u:p@ss@h becomes
  // u:***@h. An @ inside the path, a user without a password and text without a scheme stay
  // unchanged.
  const std::vector<Case> cases = {
      {R"({"api_key":"k","passwd":"p","host":"h"})", R"({"host":"h"})"},
      {R"({"apiKey":"k","Password":"p","clientSecret":"s","accessToken":"t","aws_credentials":"c","port":1})", R"({"port":1})"},
      {R"({"nested":{"password":"p","user":"u","deeper":{"SECRET":"s","n":1}}})", R"({"nested":{"deeper":{"n":1},"user":"u"}})"},
      {R"({"servers":[{"name":"a","token":"t"},{"name":"b","keyFile":"/k"}],"tags":["x"]})",
       R"({"servers":[{"name":"a"},{"name":"b"}],"tags":["x"]})"},
      {R"({"dsn":"postgres://u:pw@h:5432/db"})", R"({"dsn":"postgres://u:***@h:5432/db"})"},
      {R"({"urls":["mysql://root:r00t@db/x?ssl=1","http://h/p@q","https://u@h/"]})",
       R"({"urls":["mysql://root:***@db/x?ssl=1","http://h/p@q","https://u@h/"]})"},
      {R"({"dsn":"postgres://u:p@ss@h/db"})", R"({"dsn":"postgres://u:***@h/db"})"},
      {R"({"note":"user:pw@host is not an address","n":null,"b":true})", R"({"b":true,"n":null,"note":"user:pw@host is not an address"})"},
      {R"("postgres://u:pw@h/db")", R"("postgres://u:***@h/db")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    // Both sides are compared as parsed values, so key order and spacing do not matter.
    EXPECT_EQ(withoutSecrets(*json::parse(c.given)), *json::parse(c.shown)) << c.given;
  }
}

// An update that sends back what it was shown keeps the secrets it never saw; what it
// changes or names anew wins.
TEST(TargetSecretsTest, AnUpdateKeepsTheSecretsItWasNotShown) {
  struct Case {
    const char* stored;
    const char* updated;
    const char* kept;
  };
  // Array elements are paired by position: one stored element against one updated element gets its
  // token back, while one against two restores nothing. An address showing *** takes the stored
  // password, and any other password replaces it. A plain key that is left out, such as user, is
  // really removed.
  const std::vector<Case> cases = {
      {R"({"password":"p","host":"h"})", R"({"host":"h2"})", R"({"host":"h2","password":"p"})"},
      {R"({"password":"p"})", R"({"password":"new"})", R"({"password":"new"})"},
      {R"({"nested":{"password":"p","user":"u"}})", R"({"nested":{"user":"v"}})", R"({"nested":{"password":"p","user":"v"}})"},
      {R"({"list":[{"token":"t","n":1}]})", R"({"list":[{"n":2}]})", R"({"list":[{"n":2,"token":"t"}]})"},
      {R"({"list":[{"token":"t"}]})", R"({"list":[{},{}]})", R"({"list":[{},{}]})"},
      {R"({"dsn":"postgres://u:pw@h/db"})", R"({"dsn":"postgres://u:***@h/db"})", R"({"dsn":"postgres://u:pw@h/db"})"},
      {R"({"dsn":"postgres://u:pw@h/db"})", R"({"dsn":"postgres://u:other@h/db"})", R"({"dsn":"postgres://u:other@h/db"})"},
      {R"({"host":"h","user":"u"})", R"({"host":"h"})", R"({"host":"h"})"},
  };
  for (const auto& c : cases) {
    auto updated = *json::parse(c.updated);
    // The merge changes its second argument in place, so the parsed update has to be a modifiable
    // variable.
    keepSecrets(*json::parse(c.stored), updated);
    EXPECT_EQ(updated, *json::parse(c.kept)) << c.stored << " + " << c.updated;
  }
}

// The record routes answer a target without the secrets of its config and connectionInfo,
// and a later update that sends the shown record back changes none of them.
TEST(TargetServiceTest, RecordRoutesMaskEverySecretOfConfigAndConnectionInfo) {
  auto svc = NewTargetSystemService(NewConnectionSecurityManager());
  // The secrets sit in different places: top level, nested, inside an address and in
  // connectionInfo. Each has its own value, so a failure names the one that leaked.
  const std::string record = R"({"id":"t1","name":"db","type":"database",)"
                             R"("config":{"api_key":"K1","passwd":"P2","nested":{"password":"P3","user":"u"},)"
                             R"("dsn":"postgres://u:P4@h/db"},"connectionInfo":{"apiKey":"K5","port":5432}})";
  auto req = testing::routeRequest("POST", "/api/v1/targets", record);
  auto created = svc->createHandler(req);
  ASSERT_EQ(created.status, 201) << created.body;
  auto get = testing::routeRequest("GET", "/api/v1/targets/t1");
  // The handler is called directly, with no router to take the id from the path, so it is set by
  // hand.
  get.vars["id"] = "t1";
  auto list = testing::routeRequest("GET", "/api/v1/targets");
  const auto shown = svc->getHandler(get);
  // The create reply is checked too, since it also returns the record.
  for (const auto& res : {created, shown, svc->listHandler(list)}) {
    for (const char* secret : {"K1", "P2", "P3", "P4", "K5"}) {
      EXPECT_EQ(res.body.find(secret), std::string::npos) << secret << " in " << res.body;
    }
  }
  auto shownRecord = *json::parse(shown.body);
  EXPECT_EQ(shownRecord["config"], *json::parse(R"({"dsn":"postgres://u:***@h/db","nested":{"user":"u"}})"));
  EXPECT_EQ(shownRecord["connectionInfo"], *json::parse(R"({"port":5432})"));

  // One harmless field changes and the rest goes back as shown, with the masked address and
  // without the hidden keys.
  shownRecord["name"] = "db2";
  auto put = testing::routeRequest("PUT", "/api/v1/targets/t1", shownRecord.dump());
  put.vars["id"] = "t1";
  ASSERT_EQ(svc->updateHandler(put).status, 200);
  // GetTarget returns the stored record unmasked, which makes it the place to see that K1 to K5
  // survived.
  auto stored = svc->GetTarget("t1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->name, "db2");
  EXPECT_EQ(stored->config, *json::parse(R"({"api_key":"K1","passwd":"P2","nested":{"password":"P3","user":"u"},)"
                                         R"("dsn":"postgres://u:P4@h/db"})"));
  EXPECT_EQ(stored->connectionInfo, *json::parse(R"({"apiKey":"K5","port":5432})"));
}

}  // namespace
}  // namespace orvane::api::targets
