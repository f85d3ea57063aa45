#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/text/text.h"

extern char** environ;

namespace orvane {

namespace {

Error osErr(std::string_view op, std::string_view path, int errnum) {
  return Error(text::osError(op, path, errnum));
}

std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The child's environment: base (given or ours), less unsetEnv, plus extraEnv; a name that
// occurs more than once keeps its last value, at the position of its first occurrence.
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::vector<std::string> entries;
  if (opts.env) {
    entries = *opts.env;
  } else {
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  }
  for (const auto& x : opts.extraEnv) entries.push_back(x);

  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  for (auto& entry : entries) {
    std::string name(envName(entry));
    bool removed = false;
    for (const auto& u : opts.unsetEnv) {
      if (u == name) removed = true;
    }
    if (removed) continue;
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

// Writes without letting a closed pipe raise SIGPIPE in the process.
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
};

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

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  if (plan.stdinFd >= 0) {
    check(posix_spawn_file_actions_adddup2(&fa, plan.stdinFd, 0));
  } else {
    check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  }
  if (plan.stdoutFd >= 0) check(posix_spawn_file_actions_adddup2(&fa, plan.stdoutFd, 1));
  if (plan.stderrFd >= 0) check(posix_spawn_file_actions_adddup2(&fa, plan.stderrFd, 2));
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
  if (opts.newProcessGroup) {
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

// A pipe whose ends are close-on-exec.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// ---- ProcessResult

bool ProcessResult::exited() const { return WIFEXITED(waitStatus); }
int ProcessResult::exitCode() const { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
std::string ProcessResult::statusText() const { return text::processStatus(waitStatus); }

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

// ---- runProcess

namespace {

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

// The parent's ends of a spawned child's pipes (-1 where none was asked for).
struct SpawnedChild {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Makes the pipes asked for, spawns the child on them and closes the child's ends in the
// parent; on failure nothing stays open.
Result<SpawnedChild> spawnPiped(const ProcessOptions& opts, bool pipeIn, bool pipeOut, bool pipeErr) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((pipeIn && !makePipe(inPipe)) || (pipeOut && !makePipe(outPipe)) || (pipeErr && !makePipe(errPipe))) {
    int e = errno;
    closeAll();
    return osErr("pipe", "", e);
  }
  SpawnPlan plan;
  plan.stdinFd = inPipe[0];
  plan.stdoutFd = outPipe[1];
  plan.stderrFd = errPipe[1];
  auto spawned = spawnChild(opts, plan);
  // The child's ends are the child's now.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (!spawned.ok()) {
    closeAll();
    return spawned.error();
  }
  SpawnedChild child;
  child.pid = *spawned;
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  return child;
}

}  // namespace

Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts) {
  if (auto err = ctx.err()) return err;

  auto spawned = spawnPiped(opts, opts.stdinData.has_value(), opts.captureOutput, opts.captureOutput);
  if (!spawned.ok()) return spawned.error();
  pid_t pid = spawned->pid;

  // Shared with the callback, which may still be running on the context's thread when we return.
  auto waker = std::make_shared<Waker>();
  auto registration = ctx.onDone([waker] { waker->wake(); });

  int inFd = spawned->in, outFd = spawned->out, errFd = spawned->err;
  if (inFd >= 0) setNonBlocking(inFd);
  if (outFd >= 0) setNonBlocking(outFd);
  if (errFd >= 0) setNonBlocking(errFd);
  // Once the output pipes are closed (or when there are none), the end of the child itself
  // is what we wait for, still watching the context.
  int pidFd = openPidfd(pid);

  ProcessResult result;
  size_t written = 0;
  const std::string empty;
  const std::string& input = opts.stdinData ? *opts.stdinData : empty;
  if (inFd >= 0 && input.empty()) closeFd(inFd);

  bool childEnded = false;  // seen through pidFd or the fallback check
  bool cancelled = false;
  char buf[65536];
  for (;;) {
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    bool pipesOpen = outFd >= 0 || errFd >= 0;
    if (!pipesOpen && childEnded) break;

    pollfd fds[5];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
    fds[n] = {waker->fds[0], POLLIN, 0};
    ++n;
    if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[errIdx = n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[inIdx = n++] = {inFd, POLLOUT, 0};
    if (pidFd >= 0 && !childEnded) fds[pidIdx = n++] = {pidFd, POLLIN, 0};
    // Without a pidfd (old kernels), look at the child now and then.
    bool checkChild = !pipesOpen && pidFd < 0;
    int r = ::poll(fds, static_cast<nfds_t>(n), checkChild ? 20 : -1);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (checkChild) {
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
          childEnded = true;
        }
      }
      continue;
    }

    auto drain = [&](int& fd, std::string& sink) {
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<size_t>(got));
          if (static_cast<size_t>(got) < sizeof buf) return;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeFd(fd);  // end of file or a read error
        return;
      }
    };
    if (outIdx >= 0 && fds[outIdx].revents) drain(outFd, result.out);
    if (errIdx >= 0 && fds[errIdx].revents) drain(errFd, result.err);
    if (inIdx >= 0 && fds[inIdx].revents) {
      while (inFd >= 0 && written < input.size()) {
        ssize_t w = writeNoSigpipe(inFd, input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          closeFd(inFd);  // the child stopped reading (EPIPE): not an error
        }
      }
      if (written >= input.size()) closeFd(inFd);
    }
    if (pidIdx >= 0 && fds[pidIdx].revents) childEnded = true;
  }

  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  closeFd(pidFd);
  registration = Context::Registration();

  if (cancelled) {
    // The child is ours and not yet reaped, so its pid (and group id) cannot have been reused.
    ::kill(opts.newProcessGroup ? -pid : pid, SIGKILL);
    int st = 0;
    waitChild(pid, &st);
    return ctx.err();
  }
  int st = 0;
  if (waitChild(pid, &st) < 0) return osErr("wait", "", errno);
  result.waitStatus = st;
  return result;
}

// ---- ChildProcess

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessOptions& opts, Pipes pipes) {
  auto spawned = spawnPiped(opts, pipes.in, pipes.out, pipes.err);
  if (!spawned.ok()) return spawned.error();
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = spawned->pid;
  child->group_ = opts.newProcessGroup;
  child->in_ = spawned->in;
  child->out_ = spawned->out;
  child->err_ = spawned->err;
  return child;
}

ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0 && !reaped_) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int st = 0;
    waitChild(pid_, &st);
  }
}

void ChildProcess::closeStdin() { closeFd(in_); }

void ChildProcess::signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

Result<ProcessResult> ChildProcess::wait() {
  if (!reaped_) {
    int st = 0;
    if (waitChild(pid_, &st) < 0) return osErr("wait", "", errno);
    reaped_ = true;
    status_ = st;
  }
  ProcessResult r;
  r.waitStatus = status_;
  return r;
}

std::optional<int> ChildProcess::poll() {
  if (!reaped_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    status_ = st;
  }
  return status_;
}

}  // namespace orvane
