// What targets may never reach: the application-data folder (the guard of
// utils/appdata_guard.h), and for file access also the program's own /proc entries, the
// entries of other processes that hold their secrets, and the .env files it loaded (which
// hold every secret of its environment).
#pragma once

#include <string>

#include "utils/appdata_guard.h"

namespace orvane::api::targets {

using utils::absoluteForm;
using utils::appDataForms;
using utils::insideAppData;
using utils::realForm;
using utils::within;

// True when `path` (as text, cleaned and made absolute, or as the file system resolves it)
// is one of the program's own /proc entries ("/proc/self", "/proc/thread-self",
// "/proc/<its pid>", "/proc/<pid>/task/<one of its threads>" and what lies below them), an
// entry of any process that gives away its secrets ("/proc/<pid>/environ", "cmdline", "mem",
// "fd" and its links, also under "task/<tid>"), or a .env file the program loaded at start.
// A path that cannot be resolved counts as denied.
bool privateToProgram(const std::string& path);

}  // namespace orvane::api::targets
