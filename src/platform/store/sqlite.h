// A small layer over the SQLite C API: connections, a pool of them on one file, prepared
// statements with bound values, result rows, and transactions.
//
// Every value reaches SQL through a bound parameter ("?"); the layer offers no way to splice
// values into SQL text. Failures are `orvane::Error` values whose text is SQLite's own
// message, unchanged ("UNIQUE constraint failed: users.username", "database is locked"), with
// a `SqliteError` detail carrying the result codes. A read that finds no row gives
// `errNoRows()` ("sql: no rows in result set").
//
// Every connection of a `Database`:
//   - enforces foreign keys (PRAGMA foreign_keys = ON),
//   - waits up to the busy time-out (5 s by default) for another connection's lock (inside a
//     `NoWaitScope` it does not wait: the call fails with "database is locked" at once),
//   - refuses, inside a `NoWaitScope`, every statement that would write (`refusedStoreWrite`,
//     platform/core/no_wait.h): the work there only reads and may be done twice,
//   - honours the `Context` of the call that runs on it: a cancelled or expired context stops
//     a running statement (through SQLite's progress handler) and a lock wait; the call then
//     fails with the context's own error (`contextCanceled()` / `deadlineExceeded()`).
//
//   auto db = sqlite::Database::open(path);
//   auto res = db.value()->exec(ctx, "INSERT INTO t (name, data) VALUES (?, ?)",
//                               {name, sqlite::Blob{bytes}});
//   auto rows = db.value()->query(ctx, "SELECT id, name FROM t WHERE id > ?", {int64_t{5}});
//   while (rows.next()) { int64_t id; std::string n; if (auto e = rows.scan(id, n)) ...; }
//   if (auto e = rows.err()) ...;
//
// Times: `formatTime` / `parseTime` give the text form kept in time columns
// ("2024-01-02 15:04:05.5+01:00"); `Rows::scan` reads `orvane::Time` columns with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

// ---- Errors ----

// Detail of an error reported by SQLite itself.
struct SqliteError : ErrorDetail {
  int code = 0;          // primary result code (SQLITE_CONSTRAINT = 19, SQLITE_BUSY = 5, ...)
  int extendedCode = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE = 2067, ...)
};
// The SQLite result code carried by `err` or one of its causes; 0 when none.
int errorCode(const Error& err);
int extendedErrorCode(const Error& err);

// "sql: no rows in result set": a single-row read found nothing.
const Error& errNoRows();
// "sql: database is closed": the pool was closed.
const Error& errDatabaseClosed();
// "sql: transaction has already been committed or rolled back".
const Error& errTxDone();

// ---- Values ----

// Bytes bound with the BLOB storage class (a text is bound as TEXT).
struct Blob {
  std::string bytes;
};

// One bound parameter value.
class Value {
 public:
  Value() : v_(nullptr) {}  // NULL
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) : Value() {
    if (v) *this = Value(*v);
  }

  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};
using Args = std::initializer_list<Value>;

// Column storage classes as SQLite reports them.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// The outcome of a statement that returns no rows.
struct ExecResult {
  int64_t lastInsertId = 0;  // rowid of the last row inserted on the connection
  int64_t rowsAffected = 0;  // rows changed by this statement
};

// ---- Times in columns ----

// "YYYY-MM-DD HH:MM:SS[.fraction]+hh:mm" in the time's own offset; the fraction has at most
// nine digits with trailing zeros dropped and is left out when zero.
std::string formatTime(const Time& t);
// Reads "YYYY-MM-DD HH:MM[:SS[.fraction]]" with an optional offset ("+hh:mm", "-hh:mm" or
// "Z"), a "T" in place of the blank, or a bare date "YYYY-MM-DD". A text without an offset
// is UTC. Anything else reads as the zero time.
Time parseTime(std::string_view text);

// ---- Opening ----

// Flags of sqlite3_open_v2 (the same values as SQLITE_OPEN_*).
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenNoMutex = 0x00008000;
inline constexpr int kOpenFullMutex = 0x00010000;

