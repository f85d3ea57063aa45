/*
 * Wakes a thread blocked in poll from other threads and from signal handlers, by turning each
 * event into a readable descriptor. NotifyQueue pairs a mutex-guarded flag with an eventfd.
 * SignalQueue reads a pipe whose write end sits in one process-wide atomic, since a handler is
 * given no pointer to its queue. waitFor tries both queues before it polls, so a value that came
 * earlier is not slept on.
 */
#include "platform/os/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/text/text.h"

namespace orvane {

namespace {

std::atomic<int> gSignalWriteFd{-1};

void onSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);  // a full pipe drops the value: one is enough
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

NotifyQueue::NotifyQueue() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

NotifyQueue::~NotifyQueue() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifyQueue::trySend() {
  std::lock_guard lock(mu_);
  if (full_) return false;
  full_ = true;
  uint64_t one = 1;
  // Raises the counter from 0 to 1, which makes the descriptor readable; flag and counter change
  // under one lock and so agree.
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  return true;
}

bool NotifyQueue::tryReceive() {
  std::lock_guard lock(mu_);
  if (!full_) return false;
  full_ = false;
  uint64_t value = 0;
  // Reading sets the counter back to 0, so poll stops reporting it.
  ssize_t ignored = ::read(fd_, &value, sizeof value);
  (void)ignored;
  return true;
}

Result<std::unique_ptr<SignalQueue>> SignalQueue::notify(std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error(text::osError("pipe", "", errno));
  }
  int expected = -1;
  // Only a change from -1 succeeds, so a second call drops its own pipe and leaves the first queue
  // working.
  if (!gSignalWriteFd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error("signal queue already registered");
  }
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  q->readFd_ = fds[0];
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return Error(text::osError("sigaction", "", errno));  // q's destructor undoes the rest
    }
    // Listed once its handler is in, so the destructor resets just the signals changed here.
    q->signals_.push_back(sig);
  }
  return q;
}

SignalQueue::~SignalQueue() {
  for (int sig : signals_) ::signal(sig, SIG_DFL);
  int fd = gSignalWriteFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (readFd_ >= 0) ::close(readFd_);
}

std::optional<int> SignalQueue::tryReceive() {
  unsigned char b = 0;
  if (::read(readFd_, &b, 1) == 1) return static_cast<int>(b);
  return std::nullopt;
}

void ignoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}


WaitResult waitFor(NotifyQueue& queue, SignalQueue& signals, int* signal) {
  for (;;) {
    // Signals are tried first and so win when both queues hold a value.
    if (auto sig = signals.tryReceive()) {
      if (signal) *signal = *sig;
      return WaitResult::Signal;
    }
    if (queue.tryReceive()) return WaitResult::Queue;
    struct pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {queue.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) {
      // Should not happen; avoid a busy loop if it does.
      ::usleep(10000);
    }
  }
}

}  // namespace orvane
