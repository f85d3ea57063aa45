// Shared steps of the repositories' look-ups of one record.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/store/sqlite.h"

namespace orvane::database {

// A time as the repositories keep it in their time columns: the local clock's reading.
inline std::string storedTime(const Time& t) { return sqlite::formatTime(t.local()); }

// Reads the first row of `rows` with scanRow(rows, out); `sqlite::errNoRows()` when there is
// none.
template <class T, class ScanRow>
Error scanFirst(sqlite::Rows& rows, T& out, ScanRow scanRow) {
  if (Error err = rows.err()) return err;
  if (!rows.next()) return rows.err() ? rows.err() : sqlite::errNoRows();
  return scanRow(rows, out);
}

// The error of a failed look-up of one `what` ("token"): "<what> not found" when there was
// no row, "failed to get <what>" otherwise; both wrap the cause.
inline Error lookupError(const Error& err, const std::string& what) {
  if (isError(err, sqlite::errNoRows())) return Error::wrap(what + " not found", err);
  return Error::wrap("failed to get " + what, err);
}

}  // namespace orvane::database
