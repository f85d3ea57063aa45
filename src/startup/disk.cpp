#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/os/fs.h"
#include "startup/startup.h"

namespace orvane::startup {

namespace {

// Below this much room a store's first writes (journals, seeds) cannot be made.
constexpr unsigned long long kFullBelowBytes = 1024 * 1024;

}  // namespace

std::string diskFullNote(const std::string& path) {
  // The folder may not exist yet: its nearest existing parent is on the same disk.
  std::string dir = path;
  struct statvfs st {};
  while (::statvfs(dir.c_str(), &st) != 0) {
    if (dir.empty() || dir == "/" || dir == ".") return "";
    dir = fs::dirName(dir);
  }
  // The superuser may also use the blocks kept back for it.
  const unsigned long long blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
  const unsigned long long freeBytes = blocks * st.f_frsize;
  if (freeBytes >= kFullBelowBytes) return "";
  return "; the disk holding " + path + " is full (" + std::to_string(freeBytes) + " bytes free)";
}

}  // namespace orvane::startup
