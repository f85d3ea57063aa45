// Child processes over posix_spawn.
//
// `runProcess` starts a program from an argument vector (never through a shell unless the
// caller runs one), feeds its standard input, captures its output and waits; a deadline or
// cancellation of the context kills the child (its whole process group when it has one).
// `ChildProcess` is the same start for callers that stream output or wait later. Only our
// own children are reaped (never waitpid(-1)).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane {

struct ProcessOptions {
  // argv[0] is looked up on the parent's PATH when it has no "/" (see `lookPath`); the child
  // still sees argv[0] as given.
  std::vector<std::string> argv{};
  std::string dir{};              // working folder; empty: the parent's
  // The child's whole environment ("NAME=value"); when absent, the parent's environment.
  std::optional<std::vector<std::string>> env{};
  // Names removed from that environment (given or inherited).
  std::vector<std::string> unsetEnv{};
  // "NAME=value" entries added last, replacing entries of the same name. When a name occurs
  // more than once in the result, the last entry wins.
  std::vector<std::string> extraEnv{};
  std::optional<std::string> stdinData{};  // absent: standard input reads as empty (/dev/null)
  bool newProcessGroup = false;  // the child leads a process group of its own
  bool captureOutput = true;  // false: the child shares our standard output and error
};
// Every child starts with an empty signal mask and every signal at its default action, and
// with no file descriptor of ours beyond its three standard streams.

struct ProcessResult {
  int waitStatus = 0;  // as from waitpid
  std::string out;     // captured standard output
  std::string err;     // captured standard error
  bool exited() const;
  int exitCode() const;  // -1 when killed by a signal
  bool success() const { return exited() && exitCode() == 0; }
  // "exit status 3", "signal: killed"
  std::string statusText() const;
};

// Runs to the end: feeds `stdinData` (a child that stops reading early is not an error) and
// reads standard output and error until both close, then reaps the child. Errors: the
// program cannot be found or started (`exec: "foo": executable file not found in $PATH`,
// `fork/exec /p: permission denied`, `chdir /d: no such file or directory`), or the context
// ended (the child, or its whole group with `newProcessGroup`, is killed with SIGKILL and
// reaped first; the error is the context's own, test with isError). A non-zero exit is not
// an error: see the result. A context that has already ended starts nothing.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

// The path of an executable: a name with "/" is checked as it is; otherwise each folder of
// PATH is tried in order (an empty entry is the working folder). Errors:
// `exec: "x": executable file not found in $PATH`, `exec: "./x": permission denied`,
// `exec: "x": cannot run executable found relative to current directory`.
Result<std::string> lookPath(const std::string& name);

// A started child with optional pipes to its standard streams. `start` uses argv, dir, the
// environment fields and newProcessGroup of the options; standard input is /dev/null unless
// piped, standard output and error are ours unless piped. The pipe ends are blocking and
// close-on-exec; they belong to the object.
class ChildProcess {
 public:
  struct Pipes {
    bool in = false, out = false, err = false;
  };
  static Result<std::unique_ptr<ChildProcess>> start(const ProcessOptions& opts, Pipes pipes);
  ~ChildProcess();  // closes pipes; a child still running is killed and reaped

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  // Sends a signal to the child (to its group when it has its own).
  void signal(int sig);
  // Waits for the end; the result holds the wait status (output is the caller's to read).
  Result<ProcessResult> wait();
  // Non-blocking: the wait status when it has ended.
  std::optional<int> poll();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace orvane
