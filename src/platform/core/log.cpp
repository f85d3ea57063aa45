#include "platform/core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/core/time.h"

namespace orvane::log {

namespace {

std::mutex& lineLock() {
  // Never destroyed: lines may still be written while the process ends.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Writes all of `data` to `fd`, going on after interruptions and short writes.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void writeLine(int fd, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(lineLock());
  // Anything the standard streams still hold goes out first, so lines keep their order.
  std::fflush(fd == 2 ? stderr : stdout);
  writeAll(fd, line);
}

void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += message;
  writeLine(2, std::move(line));
}

void outLine(std::string_view message) { writeLine(1, std::string(message)); }

void fatal(std::string_view message) {
  logLine(message);
  flushAll();
  std::_Exit(1);
}

void exitNow(int status) {
  {
    std::lock_guard<std::mutex> lk(lineLock());  // let a line being written finish
    flushAll();
  }
  std::_Exit(status);
}

}  // namespace orvane::log
