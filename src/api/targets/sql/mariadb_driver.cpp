// MySQL and MariaDB over libmariadb. The connection values are mysql_real_connect's own
// arguments, over TCP always (the loopback name does not switch to a local socket).
// Values are typed by field type: integers and floats as numbers, binary strings as base64,
// the rest (decimals, dates, texts) as the server's text. A cancelled context sends
// KILL QUERY for the running statement over a second connection. LOAD DATA LOCAL is off.
#include <mysql.h>

#include <cerrno>
#include <cstdlib>

#include "api/targets/sql/canceller.h"
#include "api/targets/sql/driver.h"
#include "platform/crypto/crypto.h"
#include "platform/os/shared_library.h"

namespace orvane::api::targets::sql {

namespace {

// The client library, loaded and initialised at the first connection rather than at every
// start.
#define LIBMARIADB_FUNCTIONS(X) \
  X(mysql_affected_rows) X(mysql_close) X(mysql_errno) X(mysql_error) X(mysql_fetch_fields) \
  X(mysql_fetch_lengths) X(mysql_fetch_row) X(mysql_field_count) X(mysql_free_result) X(mysql_init) \
  X(mysql_insert_id) X(mysql_more_results) X(mysql_next_result) X(mysql_num_fields) \
  X(mysql_options) X(mysql_ping) X(mysql_real_connect) X(mysql_real_query) X(mysql_server_init) \
  X(mysql_sqlstate) X(mysql_store_result) X(mysql_thread_id)
ORVANE_LIBRARY_TABLE(LibMariaDB, LIBMARIADB_FUNCTIONS);
constinit SharedLibrary mariadbLibrary{"libmariadb.so.3"};
LibMariaDB my;  // complete once loadLibMariaDB succeeded

Error loadLibMariaDB() {
  return mariadbLibrary.bind(my, [](LibMariaDB& table) {
    table.mysql_server_init(0, nullptr, nullptr);
    return Error();
  });
}

// "Error 1146 (42S02): Table 'db.t' doesn't exist".
Error mysqlError(MYSQL* db) {
  return Error("Error " + std::to_string(my.mysql_errno(db)) + " (" + my.mysql_sqlstate(db) + "): " + my.mysql_error(db));
}

bool integerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool binaryType(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == 63;  // the binary character set
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    default:
      return false;
  }
}

json::Json value(const MYSQL_FIELD& f, const char* v, unsigned long len) {
  if (!v) return nullptr;
  const std::string text(v, len);
  if (integerType(f.type)) {
    char* end = nullptr;
    errno = 0;
    if (f.flags & UNSIGNED_FLAG) {
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') {
        if (n <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(n);
        return static_cast<uint64_t>(n);
      }
    } else {
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0 && *end == '\0') return static_cast<int64_t>(n);
    }
    return text;
  }
  if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (*end == '\0') return d;
    return text;
  }
  if (binaryType(f)) return crypto::base64Encode(text);
  return text;
}

// A new link with the given values; nothing on failure (the error in `err`).
MYSQL* connect(const ServerParams& p, unsigned int port, Error& err) {
  MYSQL* db = my.mysql_init(nullptr);
  if (!db) {
    err = Error("out of memory");
    return nullptr;
  }
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const unsigned int timeout = 10;
  my.mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  my.mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my.mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No LOAD DATA LOCAL: neither a statement nor the server may have the client send one of
  // this program's files.
  const unsigned int localFiles = 0;
  my.mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &localFiles);
  if (!my.mysql_real_connect(db, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str(), port, nullptr,
                          0)) {
    err = mysqlError(db);
    my.mysql_close(db);
    return nullptr;
  }
  return db;
}

class MariaConn : public Conn {
 public:
  MariaConn(MYSQL* db, ServerParams params, unsigned int port) : db_(db), params_(std::move(params)), port_(port) {}
  ~MariaConn() override { my.mysql_close(db_); }

  Error ping(const Context& ctx) override {
    if (auto e = ctx.err()) return e;
    if (my.mysql_ping(db_) != 0) {
      broken_ = true;
      return mysqlError(db_);
    }
    return {};
  }

