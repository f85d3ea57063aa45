#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "platform/os/environment.h"
#include "platform/text/text.h"

namespace orvane {

namespace {

using Clock = ChildProcess::Clock;

Error osErr(std::string_view op, std::string_view path, int errnum) {
  return Error(text::osError(op, path, errnum));
}

std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The child's environment: base (given, or ours without the program's secrets), less
// unsetEnv, plus extraEnv; a name that occurs more than once keeps its last value, at the
// position of its first occurrence.
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::vector<std::string> entries = opts.env ? *opts.env : environmentWithoutProgramSecrets();
  for (const auto& x : opts.extraEnv) entries.push_back(x);

  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  for (auto& entry : entries) {
    std::string name(envName(entry));
    if (std::find(opts.unsetEnv.begin(), opts.unsetEnv.end(), name) != opts.unsetEnv.end()) continue;
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Checks that `file` is something we may execute. 0 or an errno value.
int findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return e;
  return (st.st_mode & 0111) ? 0 : EACCES;
}

std::string execError(std::string_view name, std::string_view cause) {
  return "exec: \"" + std::string(name) + "\": " + std::string(cause);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Writes without letting a closed pipe raise SIGPIPE, whether or not the process ignores it.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  ssize_t r = ::write(fd, data, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = e;
  return r;
}

pid_t waitChild(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

struct SpawnPlan {
  int stdinFd = -1;   // -1: /dev/null
  int stdoutFd = -1;  // -1: ours
  int stderrFd = -1;  // -1: ours
  std::string terminal;  // the path of a terminal for all three, opened as the controlling one
};

// ---- children that end with this program

// A child that must not outlive this program cannot simply be given a parent-death signal:
// the signal reaches the child alone, and what the child started (a compiler's assembler
// and linker) would run on and write its output. So the child runs under a guard: a forked
// copy of this program that leads the child's process group, asks the kernel for a signal
// when this program ends (PR_SET_PDEATHSIG, checked against getppid), kills the whole group
// then, and otherwise waits for the child and ends the way it ended. Between the fork and
// the child's exec only async-signal-safe calls are made; everything they use is prepared
// before the fork.
struct GuardPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: ours
  bool newSession;
  int stdinFd, stdoutFd, stderrFd;  // as in SpawnPlan
  int report;                       // write end of the start report pipe (close-on-exec)
  pid_t parent;                     // this program
  int deathSignal;
  int maxFd;                        // for closing descriptors where close_range is missing
};

// An errno value for the starting side to read; async-signal-safe.
void reportErrno(int fd, int e) {
  ssize_t ignored = ::write(fd, &e, sizeof e);
  (void)ignored;
}

// dup2 that also clears close-on-exec when the descriptor already sits in its place.
bool placeFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The kernel's signal mask: every signal, or every signal but one.
void maskSignals(int except) {
  unsigned long mask = ~0UL;
  if (except > 0) mask &= ~(1UL << (except - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

[[noreturn]] void runGuard(const GuardPlan& g) {
  resetSignalsForExec();
  maskSignals(0);  // taken one at a time below
  if (g.newSession) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  ::prctl(PR_SET_PDEATHSIG, g.deathSignal);
  if (::getppid() != g.parent) ::_exit(127);  // the program ended before the guard was set

  // The report pipe moves to descriptor 3, the streams to 0, 1 and 2; nothing else of ours
  // stays open (the guard keeps no other child's pipe alive).
  const int report = ::fcntl(g.report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  bool placed = true;
  if (g.stdinFd >= 0) {
    placed = placeFd(g.stdinFd, 0);
  } else {
    const int devnull = ::open("/dev/null", O_RDONLY);
    placed = devnull >= 0 && placeFd(devnull, 0);
    if (devnull > 0) ::close(devnull);
  }
  if (placed && g.stdoutFd >= 0) placed = placeFd(g.stdoutFd, 1);
  if (placed && g.stderrFd >= 0) placed = placeFd(g.stderrFd, 2);
  if (!placed) {
    reportErrno(report, errno);
    ::_exit(127);
  }
  if (report != 3 && ::dup3(report, 3, O_CLOEXEC) != 3) {
    reportErrno(report, errno);
    ::_exit(127);
  }
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd <= g.maxFd; ++fd) ::close(fd);
  }
  if (g.dir && ::chdir(g.dir) != 0) {
    reportErrno(3, errno);
    ::_exit(127);
  }

  const pid_t worker = ::fork();
  if (worker < 0) {
    reportErrno(3, errno);
    ::_exit(127);
  }
  if (worker == 0) {
    resetSignalsForExec();
    ::execve(g.path, g.argv, g.envp);
    reportErrno(3, errno);
    ::_exit(127);
  }
  // The worker reports its own start; the guard holds none of the streams.
  for (int fd = 0; fd <= 3; ++fd) ::close(fd);

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, g.deathSignal);
  for (;;) {
    siginfo_t info;
    const long sig = ::syscall(SYS_rt_sigtimedwait, &wanted, &info, nullptr, _NSIG / 8);
    if (sig == g.deathSignal) {
      // Also sent when the thread that started the child ends: only a new parent counts.
      if (::getppid() != g.parent) ::kill(0, SIGKILL);
      continue;
    }
    if (sig != SIGCHLD) continue;
    int st = 0;
    if (::waitpid(worker, &st, WNOHANG) != worker) continue;
    if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
    // Ended by a signal: the guard ends by the same one (its action is the default).
    const int term = WTERMSIG(st);
    maskSignals(term);
    ::kill(::getpid(), term);
    ::_exit(128 + term);
  }
}

// Starts the guard, which starts the child; the child's start is reported as posix_spawn
// reports it.
Result<pid_t> spawnGuarded(const std::string& path, char* const* argv, char* const* envp,
                           const ProcessOptions& opts, const SpawnPlan& plan) {
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return osErr("pipe", "", errno);
  rlimit files{};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                        : 1 << 16;
  const GuardPlan g{.path = path.c_str(),
                    .argv = argv,
                    .envp = envp,
                    .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
                    .newSession = opts.newSession,
                    .stdinFd = plan.stdinFd,
                    .stdoutFd = plan.stdoutFd,
                    .stderrFd = plan.stderrFd,
                    .report = report[1],
                    .parent = ::getpid(),
                    .deathSignal = SIGRTMAX,
                    .maxFd = maxFd};
  const pid_t pid = ::fork();
  if (pid == 0) runGuard(g);
  const int forkErrno = errno;
  closeFd(report[1]);
  if (pid < 0) {
    closeFd(report[0]);
    return osErr("fork/exec", path, forkErrno);
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st = 0;
    waitChild(pid, &st);
    return osErr("fork/exec", path, e);
  }
  return pid;
}

// Starts the child. The descriptors in `plan` become its standard streams.
Result<pid_t> spawnChild(const ProcessOptions& opts, const SpawnPlan& plan) {
  if (opts.argv.empty()) return Error("exec: no command");
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found.ok()) return found.error();
    path = *found;
  }
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return osErr("chdir", opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) return osErr("chdir", opts.dir, ENOTDIR);
  }

