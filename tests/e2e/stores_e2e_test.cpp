// Black-box tests of the two stores start-up opens: the authentication database with its seeds
// and default administrator, and the document store's folder.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_env.h"
#include "platform/os/process.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Starts the built program on a home folder of its own and judges its start-up from outside, by
// its log lines, exit codes, file modes and what the sqlite3 program reads from the database file.
// The clean runs wait until the program catches SIGINT and SIGTERM, send SIGTERM and expect exit
// code 0; a refused or failed start must end by itself with code 1. The log is searched with no
// wait where the line must already be there. What one run leaves in the home is the input of the
// next run on the same layout.
constexpr auto kStoresWait = 15s;

// One value from the sqlite3 program.
std::string sqlValue(const std::string& db, const std::string& sql) {
  ProcessOptions opts;
  opts.argv = {"sqlite3", db, sql};
  auto r = runProcess(Context::background(), opts);
  // The failure comes back as text, so the comparison that asked for the value fails and shows the
  // reason.
  if (!r.ok()) return "error: " + r.error().message();
  // The program ends its output with a line end, so "2\n" has to become "2" before it is compared.
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The hash is judged by Python's bcrypt module, outside the program under test. False also covers
// a Python that could not run, so a false answer means something only beside a true one for the
// same hash.
bool bcryptMatches(const std::string& password, const std::string& hash) {
  ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-c",
               "import bcrypt,sys; sys.exit(0 if bcrypt.checkpw(sys.argv[1].encode(), sys.argv[2].encode()) else 1)",
               password, hash};
  auto r = runProcess(Context::background(), opts);
  return r.ok() && r->success();
}

