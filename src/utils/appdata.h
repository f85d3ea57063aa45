// The application-data folders: one tree under the user's configuration folder
// ("$XDG_CONFIG_HOME/Orvane", else "$HOME/.config/Orvane") and a small one under the user's
// cache folder ("$XDG_CACHE_HOME/Orvane", else "$HOME/.cache/Orvane").
//
// The getters only compute paths (reading the environment at every call, keeping nothing);
// nothing is created until `EnsureDir` or `EnsureAppDataDirs` runs. Every failure is an
// `orvane::Error` whose text is the `AppDataError` message and which carries the
// `AppDataError` record as its detail (`orvane::asError<AppDataError>(err)`). A getter below
// the two base folders returns its parent's error unchanged.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace orvane::utils {

// The error of every folder operation. Only the cause's text is kept, never the cause.
struct AppDataError : ErrorDetail {
  std::string Op;    // "GetAppDataDir", "GetCacheDir" or "EnsureDir"
  std::string OS;    // "linux" for the two base getters, empty for EnsureDir
  std::string Path;  // the folder whose creation failed (EnsureDir), empty otherwise
  std::string Err;   // the cause's message

  // "appdata <Op> <Path>: <Err>", "appdata <Op> on <OS>: <Err>" or "appdata <Op>: <Err>".
  std::string message() const;
  // An orvane::Error with message() as its text and this record as its detail.
  Error toError() const;
};

// Base folders.
Result<std::string> GetAppDataDir();  // <user config>/Orvane
Result<std::string> GetCacheDir();    // <user cache>/Orvane

// Folders of the tree, in the order EnsureAppDataDirs creates them.
Result<std::string> GetDatabaseDir();       // <app>/data
Result<std::string> GetConfigDir();         // <app>/config
Result<std::string> GetMCPConfigDir();      // <app>/config/mcp
Result<std::string> GetMCPServersDir();     // <app>/mcp_servers
Result<std::string> GetPluginsDir();        // <app>/plugins
Result<std::string> GetTempWorkspaceDir();  // <cache>/workspace
Result<std::string> GetLogsDir();           // <app>/logs
Result<std::string> GetPluginDataDir();     // <app>/plugin-data
Result<std::string> GetMCPDataDir();        // <app>/mcp-data
Result<std::string> GetMCPLogsDir();        // <app>/mcp_logs
Result<std::string> GetMCPMonitoringDir();  // <app>/mcp_monitoring
Result<std::string> GetQuarantineDir();     // <app>/quarantine
Result<std::string> GetBackupDir();         // <app>/backups
Result<std::string> GetSecurityDir();       // <app>/security

// Creates `path` and its missing parents with mode 0755 (the umask applies). An existing
// folder is success and keeps its permissions; a file in the way, or a parent that cannot
// be made, is an AppDataError with Op "EnsureDir" and Path `path`.
Error EnsureDir(const std::string& path);

// Computes and creates the sixteen folders above (app, data, config, mcp, mcp_servers,
// plugins, cache, workspace, logs, plugin-data, mcp-data, mcp_logs, mcp_monitoring,
// quarantine, backups, security) in that order; the first failure ends the walk and is
// returned unchanged, the folders made before it stay.
Error EnsureAppDataDirs();

}  // namespace orvane::utils
