/*
 * File and path helpers over POSIX calls. writeFile, writeFileAtomic, moveIntoPlace and removeAll
 * ask waitingForbidden before they touch the disk and return a refusal if it says so. Atomic
 * replacement writes a temporary file in the target's own folder, renames it over the target and,
 * when asked, syncs file and folder. join, cleanPath, dirName and baseName work on the text alone
 * and never look at the disk.
 */
#include "platform/os/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/id.h"
#include "platform/core/no_wait.h"
#include "platform/text/text.h"

namespace orvane::fs {

namespace {

// The default argument reads errno at the moment of the call, so no other system call may come
// between the failure and this one.
Error osErr(std::string_view op, std::string_view path, int errnum = errno) {
  return Error(text::osError(op, path, errnum));
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osErr("write", path);
    }
    // write may take only part of the data; the next turn goes on from here.
    done += static_cast<size_t>(n);
  }
  return {};
}

Error removeTree(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so that a symbolic link is itself unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return osErr("lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osErr("unlinkat", path);
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return osErr("open", path);
  // The names are collected and the folder closed before descending, so the recursion does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  Error first;
  for (const auto& n : names) {
    Error err = removeTree(path + "/" + n);
    // A failure does not end the loop: the other entries are still removed, and the first error is
    // the one returned.
    if (err && !first) first = err;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    if (!first) first = osErr("unlinkat", path);
  }
  return first;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return osErr("open", path);
  std::string out;
  struct stat st {};
  // The size is only a hint for reserve. Reading goes on to the end of the file, so files that
  // report size 0, as many in /proc do, are still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = osErr("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error syncPath(const std::string& path) {
  const int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return osErr("open", path);
  Error err;
  if (::fsync(fd) != 0) err = osErr("sync", path);
  ::close(fd);
  return err;
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  if (waitingForbidden()) return refusedStoreWrite("write " + path);
  const int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return osErr("open", path);
  Error err = writeAll(fd, data, path);
  // close can report a delayed write failure, so its result counts unless an earlier error is
  // already held.
  if (::close(fd) != 0 && !err) err = osErr("close", path);
  return err;
}

// Someone opening the path finds either the old content or the new, because rename swaps the name
// in one step. With sync, the data is flushed before the rename, so that the new name does not
// reach the disk ahead of its content. On a failure after the open, the temporary file is unlinked
// and the old target stays.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  if (waitingForbidden()) return refusedStoreWrite("write " + path);
  static std::atomic<uint64_t> counter{0};
  const std::string dir = dirName(path);
  // For "/a/b.txt" this gives "/a/.b.txt.tmp-812-0-" and random hex digits, with 812 as the
  // process id. Staying in the same folder lets rename work, as it cannot cross file systems; the
  // counter separates calls within one process.
  const std::string tmp = join(dir, "." + baseName(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter.fetch_add(1)) + "-" + id::randomHex(4));
  const int fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return osErr("open", tmp);
  Error err = writeAll(fd, data, tmp);
  if (!err && sync && ::fsync(fd) != 0) err = osErr("sync", tmp);
  if (::close(fd) != 0 && !err) err = osErr("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error("rename " + tmp + " " + path + ": " + text::errnoText(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (sync) (void)syncPath(dir);  // the new name itself
  return {};
}

// Both paths must lie on one file system, or rename fails. The result of the folder's sync is
// ignored because the move has already happened by then.
Error moveIntoPlace(const std::string& from, const std::string& to) {
  if (waitingForbidden()) return refusedStoreWrite("rename " + from);
  if (auto err = syncPath(from)) return err;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from + " " + to + ": " + text::errnoText(errno));
  }
  (void)syncPath(dirName(to));
  return {};
}

// Recurses up to the nearest existing folder and creates the missing ones on the way back. With
// only "a" present, "a/b/c" first makes "a/b", then "a/b/c".
Error makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osErr("mkdir", path, ENOTDIR);
  }
  // Parents first.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirs(p.substr(0, slash), mode)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osErr("mkdir", path, e);
  }
  return {};
}

Error removeAll(const std::string& path) {
  if (path.empty()) return {};
  if (waitingForbidden()) return refusedStoreWrite("remove " + path);
  return removeTree(path);
}

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return osErr("open", path);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // Leaves exactly one slash at the seam: "a//" and "/b" give "a/b". For a = "/", ae falls to 0
  // and "b" becomes "/b".
  size_t ae = a.size();
  while (ae > 0 && a[ae - 1] == '/') --ae;
  size_t bs = 0;
  while (bs < b.size() && b[bs] == '/') ++bs;
  std::string out(a.substr(0, ae));
  out += '/';
  out += b.substr(bs);
  return out;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return osErr("readlink", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

// Symbolic links are not resolved. Empty and "." parts vanish, and ".." removes the part before
// it: "/a/./b/../c" gives "/a/c". With nothing left to remove, ".." is dropped from a rooted path
// and kept in a relative one: "/../a" gives "/a", while "../../a" stays as it is.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not "."; a trailing slash counts as a separator,
  // so "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> makeTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Error("mkdirtemp " + std::string(prefix) + ": pattern contains path separator");
  }
  const char* env = std::getenv("TMPDIR");
  std::string base = (env && *env) ? env : "/tmp";
  std::string tmpl = join(base, std::string(prefix) + "XXXXXX");
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return osErr("mkdirtemp", tmpl);
  return std::string(buf.data());
}

bool isSafeIdentifier(std::string_view id) {
  // "." and ".." would pass the character test below, so they are refused by name.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

Result<std::string> joinIdentifier(std::string_view dir, std::string_view id) {
  if (isSafeIdentifier(id)) return join(dir, id);
  std::string why = "only letters, digits, '_', '.' and '-' are allowed";
  if (id.empty()) {
    why = "it is empty";
  } else if (id.size() > 128) {
    why = "longer than 128 characters";
  } else if (id == "." || id == "..") {
    why = "\".\" and \"..\" are not allowed";
  }
  return Error("invalid identifier: " + why);
}

const Error& errFileLocked() {
  static const Error e = Error::sentinel(text::errnoText(EWOULDBLOCK));
  return e;
}

// On success the caller owns the descriptor and must keep it open for as long as it needs the
// lock. LOCK_NB makes a lock held elsewhere fail at once, with an error built on errFileLocked.
Result<int> lockFile(const std::string& path) {
  const int fd = openRetry(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return osErr("open", path);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error("flock " + path + ": " + errFileLocked().message(), errFileLocked());
    return osErr("flock", path, e);
  }
}

}  // namespace orvane::fs
