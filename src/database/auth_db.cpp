#include "database/auth_db.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/user_repository.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/crypto.h"
#include "platform/os/fs.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "utils/appdata.h"

namespace orvane::database {

json::OrderedJson toJson(const User& u) {
  json::OrderedJson j;
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["email"] = u.Email;
  j["role"] = u.Role;
  j["created_at"] = formatRFC3339Nano(u.CreatedAt);
  j["updated_at"] = formatRFC3339Nano(u.UpdatedAt);
  return j;
}

void writeJson(json::Writer& w, const APIToken& t) {
  w.beginObject().member("id", t.ID).member("user_id", t.UserID).member("token", t.Token);
  w.member("description", t.Description);
  if (t.ExpiresAt) w.member("expires_at", formatRFC3339Nano(*t.ExpiresAt));
  w.member("created_at", formatRFC3339Nano(t.CreatedAt)).endObject();
}

json::OrderedJson toJson(const Role& r) {
  json::OrderedJson j;
  j["name"] = r.Name;
  j["description"] = r.Description;
  j["created_at"] = formatRFC3339Nano(r.CreatedAt);
  return j;
}

json::OrderedJson toJson(const Permission& p) {
  json::OrderedJson j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["description"] = p.Description;
  return j;
}

AuthDB::~AuthDB() {
  if (beside_.joinable()) beside_.join();
}

Error AuthDB::Close() {
  if (beside_.joinable()) beside_.join();
  if (!db_) return Error();
  return db_->close();
}

struct AdminPasswordHash::Work {
  std::mutex mu;
  std::thread thread;
  Result<std::string> hash{Error("the hash is not made yet")};
};

namespace {

// 144 random bits in the URL-safe alphabet: 24 characters, well inside bcrypt's 72 bytes.
std::string generatePassword() { return crypto::base64UrlEncode(id::randomBytes(18)); }

}  // namespace

AdminPasswordHash::AdminPasswordHash(std::string password, bool generated)
    : password_(std::move(password)), generated_(generated), work_(std::make_shared<Work>()) {}

std::shared_ptr<AdminPasswordHash> AdminPasswordHash::start() {
  const char* env = std::getenv("DEFAULT_ADMIN_PASSWORD");
  const bool fromEnv = env && *env;
  std::shared_ptr<AdminPasswordHash> prepared(
      new AdminPasswordHash(fromEnv ? std::string(env) : generatePassword(), !fromEnv));
  Work& work = *prepared->work_;
  // The thread writes only `hash`, and hash() reads it after joining.
  work.thread = std::thread([&work, password = prepared->password_] {
    work.hash = bcrypt::hash(password, bcrypt::kDefaultCost);
  });
  pthread_setname_np(work.thread.native_handle(), "admin-hash");
  return prepared;
}

AdminPasswordHash::~AdminPasswordHash() {
  std::lock_guard lock(work_->mu);
  if (work_->thread.joinable()) work_->thread.join();
}

const Result<std::string>& AdminPasswordHash::hash() {
  std::lock_guard lock(work_->mu);
  if (work_->thread.joinable()) work_->thread.join();
  return work_->hash;
}

namespace {

const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL UNIQUE,
    role TEXT NOT NULL DEFAULT 'user',
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS user_passwords (
    user_id INTEGER PRIMARY KEY,
    password_hash TEXT NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS roles (
    name TEXT PRIMARY KEY,
    description TEXT NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))",
    R"(CREATE TABLE IF NOT EXISTS permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS role_permissions (
    role_name TEXT NOT NULL,
    permission_id INTEGER NOT NULL,
    PRIMARY KEY (role_name, permission_id),
    FOREIGN KEY (role_name) REFERENCES roles(name) ON DELETE CASCADE,
    FOREIGN KEY (permission_id) REFERENCES permissions(id) ON DELETE CASCADE
))",
    R"(CREATE TABLE IF NOT EXISTS api_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    token TEXT NOT NULL UNIQUE,
    description TEXT,
    expires_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
))",
};

