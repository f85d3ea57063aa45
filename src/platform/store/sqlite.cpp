/*
 * Runs SQL on SQLite through a pool of connections, and keeps a change counter by which results
 * held elsewhere can be judged stale. A query takes a connection from Database as a shared lease,
 * binds its arguments to a cached prepared statement and hands both to Rows; the connection goes
 * back when the last holder lets go of the lease. Callers' statements advance through
 * Connection::step, which lends the caller's context to SQLite's callbacks and counts commits.
 * versionNow adds the commits of other connections to that count, seen through a connection kept
 * apart from the pool. Failures travel as Error values, carrying SQLite's codes where SQLite gave
 * them.
 */
#include "platform/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/core/no_wait.h"

namespace orvane::sqlite {

// Open flags are handed to SQLite, and column types cast from its answers, without conversion, so
// the build stops if these numbers and SQLite's differ.
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kOpenCreate == SQLITE_OPEN_CREATE);
static_assert(kOpenNoMutex == SQLITE_OPEN_NOMUTEX);
static_assert(kOpenFullMutex == SQLITE_OPEN_FULLMUTEX);
static_assert(static_cast<int>(ColumnType::Integer) == SQLITE_INTEGER);
static_assert(static_cast<int>(ColumnType::Float) == SQLITE_FLOAT);
static_assert(static_cast<int>(ColumnType::Text) == SQLITE_TEXT);
static_assert(static_cast<int>(ColumnType::Blob) == SQLITE_BLOB);
static_assert(static_cast<int>(ColumnType::Null) == SQLITE_NULL);

// ---- Errors ----

const Error& errNoRows() {
  static const Error e = Error::sentinel("sql: no rows in result set");
  return e;
}

const Error& errDatabaseClosed() {
  static const Error e = Error::sentinel("sql: database is closed");
  return e;
}

const Error& errTxDone() {
  static const Error e = Error::sentinel("sql: transaction has already been committed or rolled back");
  return e;
}

// Gives 0 for an error without SQLite detail, so 0 here does not mean success.
int errorCode(const Error& err) {
  auto* d = asError<SqliteError>(err);
  return d ? d->code : 0;
}

int extendedErrorCode(const Error& err) {
  auto* d = asError<SqliteError>(err);
  return d ? d->extendedCode : 0;
}

static Error sqliteError(std::string message, int rc) {
  auto d = std::make_shared<SqliteError>();
  // An extended code holds its primary code in the low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is
  // 5 (SQLITE_BUSY).
  d->code = rc & 0xff;
  d->extendedCode = rc;
  return Error(std::move(message)).withDetail(std::move(d));
}

// ---- Times ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, so January and February belong to the year before and a
  // leap day comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399: y = -1 gives era -400 /
  // 400 = -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March year, from 0: 1 March gives 2 / 5 + 1 - 1 = 0, and 1 April gives (153
  // + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe = 146096 gives
  // 146096 - 100 + 4 - 1 = 145999, and 145999 / 365 is 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March = 0, so 10 and 11 are January and February; these belong to the next
  // calendar year, which is why y gains one at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Plain division rounds toward zero; this goes one lower when the signs differ and something is
// left over. floorDiv(-1, 86400) is -1, so a second before 1970 falls on the last day of 1969.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // On failure neither pos nor out changes.
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over c when it comes next and otherwise leaves pos alone, so it serves both for required
// characters and to test for optional parts.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    pos++;
    return true;
  }
  return false;
}

}  // namespace

std::string formatTime(const Time& t) {
  // The text shows the clock at the value's own offset: sec 0 with offset 3600 is written as
  // 1970-01-01 01:00:00+01:00.
  const int64_t local = t.sec + t.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secOfDay / 3600,
                                (secOfDay / 60) % 60, secOfDay % 60);
  if (t.nsec != 0) {
    // Padded to nine digits before the zeros at the end are cut, so 500000000 becomes .5 and 1000
    // becomes .000001.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off = t.offset;
  // The sign is written apart, so hours and minutes are taken from the absolute value: -5400 gives
  // -01:30.
  const int32_t a = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out;
}

// Moves one cursor from left to right and gives Time::zero() as soon as something does not fit. A
// date alone means midnight, and without an offset the time is taken as UTC; seconds and their
// fraction may be left out, so 2024-02-29T10:30 is accepted.
Time parseTime(std::string_view s) {
  size_t pos = 0;
  int64_t year, month, day, hour = 0, minute = 0, second = 0, nsec = 0;
  int32_t offset = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
    return Time::zero();
  }
  // The month is checked before daysInMonth is called, because that function indexes its table
  // with m - 1. This also refuses dates such as 2023-02-29.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month))) {
    return Time::zero();
  }
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return Time::zero();
    pos++;
    if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute)) {
      return Time::zero();
    }
    if (expect(s, pos, ':')) {
      if (!digits(s, pos, 2, second)) return Time::zero();
      if (expect(s, pos, '.')) {
        size_t n = 0;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // The first digit is worth 100000000 ns, so .25 gives 200000000 + 50000000. Digits past
          // the ninth are read but dropped, without rounding.
          if (n < 9) {
            nsec += (s[pos] - '0') * scale;
            scale /= 10;
          }
          n++;
          pos++;
        }
        if (n == 0) return Time::zero();
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return Time::zero();
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos++;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const bool neg = s[pos] == '-';
        pos++;
        int64_t oh, om;
        if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
            om > 59) {
          return Time::zero();
        }
        offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
      } else {
        return Time::zero();
      }
    }
  }
  // Refuses text left over after the offset.
  if (pos != s.size()) return Time::zero();
  Time t;
  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                            86400 +
                        hour * 3600 + minute * 60 + second;
  // The text gives local time, and UTC is that less the offset: 12:00+02:00 is 43200 - 7200 =
  // 36000 seconds into the day, 10:00 UTC.
  t.sec = local - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  return t;
}

