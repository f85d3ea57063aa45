# Database targets: a one-row query through the database connection against the same query
# through the C client library on one open connection (SQLite and PostgreSQL).
orvane_bench(target_bench ${CMAKE_CURRENT_LIST_DIR}/target_bench.cpp orvane_api orvane_test_support
  SQLite::SQLite3 PkgConfig::LIBPQ)
