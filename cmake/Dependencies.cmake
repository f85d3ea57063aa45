# Every outside library comes from a Debian package installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS headers)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
# fmt's headers alone: its compiled part is built with the program (src/platform/core/formatting.cpp).
get_target_property(FMT_INCLUDE_DIRS fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
add_library(orvane_fmt INTERFACE)
target_include_directories(orvane_fmt SYSTEM INTERFACE ${FMT_INCLUDE_DIRS})
find_package(GTest CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET libmariadb)
# kainjow mustache (header only): the agent builder's template engine.
find_path(MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp REQUIRED)
add_library(kainjow::mustache INTERFACE IMPORTED)
target_include_directories(kainjow::mustache INTERFACE ${MUSTACHE_INCLUDE_DIR})
# SQLite, RE2, PCRE2, libuuid and libcrypt are linked from their archives (the same packages
# ship them): every shared library the program names costs its start a mapping and a place in
# the list that each of the loader's symbol lookups walks, libcurl's many included; no library
# loaded later needs these.
find_library(SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
find_library(RE2_ARCHIVE NAMES libre2.a REQUIRED)
find_library(PCRE2_ARCHIVE NAMES libpcre2-8.a REQUIRED)
find_library(UUID_ARCHIVE NAMES libuuid.a REQUIRED)
find_library(LIBCRYPT_ARCHIVE NAMES libcrypt.a REQUIRED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${SQLITE3_ARCHIVE}
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;Threads::Threads;m;${CMAKE_DL_LIBS}")
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${RE2_ARCHIVE};Threads::Threads")
set_target_properties(PkgConfig::PCRE2 PROPERTIES INTERFACE_LINK_LIBRARIES ${PCRE2_ARCHIVE})
set_target_properties(PkgConfig::UUID PROPERTIES INTERFACE_LINK_LIBRARIES ${UUID_ARCHIVE})
set_target_properties(PkgConfig::LIBCRYPT PROPERTIES INTERFACE_LINK_LIBRARIES ${LIBCRYPT_ARCHIVE})
