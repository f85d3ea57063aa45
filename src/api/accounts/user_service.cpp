/*
 * Answers the user administration routes and the routes on which signed-in users see and change
 * their own profile and password. The administration handlers take the user's id from the path,
 * while the profile and password handlers take it from the request context, which AuthMiddleware
 * must have filled. Updates load the record, change the copy and write it back whole, so a refusal
 * on the way leaves the stored row untouched. No permission is checked here; that is the work of
 * the layers in front.
 */
#include "api/accounts/user_service.h"

#include "api/utils.h"
#include "platform/core/log.h"

namespace orvane::api {

namespace {

bool contains(const Error& err, std::string_view text) { return err.message().find(text) != std::string::npos; }

// The answer to a failed write of a user row: a taken name or address is the caller's to
// fix, anything else is ours.
http::ServerResponse writeFailure(const Error& err, const std::string& otherwise) {
  // SQLite names the table and column in this message. Renaming either one in the schema without
  // changing these texts would turn the 409 replies into 500.
  if (contains(err, "UNIQUE constraint failed: users.username")) return respondWithError(409, "Username already exists");
  if (contains(err, "UNIQUE constraint failed: users.email")) return respondWithError(409, "Email already exists");
  return respondWithError(500, otherwise);
}

http::ServerResponse passwordTooLongReply() { return respondWithError(400, std::string(kPasswordTooLongText)); }

// {"user": the record}
http::ServerResponse userReply(int status, const database::User& user) {
  json::OrderedJson out;
  out["user"] = database::toJson(user);
  return respondWithJSON(status, out);
}

// The part both profile routes share. handleGetProfile adds the permissions to it;
// handleUpdateProfile sends it as it is.
json::Json profile(const database::User& user) {
  return json::Json{{"id", user.ID},
                    {"username", user.Username},
                    {"email", user.Email},
                    {"role", user.Role},
                    {"created_at", formatRFC3339Nano(user.CreatedAt)}};
}

// A role name is taken only when the role table has it.
bool knownRole(database::RoleRepository& roles, const Context& ctx, const std::string& name) {
  return roles.GetRoleByName(ctx, name).ok();
}

}  // namespace

http::ServerResponse UserService::handleListUsers(http::ServerRequest& req) const {
  auto users = userRepo_->ListUsers(req.context);
  if (!users.ok()) return respondWithError(500, "Failed to list users");
  // Made an array explicitly, because a default JSON value is null: with no users the reply holds
  // [].
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& user : *users) list.push_back(database::toJson(user));
  json::OrderedJson out;
  out["users"] = std::move(list);
  return respondWithJSON(200, out);
}

http::ServerResponse UserService::handleGetUser(http::ServerRequest& req) const {
  auto id = parseInt64(req.var("id"));
  if (!id) return respondWithError(400, "Invalid user ID");
  auto user = userRepo_->GetUserByID(req.context, *id);
  if (!user.ok()) return respondWithError(404, "User not found");
  return userReply(200, *user);
}

http::ServerResponse UserService::handleCreateUser(http::ServerRequest& req) const {
  std::string username, email, password, role;
  // The returned error counts as true when reading failed. Its text is not passed on; the client
  // gets a fixed message.
  if (readBody(req, {{"username", &username}, {"email", &email}, {"password", &password}, {"role", &role}})) {
    return respondWithError(400, "Invalid request");
  }
  if (username.empty() || email.empty() || password.empty()) {
    return respondWithError(400, "Username, email, and password are required");
  }
  // An empty or absent role becomes "user" without a lookup; any other name must be found in the
  // role table before the account is created.
  if (role.empty()) {
    role = "user";
  } else if (!knownRole(*roleRepo_, req.context, role)) {
    return respondWithError(400, "Invalid role");
  }
  database::User user;
  user.Username = username;
  user.Email = email;
  user.Role = role;
  if (auto err = userRepo_->CreateUser(user, password)) {
    // Tested before writeFailure, which does not know this error and would answer it with 500.
    if (isPasswordTooLong(err)) return passwordTooLongReply();
    auto res = writeFailure(err, "Failed to create user");
    // The reply keeps its fixed text; the log says why (a full disk, for one).
    if (res.status == 500) log::logf("Error creating user: {}", err.message());
    return res;
  }
  return userReply(201, user);
}

