/*
 * Tests the SQLite layer against real files: time text, pooled connections, statements,
 * transactions, lock waits, cancellation and the database version that decides whether a kept read
 * may be used again. Most tests work through the pool in `db_` and open a separate `Connection`,
 * or run the sqlite3 program, where a commit or a lock must come from outside the pool. Version
 * tests follow one pattern: take a version, let somebody commit, then compare. `KeptReads` builds
 * on that version, `RequestVersions` fixes it for the length of a request, and `NoWaitScope` makes
 * statements fail where they would wait or write.
 */
#include "platform/store/sqlite.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/no_wait.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/store/kept_reads.h"
#include "support/temp_dir.h"

namespace orvane::sqlite {
namespace {

using namespace std::chrono_literals;

// `sec` counts seconds from 1970 in UTC and is not shifted by `offset`; the offset, in seconds
// east of UTC, only changes how the moment is written.
Time at(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

constexpr int64_t k20240102_030405 = 1704164645;  // 2024-01-02 03:04:05 UTC

// ---- Time text ----

TEST(SqliteTimeTest, FormatsInTheTimesOwnOffset) {
  // The second row adds 3600 s to 03:04:05 and writes 04:04:05, with the fraction cut to ".5". In
  // the third the offset is -19800 s, so the text falls on the evening before: 21:34:05 on January
  // 1. The row with -1 lies before 1970, where rounding toward zero would give a wrong day or a
  // negative time.
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {at(k20240102_030405, 0, 0), "2024-01-02 03:04:05+00:00"},
      {at(k20240102_030405, 500000000, 3600), "2024-01-02 04:04:05.5+01:00"},
      {at(k20240102_030405, 123456789, -(5 * 3600 + 30 * 60)), "2024-01-01 21:34:05.123456789-05:30"},
      {at(k20240102_030405, 1, 0), "2024-01-02 03:04:05.000000001+00:00"},
      {at(1709251199, 0, 0), "2024-02-29 23:59:59+00:00"},
      {at(-1, 0, 0), "1969-12-31 23:59:59+00:00"},
      {Time::zero(), "0001-01-01 00:00:00+00:00"},
      {at(253402300799, 999000000, 0), "9999-12-31 23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(c.t), c.want);
  }
}

TEST(SqliteTimeTest, ParsesEveryAcceptedForm) {
  // A given offset is subtracted to get UTC: 03:04:05.5+01:00 is 3600 s earlier than the same
  // clock time in UTC. Parts left out count as zero, so the form without seconds is 5 s below the
  // constant, and the bare date is 3 h, 4 min and 5 s below it.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-01-02 03:04:05.5+01:00", at(k20240102_030405 - 3600, 500000000, 3600)},
      {"2024-01-02T03:04:05.123456789-05:30", at(k20240102_030405 + 5 * 3600 + 1800, 123456789, -19800)},
      {"2024-01-02 03:04:05", at(k20240102_030405, 0, 0)},  // column default: UTC
      {"2024-01-02T03:04:05", at(k20240102_030405, 0, 0)},
      {"2024-01-02 03:04:05Z", at(k20240102_030405, 0, 0)},
      {"2024-01-02T03:04:05.25Z", at(k20240102_030405, 250000000, 0)},
      {"2024-01-02 03:04", at(k20240102_030405 - 5, 0, 0)},
      {"2024-01-02T03:04+02:00", at(k20240102_030405 - 5 - 7200, 0, 7200)},
      {"2024-01-02", at(k20240102_030405 - 3 * 3600 - 4 * 60 - 5, 0, 0)},
      {"2024-01-02 03:04:05.1234567891", at(k20240102_030405, 123456789, 0)},  // extra digits cut
  };
  for (const auto& c : cases) {
    Time got = parseTime(c.text);
    EXPECT_EQ(got.sec, c.want.sec) << c.text;
    EXPECT_EQ(got.nsec, c.want.nsec) << c.text;
    EXPECT_EQ(got.offset, c.want.offset) << c.text;
  }
}

TEST(SqliteTimeTest, UnreadableTextIsTheZeroTime) {
  // Near misses of the accepted forms: a month without its leading zero, a February 29 in a year
  // that has none, hour 24, a point without digits, an offset after a space or without its colon,
  // trailing text. The parser reports no error, so a caller has to test for the zero time, which a
  // stored zero time gives as well.
  const char* cases[] = {
      "",
      "yesterday",
      "2024-1-02",
      "2024-13-01 00:00:00",
      "2023-02-29",
      "2024-01-02 24:00:00",
      "2024-01-02 03:60:00",
      "2024-01-02 03",
      "2024-01-02 03:04:05.",
      "2024-01-02 03:04:05 +01:00",
      "2024-01-02 03:04:05+0100",
      "2024-01-02 03:04:05Zjunk",
      "2024-01-02x03:04:05",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(parseTime(text).isZero()) << text;
  }
}

TEST(SqliteTimeTest, RoundTripsToTheNanosecond) {
  // The third entry pairs a negative second with a positive fraction: -86401 s and 999999999 ns is
  // one nanosecond before -86400, written as 1969-12-30 23:59:59.999999999.
  const Time times[] = {
      at(k20240102_030405, 987654321, 19800),
      at(1, 1, -3600),
      at(-86401, 999999999, 0),
      Time::zero(),
  };
  for (const Time& t : times) {
    Time back = parseTime(formatTime(t));
    EXPECT_EQ(back, t) << formatTime(t);
    // Checked apart from the equality above, so the test does not depend on whether comparing two
    // times looks at their offsets.
    EXPECT_EQ(back.offset, t.offset);
  }
}

// ---- Connections and statements ----

class SqliteTest : public ::testing::Test {
 protected:
  // Each test starts with a new file holding an empty table. A failed ASSERT here makes GoogleTest
  // skip the test body, so no test runs with a null `db_`.
  void SetUp() override {
    auto db = Database::open(dir_.file("test.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = db.value();
    ASSERT_TRUE(db_->exec(Context(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, data TEXT)").ok());
  }

  // Counts through the pool, so rows that another connection has not committed are left out. The
  // start value -1 keeps a failed read from passing for an empty table.
  int64_t count(const char* table = "t") {
    int64_t n = -1;
    auto err = db_->queryRow(Context(), std::string("SELECT COUNT(*) FROM ") + table).scan(n);
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  // Declared before `db_` and so destroyed after it: the fixture lets go of the database before
  // its folder goes.
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SqliteTest, NewFileIsCreatedOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("test.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqliteTest, BlobAndTextKeepTheirStorageClass) {
  // The length is given because the text holds a zero byte; built from the literal alone, the
  // string would end after "a".
  const std::string bytes("a\0b\xff", 4);
  // Wrapping the bytes in `Blob` is what makes SQLite store them as a blob; the second insert
  // passes a plain string and `typeof` must say "text".
  auto r = db_->exec(Context(), "INSERT INTO t (name, data) VALUES (?, ?)", {"blob", Blob{bytes}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->lastInsertId, 1);
  EXPECT_EQ(r->rowsAffected, 1);
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name, data) VALUES (?, ?)", {"text", "plain"}).ok());

  auto rows = db_->query(Context(), "SELECT name, typeof(data), data FROM t ORDER BY id");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  while (rows.next()) {
    std::string name, type, data;
    ASSERT_FALSE(rows.scan(name, type, data));
    got.emplace_back(name, type, data);
  }
  ASSERT_FALSE(rows.err()) << rows.err().message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_tuple(std::string("blob"), std::string("blob"), bytes));
  EXPECT_EQ(got[1], std::make_tuple(std::string("text"), std::string("text"), std::string("plain")));
}

TEST_F(SqliteTest, SqliteMessagesPassThroughUnchanged) {
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name) VALUES (?)", {"x"}).ok());
  auto dup = db_->exec(Context(), "INSERT INTO t (name) VALUES (?)", {"x"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");
  EXPECT_EQ(errorCode(dup.error()), 19);            // SQLITE_CONSTRAINT
  // An extended code carries the primary one in its low byte: 2067 is 8 * 256 + 19.
  EXPECT_EQ(extendedErrorCode(dup.error()), 2067);  // SQLITE_CONSTRAINT_UNIQUE

  auto bad = db_->exec(Context(), "SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "near \"SELEC\": syntax error");

  // `query` gives back rows, not a result that can fail, so an error from preparing the statement
  // has to be asked for with `err`.
  auto missing = db_->query(Context(), "SELECT nope FROM t");
  EXPECT_EQ(missing.err().message(), "no such column: nope");
}

TEST_F(SqliteTest, ArgumentsAreCountedAndNeverSpliced) {
  auto r = db_->exec(Context(), "INSERT INTO t (name, data) VALUES (?, ?)", {"only one"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sql: expected 2 arguments, got 1");

  // A value that looks like SQL stays a value.
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name) VALUES (?)", {evil}).ok());
  std::string name;
  ASSERT_FALSE(db_->queryRow(Context(), "SELECT name FROM t WHERE name = ?", {evil}).scan(name));
  EXPECT_EQ(name, evil);

  auto two = db_->exec(Context(), "INSERT INTO t (name) VALUES ('a'); DELETE FROM t");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "sql: one statement at a time");
  // One row, the one with the odd name: the call with a missing argument inserted nothing, and of
  // the two joined statements neither ran, not even the first.
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, RowReadsAndNulls) {
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name, data) VALUES (?, ?)", {"n", nullptr}).ok());

  std::string s;
  Error none = db_->queryRow(Context(), "SELECT name FROM t WHERE name = ?", {"missing"}).scan(s);
  EXPECT_TRUE(isError(none, errNoRows()));
  EXPECT_EQ(none.message(), "sql: no rows in result set");

  std::string data;
  // A plain string cannot stand for NULL, so the scan fails rather than giving an empty text. The
  // optional below takes it, and its earlier value shows that NULL clears the destination instead
  // of leaving it alone.
  Error null = db_->queryRow(Context(), "SELECT data FROM t").scan(data);
  ASSERT_TRUE(null);
  EXPECT_EQ(null.message(), "sql: Scan error on column index 0, name \"data\": converting NULL to string is unsupported");

  std::optional<std::string> opt = "before";
  ASSERT_FALSE(db_->queryRow(Context(), "SELECT data FROM t").scan(opt));
  EXPECT_FALSE(opt.has_value());

  int64_t id;
  Error text = db_->queryRow(Context(), "SELECT name FROM t").scan(id);
  ASSERT_TRUE(text);
  EXPECT_NE(text.message().find("cannot read \"n\" as int64"), std::string::npos) << text.message();

  Error arity = db_->queryRow(Context(), "SELECT id, name FROM t").scan(id);
  EXPECT_EQ(arity.message(), "sql: expected 2 destination arguments in Scan, not 1");

  Time t;
  ASSERT_FALSE(db_->queryRow(Context(), "SELECT '2024-01-02 03:04:05'").scan(t));
  EXPECT_EQ(t.sec, k20240102_030405);
}

TEST_F(SqliteTest, ForeignKeysAreOnForEveryPooledConnection) {
  // Rows that stay open keep their connections, so each query below needs a new one.
  std::vector<Rows> open;
  // SQLite leaves foreign keys off on a new connection unless told or built otherwise, so one
  // connection that was missed would let orphans in. Four open result sets force four connections.
  for (int i = 0; i < 4; i++) {
    open.push_back(db_->query(Context(), "PRAGMA foreign_keys"));
    ASSERT_TRUE(open.back().next()) << open.back().err().message();
  }
  EXPECT_EQ(db_->openConnections(), 4u);
  for (auto& rows : open) {
    int64_t on = 0;
    ASSERT_FALSE(rows.scan(on));
    EXPECT_EQ(on, 1);
  }
  open.clear();
  EXPECT_LE(db_->openConnections(), 2u);  // the pool keeps at most two idle

  ASSERT_TRUE(db_->exec(Context(), "CREATE TABLE child (p INTEGER REFERENCES t(id))").ok());
  // The parent table is empty, so 42 refers to nothing and the insert must fail.
  auto orphan = db_->exec(Context(), "INSERT INTO child (p) VALUES (?)", {42});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    auto tx = db_->begin(Context());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(tx->exec("INSERT INTO t (name) VALUES (?)", {"dropped"}).ok());
    // Leaving the scope without commit rolls back.
  }
  EXPECT_EQ(count(), 0);

  auto tx = db_->begin(Context());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->exec("INSERT INTO t (name) VALUES (?)", {"kept"}).ok());
  int64_t inside = 0;
  // Read through the transaction, which sees its own row before the commit; a count through the
  // pool would use another connection and not see it.
  ASSERT_FALSE(tx->queryRow("SELECT COUNT(*) FROM t").scan(inside));
  EXPECT_EQ(inside, 1);
  ASSERT_FALSE(tx->commit());
  EXPECT_EQ(count(), 1);
  // After the commit the object is spent: a second commit and a further statement both fail with
  // `errTxDone`, and the late insert does not slip in as a statement of its own.
  EXPECT_TRUE(isError(tx->commit(), errTxDone()));
  EXPECT_TRUE(isError(tx->exec("INSERT INTO t (name) VALUES ('late')").error(), errTxDone()));
}

TEST_F(SqliteTest, WriterWaitsForAnotherConnectionsLock) {
  auto holder = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(holder.ok());
  // BEGIN IMMEDIATE takes the write lock at once, before anything is written, so the pool's writer
  // is certain to meet it.
  ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(holder.value()->exec(Context(), "INSERT INTO t (name) VALUES ('first')").ok());

  std::atomic<bool> done{false};
  Error writerErr;
  std::thread writer([&] {
    auto r = db_->exec(Context(), "INSERT INTO t (name) VALUES ('second')");
    if (!r.ok()) writerErr = r.error();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());  // still waiting: the lock is held
  ASSERT_TRUE(holder.value()->exec(Context(), "COMMIT").ok());
  // `writerErr` is a plain variable shared with the thread; joining first makes reading it below
  // free of a race.
  writer.join();
  EXPECT_FALSE(writerErr) << writerErr.message();
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, LockWaitEndsAtTheBusyTimeout) {
  OpenOptions opts;
  opts.busyTimeout = 100ms;
  auto quick = Database::open(dir_.file("test.db"), opts);
  ASSERT_TRUE(quick.ok());
  auto holder = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN IMMEDIATE").ok());

  auto start = std::chrono::steady_clock::now();
  auto r = quick.value()->exec(Context(), "INSERT INTO t (name) VALUES ('x')");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_EQ(errorCode(r.error()), 5);  // SQLITE_BUSY
  // Slightly less than the 100 ms set above, to allow for rounding in the waits. The holder keeps
  // its lock until after the checks, so the insert had no chance to succeed.
  EXPECT_GE(took, 90ms);
  ASSERT_TRUE(holder.value()->exec(Context(), "ROLLBACK").ok());
}

// Where waiting is forbidden, a read that would wait for a writer's lock fails at once and
// says so to the scope; the same read outside the scope waits for the lock and succeeds.
TEST_F(SqliteTest, InsideANoWaitScopeALockedReadFailsAtOnceAndTellsTheScope) {
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name) VALUES ('kept')").ok());
  {  // free: the scope changes nothing
    NoWaitScope scope;
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(scope.waitRefused());
  }
  auto holder = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(holder.ok());
  // BEGIN EXCLUSIVE keeps readers out as well in SQLite's rollback-journal mode; with IMMEDIATE
  // the count would go through and nothing would be refused.
  ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN EXCLUSIVE").ok());
  {
    // With two scopes nested, the refused wait must show on the inner one, while only the outer
    // one calls itself outermost. Code that wants to repeat the work where waiting is allowed can
    // then tell which level should do so.
    NoWaitScope outer;
    NoWaitScope inner;
    auto start = std::chrono::steady_clock::now();
    int64_t n = -1;
    Error err = db_->queryRow(Context(), "SELECT COUNT(*) FROM t").scan(n);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(err.message(), "database is locked");
    EXPECT_TRUE(inner.waitRefused());
    EXPECT_TRUE(outer.outermost());
    EXPECT_FALSE(inner.outermost());
  }
  {
    NoWaitScope next;  // a new outermost scope starts clean
    EXPECT_FALSE(next.waitRefused());
  }
  std::atomic<bool> done{false};
  int64_t n = -1;
  std::thread reader([&] {
    EXPECT_FALSE(db_->queryRow(Context(), "SELECT COUNT(*) FROM t").scan(n));
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());  // outside a scope the read waits for the lock
  ASSERT_TRUE(holder.value()->exec(Context(), "COMMIT").ok());
  reader.join();
  EXPECT_EQ(n, 1);
}

TEST_F(SqliteTest, AHeldPoolsStatementsWaitUntilItIsReady) {
  std::promise<void> ready;
  // The hold belongs to this pool, not to the file: the writer opened below on the same path is
  // not held and can prepare the database meanwhile.
  db_->holdUntil(ready.get_future().share());
  {  // one that may not wait fails at once, as on a lock
    NoWaitScope scope;
    int64_t n = -1;
    Error err = db_->queryRow(Context(), "SELECT COUNT(*) FROM t").scan(n);
    EXPECT_EQ(err.message(), "database is locked");
    EXPECT_TRUE(scope.waitRefused());
  }
  // The others wait, and see what was written (on a handle of its own) before the pool was
  // made ready.
  int64_t seen = -1;
  // Whether this thread starts before or after the insert makes no difference. Its read cannot
  // begin until the promise is set, and by then the row is committed, so it sees 1.
  std::thread reader([&] { EXPECT_FALSE(db_->queryRow(Context(), "SELECT COUNT(*) FROM t").scan(seen)); });
  auto writer = Database::open(dir_.file("test.db"));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value()->exec(Context(), "INSERT INTO t (name) VALUES ('first row')").ok());
  ASSERT_FALSE(writer.value()->close());
  ready.set_value();
  reader.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, APoolOpenedWhenReadyTouchesNoFileUntilThen) {
  const std::string path = dir_.file("later.db");
  std::promise<void> ready;
  auto db = Database::openWhenReady(path, OpenOptions{}, ready.get_future().share());
  // Both calls run on threads of their own, since they block until the promise is set: one asks
  // for the version and one runs a query, and neither may create or open the file early.
  auto version = std::async(std::launch::async, [&] { return db->versionNow(Context()); });
  int64_t seen = -1;
  auto read = std::async(std::launch::async, [&] { return db->queryRow(Context(), "SELECT COUNT(*) FROM u").scan(seen); });
  EXPECT_EQ(version.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // No further waiting is needed: the line above has already given both calls 100 ms in which to
  // finish wrongly.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(path));
  // The maker's file, then the word.
  auto maker = Database::open(path);
  ASSERT_TRUE(maker.ok());
  ASSERT_TRUE(maker.value()->exec(Context(), "CREATE TABLE u (x)").ok());
  ASSERT_TRUE(maker.value()->exec(Context(), "INSERT INTO u VALUES (1), (2)").ok());
  ASSERT_FALSE(maker.value()->close());
  ready.set_value();
  EXPECT_TRUE(version.get().has_value());
  EXPECT_FALSE(read.get());
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(db->close());
}

TEST_F(SqliteTest, TwoThreadsWritingAtOnceBothSucceed) {
  constexpr int kPerThread = 25;
  // Each thread adds to its own list, so no lock is needed; they are read after both joins.
  std::vector<std::string> errors[2];
  auto work = [&](int who) {
    for (int i = 0; i < kPerThread; i++) {
      auto tx = db_->begin(Context());
      if (!tx.ok()) {
        errors[who].push_back(tx.error().message());
        continue;
      }
      // The names, from "0-0" to "1-24", are all different, so the UNIQUE column cannot be what
      // fails and an error means that the writers got in each other's way. Together they make 50
      // rows.
      auto r = tx->exec("INSERT INTO t (name) VALUES (?)", {std::to_string(who) + "-" + std::to_string(i)});
      if (!r.ok()) errors[who].push_back(r.error().message());
      if (auto e = tx->commit()) errors[who].push_back(e.message());
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  // The text after the check is evaluated only when it fails, so `front` is not called on an empty
  // list.
  EXPECT_TRUE(errors[0].empty()) << errors[0].front();
  EXPECT_TRUE(errors[1].empty()) << errors[1].front();
  EXPECT_EQ(count(), 2 * kPerThread);
}

// A query that would run for hours unless stopped.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000000000) "
    "SELECT COUNT(*) FROM c";

TEST_F(SqliteTest, CancelledContextStopsALongQuery) {
  auto [ctx, cancel] = Context::withCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  int64_t n = 0;
  // The count gives its single row at the very end, so there is no pause between rows in which to
  // look at the context: the cancellation has to stop SQLite in the middle of a step.
  Error err = db_->queryRow(ctx, kEndless).scan(n);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(isError(err, contextCanceled())) << err.message();
  EXPECT_EQ(err.message(), "context canceled");

  // The connection is usable afterwards.
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, DeadlineStopsALongQueryAndALockWait) {
  {
    auto [ctx, cancel] = Context::withTimeout(Context(), 100ms);
    int64_t n = 0;
    Error err = db_->queryRow(ctx, kEndless).scan(n);
    EXPECT_TRUE(isError(err, deadlineExceeded())) << err.message();
    cancel();
  }
  {
    auto holder = Connection::open(dir_.file("test.db"));
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder.value()->exec(Context(), "BEGIN IMMEDIATE").ok());
    auto [ctx, cancel] = Context::withTimeout(Context(), 100ms);
    auto start = std::chrono::steady_clock::now();
    // Two limits apply, the context's 100 ms and the longer busy time-out. The nearer one must end
    // the wait, and the error must be the deadline's, not "database is locked".
    auto r = db_->exec(ctx, "INSERT INTO t (name) VALUES ('x')");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isError(r.error(), deadlineExceeded())) << r.error().message();
    EXPECT_LT(took, 4s);  // well before the 5-second busy time-out
    cancel();
    ASSERT_TRUE(holder.value()->exec(Context(), "ROLLBACK").ok());
  }
}

TEST_F(SqliteTest, EndedContextRunsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel();
  auto r = db_->exec(ctx, "INSERT INTO t (name) VALUES ('x')");
  // The three entry points report in their own ways: `exec` and `begin` in their result, `query`
  // through `err` on the rows.
  EXPECT_TRUE(isError(r.error(), contextCanceled()));
  EXPECT_TRUE(isError(db_->query(ctx, "SELECT 1").err(), contextCanceled()));
  EXPECT_TRUE(isError(db_->begin(ctx).error(), contextCanceled()));
  EXPECT_EQ(count(), 0);
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  ASSERT_FALSE(db_->close());
  EXPECT_TRUE(db_->closed());
  EXPECT_EQ(db_->openConnections(), 0u);
  auto r = db_->exec(Context(), "SELECT 1");
  EXPECT_TRUE(isError(r.error(), errDatabaseClosed()));
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

// Statements stay prepared per connection: the same SQL text, run again with other values,
// left unread, nested in itself, or after the table changed, still gives the right rows,
// and a statement left half-read holds no lock once its rows are let go.
TEST_F(SqliteTest, KeptStatementsGiveFreshResults) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name, data) VALUES (?, ?)", {"n" + std::to_string(i), "d"}).ok());
  }
  const char* byId = "SELECT name FROM t WHERE id = ?";
  // Id 2 comes twice with another value between, so a value left bound from the run before would
  // give the wrong name.
  for (int64_t id : {1, 2, 3, 2}) {
    std::string name;
    ASSERT_FALSE(db_->queryRow(Context(), byId, {id}).scan(name));
    EXPECT_EQ(name, "n" + std::to_string(id));
  }
  {
    // Half read, then let go: the next run starts from the first row again.
    auto rows = db_->query(Context(), "SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(rows.next());
  }
  auto rows = db_->query(Context(), "SELECT name FROM t ORDER BY id");
  std::vector<std::string> names;
  while (rows.next()) {
    std::string n;
    ASSERT_FALSE(rows.scan(n));
    names.push_back(n);
    // The same query inside itself, on another connection of the pool or on this one.
    int64_t inner = 0;
    // The names sort as n1, n2, n3, so at the k-th row k names are not above the current one: 1,
    // then 2, then 3. The outer rows must come through these inner runs undisturbed.
    ASSERT_FALSE(db_->queryRow(Context(), "SELECT COUNT(*) FROM t WHERE name <= ?", {n}).scan(inner));
    EXPECT_EQ(inner, static_cast<int64_t>(names.size()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_FALSE(rows.err());

  // A column added after the statement was first prepared shows in its next run.
  auto conn = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(conn.ok());
  const char* all = "SELECT * FROM t WHERE id = 1";
  {
    // The block lets the rows go before the ALTER below, since an unfinished read would keep its
    // lock and hold up the change.
    auto r = (*conn)->query(Context(), all);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.columnCount(), 3);
  }
  ASSERT_TRUE(db_->exec(Context(), "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'").ok());
  {
    auto r = (*conn)->query(Context(), all);
    ASSERT_TRUE(r.next()) << r.err().message();
    // SQLite prepares a kept statement again when it is stepped after a schema change, so the
    // count is asked for after `next`: three columns before, four now.
    EXPECT_EQ(r.columnCount(), 4);
  }
  {
    // Half read on one connection and let go: another connection can still write at once.
    auto r = (*conn)->query(Context(), "SELECT name FROM t ORDER BY id");
    ASSERT_TRUE(r.next());
  }
  auto writer = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(writer.ok());
  // In rollback-journal mode a commit has to wait for readers to finish, so a read lock left over
  // from the half-read rows would make this update fail as locked.
  auto done = (*writer)->exec(Context(), "UPDATE t SET data = 'e'");
  EXPECT_TRUE(done.ok()) << done.error().message();
}

TEST_F(SqliteTest, VersionMovesOnWithEveryCommitWhoeverMakesIt) {
  auto v = db_->version(Context());
  ASSERT_TRUE(v);
  // Compares with the last version seen and then takes the new one as the base, so each call
  // answers for the time since the call before. The order of the checks below therefore matters.
  auto moved = [&]() {
    auto now = db_->version(Context());
    EXPECT_TRUE(now);
    const bool m = now != v;
    v = now;
    return m;
  };
  EXPECT_FALSE(moved());
  count();
  std::string name;
  (void)db_->queryRow(Context(), "SELECT name FROM t WHERE id = 1").scan(name);
  EXPECT_FALSE(moved()) << "reads write nothing";

  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (name) VALUES ('a')").ok());
  EXPECT_TRUE(moved()) << "a write of the pool";
  {
    auto tx = db_->begin(Context());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->exec("UPDATE t SET data = 'x'").ok());
    // The transaction holds its change on one connection; until it commits, others read the old
    // rows, so moving the version here would announce something nobody can read yet.
    EXPECT_FALSE(moved()) << "not yet committed";
    ASSERT_FALSE(tx->commit());
  }
  EXPECT_TRUE(moved()) << "a transaction, once committed";
  auto other = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->exec(Context(), "DELETE FROM t").ok());
  EXPECT_TRUE(moved()) << "a connection outside the pool";
  // Switching to write-ahead logging may itself move the version. The result of the next call is
  // thrown away for that reason, and it sets a new base for the insert that follows.
  ASSERT_TRUE((*other)->exec(Context(), "PRAGMA journal_mode = WAL").ok());
  (void)moved();
  ASSERT_TRUE((*other)->exec(Context(), "INSERT INTO t (name) VALUES ('b')").ok());
  EXPECT_TRUE(moved()) << "a commit to the write-ahead log";
  EXPECT_EQ(count(), 1) << "and the pool reads it";
  {
    // Files touched without a commit change nothing.
    auto tx = (*other)->exec(Context(), "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*other)->exec(Context(), "INSERT INTO t (name) VALUES ('c')").ok());
    // A stray file beside the database, with a name close to the journal's, must not be mistaken
    // for a commit either.
    ASSERT_FALSE(fs::writeFile(dir_.file("test.db-journal-note"), "x"));
    EXPECT_FALSE(moved()) << "an open transaction of another connection";
    ASSERT_TRUE((*other)->exec(Context(), "ROLLBACK").ok());
  }
  EXPECT_FALSE(moved()) << "rolled back";
}

// The one connection a pool has is the one its writes run on: SQLite's counter never shows a
// connection its own commits, yet the version moves before the write returns.
TEST(SqliteOpenTest, AWriteMovesTheVersionOnThePoolsOnlyConnectionToo) {
  testing::TempDir dir;
  OpenOptions opts;
  // With one idle connection kept and the calls made one after another, the write and both version
  // readings share a connection.
  opts.maxIdle = 1;
  auto db = Database::open(dir.file("one.db"), opts);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->exec(Context(), "CREATE TABLE t (x)").ok());
  // Repeated, because the version has to move on from its last value every time, not just once
  // from its first.
  for (int i = 0; i < 3; ++i) {
    const auto v = (*db)->version(Context());
    ASSERT_TRUE(v);
    ASSERT_TRUE((*db)->exec(Context(), "INSERT INTO t VALUES (1)").ok());
    EXPECT_NE((*db)->version(Context()), v) << i;
  }
}

// A read that a commit overtakes is not kept: the next read goes to the database again.
TEST_F(SqliteTest, AKeptReadThatACommitOvertookIsReadAgain) {
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (id, name) VALUES (1, 'first')").ok());
  KeptReads<int, std::string> kept;
  auto other = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(other.ok());
  int reads = 0;
  // With `commitMeanwhile` the other connection commits after the SELECT has its value but before
  // the callback returns. The caller gets "first", though the row already says "first+". If that
  // value were kept under the newer version, later reads would go on giving "first" with nothing
  // to show that it is old.
  auto name = [&](bool commitMeanwhile) {
    return kept.read(*db_, Context(), 1, [&]() -> Result<std::string> {
      ++reads;
      std::string n;
      if (auto e = db_->queryRow(Context(), "SELECT name FROM t WHERE id = 1").scan(n)) return e;
      if (commitMeanwhile) {
        EXPECT_TRUE((*other)->exec(Context(), "UPDATE t SET name = name || '+'").ok());
      }
      return n;
    });
  };
  auto first = name(true);
  ASSERT_TRUE(first.ok());
  auto second = name(false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first + "+");
  // Two reads, because the overtaken one was not kept. The third call finds the second one's value
  // and leaves the counter at 2.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(*name(false), *second) << "kept";
  EXPECT_EQ(reads, 2);
  ASSERT_TRUE((*other)->exec(Context(), "UPDATE t SET name = 'changed' WHERE id = 1").ok());
  EXPECT_EQ(*name(false), "changed") << "another connection's commit ends what was kept";
  EXPECT_EQ(reads, 3);
  ASSERT_TRUE(db_->exec(Context(), "UPDATE t SET name = 'own' WHERE id = 1").ok());
  EXPECT_EQ(*name(false), "own") << "so does the pool's own";
}

// A request reads the change counter once, after it arrived: a commit made before it is seen,
// one of another connection while it runs is left to the next request, and the pool's own
// writes count at once.
TEST_F(SqliteTest, ARequestReadsTheChangeCounterOnce) {
  ASSERT_TRUE(db_->exec(Context(), "INSERT INTO t (id, name) VALUES (1, 'first')").ok());
  KeptReads<int, std::string> kept;
  int reads = 0;
  auto name = [&]() {
    auto n = kept.read(*db_, Context(), 1, [&]() -> Result<std::string> {
      ++reads;
      std::string v;
      if (auto e = db_->queryRow(Context(), "SELECT name FROM t WHERE id = 1").scan(v)) return e;
      return v;
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : std::string();
  };
  auto other = Connection::open(dir_.file("test.db"));
  ASSERT_TRUE(other.ok());
  // The lambda returns nothing, which the ASSERT inside it needs: on failure that macro leaves
  // with a plain `return`.
  auto otherWrites = [&](const char* v) {
    ASSERT_TRUE((*other)->exec(Context(), "UPDATE t SET name = ? WHERE id = 1", {v}).ok());
  };
  EXPECT_EQ(name(), "first");
  // Written while no request is open, so the request below has to notice it although "first" was
  // kept before.
  otherWrites("before");
  {
    RequestVersions request;
    EXPECT_EQ(name(), "before") << "committed before the request arrived";
    EXPECT_EQ(reads, 2);
    const auto v = db_->version(Context());
    ASSERT_TRUE(v);
    // This commit falls inside the request. The version stays the one read at its start, so the
    // kept "before" goes on being used and the count stays at 2 until the next request.
    otherWrites("during");
    {
      RequestVersions inner;
      EXPECT_EQ(db_->version(Context()), v) << "the counter is read once";
    }
    // The inner scope has ended here; had it cleared the stored version, this call would read the
    // counter again and see the commit made meanwhile.
    EXPECT_EQ(db_->version(Context()), v) << "an inner scope ends nothing";
    EXPECT_EQ(name(), "before");
    EXPECT_EQ(reads, 2) << "kept";
  }
  {
    RequestVersions next;
    EXPECT_EQ(name(), "during") << "the next request sees it";
    const auto v = db_->version(Context());
    ASSERT_TRUE(db_->exec(Context(), "UPDATE t SET name = 'own' WHERE id = 1").ok());
    EXPECT_NE(db_->version(Context()), v) << "the pool's own write moves it before it returns";
    EXPECT_EQ(name(), "own");
    // Taken after the pool's own write. The commit from outside that follows leaves it alone, so
    // within one request own writes show and foreign ones wait, unless `versionNow` is asked.
    const auto w = db_->version(Context());
    otherWrites("late");
    EXPECT_EQ(db_->version(Context()), w);
    EXPECT_NE(db_->versionNow(Context()), w) << "versionNow reads the counter in a request too";
  }
  EXPECT_EQ(name(), "late") << "outside a request every call reads the counter";
}

// Inside a NoWaitScope a statement that would write is refused before it runs, in a
// transaction too; reads run, and outside the scope writes run again.
TEST_F(SqliteTest, InsideANoWaitScopeEveryWriteIsRefused) {
  const int before = count();
  {
    NoWaitScope scope;
    auto w = db_->exec(Context(), "INSERT INTO t (name) VALUES ('x')");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "store write refused: the work may not change anything here");
    // The default mode is refused at the start, since it would write. A deferred transaction may
    // begin, as it could turn out to read only, and its UPDATE is then refused on its own.
    EXPECT_FALSE(db_->begin(Context()).ok()) << "a transaction that would write";
    auto tx = db_->begin(Context(), TxMode::Deferred);
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(tx->exec("UPDATE t SET data = 'y'").ok());
    EXPECT_EQ(count(), before);
    // Refusing a write is kept apart from refusing a wait: the flag would suggest that the same
    // work could succeed where waiting is allowed.
    EXPECT_FALSE(scope.waitRefused()) << "nothing is done again elsewhere";
  }
  EXPECT_TRUE(db_->exec(Context(), "INSERT INTO t (name) VALUES ('x')").ok());
  EXPECT_EQ(count(), before + 1);
}

TEST(SqliteOpenTest, ADatabaseOpenedThroughALinkSeesCommitsToTheFileItReaches) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory(dir.file("links"));
  // Link and file lie in different folders, and the other connection opens the real path, so its
  // commit changes nothing in the link's folder. A version that watched the path as given would
  // miss it.
  std::filesystem::create_symlink(dir.file("real/a.db"), dir.file("links/a.db"));
  auto linked = Database::open(dir.file("links/a.db"));
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  ASSERT_TRUE((*linked)->exec(Context(), "CREATE TABLE t (x)").ok());
  const auto v = (*linked)->version(Context());
  ASSERT_TRUE(v);
  auto direct = Connection::open(dir.file("real/a.db"));
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE((*direct)->exec(Context(), "INSERT INTO t VALUES (1)").ok());
  EXPECT_NE((*linked)->version(Context()), v);
}

// ---- Write-ahead logging ----

// A database in write-ahead logging holding one row, read the way a request reads it: the
// name is kept while the database has not changed.
class WalDatabase {
 public:
  WalDatabase() {
    auto db = Database::open(path());
    EXPECT_TRUE(db.ok()) << db.error().message();
    // A plain check with a return, because GoogleTest's ASSERT macros cannot be used in a
    // constructor. The mode set below is stored in the file, so the sqlite3 program and later
    // connections use the log too.
    if (!db.ok()) return;
    db_ = *db;
    EXPECT_TRUE(db_->exec(Context(), "PRAGMA journal_mode = WAL").ok());
    EXPECT_TRUE(db_->exec(Context(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
    EXPECT_TRUE(db_->exec(Context(), "INSERT INTO t VALUES (1, 'first')").ok());
  }

  std::string path() const { return dir_.file("wal.db"); }
  Database& db() { return *db_; }

  // The scope lives for one call, so each request checks the version afresh. `reads_` goes up only
  // when the callback runs, which is how the tests tell a kept answer from a read one.
  std::string request() {
    RequestVersions scope;
    auto n = kept_.read(*db_, Context(), 1, [&]() -> Result<std::string> {
      ++reads_;
      return fresh();
    });
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : std::string();
  }
  // The name as the database gives it now.
  std::string fresh() {
    std::string n;
    // A failure comes back as text that matches no stored name, so comparisons fail with the
    // reason in view.
    if (auto e = db_->queryRow(Context(), "SELECT name FROM t WHERE id = 1").scan(n)) return "error: " + e.message();
    return n;
  }
  int reads() const { return reads_; }

  // Requests until the name is kept.
  void settle() {
    // The first few requests may still go to the database; after them one more must be answered
    // without raising `reads_`. A test that starts from here knows that a later read has a cause.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(), fresh());
    const int before = reads_;
    EXPECT_EQ(request(), fresh());
    EXPECT_EQ(reads_, before) << "kept";
  }

  // Runs `sql` in the sqlite3 program: another process.
  void inAnotherProcess(const std::string& sql) {
    ProcessOptions opts;
    // The arguments go to the program as a list, not through a shell, so the quotes in the SQL
    // need no escaping. The time-out of 5000 ms lets it wait for a lock instead of failing at
    // once.
    opts.argv = {"sqlite3", "-cmd", ".timeout 5000", path(), sql};
    auto ran = runProcess(Context::background(), opts);
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_TRUE(ran->success()) << ran->err;
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
  KeptReads<int, std::string> kept_;
  int reads_ = 0;
};

// Whoever commits, the very next request reads what was committed, also across what empties,
// restarts or rebuilds the log.
TEST(SqliteWalTest, EveryCommitIsSeenByTheNextRequest) {
  struct Case {
    const char* what;
    std::function<void(WalDatabase&)> commit;
    const char* seen;
  };
  const auto update = [](const char* name) { return std::string("UPDATE t SET name = '") + name + "' WHERE id = 1"; };
  const Case cases[] = {
      {"another process", [&](WalDatabase& w) { w.inAnotherProcess(update("cli")); }, "cli"},
      {"another connection of this process",
       [&](WalDatabase& w) {
         auto other = Connection::open(w.path());
         ASSERT_TRUE(other.ok());
         ASSERT_TRUE((*other)->exec(Context(), update("second")).ok());
       },
       "second"},
      {"the pool itself", [&](WalDatabase& w) { ASSERT_TRUE(w.db().exec(Context(), update("own")).ok()); }, "own"},
      {"another process, after a checkpoint that emptied the log",
       [&](WalDatabase& w) {
         w.inAnotherProcess("PRAGMA wal_checkpoint(TRUNCATE)");
         // The checkpoint moves the log into the database without changing a row, so the name
         // stays "first". The request also makes the emptied log the state the next commit has to
         // be told from.
         EXPECT_EQ(w.request(), "first");
         w.inAnotherProcess(update("truncated"));
       },
       "truncated"},
      {"another process, starting the log afresh",
       [&](WalDatabase& w) {
         // One frame in the log, then one frame in a log started afresh: it ends where it ended
         // before, and only its salts and change count tell them apart.
         w.inAnotherProcess("PRAGMA wal_checkpoint(TRUNCATE)");
         w.inAnotherProcess(update("one frame"));
         w.settle();
         w.inAnotherProcess("PRAGMA wal_checkpoint(RESTART)");
         EXPECT_EQ(w.request(), "one frame");
         w.inAnotherProcess(update("restart"));
       },
       "restart"},
      {"another process, several times in a row",
       [&](WalDatabase& w) {
         // Three commits with no request between them: the next one must give the last value and
         // needs a single read for it.
         for (const char* n : {"a", "b", "c"}) w.inAnotherProcess(update(n));
       },
       "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalDatabase w;
    w.settle();
    c.commit(w);
    // Taken after the commit step, because some of those steps make requests of their own, which
    // would otherwise be counted.
    const int before = w.reads();
    EXPECT_EQ(w.request(), c.seen);
    // Exactly one more: none would mean that the commit was missed, two that the name was read
    // needlessly.
    EXPECT_EQ(w.reads(), before + 1);
    w.settle();
    EXPECT_EQ(w.request(), c.seen);
  }
}

// Where the files change under the running program without a commit through SQLite, what a
// request keeps is still what a read of the database gives.
TEST(SqliteWalTest, FilesChangedUnderTheProgramNeverLeaveAKeptReadBehindARead) {
  struct Case {
    const char* what;
    std::function<void(WalDatabase&)> change;
  };
  const Case cases[] = {
      {"the database replaced, then written",
       [](WalDatabase& w) {
         // The replacement is complete before it takes the name: when its last connection closes,
         // SQLite moves the log into the database file. The rename then leaves the pool with its
         // old file open while the path leads to a new one.
         const std::string other = w.path() + ".new";
         ProcessOptions opts;
         opts.argv = {"sqlite3", other,
                      "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                      "INSERT INTO t VALUES (1, 'replaced')"};
         auto ran = runProcess(Context::background(), opts);
         ASSERT_TRUE(ran.ok() && ran->success());
         ASSERT_EQ(::rename(other.c_str(), w.path().c_str()), 0);
         w.inAnotherProcess("UPDATE t SET name = 'replaced and written' WHERE id = 1");
       }},
      {"the shared index removed, then made again by another process's commit",
       [](WalDatabase& w) {
         ASSERT_EQ(::unlink((w.path() + "-shm").c_str()), 0);
         w.inAnotherProcess("UPDATE t SET name = 'new index' WHERE id = 1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalDatabase w;
    w.settle();
    c.change(w);
    // Compared with a fresh read through the pool, not with a fixed name: which of the two files
    // the pool reads is left open, but a kept value may not differ from it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.request(), w.fresh());
  }
}

// Another process holds every reader's lock of the log's shared index, so that a reading of the
// change counter could not start: a database that has not changed is told without it.
TEST(SqliteWalTest, AnUnchangedDatabaseIsToldWithoutTakingALock) {
  WalDatabase w;
  w.settle();
  const auto v = w.db().version(Context());
  ASSERT_TRUE(v);
  const int reads = w.reads();
  const std::string shm = w.path() + "-shm";
  // Two one-byte signals: on `ready` the child says whether it holds the locks, and on `done` the
  // parent tells it to end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The locks need another process, because record locks taken by one process do not conflict with
  // each other.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The readers' five locks are bytes 123 to 127 of the index.
    const int fd = ::open(shm.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 123;
    lock.l_len = 5;
    const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
    (void)!::write(ready[1], &held, 1);
    // Blocks until the parent has made its checks. The child's exit then drops the locks, as the
    // system does for any process that ends.
    char end;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 1);
  // Reading the counter would need one of the readers' locks, and the child holds them, so an
  // equal version shows that it was told another way. The request below must then be answered
  // without a read.
  EXPECT_EQ(w.db().version(Context()), v);
  EXPECT_EQ(w.request(), "first");
  EXPECT_EQ(w.reads(), reads);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child makes sure that its locks are gone before another process writes. The
  // commit after that shows that the shortcut still notices a real change.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  w.inAnotherProcess("UPDATE t SET name = 'after' WHERE id = 1");
  EXPECT_EQ(w.request(), "after");
}

// The header of the log's shared index, as a writer leaves it halfway or as damage leaves it:
// the next request does not take it for unchanged.
TEST(SqliteWalTest, AHeaderCaughtHalfWrittenOrDamagedIsNeverTakenAsUnchanged) {
  struct Case {
    const char* what;
    std::function<void(uint32_t* header)> damage;  // the index's first 24 words: both copies
  };
  // Each copy takes 12 words, so index 12 begins the second. The first two rows change one copy
  // and make the pair disagree; the third flips the same bit in both, so they still match and only
  // the checksum can give the damage away.
  const Case cases[] = {
      {"a writer between its two copies: the second written, the first not yet",
       [](uint32_t* h) { h[12 + 2] += 1; }},
      {"the first copy written over the second's old form", [](uint32_t* h) { h[2] += 1; }},
      {"both copies alike with a checksum that fails", [](uint32_t* h) { h[4] ^= 1; h[12 + 4] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalDatabase w;
    w.settle();
    const auto v = w.db().version(Context());
    ASSERT_TRUE(v);
    const int fd = ::open((w.path() + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Mapped as shared, so the change reaches the index that the pool's connection uses; a private
    // mapping would alter only this view. It stays valid after the descriptor is closed.
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    c.damage(static_cast<uint32_t*>(map));
    const auto after = w.db().version(Context());
    ::munmap(map, 4096);
    EXPECT_NE(after, v) << "the counter was read, and SQLite rebuilt the index";
    // Only the index was altered, not the log or the database, so the row reads as before and
    // requests settle again.
    EXPECT_EQ(w.request(), "first");
    w.settle();
  }
}

TEST(SqliteOpenTest, ADatabaseInMemoryHasNoVersion) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db.ok());
  // There is no version at all, and as the next test shows, `KeptReads` keeps nothing without one.
  EXPECT_FALSE((*db)->version(Context()));
}

TEST(KeptReadsTest, KeepsWhatWasReadUnderTheCurrentVersionOnly) {
  // Room for two entries, which belong to one version at a time. Key 1 is kept under 5; an entry
  // read under 4 comes too late and is refused; one read under 6 pushes out what 5 had. Keys 2 and
  // 3 then fill the table, and keeping key 4 drops what was there to start over.
  KeptReads<int, std::string> kept(2);
  EXPECT_FALSE(kept.find(1, 5));
  kept.keep(1, std::nullopt, "none");
  EXPECT_FALSE(kept.find(1, std::nullopt)) << "without a version nothing is kept";
  kept.keep(1, 5, "a");
  EXPECT_EQ(kept.find(1, 5), "a");
  EXPECT_FALSE(kept.find(1, 6)) << "the database changed since";
  kept.keep(2, 4, "late");
  EXPECT_FALSE(kept.find(2, 5)) << "read under an older version";
  kept.keep(2, 6, "b");
  EXPECT_FALSE(kept.find(1, 6)) << "a newer version drops the rest";
  EXPECT_EQ(kept.find(2, 6), "b");
  kept.keep(3, 6, "c");
  kept.keep(4, 6, "d");  // past the capacity: afresh
  EXPECT_FALSE(kept.find(2, 6));
  EXPECT_EQ(kept.find(4, 6), "d");
}

TEST(SqliteOpenTest, UnopenablePathGivesSqlitesMessage) {
  testing::TempDir dir;
  // The folder does not exist, and opening creates a missing file but not the folders above it.
  auto db = Database::open(dir.file("missing-folder/x.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

}  // namespace
}  // namespace orvane::sqlite
