// Shared set-up for the authentication-database tests: a temporary home, the environment the
// database reads, a fresh database, and the independent tools that check what is in the file
// (the sqlite3 command-line program and Python's bcrypt module).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/auth_db.h"
#include "platform/os/process.h"
#include "support/python_bcrypt.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::database::testing {

using orvane::testing::pythonBcryptCheck;
using orvane::testing::ScopedEnv;

inline constexpr const char* kAdminPassword = "Adm1n-pass-for-tests";

// Runs the sqlite3 program on `db` with `sql`; the output lines, "|" between columns.
inline std::string sqliteCli(const std::string& db, const std::string& sql) {
  ProcessOptions opts;
  opts.argv = {"sqlite3", "-batch", db};
  opts.stdinData = sql;
  auto r = runProcess(Context(), opts);
  if (!r.ok()) return "error: " + r.error().message();
  if (!r->success()) return "error: " + r->statusText() + ": " + r->err;
  return r->out;
}

// A fresh home with XDG_CONFIG_HOME unset, DEFAULT_ADMIN_PASSWORD set, and the database
// opened at <home>/.config/Orvane/data/auth.db.
class AuthDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home());
    env_.unset("XDG_CONFIG_HOME");
    env_.set("DEFAULT_ADMIN_PASSWORD", kAdminPassword);
    if (openOnSetUp()) {
      ::testing::internal::CaptureStderr();  // the start-up log lines
      auto db = NewAuthDB(dbPath());
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(db.ok()) << db.error().message();
      authDB_ = db.value();
    }
  }
  void TearDown() override {
    if (authDB_) authDB_->Close();
  }
  virtual bool openOnSetUp() const { return true; }

  std::string home() const { return tmp_.file("home"); }
  std::string configDir() const { return home() + "/.config/Orvane/config"; }
  std::string dbPath() const { return home() + "/.config/Orvane/data/auth.db"; }
  const DBHandle& db() const { return authDB_->GetDB(); }

  // One value from the database through our own layer.
  int64_t count(const std::string& table) {
    int64_t n = -1;
    // Table names come from the tests themselves.
    auto err = db()->queryRow(Context(), "SELECT COUNT(*) FROM " + table).scan(n);
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  orvane::testing::TempDir tmp_;
  ScopedEnv env_;
  std::shared_ptr<AuthDB> authDB_;
};

}  // namespace orvane::database::testing
