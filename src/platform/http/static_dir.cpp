#include "platform/http/static_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/core/time.h"
#include "platform/http/file_server.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace {

Error openFailure(const std::string& path, int errnum) {
  Error text(text::osError("open", path, errnum));
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return Error(text.message(), fileNotFound());
    case EACCES:
    case EPERM:
      return Error(text.message(), fileForbidden());
    default:
      return text;
  }
}

// The resolved path of an open descriptor ("" when it cannot be told).
std::string realPathOf(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool inside(const std::string& path, const std::string& root) {
  if (path.empty() || path.front() != '/') return false;
  return path == root || root == "/" || text::startsWith(path, root + "/");
}

class DiskFile : public OpenedFile {
 public:
  DiskFile(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  ~DiskFile() override { ::close(fd_); }
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  bool isDir() const override { return S_ISDIR(st_.st_mode); }
  int64_t size() const override { return static_cast<int64_t>(st_.st_size); }
  Time modTime() const override { return Time::fromUnix(st_.st_mtim.tv_sec, static_cast<int32_t>(st_.st_mtim.tv_nsec)); }

  Result<std::string> read(int64_t offset, int64_t length) const override {
    std::string out(static_cast<size_t>(length), '\0');
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(text::osError("read", path_, errno));
      if (n == 0) return Error("read " + path_ + ": unexpected EOF");  // the file shrank meanwhile
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  struct stat st_;
  std::string path_;
};

class DiskTree : public FileTree {
 public:
  // `realRoot` is the folder's resolved path, or "" when it could not be resolved (then
  // `rootError` is what every look-up answers).
  DiskTree(std::string realRoot, Error rootError) : realRoot_(std::move(realRoot)), rootError_(std::move(rootError)) {}

  Result<std::unique_ptr<OpenedFile>> open(std::string_view name) const override {
    if (realRoot_.empty()) return rootError_;
    const std::string path = name == "." ? realRoot_ : fs::join(realRoot_, name);
    if (name.find('\0') != std::string_view::npos) return openFailure(path, ENOENT);
    // Non-blocking, so that a pipe without a writer cannot hold the request; regular files
    // read the same either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return openFailure(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      ::close(fd);
      return openFailure(path, ENOENT);
    }
    // What was opened, wherever links led, must lie inside the folder.
    std::string real = realPathOf(fd);
    if (real.empty()) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved) {
        real = resolved;
        std::free(resolved);
      }
    }
    if (!inside(real, realRoot_)) {
      ::close(fd);
      return openFailure(path, ENOENT);
    }
    return std::unique_ptr<OpenedFile>(new DiskFile(fd, st, path));
  }

 private:
  std::string realRoot_;
  Error rootError_;
};

}  // namespace

Handler staticDirHandler(std::string root) {
  return [root = std::move(root)](ServerRequest& req) {
    // Looked up at each request: the folder may come and go while the program runs.
    std::string realRoot;
    Error rootError;
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
      realRoot = resolved;
      std::free(resolved);
      if (!fs::isDir(realRoot)) {
        realRoot.clear();
        rootError = openFailure(root, ENOTDIR);
      }
    } else {
      rootError = openFailure(root, errno);
    }
    return serveFileTree(DiskTree(realRoot, rootError), req);
  };
}

}  // namespace orvane::http
