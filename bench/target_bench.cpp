// What the database connection adds to a one-row query: the same SELECT run through
// `Execute("query")` of a connected database target (in process, over its pool, as the
// execute route runs it) and through the C client library on one connection opened once.
// The two kinds of calls alternate, in alternating order, so both see the same machine
// state; each pair gives one ratio (target over library), and the median of those ratios
// is printed per database, beside the medians of each kind of call:
//   db_overhead_ratio_sqlite: X
//   db_overhead_ratio_postgres: Y
// PostgreSQL is a throwaway server started for the run.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/targets/connection.h"
#include "support/db_servers.h"
#include "support/temp_dir.h"

namespace {

using namespace orvane;
using namespace orvane::api::targets;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 3000;
constexpr int kWarmup = 100;
const char* const kQuery = "SELECT id, name, score FROM one_row";

void die(const std::string& why) {
  std::fprintf(stdout, "%s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::shared_ptr<TargetSystemConnection> connect(json::Json config) {
  auto t = std::make_shared<TargetSystem>();
  t->type = "database";
  t->config = std::move(config);
  auto c = createConnection(t);
  if (!c.ok()) die(c.error().message());
  if (auto err = (*c)->Connect(Context::background())) die(err.message());
  for (const char* sql : {"DROP TABLE IF EXISTS one_row", "CREATE TABLE one_row (id INTEGER, name TEXT, score REAL)",
                          "INSERT INTO one_row VALUES (1, 'first', 2.5)"}) {
    auto r = (*c)->Execute(Context::background(), "execute", {{"query", sql}});
    if (!r.ok()) die(r.error().message());
  }
  return *c;
}

// Alternates the two calls and prints the ratio of the medians (target over library).
void compare(const char* name, const std::shared_ptr<TargetSystemConnection>& target,
             const std::function<void()>& direct) {
  const Context ctx = Context::background();
  const json::Json params = {{"query", kQuery}};
  auto viaTarget = [&] {
    auto r = target->Execute(ctx, "query", params);
    if (!r.ok() || (*r)["count"] != 1) die(std::string(name) + ": " + (r.ok() ? r->dump() : r.error().message()));
  };
  for (int i = 0; i < kWarmup; ++i) {
    viaTarget();
    direct();
  }
  std::vector<double> t, d;
  for (int i = 0; i < kSamples; ++i) {
    if (i % 2) {
      t.push_back(timed(viaTarget));
      d.push_back(timed(direct));
    } else {
      d.push_back(timed(direct));
      t.push_back(timed(viaTarget));
    }
  }
  std::fprintf(stdout, "%s_target_median_us: %.1f\n%s_library_median_us: %.1f\n", name, median(t), name, median(d));
  std::vector<double> ratios;
  for (size_t i = 0; i < t.size(); ++i) ratios.push_back(t[i] / d[i]);
  std::fprintf(stdout, "db_overhead_ratio_%s: %.2f\n", name, median(ratios));
  const auto s = target->GetStatus();
  std::fprintf(stdout, "%s_pool_open_connections: %d\n", name, s["openConnections"].get<int>());
}

void sqliteRun() {
  orvane::testing::TempDir dir;
  const std::string path = dir.file("bench.db");
  auto target = connect({{"dbType", "sqlite3"}, {"path", path}});
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open failed");
  compare("sqlite", target, [db] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      (void)sqlite3_column_int64(st, 0);
      (void)sqlite3_column_text(st, 1);
      (void)sqlite3_column_double(st, 2);
    }
    sqlite3_finalize(st);
    if (rows != 1) die("sqlite: no row");
  });
  target->Disconnect(Context::background());
  sqlite3_close(db);
}

void postgresRun() {
  orvane::testing::PostgresServer server;
  if (!server.start()) die("postgres: " + server.failure());
  const std::string port = std::to_string(server.port());
  auto target = connect({{"dbType", "postgres"}, {"host", "127.0.0.1"}, {"port", port}, {"user", "postgres"},
                         {"password", orvane::testing::dbTestPassword()}, {"dbname", "postgres"}});
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), "postgres", orvane::testing::dbTestPassword().c_str(),
                          "postgres", "disable", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
  compare("postgres", target, [conn] {
    PGresult* res = PQexec(conn, kQuery);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) die("postgres: no row");
    for (int c = 0; c < PQnfields(res); ++c) (void)PQgetvalue(res, 0, c);
    PQclear(res);
  });
  target->Disconnect(Context::background());
  PQfinish(conn);
}

}  // namespace

int main() {
  sqliteRun();
  postgresRun();
  return 0;
}
