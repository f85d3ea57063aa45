// Tells, without waiting, whether some files of one folder have changed since the last look:
// written to, truncated, made, removed or renamed, by this process or any other (the kernel's
// inotify). The files are those whose names start with a given prefix ("auth.db" watches
// "auth.db", "auth.db-wal", "auth.db-journal", ...).
//
// A change is known to the watch once the call that made it has returned, so a look taken
// after that call always sees it. Events the kernel had to drop count as a change; once it
// stops watching the folder (it was removed or moved), every look reports a change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/error.h"

namespace orvane {

class FileChangeWatch {
 public:
  // Watches `dir` for changes of files named `prefix`...; fails where the folder cannot be
  // watched (it is missing, or the system's watch limits are reached).
  static Result<std::unique_ptr<FileChangeWatch>> open(const std::string& dir, std::string prefix);
  ~FileChangeWatch();
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

  // A number that moves on exactly when such a file has changed since the previous call
  // (the first call counts only what came after `open`); while the watch is blind it moves on
  // at every call. Safe to call from several threads: a caller that gets the same number
  // twice knows that nothing changed between its two calls.
  uint64_t stamp();

 private:
  FileChangeWatch(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  std::mutex mu_;
  int fd_ = -1;
  std::string prefix_;
  bool lost_ = false;  // the kernel no longer watches the folder
  uint64_t stamp_ = 0;
};

}  // namespace orvane
