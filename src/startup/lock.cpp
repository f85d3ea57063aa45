#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "startup/startup.h"

namespace orvane::startup {

Error lockAppData(const std::string& appDataDir) {
  const std::string path = fs::join(appDataDir, kInstanceLockFile);
  auto fd = fs::lockFile(path);
  if (!fd.ok()) {
    if (!isError(fd.error(), fs::errFileLocked())) {
      return Error("Failed to lock the application data directory: " + fd.error().message(), fd.error());
    }
    std::string holder;
    if (auto pid = fs::readFile(path); pid.ok() && !text::trimSpace(*pid).empty()) {
      holder = " (pid " + text::trimSpace(*pid) + ")";
    }
    return Error("Another Orvane instance is already running with the data folder " + appDataDir + holder,
                 fd.error());
  }
  // The descriptor stays open, and with it the lock, until the process ends. The process id
  // in the file is only for the message of a second instance.
  // Written over the id an earlier run left, and cut only where that was longer (cutting the
  // file to nothing first costs the file system a journal entry at every start).
  const std::string pid = std::to_string(::getpid()) + "\n";
  struct stat st {};
  if (::pwrite(*fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) && ::fstat(*fd, &st) == 0 &&
      st.st_size > static_cast<off_t>(pid.size())) {
    (void)!::ftruncate(*fd, static_cast<off_t>(pid.size()));
  }
  return Error();
}

}  // namespace orvane::startup
