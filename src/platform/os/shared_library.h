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
//   struct Zlib { ZLIB_FUNCTIONS(ORVANE_LIBRARY_MEMBER) };
//   constinit SharedLibrary zlibLibrary{"libz.so.1"};
//   Zlib zlib;  // read-only once bound
//   Error loadZlib() {
//     return zlibLibrary.bind(zlib, [](SharedLibrary& lib, Zlib& table) -> Error {
//       ZLIB_FUNCTIONS(ORVANE_LIBRARY_RESOLVE)
//       return Error();
//     });
//   }
//   ... if (auto err = loadZlib()) return err;  zlib.crc32(0, data, n);
#pragma once

#include <mutex>

#include "platform/core/error.h"

namespace orvane {

class SharedLibrary {
 public:
  constexpr explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const char* soname() const { return soname_; }

  // Sets `fn` to the address of the function `name`; the error names the library and the
  // function when it has none. Only inside `bind`'s resolver.
  template <typename Fn>
  Error resolve(const char* name, Fn& fn) {
    void* address = nullptr;
    if (auto err = lookup(name, address)) return err;
    fn = reinterpret_cast<Fn>(address);
    return Error();
  }

  // Opens the library and runs `resolver(*this, table)` the first time it is called (from
  // any thread; the others wait until it is done); the error of that first call, at every
  // call. Once it succeeded, `table` is complete and is never written again. The library
  // stays loaded for the life of the process.
  template <typename Table, typename Resolver>
  Error bind(Table& table, Resolver resolver) {
    std::call_once(once_, [&] {
      error_ = open();
      if (!error_) error_ = resolver(*this, table);
    });
    return error_;
  }

 private:
  Error open();
  Error lookup(const char* name, void*& address);

  const char* soname_;
  std::once_flag once_;
  Error error_;
  void* handle_ = nullptr;
};

// The member and the binding of one function of a library's table (see above).
#define ORVANE_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define ORVANE_LIBRARY_RESOLVE(name) \
  if (auto err = lib.resolve(#name, table.name)) return err;

}  // namespace orvane