struct Seed {
  const char* name;
  const char* description;
};

const Seed kRoles[] = {
    {"admin", "Administrator with full access"},
    {"user", "Standard user with limited access"},
};

const Seed kPermissions[] = {
    {"agent:read", "Read agent information"},
    {"agent:create", "Create new agents"},
    {"agent:update", "Update existing agents"},
    {"agent:delete", "Delete agents"},
    {"target:read", "Read target information"},
    {"target:create", "Create new targets"},
    {"target:update", "Update existing targets"},
    {"target:delete", "Delete targets"},
    {"capability:read", "Read capability information"},
    {"capability:create", "Create new capabilities"},
    {"capability:update", "Update existing capabilities"},
    {"capability:delete", "Delete capabilities"},
    {"workflow:read", "Read workflow information"},
    {"workflow:execute", "Execute workflows"},
    {"workflow:cancel", "Cancel workflows"},
    {"analytics:read", "View analytics data"},
    {"settings:read", "Read settings"},
    {"settings:update", "Update settings"},
    {"user:read", "Read user information"},
    {"user:create", "Create new users"},
    {"user:update", "Update existing users"},
    {"user:delete", "Delete users"},
};

const char* const kUserRolePermissions[] = {
    "agent:read",     "target:read",      "capability:read", "workflow:read",
    "workflow:execute", "analytics:read", "settings:read",
};

constexpr const char* kDefaultAdminEmail = "admin@example.com";

// Where a generated administrator password is kept: the initial password file in the
// configuration folder (made when missing).
Result<std::string> initialPasswordPath() {
  auto dir = utils::GetConfigDir();
  if (!dir.ok()) return Error::wrap("failed to find the configuration folder", dir.error());
  if (auto e = utils::EnsureDir(dir.value())) return Error::wrap("failed to create the configuration folder", e);
  return fs::join(dir.value(), kInitialAdminPasswordFile);
}

// Creates the default administrator with DEFAULT_ADMIN_PASSWORD, or with a random password
// that goes to the initial password file (the log names the file only). The file is written
// only once the account is stored, and the account is taken back when the file cannot be
// written, so a password file always belongs to a stored account and no account is left
// with a password nobody can read. A hash made ahead counts only for the very password the
// administrator gets now.
// Whether `prepared` was made for the very password the administrator gets now.
bool preparedFits(const std::shared_ptr<AdminPasswordHash>& prepared) {
  const char* env = std::getenv("DEFAULT_ADMIN_PASSWORD");
  const bool fromEnv = env && *env;
  return prepared && (fromEnv ? !prepared->generated() && prepared->password() == env : prepared->generated());
}

Error createDefaultAdmin(const DBHandle& db, const std::shared_ptr<AdminPasswordHash>& prepared) {
  User admin;
  admin.Username = "admin";
  admin.Email = kDefaultAdminEmail;
  admin.Role = "admin";
  UserRepository repo(db);

  const char* env = std::getenv("DEFAULT_ADMIN_PASSWORD");
  const bool fromEnv = env && *env;
  const bool usePrepared = preparedFits(prepared);
  auto create = [&](const std::string& password) {
    return usePrepared ? repo.CreateUserWithHash(admin, prepared->hash()) : repo.CreateUser(admin, password);
  };
  if (fromEnv) return create(env);

  auto file = initialPasswordPath();
  if (!file.ok()) return file.error();
  const std::string password = usePrepared ? prepared->password() : generatePassword();
  if (auto e = create(password)) return e;
  if (auto e = fs::writeFileAtomic(file.value(), password + "\n", 0600)) {
    // The password rows go with the user (ON DELETE CASCADE).
    (void)db->exec(Context::background(), "DELETE FROM users WHERE id = ?", {admin.ID});
    return Error::wrap("failed to write the initial admin password", e);
  }
  log::logf("DEFAULT_ADMIN_PASSWORD is not set: the generated password of the default admin user is in {}",
            file.value());
  return Error();
}

