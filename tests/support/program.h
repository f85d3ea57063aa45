// A program under test, started as a child with a clean environment of the test's own.
//
//   Program::Options opts;
//   opts.path = dir + "/bin/orvane";
//   opts.args = {"-production", "-gui-port", std::to_string(port)};
//   opts.dir = dir + "/work";
//   opts.env = {"HOME=" + home, ...};            // the whole environment
//   auto prog = Program::start(opts);
//   ASSERT_TRUE(prog->waitForLine("Serving static GUI", 10s));
//   prog->signal(SIGTERM);
//   auto status = prog->waitExit(10s);           // a wait status, as from waitpid
//
// Both output streams are read line by line on threads of their own; every wait is bounded.
// The destructor kills a child that still runs and reaps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/process.h"

namespace orvane::testing {

class Program {
 public:
  struct Options {
    std::string path;
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> env;  // "NAME=value": the whole environment
  };
  enum class Stream { Out, Err };

  // nullptr (and `error` set) when the program cannot be started.
  static std::unique_ptr<Program> start(const Options& opts, std::string* error = nullptr);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return child_->pid(); }
  void signal(int sig) { child_->signal(sig); }

  // The first line (from the start) of the stream that holds `needle`; nullopt when none
  // arrives within the time-out or the stream ends first.
  std::optional<std::string> waitForLine(std::string_view needle, std::chrono::milliseconds timeout,
                                         Stream stream = Stream::Err);
  // The lines read so far.
  std::vector<std::string> lines(Stream stream = Stream::Err) const;
  // All lines joined with "\n" (for failure messages).
  std::string text(Stream stream = Stream::Err) const;

  // The wait status once the program has ended and both streams are read to their end;
  // nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  // True when the program catches each of the signals (it has installed handlers), as
  // the kernel reports it; waits up to `timeout` for that to become true.
  bool waitCatching(std::initializer_list<int> signals, std::chrono::milliseconds timeout) const;
  bool catching(std::initializer_list<int> signals) const;
  // True when the program ignores each of the signals.
  bool ignoring(std::initializer_list<int> signals) const;

 private:
  Program() = default;
  void readLoop(int fd, Stream stream);
  // True when every one of the signals is in the mask of /proc/<pid>/status's `field`.
  bool inSignalMask(std::string_view field, std::initializer_list<int> signals) const;

  std::unique_ptr<ChildProcess> child_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  std::optional<int> status_;
  bool stop_ = false;
  std::thread outReader_, errReader_;
};

}  // namespace orvane::testing