TEST(StoresE2E, FirstStartSeedsTheAuthDatabaseOnceAndOpensTheDocumentStore) {
  E2ELayout l;
  auto env = l.env();
  const std::string password = "first-start-password-42";
  setEnv(env, "DEFAULT_ADMIN_PASSWORD", password);
  const std::string db = l.appData() + "/data/auth.db";

  // Both runs use the same layout, so the second finds the first one's database. The same counts
  // after both show that seeding is not repeated.
  for (int run = 0; run < 2; ++run) {
    auto prog = l.start({}, env);
    // Waiting here lets the next check look with no wait: on the first run the administrator line
    // must be in the output by then.
    ASSERT_TRUE(prog->waitForLine("⚠️  Warning: Using embedded default JWT secret.", kStoresWait)) << prog->text();
    // The administrator is made on the first start only.
    EXPECT_EQ(prog->waitForLine("Creating default admin user...", 0ms).has_value(), run == 0) << prog->text();
    // A SIGTERM sent before the handlers are in place would kill the process instead of ending it
    // with code 0.
    ASSERT_TRUE(prog->waitCatching({SIGINT, SIGTERM}, kStoresWait)) << prog->text();
    prog->signal(SIGTERM);
    ASSERT_TRUE(exitedWith(prog->waitExit(kStoresWait), 0)) << prog->text();

    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(stdfs::is_directory(l.appData() + "/data/domain.db"));

    // The inner query fixes the order to that of creation, and the name filter drops SQLite's own
    // tables.
    EXPECT_EQ(sqlValue(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
              "users,user_passwords,roles,permissions,role_permissions,api_tokens");
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM roles"), "2");
    // With distinct ids, 22 rows from 1 to 22 leave no gap; a second seeding would raise the
    // count.
    EXPECT_EQ(sqlValue(db, "SELECT count(*) || ':' || min(id) || ':' || max(id) FROM permissions"), "22:1:22");
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM role_permissions"), "29");
    EXPECT_EQ(sqlValue(db, "SELECT count(*) || ':' || min(id) FROM users"), "1:1");
    // A bcrypt hash is 60 characters long, and length() of a blob counts bytes.
    EXPECT_EQ(sqlValue(db, "SELECT typeof(password_hash) || ':' || length(password_hash) FROM user_passwords "
                           "WHERE user_id = 1"),
              "blob:60");
    const std::string hash = sqlValue(db, "SELECT CAST(password_hash AS TEXT) FROM user_passwords WHERE user_id = 1");
    // The prefix names the 2a form of bcrypt with cost 10.
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(bcryptMatches(password, hash));
    EXPECT_FALSE(bcryptMatches(password + "x", hash));
  }
  // The password came from the environment, so none is written to a file, unlike in the next test.
  EXPECT_FALSE(stdfs::exists(l.appData() + "/config/initial_admin_password"));
}

TEST(StoresE2E, OneInstancePerHome) {
  E2ELayout l;
  auto env = l.env();  // no DEFAULT_ADMIN_PASSWORD: the first start generates one
  const std::string db = l.appData() + "/data/auth.db";
  const std::string passwordFile = l.appData() + "/config/initial_admin_password";
  const std::string refused = "Another Orvane instance is already running with the data folder " + l.appData();

  // Two starts at once on a fresh home: exactly one runs, the other ends touching nothing.
  std::unique_ptr<testing::Program> progs[2] = {l.start({}, env), l.start({"-clean-db"}, env)};
  int winner = -1;
  const auto deadline = std::chrono::steady_clock::now() + kStoresWait;
  while (winner < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      // The one that prints the refusal is the loser, so a line from program 1 makes program 0 the
      // winner. Either may win.
      if (progs[i]->waitForLine(refused, 10ms)) winner = 1 - i;
    }
  }
  ASSERT_GE(winner, 0) << progs[0]->text() << "\n----\n" << progs[1]->text();
  auto& loser = *progs[1 - winner];
  EXPECT_TRUE(exitedWith(loser.waitExit(kStoresWait), 1)) << loser.text();
  // The loser may be the one started with -clean-db, so the cleaning lines are looked for too.
  for (const char* step : {"Cleaning", "Attempting to clean", "Creating default admin user", "Starting inference"}) {
    EXPECT_EQ(loser.text().find(step), std::string::npos) << step << "\n" << loser.text();
  }

  auto& running = *progs[winner];
  ASSERT_TRUE(running.waitCatching({SIGINT, SIGTERM}, kStoresWait)) << running.text();
  const std::string hash = sqlValue(db, "SELECT CAST(password_hash AS TEXT) FROM user_passwords WHERE user_id = 1");
  std::string password = readFile(passwordFile);
  // An empty string here would make pop_back undefined.
  ASSERT_FALSE(password.empty());
  password.pop_back();  // the line end
  EXPECT_TRUE(bcryptMatches(password, hash)) << hash;

  // A second instance, -clean-db or not, leaves the running one's stores alone.
  auto late = l.start({"-clean-db"}, env);
  EXPECT_TRUE(exitedWith(late->waitExit(kStoresWait), 1)) << late->text();
  EXPECT_TRUE(late->waitForLine(refused, 0ms)) << late->text();
  EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM users"), "1");

  running.signal(SIGTERM);
  ASSERT_TRUE(exitedWith(running.waitExit(kStoresWait), 0)) << running.text();
  // Once it has ended, the next start runs.
  auto next = l.start({}, env);
  EXPECT_TRUE(next->waitCatching({SIGINT, SIGTERM}, kStoresWait)) << next->text();
  next->signal(SIGTERM);
  EXPECT_TRUE(exitedWith(next->waitExit(kStoresWait), 0)) << next->text();
}

TEST(StoresE2E, UnopenableStoresAreFatal) {
  struct Case {
    std::string blocker;  // a path made a plain file or folder so that the store cannot open
    bool asFolder;
    std::string line;
  };
  // The authentication database is a file, so a folder in its place blocks it; the document store
  // is a folder, so a file does.
  for (const Case& c : {Case{"auth.db", true, "Failed to initialize auth database: "},
                        Case{"domain.db", false, "Failed to initialize domain database: "}}) {
    // A fresh layout for each case keeps the first blocker from failing the second start.
    E2ELayout l;
    const std::string path = l.appData() + "/data/" + c.blocker;
    if (c.asFolder) {
      stdfs::create_directories(path);
    } else {
      writeFile(path, "not a folder");
    }
    auto prog = l.start({}, l.env());
    auto status = prog->waitExit(kStoresWait);
    EXPECT_TRUE(exitedWith(status, 1)) << prog->text();
    EXPECT_TRUE(prog->waitForLine(c.line, 0ms)) << prog->text();
  }
}

}  // namespace
}  // namespace orvane::e2e
