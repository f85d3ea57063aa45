#include "platform/os/shared_library.h"

#include <dlfcn.h>

#include <string>

#include "platform/core/timer.h"

namespace orvane {

namespace {

std::string loaderError() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

SharedLibrary::SetUpHold::SetUpHold() { Timer::holdThreads(); }
SharedLibrary::SetUpHold::~SetUpHold() { Timer::releaseThreads(); }

Error SharedLibrary::open() {
  // Global, so that what the library loads in turn (the client library's authentication
  // plug-ins) finds its symbols. Lazy, as the program's own libraries are bound: a function
  // of a library that was not built to bind all at once (a good part of the client library's
  // thirty) is looked up at its first call, so the load skips the lookups of all it never
  // calls, some 15 % of the client library's load, which a start waits for.
  handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_GLOBAL);
  if (!handle_) return Error(std::string("cannot load ") + soname_ + ": " + loaderError());
  return Error();
}

Error SharedLibrary::lookup(const char* name, void*& address) {
  ::dlerror();
  address = ::dlsym(handle_, name);
  // The loader's text names the library and the function.
  if (!address) return Error(std::string("cannot load ") + soname_ + ": " + loaderError());
  return Error();
}

}  // namespace orvane
