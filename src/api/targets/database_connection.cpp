// The database kind: queries, statements, transactions and the catalogue of an SQLite,
// MySQL/MariaDB or PostgreSQL database, over the pooled SQL access layer.
//
// An SQLite file may not lie inside the application-data folder (checked on the path as
// written and as the file system resolves it). A private in-memory SQLite database is one
// connection, so its tables outlive a request.
#include <mutex>

#include "api/targets/app_data_guard.h"
#include "api/targets/connection.h"
#include "api/targets/sql/driver.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

// Runs named operations against one SQL database through a connection pool and answers in JSON.
// Connect builds the pool from the target's settings, proves it with a ping and only then stores
// it; Execute needs that stored pool, picks a handler by operation name and lets it lease a
// connection. Handlers that return rows share rowsOf, while statements and transactions call exec
// on their own lease. The pool, the connected flag and the start time sit behind one shared mutex,
// which Execute releases before the SQL runs.
bool isPostgres(const std::string& kind) { return kind == "postgres" || kind == "postgresql"; }

// `name` as an identifier between `quote` characters, each embedded one doubled.
std::string quotedIdentifier(const std::string& name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    out += c;
    // Without the doubling, a quote inside the name would end the identifier early and the rest
    // would be read as SQL. With a double quote as the quote character, a"b becomes "a""b".
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

// The server's port: a text as it stands, or a JSON number (a whole one from 1 to 65535) in
// its decimal form; a missing or null "port" is the kind's default, any other kind refused.
Result<std::string> portFrom(const json::Json& config, const std::string& def) {
  // Settings that are not a JSON object count as having no port, so the default applies.
  auto it = config.is_object() ? config.find("port") : config.end();
  if (it == config.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) {
    const double value = it->get<double>();
    // The range test comes first, so the cast to an integer cannot overflow. The cast drops a
    // fraction: 5432.0 equals its cast and gives 5432, while 80.5 becomes 80, differs and is
    // refused, as are 0 and 65536.
    if (value >= 1 && value <= 65535 && value == static_cast<double>(static_cast<int64_t>(value))) {
      return std::to_string(static_cast<int64_t>(value));
    }
    return Error("invalid port: " + it->dump());
  }
  return Error(std::string("invalid port: a number or a text is expected, not ") + it->type_name());
}

class DatabaseConnection : public TargetSystemConnection {
 public:
  // Reads the settings through target_, because the parameter has already been moved from when
  // dbType_ is initialised.
  explicit DatabaseConnection(std::shared_ptr<const TargetSystem> target)
      : target_(std::move(target)), dbType_(getStringFromConfig(target_->config, "dbType", "sqlite3")) {}

  // Calling it while connected succeeds and changes nothing. The exclusive lock is held through
  // the ping, so two simultaneous calls cannot both install a pool: the second one finds
  // connected_ set.
  Error Connect(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (connected_) return {};
    auto pool = open();
    if (!pool.ok()) return pool.error();
    {
      // Building the pool opens nothing, so wrong settings would go unnoticed until the first
      // query; leasing and pinging a connection brings them out here. The inner block hands the
      // lease back before the pool is stored.
      auto lease = (*pool)->acquire(ctx);
      Error err = lease.ok() ? (*lease)->ping(ctx) : lease.error();
      if (err) {
        (*pool)->close();
        return Error("failed to ping database: " + err.message());
      }
    }
    db_ = std::move(*pool);
    connected_ = true;
    startTime_ = Time::now();
    return {};
  }

  // Succeeds when already disconnected too. The handle is dropped together with the flag, so db_
  // is set exactly while connected_ is true.
  Error Disconnect(const Context&) override {
    std::unique_lock lock(mu_);
    if (connected_) {
      db_->close();
      db_.reset();
    }
    connected_ = false;
    return {};
  }

  bool IsConnected() const override {
    std::shared_lock lock(mu_);
    return connected_;
  }

  Result<json::Json> Execute(const Context& ctx, const std::string& operation, const json::Json& params) override {
    std::shared_ptr<sql::Pool> db;
    {
      // The lock covers only the copying of the pool handle. A long query therefore does not block
      // Disconnect, and the copy keeps the pool object alive even if db_ is reset meanwhile.
      std::shared_lock lock(mu_);
      if (connected_) db = db_;
    }
    if (!db) return Error("database not connected");
    if (operation == "query") return query(ctx, *db, params);
    if (operation == "execute") return execute(ctx, *db, params);
    if (operation == "transaction") return transaction(ctx, *db, params);
    if (operation == "list_tables") return listTables(ctx, *db);
    if (operation == "describe_table") return describeTable(ctx, *db, params);
    if (operation == "get_schema") return getSchema(ctx, *db);
    return Error("unsupported operation: " + operation);
  }

  std::vector<std::string> GetCapabilities() const override {
    return {"query", "execute", "transaction", "list_tables", "describe_table", "get_schema", "backup", "restore"};
  }

  json::Json GetStatus() const override {
    std::shared_lock lock(mu_);
    json::Json s = {{"connected", connected_},
                    {"type", "database"},
                    {"dbType", dbType_},
                    {"uptime", text::duration(Time::now().since(startTime_))}};
    // db_ is null when disconnected, so the pool figures appear only in a connected status.
    if (connected_) {
      const auto stats = db_->stats();
      s["openConnections"] = stats.open;
      s["inUse"] = stats.inUse;
      s["idle"] = stats.idle;
    }
    return s;
  }

  std::string GetType() const override { return "database"; }

 private:
  // The pool for the kind and the settings as they stand; nothing is opened yet.
  Result<std::shared_ptr<sql::Pool>> open() const {
    const json::Json& config = target_->config;
    sql::Pool::Limits limits;
    sql::Opener opener;
    if (dbType_ == "sqlite3") {
      const std::string path = getStringFromConfig(config, "path", ":memory:");
      if (path.empty() || path == ":memory:") {
        // One private database: its single connection is kept for the connection's life.
        limits = {1, 1, std::chrono::steady_clock::duration::zero()};
      } else if (insideAppData(path)) {
        return Error("failed to open database: path is denied: " + path);
      }
      // The path is captured by value because the opener is stored in the pool and runs long after
      // this method has returned.
      opener = [path](const Context& ctx) { return sql::openSqlite(ctx, path); };
    } else if (dbType_ == "mysql" || isPostgres(dbType_)) {
      const bool pg = isPostgres(dbType_);
      sql::ServerParams p;
      p.host = getStringFromConfig(config, "host", "localhost");
      auto port = portFrom(config, pg ? "5432" : "3306");
      if (!port.ok()) return port.error();
      p.port = std::move(*port);
      p.user = getStringFromConfig(config, "user", pg ? "postgres" : "root");
      p.password = getStringFromConfig(config, "password", "");
      p.dbname = getStringFromConfig(config, "dbname", pg ? "postgres" : "mysql");
      if (pg) {
        p.sslmode = getStringFromConfig(config, "sslmode", "disable");
        opener = [p](const Context& ctx) { return sql::openPostgres(ctx, p); };
      } else {
        opener = [p](const Context& ctx) { return sql::openMariaDB(ctx, p); };
      }
    } else {
      return Error("unsupported database type: " + dbType_);
    }
    return std::make_shared<sql::Pool>(std::move(opener), limits);
  }

  // Gives an empty Error on success and fills out. A missing parameter and an empty text are
  // treated alike: both yield the message.
  static Error required(const json::Json& params, const char* key, const char* message, std::string& out) {
    out = getStringParam(params, key, "");
    return out.empty() ? Error(message) : Error();
  }

  // Runs `sql` (with `args` bound) and gives the rows as objects from column name to value.
  static Result<json::Json> rowsOf(const Context& ctx, sql::Pool& db, const std::string& sql,
                                   const std::vector<std::string>& args = {}) {
    auto lease = db.acquire(ctx);
    if (!lease.ok()) return Error("query failed: " + lease.error().message());
    // Starts as run, so a failure that leaves it untouched reads as a failed query; iterate marks
    // an error that came while rows were being fetched.
    sql::QueryStage stage = sql::QueryStage::run;
    auto rows = (*lease)->query(ctx, sql, args, stage);
    if (!rows.ok()) {
      const char* step = stage == sql::QueryStage::iterate ? "row iteration error: " : "query failed: ";
      return Error(step + rows.error().message());
    }
    // Stays null until the first push_back turns it into an array, so a result without rows is
    // sent as "rows": null with count 0, not as an empty array.
    json::Json list = nullptr;
    for (auto& values : rows->values) {
      json::Json row = json::Json::object();
      // Two columns with the same name share one key and the later value wins, although "columns"
      // still lists both.
      for (size_t i = 0; i < values.size(); ++i) row[rows->columns[i]] = std::move(values[i]);
      list.push_back(std::move(row));
    }
    // Counted before the list is moved into the reply.
    const size_t count = list.is_null() ? 0 : list.size();
    return json::Json{{"success", true}, {"rows", std::move(list)}, {"count", count}, {"columns", rows->columns}};
  }

  Result<json::Json> query(const Context& ctx, sql::Pool& db, const json::Json& params) const {
    std::string q;
    if (auto err = required(params, "query", "query parameter is required", q)) return err;
    return rowsOf(ctx, db, q);
  }

  // For statements whose effect matters rather than their rows: the reply carries the affected
  // count and last insert id, and the SQL text comes from the same "query" parameter as in query.
  Result<json::Json> execute(const Context& ctx, sql::Pool& db, const json::Json& params) const {
    std::string q;
    if (auto err = required(params, "query", "query parameter is required", q)) return err;
    auto lease = db.acquire(ctx);
    if (!lease.ok()) return Error("execute failed: " + lease.error().message());
    auto r = (*lease)->exec(ctx, q);
    if (!r.ok()) return Error("execute failed: " + r.error().message());
    return json::Json{{"success", true}, {"rowsAffected", r->rowsAffected}, {"lastInsertId", r->lastInsertId}};
  }

  Result<json::Json> transaction(const Context& ctx, sql::Pool& db, const json::Json& params) const {
    // Points into params, which outlives this call, so the array is not copied.
    const json::Json* queries = nullptr;
    if (params.is_object()) {
      auto it = params.find("queries");
      if (it != params.end() && it->is_array()) queries = &*it;
    }
    if (!queries) return Error("queries parameter is required and must be an array");
    auto lease = db.acquire(ctx);
    if (!lease.ok()) return Error("failed to begin transaction: " + lease.error().message());
    // A transaction belongs to one connection, so BEGIN, the statements and COMMIT must all go
    // through this lease; leasing anew for each could spread them over several connections.
    sql::Conn& conn = **lease;
    if (auto begun = conn.exec(ctx, "BEGIN"); !begun.ok()) {
      return Error("failed to begin transaction: " + begun.error().message());
    }
    // The rollback runs whatever became of the caller's context.
    auto rollback = [&conn] { (void)conn.exec(Context::background(), "ROLLBACK"); };
    json::Json results = nullptr;
    // An empty array is accepted: BEGIN and COMMIT still run and the reply has null results and
    // count 0.
    for (size_t i = 0; i < queries->size(); ++i) {
      const json::Json& q = (*queries)[i];
      // Types are checked as the loop reaches them, so a non-string at index 2 undoes the
      // statements at 0 and 1. Indexes in the messages start at 0.
      if (!q.is_string()) {
        rollback();
        return Error("query " + std::to_string(i) + " is not a string");
      }
      const std::string statement = q.get<std::string>();
      auto r = conn.exec(ctx, statement);
      if (!r.ok()) {
        rollback();
        return Error("query " + std::to_string(i) + " failed: " + r.error().message());
      }
      results.push_back(json::Json{{"query", statement}, {"rowsAffected", r->rowsAffected}, {"lastInsertId", r->lastInsertId}});
    }
    if (auto done = conn.exec(ctx, "COMMIT"); !done.ok()) {
      // A failed COMMIT may leave the transaction open, and the connection must not go back to the
      // pool in that state.
      rollback();
      return Error("failed to commit transaction: " + done.error().message());
    }
    const size_t count = results.is_null() ? 0 : results.size();
    return json::Json{{"success", true}, {"results", std::move(results)}, {"count", count}};
  }

  // The key holding the table name differs by kind: tablename for PostgreSQL, name for SQLite, and
  // a name chosen by the server for MySQL. PostgreSQL is limited to the public schema, and
  // SQLite's filter leaves out views.
  Result<json::Json> listTables(const Context& ctx, sql::Pool& db) const {
    if (dbType_ == "mysql") return rowsOf(ctx, db, "SHOW TABLES");
    if (isPostgres(dbType_)) return rowsOf(ctx, db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
    return rowsOf(ctx, db, "SELECT name FROM sqlite_master WHERE type='table'");
  }

  Result<json::Json> describeTable(const Context& ctx, sql::Pool& db, const json::Json& params) const {
    std::string table;
    if (auto err = required(params, "table", "table parameter is required", table)) return err;
    if (dbType_ == "mysql") return rowsOf(ctx, db, "DESCRIBE " + quotedIdentifier(table, '`'));
    if (isPostgres(dbType_)) {
      return rowsOf(ctx, db,
                    "SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name = $1",
                    {table});
    }
    return rowsOf(ctx, db, "PRAGMA table_info(" + quotedIdentifier(table, '"') + ")");
  }

  // Nests the whole listTables reply under "schema", so the tables are at schema.rows; column
  // details need describe_table.
  Result<json::Json> getSchema(const Context& ctx, sql::Pool& db) const {
    auto tables = listTables(ctx, db);
    if (!tables.ok()) return tables.error();
    return json::Json{{"success", true}, {"schema", std::move(*tables)}, {"dbType", dbType_}};
  }

  // Must stay declared before dbType_, whose initialiser reads the settings through it.
  std::shared_ptr<const TargetSystem> target_;
  std::shared_ptr<sql::Pool> db_;
  // Never changes after construction, so it is read without the lock.
  const std::string dbType_;
  bool connected_ = false;
  Time startTime_;
  // Guards db_, connected_ and startTime_; mutable so that the const status methods can take it in
  // shared mode.
  mutable std::shared_mutex mu_;
};

}  // namespace

// The object starts disconnected: Execute refuses work until Connect has succeeded.
std::shared_ptr<TargetSystemConnection> NewDatabaseConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<DatabaseConnection>(std::move(target));
}

}  // namespace orvane::api::targets