  std::vector<std::string> env = buildEnv(opts);
  std::vector<char*> argvp, envp;
  for (const auto& a : opts.argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (opts.endWithParent) return spawnGuarded(path, argvp.data(), envp.data(), opts, plan);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  if (!plan.terminal.empty()) {
    // Opened after setsid and without O_NOCTTY, the terminal becomes the controlling one.
    check(posix_spawn_file_actions_addopen(&fa, 0, plan.terminal.c_str(), O_RDWR, 0));
    check(posix_spawn_file_actions_adddup2(&fa, 0, 1));
    check(posix_spawn_file_actions_adddup2(&fa, 0, 2));
  } else {
    if (plan.stdinFd >= 0) {
      check(posix_spawn_file_actions_adddup2(&fa, plan.stdinFd, 0));
    } else {
      check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
    }
    if (plan.stdoutFd >= 0) check(posix_spawn_file_actions_adddup2(&fa, plan.stdoutFd, 1));
    if (plan.stderrFd >= 0) check(posix_spawn_file_actions_adddup2(&fa, plan.stderrFd, 2));
  }
  // Nothing of ours beyond the standard streams reaches the child, close-on-exec or not.
  check(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
  if (!opts.dir.empty()) check(posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str()));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(posix_spawnattr_setsigmask(&attr, &empty));
  check(posix_spawnattr_setsigdefault(&attr, &all));
  if (opts.newSession || !plan.terminal.empty()) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its group too
  } else if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&attr, 0));
  }
  check(posix_spawnattr_setflags(&attr, flags));

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return osErr("fork/exec", path, rc);
  return pid;
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfd_open's descriptors are close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int pidfdSignal(int pidFd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0));
#else
  (void)pidFd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Wakes a poll loop from another thread (the context's callback).
struct Waker {
  int fds[2] = {-1, -1};
  Waker() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~Waker() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  void wake() {
    char c = 1;
    if (fds[1] >= 0) (void)!::write(fds[1], &c, 1);
  }
};

// A waker that the context's end wakes. The waker is shared with the callback, which may
// still be running on the context's thread when the registration goes.
struct ContextWaker {
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  Context::Registration registration;
  explicit ContextWaker(const Context& ctx) : registration(ctx.onDone([w = waker] { w->wake(); })) {}
  int fd() const { return waker->fds[0]; }
};

// Milliseconds for poll until `until` (rounded up; -1 without a limit).
int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Without a pidfd (old kernels) the end of a child is looked for this often.
constexpr int kEndCheckMs = 10;
// After a run's child has ended, its pipes are read for at most this long.
constexpr auto kDrainTime = std::chrono::milliseconds(200);

}  // namespace

