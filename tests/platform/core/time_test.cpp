/*
 * Checks a time value made of a second count, a nanosecond part and a zone offset against fixed
 * instants whose text is known. Formatting cases start from the fields, while parsing cases go
 * from text to fields and back to text. The offset changes how a value is shown, not which instant
 * it is, so comparison ignores it. Cases about local time change the process-wide TZ variable
 * through a wrapper that restores it, and their expected values hold only inside that wrapper.
 */
#include "platform/core/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Setting `offset` afterwards leaves `sec` alone, so `sec` is a UTC count whatever the offset:
// at(1704164645, 0, 7200) is 03:04:05 UTC, shown as 05:04:05+02:00.
Time at(int64_t sec, int32_t nsec, int32_t offset) {
  Time t = Time::fromUnix(sec, nsec);
  t.offset = offset;
  return t;
}

TEST(TimeFormat, RFC3339Nano) {
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  };
  // The nano text drops trailing zeros: 120 ns is .000000120 and prints as .00000012, and a zero
  // fraction loses its point too. The plain text cuts the fraction without rounding, so second -1
  // with 999999999 ns still prints 23:59:59. Years can take a fifth digit or a minus sign:
  // -62198755200 is the start of year -1 in UTC, and ten hours west of that is 14:00 on the last
  // day of year -2.
  const Case cases[] = {
      {Time::zero(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {at(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1704164645, 500000000, 0), "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05Z"},
      {at(1704164645, 0, 7200), "2024-01-02T05:04:05+02:00", "2024-01-02T05:04:05+02:00"},
      {at(1704164645, 123456789, -19800), "2024-01-01T21:34:05.123456789-05:30", "2024-01-01T21:34:05-05:30"},
      {at(1704164645, 120, 0), "2024-01-02T03:04:05.00000012Z", "2024-01-02T03:04:05Z"},
      {at(1704164645, 1000, 0), "2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05Z"},
      {at(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {at(-1, 999999999, 0), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {at(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {at(-62135596800, 0, 3600), "0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00"},
      {at(253402300800, 10, 0), "10000-01-01T00:00:00.00000001Z", "10000-01-01T00:00:00Z"},
      {at(-62167219200, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {at(-62198755200, 0, -36000), "-0002-12-31T14:00:00-10:00", "-0002-12-31T14:00:00-10:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
  }
  EXPECT_TRUE(Time::zero().isZero());
  EXPECT_FALSE(at(0, 0, 0).isZero());
}

TEST(TimeParse, RoundTripsAndOffsets) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* out;
  };
  // `sec` is the written clock time minus the offset, so 05:04:05+02:00 and 03:04:05Z both give
  // 1704164645. `out` can differ from `in`: a tenth fraction digit is dropped, .000 disappears and
  // +00:00 becomes Z.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T05:04:05.5+02:00", 1704164645, 500000000, 7200, "2024-01-02T05:04:05.5+02:00"},
      {"2024-01-01T21:34:05.123456789-05:30", 1704164645, 123456789, -19800, "2024-01-01T21:34:05.123456789-05:30"},
      {"2024-01-02T03:04:05.1234567891Z", 1704164645, 123456789, 0, "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05+00:00", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"2000-02-29T23:59:59.000Z", 951868799, 0, 0, "2000-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->sec, c.sec) << c.in;
    EXPECT_EQ(r->nsec, c.nsec) << c.in;
    EXPECT_EQ(r->offset, c.offset) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*r), c.out);
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(TimeParse, Errors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Text that does not fit the layout is reported with the unread remainder and the layout piece
  // expected there; a number out of range names just its field. The day limit follows the year: 29
  // February fails for 2023 but parses for 2000 in the test above.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2024-01-02 03:04:05Z", R"(parsing time "2024-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2024-01-02T03:04:05", R"(parsing time "2024-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-02T03:04:05+0200", R"(parsing time "2024-01-02T03:04:05+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-13-02T03:04:05Z", R"(parsing time "2024-13-02T03:04:05Z": month out of range)"},
      {"2023-02-29T03:04:05Z", R"(parsing time "2023-02-29T03:04:05Z": day out of range)"},
      {"2024-01-02T24:04:05Z", R"(parsing time "2024-01-02T24:04:05Z": hour out of range)"},
      {"2024-01-02T03:60:05Z", R"(parsing time "2024-01-02T03:60:05Z": minute out of range)"},
      {"2024-01-02T03:04:60Z", R"(parsing time "2024-01-02T03:04:60Z": second out of range)"},
      {"2024-01-02T03:04:05Zjunk", R"(parsing time "2024-01-02T03:04:05Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(TimeArithmetic, AddSinceAndCompare) {
  Time t = at(100, 900000000, 3600);
  Time later = t.add(std::chrono::milliseconds(200));
  EXPECT_EQ(later.sec, 101);
  EXPECT_EQ(later.nsec, 100000000);
  EXPECT_EQ(later.offset, 3600);
  // Going down borrows a second: 100.9 s less 0.900000001 s is 99.999999999 s, so `nsec` stays
  // between 0 and 999999999.
  Time earlier = t.add(std::chrono::nanoseconds(-900000001));
  EXPECT_EQ(earlier.sec, 99);
  EXPECT_EQ(earlier.nsec, 999999999);
  EXPECT_EQ(later.since(t), std::chrono::milliseconds(200));
  EXPECT_EQ(t.since(later), std::chrono::milliseconds(-200));
  EXPECT_TRUE(t < later);
  EXPECT_TRUE(at(100, 0, 0) == at(100, 0, 7200));  // same instant, other offset
  // Year 1 is some two thousand years back, while a 64-bit nanosecond count reaches about 292
  // years.
  EXPECT_EQ(Time::nowUTC().since(Time::zero()), std::chrono::nanoseconds::max());  // saturates

  // -1.5 s has to round down to second -2 plus 500000000 ns; rounding towards zero would leave a
  // negative nanosecond part.
  auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1500000000));
  Time fs = Time::fromSystem(tp);
  EXPECT_EQ(fs.sec, -2);
  EXPECT_EQ(fs.nsec, 500000000);
  EXPECT_EQ(fs.toSystem(), tp);
  EXPECT_EQ(Time::zero().toSystem(), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(Time::fromUnix(5, -1).sec, 4);
  EXPECT_EQ(Time::fromUnix(5, -1).nsec, 999999999);
  EXPECT_EQ(at(5, 7, 0).unixNano(), 5000000007);
}

// Runs `body` with TZ set to `zone`, then puts the old setting back.
template <class F>
void withZone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the string getenv returned. Afterwards `old` serves
  // only as a null test.
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  // Makes the C library reread TZ; some local-time calls need not do so themselves.
  tzset();
  body();
  // A variable that was unset is removed again, since an unset TZ and an empty one mean different
  // things.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeLocal, OffsetsAndLogStamp) {
  withZone("UTC-3", [] {  // POSIX form: three hours east of UTC
    Time now = Time::now();
    EXPECT_EQ(now.offset, 3 * 3600);
    Time t = at(1704164645, 0, 0).local();
    EXPECT_EQ(t.offset, 3 * 3600);
    EXPECT_EQ(formatRFC3339(t), "2024-01-02T06:04:05+03:00");
    EXPECT_EQ(formatLogStamp(at(1704164645, 999, 0)), "2024/01/02 06:04:05");
    EXPECT_EQ(t.utc().offset, 0);
  });
  withZone("UTC0", [] {
    EXPECT_EQ(Time::now().offset, 0);
    // The log stamp uses the process's zone and ignores the value's own offset; otherwise 3600
    // would show 01:00:00 here.
    EXPECT_EQ(formatLogStamp(at(0, 0, 3600)), "1970/01/01 00:00:00");
  });
  Time a = Time::nowUTC();
  Time b = Time::nowUTC();
  EXPECT_LE(a, b);
  EXPECT_EQ(a.offset, 0);
}

TEST(TimeHTTPDate, FormatAndParse) {
  EXPECT_EQ(formatHTTPDate(Time::fromUnix(1704164645, 999)), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(formatHTTPDate(Time::fromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(Time::fromUnix(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(Time::fromUnix(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  // The list includes times before 1970: -86401 is 23:59:59 on 30 December 1969. Whole seconds are
  // used because the format carries no fraction.
  for (int64_t sec : {int64_t{0}, int64_t{1704164645}, int64_t{951782400}, int64_t{-86401}, int64_t{4102444799}}) {
    auto back = parseHTTPDate(formatHTTPDate(Time::fromUnix(sec)));
    ASSERT_TRUE(back.ok()) << sec;
    EXPECT_EQ(back->unix(), sec);
  }
  // The weekday must agree with the date: 2 January 2024 was a Tuesday, so "Mon" is refused. So
  // are a zone other than GMT and the older dashed form.
  for (const char* bad : {"", "Tue, 02 Jan 2024 03:04:05 UTC", "Mon, 02 Jan 2024 03:04:05 GMT",
                          "Tue, 32 Jan 2024 03:04:05 GMT", "Tue, 02 Foo 2024 03:04:05 GMT",
                          "Tuesday, 02-Jan-24 03:04:05 GMT", "Tue, 02 Jan 2024 24:04:05 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvane
