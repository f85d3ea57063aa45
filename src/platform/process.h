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

#include "platform/context.h"
#include "platform/error.h"

namespace orvane {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::string dir;                // working folder; empty: the parent's
  // The child's whole environment ("NAME=value"); when absent, the parent's environment
  // less the names in `unsetEnv`.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> unsetEnv;
  std::vector<std::string> extraEnv;  // "NAME=value" added over the inherited environment
  std::optional<std::string> stdinData;  // absent: standard input reads as empty
  bool newProcessGroup = false;
  bool captureOutput = true;  // false: the child shares our standard output and error
};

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

// Runs to the end. Errors: the program cannot be found or started (text as
// `text::executableNotFound` or an OS error), or the context ended (the child is killed and
// reaped first; the error is the context's). A non-zero exit is not an error: see the result.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

// The path of an executable on PATH ("exec: \"x\": executable file not found in $PATH").
Result<std::string> lookPath(const std::string& name);

// A started child with optional pipes to its standard streams.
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