  Result<Rows> query(const Context& ctx, const std::string& sql, const std::vector<std::string>& args,
                     QueryStage& stage) override {
    stage = QueryStage::run;
    // Names reach MySQL statements only as quoted identifiers: nothing is bound here.
    if (!args.empty()) return Error("bound parameters are not supported");
    Rows rows;
    auto err = run(ctx, sql, [&](MYSQL_RES* res) -> Error {
      const unsigned int n = my.mysql_num_fields(res);
      MYSQL_FIELD* fields = my.mysql_fetch_fields(res);
      for (unsigned int i = 0; i < n; ++i) rows.columns.emplace_back(fields[i].name, fields[i].name_length);
      while (MYSQL_ROW r = my.mysql_fetch_row(res)) {
        unsigned long* lengths = my.mysql_fetch_lengths(res);
        std::vector<json::Json> row;
        row.reserve(n);
        for (unsigned int i = 0; i < n; ++i) row.push_back(value(fields[i], r[i], lengths[i]));
        rows.values.push_back(std::move(row));
      }
      if (my.mysql_errno(db_) != 0) {
        stage = QueryStage::iterate;
        return mysqlError(db_);
      }
      return {};
    });
    if (err) return err;
    return rows;
  }

  Result<ExecResult> exec(const Context& ctx, const std::string& sql) override {
    auto err = run(ctx, sql, [](MYSQL_RES*) -> Error { return {}; });
    if (err) return err;
    const auto affected = my.mysql_affected_rows(db_);
    return ExecResult{affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected),
                      static_cast<int64_t>(my.mysql_insert_id(db_))};
  }

  bool broken() const override { return broken_; }

 private:
  // Runs the statement with its result read whole by `onResult`. A cancelled context kills
  // the running query from a second link and leaves this one unused after.
  template <class F>
  Error run(const Context& ctx, const std::string& sql, F onResult) {
    if (auto e = ctx.err()) return e;
    const unsigned long thread = my.mysql_thread_id(db_);
    Canceller canceller(ctx, [params = params_, port = port_, thread] {
      Error ignored;
      if (MYSQL* killer = connect(params, port, ignored)) {
        const std::string kill = "KILL QUERY " + std::to_string(thread);
        my.mysql_real_query(killer, kill.data(), kill.size());
        my.mysql_close(killer);
      }
    });
    Error err;
    if (my.mysql_real_query(db_, sql.data(), sql.size()) != 0) {
      err = mysqlError(db_);
    } else if (MYSQL_RES* res = my.mysql_store_result(db_)) {
      err = onResult(res);
      my.mysql_free_result(res);
    } else if (my.mysql_field_count(db_) != 0) {
      err = mysqlError(db_);
    }
    // Further results of a multi-result call are read and dropped.
    while (!err && my.mysql_more_results(db_)) {
      if (my.mysql_next_result(db_) > 0) {
        err = mysqlError(db_);
        break;
      }
      if (MYSQL_RES* res = my.mysql_store_result(db_)) my.mysql_free_result(res);
    }
    if (err) {
      const auto code = my.mysql_errno(db_);
      if (code == 2006 || code == 2013) broken_ = true;  // server gone, link lost
    }
    if (canceller.finish()) {
      broken_ = true;
      if (auto e = ctx.err()) return e;
    }
    return err;
  }

  MYSQL* db_;
  ServerParams params_;
  unsigned int port_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> openMariaDB(const Context& ctx, const ServerParams& p) {
  if (auto e = ctx.err()) return e;
  if (auto e = loadLibMariaDB()) return e;
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(p.port.c_str(), &end, 10);
  if (p.port.empty() || errno != 0 || *end != '\0' || port > 65535) return Error("invalid port: " + p.port);
  Error err;
  MYSQL* db = connect(p, static_cast<unsigned int>(port), err);
  if (!db) return err;
  return std::unique_ptr<Conn>(std::make_unique<MariaConn>(db, p, static_cast<unsigned int>(port)));
}

}  // namespace orvane::api::targets::sql
