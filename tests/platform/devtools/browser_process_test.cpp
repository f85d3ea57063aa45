// Launching with a stand-in browser (a shell script that names an endpoint the way the real
// one does), so the child's start-up state and its end can be seen.
#include "platform/devtools/browser_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "platform/os/fs.h"
#include "support/process_list.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace orvane::devtools {
namespace {

using namespace std::chrono_literals;

std::string writeScript(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.file(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string readAll(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("end\n") != std::string::npos) return s.str();
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

std::string field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return "?";
}

TEST(BrowserProcessTest, TheChildStartsCleanAndEndsWithItsGroupAndProfile) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  const std::string report = tmp.file("report");
  // Reports its signal state and open descriptors, starts a helper of its own, names an
  // endpoint and waits.
  const std::string exe = writeScript(tmp, "fake-browser", R"(
grep -E '^(SigBlk|SigIgn):' /proc/self/status > "$REPORT"
ls /proc/self/fd | tr '\n' ' ' >> "$REPORT"
echo "args: $*" >> "$REPORT"
echo end >> "$REPORT"
sleep 6173 &
echo "some noise" >&2
echo "DevTools listening on ws://127.0.0.1:9/devtools/browser/abc" >&2
wait
)");
  // The program ignores SIGPIPE, and the thread that launches blocks a signal (the
  // browser's own thread inherits that mask): neither may reach the browser.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &prev);
  // What started the program may leave one of the C library's own signals ignored (the C
  // library will not change those itself); the browser still starts with it at default.
  unsigned long ignored[8] = {reinterpret_cast<unsigned long>(SIG_IGN)};
  unsigned long oldRt[8] = {};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, ignored, oldRt, sizeof(unsigned long)), 0);

  LaunchOptions opts;
  opts.executable = exe;
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "REPORT=" + report};
  opts.switches = {{"disable-features", "X"}};
  auto b = BrowserProcess::launch(opts);
  ::pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::syscall(SYS_rt_sigaction, 32, oldRt, nullptr, sizeof(unsigned long));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*b)->webSocketUrl(), "ws://127.0.0.1:9/devtools/browser/abc");

  const std::string status = readAll(report);
  EXPECT_EQ(field(status, "SigBlk"), "0000000000000000") << status;
  EXPECT_EQ(field(status, "SigIgn"), "0000000000000000") << status;
  // Standard streams only (and the descriptor ls reads its folder through).
  std::istringstream fds(status.substr(status.find('\n', status.find("SigIgn")) + 1));
  std::vector<std::string> open;
  for (std::string fd; fds >> fd && fd != "args:";) open.push_back(fd);
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2", "3"})) << status;
  EXPECT_NE(status.find("--user-data-dir=" + (*b)->profileDir()), std::string::npos);
  EXPECT_NE(status.find("--disable-features=X"), std::string::npos);
  EXPECT_TRUE(fs::isDir((*b)->profileDir()));
  // The helper's fork may not have become `sleep` yet; until it has, it still carries the
  // script's command line.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (testing::processesNaming("6173").size() == 1 && testing::processesNaming(exe).size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::processesNaming(exe).size(), 1u);
  EXPECT_EQ(testing::processesNaming("6173").size(), 1u);

  const std::string profile = (*b)->profileDir();
  auto start = std::chrono::steady_clock::now();
  (*b)->end(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(testing::processesNaming(exe).empty());
  // The helper in the browser's group ended too.
  EXPECT_TRUE(testing::processesNaming("6173").empty());
}

// A browser outlives the thread that launched it (its parent-death signal belongs to the
// browser's own thread), and that thread ends with the browser.
TEST(BrowserProcessTest, TheBrowserOutlivesItsLauncherAndItsThreadEndsWithIt) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  const std::string exe = writeScript(tmp, "fake-browser-2",
                                      "echo \"DevTools listening on ws://127.0.0.1:9/devtools/browser/y\" >&2\n"
                                      "exec sleep 60\n");
  const size_t before = testing::threadCount();
  Result<std::unique_ptr<BrowserProcess>> b = Error("not launched");
  std::thread launcher([&] {
    LaunchOptions opts;
    opts.executable = exe;
    b = BrowserProcess::launch(opts);
  });
  launcher.join();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(testing::threadsNamed("browser"), 1u);
  std::this_thread::sleep_for(200ms);  // a parent-death signal would have landed by now
  const pid_t pid = (*b)->pid();
  EXPECT_EQ(::kill(pid, 0), 0);  // still running (and not yet reaped)
  (*b)->end(0ms);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(testing::waitThreadsAtMost(before, 5s), before);
}

TEST(BrowserProcessTest, FailedStartsLeaveNothingBehind) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'no sandbox here' >&2; exit 3\n", "browser exited before naming its DevTools endpoint: no sandbox here"},
      {"exec sleep 60\n", "timed out waiting for the browser's DevTools endpoint"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    LaunchOptions opts;
    opts.executable = writeScript(tmp, "b" + std::to_string(n++), tc.script);
    opts.startTimeout = 500ms;
    auto b = BrowserProcess::launch(opts);
    ASSERT_FALSE(b.ok()) << tc.script;
    EXPECT_EQ(b.error().message(), tc.error);
    EXPECT_TRUE(testing::processesNaming(opts.executable).empty());
  }
  LaunchOptions missing;
  missing.executable = tmp.file("nothing-here");
  auto b = BrowserProcess::launch(missing);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "fork/exec " + missing.executable + ": no such file or directory");
  EXPECT_TRUE(testing::entriesStartingWith(tmp.path(), "browser-profile-").empty());
}

TEST(BrowserProcessTest, ABareNameIsLookedUpOnThePathNeverInTheWorkingFolder) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  const std::string marker = tmp.file("ran");
  const std::string name = "orvane-stand-in-browser";
  const std::string bin = tmp.file("bin");
  ASSERT_FALSE(fs::makeDirs(bin));
  // The same name in the working folder and, later, in a folder on the path; each copy
  // says where it ran from.
  auto body = [&](const std::string& where) {
    return "echo " + where + " > \"" + marker + "\"\n" +
           "echo \"DevTools listening on ws://127.0.0.1:9/devtools/browser/x\" >&2\nexec sleep 60\n";
  };
  writeScript(tmp, name, body("working-folder"));
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  struct Back {
    const char* dir;
    ~Back() { (void)::chdir(dir); }
  } back{before};

  env.set("PATH", bin);
  LaunchOptions opts;
  opts.executable = name;
  opts.startTimeout = 5s;
  auto b = BrowserProcess::launch(opts);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "exec: \"" + name + "\": executable file not found in $PATH");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(testing::entriesStartingWith(tmp.path(), "browser-profile-").empty());

  writeScript(tmp, "bin/" + name, body("path"));
  b = BrowserProcess::launch(opts);
  ASSERT_TRUE(b.ok()) << b.error().message();
  std::ifstream in(marker);
  std::string where;
  in >> where;
  EXPECT_EQ(where, "path");
  (*b)->end(0ms);
}

}  // namespace
}  // namespace orvane::devtools