// ---- Statements ----

void Statement::release() {
  // A statement with a home returns to that connection's cache for the next use; one without is
  // finalized. Both pointers are cleared, so another call does nothing.
  if (!stmt_) return;
  if (home_) home_->giveBack(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  home_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Lets go of the statement held so far before taking over the other's, which is left empty so
    // that its destructor has nothing to release.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    home_ = std::exchange(o.home_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

int Statement::parameterCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// index counts from 1, as SQLite's parameters do.
Error Statement::bind(int index, const Value& v) {
  if (!stmt_) return Error("sql: statement is not prepared");
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so v need not live until
          // the statement runs.
          return sqlite3_bind_text64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt_, index, x.bytes.data(), x.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      v.variant());
  if (rc != SQLITE_OK) return sqliteError(sqlite3_errmsg(sqlite3_db_handle(stmt_)), rc);
  return Error();
}

template <class Seq>
static Error bindSeq(Statement& st, const Seq& args) {
  const int want = st.parameterCount();
  // Checked up front, since SQLite takes a parameter left unbound as NULL without complaint.
  if (static_cast<size_t>(want) != args.size()) {
    return Error(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  int i = 1;
  for (const Value& v : args) {
    if (auto e = st.bind(i++, v)) return e;
  }
  return Error();
}

Error Statement::bindAll(Args args) { return bindSeq(*this, args); }
Error Statement::bindAll(const std::vector<Value>& args) { return bindSeq(*this, args); }

void Statement::reset() {
  if (!stmt_) return;
  // Ends the current run. Bindings survive a reset, so they are cleared separately.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Rows ----

Rows::Rows(Rows&& o) noexcept
    : stmt_(std::move(o.stmt_)),
      keep_(std::move(o.keep_)),
      conn_(std::exchange(o.conn_, nullptr)),
      ctx_(o.ctx_),
      err_(o.err_),
      onRow_(std::exchange(o.onRow_, false)) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Closes the result held so far in the right order: its statement first, then the lease that
    // keeps the connection out.
    close();
    stmt_ = std::move(o.stmt_);
    keep_ = std::move(o.keep_);
    conn_ = std::exchange(o.conn_, nullptr);
    ctx_ = o.ctx_;
    err_ = o.err_;
    onRow_ = std::exchange(o.onRow_, false);
  }
  return *this;
}

// Advances by one row. Both the end of the rows and a failure give false, and err_ tells them
// apart. Either way the statement and the lease are let go at once, not when the object dies.
bool Rows::next() {
  onRow_ = false;
  if (!stmt_.handle() || !conn_) return false;
  auto r = conn_->step(ctx_, stmt_.handle());
  if (!r.ok()) {
    err_ = r.error();
    close();
    return false;
  }
  if (!r.value()) {
    close();
    return false;
  }
  onRow_ = true;
  return true;
}

void Rows::close() {
  onRow_ = false;
  stmt_ = Statement();  // finalized before the connection goes back to its pool
  // Gives up this result's share of the lease; the connection returns to the pool once no other
  // holder, such as a Transaction, is left.
  keep_.reset();
  conn_ = nullptr;
}

int Rows::columnCount() const { return stmt_.handle() ? sqlite3_column_count(stmt_.handle()) : 0; }

std::string Rows::columnName(int i) const {
  // SQLite answers null for an index out of range, and a std::string must not be built from null.
  const char* n = stmt_.handle() ? sqlite3_column_name(stmt_.handle(), i) : nullptr;
  return n ? n : "";
}

ColumnType Rows::columnType(int i) const {
  // SQLite leaves column reads undefined off a row or out of range. Such a read counts as NULL
  // here, so scanOne reports it as an error.
  if (!onRow_ || i < 0 || i >= columnCount()) return ColumnType::Null;
  return static_cast<ColumnType>(sqlite3_column_type(stmt_.handle(), i));
}

Error Rows::checkScan(int n) const {
  if (!onRow_) return Error("sql: Scan called without calling Next");
  if (n != columnCount()) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", columnCount(), n));
  }
  return Error();
}

Error Rows::nullError(int i, const char* type) const {
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                           i, columnName(i), type));
}

