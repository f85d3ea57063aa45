// Database targets against real peers: SQLite files, and a PostgreSQL and a MariaDB server
// started once for this program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/targets/connection.h"
#include "api/targets/sql/driver.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/db_servers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvane::api::targets {
namespace {

using orvane::testing::dbTestPassword;

// Set only between the environment's SetUp and TearDown. Fixtures and test bodies run within that
// span; static initialisers and the parameter list do not, so they must not use these.
orvane::testing::PostgresServer* pg = nullptr;
orvane::testing::MariaDBServer* my = nullptr;

// Registered while the program's statics are initialised, so both servers start before the first
// test and stop after the last. googletest owns the registered object and deletes it.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    pg = new orvane::testing::PostgresServer;
    my = new orvane::testing::MariaDBServer;
    // Both objects exist before either is started, so TearDown has the same two to delete
    // whichever start fails.
    ASSERT_TRUE(pg->start()) << pg->failure();
    ASSERT_TRUE(my->start()) << my->failure();
  }
  void TearDown() override {
    delete pg;
    delete my;
    pg = nullptr;
    my = nullptr;
  }
};
::testing::Environment* const servers = ::testing::AddGlobalTestEnvironment(new Servers);

// Built on first use and shared by the tests. Calls that get it have no deadline and are never
// cancelled.
const Context& bg() {
  static const Context ctx = Context::background();
  return ctx;
}

// A success becomes text too, so comparing with an expected error fails and shows the unexpected
// reply.
std::string errorOf(const Result<json::Json>& r) { return r.ok() ? "ok: " + r->dump() : r.error().message(); }

// Any kind but "mysql" gets the PostgreSQL server with the kind passed on as dbType, so "postgres"
// and "postgresql" try two names against one server. The port goes in as text here;
// PortIsATextOrANumber covers the other forms.
json::Json serverConfig(const std::string& kind) {
  if (kind == "mysql") {
    return {{"dbType", "mysql"}, {"host", "127.0.0.1"}, {"port", std::to_string(my->port())},
            {"user", "orvane"}, {"password", dbTestPassword()}, {"dbname", "orvane_test"}};
  }
  return {{"dbType", kind}, {"host", "127.0.0.1"}, {"port", std::to_string(pg->port())},
          {"user", "postgres"}, {"password", dbTestPassword()}, {"dbname", "postgres"}};
}

// Creates the connection without connecting it. An unknown dbType still passes here and shows only
// at Connect, which ConnectFailures relies on.
std::shared_ptr<TargetSystemConnection> make(json::Json config) {
  auto t = std::make_shared<TargetSystem>();
  t->type = "database";
  t->config = std::move(config);
  auto c = createConnection(t);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// One fixture for the three kinds: a connected connection, an SQLite file per test.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    json::Json config =
        kind() == "sqlite3" ? json::Json{{"dbType", "sqlite3"}, {"path", dir_.file("t.db")}} : serverConfig(kind());
    conn_ = make(config);
    ASSERT_TRUE(conn_);
    // Connect returns an error value that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(conn_->Connect(bg()));
  }
  void TearDown() override {
    // conn_ is null when SetUp stopped early. Disconnecting here comes before dir_ is removed, so
    // the SQLite file is no longer in use by then.
    if (conn_) conn_->Disconnect(bg());
  }
  std::string kind() const { return GetParam(); }
  bool mysql() const { return kind() == "mysql"; }
  bool postgres() const { return kind() == "postgres" || kind() == "postgresql"; }

  // A failure is recorded but does not stop the test: the caller gets a null JSON value and its
  // own checks then run on that.
  json::Json run(const std::string& op, const json::Json& params) {
    auto r = conn_->Execute(bg(), op, params);
    EXPECT_TRUE(r.ok()) << op << " " << params.dump() << ": " << errorOf(r);
    return r.ok() ? *r : json::Json();
  }
  void exec(const std::string& sql) { run("execute", {{"query", sql}}); }
  int64_t countRows(const std::string& table) {
    auto r = run("query", {{"query", "SELECT COUNT(*) AS n FROM " + table}});
    return r["rows"][0]["n"].get<int64_t>();
  }
  // Auto-numbered key column of the kind.
  std::string idColumn() const {
    if (mysql()) return "id INTEGER PRIMARY KEY AUTO_INCREMENT";
    if (postgres()) return "id SERIAL PRIMARY KEY";
    // In SQLite an INTEGER PRIMARY KEY column numbers itself, with no further keyword.
    return "id INTEGER PRIMARY KEY";
  }

  // Declared before conn_ and so destroyed after it: the connection goes first, then the folder
  // with its file.
  orvane::testing::TempDir dir_;
  std::shared_ptr<TargetSystemConnection> conn_;
};

