/*
 * Keeps session contexts in memory and puts a permission check in front of a target connection.
 * The manager creates a context under a random id, and the wrapper keeps only that id, asking the
 * manager again on each check, so a revoked or expired session loses access at the next call. An
 * operation passes the permission table of its connection's kind, then the rules of the security
 * level, and only then reaches the inner connection. An Error tests true when it holds a failure,
 * so `!CheckPermission(...)` means granted.
 */
#include "api/targets/security.h"

#include <chrono>
#include <mutex>

#include "platform/core/id.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {
constexpr auto kContextLifetime = std::chrono::hours(24);
// 10 MiB (10 * 1024 * 1024); a write of exactly this size still passes.
constexpr size_t kMaxWriteBytes = 10485760;
}  // namespace

Result<std::string> generateSessionID() {
  const std::string bytes = id::randomBytes(32);
  // A short result means the random source failed; hashing it would still give 64 digits and hide
  // the loss of randomness.
  if (bytes.size() != 32) return Error("random source failed");
  return crypto::sha256Hex(bytes);
}

std::shared_ptr<ConnectionSecurityManager> NewConnectionSecurityManager() {
  return std::make_shared<ConnectionSecurityManager>();
}

// The caller must hold mu_ exclusively, since entries are erased. The comparison is strict, as in
// ValidateSecurityContext, so a context is still valid at its exact expiry time.
void ConnectionSecurityManager::removeExpiredLocked() {
  const Time now = Time::now();
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    // erase hands back the next iterator; stepping from an erased one would be undefined.
    it = it->second.expiresAt < now ? contexts_.erase(it) : std::next(it);
  }
}

Result<SecurityContext> ConnectionSecurityManager::CreateSecurityContext(
    int64_t userId, std::optional<std::vector<std::string>> permissions, json::Json constraints) {
  std::unique_lock lock(mu_);
  // Each creation sweeps out expired contexts, so the map does not depend on
  // CleanupExpiredSessions alone to stay small.
  removeExpiredLocked();
  auto sid = generateSessionID();
  if (!sid.ok()) return Error::wrap("failed to generate session ID", sid.error());
  SecurityContext c;
  c.userId = userId;
  c.sessionId = *sid;
  c.permissions = std::move(permissions);
  c.constraints = std::move(constraints);
  c.createdAt = Time::now();
  // Derived from createdAt and not from a second clock reading, so the lifetime is exactly 24
  // hours. Use does not extend it.
  c.expiresAt = c.createdAt.add(kContextLifetime);
  // The map keeps its own copy; changing the returned context has no effect on later checks.
  contexts_[c.sessionId] = c;
  return c;
}

// Works under a shared lock, so checks can run side by side. It cannot erase an expired context
// for that reason and just refuses it. The result is a copy, which stays usable after the lock is
// released.
Result<SecurityContext> ConnectionSecurityManager::ValidateSecurityContext(const std::string& sessionId) const {
  std::shared_lock lock(mu_);
  auto it = contexts_.find(sessionId);
  if (it == contexts_.end()) return Error("invalid session ID");
  if (it->second.expiresAt < Time::now()) return Error("session expired");
  return it->second;
}

// Takes no lock itself because ValidateSecurityContext locks mu_; calling this with mu_ already
// held could deadlock. "admin" in the context satisfies every permission asked for, while a
// context created without a permission list is granted none.
Error ConnectionSecurityManager::CheckPermission(const std::string& sessionId, const std::string& permission) const {
  auto c = ValidateSecurityContext(sessionId);
  if (!c.ok()) return c.error();
  if (c->permissions) {
    for (const auto& p : *c->permissions) {
      if (p == permission || p == "admin") return {};
    }
  }
  return Error("permission denied: " + permission);
}

void ConnectionSecurityManager::RevokeSession(const std::string& sessionId) {
  std::unique_lock lock(mu_);
  // Erasing an unknown id does nothing, so revoking twice is harmless.
  contexts_.erase(sessionId);
}

void ConnectionSecurityManager::CleanupExpiredSessions() {
  std::unique_lock lock(mu_);
  removeExpiredLocked();
}

// A kind without a table gets an empty map, and isOperationAllowed then asks for "admin" for each
// of its operations; "network" is such a kind.
std::map<std::string, std::vector<std::string>> getDefaultOperationPermissions(const std::string& type) {
  if (type == "system") {
    return {{"execute_command", {"execute"}}, {"get_system_info", {"read"}}, {"get_environment", {"read"}}};
  }
  if (type == "browser") {
    return {{"navigate", {"read"}},       {"click", {"execute"}},          {"type", {"write"}},
            {"screenshot", {"read"}},     {"get_text", {"read"}},          {"execute_script", {"execute"}},
            {"set_cookies", {"write"}}};
  }
  if (type == "database") {
    return {{"query", {"read"}}, {"execute", {"write"}}, {"transaction", {"write"}}, {"list_tables", {"read"}}};
  }
  if (type == "filesystem") {
    return {{"read_file", {"read"}},
            {"write_file", {"write"}},
            {"delete_file", {"delete"}},
            {"list_directory", {"read"}},
            {"create_directory", {"write"}}};
  }
  return {};
}

// operations_ is built from conn_, not from the parameter `conn`, which has been moved from by
// then. This needs conn_ to stay declared before operations_ in the class, and `conn` must not be
// null.
SecureTargetSystemConnection::SecureTargetSystemConnection(std::shared_ptr<TargetSystemConnection> conn,
                                                           std::shared_ptr<ConnectionSecurityManager> manager,
                                                           std::string sessionId, std::string level)
    : conn_(std::move(conn)),
      manager_(std::move(manager)),
      sessionId_(std::move(sessionId)),
      level_(std::move(level)),
      operations_(getDefaultOperationPermissions(conn_->GetType())) {}

