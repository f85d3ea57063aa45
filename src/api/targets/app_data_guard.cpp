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

// One of the entries of any process (or of one of its threads) that give away what it holds:
// "/proc/<n>/environ", "cmdline", "mem", and "fd" with the links below it.
bool processSecret(const std::string& p) {
  auto n = procNumber(p);
  if (!n) return false;
  std::string rest = p.substr(6 + n->size());  // "" or "/..."
  if (text::startsWith(rest, "/task/")) {
    const std::string tail = rest.substr(6);
    const std::string thread = tail.substr(0, tail.find('/'));
    if (thread.empty() || thread.find_first_not_of("0123456789") != std::string::npos) return false;
    rest = tail.substr(thread.size());
  }
  for (const char* entry : {"/environ", "/cmdline", "/mem"}) {
    if (rest == entry) return true;
  }
  return within(rest, "/fd");
}

// One form of the path: inside the program's own /proc entries, one of the secret entries of
// another process, or one of the program's .env files.
bool privateForm(const std::string& p, const std::vector<std::string>& envFiles) {
  if (processSecret(p)) return true;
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
