// Wall-clock time with an offset, and its text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace orvane {

// An instant (seconds and nanoseconds since the Unix epoch) and the UTC offset it is shown
// in. The zero time is 0001-01-01T00:00:00Z.
struct Time {
  int64_t sec = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  static Time now();      // local offset (localtime_r / tm_gmtoff)
  static Time nowUTC();
  static Time zero() { return Time(); }
  static Time fromUnix(int64_t sec, int32_t nsec = 0);  // shown in UTC
  static Time fromSystem(std::chrono::system_clock::time_point tp);  // shown in UTC

  bool isZero() const { return sec == -62135596800 && nsec == 0; }
  int64_t unix() const { return sec; }
  int64_t unixNano() const { return sec * 1000000000 + nsec; }
  Time utc() const;
  Time local() const;
  Time add(std::chrono::nanoseconds d) const;
  // Saturates at the limits of 64-bit nanoseconds (about 292 years).
  std::chrono::nanoseconds since(const Time& earlier) const;
  // Clamped to the clock's range (the zero time gives time_point::min()).
  std::chrono::system_clock::time_point toSystem() const;

  // Instants compare regardless of offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for a zero offset,
// "+hh:mm" otherwise: "2024-01-02T03:04:05.5Z", "2024-01-02T05:04:05+02:00".
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 without a fraction: "2024-01-02T03:04:05Z".
std::string formatRFC3339(const Time& t);
// Reads RFC 3339 with an optional fraction (digits past the ninth are dropped), keeping the
// offset; errors name the text: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot
// parse "x" as "2006"`, `parsing time "...": month out of range`.
Result<Time> parseRFC3339(std::string_view s);

// The date form of HTTP headers (Date, Last-Modified), always in UTC:
// "Tue, 02 Jan 2024 03:04:05 GMT"; the fraction of a second is dropped.
std::string formatHTTPDate(const Time& t);
// Reads that form (the fixed form; the obsolete forms are not accepted), shown in UTC.
Result<Time> parseHTTPDate(std::string_view s);

// "YYYY/MM/DD HH:MM:SS" in local time (the logger's stamp).
std::string formatLogStamp(const Time& t);

}  // namespace orvane