struct OpenOptions {
  // A connection is used by one thread at a time, so it is opened with `kOpenNoMutex` unless
  // these name `kOpenFullMutex`.
  int flags = kOpenReadWrite | kOpenCreate;
  // Mode of the database file when this open creates it (the umask applies).
  mode_t fileMode = 0600;
  // How long a statement waits for another connection's lock before "database is locked".
  std::chrono::milliseconds busyTimeout{5000};
  bool foreignKeys = true;
  // False: commits wait for no disk sync (PRAGMA synchronous = OFF), for a file that is built
  // whole under a name of its own and made durable once, as a whole, before it is used.
  bool syncCommits = true;
  // Idle connections the pool keeps open for reuse (more may be open while in use).
  size_t maxIdle = 2;
};

class Connection;
class Database;
class Transaction;

// ---- Statements and rows ----

// A prepared statement, finalized on destruction; one that a connection keeps prepared for
// the same SQL goes back to that connection instead, reset.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), home_(std::exchange(o.home_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (from 1) / all parameters in order.
  Error bind(int index, const Value& v);
  Error bindAll(Args args);
  Error bindAll(const std::vector<Value>& args);
  // Clears the bindings and rewinds the statement for another run.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }
  int parameterCount() const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s, Connection* home = nullptr) : stmt_(s), home_(home) {}
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  Connection* home_ = nullptr;  // the connection whose cache takes it back
};

// The rows of one query. `next()` moves to the next row; at the end, or on a failure (then
// kept in `err()`), it releases the statement and the connection at once.
class Rows {
 public:
  Rows() = default;
  explicit Rows(Error err) : err_(std::move(err)) {}
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { close(); }

  bool next();
  // The failure that ended the rows (empty after a clean end).
  const Error& err() const { return err_; }
  void close();

  int columnCount() const;
  std::string columnName(int i) const;
  ColumnType columnType(int i) const;

  // Reads the current row's columns, from the first, into the given places. Supported:
  // int64_t, int, bool, double, std::string (TEXT, BLOB bytes or a number's text), Blob,
  // orvane::Time (through parseTime), and std::optional of each (NULL gives nullopt).
  // A NULL into a place that is not optional is an error, as is a text that does not read
  // as the integer or number asked for.
  template <class... Dest>
  Error scan(Dest&... dest) {
    if (auto e = checkScan(static_cast<int>(sizeof...(Dest)))) return e;
    int i = 0;
    Error err;
    ((err ? void() : void(err = scanOne(i++, dest))), ...);
    return err;
  }

 private:
  friend class Connection;
  Rows(std::shared_ptr<void> keep, Connection* conn, Statement stmt, Context ctx)
      : stmt_(std::move(stmt)), keep_(std::move(keep)), conn_(conn), ctx_(std::move(ctx)) {}

  Error checkScan(int n) const;
  Error scanOne(int i, int64_t& out);
  Error scanOne(int i, int& out);
  Error scanOne(int i, bool& out);
  Error scanOne(int i, double& out);
  Error scanOne(int i, std::string& out);
  Error scanOne(int i, Blob& out);
  Error scanOne(int i, Time& out);
  template <class T>
  Error scanOne(int i, std::optional<T>& out) {
    if (columnType(i) == ColumnType::Null) {
      out.reset();
      return Error();
    }
    T v{};
    if (auto e = scanOne(i, v)) return e;
    out = std::move(v);
    return Error();
  }
  Error nullError(int i, const char* type) const;

  Statement stmt_;
  std::shared_ptr<void> keep_;  // the pooled connection, while the rows are open
  Connection* conn_ = nullptr;
  Context ctx_;
  Error err_;
  bool onRow_ = false;
};

// The single row of a query: `scan` gives `errNoRows()` when there is none.
class Row {
 public:
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  template <class... Dest>
  Error scan(Dest&... dest) {
    if (rows_.err()) return rows_.err();
    if (!rows_.next()) return rows_.err() ? rows_.err() : errNoRows();
    Error e = rows_.scan(dest...);
    rows_.close();
    return e;
  }