TEST_P(DatabaseTest, QueryGivesEachValueKindAsTheDriverDelivers) {
  json::Json row;
  if (mysql()) {
    exec("DROP TABLE IF EXISTS kinds");
    // The table is made for the range of kinds: u takes 2^64 - 1, which no signed 64-bit integer
    // holds, and ts keeps three decimals of a second.
    exec("CREATE TABLE kinds (i INT, u BIGINT UNSIGNED, r DOUBLE, t VARCHAR(20), n INT, b VARBINARY(4), "
         "ts DATETIME(3), num DECIMAL(10,2))");
    exec("INSERT INTO kinds VALUES (-42, 18446744073709551615, 1.5, 'h\xC3\xA9llo', NULL, x'00ff', "
         "'2024-01-02 03:04:05.5', 12.50)");
    auto r = run("query", {{"query", "SELECT * FROM kinds"}});
    EXPECT_EQ(r["columns"], (json::Json{"i", "u", "r", "t", "n", "b", "ts", "num"}));
    row = r["rows"][0];
    // The bytes 00 FF come as base64, "AP8=". The time .5 is filled up to .500 by DATETIME(3), and
    // the decimal stays text, so 12.50 keeps its last zero.
    EXPECT_EQ(row, (json::Json{{"i", -42}, {"u", 18446744073709551615ull}, {"r", 1.5}, {"t", "h\xC3\xA9llo"},
                               {"n", nullptr}, {"b", "AP8="}, {"ts", "2024-01-02 03:04:05.500"}, {"num", "12.50"}}));
  } else if (postgres()) {
    // The time zone is set in the same query text, so it applies to the connection that runs the
    // SELECT; the reply is that of the last statement. The value for big is 2^53 + 1, which a
    // double cannot hold, so a detour through floating point would show.
    auto r = run("query", {{"query", "SET TIME ZONE 'UTC'; SELECT -42::int4 AS i, 9007199254740993::int8 AS big, "
                                     "1.5::float8 AS r, 'h\xC3\xA9llo'::text AS t, NULL AS n, '\\x00ff'::bytea AS b, "
                                     "true AS flag, TIMESTAMP '2024-01-02 03:04:05.5' AS ts, "
                                     "TIMESTAMPTZ '2024-01-02 03:04:05+02' AS tstz, DATE '2024-01-02' AS d, "
                                     "12.50::numeric AS num"}});
    EXPECT_EQ(r["columns"], (json::Json{"i", "big", "r", "t", "n", "b", "flag", "ts", "tstz", "d", "num"}));
    row = r["rows"][0];
    // Times come in ISO form in UTC: 03:04:05 at +02 is 01:04:05Z, and a plain date gets midnight.
    // The decimal is text here as well.
    EXPECT_EQ(row, (json::Json{{"i", -42}, {"big", 9007199254740993}, {"r", 1.5}, {"t", "h\xC3\xA9llo"},
                               {"n", nullptr}, {"b", "AP8="}, {"flag", true}, {"ts", "2024-01-02T03:04:05.5Z"},
                               {"tstz", "2024-01-02T01:04:05Z"}, {"d", "2024-01-02T00:00:00Z"}, {"num", "12.50"}}));
  } else {
    auto r = run("query", {{"query", "SELECT -42 AS i, 1.5 AS r, 'h\xC3\xA9llo' AS t, NULL AS n, x'00ff' AS b, "
                                     "CURRENT_DATE IS NOT NULL AS flag, '2024-01-02 03:04:05' AS ts, 12.50 AS num"}});
    row = r["rows"][0];
    // SQLite has no boolean or decimal type of its own, so the flag is the integer 1 and 12.50 is
    // the floating-point number 12.5.
    EXPECT_EQ(row, (json::Json{{"i", -42}, {"r", 1.5}, {"t", "h\xC3\xA9llo"}, {"n", nullptr}, {"b", "AP8="},
                               {"flag", 1}, {"ts", "2024-01-02 03:04:05"}, {"num", 12.5}}));
  }
  // The kind of number is checked separately, so that -42 delivered as -42.0 fails even if the
  // comparison above takes the two for equal.
  EXPECT_TRUE(row["i"].is_number_integer());
  EXPECT_TRUE(row["r"].is_number_float());
}

