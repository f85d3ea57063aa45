/*
 * Checks how the application's folders are worked out from HOME and the two XDG variables, how
 * they are created on disk, and what the errors say. Each test starts with HOME inside a fresh
 * temporary folder and both XDG variables unset, then changes the variables it is about. The
 * getters give a path or an error and touch nothing on disk; EnsureDir and EnsureAppDataDirs do
 * the creating. An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that
 * it succeeded.
 */
#include "utils/appdata.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::utils {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tmp.file("home"));
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_CACHE_HOME");
  }
  // Declared before env, so it is destroyed after it: the folder that HOME names outlives the
  // environment object.
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(AppDataTest, PathsUnderHomeWhenXdgUnsetOrEmpty) {
  const std::string home = tmp.file("home");
  // The second pass sets both variables to an empty string and expects the same paths, so empty
  // has to count as unset.
  for (bool empty : {false, true}) {
    if (empty) {
      env.set("XDG_CONFIG_HOME", "");
      env.set("XDG_CACHE_HOME", "");
    }
    EXPECT_EQ(*GetAppDataDir(), home + "/.config/Orvane");
    EXPECT_EQ(*GetMCPConfigDir(), home + "/.config/Orvane/config/mcp");
    EXPECT_EQ(*GetCacheDir(), home + "/.cache/Orvane");
    EXPECT_EQ(*GetTempWorkspaceDir(), home + "/.cache/Orvane/workspace");
  }
}

TEST_F(AppDataTest, EveryGetterNamesItsFolder) {
  // The doubled and the trailing slash must be cleaned away: "/cfg//x/" gives "/cfg/x/Orvane".
  env.set("XDG_CONFIG_HOME", "/cfg//x/");
  env.set("XDG_CACHE_HOME", "/cache");
  // Only the cache folder and the workspace follow XDG_CACHE_HOME. Logs and backups belong to the
  // configuration side.
  const std::pair<Result<std::string> (*)(), const char*> cases[] = {
      {GetAppDataDir, "/cfg/x/Orvane"},
      {GetDatabaseDir, "/cfg/x/Orvane/data"},
      {GetConfigDir, "/cfg/x/Orvane/config"},
      {GetMCPConfigDir, "/cfg/x/Orvane/config/mcp"},
      {GetMCPServersDir, "/cfg/x/Orvane/mcp_servers"},
      {GetPluginsDir, "/cfg/x/Orvane/plugins"},
      {GetCacheDir, "/cache/Orvane"},
      {GetTempWorkspaceDir, "/cache/Orvane/workspace"},
      {GetLogsDir, "/cfg/x/Orvane/logs"},
      {GetPluginDataDir, "/cfg/x/Orvane/plugin-data"},
      {GetMCPDataDir, "/cfg/x/Orvane/mcp-data"},
      {GetMCPLogsDir, "/cfg/x/Orvane/mcp_logs"},
      {GetMCPMonitoringDir, "/cfg/x/Orvane/mcp_monitoring"},
      {GetQuarantineDir, "/cfg/x/Orvane/quarantine"},
      {GetBackupDir, "/cfg/x/Orvane/backups"},
      {GetSecurityDir, "/cfg/x/Orvane/security"},
  };
  for (const auto& [get, want] : cases) {
    auto got = get();
    // Stops here on an error, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << want;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(AppDataTest, RelativeXdgValueIsUsedUnchanged) {
  // A relative value is neither refused nor made absolute, so the result depends on the working
  // directory.
  env.set("XDG_CONFIG_HOME", "rel/cfg");
  EXPECT_EQ(*GetAppDataDir(), "rel/cfg/Orvane");
}

TEST_F(AppDataTest, NoHomeNoXdgGivesTheBaseError) {
  // SetUp has already unset both XDG variables, so without HOME there is no base left for either
  // side.
  env.unset("HOME");
  auto dir = GetAppDataDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "appdata GetAppDataDir on linux: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // Gets the typed error back out of the general one. The null check has to come before the fields
  // are read.
  const auto* detail = asError<AppDataError>(dir.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Op, "GetAppDataDir");
  EXPECT_EQ(detail->OS, "linux");
  EXPECT_EQ(detail->Path, "");

  // Folders below it report the same error unchanged.
  auto mcp = GetMCPConfigDir();
  ASSERT_FALSE(mcp.ok());
  EXPECT_EQ(mcp.error().message(), dir.error().message());

  auto cache = GetCacheDir();
  ASSERT_FALSE(cache.ok());
  EXPECT_EQ(cache.error().message(), "appdata GetCacheDir on linux: neither $XDG_CACHE_HOME nor $HOME are defined");

  // The cache folder has no base either, but the configuration side is resolved first, so its
  // error is the one returned.
  auto err = EnsureAppDataDirs();
  EXPECT_EQ(err.message(), dir.error().message());
}

TEST_F(AppDataTest, MessageForms) {
  AppDataError withPath{};
  // OS stays empty in both errors, which drops the " on linux" part. A path, when set, goes
  // between the operation and the colon.
  withPath.Op = "EnsureDir";
  withPath.Path = "/p";
  withPath.Err = "boom";
  EXPECT_EQ(withPath.message(), "appdata EnsureDir /p: boom");
  AppDataError bare{};
  bare.Op = "X";
  bare.Err = "boom";
  EXPECT_EQ(bare.message(), "appdata X: boom");
}

TEST_F(AppDataTest, EnsureAppDataDirsCreatesTheTreeAndIsRepeatable) {
  ASSERT_FALSE(EnsureAppDataDirs());
  const std::string app = tmp.file("home") + "/.config/Orvane";
  // The empty entry is the application folder itself; the other 13 lie below it.
  for (const char* sub : {"", "/data", "/config", "/config/mcp", "/mcp_servers", "/plugins", "/logs", "/plugin-data",
                          "/mcp-data", "/mcp_logs", "/mcp_monitoring", "/quarantine", "/backups", "/security"}) {
    EXPECT_TRUE(stdfs::is_directory(app + sub)) << sub;
  }
  EXPECT_TRUE(stdfs::is_directory(tmp.file("home") + "/.cache/Orvane/workspace"));
  // Exactly these entries and no others.
  size_t count = 0;
  // The walk is recursive and leaves out its starting folder, so config and config/mcp count as
  // two and the sum is 13.
  for (auto it = stdfs::recursive_directory_iterator(app); it != stdfs::recursive_directory_iterator(); ++it) ++count;
  EXPECT_EQ(count, 13u);
  struct stat st {};
  ASSERT_EQ(::stat((app + "/data").c_str(), &st), 0);
  // The write bits for group and others are masked on both sides, so the check does not depend on
  // whether the umask removed them.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  // The top folder is closed to everyone but the owner. Others cannot pass through it to the 0755
  // folders below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A tree an earlier run left open is closed again.
  ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
  // Existing folders are no error, and the top folder's mode is set again even though it was not
  // created by this call.
  ASSERT_FALSE(EnsureAppDataDirs());
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppDataTest, CacheFailureComesAfterTheConfigFolders) {
  // The configuration side now has a base while the cache side has none, so the failure falls in
  // the middle of the walk.
  env.set("XDG_CONFIG_HOME", tmp.file("cfg"));
  env.unset("HOME");
  auto err = EnsureAppDataDirs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "appdata GetCacheDir on linux: neither $XDG_CACHE_HOME nor $HOME are defined");
  // Plugins come before the cache folder and logs after it. What was made before the failure
  // stays; nothing is rolled back.
  EXPECT_TRUE(stdfs::is_directory(tmp.file("cfg") + "/Orvane/plugins"));
  EXPECT_FALSE(stdfs::exists(tmp.file("cfg") + "/Orvane/logs"));
}

