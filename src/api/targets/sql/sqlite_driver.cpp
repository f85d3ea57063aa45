// SQLite over libsqlite3. Values keep their storage class; ATTACH is held to the same rule
// as the main file: nothing inside the application-data folder.
#include <sqlite3.h>

#include <cstring>

#include "api/targets/app_data_guard.h"
#include "api/targets/sql/driver.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace orvane::api::targets::sql {

namespace {

bool privateName(const std::string& name) { return name.empty() || name == ":memory:"; }

int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  // A name that is not a plain literal (an expression) arrives unknown: refused, since it
  // cannot be checked.
  if (!arg1) return SQLITE_DENY;
  const std::string name = arg1;
  if (privateName(name)) return SQLITE_OK;
  if (text::startsWith(name, "file:") || insideAppData(name)) return SQLITE_DENY;
  return SQLITE_OK;
}

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Result<Rows> query(const Context& ctx, const std::string& sql, const std::vector<std::string>& args,
                     QueryStage& stage) override {
    stage = QueryStage::run;
    Rows rows;
    auto err = run(
        ctx, sql, args,
        [&](sqlite3_stmt* st) {
          rows.columns.clear();
          rows.values.clear();
          for (int i = 0; i < sqlite3_column_count(st); ++i) rows.columns.emplace_back(sqlite3_column_name(st, i));
        },
        [&](sqlite3_stmt* st) {
          std::vector<json::Json> row;
          row.reserve(rows.columns.size());
          for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(value(st, i));
          rows.values.push_back(std::move(row));
        });
    if (err) return err;
    return rows;
  }

  Result<ExecResult> exec(const Context& ctx, const std::string& sql) override {
    auto err = run(ctx, sql, {}, [](sqlite3_stmt*) {}, [](sqlite3_stmt*) {});
    if (err) return err;
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  bool broken() const override { return false; }

 private:
  static json::Json value(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(st, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
      case SQLITE_NULL:
        return nullptr;
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(st, i);
        const int len = sqlite3_column_bytes(st, i);
        return crypto::base64Encode(std::string_view(static_cast<const char*>(p), p ? static_cast<size_t>(len) : 0));
      }
      default: {
        const auto* p = sqlite3_column_text(st, i);
        const int len = sqlite3_column_bytes(st, i);
        return std::string(reinterpret_cast<const char*>(p), p ? static_cast<size_t>(len) : 0);
      }
    }
  }

  Error failure(const Context& ctx) const {
    if (auto e = ctx.err()) return e;
    return Error(sqlite3_errmsg(db_));
  }

  // Runs every statement of `sql` in turn; `onColumns` sees each statement that gives
  // columns before its rows, `onRow` each row.
  template <class C, class R>
  Error run(const Context& ctx, const std::string& sql, const std::vector<std::string>& args, C onColumns, R onRow) {
    if (auto e = ctx.err()) return e;
    auto reg = ctx.onDone([db = db_] { sqlite3_interrupt(db); });
    // An interrupt that comes before a statement starts is lost; the progress handler looks
    // at the context as the statement runs and closes that gap.
    sqlite3_progress_handler(
        db_, 1000, [](void* c) { return static_cast<const Context*>(c)->done() ? 1 : 0; },
        const_cast<Context*>(&ctx));
    struct Unset {
      sqlite3* db;
      ~Unset() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } unset{db_};
    const char* tail = sql.c_str();
    const char* end = tail + sql.size();
    size_t bound = 0;
    while (tail < end) {
      // An interrupt between two statements reaches neither: look at the context each time.
      if (auto e = ctx.err()) return e;
      sqlite3_stmt* st = nullptr;
      const char* start = tail;
      if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &st, &tail) != SQLITE_OK) return failure(ctx);
      if (!st) {
        if (tail == start) break;  // a NUL character: SQLite reads no further, the text ends there
        continue;                  // blanks or a comment
      }
      const int want = sqlite3_bind_parameter_count(st);
      for (int i = 1; i <= want && bound < args.size(); ++i, ++bound) {
        sqlite3_bind_text(st, i, args[bound].data(), static_cast<int>(args[bound].size()), SQLITE_TRANSIENT);
      }
      if (sqlite3_column_count(st) > 0) onColumns(st);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
      if (rc != SQLITE_DONE) {
        Error err = failure(ctx);
        sqlite3_finalize(st);
        return err;
      }
      sqlite3_finalize(st);
    }
    return {};
  }

  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Conn>> openSqlite(const Context& ctx, const std::string& path) {
  if (auto e = ctx.err()) return e;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // The file SQLite opened, as it names it: checked again so that a link swapped in after the
  // check of the configured path cannot lead into the application-data folder.
  const char* opened = sqlite3_db_filename(db, "main");
  if (opened && *opened && insideAppData(opened)) {
    sqlite3_close_v2(db);
    return Error("path is denied: " + path);
  }
  sqlite3_set_authorizer(db, authorize, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Conn>(std::make_unique<SqliteConn>(db));
}

}  // namespace orvane::api::targets::sql
