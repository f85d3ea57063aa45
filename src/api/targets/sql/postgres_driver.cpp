// PostgreSQL over libpq. The connection values go to PQconnectdbParams as separate keywords
// (the database name is not read as a connection string), so no value can add keywords.
// Values are typed by their column's type: integers, reals, booleans, bytea as base64,
// date and timestamps as RFC 3339 text, the rest (numeric included) as the server's text.
#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/targets/sql/canceller.h"
#include "api/targets/sql/driver.h"
#include "platform/crypto/crypto.h"
#include "platform/os/shared_library.h"
#include "platform/text/text.h"

namespace orvane::api::targets::sql {

namespace {

// The client library, loaded at the first connection rather than at every start.
#define LIBPQ_FUNCTIONS(X) \
  X(PQcancel) X(PQclear) X(PQcmdTuples) X(PQconnectdbParams) X(PQerrorMessage) X(PQfinish) \
  X(PQfname) X(PQfreeCancel) X(PQfreemem) X(PQftype) X(PQgetCancel) X(PQgetResult) X(PQgetisnull) \
  X(PQgetlength) X(PQgetvalue) X(PQnfields) X(PQntuples) X(PQresultErrorField) \
  X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQuery) X(PQsendQueryParams) \
  X(PQsetNoticeProcessor) X(PQstatus) X(PQtransactionStatus) X(PQunescapeBytea)
ORVANE_LIBRARY_TABLE(LibPq, LIBPQ_FUNCTIONS);
constinit SharedLibrary libpqLibrary{"libpq.so.5"};
LibPq pq;  // complete once loadLibPq succeeded

Error loadLibPq() { return libpqLibrary.bind(pq); }

// Type ids of the built-in types read here (pg_type.oid).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "2024-01-02 03:04:05.5+02" to "2024-01-02T03:04:05.5+02:00"; a date gets midnight UTC;
// anything else (infinity, years before 1 or after 9999) stays as the server wrote it.
std::string rfc3339(const std::string& v, Oid type) {
  if (v.size() < 10 || !digits(v.substr(0, 4)) || v[4] != '-' || v[7] != '-') return v;
  if (type == kDate) return v.size() == 10 ? v + "T00:00:00Z" : v;
  if (v.size() < 19 || v[10] != ' ' || v[13] != ':' || v[16] != ':') return v;
  std::string out = v.substr(0, 10) + "T" + v.substr(11, 8);
  size_t i = 19;
  if (i < v.size() && v[i] == '.') {
    size_t j = i + 1;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    out += v.substr(i, j - i);
    i = j;
  }
  std::string zone = v.substr(i);
  if (type == kTimestamp) return zone.empty() ? out + "Z" : v;
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-') || !digits(zone.substr(1, 2))) return v;
  std::string minutes = "00";
  if (zone.size() == 6 && zone[3] == ':' && digits(zone.substr(4, 2))) {
    minutes = zone.substr(4, 2);
  } else if (zone.size() != 3) {
    return v;  // an offset with seconds has no RFC 3339 form
  }
  if (zone.substr(1, 2) == "00" && minutes == "00") return out + "Z";
  return out + zone.substr(0, 3) + ":" + minutes;
}

json::Json bytea(const char* v, size_t len) {
  size_t n = 0;
  unsigned char* raw = pq.PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
  if (!raw) return std::string(v, len);
  std::string out = crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(raw), n));
  pq.PQfreemem(raw);
  return out;
}

json::Json value(const PGresult* res, int row, int col) {
  if (pq.PQgetisnull(res, row, col)) return nullptr;
  const char* v = pq.PQgetvalue(res, row, col);
  const auto len = static_cast<size_t>(pq.PQgetlength(res, row, col));
  const Oid type = pq.PQftype(res, col);
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(v, &end, 10);
      if (errno == 0 && end && *end == '\0') return static_cast<int64_t>(n);
      return std::string(v, len);
    }
    case kFloat4:
    case kFloat8: {
      char* end = nullptr;
      const double d = std::strtod(v, &end);
      if (end && *end == '\0') return d;
      return std::string(v, len);
    }
    case kBool:
      return len == 1 && v[0] == 't';
    case kBytea:
      return bytea(v, len);
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      return rfc3339(std::string(v, len), type);
    default:
      return std::string(v, len);
  }
}