static std::string columnBytes(sqlite3_stmt* st, int i) {
  // The pointer is fetched before the length, the order SQLite advises, as fetching may convert
  // the value. The copy is needed because the pointer dies with the next step, and the explicit
  // length keeps zero bytes inside the value.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  return p && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Converts where the value allows it: the float 3.0 reads as 3 while 3.5 is refused, and text or a
// blob must be a number to its last character, so "12" works and "12a" does not. out is set only
// on success.
Error Rows::scanOne(int i, int64_t& out) {
  sqlite3_stmt* st = stmt_.handle();
  auto bad = [&](const std::string& what) {
    return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": cannot read {} as int64", i,
                             columnName(i), what));
  };
  switch (columnType(i)) {
    case ColumnType::Null:
      return nullError(i, "int64");
    case ColumnType::Integer:
      out = sqlite3_column_int64(st, i);
      return Error();
    case ColumnType::Float: {
      double d = sqlite3_column_double(st, i);
      if (d != static_cast<double>(static_cast<int64_t>(d))) return bad(fmt::format("{}", d));
      out = static_cast<int64_t>(d);
      return Error();
    }
    default: {
      std::string s = columnBytes(st, i);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // from_chars reports overflow through ec, and a p short of the end means that other
      // characters follow the number.
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return bad(fmt::format("\"{}\"", s));
      out = v;
      return Error();
    }
  }
}

Error Rows::scanOne(int i, int& out) {
  int64_t v = 0;
  if (auto e = scanOne(i, v)) return e;
  // Read as 64 bits first, so that 2147483648 is refused and not wrapped to a negative number.
  if (v < INT32_MIN || v > INT32_MAX) {
    return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": value {} out of range for int", i,
                             columnName(i), v));
  }
  out = static_cast<int>(v);
  return Error();
}

Error Rows::scanOne(int i, bool& out) {
  if (columnType(i) == ColumnType::Null) return nullError(i, "bool");
  // Text is accepted in four spellings only. Other types go through the int64 reading, where each
  // number but 0 is true: 2 gives true, while 0.5 is an error because it is not whole.
  if (columnType(i) == ColumnType::Text) {
    std::string s = columnBytes(stmt_.handle(), i);
    if (s == "true" || s == "1") {
      out = true;
      return Error();
    }
    if (s == "false" || s == "0") {
      out = false;
      return Error();
    }
    return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": cannot read \"{}\" as bool", i,
                             columnName(i), s));
  }
  int64_t v = 0;
  if (auto e = scanOne(i, v)) return e;
  out = v != 0;
  return Error();
}

Error Rows::scanOne(int i, double& out) {
  sqlite3_stmt* st = stmt_.handle();
  switch (columnType(i)) {
    case ColumnType::Null:
      return nullError(i, "float64");
    case ColumnType::Integer:
    case ColumnType::Float:
      out = sqlite3_column_double(st, i);
      return Error();
    default: {
      std::string s = columnBytes(st, i);
      char* end = nullptr;
      // strtod reports a value out of range through errno and does not clear it, so an ERANGE left
      // by an earlier call would be taken for this one's.
      errno = 0;
      double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // Emptiness is tested first, as strtod is not called for empty text and end is then still
      // null.
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
        return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": cannot read \"{}\" as float64",
                                 i, columnName(i), s));
      }
      out = v;
      return Error();
    }
  }
}

// Numbers are given as their decimal text, so the integer 7 reads as "7".
Error Rows::scanOne(int i, std::string& out) {
  sqlite3_stmt* st = stmt_.handle();
  switch (columnType(i)) {
    case ColumnType::Null:
      return nullError(i, "string");
    case ColumnType::Integer:
      out = std::to_string(sqlite3_column_int64(st, i));
      return Error();
    case ColumnType::Float:
      out = fmt::format("{}", sqlite3_column_double(st, i));
      return Error();
    default:
      out = columnBytes(st, i);
      return Error();
  }
}

Error Rows::scanOne(int i, Blob& out) {
  switch (columnType(i)) {
    case ColumnType::Null:
      return nullError(i, "[]byte");
    case ColumnType::Integer:
    case ColumnType::Float: {
      // A number is stored as its text, not as its bytes in memory: 12 gives the two characters
      // "12".
      std::string s;
      if (auto e = scanOne(i, s)) return e;
      out.bytes = std::move(s);
      return Error();
    }
    default:
      out.bytes = columnBytes(stmt_.handle(), i);
      return Error();
  }
}

Error Rows::scanOne(int i, Time& out) {
  switch (columnType(i)) {
    case ColumnType::Null:
      return nullError(i, "time.Time");
    case ColumnType::Text:
    case ColumnType::Blob:
      // Text that parseTime cannot read gives Time::zero() without an error, as does a number
      // below; just NULL fails. A caller that must tell bad text from a zero time has to look at
      // the column itself.
      out = parseTime(columnBytes(stmt_.handle(), i));
      return Error();
    default:
      out = Time::zero();
      return Error();
  }
}