std::shared_ptr<TargetSystemConnection> NewSecureTargetSystemConnection(
    std::shared_ptr<TargetSystemConnection> conn, std::shared_ptr<ConnectionSecurityManager> manager,
    std::string sessionId, std::string level) {
  return std::make_shared<SecureTargetSystemConnection>(std::move(conn), std::move(manager), std::move(sessionId),
                                                        std::move(level));
}

// One granted permission from the operation's list is enough here, while Execute goes on to
// require all of them. The two agree as long as each table entry names a single permission, as
// they do now.
bool SecureTargetSystemConnection::isOperationAllowed(const std::string& operation) const {
  auto it = operations_.find(operation);
  if (it == operations_.end()) return !manager_->CheckPermission(sessionId_, "admin");
  for (const auto& p : it->second) {
    if (!manager_->CheckPermission(sessionId_, p)) return true;
  }
  return false;
}

// Turns the level name into its position in `levels` and applies each rule whose threshold that
// position reaches: "standard" has rank 2, so the rules for 1 and 2 run and those for 3 do not.
// "none" has rank 0 and runs no rule.
Error SecureTargetSystemConnection::applySecurityConstraints(const std::string& op, const json::Json& params) const {
  // Each level applies the rules of the levels below it first.
  static const std::vector<std::string> levels = {"none", "basic", "standard", "high"};
  size_t rank = 0;
  while (rank < levels.size() && levels[rank] != level_) ++rank;
  // An unknown level is refused rather than treated as "none". The constructor does not check the
  // name, so a misspelt one shows up at the first Execute.
  if (rank == levels.size()) return Error("unknown security level: " + level_);

  // The type tests come before get, which fails on a member that is not text.
  auto textParam = [&](const char* key) -> std::optional<std::string> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (rank >= 1 && op == "write_file") {
    if (auto data = textParam("data"); data && data->size() > kMaxWriteBytes) return Error("file size exceeds limit");
  }
  if (rank >= 2) {
    if (op == "read_file" || op == "write_file") {
      if (auto path = textParam("path")) {
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "/etc/hosts" is refused, "/home/etc" is not.
        if (path->find("..") != std::string::npos || path->rfind("/etc", 0) == 0 || path->rfind("/sys", 0) == 0) {
          return Error("path access denied");
        }
      }
    }
    if (op == "execute_command") {
      if (auto command = textParam("command")) {
        // Only this copy is lower-cased for matching; the command passed on keeps its letter case.
        const std::string lower = text::toLower(*command);
        for (const char* bad : {"rm -rf", "sudo", "su", "chmod 777", "mkfs"}) {
          if (lower.find(bad) != std::string::npos) return Error("dangerous command blocked");
        }
      }
    }
  }
  // Comes last, so at "high" a write to "/etc/hosts" is reported as a denied path, not as disabled
  // writes.
  if (rank >= 3 && (op == "write_file" || op == "delete_file" || op == "execute_command" || op == "create_directory")) {
    return Error("write operations disabled in high security mode");
  }
  return {};
}

Error SecureTargetSystemConnection::Connect(const Context& ctx) {
  // Connecting needs "execute" even if the session only means to read later.
  if (auto err = manager_->CheckPermission(sessionId_, "execute")) return Error::wrap("connection denied", err);
  return conn_->Connect(ctx);
}

// Needs no permission, so a connection can still be closed after its session has expired or been
// revoked.
Error SecureTargetSystemConnection::Disconnect(const Context& ctx) { return conn_->Disconnect(ctx); }

Result<json::Json> SecureTargetSystemConnection::Execute(const Context& ctx, const std::string& operation,
                                                         const json::Json& params) {
  // The order matters: permissions first, then the level's rules, and the inner connection only
  // after both have passed.
  if (!isOperationAllowed(operation)) return Error("operation not allowed: " + operation);
  if (auto it = operations_.find(operation); it != operations_.end()) {
    for (const auto& p : it->second) {
      if (auto err = manager_->CheckPermission(sessionId_, p)) return Error::wrap("operation denied", err);
    }
  }
  if (auto err = applySecurityConstraints(operation, params)) return Error::wrap("security constraint violation", err);
  return conn_->Execute(ctx, operation, params);
}

// Asks the same question as Execute's first check, so an operation missing from the table is
// listed for "admin" sessions only. Level rules depend on parameters and are not considered.
std::vector<std::string> SecureTargetSystemConnection::GetCapabilities() const {
  std::vector<std::string> out;
  for (auto& op : conn_->GetCapabilities()) {
    if (isOperationAllowed(op)) out.push_back(op);
  }
  return out;
}

json::Json SecureTargetSystemConnection::GetStatus() const {
  json::Json s = conn_->GetStatus();
  s["securityLevel"] = level_;
  s["sessionID"] = sessionId_;
  if (!manager_->CheckPermission(sessionId_, "admin")) {
    // The context is fetched anew and tested again because it may expire or be revoked between the
    // two calls; the status then simply leaves this part out.
    if (auto c = manager_->ValidateSecurityContext(sessionId_); c.ok()) {
      s["securityContext"] = {{"userID", c->userId},
                              {"permissions", c->permissions ? json::Json(*c->permissions) : json::Json(nullptr)},
                              {"expiresAt", formatRFC3339Nano(c->expiresAt)}};
    }
  }
  return s;
}

std::string SecureTargetSystemConnection::GetType() const { return conn_->GetType(); }
bool SecureTargetSystemConnection::IsConnected() const { return conn_->IsConnected(); }

}  // namespace orvane::api::targets