 private:
  Rows rows_;
};

// ---- Connections ----

// One SQLite connection, closed on destruction. Used by one thread at a time. The statements
// of `exec`, `query` and `queryRow` stay prepared for the next call with the same SQL text (a
// bounded number of them, per connection).
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                  const OpenOptions& opts = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> prepare(std::string_view sql);
  // Runs a statement to its end (rows it returns are skipped).
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {});
  Result<ExecResult> exec(const Context& ctx, Statement& stmt);
  // Rows of a query; a failure to prepare or bind shows in `err()` of the result.
  Rows query(const Context& ctx, std::string_view sql, Args args = {});
  Row queryRow(const Context& ctx, std::string_view sql, Args args = {});

  bool inTransaction() const;
  sqlite3* handle() const { return db_; }
  // Closes now and reports SQLite's error, if any (the destructor ignores it).
  Error close();

 private:
  friend class Statement;
  friend class Rows;
  friend class Database;
  friend class Transaction;
  Connection() = default;

  // Steps `stmt` once under `ctx`; returns SQLITE_ROW/SQLITE_DONE or an error.
  Result<bool> step(const Context& ctx, sqlite3_stmt* stmt);
  Error lastError(int rc) const;
  Rows queryOn(std::shared_ptr<void> keep, const Context& ctx, std::string_view sql, Args args);
  // A statement for `sql` from the cache, or newly prepared; it returns to the cache when
  // its owner lets it go.
  Result<Statement> prepareCached(std::string_view sql);
  void giveBack(sqlite3_stmt* stmt);
  void dropCache();

  static int busyHandler(void* self, int count);
  static int progressHandler(void* self);

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busyTimeout_{5000};
  // The changes count of the pool this connection belongs to (none outside a pool): moved on
  // once a write of this connection is committed.
  std::atomic<uint64_t>* changes_ = nullptr;
  const Context* current_ = nullptr;  // the context of the statement running now
  std::chrono::steady_clock::time_point busySince_{};
  // Idle prepared statements, newest last, with their SQL text (SQLite's own copy, which
  // lives as long as the statement).
  std::vector<std::pair<std::string_view, sqlite3_stmt*>> cache_;
};

// ---- Transactions ----

enum class TxMode { Deferred, Immediate, Exclusive };

// A transaction on one connection of a pool; rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept
      : lease_(std::move(o.lease_)), conn_(o.conn_), ctx_(o.ctx_), done_(std::exchange(o.done_, true)) {}
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<ExecResult> exec(std::string_view sql, Args args = {});
  Rows query(std::string_view sql, Args args = {});
  Row queryRow(std::string_view sql, Args args = {});
  Error commit();
  Error rollback();

 private:
  friend class Database;
  Transaction(std::shared_ptr<void> lease, Connection* conn, Context ctx)
      : lease_(std::move(lease)), conn_(conn), ctx_(std::move(ctx)) {}
  Error finish(const char* sql);

  std::shared_ptr<void> lease_;
  Connection* conn_ = nullptr;
  Context ctx_;
  bool done_ = false;
};

// ---- The pool ----

