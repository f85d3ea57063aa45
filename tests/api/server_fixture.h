// Test fixtures for the API server: a server over a fresh home and document store with
// requests handed straight to its router, and the set-up of servers that sign users in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/simple_server.h"
#include "database/auth_fixture.h"
#include "api/route_request.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "api/accounts/auth_service.h"
#include "database/permission_repository.h"
#include "database/token_repository.h"
#include "database/user_repository.h"

namespace orvane::api::testing {

class ServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override {
    server_.reset();
    if (authDB_) authDB_->Close();
  }

  // Builds the server; `configure` adds to its dependencies before construction. With
  // `asAdministrator` the server has a sign-in service over an authentication database of
  // its own, and every request of `send` carries the default administrator's token.
  void startServer(const std::function<void(SimpleAPIServerDeps&)>& configure = {}, bool asAdministrator = false) {
    env_.set("HOME", tmp_.file("home"));
    env_.unset("XDG_CONFIG_HOME");
    SimpleAPIServerDeps deps;
    deps.dbPath = tmp_.file("domain.db");
    std::shared_ptr<AuthService> auth;
    if (asAdministrator) {
      env_.set("DEFAULT_ADMIN_PASSWORD", database::testing::kAdminPassword);
      auto db = database::NewAuthDB(tmp_.file("auth.db"));
      ASSERT_TRUE(db.ok()) << db.error().message();
      authDB_ = *db;
      auto users = database::NewUserRepository(authDB_->GetDB());
      auth = NewAuthService(users, database::NewTokenRepository(authDB_->GetDB()),
                            database::NewPermissionRepository(authDB_->GetDB()), "secret", std::chrono::hours(24));
      auto admin = users->GetUserByUsername("admin");
      ASSERT_TRUE(admin.ok());
      token_ = *auth->generateJWT(*admin);
      deps.authService = auth;
    }
    if (configure) configure(deps);
    auto server = NewSimpleAPIServer(std::move(deps));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  // `target` is path and query ("/a?x=1"). Each request comes from another client address,
  // so no per-client limit is reached.
  http::ServerResponse send(const std::string& method, const std::string& target, const std::string& body = "") {
    http::ServerRequest req = routeRequest(method, target, body);
    req.remoteAddress = "192.0.2." + std::to_string(++clients_ % 250) + ":4000";
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    return wholeReply(server_->router().serve(req));
  }

  orvane::testing::TempDir tmp_;
  orvane::testing::ScopedEnv env_;
  std::shared_ptr<database::AuthDB> authDB_;
  std::string token_;  // the administrator's, with `asAdministrator`
  std::unique_ptr<SimpleAPIServer> server_;
  int clients_ = 0;
};

// A fresh home and authentication database, an authentication service over it, loopback
// binding, and a working folder of the test's own ("work" in the temporary folder).
class SignedInServerTest : public database::testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    env_.set("ORVANE_BIND_ADDRESS", "127.0.0.1");
    oldDir_ = std::filesystem::current_path();
    std::filesystem::create_directories(tmp_.file("work"));
    std::filesystem::current_path(tmp_.file("work"));
    auth_ = NewAuthService(database::NewUserRepository(db()), database::NewTokenRepository(db()),
                           database::NewPermissionRepository(db()), "secret", std::chrono::hours(24));
  }
  void TearDown() override {
    std::filesystem::current_path(oldDir_);
    AuthDBTest::TearDown();
  }
  // A signed token of the default administrator.
  std::string adminToken() {
    auto user = database::NewUserRepository(db())->GetUserByUsername("admin");
    return *auth_->generateJWT(*user);
  }

  std::filesystem::path oldDir_;
  std::shared_ptr<AuthService> auth_;
};

}  // namespace orvane::api::testing
