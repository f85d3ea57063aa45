/*
 * Exercises the user repository against a real SQLite file, checking both what its methods return
 * and what they leave in the tables. A fresh database already holds one administrator, so the
 * first user a test creates gets id 2 and row counts start from 1. Most tests create users through
 * the fixture's helper, act through the repository, then read back through it, through raw SQL or
 * through the sqlite command line. The last tests cover concurrent writers, a held write lock, and
 * reads that must follow changes made by another process.
 */
#include "database/user_repository.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "database/permission_repository.h"
#include "database/token_repository.h"
#include "platform/crypto/bcrypt.h"

namespace orvane::database {
namespace {

using namespace std::chrono_literals;
using testing::AuthDBTest;
using testing::kAdminPassword;
using testing::pythonBcryptCheck;
using testing::sqliteCli;

class UserRepositoryTest : public AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this line still runs
    // afterwards. The check keeps the repository from being built on a database that did not open.
    if (authDB_) users_ = NewUserRepository(db());
  }
  // Creates a user and returns it as CreateUser left it, with ID, CreatedAt and UpdatedAt filled
  // in. Tests rely on those fields to find the row again.
  User make(const std::string& name, const std::string& email, const std::string& role = "user",
            const std::string& password = "pw-12345") {
    User u;
    u.Username = name;
    u.Email = email;
    u.Role = role;
    // A non-fatal check is used because the ASSERT macros need a function returning void. On
    // failure the test carries on with a user that has no stored row.
    Error e = users_->CreateUser(u, password);
    EXPECT_FALSE(e) << e.message();
    return u;
  }
  std::shared_ptr<UserRepository> users_;
};

// Passing position 0 to rfind allows a match only at the very start, so the rest of the string is
// not searched.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
// The size test must come first: with a suffix longer than the string the unsigned subtraction
// would wrap round and compare would throw.
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

TEST_F(UserRepositoryTest, CreateAndReadBack) {
  User u = make("ann", "ann@example.com", "user", "ann's password");
  EXPECT_EQ(u.ID, 2);  // after the administrator
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);
  EXPECT_FALSE(u.CreatedAt.isZero());

  auto byID = users_->GetUserByID(Context(), u.ID);
  ASSERT_TRUE(byID.ok()) << byID.error().message();
  EXPECT_EQ(byID->Username, "ann");
  EXPECT_EQ(byID->Email, "ann@example.com");
  EXPECT_EQ(byID->Role, "user");
  EXPECT_EQ(byID->CreatedAt, u.CreatedAt);  // to the nanosecond
  EXPECT_EQ(byID->UpdatedAt, u.UpdatedAt);

  auto byName = users_->GetUserByUsername("ann");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->ID, u.ID);

  // The hash is stored as bytes and verifies elsewhere.
  const std::string cli = sqliteCli(dbPath(), "SELECT typeof(password_hash), CAST(password_hash AS TEXT) "
                                              "FROM user_passwords WHERE user_id = 2;");
  // The command line separates columns with "|", so the output begins with the column type, then
  // the hash with its "$2a$" version and cost 10.
  ASSERT_TRUE(startsWith(cli, "blob|$2a$10$")) << cli;
  // "blob|" takes 5 characters and a bcrypt string is 60 long, so substr(5, 60) cuts out the hash
  // alone and drops the trailing newline.
  EXPECT_EQ(pythonBcryptCheck(cli.substr(5, 60), "ann's password"), "match");

  // An empty role is stored as given.
  User blank = make("nobody", "nobody@example.com", "");
  EXPECT_EQ(users_->GetUserByID(Context(), blank.ID)->Role, "");
}

