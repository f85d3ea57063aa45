// Connection security: short-lived security contexts (a random id, a user, permissions) and
// the wrapper that checks a context's permissions and a security level's rules before it lets
// an operation reach the connection inside it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/targets/connection.h"

namespace orvane::api::targets {

struct SecurityContext {
  int64_t userId = 0;
  std::string sessionId;
  std::optional<std::vector<std::string>> permissions;  // null when the creator named none
  json::Json constraints;
  Time expiresAt;
  Time createdAt;
};

class ConnectionSecurityManager {
 public:
  Result<SecurityContext> CreateSecurityContext(int64_t userId, std::optional<std::vector<std::string>> permissions,
                                                json::Json constraints);
  Result<SecurityContext> ValidateSecurityContext(const std::string& sessionId) const;
  Error CheckPermission(const std::string& sessionId, const std::string& permission) const;
  void RevokeSession(const std::string& sessionId);
  void CleanupExpiredSessions();

 private:
  void removeExpiredLocked();
  mutable std::shared_mutex mu_;
  std::map<std::string, SecurityContext> contexts_;
};

std::shared_ptr<ConnectionSecurityManager> NewConnectionSecurityManager();

// A new context id: 32 random bytes hashed with SHA-256, as 64 lower-case hex digits.
Result<std::string> generateSessionID();

// Operation name to the permissions it needs, per kind; empty for kinds without a table.
std::map<std::string, std::vector<std::string>> getDefaultOperationPermissions(const std::string& type);

class SecureTargetSystemConnection : public TargetSystemConnection {
 public:
  SecureTargetSystemConnection(std::shared_ptr<TargetSystemConnection> conn,
                               std::shared_ptr<ConnectionSecurityManager> manager, std::string sessionId,
                               std::string level);
  Error Connect(const Context& ctx) override;
  Error Disconnect(const Context& ctx) override;
  Result<json::Json> Execute(const Context& ctx, const std::string& operation, const json::Json& params) override;
  std::vector<std::string> GetCapabilities() const override;
  json::Json GetStatus() const override;
  std::string GetType() const override;
  bool IsConnected() const override;

 private:
  bool isOperationAllowed(const std::string& operation) const;
  Error applySecurityConstraints(const std::string& operation, const json::Json& params) const;

  std::shared_ptr<TargetSystemConnection> conn_;
  std::shared_ptr<ConnectionSecurityManager> manager_;
  std::string sessionId_;
  std::string level_;
  std::map<std::string, std::vector<std::string>> operations_;
};

std::shared_ptr<TargetSystemConnection> NewSecureTargetSystemConnection(
    std::shared_ptr<TargetSystemConnection> conn, std::shared_ptr<ConnectionSecurityManager> manager,
    std::string sessionId, std::string level);

}  // namespace orvane::api::targets
