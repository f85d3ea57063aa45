// Roles and their grants (tables roles and role_permissions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/auth_db.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane::database {

class RoleRepository {
 public:
  explicit RoleRepository(DBHandle db) : db_(std::move(db)) {}

  Result<Role> GetRoleByName(const Context& ctx, const std::string& name);
  // In the order of insertion.
  Result<std::vector<Role>> ListRoles(const Context& ctx);
  // Sets CreatedAt to now and inserts the role; a name that exists fails.
  Error CreateRole(const Context& ctx, Role& role);
  // Stores the description of the role with `role.Name`.
  Error UpdateRole(const Context& ctx, const Role& role);
  // Its grants go with it; users naming it keep the name and hold no permission any more.
  Error DeleteRole(const Context& ctx, const std::string& name);
  // Grants a permission; granting it again changes nothing. An unknown role or permission
  // fails on the foreign key.
  Error AssignPermissionToRole(const Context& ctx, const std::string& role, int64_t permissionID);
  // Removing a grant that does not exist is no error.
  Error RemovePermissionFromRole(const Context& ctx, const std::string& role, int64_t permissionID);
  Result<std::vector<int64_t>> GetRolePermissions(const Context& ctx, const std::string& role);

 private:
  DBHandle db_;
};

std::shared_ptr<RoleRepository> NewRoleRepository(DBHandle db);

}  // namespace orvane::database