TEST_P(DatabaseTest, QueryShapesAndFailures) {
  auto dup = run("query", {{"query", "SELECT 1 AS a, 2 AS a"}});
  // A row is an object, so of two columns with one name the later value stays, while "columns"
  // still lists both.
  EXPECT_EQ(dup["rows"], (json::Json{{{"a", 2}}}));
  EXPECT_EQ(dup["columns"], (json::Json{"a", "a"}));
  EXPECT_EQ(dup["count"], 1);

  exec("DROP TABLE IF EXISTS empty_t");
  exec("CREATE TABLE empty_t (a INTEGER, b TEXT)");
  auto none = run("query", {{"query", "SELECT a, b FROM empty_t"}});
  // Without rows, "rows" is null and not an empty array, but the column names are still given.
  EXPECT_EQ(none, (json::Json{{"success", true}, {"rows", nullptr}, {"count", 0}, {"columns", {"a", "b"}}}));

  auto bad = conn_->Execute(bg(), "query", {{"query", "SELECT * FROM no_such_table"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(text::startsWith(bad.error().message(), "query failed: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("no_such_table"), std::string::npos) << bad.error().message();

  // An absent, an empty and a non-text query get the same answer from both operations.
  for (const json::Json& params : {json::Json::object(), json::Json{{"query", ""}}, json::Json{{"query", 5}}}) {
    for (const char* op : {"query", "execute"}) {
      auto r = conn_->Execute(bg(), op, params);
      EXPECT_EQ(errorOf(r), "query parameter is required") << op << params.dump();
    }
  }
  EXPECT_EQ(errorOf(conn_->Execute(bg(), "backup", {})), "unsupported operation: backup");
}

TEST_P(DatabaseTest, ExecuteReportsRowsAffectedAndLastInsertId) {
  exec("DROP TABLE IF EXISTS items");
  exec("CREATE TABLE items (" + idColumn() + ", name VARCHAR(20))");
  auto two = run("execute", {{"query", "INSERT INTO items (name) VALUES ('a'), ('b')"}});
  EXPECT_EQ(two["rowsAffected"], 2);
  auto one = run("execute", {{"query", "INSERT INTO items (name) VALUES ('c')"}});
  EXPECT_EQ(one["rowsAffected"], 1);
  // The first INSERT used the ids 1 and 2, so this row has 3. PostgreSQL reports 0, having no last
  // inserted id to give.
  EXPECT_EQ(one["lastInsertId"], postgres() ? 0 : 3);
  auto upd = run("execute", {{"query", "UPDATE items SET name = 'z' WHERE id >= 2"}});
  // The rows with ids 2 and 3 change. An UPDATE makes no new id: MySQL reports 0 for it, while
  // SQLite still gives the 3 left on the connection by the INSERT before.
  EXPECT_EQ(upd, (json::Json{{"success", true}, {"rowsAffected", 2}, {"lastInsertId", mysql() ? 0 : postgres() ? 0 : 3}}));

  auto bad = conn_->Execute(bg(), "execute", {{"query", "INSERT INTO no_such_table VALUES (1)"}});
  EXPECT_TRUE(text::startsWith(errorOf(bad), "execute failed: ")) << errorOf(bad);
}

TEST_P(DatabaseTest, LastInsertIdComesFromTheConnectionThatRanTheStatement) {
  exec("DROP TABLE IF EXISTS seq");
  exec("CREATE TABLE seq (" + idColumn() + ", w INTEGER)");
  // Several callers at once, each over its own pooled connection: every one sees its own id.
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. A call that failed leaves -1,
  // which no row has, and the check below then names its index.
  std::vector<int64_t> ids(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = conn_->Execute(bg(), "execute", {{"query", "INSERT INTO seq (w) VALUES (" + std::to_string(i) + ")"}});
      if (r.ok()) ids[i] = (*r)["lastInsertId"].get<int64_t>();
    });
  }
  // All inserts are finished before the first id is read back; the join also makes the threads'
  // writes to ids visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    if (postgres()) {  // no last inserted id there
      EXPECT_EQ(ids[i], 0);
      continue;
    }
    // Thread i inserted w = i, so the row under its reported id must hold i. An id taken from
    // another thread's insert would lead to a different w.
    auto r = run("query", {{"query", "SELECT w FROM seq WHERE id = " + std::to_string(ids[i])}});
    ASSERT_EQ(r["count"], 1) << i;
    EXPECT_EQ(r["rows"][0]["w"], i);
  }
}

TEST_P(DatabaseTest, TransactionRollsBackWhenAStatementFails) {
  exec("DROP TABLE IF EXISTS tx");
  exec("CREATE TABLE tx (v INTEGER)");
  auto failed = conn_->Execute(bg(), "transaction",
                               {{"queries", {"INSERT INTO tx VALUES (1)", "INSERT INTO no_such_table VALUES (2)"}}});
  // Statements count from 0, so "query 1" is the second. The first had already inserted its row,
  // and the count of 0 shows that it was undone.
  EXPECT_TRUE(text::startsWith(errorOf(failed), "query 1 failed: ")) << errorOf(failed);
  EXPECT_EQ(countRows("tx"), 0);

  auto notText = conn_->Execute(bg(), "transaction",
                                {{"queries", {"INSERT INTO tx VALUES (1)", "INSERT INTO tx VALUES (2)", 3}}});
  // The two valid statements before the number leave no row either, so a list with one wrong
  // element has no effect at all.
  EXPECT_EQ(errorOf(notText), "query 2 is not a string");
  EXPECT_EQ(countRows("tx"), 0);

  auto ok = run("transaction", {{"queries", {"INSERT INTO tx VALUES (1)", "UPDATE tx SET v = 5"}}});
  EXPECT_EQ(ok["count"], 2);
  EXPECT_EQ(ok["results"][0]["query"], "INSERT INTO tx VALUES (1)");
  EXPECT_EQ(ok["results"][1]["rowsAffected"], 1);
  // This count also shows that the two failed calls left nothing behind: the only row is the one
  // inserted here.
  EXPECT_EQ(countRows("tx"), 1);

  // An empty list is a success with null results, whereas a text in place of the list is refused.
  EXPECT_EQ(run("transaction", {{"queries", json::Json::array()}}),
            (json::Json{{"success", true}, {"results", nullptr}, {"count", 0}}));
  EXPECT_EQ(errorOf(conn_->Execute(bg(), "transaction", {{"queries", "x"}})),
            "queries parameter is required and must be an array");
}

TEST_P(DatabaseTest, ListsAndDescribesATableNamedWithQuotes) {
  // Holds both quote characters and a semicolon, so it works only when the quoting fits the kind.
  const std::string name = "we\"ird`tab;le";
  // Inside a quoted name the quote character is doubled: the backtick for MySQL, the double quote
  // for the others. The other character stays single.
  const std::string sqlName = mysql() ? "`we\"ird``tab;le`" : "\"we\"\"ird`tab;le\"";
  exec("DROP TABLE IF EXISTS " + sqlName);
  exec("CREATE TABLE " + sqlName + " (id INTEGER, label VARCHAR(10))");

  auto tables = run("list_tables", {});
  bool found = false;
  // The name of the listing's column differs between the kinds, so every value of every row is
  // compared.
  for (const auto& r : tables["rows"]) {
    for (const auto& [col, v] : r.items()) found = found || v == name;
  }
  EXPECT_TRUE(found) << tables.dump();
  auto schema = run("get_schema", {});
  // get_schema must hold exactly the listing that list_tables gave.
  EXPECT_EQ(schema["schema"], tables);
  EXPECT_EQ(schema["dbType"], kind());

  auto desc = run("describe_table", {{"table", name}});
  // Each kind describes a table with its own column headings; only the one that holds the column's
  // name is read here.
  const std::string col = mysql() ? "Field" : postgres() ? "column_name" : "name";
  std::vector<std::string> cols;
  for (const auto& r : desc["rows"]) cols.push_back(r[col]);
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "label"})) << desc.dump();

  EXPECT_EQ(errorOf(conn_->Execute(bg(), "describe_table", {})), "table parameter is required");
  // A name that breaks out of its quotes finds no table and runs nothing.
  exec("DROP TABLE IF EXISTS victim");
  exec("CREATE TABLE victim (a INTEGER)");
  // Each text first closes the quoting that the kind would use, a backtick or a double quote with
  // a bracket, and then adds a statement of its own.
  const std::string escape = mysql() ? "x`; DROP TABLE victim; --" : "x\"); DROP TABLE victim; --";
  (void)conn_->Execute(bg(), "describe_table", {{"table", escape}});
  // The table was never filled, so 0 means that it is still there; had it been dropped, this query
  // would fail.
  EXPECT_EQ(countRows("victim"), 0);
}

