// User administration over the user, permission and role repositories. Start-up builds the
// one service and lends it to the API server, whose user routes it answers.
//
// Every route asks for a signed-in caller (`AuthMiddleware`); the list, read, create, change
// and delete routes also for a permission ("user:read", "user:create", "user:update",
// "user:delete"). Every reply is JSON; failures are {"error": message}. No reply carries a
// password or a hash. Passwords are bcrypt hashes made by the user repository: one of more
// than 72 bytes is refused with 400, never cut short.
#pragma once

#include <memory>

#include "api/accounts/auth_service.h"
#include "database/permission_repository.h"
#include "database/role_repository.h"
#include "database/user_repository.h"
#include "platform/http/router.h"

namespace orvane::api {

class UserService {
 public:
  UserService(std::shared_ptr<database::UserRepository> userRepo,
              std::shared_ptr<database::PermissionRepository> permissionRepo,
              std::shared_ptr<database::RoleRepository> roleRepo)
      : userRepo_(std::move(userRepo)), permissionRepo_(std::move(permissionRepo)), roleRepo_(std::move(roleRepo)) {}

  // These expect the sign-in layer (and, for the first five, the permission layer) in front.
  http::ServerResponse handleListUsers(http::ServerRequest& req) const;
  http::ServerResponse handleGetUser(http::ServerRequest& req) const;
  http::ServerResponse handleCreateUser(http::ServerRequest& req) const;
  http::ServerResponse handleUpdateUser(http::ServerRequest& req) const;
  http::ServerResponse handleDeleteUser(http::ServerRequest& req) const;
  http::ServerResponse handleGetProfile(http::ServerRequest& req) const;
  http::ServerResponse handleUpdateProfile(http::ServerRequest& req) const;
  http::ServerResponse handleChangePassword(http::ServerRequest& req) const;

 private:
  std::shared_ptr<database::UserRepository> userRepo_;
  std::shared_ptr<database::PermissionRepository> permissionRepo_;
  std::shared_ptr<database::RoleRepository> roleRepo_;
};

inline std::shared_ptr<UserService> NewUserService(std::shared_ptr<database::UserRepository> userRepo,
                                                   std::shared_ptr<database::PermissionRepository> permissionRepo,
                                                   std::shared_ptr<database::RoleRepository> roleRepo) {
  return std::make_shared<UserService>(std::move(userRepo), std::move(permissionRepo), std::move(roleRepo));
}

}  // namespace orvane::api
