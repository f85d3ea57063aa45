/*
 * Starts a browser, finds its DevTools endpoint and later tears the whole process group down.
 * `launch` creates the profile folder and a thread that forks the browser, then reads standard
 * error itself until the endpoint line appears. Setting `draining_` hands that descriptor over to
 * `keep` on the browser's thread, so the two do not read it at the same time. `end` kills and
 * reaps first, and only then sets the stop flags and joins, because the death of the forking
 * thread would itself trigger the browser's parent-death signal. The descriptor and the profile
 * folder go last, when nothing uses them any more.
 */
#include "platform/devtools/browser_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>

#include "platform/os/environment.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/os/signals.h"
#include "platform/text/text.h"

namespace orvane::devtools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kListening = "DevTools listening on ";
constexpr size_t kOutputTail = 4096;

// On success pid and stderrFd are set and the receiver owns both. On failure pid stays -1 and one
// of the two errno fields tells whether the exec or the preparation before it failed.
struct Spawned {
  pid_t pid = -1;
  int stderrFd = -1;
  int execErrno = 0;
  int setupErrno = 0;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Forks and execs on the browser's own thread. Everything the child touches is prepared before
// the fork; between fork and exec the child makes only async-signal-safe calls.
Spawned spawnBrowser(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // These arrays hold pointers into the caller's strings, so path, args and env must stay
  // unchanged until the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Spawned out;
  int errPipe[2] = {-1, -1};
  // Tells a failed exec from a successful one: the write end is close-on-exec, so success gives
  // the parent an end of file, while failure sends it the errno.
  int execPipe[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(execPipe, O_CLOEXEC) != 0) {
    out.setupErrno = errno;
    closeFd(devnull);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
    closeFd(execPipe[0]);
    closeFd(execPipe[1]);
    return out;
  }
  // Taken before the fork, so that the child can compare it with its current parent and notice
  // that it was orphaned in between.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program ended before the guard was set
    resetSignalsForExec();
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(errPipe[1], 2);
    // Nothing of ours beyond the three standard streams reaches the browser; the exec
    // report pipe closes at the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when close_range fails: descriptors 3 to 4095 are closed one by one, except the
      // report pipe, which execve still needs for its error and which closes itself at the exec.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != execPipe[1]) ::close(fd);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  if (pid < 0) out.setupErrno = errno;
  closeFd(devnull);
  closeFd(errPipe[1]);
  // The parent's copy of the write end must be closed before the read below; otherwise that read
  // would never see the end of file and would hang after a successful exec.
  closeFd(execPipe[1]);
  if (pid > 0) {
    int e = 0;
    ssize_t n;
    do {
      n = ::read(execPipe[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) {
      out.execErrno = e;
      // A child whose exec failed is reaped here, since the caller gets no pid to wait for.
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      closeFd(errPipe[0]);
    } else {
      out.pid = pid;
      out.stderrFd = errPipe[0];
    }
  } else {
    closeFd(errPipe[0]);
  }
  closeFd(execPipe[0]);
  return out;
}

// Has the child ended (without reaping it)?
bool exited(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child still runs, so the zeroed si_pid is what
  // tells the cases apart. WNOWAIT leaves the zombie in place, which keeps its pid reserved. A
  // failing waitid counts as ended.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// Does any process of the group still run (zombies aside)?
bool groupRunning(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  bool running = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name in parentheses may itself contain spaces or ')', so fields are counted from
    // the last one: "42 (a) b) S 1 40" yields state S, parent 1, group 40.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") {
      running = true;
      break;
    }
  }
  ::closedir(dir);
  return running;
}

std::string flag(const std::string& name, const std::optional<std::string>& value) {
  return value ? "--" + name + "=" + *value : "--" + name;
}

}  // namespace

std::vector<std::string> BrowserProcess::arguments(const LaunchOptions& options, const std::string& profileDir) {
  std::vector<std::pair<std::string, std::optional<std::string>>> switches = {
      {"no-first-run", std::nullopt},
      {"no-default-browser-check", std::nullopt},
      {"disable-background-networking", std::nullopt},
      {"disable-background-timer-throttling", std::nullopt},
      {"disable-backgrounding-occluded-windows", std::nullopt},
      {"disable-breakpad", std::nullopt},
      {"disable-client-side-phishing-detection", std::nullopt},
      {"disable-default-apps", std::nullopt},
      {"disable-extensions", std::nullopt},
      {"disable-features", "site-per-process,Translate"},
      {"disable-hang-monitor", std::nullopt},
      {"disable-ipc-flooding-protection", std::nullopt},
      {"disable-popup-blocking", std::nullopt},
      {"disable-prompt-on-repost", std::nullopt},
      {"disable-renderer-backgrounding", std::nullopt},
      {"disable-sync", std::nullopt},
      {"force-color-profile", "srgb"},
      {"metrics-recording-only", std::nullopt},
      {"password-store", "basic"},
      {"use-mock-keychain", std::nullopt},
      {"enable-automation", std::nullopt},
  };
  if (options.headless) {
    switches.push_back({"headless", std::nullopt});
    switches.push_back({"hide-scrollbars", std::nullopt});
    switches.push_back({"mute-audio", std::nullopt});
  }
  // A given switch replaces the whole default value and is not merged with it: "disable-features"
  // set to "X" drops both default features. A name given twice keeps its last value, because the
  // first occurrence is already in the list by then.
  for (const auto& [name, value] : options.switches) {
    bool replaced = false;
    for (auto& s : switches) {
      if (s.first == name) {
        s.second = value;
        replaced = true;
      }
    }
    if (!replaced) switches.push_back({name, value});
  }
  std::vector<std::string> args;
  for (const auto& [name, value] : switches) args.push_back(flag(name, value));
  args.push_back("--remote-debugging-port=0");
  args.push_back("--user-data-dir=" + profileDir);
  args.push_back("about:blank");
  return args;
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::launch(const LaunchOptions& options) {
  // A bare name is looked up on the search path; execve would take it relative to the
  // working folder and start whatever lies there under that name.
  std::string executable = options.executable;
  if (executable.find('/') == std::string::npos) {
    auto found = lookPath(executable);
    if (!found.ok()) return found.error();
    executable = *found;
  }
  // Created after the executable lookup, so a name that is not found leaves no folder behind.
  auto profile = fs::makeTempDir("browser-profile-");
  if (!profile.ok()) return profile.error();
  const std::vector<std::string> args = arguments(options, *profile);
  const std::vector<std::string> env = options.env ? *options.env : environmentWithoutSecrets();

  // The browser's parent-death signal is tied to the thread that forks it, not to the
  // process: the browser's own thread forks it and lives until `end` has ended it.
  std::unique_ptr<BrowserProcess> browser(new BrowserProcess());
  Spawned spawned;
  bool spawnDone = false;
  // The thread borrows locals of this function by reference. That holds because `launch` waits for
  // spawnDone below, and the thread touches none of them after setting it; it goes on with its own
  // copy `s`.
  browser->owner_ = std::thread([b = browser.get(), &spawned, &spawnDone, &executable, &args, &env] {
    Spawned s = spawnBrowser(executable, args, env);
    {
      std::lock_guard lock(b->mu_);
      spawned = s;
      spawnDone = true;
    }
    b->cv_.notify_all();
    if (s.pid < 0) return;  // nothing to keep alive
    b->keep();
  });
  pthread_setname_np(browser->owner_.native_handle(), "browser");
  {
    std::unique_lock lock(browser->mu_);
    browser->cv_.wait(lock, [&] { return spawnDone; });
  }
  if (spawned.pid < 0) {
    // pid_ and profile_ are not set yet, so `end` would neither kill nor remove anything; the join
    // and the folder's removal are done here.
    browser->owner_.join();
    (void)fs::removeAll(*profile);
    const int e = spawned.execErrno ? spawned.execErrno : spawned.setupErrno;
    return Error("fork/exec " + options.executable + ": " + text::errnoText(e));
  }

  browser->pid_ = spawned.pid;
  browser->stderrFd_ = spawned.stderrFd;
  browser->profile_ = *profile;

  // The endpoint comes as one line on standard error, after whatever the browser logs first.
  const auto until = Clock::now() + options.startTimeout;
  std::string output;
  std::string pending;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      browser->end(std::chrono::milliseconds(0));
      return Error("timed out waiting for the browser's DevTools endpoint");
    }
    pollfd p{browser->stderrFd_, POLLIN, 0};
    // Waits in slices of at most one second; a slice without data returns to the top, where the
    // deadline is checked again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(browser->stderrFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      browser->end(std::chrono::milliseconds(0));
      std::string tail = text::trimSpace(output.size() > kOutputTail ? output.substr(output.size() - kOutputTail) : output);
      return Error("browser exited before naming its DevTools endpoint" + (tail.empty() ? "" : ": " + tail));
    }
    output.append(buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read may stop in the middle of a line, so only text up to a newline is searched and the
    // remainder waits in `pending` for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      size_t at = line.find(kListening);
      if (at != std::string::npos) {
        browser->url_ = text::trimSpace(line.substr(at + kListening.size()));
        {
          // From here on `keep` reads the descriptor. Taking the lock also makes the stderrFd_
          // written earlier visible to that thread.
          std::lock_guard lock(browser->mu_);
          browser->draining_ = true;
        }
        browser->cv_.notify_all();
        return browser;
      }
    }
  }
}