TEST_P(DatabaseTest, CancelledContextEndsALongQuery) {
  // The servers sleep for 30 s, well over the 10 s allowed below. The SQLite query counts an
  // endless recursion, so without the cancel it would not finish.
  const std::string slow = mysql()      ? "SELECT SLEEP(30)"
                           : postgres() ? "SELECT pg_sleep(30)"
                                        : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                          "SELECT count(*) FROM c";
  auto [ctx, cancel] = Context::withCancel(bg());
  // Execute blocks this thread, so the cancel has to come from another one, after 300 ms in which
  // the query can start. The capture makes a copy because C++17 lambdas cannot capture a
  // structured binding directly.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = conn_->Execute(ctx, "query", {{"query", slow}});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(errorOf(r), "query failed: context canceled");
  EXPECT_LT(took, std::chrono::seconds(10));
  // The connection goes on serving.
  EXPECT_EQ(run("query", {{"query", "SELECT 7 AS x"}})["rows"][0]["x"], 7);

  // Inside a transaction the cancelled statement fails and the earlier one is rolled back.
  exec("DROP TABLE IF EXISTS ctx_tx");
  exec("CREATE TABLE ctx_tx (v INTEGER)");
  auto [txCtx, txCancel] = Context::withCancel(bg());
  std::thread txCanceller([cancel = txCancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  // The INSERT is done by the time the slow statement is cancelled, so there is something to roll
  // back.
  auto tx = conn_->Execute(txCtx, "transaction", {{"queries", {"INSERT INTO ctx_tx VALUES (1)", slow}}});
  txCanceller.join();
  EXPECT_EQ(errorOf(tx), "query 1 failed: context canceled");
  EXPECT_EQ(countRows("ctx_tx"), 0);

  auto [done, stop] = Context::withCancel(bg());
  // Cancelled before the call: even a statement that would end at once is refused.
  stop();
  EXPECT_EQ(errorOf(conn_->Execute(done, "execute", {{"query", "SELECT 1"}})), "execute failed: context canceled");
}

TEST_P(DatabaseTest, StatusReportsThePool) {
  // Queries that follow one another can share a connection, so after this one the pool should hold
  // a single idle one.
  run("query", {{"query", "SELECT 1 AS x"}});
  auto s = conn_->GetStatus();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["type"], "database");
  EXPECT_EQ(s["dbType"], kind());
  EXPECT_EQ(s["openConnections"], 1);  // the one connection is reused
  EXPECT_EQ(s["idle"], 1);
  EXPECT_EQ(s["inUse"], 0);
  ASSERT_FALSE(conn_->Disconnect(bg()));
  s = conn_->GetStatus();
  // After a disconnect the pool's figures are left out of the status altogether, not given as 0.
  EXPECT_FALSE(s.contains("openConnections"));
  EXPECT_EQ(errorOf(conn_->Execute(bg(), "query", {{"query", "SELECT 1"}})), "database not connected");
}

// Each TEST_P runs four times, with both spellings of PostgreSQL. They share the servers'
// databases, which is why the tests drop their tables before creating them.
INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseTest, ::testing::Values("sqlite3", "mysql", "postgres", "postgresql"));

