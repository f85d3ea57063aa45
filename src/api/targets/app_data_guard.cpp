#include "api/targets/app_data_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

// The number of "/proc/<n>" that `path` starts with, if any.
std::optional<std::string> procNumber(const std::string& path) {
  if (!text::startsWith(path, "/proc/")) return std::nullopt;
  const std::string rest = path.substr(6);
  const std::string first = rest.substr(0, rest.find('/'));
  if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return first;
}

// One form of the path: inside the program's own /proc entries, or one of its .env files.
bool privateForm(const std::string& p, const std::vector<std::string>& envFiles) {
  for (const char* own : {"/proc/self", "/proc/thread-self"}) {
    if (within(p, own)) return true;
  }
  if (auto n = procNumber(p)) {
    // The process itself, and each of its threads, which /proc also shows at the top level.
    if (*n == std::to_string(::getpid())) return true;
    struct stat st {};
    if (::stat(("/proc/self/task/" + *n).c_str(), &st) == 0) return true;
  }
  for (const auto& file : envFiles) {
    if (p == file) return true;
  }
  return false;
}

}  // namespace

bool privateToProgram(const std::string& path) {
  const auto given = utils::absoluteForm(path);
  if (!given) return true;
  const std::string& absolute = *given;
  const auto envFiles = utils::loadedEnvFiles();
  const std::string lexical = fs::cleanPath(absolute);
  if (privateForm(lexical, envFiles)) return true;
  // Every step of the way as the file system resolves it: a link such as /dev/fd that leads
  // through the program's /proc entries counts even where the rest leads out again.
  std::string prefix;
  for (const auto& part : text::split(absolute, "/")) {
    if (part.empty()) continue;
    prefix += "/" + part;
    const auto real = realForm(prefix);
    if (!real) return true;
    if (privateForm(*real, envFiles)) return true;
  }
  return false;
}

}  // namespace orvane::api::targets
