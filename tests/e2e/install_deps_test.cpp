// scripts/install-deps in copies of the repository's set-up files, with stand-ins first on
// PATH for the package tools (dpkg-query, apt-get, sudo, npm, node, npx) that record how they
// were called: one package query per run, `npm ci` only for a lock file not installed
// before, and a fresh clone of an installed lock file served from the user's cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_env.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace orvane::e2e {
namespace {

namespace stdfs = std::filesystem;

#if defined(ORVANE_SOURCE_DIR)
class InstallDeps : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = tmp_.file("bin");
    stdfs::create_directories(bin);
    const std::string calls = tmp_.file("calls");
    // dpkg-query -W -f=<format> <package>...: every package installed but $MISSING.
    tool("dpkg-query", "echo \"dpkg-query $#\" >> '" + calls +
                           "'\nshift 2\nfor p in \"$@\"; do [ \"$p\" = \"$MISSING\" ] || printf '%s ii \\n' \"$p\"; "
                           "done\n");
    tool("apt-get", "echo \"apt-get $*\" >> '" + calls + "'\n");
    tool("sudo", "exec \"$@\"\n");
    // npm ci --prefix <dir> ...: lays a tree of one package.
    tool("npm", "echo \"npm $1\" >> '" + calls +
                    "'\nmkdir -p \"$3/node_modules/tiktoken\" && echo data > \"$3/node_modules/tiktoken/file\"\n");
    tool("node", "exit 0\n");
    tool("npx", "exit 0\n");
  }

  void tool(const std::string& name, const std::string& body) {
    const std::string path = tmp_.file("bin/" + name);
    writeFile(path, "#!/bin/sh\n" + body);
    stdfs::permissions(path, stdfs::perms::owner_all);
  }

  // A clone with the set-up files of the repository.
  std::string clone(const std::string& name) {
    const stdfs::path source(ORVANE_SOURCE_DIR), dir(tmp_.file(name));
    for (const char* f : {"scripts/install-deps", "tools/npm/package.json", "tools/npm/package-lock.json"}) {
      stdfs::create_directories((dir / f).parent_path());
      stdfs::copy_file(source / f, dir / f);
    }
    return dir.string();
  }

  struct Run {
    std::string out;   // what the script printed
    std::string calls; // the stand-ins' record of this run
  };
  Run install(const std::string& dir, const std::string& missing = "") {
    ProcessOptions opts;
    opts.argv = {"bash", dir + "/scripts/install-deps"};
    opts.dir = dir;
    opts.env = std::vector<std::string>{"PATH=" + tmp_.file("bin") + ":/usr/bin:/bin", "HOME=" + tmp_.file("home"),
                                        "MISSING=" + missing};
    auto r = runProcess(Context::background(), opts);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->out + r->err : "");
    Run run{r.ok() ? r->out : "", readFile(tmp_.file("calls"))};
    stdfs::remove(tmp_.file("calls"));
    return run;
  }

  testing::TempDir tmp_;
};

TEST_F(InstallDeps, OneQueryAndNpmCiOnlyForALockFileNotInstalledBefore) {
  const std::string first = clone("first");
  // A machine that has never installed the lock file: npm ci, and its tree kept.
  auto run = install(first);
  EXPECT_EQ(run.calls, "dpkg-query 38\nnpm ci\n");  // -W, the format and 36 packages
  EXPECT_NE(run.out.find("; installed npm packages of tools/npm\n"), std::string::npos) << run.out;
  EXPECT_TRUE(stdfs::exists(first + "/tools/npm/node_modules/tiktoken/file"));

  // Everything present: one query, nothing run, one line.
  run = install(first);
  EXPECT_EQ(run.calls, "dpkg-query 38\n");
  EXPECT_EQ(run.out, "install-deps: checked 36 Debian packages and tools/npm; all present, nothing installed\n");

  // A fresh clone of the same lock file: the kept tree, no npm.
  const std::string second = clone("second");
  run = install(second);
  EXPECT_EQ(run.calls, "dpkg-query 38\n");
  EXPECT_NE(run.out.find("installed npm packages of tools/npm (copied from " + tmp_.file("home") +
                         "/.cache/orvane-build/npm/"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(readFile(second + "/tools/npm/node_modules/tiktoken/file"), "data\n");
  EXPECT_EQ(install(second).calls, "dpkg-query 38\n");

  // A changed lock file is installed anew.
  writeFile(second + "/tools/npm/package-lock.json", readFile(second + "/tools/npm/package-lock.json") + "\n");
  EXPECT_EQ(install(second).calls, "dpkg-query 38\nnpm ci\n");
  EXPECT_EQ(install(second).calls, "dpkg-query 38\n");
}

TEST_F(InstallDeps, OnlyTheMissingPackagesAreInstalled) {
  const std::string dir = clone("one");
  (void)install(dir);
  auto run = install(dir, "jq");
  EXPECT_EQ(run.calls, "dpkg-query 38\napt-get update -qq\napt-get install -y -qq --no-install-recommends jq\n");
  EXPECT_NE(run.out.find("install-deps: installing jq\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("; installed jq\n"), std::string::npos) << run.out;
}
#endif

}  // namespace
}  // namespace orvane::e2e