// The password is handed over as a value: one holding " host=evil" is checked as that
// literal password against the configured server and never opens another host.
TEST(DatabaseServerTest, PasswordWithConnectionKeywordsIsOnlyAPassword) {
  for (const std::string& kind : std::vector<std::string>{"mysql", "postgres"}) {
    auto right = make(serverConfig(kind));
    // The right password is tried first, so the refusal below can be put down to the password and
    // not to a server out of reach.
    EXPECT_FALSE(right->Connect(bg())) << kind;
    right->Disconnect(bg());

    json::Json config = serverConfig(kind);
    config["password"] = "wrong host=evil";
    auto wrong = make(config);
    auto err = wrong->Connect(bg());
    ASSERT_TRUE(err) << kind;
    EXPECT_TRUE(text::startsWith(err.message(), "failed to ping database: ")) << err.message();
    // Each server's own wording, which shows that the configured server was reached and turned the
    // login down.
    const std::string refusal = kind == "mysql" ? "Access denied for user 'orvane'" : "password authentication failed";
    EXPECT_NE(err.message().find(refusal), std::string::npos) << err.message();
    // The message must not repeat any of the password, nor name the other host.
    EXPECT_EQ(err.message().find("evil"), std::string::npos) << err.message();
  }
  // Nor can the database name carry keywords.
  json::Json config = serverConfig("postgres");
  config["dbname"] = "postgres host=evil";
  auto err = make(config)->Connect(bg());
  // The server looked for the entire text as one database name, so " host=evil" was not read as a
  // separate setting.
  EXPECT_NE(err.message().find("database \"postgres host=evil\" does not exist"), std::string::npos) << err.message();
}

