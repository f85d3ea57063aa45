/*
 * Tells whether a path lies inside the application-data folder by comparing its cleaned text and
 * its link-resolved form with the same two forms of the folder. realForm walks the path element by
 * element and follows links itself, so it also handles paths whose end does not exist yet.
 * Separately, a list of loaded .env files is kept for the life of the process behind a mutex.
 */
#include "utils/appdata_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <mutex>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata.h"

namespace orvane::utils {

bool within(const std::string& path, const std::string& dir) {
  // The root already ends in a slash; adding another would give "//", which "/etc" does not start
  // with.
  if (dir == "/") return text::startsWith(path, "/");
  // The added slash keeps "/a/bc" from counting as inside "/a/b".
  return path == dir || text::startsWith(path, dir + "/");
}

std::optional<std::string> absoluteForm(const std::string& path) {
  if (text::startsWith(path, "/")) return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
  return fs::join(cwd, path);
}

std::optional<std::string> realForm(const std::string& path) {
  const auto absolute = absoluteForm(path);
  if (!absolute) return std::nullopt;
  const std::string& start = *absolute;
  // Holds the elements still to walk. The parts of a link's target go in at the front, so they are
  // resolved before whatever followed the link.
  std::deque<std::string> rest;
  for (auto& part : text::split(start, "/")) rest.push_back(std::move(part));
  std::string resolved = "/";
  bool missing = false;
  int hops = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = fs::dirName(resolved);
      continue;
    }
    const std::string next = fs::join(resolved, part);
    struct stat st {};
    if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
    if (!missing && S_ISLNK(st.st_mode)) {
      // The forty-first link ends the walk, so a link that points to itself gives nothing instead
      // of looping forever.
      if (++hops > 40) return std::nullopt;
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0) return std::nullopt;
      // readlink writes no ending zero, so the length must come from its return value.
      const std::string target(buf, static_cast<size_t>(n));
      auto parts = text::split(target, "/");
      rest.insert(rest.begin(), parts.begin(), parts.end());
      // An absolute target starts again from the root. A relative one goes on from the folder
      // holding the link, which resolved still names: "/a/l" pointing to "../b" leads to "/b".
      if (text::startsWith(target, "/")) resolved.assign(1, '/');
      continue;
    }
    resolved = next;
  }
  return resolved;
}

std::vector<std::string> appDataForms() {
  auto dir = GetAppDataDir();
  if (!dir.ok()) return {};
  std::vector<std::string> forms{fs::cleanPath(*dir)};
  if (auto real = realForm(forms[0]); real && *real != forms[0]) forms.push_back(*real);
  return forms;
}

bool insideAppData(const std::string& path) {
  const auto absolute = absoluteForm(path);
  if (!absolute) return true;
  const std::string lexical = fs::cleanPath(*absolute);
  // Links are followed on the path as written: "link/.." leaves the link's target, not the
  // folder the link lies in.
  const auto real = realForm(*absolute);
  if (!real) return true;
  for (const auto& app : appDataForms()) {
    if (within(lexical, app) || within(*real, app)) return true;
  }
  return false;
}

namespace {

std::mutex& envFilesLock() {
  // Allocated once and never deleted, like the list below, so both stay usable while static
  // objects are destroyed at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::vector<std::string>& envFiles() {
  static auto* files = new std::vector<std::string>();
  return *files;
}

}  // namespace

void noteLoadedEnvFile(const std::string& path) {
  const auto given = absoluteForm(path);
  if (!given) return;
  const std::string absolute = fs::cleanPath(*given);
  std::lock_guard lk(envFilesLock());
  auto& files = envFiles();
  files.push_back(absolute);
  if (auto real = realForm(absolute); real && *real != absolute) files.push_back(*real);
}

std::vector<std::string> loadedEnvFiles() {
  // The list is copied while the lock is held, so the caller's copy is unaffected by later
  // additions.
  std::lock_guard lk(envFilesLock());
  return envFiles();
}

}  // namespace orvane::utils