// ---- ProcessResult

bool ProcessResult::exited() const { return WIFEXITED(waitStatus); }
int ProcessResult::exitCode() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
std::string ProcessResult::statusText() const { return text::processStatus(waitStatus); }

const Error& outputLimitExceeded() {
  static const Error e = Error::sentinel("process output exceeds its limit");
  return e;
}

std::string outputLimitText(size_t maxOutput) {
  return "output exceeds the limit of " + std::to_string(maxOutput) + " bytes";
}

// ---- resetSignalsForExec

void resetSignalsForExec() {
  // Straight to the kernel: the C library refuses to touch the signals it keeps for itself
  // (the first real-time ones), and those may arrive ignored from whatever started this
  // process. An all-zero kernel record is SIG_DFL with no flags and an empty mask.
  unsigned long dfl[8] = {};
  const unsigned long none = 0;
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof none);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// ---- lookPath

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int e = findExecutable(name);
    if (e == 0) return name;
    if (e == ENOENT || e == ENOTDIR) return Error(execError(name, text::osError("stat", name, e)));
    return Error(execError(name, text::errnoText(e)));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  if (!name.empty()) {
    for (;;) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (findExecutable(candidate) == 0) {
        if (candidate[0] != '/') {
          return Error(execError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error(text::executableNotFound(name));
}

// ---- ChildProcess

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessOptions& opts, Streams streams) {
  SpawnPlan plan;
  if (opts.endWithParent && streams.terminalFd >= 0) {
    return Error("exec: a child on a terminal cannot be made to end with its parent");
  }
  if (streams.terminalFd >= 0) {
    char name[256];
    if (int e = ::ttyname_r(streams.terminalFd, name, sizeof name); e != 0) return osErr("ttyname", "", e);
    plan.terminal = name;
    streams = Streams{.terminalFd = streams.terminalFd};
  }
  // Pipes whose ends are close-on-exec; the child's ends are dup'ed into place.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  const std::pair<bool, int*> wanted[] = {{streams.in, inPipe}, {streams.out, outPipe}, {streams.err, errPipe}};
  for (auto [want, fds] : wanted) {
    if (want && ::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      closeAll();
      return osErr("pipe", "", e);
    }
  }
  plan.stdinFd = streams.in ? inPipe[0] : streams.inFd;
  plan.stdoutFd = streams.out ? outPipe[1] : streams.outFd;
  plan.stderrFd = streams.err ? errPipe[1] : streams.errFd;
  auto spawned = spawnChild(opts, plan);
  // The child's ends are the child's now.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (!spawned.ok()) {
    closeAll();
    return spawned.error();
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = *spawned;
  child->pidFd_ = openPidfd(child->pid_);
  child->group_ = opts.newProcessGroup || opts.newSession || opts.endWithParent || !plan.terminal.empty();
  child->in_ = inPipe[1];
  child->out_ = outPipe[0];
  child->err_ = errPipe[0];
  if (child->in_ >= 0) setNonBlocking(child->in_);  // writeStdin waits with poll
  return child;
}

ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  terminate(Clock::duration::zero());
  closeFd(pidFd_);
}

Error ChildProcess::writeStdin(const Context& ctx, std::string_view data) {
  std::lock_guard lock(inMu_);
  if (in_ < 0) return Error("write stdin: file already closed");
  std::optional<ContextWaker> waker;  // made only when the pipe is full
  while (!data.empty()) {
    ssize_t w = writeNoSigpipe(in_, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return osErr("write", "stdin", errno);
    if (!waker) waker.emplace(ctx);
    if (auto err = ctx.err()) return err;
    pollfd fds[2] = {{in_, POLLOUT, 0}, {waker->fd(), POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
  return Error();
}

void ChildProcess::closeStdin() {
  std::lock_guard lock(inMu_);
  closeFd(in_);
}

Error ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  return signalLocked(sig);
}

Error ChildProcess::signalLocked(int sig) {
  if (reaped_) return Error("os: process already finished");
  // Unreaped, the child holds its pid and so its group's id: neither can name another
  // process yet. The pidfd names the child itself even if something else reaped it.
  int r = group_ ? ::kill(-pid_, sig) : pidFd_ >= 0 ? pidfdSignal(pidFd_, sig) : ::kill(pid_, sig);
  if (r != 0) return Error("kill: " + text::errnoText(errno));
  return Error();
}

bool ChildProcess::ended() const {
  if (pidFd_ >= 0) {
    pollfd p{pidFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  return r != 0 || info.si_pid == pid_;  // an error: reaped already
}

bool ChildProcess::awaitEnd(const Context& ctx, std::optional<Clock::time_point> until) {
  std::optional<ContextWaker> waker;
  for (;;) {
    if (ended()) return true;
    if (ctx.done()) return false;
    if (until && Clock::now() >= *until) return false;
    if (!waker) waker.emplace(ctx);
    pollfd fds[2] = {{waker->fd(), POLLIN, 0}, {pidFd_, POLLIN, 0}};
    int timeout = pollTimeout(until);
    if (pidFd_ < 0 && (timeout < 0 || timeout > kEndCheckMs)) timeout = kEndCheckMs;
    ::poll(fds, pidFd_ >= 0 ? 2 : 1, timeout);
  }
}

std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  if (!block && !ended()) return std::nullopt;
  // The leader has ended (or is about to, killed): nothing of its group outlives it.
  if (group_) ::kill(-pid_, SIGKILL);
  int st = 0;
  if (waitChild(pid_, &st) == pid_) {
    status_ = st;
  } else {
    reapErrno_ = errno;  // reaped by someone else (SIGCHLD ignored): the status is lost
  }
  reaped_ = true;
  return status_;
}

Result<ProcessResult> ChildProcess::wait() { return wait(Context::background()); }

Result<ProcessResult> ChildProcess::wait(const Context& ctx) {
  if (!awaitEnd(ctx, std::nullopt)) return ctx.err();
  ProcessResult r;
  r.waitStatus = reap(true).value_or(0);
  std::lock_guard lock(mu_);
  if (reapErrno_ != 0) return osErr("wait", "", reapErrno_);
  return r;
}

std::optional<ProcessResult> ChildProcess::waitFor(Clock::duration timeout) {
  if (!awaitEnd(Context::background(), Clock::now() + timeout)) return std::nullopt;
  ProcessResult r;
  r.waitStatus = reap(true).value_or(0);
  return r;
}

std::optional<int> ChildProcess::poll() { return reap(false); }

void ChildProcess::release() {
  std::lock_guard lock(mu_);
  reaped_ = true;  // as far as this object goes, the child is done with
}

ProcessResult ChildProcess::terminate(Clock::duration grace) {
  {
    // Reaped (or let go) already: nothing is left to signal or wait for.
    std::lock_guard lock(mu_);
    if (reaped_) {
      ProcessResult r;
      r.waitStatus = status_;
      return r;
    }
  }
  if (!ended()) {
    bool endedOnRequest = false;
    if (grace > Clock::duration::zero()) {
      (void)signal(SIGTERM);
      endedOnRequest = awaitEnd(Context::background(), Clock::now() + grace);
    }
    if (!endedOnRequest) (void)signal(SIGKILL);
    awaitEnd(Context::background(), std::nullopt);
  }
  ProcessResult r;
  r.waitStatus = reap(true).value_or(0);
  return r;
}

// ---- runProcess

Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts) {
  if (auto err = ctx.err()) return err;

  const bool feed = opts.stdinData && !opts.stdinData->empty();
  auto started = ChildProcess::start(opts, {.in = feed, .out = opts.captureOutput, .err = opts.captureOutput});
  if (!started.ok()) return started.error();
  ChildProcess& child = **started;
  ContextWaker waker(ctx);
  if (child.out_ >= 0) setNonBlocking(child.out_);
  if (child.err_ >= 0) setNonBlocking(child.err_);

  ProcessResult result;
  Error failure;
  std::string_view input = feed ? std::string_view(*opts.stdinData) : std::string_view();
  char buf[65536];
  // Reads what the pipe holds now (to its end, or until it would block or `until` passes).
  auto drain = [&](int& fd, std::string& sink, const char* stream, std::optional<Clock::time_point> until) {
    while (fd >= 0 && !failure && !(until && Clock::now() >= *until)) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        closeFd(fd);  // end of file or a read error
        return;
      }
      if (sink.size() + static_cast<size_t>(got) > opts.maxOutput) {
        if (opts.keepOutputAtLimit) sink.append(buf, opts.maxOutput - sink.size());
        failure = Error(opts.argv[0] + ": " + stream + " exceeds the limit of " + std::to_string(opts.maxOutput) +
                            " bytes",
                        outputLimitExceeded());
        return;
      }
      sink.append(buf, static_cast<size_t>(got));
    }
  };

  bool leaderEnded = false;
  while (!failure && !leaderEnded) {
    if (auto err = ctx.err()) {
      failure = err;
      break;
    }
    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[n] = {fd, events, 0};
      return static_cast<int>(n++);
    };
    add(waker.fd(), POLLIN);
    int outIdx = add(child.out_, POLLIN), errIdx = add(child.err_, POLLIN), inIdx = add(child.in_, POLLOUT);
    int pidIdx = add(child.pidFd_, POLLIN);
    if (::poll(fds, n, pidIdx < 0 ? kEndCheckMs : -1) < 0 && errno != EINTR) {
      failure = osErr("poll", "", errno);
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents) drain(child.out_, result.out, "standard output", std::nullopt);
    if (errIdx >= 0 && fds[errIdx].revents) drain(child.err_, result.err, "standard error", std::nullopt);
    if (inIdx >= 0 && fds[inIdx].revents) {
      while (!input.empty()) {
        ssize_t w = writeNoSigpipe(child.in_, input.data(), input.size());
        if (w > 0) {
          input.remove_prefix(static_cast<size_t>(w));
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          input = {};  // the child stopped reading (EPIPE): not an error
        }
      }
      if (input.empty()) child.closeStdin();
    }
    leaderEnded = pidIdx >= 0 ? fds[pidIdx].revents != 0 : child.ended();
  }

  if (failure && opts.keepOutputAtLimit && isError(failure, outputLimitExceeded())) {
    result.waitStatus = child.terminate(Clock::duration::zero()).waitStatus;
    result.outputLimited = true;
    return result;
  }
  if (failure) {
    child.terminate(Clock::duration::zero());
    return failure;
  }
  // Reaping ends the rest of a group of its own. Whatever still holds the pipes then (a
  // process that left the group, or any background process without one) does not hold us:
  // what the pipes hold is read for a bounded time, then they are closed.
  auto finished = child.wait();
  if (!finished.ok()) return finished.error();
  result.waitStatus = finished->waitStatus;
  child.closeStdin();
  auto until = Clock::now() + kDrainTime;
  drain(child.out_, result.out, "standard output", until);
  drain(child.err_, result.err, "standard error", until);
  if (failure && opts.keepOutputAtLimit && isError(failure, outputLimitExceeded())) {
    result.outputLimited = true;
    return result;
  }
  if (failure) return failure;
  return result;
}

}  // namespace orvane