// ---- Connections ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const OpenOptions& opts) {
  // SQLite's count of its own memory would take a process-wide lock at each of its
  // allocations; nothing reads it. (Only possible before SQLite's first use.)
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
  // A connection serves one caller at a time (a pool's lease, or its single owner), so
  // SQLite's per-connection lock around each call is left out unless asked for.
  const int flags = (opts.flags & kOpenFullMutex) ? opts.flags : (opts.flags | kOpenNoMutex);
  std::unique_ptr<Connection> c(new Connection());
  int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually provides a handle even when opening fails. The message is read from it, and
    // c's destructor then closes it.
    return c->db_ ? c->lastError(rc) : sqliteError(sqlite3_errstr(rc), rc);
  }
  // Result codes now come in their extended form, which sqliteError splits into primary and
  // extended code.
  sqlite3_extended_result_codes(c->db_, 1);
  c->busyTimeout_ = opts.busyTimeout;
  // Both callbacks are given the raw pointer, so the Connection must stay at one address; handing
  // its unique_ptr around does not move it.
  sqlite3_busy_handler(c->db_, &Connection::busyHandler, c.get());
  // Called about every 1000 instructions of SQLite's virtual machine, so that a long query can be
  // stopped between two rows as well.
  sqlite3_progress_handler(c->db_, 1000, &Connection::progressHandler, c.get());
  // SQLite holds this setting per connection and not in the file, so each newly opened connection
  // sets it again.
  if (opts.foreignKeys) {
    auto r = c->exec(Context::background(), "PRAGMA foreign_keys = ON");
    if (!r.ok()) return r.error();
  }
  if (!opts.syncCommits) {
    // Commits then do not wait for the disk. A crash of this process loses nothing committed, but
    // a power cut can lose commits or damage the file.
    auto r = c->exec(Context::background(), "PRAGMA synchronous = OFF");
    if (!r.ok()) return r.error();
  }
  return c;
}

Connection::~Connection() {
  // Idle statements go first: sqlite3_close_v2 puts off the real closing while a statement of the
  // connection is left.
  dropCache();
  if (db_) sqlite3_close_v2(db_);
}

Error Connection::close() {
  // Closing again does nothing and counts as success.
  if (!db_) return Error();
  dropCache();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return sqliteError(sqlite3_errstr(rc), rc);
  return Error();
}

Error Connection::lastError(int rc) const {
  return sqliteError(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), rc);
}

bool Connection::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Called by SQLite while another connection holds a lock it needs: 1 makes it try again, 0 makes
// it give up with SQLITE_BUSY. count is the number of earlier calls for the same lock, so 0 marks
// the start of a wait.
int Connection::busyHandler(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  if (waitingForbidden()) {  // the caller will do it again where it may wait
    refuseWait();
    return 0;
  }
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (count == 0) c->busySince_ = now;
  const auto waited = now - c->busySince_;
  if (waited >= c->busyTimeout_) return 0;
  static const int delaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int n = static_cast<int>(sizeof delaysMs / sizeof delaysMs[0]);
  auto pause = duration_cast<steady_clock::duration>(milliseconds(count < n ? delaysMs[count] : 100));
  // Cuts the last pause to the time left. The first eleven pauses add up to 228 ms and the twelfth
  // is 100 ms; under a timeout of 250 ms it shrinks to at most 22 ms.
  pause = std::min(pause, duration_cast<steady_clock::duration>(c->busyTimeout_ - waited));
  if (c->current_) {
    if (c->current_->sleepFor(pause)) return 0;  // the caller's context ended
  } else {
    std::this_thread::sleep_for(pause);
  }
  return 1;
}

int Connection::progressHandler(void* self) {
  auto* c = static_cast<Connection*>(self);
  // A nonzero answer stops the statement with SQLITE_INTERRUPT, which step turns into the
  // context's own error. Outside of step no context is set and nothing is stopped.
  return c->current_ && c->current_->done() ? 1 : 0;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return errDatabaseClosed();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return lastError(rc);
  // Wrapped before the checks below, so that their early returns finalize it.
  Statement stmt(st);
  // SQLite reports success without a statement when the text is blank or just a comment.
  if (!st) return Error("sql: empty statement");
  if (tail) {
    // tail points behind the first statement. "SELECT 1; " passes, while "SELECT 1; SELECT 2" is
    // refused, and so is a comment after the semicolon.
    std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      return Error("sql: one statement at a time");
    }
  }
  return stmt;
}

namespace {
// Statements kept prepared per connection: the handful of queries a store runs again and
// again fit, and an odd query that comes once does not crowd them out for long.
constexpr size_t kCachedStatements = 48;
}  // namespace

Result<Statement> Connection::prepareCached(std::string_view sql) {
  // A hit is taken out of the list while in use, so a nested run of the same SQL prepares its own
  // copy. giveBack appends it again at the end, which keeps the statement unused the longest at
  // the front.
  for (size_t i = cache_.size(); i-- > 0;) {
    if (cache_[i].first == sql) {
      sqlite3_stmt* st = cache_[i].second;
      cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
      return Statement(st, this);
    }
  }
  auto st = prepare(sql);
  if (!st.ok()) return st.error();
  // Kept only when SQLite holds the text as given, so that the next call finds it.
  const char* text = sqlite3_sql(st->handle());
  if (text && sql == text) st->home_ = this;
  return st;
}

