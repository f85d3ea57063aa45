/*
 * Reads and writes roles and their grants through one SQL handle, each method running a single
 * statement with its values bound as parameters. A role is addressed by its name, and a grant is a
 * pair of role name and permission id, so both must exist before AssignPermissionToRole can link
 * them. Nothing is kept in memory between calls. Errors from the database come back with a short
 * text saying which step failed.
 */
#include "database/role_repository.h"

#include "database/lookup.h"

namespace orvane::database {

std::shared_ptr<RoleRepository> NewRoleRepository(DBHandle db) {
  return std::make_shared<RoleRepository>(std::move(db));
}

Result<Role> RoleRepository::GetRoleByName(const Context& ctx, const std::string& name) {
  Role r;
  Error err = db_->queryRow(ctx, "SELECT name, description, created_at FROM roles WHERE name = ?", {name})
                  .scan(r.Name, r.Description, r.CreatedAt);
  // The result of queryRow is not tested on its own; the error from scan is the one place where a
  // failed lookup shows.
  if (err) return lookupError(err, "role");
  return r;
}

Result<std::vector<Role>> RoleRepository::ListRoles(const Context& ctx) {
  auto rows = db_->query(ctx, "SELECT name, description, created_at FROM roles");
  if (rows.err()) return Error::wrap("failed to query roles", rows.err());
  std::vector<Role> out;
  while (rows.next()) {
    Role r;
    if (auto e = rows.scan(r.Name, r.Description, r.CreatedAt)) return Error::wrap("failed to scan role", e);
    out.push_back(std::move(r));
  }
  // The loop also ends when reading breaks off midway. Without this second test a partial list
  // would pass for the whole one.
  if (rows.err()) return Error::wrap("error iterating role rows", rows.err());
  return out;
}

Error RoleRepository::CreateRole(const Context& ctx, Role& role) {
  // Overwrites whatever time the caller had set, and does so before the insert, so the argument is
  // changed even when the insert fails.
  role.CreatedAt = Time::now();
  auto r = db_->exec(ctx, "INSERT INTO roles (name, description, created_at) VALUES (?, ?, ?)",
                     {role.Name, role.Description, sqlite::formatTime(role.CreatedAt.local())});
  if (!r.ok()) return Error::wrap("failed to create role", r.error());
  return Error();
}

Error RoleRepository::UpdateRole(const Context& ctx, const Role& role) {
  // The name is the key and created_at stays as it was. A name that matches no row updates nothing
  // and is no error.
  auto r = db_->exec(ctx, "UPDATE roles SET description = ? WHERE name = ?", {role.Description, role.Name});
  if (!r.ok()) return Error::wrap("failed to update role", r.error());
  return Error();
}

Error RoleRepository::DeleteRole(const Context& ctx, const std::string& name) {
  auto r = db_->exec(ctx, "DELETE FROM roles WHERE name = ?", {name});
  if (!r.ok()) return Error::wrap("failed to delete role", r.error());
  return Error();
}

Error RoleRepository::AssignPermissionToRole(const Context& ctx, const std::string& role, int64_t permissionID) {
  // OR IGNORE covers only the existing grant; a missing role or permission still fails on
  // the foreign key.
  auto r = db_->exec(ctx, "INSERT OR IGNORE INTO role_permissions (role_name, permission_id) VALUES (?, ?)",
                     {role, permissionID});
  if (!r.ok()) return Error::wrap("failed to assign permission to role", r.error());
  return Error();
}

Error RoleRepository::RemovePermissionFromRole(const Context& ctx, const std::string& role,
                                               int64_t permissionID) {
  auto r = db_->exec(ctx, "DELETE FROM role_permissions WHERE role_name = ? AND permission_id = ?",
                     {role, permissionID});
  if (!r.ok()) return Error::wrap("failed to remove permission from role", r.error());
  return Error();
}

// An unknown role and a role without grants both give an empty list. The statement has no ORDER
// BY, so callers must not rely on the order of the ids.
Result<std::vector<int64_t>> RoleRepository::GetRolePermissions(const Context& ctx, const std::string& role) {
  auto rows = db_->query(ctx, "SELECT permission_id FROM role_permissions WHERE role_name = ?", {role});
  if (rows.err()) return Error::wrap("failed to query role permissions", rows.err());
  std::vector<int64_t> ids;
  while (rows.next()) {
    int64_t id = 0;
    if (auto e = rows.scan(id)) return Error::wrap("failed to scan permission ID", e);
    ids.push_back(id);
  }
  if (rows.err()) return Error::wrap("error iterating permission ID rows", rows.err());
  return ids;
}

}  // namespace orvane::database
