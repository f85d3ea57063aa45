// Child processes over posix_spawn.
//
// `ChildProcess` starts a program from an argument vector (never through a shell unless the
// caller runs one) and holds it: pipes to its standard streams or descriptors of ours in
// their place, waits that honour a context or a time-out, signals that never reach a reused
// pid, and an end with a grace period. `runProcess` is the same start for run-to-end jobs:
// it feeds standard input, captures output up to a limit and waits for the child (not for
// whatever else holds its pipes). Only our own children are reaped (never waitpid(-1)).
//
// A child in a process group of its own (`newProcessGroup`, `newSession`) is treated as one
// job: signals go to the whole group, and once its leader has ended whatever remains of
// the group is killed before the leader is reaped (so that the group id cannot have been
// reused when it is signalled).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane {

struct ProcessOptions {
  // argv[0] is looked up on the parent's PATH when it has no "/" (see `lookPath`); the child
  // still sees argv[0] as given.
  std::vector<std::string> argv{};
  std::string dir{};              // working folder; empty: the parent's
  // The child's whole environment ("NAME=value"); when absent, the parent's environment
  // without the program's secrets (`environmentWithoutProgramSecrets()`, environment.h).
  // Children started for agents get `environmentWithoutSecrets()`.
  std::optional<std::vector<std::string>> env{};
  // Names removed from that environment (given or inherited).
  std::vector<std::string> unsetEnv{};
  // "NAME=value" entries added last, replacing entries of the same name. When a name occurs
  // more than once in the result, the last entry wins.
  std::vector<std::string> extraEnv{};
  std::optional<std::string> stdinData{};  // runProcess; absent: standard input reads as empty
  bool newProcessGroup = false;  // the child leads a process group of its own
  bool newSession = false;       // the child leads a session of its own (setsid), and so a group
  // The child, and everything it starts, ends with this program however the program ends
  // (a kill -9 included): it runs under a small guard that leads a process group of its
  // own (so the option gives the child one), kills the group once this program is gone and
  // otherwise ends as the child ended. For work that must not outlive the program, such as
  // a build's compiler. Not for a child on a terminal.
  bool endWithParent = false;
  bool captureOutput = true;     // runProcess; false: the child shares our standard output and error
  // runProcess: the most bytes kept of each captured stream; a child that writes more is
  // killed and the run fails with `outputLimitExceeded()`.
  size_t maxOutput = 32u << 20;
  // runProcess: a child that writes more than `maxOutput` is still killed, but the run gives
  // its result: each stream's first `maxOutput` bytes, `outputLimited` set, the kill's status.
  bool keepOutputAtLimit = false;
};
// Every child starts with an empty signal mask and every signal at its default action, and
// with no file descriptor of ours beyond its three standard streams.

struct ProcessResult {
  int waitStatus = 0;  // as from waitpid
  std::string out;     // captured standard output
  std::string err;     // captured standard error
  bool outputLimited = false;  // killed for output beyond the limit (`keepOutputAtLimit`)
  bool exited() const;
  int exitCode() const;  // -1 when killed by a signal
  bool success() const { return exited() && exitCode() == 0; }
  // "exit status 3", "signal: killed"
  std::string statusText() const;
};

// The cause of a run whose output went beyond `maxOutput` (test with isError).
const Error& outputLimitExceeded();
// How an answer names a run cut short for its output: "output exceeds the limit of <n> bytes".
std::string outputLimitText(size_t maxOutput);

// Runs to the end: feeds `stdinData` (a child that stops reading early is not an error) and
// reads standard output and error while the child runs. Once the child has ended (with its
// group, when it has one of its own), what its pipes still hold is read for a short bounded
// time and the child is reaped: a background process that keeps the pipes open does not
// hold the run. Errors: the program cannot be found or started (`exec: "foo": executable
// file not found in $PATH`, `fork/exec /p: permission denied`, `chdir /d: no such file or
// directory`), the output went beyond its limit, or the context ended (the error is the
// context's own, test with isError); in both of the last the child, or its whole group, is
// killed and reaped first. A non-zero exit is not an error: see the result. A context that
// has already ended starts nothing.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

