/*
 * Starts the authentication database on real files and checks what each start leaves behind:
 * tables, seeded rows, the administrator, the password file, log lines and errors. Most stored
 * state is read back through the sqlite3 program, so the layer under test does not vouch for
 * itself. The fresh fixture leaves opening to the test, which first arranges files and
 * environment; the prepared fixture adds starts that receive a password hash made ahead. Starts
 * that also pass a failure callback may finish their work beside the caller, so those tests run a
 * statement or close the handle before they read the results.
 */
#include "database/auth_db.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "database/user_repository.h"
#include "platform/core/log.h"
#include "platform/crypto/bcrypt.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::database {
namespace {

using testing::AuthDBTest;
using testing::kAdminPassword;
using testing::pythonBcryptCheck;
using testing::sqliteCli;

// The seeded permissions as sqlite3 prints them, id|name|description in id order. Other tests rely
// on these ids, for example 3 as a grant to remove and 5 as a description to edit.
const char* const kPermissionRows =
    "1|agent:read|Read agent information\n"
    "2|agent:create|Create new agents\n"
    "3|agent:update|Update existing agents\n"
    "4|agent:delete|Delete agents\n"
    "5|target:read|Read target information\n"
    "6|target:create|Create new targets\n"
    "7|target:update|Update existing targets\n"
    "8|target:delete|Delete targets\n"
    "9|capability:read|Read capability information\n"
    "10|capability:create|Create new capabilities\n"
    "11|capability:update|Update existing capabilities\n"
    "12|capability:delete|Delete capabilities\n"
    "13|workflow:read|Read workflow information\n"
    "14|workflow:execute|Execute workflows\n"
    "15|workflow:cancel|Cancel workflows\n"
    "16|analytics:read|View analytics data\n"
    "17|settings:read|Read settings\n"
    "18|settings:update|Update settings\n"
    "19|user:read|Read user information\n"
    "20|user:create|Create new users\n"
    "21|user:update|Update existing users\n"
    "22|user:delete|Delete users\n";

// Whether a file's permission bits are exactly `mode`.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  // A failed stat gives 07777, which no result masked with 0777 can equal, so a missing file fails
  // the comparison with 0600 instead of passing by chance.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// Turns off opening during set-up, so a test can prepare the path, the environment or leftovers
// before the first start. A test that opens a handle itself also closes it.
class AuthDBFreshTest : public AuthDBTest {
 protected:
  bool openOnSetUp() const override { return false; }

  // Captures stderr around the start alone and hands the text out through log when asked. A failed
  // start is recorded as a test failure and gives null, so callers that use the handle check it
  // first.
  std::shared_ptr<AuthDB> open(std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto db = NewAuthDB(dbPath());
    std::string out = ::testing::internal::GetCapturedStderr();
    if (log) *log = out;
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? db.value() : nullptr;
  }
  // One whole start and stop. Close returns an error value that is false on success, hence
  // EXPECT_FALSE.
  void openAndClose(std::string* log = nullptr) {
    auto db = open(log);
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }
  std::string cli(const std::string& sql) { return sqliteCli(dbPath(), sql); }
};

TEST_F(AuthDBFreshTest, FirstStartCreatesFileTablesSeedsAndAdministrator) {
  ASSERT_FALSE(fs::exists(dbPath()));
  std::string log;
  openAndClose(&log);

  ASSERT_TRUE(fs::exists(dbPath()));
  EXPECT_EQ(fileMode(dbPath()), 0600u);
  EXPECT_NE(log.find(" Creating default admin user...\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Default admin user created successfully.\n"), std::string::npos) << log;

  // Checked with the sqlite3 program, not with our own layer.
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
            "users\nuser_passwords\nroles\npermissions\nrole_permissions\napi_tokens\n");
  EXPECT_EQ(cli("SELECT name, description FROM roles ORDER BY rowid;"),
            "admin|Administrator with full access\nuser|Standard user with limited access\n");
  EXPECT_EQ(cli("SELECT id, name, description FROM permissions ORDER BY id;"), kPermissionRows);
  // 29 grants are the administrator's 22, one for each permission, plus the 7 of the user role
  // listed below.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM role_permissions;"), "29\n");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM role_permissions WHERE role_name = 'admin';"), "22\n");
  // Ordering by rowid shows the order in which the grants were inserted, not just which ones
  // exist.
  EXPECT_EQ(cli("SELECT p.name FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                "WHERE rp.role_name = 'user' ORDER BY rp.rowid;"),
            "agent:read\ntarget:read\ncapability:read\nworkflow:read\nworkflow:execute\nanalytics:read\n"
            "settings:read\n");
  EXPECT_EQ(cli("SELECT id, username, email, role FROM users;"), "1|admin|admin@example.com|admin\n");
  // The column is declared TEXT, but the hash is bound as a blob, and SQLite's TEXT affinity does
  // not convert blobs; typeof shows the stored kind. The 60 bytes begin with the bcrypt version
  // and cost 10.
  EXPECT_EQ(cli("SELECT user_id, typeof(password_hash), length(password_hash), "
                "substr(CAST(password_hash AS TEXT), 1, 7) FROM user_passwords;"),
            "1|blob|60|$2a$10$\n");

  // The stored hash verifies with an independent bcrypt implementation.
  std::string hash = cli("SELECT CAST(password_hash AS TEXT) FROM user_passwords WHERE user_id = 1;");
  // sqlite3 ends the row with a newline, so 60 characters of hash arrive as 61. The newline has to
  // go before the hash is passed to the other implementation.
  ASSERT_EQ(hash.size(), 61u) << hash;
  hash.pop_back();
  EXPECT_EQ(pythonBcryptCheck(hash, kAdminPassword), "match");
  EXPECT_EQ(pythonBcryptCheck(hash, "wrong"), "mismatch");

  // The administrator's times are written in the repositories' form, with an offset.
  std::string created = cli("SELECT created_at FROM users WHERE id = 1;");
  // A date such as 2024-01-02 fills positions 0 to 9, so position 10 holds the separator. The
  // search for a minus sign starts at 11 to skip the hyphens of the date and find only that of an
  // offset.
  EXPECT_EQ(created.size() > 26 ? created[10] : '?', ' ') << created;
  EXPECT_TRUE(created.find('+') != std::string::npos || created.find('-', 11) != std::string::npos) << created;
  // The seeded roles carry the column default instead.
  EXPECT_EQ(cli("SELECT length(created_at) FROM roles WHERE name = 'admin';"), "19\n");

  // A set password leaves no password file behind.
  EXPECT_FALSE(fs::exists(fs::join(configDir(), kInitialAdminPasswordFile)));
}

// How many of the kernel's events of `mask` in `dir` during a call name a file that `counts`
// (the record is complete when the call returns).
int eventsBy(const std::string& dir, uint32_t mask, const std::function<bool(const std::string&)>& counts,
             const std::function<void()>& call) {
  // Non-blocking mode lets the read loop below end: once the queue is empty, read returns -1
  // instead of waiting for another event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The -1 is outside what the callers' tests accept (at least 1, exactly 0, or above 0), so a
  // watch that could not be set up fails the test and is not mistaken for no events.
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), mask) < 0) return -1;
  call();
  int events = 0;
  // The buffer is cast to inotify_event, so it needs that type's alignment. One read can return
  // several events.
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (counts(e->len ? e->name : "")) ++events;
      // Events vary in length: a fixed header, then len bytes of name with its padding. Stepping
      // by the header alone would land inside the name. An event without a name has len 0 and is
      // counted as an empty string.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return events;
}

