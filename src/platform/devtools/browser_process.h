// A browser of the Chrome family started for remote debugging.
//
//   devtools::LaunchOptions opts{.executable = "/usr/bin/chromium"};
//   auto browser = devtools::BrowserProcess::launch(opts);
//   if (!browser.ok()) return browser.error();
//   auto client = devtools::Client::connect(ctx, (*browser)->webSocketUrl());
//
// Every launch gets a fresh profile folder under the system's temporary area and a
// debugging port of the browser's choosing; the endpoint comes from the "DevTools listening
// on" line the browser writes to its standard error. The browser leads a process group of
// its own and is started, with a parent-death signal, from a thread of its own ("browser")
// that lives until the browser has ended, so it never outlives this program. `end` (and the
// destructor) ends the whole group, reaps the browser, joins its thread and removes the
// profile folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace orvane::devtools {

struct LaunchOptions {
  std::string executable;
  bool headless = true;
  // Switches ("name" or "name" with a value) added to the launch defaults; a name that the
  // defaults carry too takes this value in their place.
  std::vector<std::pair<std::string, std::optional<std::string>>> switches{};
  // The browser's environment ("NAME=value"); absent: ours without the secret variables.
  std::optional<std::vector<std::string>> env{};
  std::chrono::milliseconds startTimeout{30000};
};

class BrowserProcess {
 public:
  // A bare executable name is looked up on the search path. Errors: no such name there
  // ("exec: "<name>": executable file not found in $PATH"), the executable cannot be
  // started ("fork/exec <path>: <cause>"), the browser ends
  // or stays silent before it names its endpoint ("browser exited before ..." with the end
  // of its output, "timed out waiting for the browser's DevTools endpoint").
  static Result<std::unique_ptr<BrowserProcess>> launch(const LaunchOptions& options);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // "ws://127.0.0.1:<port>/devtools/browser/<id>"
  const std::string& webSocketUrl() const { return url_; }
  const std::string& profileDir() const { return profile_; }
  pid_t pid() const { return pid_; }

  // Waits up to `grace` for the browser to end by itself (after a close asked over the
  // protocol), then kills what remains of its process group, reaps it and removes the
  // profile folder. Later calls do nothing.
  void end(std::chrono::milliseconds grace);

  // The command line of a launch (without the executable), for inspection.
  static std::vector<std::string> arguments(const LaunchOptions& options, const std::string& profileDir);

 private:
  BrowserProcess() = default;
  // The browser's own thread after the fork: it reads standard error once the endpoint is
  // known, and lives on until `end` has ended the browser.
  void keep();

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string url_;
  std::string profile_;
  std::thread owner_;  // "browser": forked it and reads its standard error until it ends
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // draining_, stopping_
  std::condition_variable cv_;
  bool draining_ = false;
  bool stopping_ = false;
  std::mutex endMu_;
  bool ended_ = false;
};

}  // namespace orvane::devtools
