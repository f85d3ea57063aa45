/*
 * Computes the application's folder paths from environment variables and creates them on request.
 * The two base folders come from userDir; the other getters append one name to a parent's path.
 * EnsureAppDataDirs walks the getters in a fixed order and hands each path to EnsureDir, which
 * makes missing parents recursively. Failures are packed into an AppDataError, carried as the
 * detail of the returned Error.
 */
#include "utils/appdata.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::utils {

namespace {

constexpr const char* kAppName = "Orvane";
constexpr const char* kOS = "linux";

// A variable that is unset and one set to an empty text read the same, so userDir falls back to
// HOME in both cases.
std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Skips empty parts and puts a slash only between the others, then cleans the result: "/home/u"
// and ".config" give "/home/u/.config".
std::string joinClean(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!all.empty()) all += '/';
    all += part;
  }
  return fs::cleanPath(all);
}

Error baseError(const char* op, const std::string& cause) {
  AppDataError e;
  e.Op = op;
  e.OS = kOS;
  e.Err = cause;
  return e.toError();
}

// The user's folder named by `xdgVar`, else `$HOME/<homeSub>`.
Result<std::string> userDir(const char* op, const char* xdgVar, const char* homeSub) {
  std::string dir = getenvText(xdgVar);
  if (dir.empty()) {
    std::string home = getenvText("HOME");
    if (home.empty()) {
      return baseError(op, std::string("neither $") + xdgVar + " nor $HOME are defined");
    }
    dir = joinClean({home, homeSub});
  }
  return joinClean({dir, kAppName});
}

Result<std::string> under(const Result<std::string>& parent, std::string_view name) {
  if (!parent.ok()) return parent.error();
  return joinClean({*parent, name});
}

// mkdir -p with the error forms of the platform ("mkdir /p: not a directory").
Error makeAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder here.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error(text::osError("mkdir", path, ENOTDIR));
  }
  // Make the parent first.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Finds the slash before the last element, ignoring slashes at the end: for "/a/b/" end is 4 and
  // slash is 2, so the parent is "/a". A path with no slash, or with only the leading one, has no
  // parent to make, which ends the recursion.
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto err = makeAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat below may overwrite errno and the error must name the cause
    // of the failed mkdir.
    int e = errno;
    // Someone else may have made it meanwhile; a folder now in place is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error(text::osError("mkdir", path, e));
  }
  return Error();
}

}  // namespace

std::string AppDataError::message() const {
  if (!Path.empty()) return "appdata " + Op + " " + Path + ": " + Err;
  if (!OS.empty()) return "appdata " + Op + " on " + OS + ": " + Err;
  return "appdata " + Op + ": " + Err;
}

Error AppDataError::toError() const {
  // The detail is a copy of this record, so callers can build the record as a local variable and
  // return the Error.
  return Error(message()).withDetail(std::make_shared<AppDataError>(*this));
}

Result<std::string> GetAppDataDir() { return userDir("GetAppDataDir", "XDG_CONFIG_HOME", ".config"); }
Result<std::string> GetCacheDir() { return userDir("GetCacheDir", "XDG_CACHE_HOME", ".cache"); }

// Each getter resolves its parent first: GetMCPConfigDir asks GetConfigDir, which asks
// GetAppDataDir, giving "/home/u/.config/Orvane/config/mcp" when HOME is "/home/u" and
// XDG_CONFIG_HOME is unset.
Result<std::string> GetDatabaseDir() { return under(GetAppDataDir(), "data"); }
Result<std::string> GetConfigDir() { return under(GetAppDataDir(), "config"); }
Result<std::string> GetMCPConfigDir() { return under(GetConfigDir(), "mcp"); }
Result<std::string> GetMCPServersDir() { return under(GetAppDataDir(), "mcp_servers"); }
Result<std::string> GetPluginsDir() { return under(GetAppDataDir(), "plugins"); }
Result<std::string> GetTempWorkspaceDir() { return under(GetCacheDir(), "workspace"); }
Result<std::string> GetLogsDir() { return under(GetAppDataDir(), "logs"); }
Result<std::string> GetPluginDataDir() { return under(GetAppDataDir(), "plugin-data"); }
Result<std::string> GetMCPDataDir() { return under(GetAppDataDir(), "mcp-data"); }
Result<std::string> GetMCPLogsDir() { return under(GetAppDataDir(), "mcp_logs"); }
Result<std::string> GetMCPMonitoringDir() { return under(GetAppDataDir(), "mcp_monitoring"); }
Result<std::string> GetQuarantineDir() { return under(GetAppDataDir(), "quarantine"); }
Result<std::string> GetBackupDir() { return under(GetAppDataDir(), "backups"); }
Result<std::string> GetSecurityDir() { return under(GetAppDataDir(), "security"); }

Error EnsureDir(const std::string& path) {
  // An empty path stands for the working folder, while the error record keeps the path as it was
  // given.
  if (auto err = makeAll(path.empty() ? std::string(".") : path, 0755)) {
    AppDataError e;
    e.Op = "EnsureDir";
    e.Path = path;
    e.Err = err.message();
    return e.toError();
  }
  return Error();
}

Error EnsureAppDataDirs() {
  using Getter = Result<std::string> (*)();
  // Parents stand before their children. GetAppDataDir must stay first, so that its mode is
  // narrowed in the loop before the folders below it are made.
  static constexpr Getter kTree[] = {
      GetAppDataDir,    GetDatabaseDir,      GetConfigDir,     GetMCPConfigDir,
      GetMCPServersDir, GetPluginsDir,       GetCacheDir,      GetTempWorkspaceDir,
      GetLogsDir,       GetPluginDataDir,    GetMCPDataDir,    GetMCPLogsDir,
      GetMCPMonitoringDir, GetQuarantineDir, GetBackupDir,     GetSecurityDir,
  };
  for (Getter get : kTree) {
    auto path = get();
    if (!path.ok()) return path.error();
    // EnsureDir creates with 0755 and leaves the mode of an existing folder alone, which is why
    // the base folder needs the separate chmod on every run. Comparing the getter limits that step
    // to this one folder.
    if (auto err = EnsureDir(*path)) return err;
    // The tree holds the signing secret, the accounts and the servers' tokens: only its
    // owner may enter it, whatever mode an earlier run left.
    if (get == GetAppDataDir && ::chmod(path->c_str(), 0700) != 0) {
      AppDataError e;
      e.Op = "EnsureDir";
      e.Path = *path;
      e.Err = text::osError("chmod", *path, errno);
      return e.toError();
    }
  }
  return Error();
}

}  // namespace orvane::utils