// How often a call opens journal files (rollback journals and write-ahead logs) in `dir`.
int journalOpensBy(const std::string& dir, const std::function<void()>& call) {
  return eventsBy(
      dir, IN_OPEN, [](const std::string& name) { return name.ends_with("-journal") || name.ends_with("-wal"); },
      call);
}

// How often a call writes to the database at `path` (the file and its write-ahead log).
int databaseWritesBy(const std::string& path, const std::function<void()>& call) {
  // The watch is on the folder, so events carry names without a path; the database path is cut to
  // its last part to match. Writes to the log count too, because in write-ahead mode a commit
  // reaches that file first.
  const std::string file = fs::baseName(path);
  return eventsBy(
      fs::dirName(path), IN_MODIFY, [&](const std::string& name) { return name == file || name == file + "-wal"; },
      call);
}

TEST_F(AuthDBFreshTest, FirstStartOpensOneJournalForTheSeeds) {
  // The folder has to exist before the start, since a watch cannot be placed on a missing one.
  ASSERT_FALSE(fs::makeDirs(fs::dirName(dbPath())));
  const int opens = journalOpensBy(fs::dirName(dbPath()), [&] { openAndClose(); });
  // The rollback journal of the file being built, for the seeds' one transaction, then the log
  // of the file in place for the administrator: not a journal for each row.
  EXPECT_GE(opens, 1);
  // The upper bound is the point of the test: with 22 permissions and 29 grants, a transaction for
  // each row would open far more than two journals.
  EXPECT_LE(opens, 2);
  EXPECT_EQ(cli("SELECT COUNT(*) FROM permissions; SELECT COUNT(*) FROM role_permissions; SELECT COUNT(*) FROM users;"),
            "22\n29\n1\n");
}

TEST_F(AuthDBFreshTest, ANewFileIsBuiltAsideAndPutInPlaceWhole) {
  // Builds the worst starting point: remains of an interrupted build next to a write-ahead log
  // that belongs to a different database. The new file must take in nothing from either.
  ASSERT_FALSE(fs::makeDirs(fs::dirName(dbPath())));
  // What a start that ended while building left.
  ASSERT_FALSE(fs::writeFile(dbPath() + ".building", "half a database"));
  ASSERT_FALSE(fs::writeFile(dbPath() + ".building-journal", "half a journal"));
  // The write-ahead log of another database once at this path, its frames not yet in a file.
  std::string staleLog;
  {
    auto other = sqlite::Database::open(dbPath());
    ASSERT_TRUE(other.ok()) << other.error().message();
    for (const char* sql : {"PRAGMA journal_mode = WAL", "CREATE TABLE stale (x)", "INSERT INTO stale VALUES (1)"}) {
      ASSERT_TRUE(other.value()->exec(Context::background(), sql).ok()) << sql;
    }
    // The log is copied while the other database is still open, because SQLite normally moves the
    // frames into the file and deletes the log when the last connection closes.
    staleLog = fs::readFile(dbPath() + "-wal").valueOr("");
    other.value()->close();
  }
  // Confirms the premise: with an empty copy, the check for the stale table below would pass
  // without testing anything.
  ASSERT_FALSE(staleLog.empty());
  ASSERT_FALSE(fs::removeAll(dbPath()));
  // The database file is gone but its old log is back under the name SQLite would look for when a
  // file appears at this path.
  ASSERT_FALSE(fs::writeFile(dbPath() + "-wal", staleLog));

  openAndClose();
  // The zero is the count for the stale table: the old frames were not replayed into the new file.
  // The other answers show a sound file in write-ahead mode with its 22 permissions and one
  // administrator.
  EXPECT_EQ(cli("PRAGMA integrity_check; PRAGMA journal_mode; SELECT COUNT(*) FROM sqlite_master WHERE name = 'stale';"
                " SELECT COUNT(*) FROM permissions; SELECT COUNT(*) FROM users;"),
            "ok\nwal\n0\n22\n1\n");
  EXPECT_EQ(fileMode(dbPath()), 0600u);
  EXPECT_FALSE(fs::exists(dbPath() + ".building"));
  EXPECT_FALSE(fs::exists(dbPath() + ".building-journal"));
}