// A statement cannot make the program send one of its own files to the server: LOAD DATA
// LOCAL is refused on the client side.
TEST(DatabaseServerTest, LoadDataLocalReadsNoFileOfTheProgram) {
  orvane::testing::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  ASSERT_FALSE(fs::writeFile(secret, "top-secret\n"));
  // Only the MySQL kind is tried, since LOAD DATA is a statement of that family.
  auto c = make(serverConfig("mysql"));
  ASSERT_FALSE(c->Connect(bg()));
  ASSERT_TRUE(c->Execute(bg(), "execute", {{"query", "DROP TABLE IF EXISTS loaded"}}).ok());
  ASSERT_TRUE(c->Execute(bg(), "execute", {{"query", "CREATE TABLE loaded (line TEXT)"}}).ok());
  auto load = c->Execute(bg(), "execute", {{"query", "LOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE loaded"}});
  EXPECT_FALSE(load.ok()) << errorOf(load);
  // Beyond the error, the table must be empty: no line of the file may have reached the server
  // before the refusal.
  auto rows = c->Execute(bg(), "query", {{"query", "SELECT COUNT(*) AS n FROM loaded"}});
  ASSERT_TRUE(rows.ok()) << errorOf(rows);
  EXPECT_EQ((*rows)["rows"][0]["n"], 0);
  (void)c->Execute(bg(), "execute", {{"query", "DROP TABLE loaded"}});
  c->Disconnect(bg());
}

// "port" is a text or a JSON number; null counts as absent (the kind's default, where no
// test server runs) and any other kind is refused before anything is dialled.
TEST(DatabaseServerTest, PortIsATextOrANumber) {
  for (const std::string kind : {"postgres", "mysql"}) {
    const int port = kind == "mysql" ? my->port() : pg->port();
    struct Case {
      json::Json port;
      std::string error;  // empty: connects; else the start of the error
    };
    // A floating-point number passes when it is whole, but port + 0.5 does not. 0 and 70000 lie
    // outside the usable range of 1 to 65535. For null the attempt gets as far as the ping, as its
    // different error shows.
    const std::vector<Case> cases = {
        {port, ""},
        {static_cast<double>(port), ""},
        {std::to_string(port), ""},
        {nullptr, "failed to ping database: "},
        {true, "invalid port: a number or a text is expected, not boolean"},
        {json::Json::array({port}), "invalid port: a number or a text is expected, not array"},
        {json::Json{{"n", port}}, "invalid port: a number or a text is expected, not object"},
        {port + 0.5, "invalid port: "},
        {0, "invalid port: 0"},
        {70000, "invalid port: 70000"},
    };
    for (const auto& c : cases) {
      json::Json config = serverConfig(kind);
      config["port"] = c.port;
      auto conn = make(config);
      auto err = conn->Connect(bg());
      if (c.error.empty()) {
        EXPECT_FALSE(err) << kind << " " << c.port.dump() << ": " << err.message();
        // A query follows, to show that the port led to a working server and not merely to a
        // Connect without error.
        EXPECT_TRUE(conn->Execute(bg(), "query", {{"query", "SELECT 1 AS one"}}).ok()) << kind << " " << c.port.dump();
        conn->Disconnect(bg());
        continue;
      }
      ASSERT_TRUE(err) << kind << " " << c.port.dump();
      // rfind with position 0 looks only at the start of the text, so this tests for a beginning.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << kind << " " << c.port.dump() << ": " << err.message();
      EXPECT_FALSE(conn->IsConnected());
    }
  }
  // null is the default port, where nothing of the test listens.
  json::Json config = serverConfig("postgres");
  config["port"] = nullptr;
  auto err = make(config)->Connect(bg());
  ASSERT_TRUE(err);
  // The port in the message proves which default was dialled.
  EXPECT_NE(err.message().find("5432"), std::string::npos) << err.message();
}

TEST(DatabaseSqliteTest, MemoryDatabaseKeepsItsTablesAcrossCalls) {
  auto c = make(json::Json::object());  // no dbType, no path: a private in-memory SQLite
  ASSERT_FALSE(c->Connect(bg()));
  EXPECT_EQ(c->GetStatus()["dbType"], "sqlite3");
  // An in-memory SQLite database belongs to the connection that opened it. The table is there for
  // the later calls only if they all run on the same connection.
  ASSERT_TRUE(c->Execute(bg(), "execute", {{"query", "CREATE TABLE m (v INTEGER)"}}).ok());
  ASSERT_TRUE(c->Execute(bg(), "execute", {{"query", "INSERT INTO m VALUES (9)"}}).ok());
  auto r = c->Execute(bg(), "query", {{"query", "SELECT v FROM m"}});
  ASSERT_TRUE(r.ok()) << errorOf(r);
  EXPECT_EQ((*r)["rows"], (json::Json{{{"v", 9}}}));
  // Reconnecting opens a new private database.
  ASSERT_FALSE(c->Disconnect(bg()));
  ASSERT_FALSE(c->Connect(bg()));
  EXPECT_TRUE(text::startsWith(errorOf(c->Execute(bg(), "query", {{"query", "SELECT v FROM m"}})), "query failed: no such table"));
}

