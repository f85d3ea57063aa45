// The process logger.
//
// `logLine` writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error;
// `outLine` writes "message\n" to standard output. Each call is one whole line under a lock.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace orvane::log {

void logLine(std::string_view message);
void outLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void outf(fmt::format_string<Args...> f, Args&&... args) {
  outLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line, flushes both streams and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);
// Flushes both streams and ends the process with `status` (no static destructors run).
[[noreturn]] void exitNow(int status);

}  // namespace orvane::log
