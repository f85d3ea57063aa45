// Permissions and the permission check (tables permissions, role_permissions, users).
//
// A user holds the permissions granted to the role named in the user's role column. Names
// are compared byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/auth_db.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/store/kept_reads.h"

namespace orvane::database {

class PermissionRepository {
 public:
  explicit PermissionRepository(DBHandle db) : db_(std::move(db)) {}

  // True when the user's role holds the permission; false for an unknown user, a role
  // without grants or an unknown permission. An error means the check could not be made.
  // (Every guarded request asks: the answer is reused until the database changes.)
  Result<bool> HasPermission(const Context& ctx, int64_t userID, const std::string& permission);
  Result<std::vector<Permission>> GetPermissionsForUser(const Context& ctx, int64_t userID);
  Result<std::vector<Permission>> GetPermissionsForRole(const Context& ctx, const std::string& role);
  Result<Permission> GetPermissionByID(const Context& ctx, int64_t id);
  Result<Permission> GetPermissionByName(const Context& ctx, const std::string& name);
  Result<std::vector<Permission>> ListPermissions(const Context& ctx);
  // Inserts name and description; writes the new id into `permission.ID`.
  Error CreatePermission(const Context& ctx, Permission& permission);
  Error UpdatePermission(const Context& ctx, const Permission& permission);
  // Its grants go with it.
  Error DeletePermission(const Context& ctx, int64_t id);

 private:
  DBHandle db_;
  sqlite::KeptReads<std::pair<int64_t, std::string>, bool> answers_;
};

std::shared_ptr<PermissionRepository> NewPermissionRepository(DBHandle db);

}  // namespace orvane::database
