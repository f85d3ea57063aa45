// Work that runs where it must not wait (a server's I/O thread) says so with a `NoWaitScope`.
// Inside one, a store that would have to wait for another's lock (SQLite's busy wait, a
// contended reader-writer lock) does not: it fails at once and calls `refuseWait()`, and the
// scope's owner, seeing `waitRefused()`, drops what came of the work and does it again where
// waiting is allowed (a worker thread).
//
// Scopes nest on a thread: an inner one reports to the outermost, which alone redoes the
// work.
//
//   NoWaitScope scope;
//   auto rows = db->query(ctx, "SELECT ...");   // "database is locked" at once if it would wait
//   if (scope.waitRefused()) { /* again on a worker */ }
//
// The work inside a scope may be dropped and done again, so it must change nothing but what
// the redo replaces (the request's context, the reply): a store write there (a database
// statement that writes, a document store change, a file a store keeps) is refused with
// `refusedStoreWrite` before anything is written. A handler that writes runs where it may
// wait (a worker thread), never inside a scope.
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace orvane {

class NoWaitScope {
 public:
  NoWaitScope() noexcept;
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

  // True once something inside the scope (on this thread) refused to wait.
  bool waitRefused() const noexcept;
  // True when this is the outermost scope of its thread (the one that redoes the work).
  bool outermost() const noexcept { return outermost_; }

 private:
  bool outermost_;
};

// Lifts the thread's `NoWaitScope`s for a while: code that has already changed something and
// must not be done twice (a quick handler behind a check that reads a store) waits as usual.
class WaitAllowedScope {
 public:
  WaitAllowedScope() noexcept;
  ~WaitAllowedScope();
  WaitAllowedScope(const WaitAllowedScope&) = delete;
  WaitAllowedScope& operator=(const WaitAllowedScope&) = delete;

 private:
  int depth_;
  bool refused_;
};

// True inside a `NoWaitScope` on this thread.
bool waitingForbidden() noexcept;
// Tells the scope that a wait was refused.
void refuseWait() noexcept;
// The refusal of a store write inside a `NoWaitScope` (ask `waitingForbidden()` first): one
// line in the process log naming `what` ("<store>: <the write>"), and the error the write
// fails with, "store write refused: the work may not change anything here".
Error refusedStoreWrite(std::string_view what);
// True inside a scope whose wait was refused on this thread: what the work does from here on
// is dropped and done again (the log leaves out its lines).
bool attemptDropped() noexcept;

}  // namespace orvane