// The server's primary message with its severity, e.g.
// `ERROR: relation "x" does not exist (SQLSTATE 42P01)`.
std::string resultError(const PGresult* res, PGconn* conn) {
  const char* primary = res ? pq.PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) {
    std::string m = res ? pq.PQresultErrorMessage(res) : "";
    if (m.empty()) m = pq.PQerrorMessage(conn);
    return text::trimSpace(m);
  }
  const char* severity = pq.PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = pq.PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string m = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) m += std::string(" (SQLSTATE ") + state + ")";
  return m;
}

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn), cancel_(pq.PQgetCancel(conn)) {}
  ~PgConn() override {
    if (cancel_) pq.PQfreeCancel(cancel_);
    pq.PQfinish(conn_);
  }

  Result<Rows> query(const Context& ctx, const std::string& sql, const std::vector<std::string>& args,
                     QueryStage& stage) override {
    stage = QueryStage::run;
    Rows rows;
    bool haveRows = false;
    auto err = run(ctx, sql, args, [&](PGresult* res) {
      if (haveRows || pq.PQresultStatus(res) != PGRES_TUPLES_OK) return;
      haveRows = true;
      const int cols = pq.PQnfields(res);
      for (int c = 0; c < cols; ++c) rows.columns.emplace_back(pq.PQfname(res, c));
      const int n = pq.PQntuples(res);
      rows.values.reserve(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r) {
        std::vector<json::Json> row;
        row.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(value(res, r, c));
        rows.values.push_back(std::move(row));
      }
    });
    if (err) return err;
    return rows;
  }

  Result<ExecResult> exec(const Context& ctx, const std::string& sql) override {
    ExecResult out;
    auto err = run(ctx, sql, {}, [&](PGresult* res) {
      out.rowsAffected = std::strtoll(pq.PQcmdTuples(res), nullptr, 10);
    });
    if (err) return err;
    return out;
  }

  bool broken() const override { return broken_ || pq.PQstatus(conn_) != CONNECTION_OK; }

 private:
  // Sends `sql` (with text parameters when there are any), hands each successful result to
  // `onResult` and fails with the first error. A cancelled context sends a cancel request
  // for the running statement.
  template <class F>
  Error run(const Context& ctx, const std::string& sql, const std::vector<std::string>& args, F onResult) {
    if (auto e = ctx.err()) return e;
    if (pq.PQtransactionStatus(conn_) == PQTRANS_UNKNOWN) return Error(text::trimSpace(pq.PQerrorMessage(conn_)));
    Canceller canceller(ctx, [cancel = cancel_] {
      char buf[256];
      if (cancel) pq.PQcancel(cancel, buf, sizeof buf);
    });
    int sent;
    if (args.empty()) {
      sent = pq.PQsendQuery(conn_, sql.c_str());
    } else {
      std::vector<const char*> values;
      for (const auto& a : args) values.push_back(a.c_str());
      sent = pq.PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    }
    if (!sent) {
      broken_ = true;
      return Error(text::trimSpace(pq.PQerrorMessage(conn_)));
    }
    std::string failure;
    while (PGresult* res = pq.PQgetResult(conn_)) {
      const auto status = pq.PQresultStatus(res);
      if (failure.empty()) {
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
          onResult(res);
        } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
          failure = "COPY is not supported";
          broken_ = true;
        } else {
          failure = resultError(res, conn_);
        }
      }
      pq.PQclear(res);
      if (broken_) break;
    }
    if (canceller.finish()) {
      broken_ = true;
      if (auto e = ctx.err()) return e;
    }
    if (!failure.empty()) return Error(failure);
    return {};
  }

  PGconn* conn_;
  PGcancel* cancel_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> openPostgres(const Context& ctx, const ServerParams& p) {
  if (auto e = ctx.err()) return e;
  if (auto e = loadLibPq()) return e;
  // Each value under its own keyword; expand_dbname 0 keeps the database name a plain name.
  const char* keys[] = {"host",    "port",           "user",    "password", "dbname", "sslmode",
                        "connect_timeout", "client_encoding", "options", nullptr};
  const char* values[] = {p.host.c_str(),  p.port.c_str(), p.user.c_str(), p.password.c_str(),
                          p.dbname.c_str(), p.sslmode.c_str(), "10", "UTF8",
                          "-c DateStyle=ISO,MDY -c bytea_output=hex", nullptr};
  PGconn* conn = pq.PQconnectdbParams(keys, values, 0);
  if (!conn) return Error("out of memory");
  if (pq.PQstatus(conn) != CONNECTION_OK) {
    Error err(text::trimSpace(pq.PQerrorMessage(conn)));
    pq.PQfinish(conn);
    return err;
  }
  pq.PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);  // notices are no failures
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(conn));
}

}  // namespace orvane::api::targets::sql
