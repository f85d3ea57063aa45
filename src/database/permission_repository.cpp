/*
 * Reads and changes the permissions table and works out what a user may do, going from the user's
 * role through the role_permissions grants to the permission names. Two local helpers carry the
 * listings and single look-ups, so a subject without rows gives an empty list, while a missing
 * single permission gives an error. The yes-or-no check goes through answers_ instead of querying
 * directly. Changes run as single statements on the same pooled handle.
 */
#include "database/permission_repository.h"

#include "database/lookup.h"

namespace orvane::database {

namespace {

// Scanning is by position, so `sql` must select id, name and description in that order.
// `queryStep` is the error text for a query that fails before its first row.
Result<std::vector<Permission>> listPermissions(const DBHandle& db, const Context& ctx, const char* sql,
                                                sqlite::Args args, const char* queryStep) {
  auto rows = db->query(ctx, sql, args);
  if (rows.err()) return Error::wrap(queryStep, rows.err());
  std::vector<Permission> out;
  while (rows.next()) {
    Permission p;
    if (auto e = rows.scan(p.ID, p.Name, p.Description)) return Error::wrap("failed to scan permission", e);
    out.push_back(std::move(p));
  }
  // The loop also ends when stepping fails; without this check a cut-off list would pass for a
  // complete one.
  if (rows.err()) return Error::wrap("error iterating permission rows", rows.err());
  return out;
}

Result<Permission> getPermission(const DBHandle& db, const Context& ctx, const char* sql, sqlite::Value key) {
  Permission p;
  Error err = db->queryRow(ctx, sql, {std::move(key)}).scan(p.ID, p.Name, p.Description);
  if (err) return lookupError(err, "permission");
  return p;
}

}  // namespace

std::shared_ptr<PermissionRepository> NewPermissionRepository(DBHandle db) {
  return std::make_shared<PermissionRepository>(std::move(db));
}

Result<bool> PermissionRepository::HasPermission(const Context& ctx, int64_t userID, const std::string& permission) {
  return answers_.read(*db_, ctx, {userID, permission}, [&]() -> Result<bool> {
    int64_t count = 0;
    // Names and grants are unique, so the count is 0 or 1. With the seeded grants, a "user"
    // account asking for "agent:read" counts 1 and gets true; "agent:delete" counts 0 and gets
    // false. An unknown user or permission also gives false, not an error.
    Error err = db_->queryRow(ctx,
                              "SELECT COUNT(*) FROM users u "
                              "JOIN role_permissions rp ON u.role = rp.role_name "
                              "JOIN permissions p ON rp.permission_id = p.id "
                              "WHERE u.id = ? AND p.name = ?",
                              {userID, permission})
                    .scan(count);
    if (err) return Error::wrap("failed to check permission", err);
    return count > 0;
  });
}

Result<std::vector<Permission>> PermissionRepository::GetPermissionsForUser(const Context& ctx, int64_t userID) {
  return listPermissions(db_, ctx,
                         "SELECT p.id, p.name, p.description FROM permissions p "
                         "JOIN role_permissions rp ON p.id = rp.permission_id "
                         "JOIN users u ON u.role = rp.role_name "
                         "WHERE u.id = ?",
                         {userID}, "failed to query permissions for user");
}

Result<std::vector<Permission>> PermissionRepository::GetPermissionsForRole(const Context& ctx,
                                                                            const std::string& role) {
  return listPermissions(db_, ctx,
                         "SELECT p.id, p.name, p.description FROM permissions p "
                         "JOIN role_permissions rp ON p.id = rp.permission_id "
                         "WHERE rp.role_name = ?",
                         {role}, "failed to query permissions for role");
}

Result<Permission> PermissionRepository::GetPermissionByID(const Context& ctx, int64_t id) {
  return getPermission(db_, ctx, "SELECT id, name, description FROM permissions WHERE id = ?", id);
}

Result<Permission> PermissionRepository::GetPermissionByName(const Context& ctx, const std::string& name) {
  return getPermission(db_, ctx, "SELECT id, name, description FROM permissions WHERE name = ?", name);
}

Result<std::vector<Permission>> PermissionRepository::ListPermissions(const Context& ctx) {
  return listPermissions(db_, ctx, "SELECT id, name, description FROM permissions", {},
                         "failed to query permissions");
}

// A duplicate name fails on the UNIQUE constraint and leaves `permission` unchanged. No role is
// granted the new permission here; the seeding at the next start grants it to "admin".
Error PermissionRepository::CreatePermission(const Context& ctx, Permission& permission) {
  auto r = db_->exec(ctx, "INSERT INTO permissions (name, description) VALUES (?, ?)",
                     {permission.Name, permission.Description});
  if (!r.ok()) return Error::wrap("failed to create permission", r.error());
  if (r->lastInsertId <= 0) return Error("failed to get permission ID: no row id after the insert");
  permission.ID = r->lastInsertId;
  return Error();
}

// An id that matches no row still counts as success. Grants refer to the id, so they survive a
// rename, but HasPermission then matches the new name.
Error PermissionRepository::UpdatePermission(const Context& ctx, const Permission& permission) {
  auto r = db_->exec(ctx, "UPDATE permissions SET name = ?, description = ? WHERE id = ?",
                     {permission.Name, permission.Description, permission.ID});
  if (!r.ok()) return Error::wrap("failed to update permission", r.error());
  return Error();
}

// The row's grants go with it through ON DELETE CASCADE. A deleted seeded permission comes back at
// the next start.
Error PermissionRepository::DeletePermission(const Context& ctx, int64_t id) {
  auto r = db_->exec(ctx, "DELETE FROM permissions WHERE id = ?", {id});
  if (!r.ok()) return Error::wrap("failed to delete permission", r.error());
  return Error();
}

}  // namespace orvane::database
