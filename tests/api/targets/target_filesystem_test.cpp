/*
 * Drives the filesystem target against real files in a temporary folder and compares both its
 * answers and what is left on disk. A test gets a connection, either limited to that folder or
 * spanning the whole file system, and sends operations by name with JSON parameters. Most tests
 * walk a table of cases on one connection, so rows may depend on files made earlier in the same
 * test. Refusals are compared by message, which also fixes the order in which the target makes its
 * checks. Later tests cover what stays closed even with "/" as the base: the program's own data,
 * loaded env files and telling /proc entries.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "api/targets/connection.h"
#include "utils/appdata_guard.h"
#include "platform/os/fs.h"
#include "support/scoped_env.h"

namespace orvane::api::targets {
namespace {

// One background context for all calls, built on first use and handed out by reference, so it
// outlives every operation that is given it.
const Context& bg() {
  static const Context ctx = Context::background();
  return ctx;
}

// Gives each test a fresh folder in `base_` and removes it with its contents afterwards, so tests
// share no files.
class FilesystemTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::makeTempDir("orvane-fstarget-");
    ASSERT_TRUE(d.ok());
    base_ = *d;
  }
  void TearDown() override { fs::removeAll(base_); }

  std::shared_ptr<TargetSystemConnection> open(json::Json extra = json::Json::object(), bool connect = true) {
    auto t = std::make_shared<TargetSystem>();
    t->type = "filesystem";
    t->config = {{"basePath", base_}};
    // Keys in `extra` are added to the settings or replace those of the same name, so a test
    // states only what differs from a plain writable target on base_.
    t->config.update(extra);
    auto c = createConnection(t);
    EXPECT_TRUE(c.ok());
    if (connect) {
      EXPECT_FALSE((*c)->Connect(bg()));
    }
    return *c;
  }
  // A connected target over the whole file system.
  static std::shared_ptr<TargetSystemConnection> rootConnection() {
    auto t = std::make_shared<TargetSystem>();
    t->type = "filesystem";
    t->config = {{"basePath", "/"}};
    auto c = NewFilesystemConnection(t);
    // Connect returns an error that is true when set. This target is writable, so connecting
    // includes a write test in "/" itself; where that is not permitted the result is null, and the
    // callers stop at their ASSERT.
    if (c->Connect(bg())) return nullptr;
    return c;
  }
  // An unexpected success becomes "ok: " and the answer, which equals none of the expected
  // messages, so one comparison covers both the failure and its text.
  static std::string errorOf(const Result<json::Json>& r) { return r.ok() ? "ok: " + r->dump() : r.error().message(); }

  std::string base_;
};

TEST_F(FilesystemTargetTest, FilesAndFolders) {
  auto c = open();
  // The missing folder "sub" is made on the way. The answer repeats the path as it was given, and
  // size counts bytes: "hello" is 5.
  auto w = c->Execute(bg(), "write_file", {{"path", "sub/b.txt"}, {"data", "hello"}});
  ASSERT_TRUE(w.ok()) << errorOf(w);
  EXPECT_EQ(*w, (json::Json{{"success", true}, {"path", "sub/b.txt"}, {"size", 5}}));
  // An absolute path is accepted as long as it lies within the base.
  auto r = c->Execute(bg(), "read_file", {{"path", base_ + "/sub/b.txt"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["data"], "hello");
  EXPECT_EQ((*r)["size"], 5);

  ASSERT_TRUE(c->Execute(bg(), "write_file", {{"path", "a.txt"}, {"data", "x"}}).ok());
  ASSERT_EQ(::symlink("a.txt", (base_ + "/link").c_str()), 0);
  auto l = c->Execute(bg(), "list_directory", json::Json::object());
  ASSERT_TRUE(l.ok()) << errorOf(l);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : (*l)["files"]) got.emplace_back(f["name"], f["mode"]);
  // Entries come sorted by name. The link is listed as itself, with a leading L, and not as the
  // file it points to. The modes of the new file and folder also depend on the umask of the test
  // run; 022 gives these.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a.txt", "-rw-r--r--"}, {"link", "Lrwxrwxrwx"}, {"sub", "drwxr-xr-x"}}));
  EXPECT_EQ((*l)["count"], 3);
  ASSERT_TRUE(c->Execute(bg(), "create_directory", {{"path", "empty"}}).ok());
  auto e = c->Execute(bg(), "list_directory", {{"path", "empty"}});
  // A folder without entries answers null for files, not an empty array, with a count of 0.
  EXPECT_TRUE((*e)["files"].is_null());
  EXPECT_EQ((*e)["count"], 0);

  // a.txt already holds "x", so this also shows that a copy replaces an existing target. The move
  // below makes the missing folders deep/er.
  auto cp = c->Execute(bg(), "copy_file", {{"src", "sub/b.txt"}, {"dst", "a.txt"}});
  ASSERT_TRUE(cp.ok()) << errorOf(cp);
  EXPECT_EQ((*cp)["size"], 5);
  EXPECT_EQ(*fs::readFile(base_ + "/a.txt"), "hello");
  ASSERT_TRUE(c->Execute(bg(), "move_file", {{"src", "a.txt"}, {"dst", "deep/er/c.txt"}}).ok());
  EXPECT_FALSE(fs::exists(base_ + "/a.txt"));
  EXPECT_EQ(*fs::readFile(base_ + "/deep/er/c.txt"), "hello");

  // Access failures: missing paths, a file where a folder is expected.
  struct Case {
    std::string op;
    json::Json params;
    std::string error;
  };
  // The rows count on sub/b.txt being there. The path made of base_ and "x/y" begins with the same
  // characters as the base but names a folder beside it, so a plain prefix comparison would let it
  // in. "0999" and "rwx" get different messages: the first consists of digits that are not all
  // octal, the second is no number.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "nope"}}, "file not found: stat " + base_ + "/nope: no such file or directory"},
      {"read_file", json::Json::object(), "path parameter is required"},
      {"list_directory", {{"path", "sub/b.txt"}}, "failed to read directory: open " + base_ + "/sub/b.txt: not a directory"},
      {"write_file", {{"path", "sub/b.txt/x"}, {"data", "x"}},
       "failed to create directory: mkdir " + base_ + "/sub/b.txt: not a directory"},
      {"delete_file", {{"path", "sub"}}, "path is a directory, use delete_directory instead"},
      {"delete_directory", {{"path", "sub"}}, "failed to delete directory: remove " + base_ + "/sub: directory not empty"},
      {"delete_directory", {{"path", "sub/b.txt"}}, "path is not a directory"},
      {"watch_directory", {{"path", "gone"}}, "directory not found: stat " + base_ + "/gone: no such file or directory"},
      {"move_file", {{"src", "x"}}, "src and dst parameters are required"},
      {"copy_file", {{"src", "../x"}, {"dst", "y"}}, "invalid src path: path outside base directory: ../x"},
      {"copy_file", {{"src", "missing"}, {"dst", "y"}},
       "failed to open source file: open " + base_ + "/missing: no such file or directory"},
      {"set_permissions", {{"path", "sub/b.txt"}, {"mode", "0999"}}, "invalid octal mode: 0999"},
      {"set_permissions", {{"path", "sub/b.txt"}, {"mode", "rwx"}}, "invalid mode: rwx"},
      {"set_permissions", {{"path", "sub/b.txt"}}, "mode parameter is required"},
      {"read_file", {{"path", base_ + "x/y"}}, "path outside base directory: " + base_ + "x/y"},
      {"format_disk", json::Json::object(), "unsupported operation: format_disk"},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorOf(c->Execute(bg(), tc.op, tc.params)), tc.error) << tc.op;

  for (const char* mode : {"755", "0755"}) {
    // Back to 0600 in each round, so the second spelling cannot pass on the result of the first.
    // Both are read as octal, with or without the leading zero.
    ASSERT_TRUE(::chmod((base_ + "/sub/b.txt").c_str(), 0600) == 0);
    auto p = c->Execute(bg(), "set_permissions", {{"path", "sub/b.txt"}, {"mode", mode}});
    ASSERT_TRUE(p.ok()) << errorOf(p);
    EXPECT_EQ((*p)["mode"], "-rwxr-xr-x");
    auto info = c->Execute(bg(), "get_file_info", {{"path", "sub/b.txt"}});
    EXPECT_EQ((*info)["mode"], "-rwxr-xr-x");
    EXPECT_EQ((*info)["name"], "b.txt");
  }
  // "sub" still holds b.txt. Without `recursive` the table above got "directory not empty" for the
  // same folder.
  ASSERT_TRUE(c->Execute(bg(), "delete_directory", {{"path", "sub"}, {"recursive", true}}).ok());
  EXPECT_FALSE(fs::exists(base_ + "/sub"));
}

// A write without a text leaves the file as it was; an empty text empties it.
TEST_F(FilesystemTargetTest, WriteFileNeedsItsData) {
  auto c = open();
  struct Case {
    json::Json params;
    std::string error;  // empty: written
    std::string content;
  };
  // The list {"a"} becomes a JSON array with one string, so the refused kinds are a missing value,
  // null, a number and an array. An empty string is a text and is written.
  const std::vector<Case> cases = {
      {{{"path", "kept.txt"}}, "data parameter is required", "keep"},
      {{{"path", "kept.txt"}, {"data", nullptr}}, "data parameter is required", "keep"},
      {{{"path", "kept.txt"}, {"data", 5}}, "data parameter is required", "keep"},
      {{{"path", "kept.txt"}, {"data", {"a"}}}, "data parameter is required", "keep"},
      {{{"path", "kept.txt"}, {"data", "new"}}, "", "new"},
      {{{"path", "kept.txt"}, {"data", ""}}, "", ""},
  };
  for (const auto& tc : cases) {
    // Restored before each case, so "keep" afterwards proves that this very call left the file
    // alone.
    ASSERT_FALSE(fs::writeFile(base_ + "/kept.txt", "keep"));
    auto r = c->Execute(bg(), "write_file", tc.params);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << tc.params.dump() << ": " << errorOf(r);
      EXPECT_EQ((*r)["size"], tc.content.size());
    } else {
      EXPECT_EQ(errorOf(r), tc.error) << tc.params.dump();
    }
    EXPECT_EQ(*fs::readFile(base_ + "/kept.txt"), tc.content) << tc.params.dump();
  }
  // The same refusal for a file that does not exist yet: it must not leave an empty one behind.
  EXPECT_EQ(errorOf(c->Execute(bg(), "write_file", {{"path", "fresh.txt"}})), "data parameter is required");
  EXPECT_FALSE(fs::exists(base_ + "/fresh.txt"));
}

TEST_F(FilesystemTargetTest, SearchWithGlobPatterns) {
  auto c = open();
  // The names are picked for the patterns: one with literal brackets, two in nested folders, and
  // one with a letter that takes two bytes in UTF-8.
  for (const char* f : {"a.txt", "b.log", "c.txt", "[x].md", "d/e.txt", "d/f/g.txt", "\xc3\xa9.txt"}) {
    ASSERT_TRUE(c->Execute(bg(), "write_file", {{"path", f}, {"data", ""}}).ok()) << f;
  }
  struct Case {
    std::string pattern;
    bool recursive;
    std::vector<std::string> paths;
  };
  // The pattern is matched against the name, not the path: "*.txt" finds d/f/g.txt when recursive.
  // "?" and a bracket set take the two-byte letter as one character. A backslash makes the next
  // character literal, so the file [x].md can be found. The last five patterns are malformed (an
  // open or empty set, a range without its end, a trailing backslash), and they match nothing
  // instead of failing.
  const std::vector<Case> cases = {
      {"*.txt", false, {"a.txt", "c.txt", "\xc3\xa9.txt"}},
      {"?.txt", false, {"a.txt", "c.txt", "\xc3\xa9.txt"}},
      {"[a-b]*", false, {"a.txt", "b.log"}},
      {"[^a-b]\\.txt", false, {"c.txt", "\xc3\xa9.txt"}},
      {"\\[x\\].md", false, {"[x].md"}},
      {"*.txt", true, {"a.txt", "c.txt", "d/e.txt", "d/f/g.txt", "\xc3\xa9.txt"}},
      {"d", true, {"d"}},
      {"", false, {}},
      {"[", false, {}},
      {"[]", false, {}},
      {"[a-]", true, {}},
      {"a\\", false, {}},
      {"[z-", false, {}},
  };
  for (const auto& tc : cases) {
    auto r = c->Execute(bg(), "search_files", {{"pattern", tc.pattern}, {"recursive", tc.recursive}});
    ASSERT_TRUE(r.ok()) << errorOf(r);
    std::vector<std::string> paths;
    // No match gives null for matches, so it must be tested before the loop; the count is still 0.
    if (!(*r)["matches"].is_null()) {
      for (const auto& m : (*r)["matches"]) paths.push_back(m["path"]);
    }
    EXPECT_EQ(paths, tc.paths) << tc.pattern;
    EXPECT_EQ((*r)["count"], tc.paths.size());
  }
  auto all = c->Execute(bg(), "search_files", {{"path", "d"}, {"recursive", true}});
  // Without a pattern everything matches, and the start folder itself comes first as ".". The four
  // are ".", e.txt, f and f/g.txt.
  EXPECT_EQ((*all)["matches"][0]["path"], ".");
  EXPECT_EQ((*all)["count"], 4);
  // A missing start folder is treated differently by the two modes: the recursive search succeeds
  // with no matches, while the flat one reports that it cannot read the folder.
  auto gone = c->Execute(bg(), "search_files", {{"path", "gone"}, {"recursive", true}});
  EXPECT_TRUE((*gone)["matches"].is_null());
  EXPECT_EQ(errorOf(c->Execute(bg(), "search_files", {{"path", "gone"}})),
            "failed to read directory: open " + base_ + "/gone: no such file or directory");
}

TEST_F(FilesystemTargetTest, ReadOnlyAndSizeRules) {
  // The fractional limit is cut to 3, as the message and the status below show.
  auto ro = open({{"readOnly", true}, {"maxFileSize", 3.9}});
  EXPECT_EQ(ro->GetCapabilities().size(), 5u);
  // These seven operations are the difference between the 5 capabilities here and the 12 of a
  // writable target. They are called without parameters and still answer "read-only", so that
  // check comes before the one for missing parameters.
  for (const char* op : {"write_file", "create_directory", "delete_file", "delete_directory", "move_file",
                         "copy_file", "set_permissions"}) {
    EXPECT_EQ(errorOf(ro->Execute(bg(), op, json::Json::object())), "filesystem is read-only") << op;
  }
  // Written around the target, which is read-only. Three bytes equal the limit and can be read,
  // and four are one too many.
  ASSERT_FALSE(fs::writeFile(base_ + "/three", "abc"));
  ASSERT_FALSE(fs::writeFile(base_ + "/four", "abcd"));
  EXPECT_TRUE(ro->Execute(bg(), "read_file", {{"path", "three"}}).ok());
  EXPECT_EQ(errorOf(ro->Execute(bg(), "read_file", {{"path", "four"}})), "file too large: 4 bytes (max: 3)");
  auto status = ro->GetStatus();
  EXPECT_EQ(status["maxFileSize"], 3);
  EXPECT_EQ(status["diskUsage"]["isDir"], true);

  auto rw = open({{"maxFileSize", 3}});
  EXPECT_EQ(rw->GetCapabilities().size(), 12u);
  EXPECT_EQ(errorOf(rw->Execute(bg(), "write_file", {{"path", "w"}, {"data", "abcd"}})), "data too large: 4 bytes (max: 3)");
  // A base that is a file: the writable connect fails, the read-only one connects.
  const std::string file = base_ + "/three";
  auto t = std::make_shared<TargetSystem>();
  t->type = "filesystem";
  t->config = {{"basePath", file}};
  auto bad = NewFilesystemConnection(t);
  // Without readOnly, Connect tries to create a test file below the base, which cannot work below
  // a regular file. The text after the path is left open, since only the start is compared.
  EXPECT_EQ(bad->Connect(bg()).message().rfind("write access test failed: open " + file + "/.orvane_test", 0), 0u);
  EXPECT_FALSE(bad->IsConnected());
  EXPECT_EQ(bad->Execute(bg(), "read_file", {{"path", "x"}}).error().message(), "filesystem not connected");
  // The same record is used again with a new connection for each setting. A read-only target skips
  // the write test, so a base that is a file is accepted.
  t->config["readOnly"] = true;
  EXPECT_FALSE(NewFilesystemConnection(t)->Connect(bg()));
  t->config["basePath"] = "";
  EXPECT_EQ(NewFilesystemConnection(t)->Connect(bg()).message(),
            "base path not accessible: stat : no such file or directory");
}

TEST_F(FilesystemTargetTest, PathChecksFollowLinks) {
  ASSERT_EQ(::symlink("/etc", (base_ + "/etc").c_str()), 0);
  // Points to a file that does not exist. Writing through it would create the file outside the
  // base, so the check has to follow even a link without a target.
  ASSERT_EQ(::symlink("/etc/new-file", (base_ + "/dangling").c_str()), 0);
  ASSERT_FALSE(fs::makeDirs(base_ + "/pub/secret"));
  ASSERT_EQ(::symlink((base_ + "/pub/secret").c_str(), (base_ + "/pub/alias").c_str()), 0);
  // The links "etc" and "dangling" are on the allowed list on purpose: their refusal can then only
  // come from resolving them to a place outside the base.
  auto c = open({{"deniedPaths", {base_ + "/pub/secret/"}}, {"allowedPaths", {base_ + "/pub", base_ + "/etc", base_ + "/dangling"}}});
  struct Case {
    std::string op;
    json::Json params;
    std::string error;
  };
  // The denied entry has a trailing slash and still covers pub/secrets, so it works as a prefix of
  // the name. The allowed entry "pub" does not let "public" in. The write to "dangling" has no
  // data, yet the message is about the path, so the path is checked first.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "etc/passwd"}}, "path outside base directory: etc/passwd"},
      {"list_directory", {{"path", "etc"}}, "path outside base directory: etc"},
      {"write_file", {{"path", "dangling"}}, "path outside base directory: dangling"},
      {"read_file", {{"path", "/etc/passwd"}}, "path outside base directory: /etc/passwd"},
      {"read_file", {{"path", "pub/secret/x"}}, "path is denied: pub/secret/x"},
      {"read_file", {{"path", "pub/secrets"}}, "path is denied: pub/secrets"},
      {"write_file", {{"path", "pub/alias/x"}}, "path is denied: pub/alias/x"},
      {"read_file", {{"path", "public"}}, "path not in allowed list: public"},
      {"copy_file", {{"src", "pub/a"}, {"dst", "etc/x"}}, "invalid dst path: path outside base directory: etc/x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorOf(c->Execute(bg(), tc.op, tc.params)), tc.error) << tc.op;
  // The message alone would not prove that nothing was created outside the base.
  EXPECT_FALSE(fs::exists("/etc/new-file"));
  // The rules must still leave a way in: a path that is allowed and not denied can be written.
  EXPECT_TRUE(c->Execute(bg(), "write_file", {{"path", "pub/a"}, {"data", "ok"}}).ok());
}

TEST_F(FilesystemTargetTest, WriteTestFollowsNoLink) {
  const std::string victim = base_ + "/victim";
  ASSERT_FALSE(fs::makeDirs(base_ + "/b"));
  ASSERT_FALSE(fs::writeFile(victim, "keep"));
  // The link sits at the very name that Connect uses for its write test. Following it would
  // overwrite or empty the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (base_ + "/b/.orvane_test").c_str()), 0);
  auto t = std::make_shared<TargetSystem>();
  t->type = "filesystem";
  t->config = {{"basePath", base_ + "/b"}};
  auto c = NewFilesystemConnection(t);
  ASSERT_FALSE(c->Connect(bg()));
  EXPECT_EQ(*fs::readFile(victim), "keep");
  // The folder holds only what was there before: the link was not removed in the clean-up after
  // the test, and no other test file is left.
  EXPECT_EQ(*fs::listDir(base_ + "/b"), std::vector<std::string>{".orvane_test"});
}

TEST_F(FilesystemTargetTest, RootBaseCannotReachAppData) {
  orvane::testing::ScopedEnv env;
  // Set before the connection is made, so the program's data folder is taken to be the one below
  // base_ and the test never touches a real one.
  env.set("XDG_CONFIG_HOME", base_ + "/config");
  const std::string app = base_ + "/config/Orvane";
  ASSERT_FALSE(fs::makeDirs(app + "/data"));
  ASSERT_FALSE(fs::writeFile(app + "/data/auth.db", "secret"));
  ASSERT_EQ(::symlink(app.c_str(), (base_ + "/door").c_str()), 0);
  auto c = rootConnection();
  ASSERT_TRUE(c);
  struct Case {
    std::string op;
    json::Json params;
  };
  // The data folder is tried directly, through the link "door", as the target of a copy, and by
  // way of the folders above it: deleting "config" or moving base_ would take the data along. The
  // path security/secret does not exist, so a denial does not depend on the file being there.
  const std::vector<Case> cases = {
      {"read_file", {{"path", app + "/data/auth.db"}}},
      {"read_file", {{"path", base_ + "/door/data/auth.db"}}},
      {"list_directory", {{"path", app}}},
      {"write_file", {{"path", app + "/security/secret"}}},
      {"delete_directory", {{"path", base_ + "/config"}, {"recursive", true}}},
      {"move_file", {{"src", base_}, {"dst", "/tmp/elsewhere"}}},
      {"copy_file", {{"src", "/etc/hostname"}, {"dst", app + "/data/auth.db"}}},
  };
  for (const auto& tc : cases) {
    auto r = c->Execute(bg(), tc.op, tc.params);
    ASSERT_FALSE(r.ok()) << tc.op;
    // Searched for anywhere in the message, because copy and move put the name of the bad
    // parameter in front of it.
    EXPECT_NE(r.error().message().find("path is denied: "), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(*fs::readFile(app + "/data/auth.db"), "secret");
  auto found = c->Execute(bg(), "search_files", {{"path", base_}, {"recursive", true}});
  // The recursive search goes through the parent folder without an error but leaves the program's
  // entries out. Listing the parent stays allowed as well; only what would change or reveal the
  // data is refused.
  for (const auto& m : (*found)["matches"]) EXPECT_EQ(m["path"].get<std::string>().find("config/Orvane"), std::string::npos);
  EXPECT_TRUE(c->Execute(bg(), "list_directory", {{"path", base_}}).ok());
}

TEST_F(FilesystemTargetTest, TheProgramsOwnProcEntriesEnvFilesAndDataParentsAreDenied) {
  orvane::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", base_ + "/config");
  const std::string app = base_ + "/config/Orvane";
  ASSERT_FALSE(fs::makeDirs(app + "/data"));
  // A known starting mode for both folders, so that the check of 0755 below means that the refused
  // changes really did nothing.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base_ + "/config").c_str(), 0755), 0);
  // A .env the program loaded, reached by its own name, through a link and by a relative path.
  const std::string dotenv = base_ + "/project/.env";
  ASSERT_FALSE(fs::makeDirs(base_ + "/project"));
  ASSERT_FALSE(fs::writeFile(dotenv, "JWT_SECRET=top\n"));
  ASSERT_FALSE(fs::writeFile(base_ + "/project/.env.example", "JWT_SECRET=\n"));
  ASSERT_EQ(::symlink(dotenv.c_str(), (base_ + "/envlink").c_str()), 0);
  // Registers the file as one that was loaded. The denial goes with this record and not with the
  // name, which is why .env.example beside it can be read.
  utils::noteLoadedEnvFile(dotenv);

  const std::string pid = std::to_string(::getpid());
  // Another thread of this process, whose id /proc also shows at its top level.
  std::thread live([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  std::string thread;
  const auto tasks = fs::listDir("/proc/self/task");
  ASSERT_TRUE(tasks.ok());
  // The main thread has the process id as its own id, so an entry with another number is a further
  // thread. It has to stay alive while the paths with its id are tried, hence the sleeping thread.
  for (const auto& t : *tasks) {
    if (t != pid) thread = t;
  }
  ASSERT_FALSE(thread.empty());

  auto c = rootConnection();
  ASSERT_TRUE(c);
  struct Case {
    std::string op;
    json::Json params;
  };
  // The program's own process is named in every way /proc offers: self, thread-self, its id, the
  // id of a thread, and a thread below task. /dev/fd is a link into /proc/self. The last four rows
  // would open up the data folder or a folder above it, up to "/", by a change of mode.
  const std::vector<Case> denied = {
      {"read_file", {{"path", "/proc/self/environ"}}},
      {"read_file", {{"path", "/proc/self/../self/cmdline"}}},
      {"read_file", {{"path", "/proc/thread-self/environ"}}},
      {"read_file", {{"path", "/proc/" + pid + "/environ"}}},
      {"read_file", {{"path", "/proc/" + thread + "/environ"}}},
      {"read_file", {{"path", "/proc/" + pid + "/task/" + thread + "/environ"}}},
      {"read_file", {{"path", "/dev/fd/0"}}},
      {"list_directory", {{"path", "/proc/self"}}},
      {"get_file_info", {{"path", "/proc/self/mem"}}},
      {"read_file", {{"path", dotenv}}},
      {"read_file", {{"path", base_ + "/envlink"}}},
      {"read_file", {{"path", base_ + "/project/../project/.env"}}},
      {"copy_file", {{"src", dotenv}, {"dst", base_ + "/copy"}}},
      {"move_file", {{"src", dotenv}, {"dst", base_ + "/moved"}}},
      {"set_permissions", {{"path", base_ + "/config"}, {"mode", "777"}}},
      {"set_permissions", {{"path", base_}, {"mode", "0777"}}},
      {"set_permissions", {{"path", app}, {"mode", "777"}}},
      {"set_permissions", {{"path", "/"}, {"mode", "777"}}},
  };
  for (const auto& tc : denied) {
    auto r = c->Execute(bg(), tc.op, tc.params);
    ASSERT_FALSE(r.ok()) << tc.op << " " << tc.params.dump() << " " << r->dump();
    EXPECT_NE(r.error().message().find("path is denied: "), std::string::npos) << r.error().message();
  }
  live.join();
  struct stat st {};
  // Looks at the disk and not only at the answers: the mode is unchanged, the env file is where it
  // was, and no copy was made.
  ASSERT_EQ(::stat((base_ + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*fs::readFile(dotenv), "JWT_SECRET=top\n");
  EXPECT_FALSE(fs::exists(base_ + "/copy"));

  // Beside them, the rest stays open: another process's entries other than its secrets, a
  // file that only looks like .env, and a permission change below the base.
  auto sibling = c->Execute(bg(), "read_file", {{"path", base_ + "/project/.env.example"}});
  EXPECT_TRUE(sibling.ok()) << errorOf(sibling);
  EXPECT_TRUE(c->Execute(bg(), "get_file_info", {{"path", "/proc/1"}}).ok());
  EXPECT_TRUE(c->Execute(bg(), "read_file", {{"path", "/proc/version"}}).ok());
  auto chmodOk = c->Execute(bg(), "set_permissions", {{"path", base_ + "/project"}, {"mode", "700"}});
  EXPECT_TRUE(chmodOk.ok()) << errorOf(chmodOk);
}

// Another program's entries that give away what it holds (its environment, its command line,
// its memory, the files it has open) are denied for every process and each of its threads, by
// name and through a link; the rest of its entries stay open.
TEST_F(FilesystemTargetTest, EveryProcessesSecretProcEntriesAreDenied) {
  // The child gets an environment of its own with a made-up secret. It sleeps for 30 seconds, so
  // its /proc entries exist during the checks, and it is killed at the end.
  const char* argv[] = {"sleep", "30", nullptr};
  const char* envp[] = {"OTHER_PROGRAMS_SECRET=hush", nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number itself, so 0 means success. The casts are needed because
  // its parameters are not declared const.
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)), 0);
  const std::string proc = "/proc/" + std::to_string(child);
  // One link leads straight to a secret entry and the other to the process folder, so that the
  // entry's name appears only after the link.
  ASSERT_EQ(::symlink((proc + "/environ").c_str(), (base_ + "/their-env").c_str()), 0);
  ASSERT_EQ(::symlink(proc.c_str(), (base_ + "/them").c_str()), 0);

  auto c = rootConnection();
  ASSERT_TRUE(c);
  // The entry with "/./" and a trailing slash checks that the path is brought to its plain form
  // first. For mem and fd even the file information is refused, not just the content.
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"read_file", proc + "/environ"},
      {"read_file", proc + "/cmdline"},
      {"read_file", proc + "/mem"},
      {"get_file_info", proc + "/mem"},
      {"list_directory", proc + "/fd"},
      {"read_file", proc + "/fd/0"},
      {"get_file_info", proc + "/fd/1"},
      {"read_file", proc + "/task/" + std::to_string(child) + "/environ"},
      {"list_directory", proc + "/task/" + std::to_string(child) + "/fd"},
      {"read_file", proc + "/./environ/"},
      {"read_file", base_ + "/their-env"},
      {"read_file", base_ + "/them/cmdline"},
      {"read_file", "/proc/1/environ"},
  };
  for (const auto& [op, path] : denied) {
    auto r = c->Execute(bg(), op, {{"path", path}});
    EXPECT_FALSE(r.ok()) << op << " " << path << " " << errorOf(r);
    if (!r.ok()) {
      // The message repeats the path as the caller wrote it, also for a link, so it does not tell
      // where the link leads.
      EXPECT_EQ(r.error().message(), "path is denied: " + path);
    }
  }
  // There is no /proc entry called "environment", so that read may fail, but not as denied: the
  // rule has to compare whole names and not beginnings.
  for (const auto& [op, path] : std::vector<std::pair<std::string, std::string>>{
           {"read_file", proc + "/status"}, {"list_directory", proc}, {"read_file", proc + "/environment"}}) {
    auto r = c->Execute(bg(), op, {{"path", path}});
    EXPECT_EQ(errorOf(r).rfind("path is denied", 0), std::string::npos) << op << " " << path << " " << errorOf(r);
  }
  EXPECT_TRUE(c->Execute(bg(), "read_file", {{"path", proc + "/status"}}).ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvane::api::targets