// A NUL character ends the statement text, as it does for SQLite's own tools: what follows it
// is not run, and the call returns.
TEST(DatabaseSqliteTest, TextAfterANulCharacterIsIgnored) {
  auto c = make(json::Json::object());
  ASSERT_FALSE(c->Connect(bg()));
  // The deadline turns a call that would never return after the NUL into a failure instead of a
  // hanging test.
  auto [ctx, cancel] = Context::withTimeout(bg(), std::chrono::seconds(5));
  // The length must be given, as a string built from the bare literal would stop at the NUL. It is
  // 27 characters, the NUL and 12 more: 40. The SELECT below has 13 + 1 + 5 = 19.
  const std::string create("CREATE TABLE n (v INTEGER);\0DROP TABLE n", 40);
  auto made = c->Execute(ctx, "execute", {{"query", create}});
  EXPECT_TRUE(made.ok()) << errorOf(made);
  auto rows = c->Execute(ctx, "query", {{"query", std::string("SELECT 7 AS v\0 junk", 19)}});
  ASSERT_TRUE(rows.ok()) << errorOf(rows);
  EXPECT_EQ((*rows)["rows"], (json::Json{{{"v", 7}}}));
  auto tables = c->Execute(ctx, "list_tables", json::Json::object());
  ASSERT_TRUE(tables.ok()) << errorOf(tables);
  // The table is still listed, so the DROP behind the NUL did not run.
  EXPECT_EQ((*tables)["count"], 1);
  cancel();
}

TEST(DatabaseSqliteTest, ConnectFailures) {
  auto odd = make({{"dbType", "oracle"}});
  // The type is judged at Connect; make above accepted it.
  EXPECT_EQ(odd->Connect(bg()).message(), "unsupported database type: oracle");
  EXPECT_EQ(errorOf(odd->Execute(bg(), "query", {{"query", "SELECT 1"}})), "database not connected");
  // Disconnecting what was never connected is no error.
  EXPECT_FALSE(odd->Disconnect(bg()));

  // A path without a dbType is taken as SQLite. The folder does not exist, so the file cannot be
  // created either.
  auto missing = make({{"path", "/nonexistent-folder/x.db"}});
  auto err = missing->Connect(bg());
  EXPECT_TRUE(text::startsWith(err.message(), "failed to ping database: ")) << err.message();
  EXPECT_FALSE(missing->IsConnected());
  // The list is there without a working connection, and its order is part of the comparison.
  EXPECT_EQ(missing->GetCapabilities(),
            (std::vector<std::string>{"query", "execute", "transaction", "list_tables", "describe_table",
                                      "get_schema", "backup", "restore"}));
}

