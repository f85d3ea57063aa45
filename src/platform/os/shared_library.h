// A system library that the program loads the first time one of its functions is needed,
// rather than at every start: the client libraries of the database targets, the archive
// library of backups and the outgoing HTTP library. Each is opened by its soname with the
// dynamic loader's usual search, once; a library that is missing (or lacks a function) gives
// an error that names it, and every later use gives the same error.
//
// A caller lists the functions it uses once, as a table of pointers, and binds them before
// its first call:
//
//   #define ZLIB_FUNCTIONS(X) X(crc32) X(adler32)
//   ORVANE_LIBRARY_TABLE(Zlib, ZLIB_FUNCTIONS);
//   constinit SharedLibrary zlibLibrary{"libz.so.1"};
//   Zlib zlib;  // read-only once bound
//   Error loadZlib() { return zlibLibrary.bind(zlib); }
//   ... if (auto err = loadZlib()) return err;  zlib.crc32(0, data, n);
#pragma once

#include <mutex>
#include <optional>

#include "platform/core/error.h"

namespace orvane {

class SharedLibrary {
 public:
  constexpr explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const char* soname() const { return soname_; }

  // Sets `fn` to the address of the function `name`; the error names the library and the
  // function when it has none. Only inside a table's `resolve`.
  template <typename Fn>
  Error resolve(const char* name, Fn& fn) {
    void* address = nullptr;
    if (auto err = lookup(name, address)) return err;
    fn = reinterpret_cast<Fn>(address);
    return Error();
  }

  // Opens the library, has `table` resolve its functions (`Error Table::resolve(SharedLibrary&)`)
  // and runs `setup(table)` (the library's own set-up, when it needs one) the first time it is
  // called, from any thread (the others wait until it is done); gives the error of that first
  // call at every call. Once it succeeded, `table` is complete and is never written again.
  // The library stays loaded for the life of the process.
  template <typename Table, typename Setup>
  Error bind(Table& table, Setup setup) {
    std::optional<SetUpHold> hold;  // let go once the others may go on
    std::call_once(once_, [&] {
      hold.emplace();
      error_ = open();
      if (!error_) error_ = table.resolve(*this);
      if (!error_) error_ = setup(table);
    });
    return error_;
  }
  template <typename Table>
  Error bind(Table& table) {
    return bind(table, [](Table&) { return Error(); });
  }

 private:
  // Timers made while a library is loaded and set up start their threads once that is done,
  // rather than wait for the loader (a new thread's storage is made under the loader's lock);
  // they are made once the callers waiting for the library have been let go.
  struct SetUpHold {
    SetUpHold();
    ~SetUpHold();
    SetUpHold(const SetUpHold&) = delete;
    SetUpHold& operator=(const SetUpHold&) = delete;
  };

  Error open();
  Error lookup(const char* name, void*& address);

  const char* soname_;
  std::once_flag once_;
  Error error_;
  void* handle_ = nullptr;
};

// A table of the functions that FUNCTIONS lists (`X(name) X(name) ...`): a pointer member of
// each function's own type, and the `resolve` that `SharedLibrary::bind` calls.
#define ORVANE_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define ORVANE_LIBRARY_RESOLVE(name) \
  if (auto err = lib.resolve(#name, name)) return err;
#define ORVANE_LIBRARY_TABLE(Type, FUNCTIONS)       \
  struct Type {                                     \
    FUNCTIONS(ORVANE_LIBRARY_MEMBER)                \
    ::orvane::Error resolve(::orvane::SharedLibrary& lib) { \
      FUNCTIONS(ORVANE_LIBRARY_RESOLVE)             \
      return ::orvane::Error();                     \
    }                                               \
  }

}  // namespace orvane