void Connection::giveBack(sqlite3_stmt* stmt) {
  // Done on return and not at the next use, so that an idle statement keeps no read open and no
  // old values in memory.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* sqlText = sqlite3_sql(stmt);
  // A statement may come home after close() has cleared db_. Finalizing it lets SQLite finish the
  // closing it had put off.
  if (!db_ || !sqlText) {
    sqlite3_finalize(stmt);
    return;
  }
  const std::string_view text(sqlText);
  // One idle copy per SQL text: a second one (from a nested use of the same query) goes.
  for (const auto& [sql, idle] : cache_) {
    if (sql == text) {
      sqlite3_finalize(stmt);
      return;
    }
  }
  if (cache_.size() >= kCachedStatements) {
    // The front entry is the one unused the longest.
    sqlite3_finalize(cache_.front().second);
    cache_.erase(cache_.begin());
  }
  cache_.emplace_back(text, stmt);
}

void Connection::dropCache() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

// Advances the statement once: true when it stands on a row, false at its end. An ended context is
// reported before SQLite does anything.
Result<bool> Connection::step(const Context& ctx, sqlite3_stmt* stmt) {
  if (auto e = ctx.err()) return e;
  const bool writes = !sqlite3_stmt_readonly(stmt);
  // Where waiting is forbidden a write is refused before it starts, even if no lock happens to be
  // in its way.
  if (writes && waitingForbidden()) {
    const char* file = sqlite3_db_filename(db_, "main");
    const char* sql = sqlite3_sql(stmt);
    return refusedStoreWrite(fmt::format("{}: {}", file && *file ? file : "(in memory)", sql ? sql : ""));
  }
  // Must be read before the step. SQLite counts COMMIT as read-only, so this earlier state is what
  // shows that the step ended a transaction. A ROLLBACK looks the same and moves the counter too,
  // which merely costs some kept reads.
  const bool inTransaction = sqlite3_get_autocommit(db_) == 0;
  // The busy and progress callbacks receive just the Connection, so the context is lent through
  // this pointer for the length of the call.
  current_ = &ctx;
  int rc = sqlite3_step(stmt);
  current_ = nullptr;
  // A write is committed once the connection is back in autocommit after it (a statement of
  // its own, or the end of the transaction it was part of): kept reads go from here on.
  if (changes_ && (writes || inTransaction) && sqlite3_get_autocommit(db_) != 0) changes_->fetch_add(1);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = lastError(rc);
  // A statement stopped by the progress handler, or a lock wait cut short, ends because the
  // caller's context ended: report that.
  const int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    if (auto e = ctx.err()) err = e;
  }
  sqlite3_reset(stmt);
  return err;
}

Result<ExecResult> Connection::exec(const Context& ctx, Statement& stmt) {
  for (;;) {
    auto r = step(ctx, stmt.handle());
    if (!r.ok()) {
      stmt.reset();
      return r.error();
    }
    if (!r.value()) break;
  }
  ExecResult res;
  // Both numbers belong to the connection, so they are read before anything else runs on it. After
  // a statement that changes no rows by itself, such as BEGIN, they still tell of an earlier one.
  res.lastInsertId = sqlite3_last_insert_rowid(db_);
  res.rowsAffected = sqlite3_changes64(db_);
  stmt.reset();
  return res;
}

Result<ExecResult> Connection::exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto e = ctx.err()) return e;
  auto st = prepareCached(sql);
  if (!st.ok()) return st.error();
  if (auto e = st->bindAll(args)) return e;
  return exec(ctx, st.value());
}

// keep is whatever has to live as long as the rows: the lease for queries through the pool or a
// transaction, null for a direct one, whose caller must keep the Connection alive. Failures so far
// come back as a Rows holding the error; the SQL first runs at next().
Rows Connection::queryOn(std::shared_ptr<void> keep, const Context& ctx, std::string_view sql, Args args) {
  if (auto e = ctx.err()) return Rows(e);
  auto st = prepareCached(sql);
  if (!st.ok()) return Rows(st.error());
  if (auto e = st->bindAll(args)) return Rows(e);
  return Rows(std::move(keep), this, std::move(st.value()), ctx);
}

Rows Connection::query(const Context& ctx, std::string_view sql, Args args) {
  return queryOn(nullptr, ctx, sql, args);
}

Row Connection::queryRow(const Context& ctx, std::string_view sql, Args args) {
  return Row(query(ctx, sql, args));
}

// ---- Transactions ----

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // The transaction about to be replaced is rolled back if still open, as its destructor would
    // do.
    if (!done_) rollback();
    lease_ = std::move(o.lease_);
    conn_ = o.conn_;
    ctx_ = o.ctx_;
    // The source counts as done from here, so its destructor does not roll back what has moved.
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

