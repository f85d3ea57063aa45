/*
 * Converts between seconds since the Unix epoch and calendar fields with integer arithmetic, and
 * builds the text forms on that. Formatting RFC 3339 adds the offset before splitting the seconds
 * into fields, and parsing subtracts it after joining them, so sec counts from the epoch in UTC
 * whatever the offset. Both parsers check the day against the length of its month before
 * converting, because daysFromCivil checks nothing. The system is asked only for the clock and for
 * local time.
 */
#include "platform/core/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace orvane {

namespace {

constexpr int64_t kNanos = 1000000000;

// Rounds toward negative infinity, where plain division truncates toward zero, so times before
// 1970 fall in the right day: floorDiv(-1, 86400) is -1, not 0. The divisor must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year, year 1 included).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts a leap day at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 2 / 5 + 1 - 1 = 0, and 1 January, as month
  // 10, gives 1532 / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the number of days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil, plus the time of day. Because the day is floored, the remainder
// stays within 0 to 86399 for negative seconds too: -1 gives 1969-12-31 23:59:59.
Civil civilFromSeconds(int64_t secs) {
  const int64_t days = floorDiv(secs, 86400);
  const int64_t rem = secs - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399, where a bare division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned month, int64_t year) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return days[month - 1];
}

// The offset in force at that instant, so daylight saving time follows the date given and not
// today's; 0 when the conversion fails.
int32_t localOffset(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// `v` in decimal, zero-padded to at least `width` digits.
void appendPadded(std::string& out, uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += digits[--n];
}

std::string formatBase(const Time& t, bool nanos) {
  const Civil c = civilFromSeconds(t.sec + t.offset);
  std::string out;
  out.reserve(40);
  if (c.year < 0) out += '-';
  // The magnitude is taken in unsigned arithmetic, where negation cannot overflow.
  appendPadded(out, c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year), 4);
  const unsigned parts[] = {c.month, c.day, c.hour, c.minute, c.second};
  const char seps[] = {'-', '-', 'T', ':', ':'};
  for (size_t k = 0; k < 5; ++k) {
    out += seps[k];
    appendPadded(out, parts[k], 2);
  }
  if (nanos && t.nsec != 0) {
    out += '.';
    const size_t start = out.size();
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
    // becomes "005000000", then ".005" once the trailing zeros go.
    appendPadded(out, static_cast<uint64_t>(t.nsec), 9);
    while (out.size() > start && out.back() == '0') out.pop_back();
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the division works on a positive number: -12600 gives 210
    // minutes, shown as "-03:30".
    const int32_t mins = (t.offset < 0 ? -t.offset : t.offset) / 60;
    out += t.offset < 0 ? '-' : '+';
    appendPadded(out, static_cast<uint64_t>(mins / 60), 2);
    out += ':';
    appendPadded(out, static_cast<uint64_t>(mins % 60), 2);
  }
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

}  // namespace

Time Time::now() {
  Time t = nowUTC();
  t.offset = localOffset(t.sec);
  return t;
}

Time Time::nowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset = 0;
  return t;
}

Time Time::fromUnix(int64_t sec, int32_t nsec) {
  Time t;
  // Brings nsec into 0 to 999999999 and carries the rest into the seconds: fromUnix(10, -1) gives
  // sec 9 and nsec 999999999.
  t.sec = sec + floorDiv(nsec, kNanos);
  t.nsec = static_cast<int32_t>(nsec - floorDiv(nsec, kNanos) * kNanos);
  t.offset = 0;
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.sec = floorDiv(ns, kNanos);
  t.nsec = static_cast<int32_t>(ns - t.sec * kNanos);
  t.offset = 0;
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offset = 0;
  return t;
}

Time Time::local() const {
  Time t = *this;
  t.offset = localOffset(sec);
  return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  Time t = *this;
  int64_t secs = floorDiv(n, kNanos);
  int64_t ns = static_cast<int64_t>(nsec) + (n - secs * kNanos);
  // Both parts are below one second, given a normalized nsec, so one carry is enough. A negative
  // duration works as well, since flooring leaves its remainder positive.
  if (ns >= kNanos) {
    ns -= kNanos;
    ++secs;
  }
  t.sec += secs;
  t.nsec = static_cast<int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::since(const Time& earlier) const {
  using L = std::numeric_limits<int64_t>;
  const int64_t ds = sec - earlier.sec;
  // May be negative, but stays within a second either way; the limits below are drawn in by one
  // second so that adding it cannot overflow.
  const int64_t dn = static_cast<int64_t>(nsec) - earlier.nsec;
  // Saturates where the difference does not fit (as between the zero time and now).
  if (ds > L::max() / kNanos - 1) return std::chrono::nanoseconds(L::max());
  if (ds < L::min() / kNanos + 1) return std::chrono::nanoseconds(L::min());
  return std::chrono::nanoseconds(ds * kNanos + dn);
}

std::chrono::system_clock::time_point Time::toSystem() const {
  using L = std::numeric_limits<int64_t>;
  using D = std::chrono::system_clock::duration;
  // Checked before multiplying, as sec * kNanos would overflow for distant times such as the zero
  // time.
  if (sec > L::max() / kNanos - 1) return std::chrono::system_clock::time_point::max();
  if (sec < L::min() / kNanos + 1) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<D>(std::chrono::nanoseconds(sec * kNanos + nsec)));
}