TEST_F(UserRepositoryTest, CreateFailuresNameTheirStepAndLeaveNothing) {
  make("ann", "ann@example.com");
  // One row per failing call. The prefix names the step that failed and the suffix is the cause
  // from SQLite or bcrypt; whatever stands between them is not checked.
  struct Case {
    const char* name;
    const char* email;
    std::string password;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"ann", "other@example.com", "pw", "failed to create user: ", "UNIQUE constraint failed: users.username"},
      {"other", "ann@example.com", "pw", "failed to create user: ", "UNIQUE constraint failed: users.email"},
      {"long", "long@example.com", std::string(73, 'x'), "failed to hash password: ",
       "bcrypt: password length exceeds 72 bytes"},
  };
  // Each row breaks a single rule: the first repeats only ann's name, the second only her email,
  // and the third has a password of 73 bytes, one over the limit.
  for (const auto& c : cases) {
    User u;
    u.Username = c.name;
    u.Email = c.email;
    u.Role = "user";
    Error e = users_->CreateUser(u, c.password);
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(startsWith(e.message(), c.prefix)) << e.message();
    EXPECT_TRUE(endsWith(e.message(), c.suffix)) << e.message();
  }
  // The two rows are the administrator and ann; none of the three failed calls added one.
  EXPECT_EQ(count("users"), 2);
  EXPECT_EQ(count("user_passwords"), 2);  // no password row without its user

  // Exactly 72 bytes is fine.
  User ok;
  ok.Username = "max";
  ok.Email = "max@example.com";
  ok.Role = "user";
  EXPECT_FALSE(users_->CreateUser(ok, std::string(72, 'x')));
  // valueOr(false) turns an error into a mismatch, so the check passes only if the comparison ran
  // and succeeded.
  EXPECT_TRUE(users_->VerifyPassword("max", std::string(72, 'x')).valueOr(false));
}

TEST_F(UserRepositoryTest, UniqueConstraintFailsUpdatesToo) {
  make("ann", "ann@example.com");
  User bob = make("bob", "bob@example.com");
  bob.Username = "ann";
  Error e = users_->UpdateUser(bob);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "failed to update user: UNIQUE constraint failed: users.username");
  // The name goes back to bob's own, so only the email can collide in the second update.
  bob.Username = "bob";
  bob.Email = "ann@example.com";
  EXPECT_EQ(users_->UpdateUser(bob).message(), "failed to update user: UNIQUE constraint failed: users.email");
}

// SQLite compares text by bytes unless told otherwise, so "carol" and "CAROL" are two users. Their
// emails differ because that column is unique as well.
TEST_F(UserRepositoryTest, NamesCompareByteForByte) {
  User lower = make("carol", "c1@example.com");
  User upper = make("CAROL", "c2@example.com");
  EXPECT_NE(lower.ID, upper.ID);
  EXPECT_EQ(users_->GetUserByUsername("carol")->ID, lower.ID);
  EXPECT_EQ(users_->GetUserByUsername("CAROL")->ID, upper.ID);
  auto mixed = users_->GetUserByUsername("Carol");
  ASSERT_FALSE(mixed.ok());
  EXPECT_TRUE(startsWith(mixed.error().message(), "user not found: "));
}

TEST_F(UserRepositoryTest, UnknownIdsAndNames) {
  auto byID = users_->GetUserByID(Context(), 999);
  ASSERT_FALSE(byID.ok());
  EXPECT_EQ(byID.error().message(), "user not found: sql: no rows in result set");
  // The cause stays reachable through the wrapped message, so callers can test for a missing row
  // without comparing text.
  EXPECT_TRUE(isError(byID.error(), sqlite::errNoRows()));

  auto byName = users_->GetUserByUsername("ghost");
  ASSERT_FALSE(byName.ok());
  EXPECT_TRUE(isError(byName.error(), sqlite::errNoRows()));

  // Updates and deletes of ids that name no row report success and change nothing.
  User ghost;
  ghost.ID = 999;
  ghost.Username = "ghost";
  ghost.Email = "ghost@example.com";
  EXPECT_FALSE(users_->UpdateUser(ghost));
  EXPECT_FALSE(users_->UpdatePassword(999, "new"));
  EXPECT_FALSE(users_->DeleteUser(999));
  EXPECT_EQ(count("users"), 1);
  // Still one password row: setting a password for id 999 updates an existing row or nothing, and
  // does not insert one.
  EXPECT_EQ(count("user_passwords"), 1);
}

TEST_F(UserRepositoryTest, UpdateMovesOnlyUpdatedAt) {
  User u = make("dave", "dave@example.com");
  // Copied before the update, because UpdateUser writes the new UpdatedAt into the same object.
  const Time created = u.CreatedAt;
  // Lets the clock move on, so that the strict comparison below cannot fail on two equal
  // timestamps.
  std::this_thread::sleep_for(2ms);
  u.Email = "dave@example.org";
  u.Role = "admin";
  ASSERT_FALSE(users_->UpdateUser(u));
  EXPECT_GT(u.UpdatedAt, created);

  auto back = users_->GetUserByID(Context(), u.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Email, "dave@example.org");
  EXPECT_EQ(back->Role, "admin");
  EXPECT_EQ(back->CreatedAt, created);
  EXPECT_EQ(back->UpdatedAt, u.UpdatedAt);
}