Transaction::~Transaction() {
  // Leaving the scope without a commit undoes the work, which is what an early return on an error
  // relies on.
  if (!done_) rollback();
}

Result<ExecResult> Transaction::exec(std::string_view sql, Args args) {
  // conn_ stays set after the end, when the connection may already serve another caller, so done_
  // must be checked before each use.
  if (done_) return errTxDone();
  return conn_->exec(ctx_, sql, args);
}

Rows Transaction::query(std::string_view sql, Args args) {
  if (done_) return Rows(errTxDone());
  // The rows share the lease, so the connection stays out of the pool while they are open, even
  // past the commit.
  return conn_->queryOn(lease_, ctx_, sql, args);
}

Row Transaction::queryRow(std::string_view sql, Args args) { return Row(query(sql, args)); }

Error Transaction::commit() {
  if (done_) return errTxDone();
  auto r = conn_->exec(ctx_, "COMMIT");
  Error err = r.ok() ? Error() : r.error();
  // A COMMIT can fail, for instance with SQLITE_BUSY, and leave the transaction open. It is then
  // rolled back under the background context, because step refuses to run anything under one that
  // has ended. The transaction is done in either case, so a failed commit cannot be tried again.
  if (err && conn_->inTransaction()) {
    (void)conn_->exec(Context::background(), "ROLLBACK");
  }
  done_ = true;
  lease_.reset();
  return err;
}

Error Transaction::rollback() {
  if (done_) return errTxDone();
  Error err;
  // SQLite may already have rolled back after certain failures; then there is nothing to do.
  if (conn_->inTransaction()) {
    // Uses the background context so that the rollback still runs when the caller's context has
    // ended.
    auto r = conn_->exec(Context::background(), "ROLLBACK");
    if (!r.ok()) err = r.error();
  }
  done_ = true;
  lease_.reset();
  return err;
}

// ---- The pool ----

struct Database::Lease {
  // Keeps the pool alive until the connection is back, so a Rows may outlive the caller's own
  // pointer to the Database.
  std::shared_ptr<Database> db;
  std::unique_ptr<Connection> conn;
  ~Lease() {
    if (conn) db->release(std::move(conn));
  }
};

Result<std::shared_ptr<Database>> Database::open(const std::string& path, OpenOptions opts) {
  // SQLite gives these names a meaning of its own (a temporary database, one in memory, a URI), so
  // no file may be made under the literal name.
  const bool special = path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0;
  if (!special && (opts.flags & kOpenCreate) && !(opts.flags & kOpenReadOnly)) {
    // Create a missing file with our own mode; SQLite takes an empty file as an empty database.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, opts.fileMode);
    if (fd >= 0) ::close(fd);
    // Any other failure is left to SQLite, which reports it in its own words.
  }
  std::shared_ptr<Database> db(new Database(path, opts));
  // One connection is opened straight away, so that a path SQLite cannot open is reported here and
  // not at the first query.
  auto c = Connection::open(path, opts);
  if (!c.ok()) return c.error();
  c.value()->changes_ = &db->changes_;
  db->idle_.push_back(std::move(c.value()));
  db->open_ = 1;
  return db;
}

std::shared_ptr<Database> Database::openWhenReady(const std::string& path, OpenOptions opts,
                                                  std::shared_future<void> ready) {
  // Opens no connection yet, so there is no error to return; the first acquire waits for ready,
  // opens one and reports any failure.
  std::shared_ptr<Database> db(new Database(path, opts));
  db->holdUntil(std::move(ready));
  return db;
}

namespace {
// Serials start at 1 and are not handed out again as an address might be, so a request's list
// cannot take a new Database for one that is gone.
std::atomic<uint64_t> gDatabaseSerials{0};
thread_local RequestVersions* tRequestVersions = nullptr;
}  // namespace

Database::Database(std::string path, OpenOptions opts)
    : path_(std::move(path)), opts_(opts), serial_(gDatabaseSerials.fetch_add(1) + 1) {}

RequestVersions::RequestVersions() noexcept {
  // A scope opened inside another on the same thread does not register; the outer one goes on
  // serving and is the one to clear the pointer.
  if (!tRequestVersions) {
    tRequestVersions = this;
    outer_ = true;
  }
}

RequestVersions::~RequestVersions() {
  if (outer_) tRequestVersions = nullptr;
}

Database::~Database() {
  // Each lease holds the Database alive, so no connection is out when this runs.
  for (auto& c : idle_) c->close();
}

void Database::holdUntil(std::shared_future<void> ready) {
  std::lock_guard<std::mutex> lk(mu_);
  ready_ = std::move(ready);
  // Lets acquire see without the lock whether there is something to wait for; an empty future
  // means there is not.
  held_.store(ready_.valid());
}