http::ServerResponse UserService::handleUpdateUser(http::ServerRequest& req) const {
  auto id = parseInt64(req.var("id"));
  if (!id) return respondWithError(400, "Invalid user ID");
  // Loaded before the body is applied, so that fields the body leaves out go back to the database
  // with their present values.
  auto user = userRepo_->GetUserByID(req.context, *id);
  if (!user.ok()) return respondWithError(404, "User not found");
  std::string username, email, role;
  if (readBody(req, {{"username", &username}, {"email", &email}, {"role", &role}})) {
    return respondWithError(400, "Invalid request");
  }
  // Empty means "leave as it is": a body with only an email changes the email and keeps name and
  // role. It follows that no field can be cleared through this route.
  if (!username.empty()) user->Username = username;
  if (!email.empty()) user->Email = email;
  if (!role.empty()) {
    // Only the local copy has changed so far, so an unknown role drops the new name and email as
    // well.
    if (!knownRole(*roleRepo_, req.context, role)) return respondWithError(400, "Invalid role");
    user->Role = role;
  }
  if (auto err = userRepo_->UpdateUser(*user)) return writeFailure(err, "Failed to update user");
  return userReply(200, *user);
}

http::ServerResponse UserService::handleDeleteUser(http::ServerRequest& req) const {
  auto id = parseInt64(req.var("id"));
  if (!id) return respondWithError(400, "Invalid user ID");
  auto caller = userIDFrom(req.context);
  if (!caller) return respondWithError(401, "Unauthorized");
  // Compares the path's id with the caller's: user 7 asking to delete user 7 gets 400, and the
  // account in use stays.
  if (*id == *caller) return respondWithError(400, "Cannot delete your own account");
  if (userRepo_->DeleteUser(*id)) return respondWithError(500, "Failed to delete user");
  return respondWithJSON(200, json::Json{{"message", "User deleted successfully"}});
}

http::ServerResponse UserService::handleGetProfile(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return respondWithError(401, "Unauthorized");
  auto user = userRepo_->GetUserByID(req.context, *caller);
  // 500 and not 404, because the token check has just found this user; a failure here is not the
  // caller's mistake.
  if (!user.ok()) return respondWithError(500, "Failed to get user profile");
  auto permissions = permissionRepo_->GetPermissionsForUser(req.context, *caller);
  if (!permissions.ok()) return respondWithError(500, "Failed to get user permissions");
  json::Json out = profile(*user);
  out["permissions"] = json::Json::array();
  // Only the names are sent. The array was created above, so a user without permissions gets []
  // and not a missing field.
  for (const auto& p : *permissions) out["permissions"].push_back(p.Name);
  return respondWithJSON(200, json::Json{{"profile", std::move(out)}});
}

http::ServerResponse UserService::handleUpdateProfile(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return respondWithError(401, "Unauthorized");
  auto user = userRepo_->GetUserByID(req.context, *caller);
  if (!user.ok()) return respondWithError(500, "Failed to get user profile");
  std::string username, email;
  // The role is not among the fields read, so users cannot change their own role here; the loaded
  // one is written back.
  if (readBody(req, {{"username", &username}, {"email", &email}})) return respondWithError(400, "Invalid request");
  if (!username.empty()) user->Username = username;
  if (!email.empty()) user->Email = email;
  if (auto err = userRepo_->UpdateUser(*user)) return writeFailure(err, "Failed to update profile");
  return respondWithJSON(200, json::Json{{"profile", profile(*user)}});
}

http::ServerResponse UserService::handleChangePassword(http::ServerRequest& req) const {
  auto caller = userIDFrom(req.context);
  if (!caller) return respondWithError(401, "Unauthorized");
  std::string current, next;
  if (readBody(req, {{"current_password", &current}, {"new_password", &next}})) {
    return respondWithError(400, "Invalid request");
  }
  if (current.empty() || next.empty()) return respondWithError(400, "Current password and new password are required");
  auto user = userRepo_->GetUserByID(req.context, *caller);
  if (!user.ok()) return respondWithError(500, "Failed to get user");
  // VerifyPassword goes by user name while the context holds only the id, which is why the record
  // is loaded first.
  auto matches = userRepo_->VerifyPassword(user->Username, current);
  if (!matches.ok()) return respondWithError(500, "Failed to verify password");
  // An error above means the check could not be made; false means it was made and the password did
  // not match.
  if (!*matches) return respondWithError(401, "Current password is incorrect");
  // Once the new hash is stored, the stamp in every earlier token of this user stops matching,
  // including the token that carried this request. The reply brings no new one, so the client has
  // to sign in again.
  if (auto err = userRepo_->UpdatePassword(*caller, next)) {
    if (isPasswordTooLong(err)) return passwordTooLongReply();
    return respondWithError(500, "Failed to update password");
  }
  return respondWithJSON(200, json::Json{{"message", "Password updated successfully"}});
}

}  // namespace orvane::api
