/*
 * Keeps accounts in one table and their bcrypt hashes in another, joining the two whenever a
 * password is checked or a hash is read. Creating and deleting touch both tables inside a
 * transaction, so neither half is left alone. VerifyPassword is a thin answer over CheckPassword,
 * and CreateUser hashes before handing over to CreateUserWithHash. Hashes read by user id are kept
 * for reuse, while user records are read from the database on each call.
 */
#include "database/user_repository.h"

#include "database/lookup.h"
#include "platform/crypto/bcrypt.h"

namespace orvane::database {

namespace {

// Compared against when no stored hash exists, so that an unknown name costs as much as a
// known one. It is the hash of a random value that was thrown away.
constexpr const char* kDummyHash = "$2a$10$/V8cm9AZqdeRuFhwW6KqKe5oJ/280i8j2CRTysXJb.l9zl8wuQ70.";

// Filled by position: each statement that uses this must select the six columns in this order.
Error scanUser(sqlite::Rows& rows, User& u) {
  return rows.scan(u.ID, u.Username, u.Email, u.Role, u.CreatedAt, u.UpdatedAt);
}

// The statement must have exactly one placeholder, which takes the key.
Result<User> getUser(const DBHandle& db, const Context& ctx, const char* sql, sqlite::Value key) {
  auto rows = db->query(ctx, sql, {std::move(key)});
  User u;
  if (Error err = scanFirst(rows, u, scanUser)) return lookupError(err, "user");
  return u;
}

}  // namespace

std::shared_ptr<UserRepository> NewUserRepository(DBHandle db) {
  return std::make_shared<UserRepository>(std::move(db));
}

// Hashing is deliberately slow, and it is finished here before the transaction begins. A hashing
// error travels on in the result and is reported by the callee.
Error UserRepository::CreateUser(User& user, const std::string& password, std::string* storedHash) {
  return CreateUserWithHash(user, bcrypt::hash(password, bcrypt::kDefaultCost), storedHash);
}

Error UserRepository::CreateUserWithHash(User& user, const Result<std::string>& hashed, std::string* storedHash) {
  // Returns before the user record or the database is touched.
  if (!hashed.ok()) return Error::wrap("failed to hash password", hashed.error());

  const Time now = Time::now();
  user.CreatedAt = now;
  user.UpdatedAt = now;

  auto tx = db_->begin(Context::background());
  if (!tx.ok()) return Error::wrap("failed to begin transaction", tx.error());
  // Leaving early rolls the transaction back: both rows or neither.
  auto res = tx->exec(
      "INSERT INTO users (username, email, role, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      {user.Username, user.Email, user.Role, storedTime(now), storedTime(now)});
  if (!res.ok()) return Error::wrap("failed to create user", res.error());
  const int64_t id = res->lastInsertId;
  if (id <= 0) return Error("failed to get user ID: no row id after the insert");
  // Written before the commit, so the id counts only when the call returns no error.
  user.ID = id;

  auto pw = tx->exec("INSERT INTO user_passwords (user_id, password_hash) VALUES (?, ?)",
                     {id, sqlite::Blob{hashed.value()}});
  if (!pw.ok()) return Error::wrap("failed to store password", pw.error());

  if (auto e = tx->commit()) return Error::wrap("failed to commit transaction", e);
  // Filled only after the commit, so a failed call leaves the caller's string as it was.
  if (storedHash) *storedHash = hashed.value();
  return Error();
}

Result<User> UserRepository::GetUserByID(const Context& ctx, int64_t id) {
  return getUser(db_, ctx,
                 "SELECT id, username, email, role, created_at, updated_at FROM users WHERE id = ?", id);
}

Result<User> UserRepository::GetUserByUsername(const std::string& username) {
  return getUser(db_, Context::background(),
                 "SELECT id, username, email, role, created_at, updated_at FROM users WHERE username = ?",
                 username);
}

Error UserRepository::UpdateUser(User& user) {
  // Changes the caller's record even if the statement then fails. created_at is not written.
  user.UpdatedAt = Time::now();
  auto r = db_->exec(Context::background(),
                     "UPDATE users SET username = ?, email = ?, role = ?, updated_at = ? WHERE id = ?",
                     {user.Username, user.Email, user.Role, storedTime(user.UpdatedAt), user.ID});
  if (!r.ok()) return Error::wrap("failed to update user", r.error());
  return Error();
}

Error UserRepository::UpdatePassword(int64_t userID, const std::string& newPassword) {
  // A refused password, such as one over 72 bytes, ends the call before a statement runs, so the
  // old hash stays in force.
  auto hashed = bcrypt::hash(newPassword, bcrypt::kDefaultCost);
  if (!hashed.ok()) return Error::wrap("failed to hash password", hashed.error());
  // This only updates an existing password row: for a user without one, nothing is inserted and
  // the call still succeeds.
  auto r = db_->exec(Context::background(), "UPDATE user_passwords SET password_hash = ? WHERE user_id = ?",
                     {sqlite::Blob{hashed.value()}, userID});
  if (!r.ok()) return Error::wrap("failed to update password", r.error());
  return Error();
}

Error UserRepository::DeleteUser(int64_t userID) {
  auto tx = db_->begin(Context::background());
  if (!tx.ok()) return Error::wrap("failed to begin transaction", tx.error());
  // The password row goes first, then the user it belongs to. If the second delete or the commit
  // fails, the early return rolls back and the password row stays.
  auto r = tx->exec("DELETE FROM user_passwords WHERE user_id = ?", {userID});
  if (!r.ok()) return Error::wrap("failed to delete user password", r.error());
  r = tx->exec("DELETE FROM users WHERE id = ?", {userID});
  if (!r.ok()) return Error::wrap("failed to delete user", r.error());
  if (auto e = tx->commit()) return Error::wrap("failed to commit transaction", e);
  return Error();
}

// There are three outcomes: a filled optional for a match, an empty one for a refused sign-in, and
// an error when the check itself could not be made. Callers must test for the error before looking
// at the optional.
Result<std::optional<SignedIn>> UserRepository::CheckPassword(const std::string& username,
                                                              const std::string& password) {
  SignedIn in;
  User& u = in.user;
  // The inner join gives no row both for an unknown name and for a user without a password row, so
  // the two take the same path below.
  Error err = db_->queryRow(Context::background(),
                            "SELECT u.id, u.username, u.email, u.role, u.created_at, u.updated_at, up.password_hash "
                            "FROM user_passwords up JOIN users u ON up.user_id = u.id WHERE u.username = ?",
                            {username})
                  .scan(u.ID, u.Username, u.Email, u.Role, u.CreatedAt, u.UpdatedAt, in.passwordHash);
  if (err) {
    // The comparison is run only for the time it takes, and its result is dropped. Removing it
    // would make unknown names answer faster than known ones.
    if (isError(err, sqlite::errNoRows())) {
      (void)bcrypt::compare(kDummyHash, password);
      return std::optional<SignedIn>();
    }
    return Error::wrap("failed to get password hash", err);
  }
  Error cmp = bcrypt::compare(in.passwordHash, password);
  if (!cmp) return std::optional<SignedIn>(std::move(in));
  // A mismatch is an ordinary answer; other failures, such as a stored hash that bcrypt cannot
  // read, are reported as errors.
  if (isError(cmp, bcrypt::errMismatchedHashAndPassword())) return std::optional<SignedIn>();
  return Error::wrap("failed to compare password", cmp);
}

Result<bool> UserRepository::VerifyPassword(const std::string& username, const std::string& password) {
  auto in = CheckPassword(username, password);
  if (!in.ok()) return in.error();
  return in->has_value();
}

Result<std::string> UserRepository::PasswordHash(const Context& ctx, int64_t userID) {
  // The body runs when no kept answer can be used. A changed password reaches callers because a
  // database change ends the reuse.
  return hashes_.read(*db_, ctx, userID, [&]() -> Result<std::string> {
    std::string hashed;
    Error err = db_->queryRow(ctx,
                              "SELECT up.password_hash FROM user_passwords up JOIN users u ON up.user_id = u.id "
                              "WHERE u.id = ?",
                              {userID})
                    .scan(hashed);
    if (err) return lookupError(err, "user");
    return hashed;
  });
}

// Loads the whole table into memory; the statement sets no order.
Result<std::vector<User>> UserRepository::ListUsers(const Context& ctx) {
  auto rows = db_->query(ctx, "SELECT id, username, email, role, created_at, updated_at FROM users");
  if (rows.err()) return Error::wrap("failed to query users", rows.err());
  std::vector<User> users;
  while (rows.next()) {
    User u;
    if (auto e = scanUser(rows, u)) return Error::wrap("failed to scan user", e);
    users.push_back(std::move(u));
  }
  // next() also returns false on failure, so this tells a full list from one cut short.
  if (rows.err()) return Error::wrap("error iterating user rows", rows.err());
  return users;
}

}  // namespace orvane::database