Error Database::waitUntilReady() {
  std::shared_future<void> ready;
  {
    // The future is copied out so that the wait happens without mu_, which release and close need
    // meanwhile.
    std::lock_guard<std::mutex> lk(mu_);
    ready = ready_;
  }
  if (!ready.valid()) return Error();
  // A wait of zero seconds just asks, so a thread that may not wait gets through when the future
  // is ready and otherwise gets SQLITE_BUSY.
  if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (waitingForbidden()) {
      refuseWait();
      return sqliteError("database is locked", SQLITE_BUSY);
    }
    ready.wait();
  }
  held_.store(false);
  return Error();
}

Result<std::shared_ptr<Database::Lease>> Database::acquire() {
  if (held_.load()) {
    if (auto err = waitUntilReady()) return err;
  }
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return errDatabaseClosed();
    if (!idle_.empty()) {
      // Takes the connection returned last, with the statements it has cached.
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // Counted ahead, because the opening below runs outside the lock; a failure takes it back.
      // There is no upper limit: when none is idle, another connection is opened.
      open_++;
    }
  }
  if (!conn) {
    auto c = Connection::open(path_, opts_);
    if (!c.ok()) {
      std::lock_guard<std::mutex> lk(mu_);
      open_--;
      return c.error();
    }
    conn = std::move(c.value());
    conn->changes_ = &changes_;
  }
  auto lease = std::make_shared<Lease>();
  lease->db = shared_from_this();
  lease->conn = std::move(conn);
  return lease;
}

// Called by the last holder of a lease. A transaction left open is rolled back, so that the next
// caller does not end up inside it; if that fails too, the connection is closed and not kept.
void Database::release(std::unique_ptr<Connection> conn) {
  if (conn->inTransaction()) {
    (void)conn->exec(Context::background(), "ROLLBACK");
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_ && !conn->inTransaction() && idle_.size() < opts_.maxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
    open_--;
  }
  conn->close();
}

Result<ExecResult> Database::exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto e = ctx.err()) return e;
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  return lease.value()->conn->exec(ctx, sql, args);
}

Rows Database::query(const Context& ctx, std::string_view sql, Args args) {
  if (auto e = ctx.err()) return Rows(e);
  auto lease = acquire();
  if (!lease.ok()) return Rows(lease.error());
  Connection* c = lease.value()->conn.get();
  return c->queryOn(lease.value(), ctx, sql, args);
}

Row Database::queryRow(const Context& ctx, std::string_view sql, Args args) {
  return Row(query(ctx, sql, args));
}

Result<Transaction> Database::begin(const Context& ctx, TxMode mode) {
  if (auto e = ctx.err()) return e;
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  Connection* c = lease.value()->conn.get();
  // BEGIN IMMEDIATE takes the write lock now, so waiting for it happens here. A plain BEGIN takes
  // no lock until its first statement, and a conflict may then show up midway.
  const char* sql = mode == TxMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TxMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                : "BEGIN";
  auto r = c->exec(ctx, sql);
  if (!r.ok()) return r.error();
  return Transaction(lease.value(), c, ctx);
}

Error Database::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    // Idle connections are taken out under the lock and closed after it is let go. Those on lease
    // are closed by release, which finds closed_ set.
    idle.swap(idle_);
    open_ -= idle.size();
  }
  Error first;
  for (auto& c : idle) {
    if (auto e = c->close(); e && !first) first = e;
  }
  std::lock_guard<std::mutex> lk(versionMu_);
  if (versionConn_) {
    if (auto e = versionConn_->close(); e && !first) first = e;
    versionConn_.reset();
  }
  // Pointed into a mapping that belonged to the connection just closed.
  walIndex_ = nullptr;
  seenWalHeaderValid_ = false;
  return first;
}

// Inside a RequestVersions scope a database is looked at once per request. Later calls return the
// counter as it stands, which still moves with commits through this pool but not with those of
// other processes. Databases that no longer fit in the scope's list are looked at on each call.
std::optional<uint64_t> Database::version(const Context& ctx) {
  RequestVersions* scope = tRequestVersions;
  if (!scope) return versionNow(ctx);
  for (size_t i = 0; i < scope->count_; ++i) {
    if (scope->read_[i] == serial_) return changes_.load();
  }
  auto v = versionNow(ctx);
  // Only a counter that was read counts; a failed read is tried again at the next call.
  if (v && scope->count_ < std::size(scope->read_)) scope->read_[scope->count_++] = serial_;
  return v;
}

