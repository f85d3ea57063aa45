// The threads of a process as /proc lists them: their number, those of one name, and a
// bounded wait for the number to fall.
#pragma once

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace orvane::testing {

inline size_t threadCount(pid_t pid = ::getpid()) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own along with the first one the process makes;
  // making one here first keeps it out of the differences the tests measure.
  static const bool sanitizerThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizerThreadStarted;
#endif
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The number of threads of the process whose name (as /proc shows it) is `name`.
inline size_t threadsNamed(const std::string& name, pid_t pid = ::getpid()) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  ::closedir(d);
  return n;
}

// Waits (bounded) until the process has at most `n` threads; the count at the end.
inline size_t waitThreadsAtMost(size_t n, std::chrono::milliseconds timeout, pid_t pid = ::getpid()) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  size_t now = threadCount(pid);
  while (now > n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threadCount(pid);
  }
  return now;
}

}  // namespace orvane::testing
