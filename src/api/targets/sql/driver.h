// The SQL access layer of database targets: one small connection interface with three thin
// drivers over the C client libraries (libsqlite3, libmariadb, libpq), and our own pool.
//
// Values come back typed as each driver delivers them: integers, reals, booleans, text,
// byte strings (as base64 text, the JSON form of bytes) and null. Connection values are
// handed to the client library as separate parameters, never spliced into a connection
// string. A running statement ends when the call's `Context` ends (sqlite3_interrupt,
// PQcancel, KILL QUERY on a second connection); the call then fails with the context's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/text/json.h"

namespace orvane::api::targets::sql {

// A query's result read whole: the column names in result order and the rows' values.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<json::Json>> values;
};

// Where a query failed: running it, or reading its rows after the first ones came.
enum class QueryStage { run, iterate };

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;  // 0 where the driver has none
};

// One open connection; used by one caller at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Checks the link with a trivial query; a driver with a check of its own overrides it.
  virtual Error ping(const Context& ctx) {
    QueryStage stage;
    auto r = query(ctx, "SELECT 1", {}, stage);
    return r.ok() ? Error() : r.error();
  }
  // Runs `sql`; `args` are bound as text parameters ($1, ... or ?). On failure `stage` tells
  // which step failed.
  virtual Result<Rows> query(const Context& ctx, const std::string& sql, const std::vector<std::string>& args,
                             QueryStage& stage) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, const std::string& sql) = 0;
  // The link is lost or its state is unknown (a statement was cancelled): never reused.
  virtual bool broken() const = 0;
};

using Opener = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;

// SQLite: `path` as the file name (":memory:" and "" give a private database).
Result<std::unique_ptr<Conn>> openSqlite(const Context& ctx, const std::string& path);

struct ServerParams {
  std::string host, port, user, password, dbname;
  std::string sslmode;  // PostgreSQL only
};
Result<std::unique_ptr<Conn>> openMariaDB(const Context& ctx, const ServerParams& p);
Result<std::unique_ptr<Conn>> openPostgres(const Context& ctx, const ServerParams& p);

// "sql: database is closed": the pool was closed.
const Error& errPoolClosed();

// A pool of connections made by one opener: at most `maxOpen` open, at most `maxIdle` kept
// idle, none used past `maxLifetime` (zero: no limit). A caller waits for a free connection
// until its context ends.
class Pool {
 public:
  struct Limits {
    int maxOpen = 10;
    int maxIdle = 5;
    std::chrono::steady_clock::duration maxLifetime = std::chrono::hours(1);
  };
  struct Stats {
    int open = 0, inUse = 0, idle = 0;
  };

  Pool(Opener opener, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection lent to one caller; it goes back to the pool (or is closed) on destruction.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Conn* operator->() const;
    Conn& operator*() const { return *operator->(); }

   private:
    friend class Pool;
    struct Entry;
    void release();
    Pool* pool_ = nullptr;
    std::unique_ptr<Entry> entry_;
  };

  Result<Lease> acquire(const Context& ctx);
  // Closes the idle connections and refuses new leases; lent ones close when they return.
  void close();
  Stats stats() const;

 private:
  void giveBack(std::unique_ptr<Lease::Entry> entry);

  Opener opener_;
  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int open_ = 0;  // open connections, lent ones and those being opened included
  std::vector<std::unique_ptr<Lease::Entry>> idle_;
};

}  // namespace orvane::api::targets::sql