// The six tables and the fixed rows, each statement on its own step of `tx`: a failure stops at
// its step (the caller keeps what the steps before it wrote).
Error writeSchemaAndSeeds(sqlite::Transaction& tx) {
  for (const char* stmt : kSchema) {
    auto r = tx.exec(stmt);
    if (!r.ok()) return Error::wrap("failed to create schema", r.error());
  }

  for (const Seed& role : kRoles) {
    auto r = tx.exec("INSERT OR IGNORE INTO roles (name, description) VALUES (?, ?)", {role.name, role.description});
    if (!r.ok()) return Error::wrap(fmt::format("failed to insert default role {}", role.name), r.error());
  }

  for (const Seed& perm : kPermissions) {
    auto r = tx.exec("INSERT OR IGNORE INTO permissions (name, description) VALUES (?, ?)",
                     {perm.name, perm.description});
    if (!r.ok()) {
      return Error::wrap(fmt::format("failed to insert default permission {}", perm.name), r.error());
    }
  }

  // Every permission goes to "admin". The ids are read to the end before granting, so that no
  // read stays open while writing.
  std::vector<int64_t> ids;
  {
    auto rows = tx.query("SELECT id FROM permissions");
    if (rows.err()) return Error::wrap("failed to query permissions", rows.err());
    while (rows.next()) {
      int64_t id = 0;
      if (auto e = rows.scan(id)) return Error::wrap("failed to scan permission ID", e);
      ids.push_back(id);
    }
    if (rows.err()) return Error::wrap("error iterating permission rows", rows.err());
  }
  for (int64_t id : ids) {
    auto r = tx.exec("INSERT OR IGNORE INTO role_permissions (role_name, permission_id) VALUES (?, ?)", {"admin", id});
    if (!r.ok()) return Error::wrap(fmt::format("failed to assign permission {} to admin role", id), r.error());
  }

  for (const char* name : kUserRolePermissions) {
    int64_t id = 0;
    if (auto e = tx.queryRow("SELECT id FROM permissions WHERE name = ?", {name}).scan(id)) {
      return Error::wrap(fmt::format("failed to get permission ID for {}", name), e);
    }
    auto r = tx.exec("INSERT OR IGNORE INTO role_permissions (role_name, permission_id) VALUES (?, ?)", {"user", id});
    if (!r.ok()) return Error::wrap(fmt::format("failed to assign permission {} to user role", name), r.error());
  }
  return Error();
}

