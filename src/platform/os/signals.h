// Hand-overs to a waiting main thread: a queue of empty values with room for one, and
// delivery of process signals to a queue.
//
// `NotifyQueue` lets any thread put one value without waiting (`trySend` is false when the
// slot is already full). `SignalQueue::notify` installs handlers for the given signals, so
// that from then on they no longer end the process but are queued; until it is called the
// signals keep their default action. Whichever thread a signal lands on, the handler only
// writes to a pipe (async-signal-safe). `waitFor` blocks until a queue holds a value.
//
//   NotifyQueue shutdown;                 // lent to whoever may ask for a shutdown
//   auto signals = SignalQueue::notify({SIGINT, SIGTERM});
//   switch (waitFor(shutdown, **signals)) { ... }
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/error.h"

namespace orvane {

class NotifyQueue {
 public:
  NotifyQueue();
  ~NotifyQueue();
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  // Puts one value without waiting; false when the slot is already full.
  bool trySend();
  // Takes the value when there is one.
  bool tryReceive();
  // A descriptor that is readable while a value waits (for poll).
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  bool full_ = false;
  int fd_ = -1;  // eventfd
};

class SignalQueue {
 public:
  // Registers the signals (at most one SignalQueue exists at a time).
  static Result<std::unique_ptr<SignalQueue>> notify(std::initializer_list<int> signals);
  ~SignalQueue();  // restores the default action
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The oldest signal not yet taken, if any.
  std::optional<int> tryReceive();
  int fd() const { return readFd_; }

 private:
  SignalQueue() = default;
  std::vector<int> signals_;
  int readFd_ = -1;
};

// Makes writing to a pipe or socket whose reader is gone an error (EPIPE) instead of the
// end of the process: called once at the top of `main`, before any thread starts.
void ignoreBrokenPipes();

enum class WaitResult { Queue, Signal };

// Blocks until the queue or the signal queue holds a value (when both do, either may be
// reported) and takes that value. `signal` receives the signal number.
WaitResult waitFor(NotifyQueue& queue, SignalQueue& signals, int* signal = nullptr);

}  // namespace orvane
