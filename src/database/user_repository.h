// Accounts and their password hashes (tables users and user_passwords).
//
// Passwords are kept only as bcrypt hashes ("$2a$", cost 10), stored as bytes. A password of
// more than 72 bytes is refused when hashed and never matches when verified. Verifying a
// name that no user has still costs one bcrypt comparison, so the answer time does not tell
// which names exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/auth_db.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/store/kept_reads.h"

namespace orvane::database {

// A user whose password matched, with the stored hash it matched.
struct SignedIn {
  User user;
  std::string passwordHash;
};

class UserRepository {
 public:
  explicit UserRepository(DBHandle db) : db_(std::move(db)) {}

  // Hashes the password, sets CreatedAt and UpdatedAt to one current time, and inserts the
  // user row and its password row in one transaction; writes the new id into `user.ID` (and
  // the stored hash into `storedHash`, when given).
  Error CreateUser(User& user, const std::string& password, std::string* storedHash = nullptr);
  // CreateUser with the password's hash already made (by bcrypt::hash at the default cost, or
  // its error): the rows and the answer are those CreateUser gives for that hash.
  Error CreateUserWithHash(User& user, const Result<std::string>& hashed, std::string* storedHash = nullptr);
  Result<User> GetUserByID(const Context& ctx, int64_t id);
  Result<User> GetUserByUsername(const std::string& username);
  // Sets UpdatedAt to now and stores username, email, role and updated_at of `user.ID`.
  Error UpdateUser(User& user);
  Error UpdatePassword(int64_t userID, const std::string& newPassword);
  // Deletes the password row and the user row in one transaction (tokens go by cascade).
  Error DeleteUser(int64_t userID);
  // True when the password matches the user's hash; false (no error) for an unknown name,
  // a user without password row, or a wrong password.
  Result<bool> VerifyPassword(const std::string& username, const std::string& password);
  // The same check, giving the user and the hash the password matched, both from one read
  // (nothing, and no error, where VerifyPassword gives false).
  Result<std::optional<SignedIn>> CheckPassword(const std::string& username, const std::string& password);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  // The stored password hash of an existing user; "user not found" when no user of that id
  // has one. (Every signed-in request asks: what was read is reused until the database
  // changes, `KeptReads`.)
  Result<std::string> PasswordHash(const Context& ctx, int64_t userID);

 private:
  DBHandle db_;
  sqlite::KeptReads<int64_t, std::string> hashes_;
};

std::shared_ptr<UserRepository> NewUserRepository(DBHandle db);

}  // namespace orvane::database