TEST_F(AuthDBFreshTest, SecondStartSeedsNothingTwice) {
  openAndClose();
  // Descriptions changed in between stay as they are.
  ASSERT_EQ(cli("UPDATE roles SET description = 'edited' WHERE name = 'user';"
                "UPDATE permissions SET description = 'edited too' WHERE id = 5;"),
            "");
  // bcrypt salts its hashes, so even hashing the same password again would change this text.
  // Equality after the second start shows that the account was left alone.
  const std::string before = cli("SELECT * FROM user_passwords; SELECT * FROM users;");

  std::string log;
  openAndClose(&log);
  EXPECT_EQ(log.find("Creating default admin user"), std::string::npos) << log;
  // The highest permission id is read as well as the counts: still 22, so no permission row was
  // replaced by one with a higher id.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM roles; SELECT COUNT(*) FROM permissions; "
                "SELECT COUNT(*) FROM role_permissions; SELECT COUNT(*) FROM users; "
                "SELECT MAX(id) FROM permissions;"),
            "2\n22\n29\n1\n22\n");
  EXPECT_EQ(cli("SELECT description FROM roles WHERE name = 'user'; SELECT description FROM permissions WHERE id = 5;"),
            "edited\nedited too\n");
  EXPECT_EQ(cli("SELECT * FROM user_passwords; SELECT * FROM users;"), before);
}

