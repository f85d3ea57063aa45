/*
 * Checks permission look-ups, role grants and edits to both tables by running the repositories
 * against a real SQLite database. Before each test the fixture opens a fresh database, builds
 * three repositories on its one handle and adds two users, so IDs and row counts start from the
 * same seeded state: 22 permissions, two roles and an admin with ID 1. Tests write through one
 * repository and read back through another, which shows that grants and deletions reach permission
 * checks. Steps inside a test build on earlier ones, so their order matters.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "database/permission_repository.h"
#include "database/role_repository.h"
#include "database/user_repository.h"

namespace orvane::database {
namespace {

using testing::AuthDBTest;

class PermissionRoleTest : public AuthDBTest {
 protected:
  // The base set-up has to run first, because it opens the database that db() hands to the
  // repositories.
  void SetUp() override {
    AuthDBTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so control still arrives
    // here with a null authDB_. Without this return, db() would dereference it.
    if (!authDB_) return;
    perms_ = NewPermissionRepository(db());
    roles_ = NewRoleRepository(db());
    users_ = NewUserRepository(db());
    userID_ = addUser("uma", "user");
    // This insert is expected to succeed though no such role exists: a user's role is not held to
    // the roles table. It gives the tests a real user whose role carries no grants, unlike ID 999,
    // which has no user at all.
    orphanID_ = addUser("olga", "no-such-role");
  }
  // Returns the ID that CreateUser writes into the record. The check is EXPECT because gtest's
  // ASSERT macros work only in functions returning void, so after a failure the test carries on
  // with whatever ID the record holds.
  int64_t addUser(const std::string& name, const std::string& role) {
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Role = role;
    Error e = users_->CreateUser(u, "pw");
    EXPECT_FALSE(e) << e.message();
    return u.ID;
  }
  // Drops order and duplicates so lists compare by content alone. A doubled permission would
  // vanish here, so a caller that cares must check the list's size as well.
  static std::set<std::string> names(const std::vector<Permission>& ps) {
    std::set<std::string> out;
    for (const auto& p : ps) out.insert(p.Name);
    return out;
  }

  std::shared_ptr<PermissionRepository> perms_;
  std::shared_ptr<RoleRepository> roles_;
  std::shared_ptr<UserRepository> users_;
  int64_t userID_ = 0;
  int64_t orphanID_ = 0;
};

// The full set of grants seeded for the "user" role. It is compared for equality, so adding or
// removing a seeded grant means changing this set and the size of 7 checked below.
const std::set<std::string> kUserPermissions = {
    "agent:read",       "target:read",    "capability:read", "workflow:read",
    "workflow:execute", "analytics:read", "settings:read",
};

TEST_F(PermissionRoleTest, HasPermissionCases) {
  struct Case {
    const char* who;
    int64_t id;
    const char* permission;
    bool want;
  } cases[] = {
      {"admin", 1, "user:delete", true},
      {"admin", 1, "agent:read", true},
      {"user", userID_, "agent:read", true},
      {"user", userID_, "user:read", false},
      {"user", userID_, "settings:update", false},
      {"unknown user", 999, "agent:read", false},
      {"role without grants", orphanID_, "agent:read", false},
      {"admin, other letter case", 1, "User:Delete", false},
      {"user, other letter case", userID_, "AGENT:READ", false},
      {"admin, unknown permission", 1, "nothing:at-all", false},
  };
  for (const auto& c : cases) {
    // An unknown user, role or permission must come back as a successful result holding false, not
    // as an error. Names match by exact case, even for the admin: "User:Delete" is refused where
    // "user:delete" is granted.
    auto r = perms_->HasPermission(Context(), c.id, c.permission);
    ASSERT_TRUE(r.ok()) << c.who << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.who << " / " << c.permission;
  }
}

TEST_F(PermissionRoleTest, PermissionListsByUserAndRole) {
  auto forUser = perms_->GetPermissionsForUser(Context(), userID_);
  ASSERT_TRUE(forUser.ok()) << forUser.error().message();
  EXPECT_EQ(names(forUser.value()), kUserPermissions);
  // Catches duplicates that the set comparison above cannot see.
  EXPECT_EQ(forUser->size(), 7u);

  EXPECT_EQ(perms_->GetPermissionsForUser(Context(), 1)->size(), 22u);
  EXPECT_TRUE(perms_->GetPermissionsForUser(Context(), 999)->empty());
  EXPECT_TRUE(perms_->GetPermissionsForUser(Context(), orphanID_)->empty());

  auto forRole = perms_->GetPermissionsForRole(Context(), "user");
  ASSERT_TRUE(forRole.ok());
  EXPECT_EQ(names(forRole.value()), kUserPermissions);
  EXPECT_TRUE(perms_->GetPermissionsForRole(Context(), "USER")->empty());

  auto all = perms_->ListPermissions(Context());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 22u);
  // Seeded IDs run from 1 without gaps and the list comes in ID order, so index 21 holds ID 22.
  // Seeding a permission anywhere but at the end shifts the literal IDs used in other tests.
  for (size_t i = 0; i < all->size(); i++) EXPECT_EQ((*all)[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ((*all)[0].Name, "agent:read");
  EXPECT_EQ((*all)[21].Name, "user:delete");
  EXPECT_EQ((*all)[21].Description, "Delete users");
}

TEST_F(PermissionRoleTest, PermissionByIdAndName) {
  auto byID = perms_->GetPermissionByID(Context(), 16);
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(byID->Name, "analytics:read");
  EXPECT_EQ(byID->Description, "View analytics data");
  auto byName = perms_->GetPermissionByName(Context(), "workflow:cancel");
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(byName->ID, 15);

  // The look-ups run while the array is being filled; the loop only inspects stored results. IDs 0
  // and 23 sit just outside the seeded range of 1 to 22.
  struct Case {
    const char* what;
    Result<Permission> got;
  } misses[] = {
      {"id 0", perms_->GetPermissionByID(Context(), 0)},
      {"id 23", perms_->GetPermissionByID(Context(), 23)},
      {"name in other case", perms_->GetPermissionByName(Context(), "Workflow:Cancel")},
  };
  for (const auto& m : misses) {
    ASSERT_FALSE(m.got.ok()) << m.what;
    EXPECT_EQ(m.got.error().message(), "permission not found: sql: no rows in result set") << m.what;
    // The added "permission not found" prefix must not hide the cause: callers can still recognise
    // the no-rows error without comparing text.
    EXPECT_TRUE(isError(m.got.error(), sqlite::errNoRows()));
  }
}

TEST_F(PermissionRoleTest, CreateUpdateDeletePermission) {
  // The 0 is a placeholder that CreatePermission overwrites with the new row's ID, 23 after the 22
  // seeded ones.
  Permission p{0, "report:read", "Read reports"};
  ASSERT_FALSE(perms_->CreatePermission(Context(), p));
  EXPECT_EQ(p.ID, 23);
  Permission dup{0, "report:read", "again"};
  EXPECT_EQ(perms_->CreatePermission(Context(), dup).message(),
            "failed to create permission: UNIQUE constraint failed: permissions.name");

  // The row is found by the ID in p, which is why its name can change.
  p.Name = "report:view";
  p.Description = "View reports";
  ASSERT_FALSE(perms_->UpdatePermission(Context(), p));
  EXPECT_EQ(perms_->GetPermissionByID(Context(), 23)->Name, "report:view");
  Permission ghost{999, "ghost", "nothing"};
  EXPECT_FALSE(perms_->UpdatePermission(Context(), ghost));  // no row: still success

  // Renaming onto an existing name fails on the unique constraint.
  p.Name = "agent:read";
  // Only p in memory now says "agent:read"; the refused update leaves row 23 in place for the
  // steps below.
  EXPECT_EQ(perms_->UpdatePermission(Context(), p).message(),
            "failed to update permission: UNIQUE constraint failed: permissions.name");

  // The grant is made so that the deletion has a dependent row to clear away.
  ASSERT_FALSE(roles_->AssignPermissionToRole(Context(), "user", 23));
  ASSERT_FALSE(perms_->DeletePermission(Context(), 23));
  auto grants = roles_->GetRolePermissions(Context(), "user");
  ASSERT_TRUE(grants.ok());
  EXPECT_EQ(std::count(grants->begin(), grants->end(), 23), 0);  // the grant went with it
  // 22 seeded, plus one created, minus one deleted; the refused duplicate added nothing.
  EXPECT_EQ(count("permissions"), 22);
}

TEST_F(PermissionRoleTest, RolesReadAndList) {
  for (const char* name : {"admin", "user"}) {
    auto r = roles_->GetRoleByName(Context(), name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    EXPECT_EQ(r->Name, name);
    EXPECT_FALSE(r->CreatedAt.isZero());  // the column default's UTC text reads as a time
  }
  EXPECT_EQ(roles_->GetRoleByName(Context(), "admin")->Description, "Administrator with full access");
  auto missing = roles_->GetRoleByName(Context(), "Admin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "role not found: sql: no rows in result set");

  // A role is identified by its name and has no numeric ID. CreateRole replaces the zero time with
  // the creation time.
  Role editor{"editor", "Edits things", Time()};
  ASSERT_FALSE(roles_->CreateRole(Context(), editor));
  EXPECT_FALSE(editor.CreatedAt.isZero());
  Role dup{"editor", "again", Time()};
  EXPECT_EQ(roles_->CreateRole(Context(), dup).message(),
            "failed to create role: UNIQUE constraint failed: roles.name");

  auto list = roles_->ListRoles(Context());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // The order is not alphabetical, which would put "editor" second.
  EXPECT_EQ((*list)[0].Name, "admin");
  EXPECT_EQ((*list)[1].Name, "user");
  EXPECT_EQ((*list)[2].Name, "editor");
  // The time handed back by CreateRole must equal the one read from the database, so it may not be
  // more precise than what is stored.
  EXPECT_EQ((*list)[2].CreatedAt, editor.CreatedAt);

  editor.Description = "Edits more";
  ASSERT_FALSE(roles_->UpdateRole(Context(), editor));
  EXPECT_EQ(roles_->GetRoleByName(Context(), "editor")->Description, "Edits more");
  Role ghost{"ghost", "x", Time()};
  EXPECT_FALSE(roles_->UpdateRole(Context(), ghost));
  // Updating a missing role reports success but must not insert it.
  EXPECT_FALSE(roles_->GetRoleByName(Context(), "ghost").ok());
}

TEST_F(PermissionRoleTest, GrantsAssignRemoveAndForeignKeys) {
  Role editor{"editor", "Edits things", Time()};
  ASSERT_FALSE(roles_->CreateRole(Context(), editor));
  ASSERT_FALSE(roles_->AssignPermissionToRole(Context(), "editor", 3));
  ASSERT_FALSE(roles_->AssignPermissionToRole(Context(), "editor", 3));  // twice: one grant
  ASSERT_FALSE(roles_->AssignPermissionToRole(Context(), "editor", 4));
  auto ids = roles_->GetRolePermissions(Context(), "editor");
  ASSERT_TRUE(ids.ok());
  // Sorted first, so the test does not depend on the order in which grants are returned.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(ids.value(), (std::vector<int64_t>{3, 4}));

  struct Case {
    const char* role;
    int64_t permission;
  } bad[] = {{"nobody", 3}, {"editor", 999}};
  // Each pair breaks one side only: a missing role with a real permission, then a real role with a
  // missing permission.
  for (const auto& c : bad) {
    EXPECT_EQ(roles_->AssignPermissionToRole(Context(), c.role, c.permission).message(),
              "failed to assign permission to role: FOREIGN KEY constraint failed")
        << c.role << " " << c.permission;
  }

  ASSERT_FALSE(roles_->RemovePermissionFromRole(Context(), "editor", 3));
  EXPECT_FALSE(roles_->RemovePermissionFromRole(Context(), "editor", 3));  // gone already: no error
  EXPECT_EQ(roles_->GetRolePermissions(Context(), "editor").value(), (std::vector<int64_t>{4}));

  // A user of the role holds its grants, and nothing once the role is deleted.
  int64_t ed = addUser("ed", "editor");
  // Permission 4 is the only grant left by now, so it is the one that has to supply
  // "agent:delete".
  EXPECT_TRUE(perms_->HasPermission(Context(), ed, "agent:delete").value());
  // Deletion succeeds even while a user still has the role. Its grants go, but the user's row
  // keeps the text "editor", leaving that user in the same state as the orphan from set-up.
  ASSERT_FALSE(roles_->DeleteRole(Context(), "editor"));
  EXPECT_TRUE(perms_->GetPermissionsForRole(Context(), "editor")->empty());
  EXPECT_TRUE(roles_->GetRolePermissions(Context(), "editor")->empty());
  EXPECT_FALSE(perms_->HasPermission(Context(), ed, "agent:delete").value());
  EXPECT_EQ(users_->GetUserByID(Context(), ed)->Role, "editor");
  EXPECT_FALSE(roles_->DeleteRole(Context(), "editor"));  // no such role: still success
}

TEST_F(PermissionRoleTest, EveryOperationHonoursItsContext) {
  // Cancelled before the first call, so each operation below must fail without doing its work.
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel();
  auto has = perms_->HasPermission(ctx, 1, "user:delete");
  ASSERT_FALSE(has.ok());
  EXPECT_EQ(has.error().message(), "failed to check permission: context canceled");
  // Each message is captured as the array is built. The prefix tells which operation failed, and a
  // cancelled look-up reads "failed to get permission", distinct from "permission not found".
  struct Case {
    const char* want;
    std::string got;
  } cases[] = {
      {"failed to query permissions for user: context canceled",
       perms_->GetPermissionsForUser(ctx, 1).error().message()},
      {"failed to query permissions for role: context canceled",
       perms_->GetPermissionsForRole(ctx, "admin").error().message()},
      {"failed to query permissions: context canceled", perms_->ListPermissions(ctx).error().message()},
      {"failed to get permission: context canceled", perms_->GetPermissionByID(ctx, 1).error().message()},
      {"failed to get role: context canceled", roles_->GetRoleByName(ctx, "admin").error().message()},
      {"failed to query roles: context canceled", roles_->ListRoles(ctx).error().message()},
      {"failed to query role permissions: context canceled", roles_->GetRolePermissions(ctx, "admin").error().message()},
      {"failed to delete role: context canceled", roles_->DeleteRole(ctx, "user").message()},
      {"failed to delete permission: context canceled", perms_->DeletePermission(ctx, 1).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Both deletions aimed at rows that exist, so unchanged totals show that nothing was removed.
  // count() uses its own fresh context and is unaffected by the cancellation.
  EXPECT_EQ(count("roles"), 2);
  EXPECT_EQ(count("permissions"), 22);
}

}  // namespace
}  // namespace orvane::database