TEST_F(UserRepositoryTest, VerifyPasswordCases) {
  make("erin", "erin@example.com", "user", "erin-pass");
  // A user without a password row.
  ASSERT_TRUE(db()->exec(Context(), "INSERT INTO users (username, email, role, created_at, updated_at) "
                                    "VALUES ('nopw', 'nopw@example.com', 'user', '2024-01-02 03:04:05', "
                                    "'2024-01-02 03:04:05')")
                  .ok());
  // A wrong password, an unknown name and a user without a hash all give a plain false. The
  // over-long case is 9 + 70 = 79 bytes and is a mismatch here, although CreateUser reports such a
  // length as an error.
  struct Case {
    const char* user;
    std::string password;
    bool want;
  } cases[] = {
      {"admin", kAdminPassword, true},
      {"erin", "erin-pass", true},
      {"erin", "erin-pasS", false},
      {"erin", "", false},
      {"erin", "erin-pass" + std::string(70, ' '), false},  // beyond 72 bytes never matches
      {"ERIN", "erin-pass", false},
      {"ghost", "erin-pass", false},
      {"nopw", "anything", false},
  };
  for (const auto& c : cases) {
    auto r = users_->VerifyPassword(c.user, c.password);
    ASSERT_TRUE(r.ok()) << c.user << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.user << " / " << c.password;
    // The sign-in's check gives the same verdict, with the user and the very hash it matched.
    auto in = users_->CheckPassword(c.user, c.password);
    ASSERT_TRUE(in.ok()) << c.user;
    ASSERT_EQ(in->has_value(), c.want) << c.user << " / " << c.password;
    if (!c.want) continue;
    // The first star unwraps the result and the second the optional inside it; both were checked
    // above.
    const database::SignedIn& got = **in;
    auto byName = users_->GetUserByUsername(c.user);
    ASSERT_TRUE(byName.ok());
    EXPECT_EQ(got.user.ID, byName->ID);
    EXPECT_EQ(got.user.Email, byName->Email);
    EXPECT_EQ(got.user.Role, byName->Role);
    EXPECT_EQ(got.user.CreatedAt, byName->CreatedAt);
    EXPECT_EQ(got.passwordHash, *users_->PasswordHash(Context(), got.user.ID));
    // compare returns an error value, so false here means that the hash matches the password.
    EXPECT_FALSE(bcrypt::compare(got.passwordHash, c.password));
  }

  // A stored value that is no bcrypt hash is an error, not a mismatch.
  ASSERT_TRUE(db()->exec(Context(), "UPDATE user_passwords SET password_hash = ? WHERE user_id = 2",
                         {sqlite::Blob{"plain"}})
                  .ok());
  // Id 2 is erin, the first user this test made, and her hash has just been overwritten with the
  // bytes "plain".
  auto broken = users_->VerifyPassword("erin", "erin-pass");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "failed to compare password: bcrypt: not a bcrypt hash");
}

TEST_F(UserRepositoryTest, UnknownNameCostsOneComparison) {
  // Not a timing measurement: the dummy hash must be a real bcrypt hash, so that comparing
  // against it does the full work.
  auto cost = bcrypt::cost("$2a$10$/V8cm9AZqdeRuFhwW6KqKe5oJ/280i8j2CRTysXJb.l9zl8wuQ70.");
  ASSERT_TRUE(cost.ok());
  // Cost 10 means 2^10 = 1024 rounds of key setup, the same cost as the stored hashes, so an
  // unknown name takes about as long as a known one.
  EXPECT_EQ(cost.value(), 10);
  auto start = std::chrono::steady_clock::now();
  // valueOr(true) makes an error count as a failure here, so only a real "no match" passes.
  EXPECT_FALSE(users_->VerifyPassword("ghost", "pw").valueOr(true));
  // A cost-10 comparison takes tens of milliseconds on any machine this runs on.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST_F(UserRepositoryTest, UpdatePasswordReplacesTheHash) {
  User u = make("fay", "fay@example.com", "user", "old-pass");
  ASSERT_FALSE(users_->UpdatePassword(u.ID, "new-pass"));
  EXPECT_FALSE(users_->VerifyPassword("fay", "old-pass").value());
  EXPECT_TRUE(users_->VerifyPassword("fay", "new-pass").value());
  // The replacement must be stored as bytes too, as on creation; the newline is the command line's
  // own.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT typeof(password_hash) FROM user_passwords WHERE user_id = 2;"), "blob\n");

  Error tooLong = users_->UpdatePassword(u.ID, std::string(73, 'y'));
  EXPECT_EQ(tooLong.message(), "failed to hash password: bcrypt: password length exceeds 72 bytes");
  // The failed call left the earlier hash in place, so the last good password still works.
  EXPECT_TRUE(users_->VerifyPassword("fay", "new-pass").value());
}