namespace {

// The header of a write-ahead log's shared index (the "-shm" file): twelve 32-bit words in the
// machine's byte order, written twice, one copy after the other. A writer publishes a commit by
// writing the second copy, then the first; a reader takes the first, then the second, and
// trusts what it read only when both agree, the header is initialised and its checksum holds.
// Every commit moves its 32-bit change count (word 2), and a log started afresh has new salts
// (words 8 and 9), so an unchanged header means that no commit has become visible to a reader
// since (short of four billion commits between two looks).
constexpr size_t kWalHeaderWords = 12;
constexpr uint32_t kWalIndexFormat = 3007000;  // word 0
constexpr size_t kWalInitByte = 12;            // nonzero once the header is written
constexpr int kWalIndexRegion = 32768;         // the size SQLite maps the index by

using WalHeader = uint32_t[kWalHeaderWords];

// Reads the header at `index` into `out`; false when it cannot be trusted (a writer is busy on
// it, it was never written, or it is damaged).
bool readWalHeader(const volatile uint32_t* index, WalHeader& out) {
  uint32_t second[kWalHeaderWords];
  for (size_t i = 0; i < kWalHeaderWords; ++i) out[i] = __atomic_load_n(&index[i], __ATOMIC_RELAXED);
  // Keeps the reads of the second copy after those of the first, the reverse of the writer's
  // order, so that a header caught half-written shows up as a difference.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < kWalHeaderWords; ++i) second[i] = __atomic_load_n(&index[kWalHeaderWords + i], __ATOMIC_RELAXED);
  if (std::memcmp(out, second, sizeof second) != 0) return false;
  if (out[0] != kWalIndexFormat || reinterpret_cast<const unsigned char*>(out)[kWalInitByte] == 0) return false;
  uint32_t s1 = 0, s2 = 0;
  // Sums words 0 to 9 in pairs, each sum feeding the other, and compares them with words 10 and
  // 11. The additions are meant to wrap at 32 bits.
  for (size_t i = 0; i + 2 < kWalHeaderWords; i += 2) {
    s1 += out[i] + s2;
    s2 += out[i + 1] + s1;
  }
  return s1 == out[kWalHeaderWords - 2] && s2 == out[kWalHeaderWords - 1];
}

// Where SQLite keeps the shared index of `db`'s write-ahead log in this process, or null when
// the connection does not use one. The mapping is SQLite's own and lives while the connection
// keeps its log open.
const volatile uint32_t* walIndexOf(sqlite3* db) {
  // Asked of SQLite directly: the question writes nothing, though SQLite does not mark it so.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  const unsigned char* mode = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
  // Compared before the finalize below, which frees the text that mode points to.
  const bool wal = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
  sqlite3_finalize(stmt);
  if (!wal) return nullptr;  // asking for the index below would make one
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file) return nullptr;
  const sqlite3_io_methods* methods = file->pMethods;
  // xShmMap is part of the I/O methods from their version 2 on, so the version has to be checked
  // before the field is read.
  if (!methods || methods->iVersion < 2 || !methods->xShmMap) return nullptr;
  volatile void* region = nullptr;
  // The 0 before the last argument asks SQLite not to create a missing region; it then reports
  // success with a null region, hence the second test.
  if (methods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK || !region) return nullptr;
  return static_cast<const volatile uint32_t*>(region);
}

}  // namespace

std::optional<uint64_t> Database::versionNow(const Context& ctx) {
  // Without a version KeptReads keeps nothing. A second connection to a temporary or in-memory
  // database would see a database of its own and miss the changes; a file: name may stand for one.
  if (path_.empty() || path_ == ":memory:" || path_.rfind("file:", 0) == 0) return std::nullopt;
  if (held_.load() && waitUntilReady()) return std::nullopt;
  std::lock_guard<std::mutex> lk(versionMu_);
  if (!versionConn_) {
    if (closed()) return std::nullopt;
    auto c = Connection::open(path_, opts_);
    if (!c.ok()) return std::nullopt;
    versionConn_ = std::move(c.value());
    walIndex_ = nullptr;
    seenWalHeaderValid_ = false;
  }
  // Between two readings of the counter the connection runs nothing, so the index it had at
  // the last one is still its own. The header is read before the counter, so that a commit
  // landing in between moves the header away from what is kept here.
  WalHeader before;
  const volatile uint32_t* const index = walIndex_;
  const bool haveBefore = index && readWalHeader(index, before);
  // The short way: with the header unchanged, no commit has become visible and no SQL needs to
  // run.
  if (haveBefore && seenWalHeaderValid_ && std::memcmp(before, seenWalHeader_, sizeof before) == 0) {
    return changes_.load();
  }
  seenWalHeaderValid_ = false;
  int64_t dataVersion = 0;
  // scan gives an Error that tests true on failure. The index is forgotten then, so the next call
  // reads the counter again.
  if (versionConn_->queryRow(ctx, "PRAGMA data_version").scan(dataVersion)) {
    walIndex_ = nullptr;
    return std::nullopt;
  }
  // The counter moves when another connection committed since it was last read here; the
  // first reading counts as a change too (nothing is known of what came before it).
  if (seenDataVersion_ != dataVersion) {
    seenDataVersion_ = dataVersion;
    changes_.fetch_add(1);
  }
  walIndex_ = walIndexOf(versionConn_->handle());
  // The header is remembered only if it was read before the counter and through the same mapping.
  // The first look has no mapping yet, the second stores the header, and the third is the earliest
  // that can take the short way.
  if (haveBefore && walIndex_ == index) {
    std::memcpy(seenWalHeader_, before, sizeof before);
    seenWalHeaderValid_ = true;
  }
  return changes_.load();
}

bool Database::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t Database::openConnections() const {
  // Counts the pool's connections, idle or on lease, but not the one versionNow keeps.
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

}  // namespace orvane::sqlite