TEST_F(AppDataTest, EnsureDirFailures) {
  const std::string file = tmp.file("file");
  // The unnamed stream is destroyed at the end of this statement, which closes the file before
  // EnsureDir looks at it.
  std::ofstream(file) << "x";
  auto err = EnsureDir(file);
  EXPECT_EQ(err.message(), "appdata EnsureDir " + file + ": mkdir " + file + ": not a directory");
  const auto* detail = asError<AppDataError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Op, "EnsureDir");
  EXPECT_EQ(detail->OS, "");
  EXPECT_EQ(detail->Path, file);

  // A parent that is a file: the parent's creation is what failed.
  err = EnsureDir(file + "/sub/deeper");
  // The two paths differ on purpose: the first is the folder asked for, the one after mkdir is the
  // component that could not be made.
  EXPECT_EQ(err.message(), "appdata EnsureDir " + file + "/sub/deeper: mkdir " + file + ": not a directory");

  // A file in the place of the configuration folder stops the walk at once.
  env.set("XDG_CONFIG_HOME", file);
  err = EnsureAppDataDirs();
  EXPECT_EQ(err.message(), "appdata EnsureDir " + file + "/Orvane: mkdir " + file + ": not a directory");
}

TEST_F(AppDataTest, EnsureDirKeepsExistingPermissionsAndGettersCreateNothing) {
  const std::string dir = tmp.file("own");
  // 0700 differs from the 0755 of the subfolders checked above, so a reset of the mode would show.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_FALSE(EnsureDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(EnsureAppDataDirs());
  auto db = GetDatabaseDir();
  stdfs::remove_all(*db);
  // The path is still returned after its folder was deleted, and the next check shows that asking
  // did not bring the folder back.
  EXPECT_EQ(*GetDatabaseDir(), *db);
  EXPECT_FALSE(stdfs::exists(*db));
}

}  // namespace
}  // namespace orvane::utils