// Connections on one database file, opened on demand and kept for reuse; safe to use from
// any number of threads. Each call borrows a connection for its duration (a query's rows
// keep theirs until they end; a transaction keeps its one until commit or rollback).
class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the first connection at once, so that a bad path fails here. When the file is
  // missing and `flags` allow creation, it is made empty with `opts.fileMode` first.
  static Result<std::shared_ptr<Database>> open(const std::string& path,
                                                OpenOptions opts = {});
  // A pool on a file that another thread is still making: nothing opens the file, and every
  // statement, transaction and version waits (as under `holdUntil`), until `ready`. A maker
  // that fails closes the pool before `ready`, so that nothing creates an empty file in its
  // place.
  static std::shared_ptr<Database> openWhenReady(const std::string& path, OpenOptions opts,
                                                 std::shared_future<void> ready);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, Args args = {});
  Rows query(const Context& ctx, std::string_view sql, Args args = {});
  Row queryRow(const Context& ctx, std::string_view sql, Args args = {});
  // Begins a transaction whose statements run under `ctx`. Immediate by default: the write
  // lock is taken (waiting like any statement) before the first statement runs.
  Result<Transaction> begin(const Context& ctx, TxMode mode = TxMode::Immediate);

  // Closes the idle connections now and the borrowed ones when they come back; later calls
  // fail with errDatabaseClosed(). Returns the first error SQLite reported while closing.
  Error close();
  bool closed() const;
  const std::string& path() const { return path_; }
  // Connections open now (idle and borrowed).
  size_t openConnections() const;

  // Until `ready` is made ready, every statement and transaction of this pool waits for it
  // first (one that may not wait, in a NoWaitScope, fails at once, as on a lock): for a
  // database whose first rows are still written beside the program's start, on a handle of
  // their own.
  void holdUntil(std::shared_future<void> ready);

  // A number that moves on with every change of the database: a write through this pool
  // moves it once committed, before the call that made it returns; a commit of any other
  // connection (of this process or another) moves it at the first call after that commit,
  // which reads SQLite's own change counter (PRAGMA data_version) on a connection of its own
  // and compares it with what it showed last. nullopt where it cannot be told (a database
  // in memory, a failed read), and then no read may be reused. A read whose result is kept
  // takes it before and after the read (`KeptReads::read`).
  //
  // Inside a `RequestVersions` scope on this thread the change counter is read only at the
  // first call for this database; later calls give the number as it stands, which this
  // process's own writes still move.
  std::optional<uint64_t> version(const Context& ctx);
  // The same, reading the change counter at every call, scope or not. In write-ahead logging a
  // call first looks at the header of the log's shared index: when it has not changed since the
  // counter was last read, nothing was committed since, and the counter is not read again.
  std::optional<uint64_t> versionNow(const Context& ctx);

 private:
  struct Lease;
  Database(std::string path, OpenOptions opts);
  Result<std::shared_ptr<Lease>> acquire();
  Error waitUntilReady();
  void release(std::unique_ptr<Connection> conn);

  std::string path_;
  OpenOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
  std::atomic<bool> held_{false};  // see `holdUntil`
  std::shared_future<void> ready_;
  std::atomic<uint64_t> changes_{0};  // see `version`
  // The connection `version` reads the change counter on (opened at its first call), and
  // the counter as it last showed it.
  std::mutex versionMu_;
  std::unique_ptr<Connection> versionConn_;
  std::optional<int64_t> seenDataVersion_;
  // In write-ahead logging: SQLite's own mapping of the log's shared index on that connection
  // (null otherwise), and the index's header as it stood just before the counter was last read
  // there; while the header is unchanged no commit has become visible since.
  const volatile uint32_t* walIndex_ = nullptr;
  uint32_t seenWalHeader_[12] = {};  // the header's twelve words
  bool seenWalHeaderValid_ = false;
  // Tells the databases apart in a `RequestVersions` scope.
  const uint64_t serial_;
};

// The handling of one request on this thread, from after the request arrived: while it lasts,
// `Database::version` reads each database's change counter once. A change counter read after
// the request arrived shows every commit acknowledged before it, by this process or another,
// so the request decides as of its own start or later; a commit of another process that lands
// while it runs may go unseen by it (the next request sees it). Scopes do not nest: an inner
// one leaves the outer in charge. Work that outlives the call (a worker thread, a stream, a
// WebSocket) runs outside it.
class RequestVersions {
 public:
  RequestVersions() noexcept;
  ~RequestVersions();
  RequestVersions(const RequestVersions&) = delete;
  RequestVersions& operator=(const RequestVersions&) = delete;

 private:
  friend class Database;
  bool outer_ = false;
  // The databases whose counter this scope has read (few: one is usual).
  uint64_t read_[4] = {};
  size_t count_ = 0;
};

}  // namespace orvane::sqlite
