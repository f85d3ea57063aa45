// The authentication database: one SQLite file with the accounts, their password hashes,
// the roles, the permissions, the grants of permissions to roles and the API tokens.
//
// `NewAuthDB` opens (and if need be creates) the file, creates the six tables when they are
// missing, and seeds the fixed roles, permissions and grants at every start, adding only
// what is missing. In a database without users it also creates the default administrator
// "admin" with the password from DEFAULT_ADMIN_PASSWORD; when that is unset or empty, a
// random password is generated and written to the file "initial_admin_password" (mode 0600)
// in the application-data configuration folder, and the log names the file, never the
// password.
//
// The repositories (user, token, permission, role) are the only code that reads or writes the
// tables after the seeds; each holds nothing but the pooled handle from `GetDB`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "platform/text/json_writer.h"
#include "platform/store/sqlite.h"
#include "platform/core/time.h"

namespace orvane::database {

// ---- Row records ----

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Role;
  Time CreatedAt;
  Time UpdatedAt;
};

struct APIToken {
  int64_t ID = 0;
  int64_t UserID = 0;
  // The token text. A record from CreateToken carries the value as given; records read
  // back carry the stored form (see TokenRepository), never the value itself.
  std::string Token;
  std::string Description;
  std::optional<Time> ExpiresAt;  // absent: never expires
  Time CreatedAt;
};

struct Role {
  std::string Name;
  std::string Description;
  Time CreatedAt;
};

struct Permission {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
};

// JSON forms: members in declaration order, times as RFC 3339 with up to nine fraction
// digits; an APIToken without expiry has no "expires_at" member.
json::OrderedJson toJson(const User& u);
json::OrderedJson toJson(const Role& r);
json::OrderedJson toJson(const Permission& p);
// An API token is written straight, the one form of the token list and the creation reply.
void writeJson(json::Writer& w, const APIToken& t);

// ---- The database ----

// The shared pooled handle the repositories are built over.
using DBHandle = std::shared_ptr<sqlite::Database>;

class AuthDB {
 public:
  explicit AuthDB(DBHandle db, std::thread beside = {}) : db_(std::move(db)), beside_(std::move(beside)) {}
  ~AuthDB();  // waits for a default administrator still being stored
  AuthDB(const AuthDB&) = delete;
  AuthDB& operator=(const AuthDB&) = delete;

  const DBHandle& GetDB() const { return db_; }
  // Closes the handle and every pooled connection (once a default administrator stored beside
  // is stored); returns the error of closing, if any.
  Error Close();

 private:
  DBHandle db_;
  std::thread beside_;  // stores the default administrator (see NewAuthDB)
};

// The file name of the generated initial administrator password.
inline constexpr const char* kInitialAdminPasswordFile = "initial_admin_password";

// The default administrator's password with its bcrypt hash, made on a thread of its own from
// the moment `start` is called, so that a first start hashes while the file, the tables and
// the seeds are written. It is the password the administrator would get at that moment:
// DEFAULT_ADMIN_PASSWORD, or a generated one when that is unset or empty.
class AdminPasswordHash {
 public:
  static std::shared_ptr<AdminPasswordHash> start();
  ~AdminPasswordHash();
  AdminPasswordHash(const AdminPasswordHash&) = delete;
  AdminPasswordHash& operator=(const AdminPasswordHash&) = delete;

  const std::string& password() const { return password_; }
  bool generated() const { return generated_; }
  // The hash, or the error of hashing; waits until it is made.
  const Result<std::string>& hash();

 private:
  struct Work;
  AdminPasswordHash(std::string password, bool generated);
  std::string password_;
  bool generated_;
  std::shared_ptr<Work> work_;
};

// Opens the database at `path` (its folder is created with mode 0755, a new file gets mode
// 0600), creates the schema and writes the seeds. Errors name the failed step
// ("failed to create schema: ...").
// A default administrator that has to be created takes the hash of `prepared` when that was
// made for the very password the administrator gets now, and is hashed here otherwise.
//
// With `failedBeside` too, such an administrator with the password of DEFAULT_ADMIN_PASSWORD
// (a generated one is in its file before this returns) is stored beside the caller's next
// steps: the database is returned once the tables and seeds are written, and the account is
// stored on a thread of its own as soon as its hash (`prepared`'s, or one started here) is
// made. Until then every statement of the database waits (no reader ever sees the tables
// without it), and the log keeps the lines of the other threads back (log::holdLines), so
// that the account's lines, with "Default admin user created successfully.", keep their place
// before them. A failure goes to `failedBeside` on that thread, with the error NewAuthDB
// would have returned; it is meant to end the process.
Result<std::shared_ptr<AuthDB>> NewAuthDB(const std::string& path,
                                          const std::shared_ptr<AdminPasswordHash>& prepared = nullptr,
                                          std::function<void(const Error&)> failedBeside = {});

}  // namespace orvane::database