// For a child made with `fork` (not `posix_spawn`, which does this itself), just before
// `exec`: every signal back to its default action and an empty signal mask, so that the
// program it runs does not inherit what this process ignores or blocks (`SIGPIPE`).
// Async-signal-safe.
void resetSignalsForExec();

// The path of an executable: a name with "/" is checked as it is; otherwise each folder of
// PATH is tried in order (an empty entry is the working folder). Errors:
// `exec: "x": executable file not found in $PATH`, `exec: "./x": permission denied`,
// `exec: "x": cannot run executable found relative to current directory`.
Result<std::string> lookPath(const std::string& name);

// A started child. `start` uses argv, dir, the environment fields, newProcessGroup and
// newSession of the options. Its methods may be called from several threads at once (one
// reader per output stream); the destructor runs when no other call is under way.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // The child's standard streams: a pipe (whose other end this object holds), a
  // descriptor of ours (which stays the caller's; it may be closed once `start` returns),
  // or else /dev/null for standard input and our own stream for output and error.
  struct Streams {
    bool in = false, out = false, err = false;  // pipes
    int inFd = -1, outFd = -1, errFd = -1;      // descriptors given instead
    // A terminal (the slave side of a pseudo-terminal): the child's standard input, output
    // and error, and its controlling terminal. The child gets a session of its own.
    int terminalFd = -1;
  };

  static Result<std::unique_ptr<ChildProcess>> start(const ProcessOptions& opts, Streams streams);
  // Closes the pipes; a child still running is killed (with its group) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ownGroup() const { return group_; }
  // The read ends of the output pipes (-1 when not piped): blocking, close-on-exec.
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Writes all of `data` to the child's standard input pipe. A child that has closed its
  // end (or ended) gives "write stdin: broken pipe", never a signal; standard input not
  // piped or already closed gives "write stdin: file already closed"; a context that ends
  // while the child does not read gives the context's error (part of `data` may be sent).
  Error writeStdin(const Context& ctx, std::string_view data);
  // Closes the standard input pipe: the child reads the end of its input.
  void closeStdin();

  // Sends a signal to the child, or to its whole group when it has one of its own. Once
  // the child has been reaped: "os: process already finished".
  Error signal(int sig);

  // Waits for the end and reaps the child; the result holds the wait status (output is the
  // caller's to read). With a context: its error when it ends first (the child runs on).
  Result<ProcessResult> wait();
  Result<ProcessResult> wait(const Context& ctx);
  // nullopt when the child still runs after `timeout`.
  std::optional<ProcessResult> waitFor(Clock::duration timeout);
  // Non-blocking: the wait status once it has ended (the child is reaped then).
  std::optional<int> poll();

  // Ends the child: SIGTERM (to the group), then SIGKILL to whatever still runs once it has
  // not ended within `grace` (at once for a grace of zero); reaps it and gives its result.
  ProcessResult terminate(Clock::duration grace);

  // Lets the child go: it runs on, and this object no longer signals, waits for or reaps it
  // (its destructor leaves it be). For a child that outlives the component that watched it.
  void release();

 private:
  ChildProcess() = default;
  friend Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

  // True once the child has ended (or been reaped); false when the context ends or
  // `until` passes first. Reaps nothing.
  bool awaitEnd(const Context& ctx, std::optional<Clock::time_point> until);
  // True when the child has ended or been reaped; does not wait.
  bool ended() const;
  // Kills what remains of the group, reaps the child when it has ended (or, with `block`,
  // waits for it); the wait status once reaped.
  std::optional<int> reap(bool block);
  Error signalLocked(int sig);

  pid_t pid_ = -1;
  int pidFd_ = -1;  // -1 where the kernel gives none
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  mutable std::mutex mu_;  // reaped_, status_: signals never race the reaping
  bool reaped_ = false;
  int status_ = 0;
  int reapErrno_ = 0;
  std::mutex inMu_;  // in_
};

}  // namespace orvane
