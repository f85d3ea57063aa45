/*
 * Keeps a non-blocking inotify descriptor on one folder and drains it at each stamp call, reducing
 * the queued events to a single yes or no. A yes raises the number by one, however many events
 * there were. mu_ is held for the whole drain, so that concurrent callers do not split the events
 * between them.
 */
#include "platform/os/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/text/text.h"

namespace orvane {

namespace {
constexpr uint32_t kChanges = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// IN_IGNORED and IN_UNMOUNT are not in the mask given to inotify_add_watch because the kernel
// sends them unasked.
constexpr uint32_t kLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
}  // namespace

Result<std::unique_ptr<FileChangeWatch>> FileChangeWatch::open(const std::string& dir, std::string prefix) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(text::osError("inotify_init1", "", errno));
  if (::inotify_add_watch(fd, dir.c_str(), kChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    const int err = errno;
    ::close(fd);
    return Error(text::osError("inotify_add_watch", dir, err));
  }
  return std::unique_ptr<FileChangeWatch>(new FileChangeWatch(fd, std::move(prefix)));
}

FileChangeWatch::~FileChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t FileChangeWatch::stamp() {
  std::lock_guard<std::mutex> lk(mu_);
  // lost_ is never reset, so after a loss each call starts as seen and raises the number.
  bool seen = lost_;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing more. Any other failure leaves the watch blind from now on.
      if (n == 0 || errno != EAGAIN) lost_ = seen = true;
      if (seen) ++stamp_;
      return stamp_;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & kLost) {
        lost_ = seen = true;
      } else if (ev->mask & IN_Q_OVERFLOW) {
        seen = true;  // events were dropped: any of them may have been a change
      } else if (ev->len > 0 && std::string_view(ev->name).substr(0, prefix_.size()) == prefix_) {
        seen = true;
      }
    }
  }
}

}  // namespace orvane