// Removes the journals SQLite keeps beside the file at `path`.
void removeJournalsOf(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// A missing database is built whole under a name of its own, its commits waiting for no disk
// sync, then synced once and renamed into place: a first start syncs the file and its folder
// instead of every step of two journals (seven syncs), and a start that ends half-way leaves
// no part of a database at `path` (the next start builds it again). The messages are those of
// the same steps on a file in place.
Error buildNewDatabase(const std::string& path) {
  const std::string building = path + ".building";
  auto removeBuilding = [&building] {
    ::unlink(building.c_str());
    removeJournalsOf(building);
  };
  removeBuilding();  // what a start that ended while building left
  sqlite::OpenOptions opts;  // new file 0600
  opts.syncCommits = false;
  auto db = sqlite::Database::open(building, opts);
  if (!db.ok()) {
    removeBuilding();
    return Error::wrap("failed to open auth database", db.error());
  }
  const Context ctx = Context::background();
  Error err = [&]() -> Error {
    auto tx = db.value()->begin(ctx);
    if (!tx.ok()) return Error::wrap("failed to create schema", tx.error());
    if (auto e = writeSchemaAndSeeds(*tx)) return e;
    if (auto e = tx->commit()) return Error::wrap("failed to store the schema and seeds", e);
    // Write-ahead logging is a mark in the file's header, kept by every later open.
    (void)db.value()->exec(ctx, "PRAGMA journal_mode = WAL");
    return Error();
  }();
  if (auto e = db.value()->close(); e && !err) err = Error::wrap("failed to store the schema and seeds", e);
  if (!err) {
    // Journals left beside a file that is gone would be read as this one's.
    removeJournalsOf(path);
    if (auto e = fs::moveIntoPlace(building, path)) err = Error::wrap("failed to store the schema and seeds", e);
  }
  if (err) removeBuilding();
  return err;
}

// Whether the default administrator is stored beside the later steps: only with the password
// of the setting (a generated one is in its file before the program goes on, as the account it
// belongs to), and only one that bcrypt takes (a refused one fails in its place, before any
// later step).
bool adminStoredBeside(const std::function<void(const Error&)>& failedBeside) {
  const char* env = std::getenv("DEFAULT_ADMIN_PASSWORD");
  return failedBeside && env && *env && std::strlen(env) <= bcrypt::kMaxPasswordBytes;
}

// Stores the default administrator on a thread of its own once the hash of `prepared` is made,
// through a handle of its own on the file at `path`; `ready` is made ready after that (also
// after a failure, which goes to `failed` first). The lines of the program's other threads
// are held back meanwhile, so that this step's lines keep their place in the log. With
// `building`, the pool of a file not made yet, the thread first builds the file (a failure
// closes that pool).
std::thread storeAdminBeside(const std::string& path, std::shared_ptr<AdminPasswordHash> prepared,
                             std::shared_ptr<std::promise<void>> ready, std::function<void(const Error&)> failed,
                             std::shared_ptr<sqlite::Database> building = nullptr) {
  log::holdLines();
  std::thread t([path, prepared = std::move(prepared), ready = std::move(ready), failed = std::move(failed),
                 building = std::move(building)] {
    log::ownHeldLines();
    Error err;
    if (building) {
      err = buildNewDatabase(path);
      if (err) (void)building->close();
      if (!err) log::logLine("Creating default admin user...");
    }
    if (!err) {
      (void)prepared->hash();  // waits until it is made
      auto own = sqlite::Database::open(path, sqlite::OpenOptions{});
      if (!own.ok()) {
        err = own.error();
      } else {
        err = createDefaultAdmin(own.value(), prepared);
        (void)own.value()->close();
      }
      if (err) err = Error::wrap("failed to create default admin user", err);
    }
    if (err) {
      failed(err);
    } else {
      log::logLine("Default admin user created successfully.");
    }
    ready->set_value();
    log::releaseLines();
  });
  pthread_setname_np(t.native_handle(), "admin-account");
  return t;
}

// Whether the six tables and every fixed row are there already, so that writing them would
// change nothing: the roles, the permissions, a grant to "admin" of every permission and the
// grants of "user". Told by one read, so that a later start takes no write lock and syncs
// nothing (an insert that is ignored still writes the table's AUTOINCREMENT counter back).
// A read that fails (a table missing) counts as not there.
bool schemaAndSeedsComplete(const DBHandle& db) {
  // The fixed names as a list of SQL literals (none holds a quote).
  auto list = [](const auto& names, auto nameOf) {
    std::string out;
    for (const auto& n : names) out += std::string(out.empty() ? "('" : ", '") + nameOf(n) + "'";
    return out + ")";
  };
  auto seedName = [](const Seed& s) { return s.name; };
  auto plain = [](const char* n) { return n; };
  const std::string sql =
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'user_passwords', "
      "'roles', 'permissions', 'role_permissions', 'api_tokens')) = 6"
      " AND (SELECT COUNT(*) FROM roles WHERE name IN " + list(kRoles, seedName) + ") = " +
      std::to_string(std::size(kRoles)) +
      " AND (SELECT COUNT(*) FROM permissions WHERE name IN " + list(kPermissions, seedName) + ") = " +
      std::to_string(std::size(kPermissions)) +
      " AND NOT EXISTS (SELECT 1 FROM permissions p WHERE NOT EXISTS (SELECT 1 FROM role_permissions rp "
      "WHERE rp.role_name = 'admin' AND rp.permission_id = p.id))"
      " AND (SELECT COUNT(*) FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
      "WHERE rp.role_name = 'user' AND p.name IN " + list(kUserRolePermissions, plain) + ") = " +
      std::to_string(std::size(kUserRolePermissions));
  int64_t complete = 0;
  if (db->queryRow(Context::background(), sql).scan(complete)) return false;
  return complete == 1;
}

Error createSchemaAndSeeds(const DBHandle& db, const std::shared_ptr<AdminPasswordHash>& prepared,
                           const std::function<void(const Error&)>& failedBeside, std::thread& beside) {
  // None of these statements takes a deadline. The tables and the fixed rows are written in
  // one transaction, so a first start syncs the file once for them rather than once a row;
  // a failure stops at its step and still commits what was written before it.
  const Context ctx = Context::background();
  if (!schemaAndSeedsComplete(db)) {
    auto tx = db->begin(ctx);
    if (!tx.ok()) return Error::wrap("failed to create schema", tx.error());
    if (auto e = writeSchemaAndSeeds(*tx)) {
      (void)tx->commit();
      return e;
    }
    if (auto e = tx->commit()) return Error::wrap("failed to store the schema and seeds", e);
  }

  int64_t users = 0;
  if (auto e = db->queryRow(ctx, "SELECT COUNT(*) FROM users").scan(users)) {
    return Error::wrap("failed to count users", e);
  }
  if (users == 0) {
    log::logLine("Creating default admin user...");
    // (A start after one that ended before its account was stored hashes here, as a first
    // start does ahead.)
    if (adminStoredBeside(failedBeside)) {
      // Every statement of `db` waits until the account is stored.
      auto ready = std::make_shared<std::promise<void>>();
      db->holdUntil(ready->get_future().share());
      beside = storeAdminBeside(db->path(), preparedFits(prepared) ? prepared : AdminPasswordHash::start(),
                                std::move(ready), failedBeside);
      return Error();
    }
    if (auto e = createDefaultAdmin(db, prepared)) return Error::wrap("failed to create default admin user", e);
    log::logLine("Default admin user created successfully.");
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<AuthDB>> NewAuthDB(const std::string& path, const std::shared_ptr<AdminPasswordHash>& prepared,
                                          std::function<void(const Error&)> failedBeside) {
  if (auto e = fs::makeDirs(fs::dirName(path), 0755)) {
    return Error::wrap("failed to create auth database directory", e);
  }
  const bool fresh = !fs::exists(path);
  if (fresh && adminStoredBeside(failedBeside)) {
    // The file is built, then its administrator stored, beside the later steps; every
    // statement waits for both.
    auto ready = std::make_shared<std::promise<void>>();
    auto db = sqlite::Database::openWhenReady(path, sqlite::OpenOptions{}, ready->get_future().share());
    std::thread beside = storeAdminBeside(path, preparedFits(prepared) ? prepared : AdminPasswordHash::start(),
                                          std::move(ready), std::move(failedBeside), db);
    return std::make_shared<AuthDB>(db, std::move(beside));
  }
  if (fresh) {
    if (auto e = buildNewDatabase(path)) return e;
  }
  sqlite::OpenOptions opts;  // foreign keys on, 5 s busy wait, new file 0600
  auto db = sqlite::Database::open(path, opts);
  if (!db.ok()) return Error::wrap("failed to open auth database", db.error());
  // A file an earlier run left readable by others is closed too (its journals follow it).
  (void)::chmod(path.c_str(), 0600);
  // Write-ahead logging (a file built above has it already), so that every write goes to one
  // log opened once: a read never waits for a writer, and starting one costs a look at shared
  // memory instead of several system calls on the file (every signed-in request reads it).
  // Where the file system cannot give it, the database keeps its rollback journal.
  (void)db.value()->exec(Context::background(), "PRAGMA journal_mode = WAL");
  std::thread beside;
  if (auto e = createSchemaAndSeeds(db.value(), prepared, failedBeside, beside)) {
    db.value()->close();
    return e;
  }
  return std::make_shared<AuthDB>(db.value(), std::move(beside));
}

}  // namespace orvane::database