TEST_F(UserRepositoryTest, DeleteTakesPasswordAndTokensAlong) {
  User u = make("gus", "gus@example.com");
  auto tokens = NewTokenRepository(db());
  APIToken t;
  t.UserID = u.ID;
  t.Token = "gus-token-value-0001";
  ASSERT_FALSE(tokens->CreateToken(Context(), t));
  EXPECT_EQ(count("api_tokens"), 1);

  ASSERT_FALSE(users_->DeleteUser(u.ID));
  auto gone = users_->GetUserByID(Context(), u.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(startsWith(gone.error().message(), "user not found: "));
  // The remaining row is the administrator's.
  EXPECT_EQ(count("user_passwords"), 1);
  EXPECT_EQ(count("api_tokens"), 0);
  EXPECT_FALSE(tokens->GetTokenByID(Context(), t.ID).ok());
}

TEST_F(UserRepositoryTest, ListUsersByAscendingId) {
  make("h1", "h1@example.com");
  make("h2", "h2@example.com");
  auto list = users_->ListUsers(Context());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Username, "admin");
  EXPECT_EQ((*list)[1].Username, "h1");
  EXPECT_EQ((*list)[2].Username, "h2");

  // Raw SQL empties the table, the administrator included, to show that no users is a successful
  // empty list and not an error.
  ASSERT_TRUE(db()->exec(Context(), "DELETE FROM users").ok());
  auto empty = users_->ListUsers(Context());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(UserRepositoryTest, ContextCallsStopWithTheirContext) {
  auto [ctx, cancel] = Context::withCancel(Context());
  // Cancelled before the first call, so the queries meet a context that has already ended and the
  // outcome does not depend on timing.
  cancel();
  auto list = users_->ListUsers(ctx);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "failed to query users: context canceled");
  EXPECT_TRUE(isError(list.error(), contextCanceled()));
  auto one = users_->GetUserByID(ctx, 1);
  ASSERT_FALSE(one.ok());
  // User 1 exists, and the message differs from "user not found", so a caller can tell a stopped
  // read from a missing row.
  EXPECT_EQ(one.error().message(), "failed to get user: context canceled");
}

TEST_F(UserRepositoryTest, TimesWrittenElsewhereStillRead) {
  ASSERT_TRUE(db()->exec(Context(), "UPDATE users SET created_at = ?, updated_at = ? WHERE id = 1",
                         {"2024-01-02T03:04:05Z", "not a time"})
                  .ok());
  auto u = users_->GetUserByID(Context(), 1);
  ASSERT_TRUE(u.ok()) << u.error().message();
  // 2 January 2024 at 00:00 UTC is 1704153600; 3 h 4 min 5 s adds 11045, which gives 1704164645.
  EXPECT_EQ(u->CreatedAt.sec, 1704164645);
  // A time that cannot be parsed reads as zero and does not fail the whole user.
  EXPECT_TRUE(u->UpdatedAt.isZero());
}