TEST_F(AuthDBFreshTest, ALaterStartWritesNothingWhileEverySeedIsThere) {
  // The first start does the seeding outside the count.
  openAndClose();
  std::shared_ptr<AuthDB> db;
  // Only the opening is measured. The handle outlives the call and is closed afterwards, so that
  // writes made by closing do not enter the count.
  EXPECT_EQ(databaseWritesBy(dbPath(), [&] { db = open(); }), 0);
  ASSERT_TRUE(db);
  db->Close();
  // One missing row of any kind is written again, and then the start after writes nothing.
  struct Case {
    const char* removal;
    const char* check;
  };
  // Each removal takes away one kind of thing the start restores: a role, a permission, a grant of
  // either role, or a table. The cases share one database, so each relies on the repair made in
  // the one before. The last grant is found by name, not by a fixed id.
  const Case cases[] = {
      {"DELETE FROM roles WHERE name = 'user';", "SELECT COUNT(*) FROM roles WHERE name = 'user';"},
      {"DELETE FROM permissions WHERE name = 'workflow:cancel';",
       "SELECT COUNT(*) FROM permissions WHERE name = 'workflow:cancel';"},
      {"DELETE FROM role_permissions WHERE role_name = 'admin' AND permission_id = 3;",
       "SELECT COUNT(*) FROM role_permissions WHERE role_name = 'admin' AND permission_id = 3;"},
      {"DELETE FROM role_permissions WHERE role_name = 'user' AND permission_id = "
       "(SELECT id FROM permissions WHERE name = 'settings:read');",
       "SELECT COUNT(*) FROM role_permissions WHERE role_name = 'user' AND permission_id = "
       "(SELECT id FROM permissions WHERE name = 'settings:read');"},
      {"DROP TABLE api_tokens;", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'api_tokens';"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(cli(c.removal), "") << c.removal;
    // A count above zero shows that the start noticed the gap, the check that it filled it, and
    // the next start that it then has nothing more to write.
    EXPECT_GT(databaseWritesBy(dbPath(), [&] { openAndClose(); }), 0) << c.removal;
    EXPECT_EQ(cli(c.check), "1\n") << c.removal;
    EXPECT_EQ(databaseWritesBy(dbPath(), [&] { db = open(); }), 0) << c.removal;
    ASSERT_TRUE(db);
    db->Close();
  }
}

TEST_F(AuthDBFreshTest, PermissionAddedBetweenStartsGoesToAdminOnly) {
  openAndClose();
  // The start gives the administrator role whatever permissions the table holds, while the user
  // role keeps to its own list. One added permission therefore means one new grant, 29 + 1 = 30.
  ASSERT_EQ(cli("INSERT INTO permissions (name, description) VALUES ('report:read', 'Read reports');"), "");
  openAndClose();
  EXPECT_EQ(cli("SELECT role_name FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                "WHERE p.name = 'report:read';"),
            "admin\n");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM role_permissions;"), "30\n");
}

TEST_F(AuthDBFreshTest, AdministratorIsCreatedOnlyInAnEmptyUsersTable) {
  openAndClose();
  // Only a non-administrator left: no new administrator.
  ASSERT_EQ(cli("PRAGMA foreign_keys = ON; INSERT INTO users (username, email) VALUES ('bob', 'bob@example.com');"
                "DELETE FROM users WHERE username = 'admin';"),
            "");
  openAndClose();
  EXPECT_EQ(cli("SELECT username, role FROM users;"), "bob|user\n");

  // No users at all: the administrator comes back, with a new id.
  ASSERT_EQ(cli("PRAGMA foreign_keys = ON; DELETE FROM users;"), "");
  openAndClose();
  // The id is 3 because AUTOINCREMENT does not reuse ids: the first administrator had 1 and bob
  // had 2.
  EXPECT_EQ(cli("SELECT id, username, role FROM users;"), "3|admin|admin\n");
  // One password row is left, the new administrator's; the cascade removed the earlier one.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM user_passwords;"), "1\n");
}

TEST_F(AuthDBFreshTest, SchemaColumnsAndConstraintsAreExact) {
  openAndClose();
  struct Case {
    const char* table;
    // The last field is the column's position in the primary key, not a flag, so permission_id
    // shows 2 in the two-column key of role_permissions.
    const char* columns;  // cid|name|type|notnull|dflt_value|pk
    // Rows of id|seq|table|from|to|on_update|on_delete|match, empty for a table without
    // references. CASCADE stands in the delete place: grants, passwords and tokens go with the row
    // they point to.
    const char* foreignKeys;
  } cases[] = {
      {"users",
       "0|id|INTEGER|0||1\n1|username|TEXT|1||0\n2|email|TEXT|1||0\n3|role|TEXT|1|'user'|0\n"
       "4|created_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0\n5|updated_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0\n",
       ""},
      {"user_passwords", "0|user_id|INTEGER|0||1\n1|password_hash|TEXT|1||0\n",
       "0|0|users|user_id|id|NO ACTION|CASCADE|NONE\n"},
      {"roles", "0|name|TEXT|0||1\n1|description|TEXT|1||0\n2|created_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0\n", ""},
      {"permissions", "0|id|INTEGER|0||1\n1|name|TEXT|1||0\n2|description|TEXT|1||0\n", ""},
      {"role_permissions", "0|role_name|TEXT|1||1\n1|permission_id|INTEGER|1||2\n",
       "0|0|permissions|permission_id|id|NO ACTION|CASCADE|NONE\n1|0|roles|role_name|name|NO ACTION|CASCADE|NONE\n"},
      {"api_tokens",
       "0|id|INTEGER|0||1\n1|user_id|INTEGER|1||0\n2|token|TEXT|1||0\n3|description|TEXT|0||0\n"
       "4|expires_at|TIMESTAMP|0||0\n5|created_at|TIMESTAMP|1|CURRENT_TIMESTAMP|0\n",
       "0|0|users|user_id|id|NO ACTION|CASCADE|NONE\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli(std::string("PRAGMA table_info(") + c.table + ");"), c.columns) << c.table;
    EXPECT_EQ(cli(std::string("PRAGMA foreign_key_list(") + c.table + ");"), c.foreignKeys) << c.table;
  }
  // table_info does not report AUTOINCREMENT, so it is looked for in the stored CREATE statement.
  EXPECT_EQ(cli("SELECT sql FROM sqlite_master WHERE name = 'users';").find("AUTOINCREMENT") != std::string::npos,
            true);
  // Only the indexes that primary keys and unique constraints imply.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%';"),
            "0\n");
}

TEST_F(AuthDBFreshTest, MissingOrEmptyPasswordSettingGeneratesOneIntoAFile) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    // Each round needs a first start. With the database of the round before, the administrator
    // would exist already and no password would be generated.
    fs::removeAll(home());
    if (empty) {
      env_.set("DEFAULT_ADMIN_PASSWORD", "");
    } else {
      env_.unset("DEFAULT_ADMIN_PASSWORD");
    }
    std::string log;
    auto db = open(&log);
    ASSERT_TRUE(db);

    const std::string file = fs::join(configDir(), kInitialAdminPasswordFile);
    ASSERT_TRUE(fs::exists(file)) << log;
    EXPECT_EQ(fileMode(file), 0600u);
    auto content = fs::readFile(file);
    ASSERT_TRUE(content.ok());
    // At least 16 characters of password plus the newline that ends the file.
    ASSERT_GE(content->size(), 17u);
    ASSERT_EQ(content->back(), '\n');
    const std::string password = content->substr(0, content->size() - 1);

    // The log names the file and never shows the password.
    EXPECT_NE(log.find(file), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;

    UserRepository users(db->GetDB());
    auto ok = users.VerifyPassword("admin", password);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_TRUE(ok.value());
    // The fallback true makes an error fail the check, so only a real answer of no match passes.
    // The positive checks elsewhere use false for the same reason.
    EXPECT_FALSE(users.VerifyPassword("admin", "").valueOr(true));
    db->Close();
  }
}

TEST_F(AuthDBFreshTest, TwoGeneratedPasswordsDiffer) {
  env_.unset("DEFAULT_ADMIN_PASSWORD");
  const std::string file = fs::join(configDir(), kInitialAdminPasswordFile);
  openAndClose();
  auto first = fs::readFile(file);
  // Without the stored administrator the next start has to create one again, and with it a second
  // password.
  fs::removeAll(fs::dirName(dbPath()));
  openAndClose();
  auto second = fs::readFile(file);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(fileMode(file), 0600u);
}

TEST_F(AuthDBFreshTest, GeneratedPasswordFileBelongsToAStoredAdministrator) {
  const std::string file = fs::join(configDir(), kInitialAdminPasswordFile);
  // Expects a start to fail with a message that begins with prefix; rfind from position 0 matches
  // only at the beginning. The ASSERT inside leaves the lambda, not the test, so the later steps
  // still run.
  auto openFails = [&](const std::string& prefix) {
    ::testing::internal::CaptureStderr();
    auto db = NewAuthDB(dbPath());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message().rfind(prefix, 0), 0u) << db.error().message();
  };

  // The insert of the administrator fails: no password file is left behind.
  openAndClose();  // with DEFAULT_ADMIN_PASSWORD: tables and seeds
  // Keeps the tables and seeds but empties the accounts, so that the next start tries to create an
  // administrator and the trigger refuses the insert.
  ASSERT_EQ(cli("DELETE FROM user_passwords; DELETE FROM users; CREATE TRIGGER refuse BEFORE INSERT ON users "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  env_.unset("DEFAULT_ADMIN_PASSWORD");
  openFails("failed to create default admin user: failed to create user: ");
  EXPECT_FALSE(fs::exists(file));
  // The whole folder is listed, so a half-written file under another name would show too. The
  // fallback value keeps an unreadable folder from passing as an empty one.
  EXPECT_EQ(fs::listDir(configDir()).valueOr({"unreadable"}), std::vector<std::string>{});

  // The file cannot be written (a folder in its place): the account is taken back, so the
  // next start makes a new one and a file that matches it.
  ASSERT_EQ(cli("DROP TRIGGER refuse;"), "");
  // A folder under the file's name makes the write fail after the account has been inserted, which
  // is the order that requires taking it back.
  ASSERT_FALSE(fs::makeDirs(file));
  openFails("failed to create default admin user: failed to write the initial admin password: ");
  // Both tables are empty again. A leftover user would stop the next start from creating an
  // administrator, and the generated password would be known to nobody.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM users; SELECT COUNT(*) FROM user_passwords;"), "0\n0\n");
  EXPECT_EQ(fs::listDir(configDir()).valueOr({}), std::vector<std::string>{kInitialAdminPasswordFile});

  ASSERT_FALSE(fs::removeAll(file));
  auto db = open();
  ASSERT_TRUE(db);
  auto content = fs::readFile(file);
  ASSERT_TRUE(content.ok());
  UserRepository users(db->GetDB());
  // The file ends with a newline that is not part of the password.
  EXPECT_TRUE(users.VerifyPassword("admin", text::trimSpace(*content)).valueOr(false));
  db->Close();
}

// Opens the file with a hash made ahead and gives the stored hash of the administrator.
class AuthDBPreparedTest : public AuthDBFreshTest {
 protected:
  // Without a failure callback the start finishes its work before it returns, so log_ holds the
  // complete output. A null hash means that the start makes its own.
  std::shared_ptr<AuthDB> openWith(const std::shared_ptr<AdminPasswordHash>& prepared) {
    ::testing::internal::CaptureStderr();
    auto db = NewAuthDB(dbPath(), prepared);
    log_ = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? db.value() : nullptr;
  }
  // Reads the account with id 1, which fits only while the administrator is the first user of the
  // file.
  std::string storedHash() {
    return text::trimSpace(cli("SELECT CAST(password_hash AS TEXT) FROM user_passwords WHERE user_id = 1;"));
  }
  std::string log_;
};

TEST_F(AuthDBPreparedTest, HashMadeAheadForTheSettingIsTheOneStored) {
  auto prepared = AdminPasswordHash::start();
  EXPECT_FALSE(prepared->generated());
  EXPECT_EQ(prepared->password(), kAdminPassword);
  auto db = openWith(prepared);
  ASSERT_TRUE(db);
  ASSERT_TRUE(prepared->hash().ok());
  // Two hashes of one password differ by their salt, so equality proves that the prepared hash
  // itself was stored and not a new one of the same password.
  EXPECT_EQ(storedHash(), prepared->hash().value());
  EXPECT_EQ(bcrypt::cost(storedHash()).valueOr(0), 10);
  UserRepository users(db->GetDB());
  EXPECT_TRUE(users.VerifyPassword("admin", kAdminPassword).valueOr(false));
  // The same lines, in the same order, as without a hash made ahead.
  const size_t creating = log_.find("Creating default admin user...");
  // The next search starts at this position, so it also proves the order of the two lines.
  ASSERT_NE(creating, std::string::npos) << log_;
  EXPECT_NE(log_.find("Default admin user created successfully.", creating), std::string::npos) << log_;
  db->Close();
}

TEST_F(AuthDBPreparedTest, HashMadeForAnotherPasswordIsNotTaken) {
  // The setting changed after the hash was started: the administrator gets the setting's
  // password, hashed where it is created.
  env_.set("DEFAULT_ADMIN_PASSWORD", "an-earlier-password");
  // The hash is bound to the password in the setting at this moment; the change on the next line
  // makes it outdated before the database is opened.
  auto prepared = AdminPasswordHash::start();
  env_.set("DEFAULT_ADMIN_PASSWORD", kAdminPassword);
  auto db = openWith(prepared);
  ASSERT_TRUE(db);
  EXPECT_NE(storedHash(), prepared->hash().valueOr(""));
  UserRepository users(db->GetDB());
  EXPECT_TRUE(users.VerifyPassword("admin", kAdminPassword).valueOr(false));
  EXPECT_FALSE(users.VerifyPassword("admin", "an-earlier-password").valueOr(true));
  db->Close();

  // A generated password made ahead does not stand in for a setting made since.
  fs::removeAll(home());
  env_.unset("DEFAULT_ADMIN_PASSWORD");
  auto generated = AdminPasswordHash::start();
  EXPECT_TRUE(generated->generated());
  env_.set("DEFAULT_ADMIN_PASSWORD", kAdminPassword);
  db = openWith(generated);
  ASSERT_TRUE(db);
  EXPECT_NE(storedHash(), generated->hash().valueOr(""));
  // The password now comes from the setting, so the generated one must not be written out either.
  EXPECT_FALSE(fs::exists(fs::join(configDir(), kInitialAdminPasswordFile)));
  UserRepository again(db->GetDB());
  EXPECT_TRUE(again.VerifyPassword("admin", kAdminPassword).valueOr(false));
  EXPECT_FALSE(again.VerifyPassword("admin", generated->password()).valueOr(true));
  db->Close();
}

TEST_F(AuthDBPreparedTest, AnAdministratorStoredBesideIsInPlaceForEveryStatementAndKeepsItsLinesFirst) {
  // With the password of the setting the account is stored beside; a generated one is stored,
  // with its file, before the database is returned.
  for (const bool generated : {false, true}) {
    SCOPED_TRACE(generated ? "generated password" : "password from the setting");
    fs::removeAll(home());
    if (generated) env_.unset("DEFAULT_ADMIN_PASSWORD");
    auto prepared = AdminPasswordHash::start();
    std::vector<std::string> failures;
    ::testing::internal::CaptureStderr();
    // The callback receives errors from work that runs after the return. It writes into a local
    // list by reference, so the list has to live until that work ends.
    auto db = NewAuthDB(dbPath(), prepared, [&](const Error& err) { failures.push_back(err.message()); });
    const std::string file = fs::join(configDir(), kInitialAdminPasswordFile);
    if (generated) {
      // Read right after the return, before a statement could wait for anything: with a generated
      // password the file must be there already.
      EXPECT_EQ(fs::readFile(file).valueOr(""), prepared->password() + "\n");
    }
    // Stands for the next step of a program's start. The line is logged while the account may
    // still be in the making, yet has to appear after the account's own lines.
    log::logLine("the step after the database");
    ASSERT_TRUE(db.ok()) << db.error().message();
    // The first statement after the return waits for the account (its hash takes longer
    // than this thread needs to get here).
    UserRepository users(db.value()->GetDB());
    const std::string password = generated ? prepared->password() : kAdminPassword;
    EXPECT_TRUE(users.VerifyPassword("admin", password).valueOr(false));
    // The capture stays open across the return, the statement and the close, so lines logged by
    // the work beside are in it too.
    db.value()->Close();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(storedHash(), prepared->hash().valueOr("none"));
    // The lines in the order of the steps, not of the threads.
    const size_t creating = log.find(" Creating default admin user...\n");
    const size_t named = log.find(" DEFAULT_ADMIN_PASSWORD is not set: ");
    const size_t created = log.find(" Default admin user created successfully.\n");
    const size_t after = log.find(" the step after the database\n");
    ASSERT_NE(creating, std::string::npos) << log;
    EXPECT_LT(creating, created) << log;
    EXPECT_LT(created, after) << log;
    // The line about the missing setting appears exactly when the password was generated.
    EXPECT_EQ(named != std::string::npos, generated) << log;
    if (generated) {
      EXPECT_LT(creating, named) << log;
      EXPECT_LT(named, created) << log;
    }
  }
}

TEST_F(AuthDBPreparedTest, ABuildBesideThatFailsLeavesNoFileAndAClosedHandle) {
  // A folder where the new file is built.
  ASSERT_FALSE(fs::makeDirs(dbPath() + ".building"));
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  auto db = NewAuthDB(dbPath(), AdminPasswordHash::start(), [&](const Error& err) { failures.push_back(err.message()); });
  // The start reports success because the build runs beside it; its failure arrives through the
  // callback and through statements on the handle.
  ASSERT_TRUE(db.ok()) << db.error().message();
  UserRepository users(db.value()->GetDB());
  EXPECT_FALSE(users.GetUserByUsername("admin").ok());  // waits for the build, which failed
  EXPECT_FALSE(db.value()->GetDB()->versionNow(Context::background()));
  db.value()->Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The callback's list is read only after the statement and the close, and holds a single entry
  // although several calls met the failed handle.
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_EQ(failures[0].rfind("failed to open auth database: ", 0), 0u) << failures[0];
  // Nothing made an empty file in its place.
  EXPECT_FALSE(fs::exists(dbPath()));
  EXPECT_EQ(log.find("Creating default admin user..."), std::string::npos) << log;
}

TEST_F(AuthDBPreparedTest, AStartThatFindsNoAccountHashesAndStoresItBesideToo) {
  // An earlier start ended before its account was stored.
  openWith(nullptr)->Close();
  // Leaves a database with its tables and seeds but without an account, as if the earlier start
  // had stopped just before that step.
  ASSERT_EQ(cli("DELETE FROM user_passwords; DELETE FROM users;"), "");
  ::testing::internal::CaptureStderr();
  // No hash was made ahead, but a callback is given, so hashing and storing can both run beside.
  // An error there would fail the test directly.
  auto db = NewAuthDB(dbPath(), nullptr, [](const Error& err) { ADD_FAILURE() << err.message(); });
  log::logLine("the step after the database");
  ASSERT_TRUE(db.ok()) << db.error().message();
  UserRepository users(db.value()->GetDB());
  EXPECT_TRUE(users.VerifyPassword("admin", kAdminPassword).valueOr(false));
  db.value()->Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const size_t created = log.find(" Default admin user created successfully.\n");
  ASSERT_NE(created, std::string::npos) << log;
  EXPECT_LT(created, log.find(" the step after the database\n")) << log;
}

TEST_F(AuthDBPreparedTest, AFailureBesideGoesToItsCallerWithTheErrorOfTheStepInPlace) {
  // The insert of the administrator fails.
  openWith(nullptr)->Close();
  ASSERT_EQ(cli("DELETE FROM user_passwords; DELETE FROM users; CREATE TRIGGER refuse BEFORE INSERT ON users "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  auto prepared = AdminPasswordHash::start();
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  auto db = NewAuthDB(dbPath(), prepared, [&](const Error& err) { failures.push_back(err.message()); });
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Holds whether or not the work beside has run by now, since the trigger refuses the insert in
  // either case.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM users;"), "0\n");
  UserRepository users(db.value()->GetDB());
  EXPECT_FALSE(users.GetUserByUsername("admin").ok());  // waits for the step, which failed
  db.value()->Close();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failures.size(), 1u) << log;
  // The message equals the one a start without a callback would return, with the trigger's own
  // text at the end, so callers can treat both routes alike.
  EXPECT_EQ(failures[0], "failed to create default admin user: failed to create user: refused") << failures[0];
  EXPECT_EQ(log.find("Default admin user created successfully."), std::string::npos) << log;

  // A password bcrypt refuses fails in its place, as without the step beside.
  fs::removeAll(home());
  // One byte over bcrypt's limit of 72, so making the hash fails.
  env_.set("DEFAULT_ADMIN_PASSWORD", std::string(73, 'p'));
  auto refused = AdminPasswordHash::start();
  ::testing::internal::CaptureStderr();
  // Although a callback is given, this error comes back as the result of the start.
  auto inPlace = NewAuthDB(dbPath(), refused, [&](const Error& err) { failures.push_back(err.message()); });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(inPlace.ok());
  EXPECT_EQ(inPlace.error().message(),
            "failed to create default admin user: failed to hash password: bcrypt: password length exceeds 72 bytes");
  // Still the one entry from the first part: an error that is returned is not reported through the
  // callback as well.
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(AuthDBPreparedTest, GeneratedPasswordMadeAheadGoesToTheFile) {
  env_.unset("DEFAULT_ADMIN_PASSWORD");
  auto prepared = AdminPasswordHash::start();
  ASSERT_TRUE(prepared->generated());
  // The file checked below therefore holds 25 bytes, the 24 characters and a newline.
  EXPECT_EQ(prepared->password().size(), 24u);
  auto db = openWith(prepared);
  ASSERT_TRUE(db);
  const std::string file = fs::join(configDir(), kInitialAdminPasswordFile);
  EXPECT_EQ(fs::readFile(file).valueOr(""), prepared->password() + "\n");
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(storedHash(), prepared->hash().valueOr("none"));
  // The log may name the file, but must not contain the password itself.
  EXPECT_EQ(log_.find(prepared->password()), std::string::npos) << log_;
  UserRepository users(db->GetDB());
  EXPECT_TRUE(users.VerifyPassword("admin", prepared->password()).valueOr(false));
  db->Close();
}

TEST_F(AuthDBPreparedTest, HashFailureMadeAheadFailsAsItDoesInPlace) {
  // A password longer than bcrypt takes: the same error, and no administrator.
  env_.set("DEFAULT_ADMIN_PASSWORD", std::string(73, 'p'));
  ::testing::internal::CaptureStderr();
  auto inPlace = NewAuthDB(dbPath());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(inPlace.ok());
  // Removes what the first failed start wrote, so both attempts begin from the same state and
  // their errors can be compared.
  fs::removeAll(home());
  auto prepared = AdminPasswordHash::start();
  ::testing::internal::CaptureStderr();
  auto ahead = NewAuthDB(dbPath(), prepared);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ahead.ok());
  EXPECT_EQ(ahead.error().message(), inPlace.error().message());
  EXPECT_EQ(ahead.error().message(),
            "failed to create default admin user: failed to hash password: bcrypt: password length exceeds 72 bytes");
  // The failed start still left a readable database with its users table; just the account is
  // missing.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM users;"), "0\n");
}

TEST_F(AuthDBFreshTest, FailuresNameTheirStep) {
  // A file where the folder should be.
  ASSERT_FALSE(fs::makeDirs(home()));
  // A folder cannot be created below a plain file, so this path fails before SQLite is involved.
  ASSERT_FALSE(fs::writeFile(home() + "/blocker", "x"));
  auto noDir = NewAuthDB(home() + "/blocker/auth.db");
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().message().rfind("failed to create auth database directory: ", 0), 0u)
      << noDir.error().message();

  // A file that is not a database fails at the first table.
  ASSERT_FALSE(fs::writeFile(home() + "/junk.db", std::string(4096, 'j')));
  auto junk = NewAuthDB(home() + "/junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message(), "failed to create schema: file is not a database");

  // A folder in the file's place cannot be opened.
  ASSERT_FALSE(fs::makeDirs(home() + "/dir.db"));
  auto dir = NewAuthDB(home() + "/dir.db");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("failed to open auth database: ", 0), 0u) << dir.error().message();

  // No configuration folder for a generated password: the step that creates the
  // administrator fails, and what was written before it stays.
  env_.unset("DEFAULT_ADMIN_PASSWORD");
  // With HOME empty there is no configuration folder. The database path lies outside that folder,
  // so directory, tables and seeds succeed first.
  env_.set("HOME", "");
  ::testing::internal::CaptureStderr();
  auto noHome = NewAuthDB(tmp_.file("elsewhere/auth.db"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(noHome.ok());
  EXPECT_EQ(noHome.error().message(),
            "failed to create default admin user: failed to find the configuration folder: appdata GetAppDataDir on "
            "linux: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // The seeds were committed on their own: 22 permissions and 29 grants remain beside zero users,
  // and a later start can add the administrator.
  EXPECT_EQ(sqliteCli(tmp_.file("elsewhere/auth.db"),
                      "SELECT COUNT(*) FROM permissions; SELECT COUNT(*) FROM role_permissions; "
                      "SELECT COUNT(*) FROM users;"),
            "22\n29\n0\n");
}

TEST_F(AuthDBTest, CloseEndsTheHandle) {
  EXPECT_FALSE(authDB_->Close());
  auto r = db()->exec(Context(), "SELECT 1");
  // A statement on a closed handle gives a definite error that callers can test for.
  EXPECT_TRUE(isError(r.error(), sqlite::errDatabaseClosed()));
  authDB_.reset();
}

TEST_F(AuthDBTest, DeletingRolesAndPermissionsDeletesTheirGrants) {
  ASSERT_TRUE(db()->exec(Context(), "DELETE FROM permissions WHERE name = ?", {"agent:read"}).ok());
  // Both roles hold agent:read, so deleting it removes two grants: 29 - 2 = 27.
  EXPECT_EQ(count("role_permissions"), 27);
  ASSERT_TRUE(db()->exec(Context(), "DELETE FROM roles WHERE name = ?", {"user"}).ok());
  // The user role had 7 grants and lost one above; its remaining 6 go with it, 27 - 6 = 21, all of
  // them the administrator's.
  EXPECT_EQ(count("role_permissions"), 21);
}

TEST(AuthRecordJsonTest, RecordsEncodeInDeclarationOrder) {
  Time t;
  // These seconds are 2024-01-02 03:04:05 UTC. The offset of 3600 moves the printed clock to
  // 04:04:05 and adds +01:00, and the 500000000 nanoseconds print as .5 without trailing zeros.
  t.sec = 1704164645;
  t.nsec = 500000000;
  t.offset = 3600;
  User u{7, "ann", "ann@example.com", "user", t, t};
  EXPECT_EQ(json::write(toJson(u)),
            R"({"id":7,"username":"ann","email":"ann@example.com","role":"user",)"
            R"("created_at":"2024-01-02T04:04:05.5+01:00","updated_at":"2024-01-02T04:04:05.5+01:00"})");
  // API tokens are written straight, odd characters included.
  auto tokenJson = [](const APIToken& tok) {
    std::string out;
    json::Writer w(out);
    writeJson(w, tok);
    return out;
  };
  struct TokenCase {
    APIToken token;
    const char* wire;
  };
  // A missing expiry leaves the member out, while a zero time is written as year 1. The id
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that ids stay integers.
  // The two invalid UTF-8 bytes each become one replacement character.
  const TokenCase tokens[] = {
      {{3, 7, "abcdefgh:00", "ci", std::nullopt, t},
       R"({"id":3,"user_id":7,"token":"abcdefgh:00","description":"ci","created_at":"2024-01-02T04:04:05.5+01:00"})"},
      {{3, 7, "abcdefgh:00", "ci", t, t},
       R"({"id":3,"user_id":7,"token":"abcdefgh:00","description":"ci","expires_at":"2024-01-02T04:04:05.5+01:00",)"
       R"("created_at":"2024-01-02T04:04:05.5+01:00"})"},
      {{-5, 9007199254740993, "a\"b\\c", "line\nbreak\t<tag>&\x01 é ✓", Time{}, t},
       R"({"id":-5,"user_id":9007199254740993,"token":"a\"b\\c","description":"line\nbreak\t\u003ctag\u003e\u0026\u0001 é ✓",)"
       R"("expires_at":"0001-01-01T00:00:00Z","created_at":"2024-01-02T04:04:05.5+01:00"})"},
      {{0, 0, "", "\xff\xfe broken", std::nullopt, t},
       R"({"id":0,"user_id":0,"token":"","description":"\ufffd\ufffd broken","created_at":"2024-01-02T04:04:05.5+01:00"})"},
  };
  for (const auto& c : tokens) EXPECT_EQ(tokenJson(c.token), c.wire) << c.token.Description;
  EXPECT_EQ(json::write(toJson(Role{"admin", "All", t})),
            R"({"name":"admin","description":"All","created_at":"2024-01-02T04:04:05.5+01:00"})");
  EXPECT_EQ(json::write(toJson(Permission{4, "agent:delete", "Delete agents"})),
            R"({"id":4,"name":"agent:delete","description":"Delete agents"})");
}

}  // namespace
}  // namespace orvane::database