void BrowserProcess::keep() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return draining_ || stopping_; });
    // Reached when `launch` gave up before the endpoint was known; `end` has then already dealt
    // with the browser.
    if (stopping_) return;
  }
  // Once the endpoint is known, the browser's standard error is read (and dropped) until it
  // ends, so that a browser that logs much never stalls on a full pipe.
  char buf[4096];
  while (!stop_.load()) {
    pollfd p{stderrFd_, POLLIN, 0};
    // The 100 ms limit bounds how long a silent pipe can delay noticing stop_, and with it the
    // join in `end`.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  std::unique_lock lock(mu_);
  // Even after standard error has closed, the thread must stay: its exit would make the kernel
  // kill a browser that is still running.
  cv_.wait(lock, [this] { return stopping_; });
}

void BrowserProcess::end(std::chrono::milliseconds grace) {
  // A second caller blocks here until the first has finished, then finds ended_ set. This also
  // makes the destructor harmless after an explicit call.
  std::lock_guard ending(endMu_);
  if (ended_) return;
  ended_ = true;
  if (pid_ > 0) {
    const auto until = Clock::now() + grace;
    while (!exited(pid_) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The browser is reaped only after its group was signalled, so the group id cannot have
    // been reused by then.
    ::kill(-pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Reaping covers only the browser itself; its helpers may take a moment to die, so the group
    // is signalled again every 20 ms for up to five seconds. Zombies do not count as running.
    const auto gone = Clock::now() + std::chrono::seconds(5);
    while (groupRunning(pid_) && Clock::now() < gone) {
      ::kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The browser is gone: its thread may end now.
  stop_ = true;
  {
    // Set under the lock so that `keep` cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (owner_.joinable()) owner_.join();
  // Closed only after the join, because `keep` may poll this descriptor until then.
  closeFd(stderrFd_);
  // A true result means the removal failed; it is tried once more after 100 ms, and that second
  // outcome is ignored.
  if (!profile_.empty() && fs::removeAll(profile_)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)fs::removeAll(profile_);
  }
}

BrowserProcess::~BrowserProcess() { end(std::chrono::milliseconds(0)); }

}  // namespace orvane::devtools
