// User administration over the user, permission and role repositories. Start-up builds the
// one service and lends it to the API server, whose user routes it answers.
#pragma once

#include <memory>

#include "database/permission_repository.h"
#include "database/role_repository.h"
#include "database/user_repository.h"

namespace orvane::api {

class UserService {
 public:
  UserService(std::shared_ptr<database::UserRepository> userRepo,
              std::shared_ptr<database::PermissionRepository> permissionRepo,
              std::shared_ptr<database::RoleRepository> roleRepo)
      : userRepo_(std::move(userRepo)), permissionRepo_(std::move(permissionRepo)), roleRepo_(std::move(roleRepo)) {}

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