TEST_F(UserRepositoryTest, TwoThreadsCreatingUsersAtOnceBothSucceed) {
  // Each thread's users go through their own pooled connections; SQLite serialises the
  // writers and the busy wait lets the second one through.
  constexpr int kPerThread = 6;
  // One list per thread, indexed by the thread's number, so the threads share no list and need no
  // lock. They are read only after both joins.
  std::vector<std::string> errors[2];
  auto work = [&](int who) {
    for (int i = 0; i < kPerThread; i++) {
      User u;
      u.Username = "t" + std::to_string(who) + "-" + std::to_string(i);
      u.Email = u.Username + "@example.com";
      u.Role = "user";
      if (Error e = users_->CreateUser(u, "pw")) errors[who].push_back(e.message());
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(errors[0].empty()) << errors[0].front();
  EXPECT_TRUE(errors[1].empty()) << errors[1].front();
  // The administrator plus 2 x 6 new users makes 13, in both tables.
  EXPECT_EQ(count("users"), 1 + 2 * kPerThread);
  EXPECT_EQ(count("user_passwords"), 1 + 2 * kPerThread);
}

TEST_F(UserRepositoryTest, WriterWaitsWhileAnotherConnectionHoldsTheLock) {
  auto holder = sqlite::Connection::open(dbPath());
  ASSERT_TRUE(holder.ok());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and leave
  // the repository free to go ahead.
  ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN IMMEDIATE").ok());
  // Atomic because this thread reads it while the writer may be running. The plain err is read
  // only after join, which makes the write visible.
  std::atomic<bool> done{false};
  Error err;
  std::thread writer([&] {
    User u;
    u.Username = "waiter";
    u.Email = "waiter@example.com";
    u.Role = "user";
    err = users_->CreateUser(u, "pw");
    done = true;
  });
  // Long enough for the writer to finish hashing, which takes tens of milliseconds, and reach the
  // lock.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  // Releasing the lock must come before the join, since the writer cannot commit while it is held.
  ASSERT_TRUE(holder.value()->exec(Context(), "COMMIT").ok());
  writer.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(users_->GetUserByUsername("waiter").ok());
}

// The reads that every signed-in request makes are reused while the database is unchanged:
// whatever changes it, this program or another process, the next read gives the new answer.
TEST_F(UserRepositoryTest, ReadsReusedByEachRequestFollowEveryChange) {
  User u = make("kim", "kim@example.com", "user", "first password");
  auto tokens = NewTokenRepository(db());
  auto perms = NewPermissionRepository(db());
  // Errors become text, so one string comparison covers both a hash and a failed read.
  auto hash = [&] {
    auto h = users_->PasswordHash(Context(), u.ID);
    return h.ok() ? *h : "error: " + h.error().message();
  };
  // Joins the ids as "3;5;" so that the list's content and order compare as one string; no tokens
  // gives an empty one.
  auto tokenIds = [&] {
    auto list = tokens->ListTokensForUser(Context(), u.ID);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::string ids;
    for (const auto& t : list.ok() ? *list : std::vector<APIToken>{}) ids += std::to_string(t.ID) + ";";
    return ids;
  };
  auto may = [&](const std::string& permission) {
    auto allowed = perms->HasPermission(Context(), u.ID, permission);
    EXPECT_TRUE(allowed.ok()) << allowed.error().message();
    return allowed.ok() && *allowed;
  };
  // Runs the statement in a separate sqlite process. Writes print nothing, so any output, such as
  // an error message, fails the test.
  auto cli = [&](const std::string& sql) { ASSERT_EQ(sqliteCli(dbPath(), sql), ""); };

  const std::string first = hash();
  ASSERT_TRUE(startsWith(first, "$2a$10$")) << first;
  // The same read again with nothing changed in between, which may be answered from what the first
  // one kept.
  EXPECT_EQ(hash(), first);
  EXPECT_EQ(tokenIds(), "");
  EXPECT_TRUE(may("agent:read"));
  EXPECT_FALSE(may("agent:create"));

  // Through this program.
  ASSERT_FALSE(users_->UpdatePassword(u.ID, "second password"));
  const std::string second = hash();
  // Each change below follows a read of the same value, so an answer kept too long would show up
  // as the old one.
  EXPECT_NE(second, first);
  APIToken t;
  t.UserID = u.ID;
  t.Token = "kim-token-0123456789";
  t.Description = "cli";
  ASSERT_FALSE(tokens->CreateToken(Context(), t));
  EXPECT_EQ(tokenIds(), std::to_string(t.ID) + ";");
  u.Role = "admin";
  ASSERT_FALSE(users_->UpdateUser(u));
  // The permission follows the new role at once; the same question gave false while the role was
  // "user".
  EXPECT_TRUE(may("agent:create"));

  // By another process, on the same file.
  cli("UPDATE user_passwords SET password_hash = '$2a$10$changedelsewhere' WHERE user_id = " +
      std::to_string(u.ID) + ";");
  EXPECT_EQ(hash(), "$2a$10$changedelsewhere");
  cli("DELETE FROM api_tokens;");
  EXPECT_EQ(tokenIds(), "");
  cli("UPDATE users SET role = 'user' WHERE id = " + std::to_string(u.ID) + ";");
  EXPECT_FALSE(may("agent:create"));
  cli("DELETE FROM user_passwords WHERE user_id = " + std::to_string(u.ID) + "; DELETE FROM users WHERE id = " +
      std::to_string(u.ID) + ";");
  EXPECT_EQ(hash(), "error: user not found: sql: no rows in result set");
  // A deleted user is denied without an error: the helper also checks that the call itself
  // succeeded.
  EXPECT_FALSE(may("agent:read"));
}

}  // namespace
}  // namespace orvane::database