// No SQLite file inside the application-data folder: not by its path, not through `//` or
// `..` forms or a symbolic link, not by ATTACH.
TEST(DatabaseSqliteTest, ApplicationDataFolderIsOutOfReach) {
  orvane::testing::TempDir dir;
  orvane::testing::ScopedEnv env;
  // Moves the application's configuration folder into the temporary one, so the test neither needs
  // nor touches a real one.
  env.set("XDG_CONFIG_HOME", dir.file("config"));
  const std::string app = dir.file("config") + "/Orvane";
  ASSERT_FALSE(fs::makeDirs(app + "/data"));
  ASSERT_EQ(::symlink(app.c_str(), dir.file("link").c_str()), 0);
  // This folder must exist for the path through "free/.." below to resolve. It also serves as the
  // permitted place for the later databases.
  ASSERT_FALSE(fs::makeDirs(dir.file("free")));

  for (const std::string& path : std::vector<std::string>{app + "/data/auth.db", dir.file("config") + "//Orvane/x.db",
                                 dir.file("free") + "/../config/Orvane/data/y.db", dir.file("link") + "/data/z.db"}) {
    auto c = make({{"path", path}});
    // The message quotes the path as it was given, not the resolved one.
    EXPECT_EQ(c->Connect(bg()).message(), "failed to open database: path is denied: " + path);
  }
  // SQLite creates a missing file when it opens one, so the absence of this file shows that the
  // refusal came first.
  EXPECT_EQ(::access((app + "/data/auth.db").c_str(), F_OK), -1);

  auto c = make({{"path", dir.file("free") + "/ok.db"}});
  ASSERT_FALSE(c->Connect(bg()));
  // The connection itself is on a permitted file; only the attached one lies in the protected
  // folder, reached through the link.
  auto attach = c->Execute(bg(), "execute", {{"query", "ATTACH DATABASE '" + dir.file("link") + "/a.db' AS a"}});
  EXPECT_EQ(errorOf(attach), "execute failed: not authorized");
  EXPECT_EQ(::access((app + "/a.db").c_str(), F_OK), -1);
  // A name computed by an expression, and a link followed by "..", are refused the same way.
  ASSERT_EQ(::symlink((app + "/data").c_str(), dir.file("into").c_str()), 0);
  // The first name exists only once SQLite has evaluated the expression. In the second, "into"
  // leads to Orvane/data, so ".." is Orvane and the file would be Orvane/d.db; cancelling
  // "into/.." as text would wrongly give a file beside the link.
  for (const std::string& sql : {"ATTACH DATABASE ('" + app + "/' || 'c.db') AS c",
                                 "ATTACH DATABASE '" + dir.file("into") + "/../d.db' AS d"}) {
    EXPECT_EQ(errorOf(c->Execute(bg(), "execute", {{"query", sql}})), "execute failed: not authorized") << sql;
  }
  EXPECT_EQ(::access((app + "/c.db").c_str(), F_OK), -1);
  EXPECT_EQ(::access((app + "/d.db").c_str(), F_OK), -1);
  // ATTACH works for a file elsewhere, so the refusals depend on the place and not on the
  // statement.
  auto other = c->Execute(bg(), "execute", {{"query", "ATTACH DATABASE '" + dir.file("free") + "/b.db' AS b"}});
  EXPECT_TRUE(other.ok()) << errorOf(other);
}

// The pool's three limits, on SQLite files: open connections are capped (a caller waits until
// its context ends), idle ones beyond the cap are closed, and an old one is replaced.
TEST(DatabasePoolTest, KeepsToItsLimits) {
  orvane::testing::TempDir dir;
  // Counts the calls of the opening function, which tells a reused connection from a new one.
  int opened = 0;
  // The limits are two open connections, one kept idle and a lifetime of 200 ms.
  sql::Pool pool(
      [&](const Context& ctx) {
        ++opened;
        return sql::openSqlite(ctx, dir.file("p.db"));
      },
      {2, 1, std::chrono::milliseconds(200)});
  {
    // The inner block ends the leases of a and b, which gives both connections back before the
    // counts below.
    auto a = pool.acquire(bg());
    auto b = pool.acquire(bg());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(pool.stats().open, 2);
    EXPECT_EQ(pool.stats().inUse, 2);
    auto [ctx, cancel] = Context::withTimeout(bg(), std::chrono::milliseconds(50));
    // Both places are taken, so this call waits and gives up when its 50 ms are over.
    auto c = pool.acquire(ctx);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "context deadline exceeded");
    cancel();
  }
  EXPECT_EQ(pool.stats().open, 1);  // one kept idle, the other closed
  EXPECT_EQ(pool.stats().idle, 1);
  { auto again = pool.acquire(bg()); }
  EXPECT_EQ(opened, 2);  // the idle one was reused
  // 250 ms is past the lifetime of 200 ms, so the idle connection is too old for the next caller.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  { auto fresh = pool.acquire(bg()); }
  EXPECT_EQ(opened, 3);  // past its lifetime it was replaced
  EXPECT_EQ(pool.stats().open, 1);

  // A waiting caller gets the connection another gives back.
  auto held = pool.acquire(bg());
  // With this both places are taken again, so the next acquire has to wait.
  auto held2 = pool.acquire(bg());
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Putting an error in place of the result ends the lease held there, which gives the
    // connection back. held2 keeps its own, so this is the only one to become free.
    held = Result<sql::Pool::Lease>(Error("given back"));
  });
  // The context has no deadline, so only the connection given back by the other thread can end
  // this wait.
  auto waited = pool.acquire(bg());
  giver.join();
  EXPECT_TRUE(waited.ok());
  // Closed while held2 and waited still have their leases. They end afterwards, at the close of
  // the scope, but before the pool itself, which was declared earlier.
  pool.close();
  EXPECT_EQ(pool.acquire(bg()).error().message(), "sql: database is closed");
}

}  // namespace
}  // namespace orvane::api::targets
