// The process logger.
//
// `logLine` writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error;
// `outLine` writes "message\n" to standard output. Each call is one whole line under a lock.
//
// Every line passes one rule first (`cleanLine`): a token is never written, and a control
// character never reaches the stream as itself, so text taken from a request can neither
// hand out a secret nor start a line of its own.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane::log {

// The text a line carries for `message`, one trailing newline dropped:
//  - tokens replaced by "[REDACTED]": JSON Web Tokens ("eyJ..." in three dot-separated
//    base64url parts), the value after "Bearer ", and the text value of a JSON member whose
//    name holds "token", "secret", "password" or "authorization" or ends in "key" (letter
//    case ignored);
//  - control characters written as escapes: "\n", "\r", "\t", other C0 characters and
//    DEL as "\x1b", C1 characters and the line and paragraph separators as "\u0085".
std::string cleanLine(std::string_view message);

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

// ---- A step that runs beside the ones after it
//
// A step whose lines come before those of the steps after it, but which ends while they run
// (on a thread of its own), holds the lines back: from `holdLines` on, every line (of both
// streams) is kept in order instead of written, except those of the thread that has called
// `ownHeldLines` (the step's own), which go out at once; `releaseLines` writes the kept lines
// and ends the hold. So the log reads as if the steps had run one after the other. While the
// lines are held, `fatal` and `exitNow` on any other thread wait for the release and write
// after them; the step's own `fatal` ends the process with the kept lines unwritten, as the
// process would have ended before their steps ran.
void holdLines();
void ownHeldLines();
void releaseLines();

}  // namespace orvane::log
