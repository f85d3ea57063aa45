/*
 * Builds identifiers from two sources: kernel random bytes, whose failure ends the process instead
 * of reaching the caller, and wall-clock nanoseconds pushed forward so that no value repeats
 * within one process.
 */
#include "platform/core/id.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/random.h>
#include <uuid/uuid.h>

#include "platform/core/log.h"

namespace orvane::id {

namespace {

int64_t wallNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void fillRandom(unsigned char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a secure source no secret or identifier can be made safely.
      log::fatal("secure random source failed");
    }
    // A call may deliver fewer bytes than asked, so the next one continues after those already
    // filled.
    done += static_cast<size_t>(got);
  }
}

}  // namespace

std::string newUUID() {
  unsigned char b[16];
  fillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  uuid_t u;
  for (int i = 0; i < 16; ++i) u[i] = b[i];
  // 36 characters plus the terminating NUL, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

int64_t uniqueNanos() {
  static std::atomic<int64_t> last{0};
  const int64_t now = wallNanos();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // If the clock stalls or steps back, the last value plus one is used: last 100, clock 90 gives
    // 101. A failed exchange reloads `prev`, so `next` is recomputed against the other thread's
    // result.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

std::string timeId(std::string_view prefix) {
  std::string out(prefix);
  out += '_';
  out += std::to_string(uniqueNanos());
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string randomHex(size_t n) {
  static const char hex[] = "0123456789abcdef";
  const std::string bytes = randomBytes(n);
  std::string out;
  out.reserve(2 * n);
  // Unsigned, so the shift yields an index from 0 to 15: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace orvane::id