std::string formatRFC3339Nano(const Time& t) { return formatBase(t, true); }
std::string formatRFC3339(const Time& t) { return formatBase(t, false); }

Result<Time> parseRFC3339(std::string_view s) {
  size_t i = 0;
  // Quotes the text from i onward, so i must still stand at the start of the element that failed.
  auto cannot = [&](std::string_view elem) {
    return Error("parsing time " + goQuote(s) + " as " + goQuote(kLayout) + ": cannot parse " +
                 goQuote(s.substr(i)) + " as " + goQuote(elem));
  };
  auto range = [&](std::string_view what) {
    return Error("parsing time " + goQuote(s) + ": " + std::string(what) + " out of range");
  };
  // Moves i and sets out only when all n digits are there; a failure leaves both untouched for the
  // error text.
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };

  int year, month, day, hour, minute, second;
  if (!digits(4, year)) return cannot("2006");
  if (!lit('-')) return cannot("-");
  if (!digits(2, month)) return cannot("01");
  if (month < 1 || month > 12) return range("month");
  if (!lit('-')) return cannot("-");
  if (!digits(2, day)) return cannot("02");
  if (!lit('T')) return cannot("T");
  if (!digits(2, hour)) return cannot("15");
  if (hour > 23) return range("hour");
  if (!lit(':')) return cannot(":");
  if (!digits(2, minute)) return cannot("04");
  if (minute > 59) return range("minute");
  if (!lit(':')) return cannot(":");
  if (!digits(2, second)) return cannot("05");
  if (second > 59) return range("second");
  int64_t nanos = 0;
  // A dot counts as a fraction only with a digit after it. Otherwise i stays on the dot and the
  // zone check below reports it.
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    // The weight of the first digit, a tenth of a second: ".25" adds 200000000 and 50000000. After
    // nine digits it reaches 0, so further ones add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++i;
    }
  }
  int32_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const size_t zoneStart = i;
    const bool neg = s[i] == '-';
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) {
      // Goes back to the sign, so the error quotes the whole zone and not its tail.
      i = zoneStart;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) return range("time zone offset");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return cannot("Z07:00");
  }
  if (i != s.size()) {
    return Error("parsing time " + goQuote(s) + ": extra text: " + goQuote(s.substr(i)));
  }
  // The day is checked last, so a malformed time or zone is reported ahead of a day such as 30
  // February.
  if (day < 1 || static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year)) return range("day");

  Time t;
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local fields minus the offset give UTC: 05:04:05 with +02:00 subtracts 7200 and is stored as
  // 03:04:05.
  t.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = static_cast<int32_t>(nanos);
  t.offset = offset;
  return t;
}

namespace {
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0 for Sunday; day 0 (1970-01-01) was a Thursday.
int64_t weekday(int64_t days) { return days + 4 - floorDiv(days + 4, 7) * 7; }
}  // namespace

std::string formatHTTPDate(const Time& t) {
  // Uses sec without the offset, which is what makes the result GMT.
  const Civil c = civilFromSeconds(t.sec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kWeekdays[weekday(floorDiv(t.sec, 86400))],
                c.day, kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

Result<Time> parseHTTPDate(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT": fixed positions.
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\" as an HTTP date"); };
  // The length test comes first and keeps the fixed positions below within the text.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return bad();
  }
  auto number = [&](size_t at, size_t n, int64_t& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t day, year, hour, minute, second;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) || !number(20, 2, minute) ||
      !number(23, 2, second)) {
    return bad();
  }
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (s.substr(8, 3) == kMonths[m]) month = m + 1;
  }
  // The zero month must be caught before daysIn indexes its table with month - 1. Second 60 is
  // accepted for a leap second and becomes the first second of the next minute.
  if (month == 0 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 || second > 60) return bad();
  const int64_t days = daysFromCivil(year, month, static_cast<unsigned>(day));
  // A weekday that does not belong to the date makes the whole text invalid.
  if (s.substr(0, 3) != kWeekdays[weekday(days)]) return bad();
  return Time::fromUnix(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::string formatLogStamp(const Time& t) {
  // The offset in t plays no part; the system's zone decides what is shown.
  const time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace orvane
