/*
 * Two thread-local values, the nesting depth and whether a wait was refused, carry everything: the
 * scopes set and restore them, and the free functions read them, so a thread sees only its own
 * scopes.
 */
#include "platform/core/no_wait.h"

#include "platform/core/log.h"

namespace orvane {

namespace {
thread_local int tDepth = 0;
thread_local bool tRefused = false;
}  // namespace

NoWaitScope::NoWaitScope() noexcept : outermost_(tDepth == 0) {
  if (outermost_) tRefused = false;
  ++tDepth;
}

NoWaitScope::~NoWaitScope() {
  --tDepth;
  if (outermost_) tRefused = false;
}

bool NoWaitScope::waitRefused() const noexcept { return tRefused; }

// With the depth at zero refuseWait() notes nothing; the destructor puts back both saved values.
WaitAllowedScope::WaitAllowedScope() noexcept : depth_(tDepth), refused_(tRefused) { tDepth = 0; }

WaitAllowedScope::~WaitAllowedScope() {
  tDepth = depth_;
  tRefused = refused_;
}

bool waitingForbidden() noexcept { return tDepth > 0; }

bool attemptDropped() noexcept { return tDepth > 0 && tRefused; }

Error refusedStoreWrite(std::string_view what) {
  log::logf("Store write refused where the work only reads: {}", what);
  return Error("store write refused: the work may not change anything here");
}

void refuseWait() noexcept {
  if (tDepth > 0) tRefused = true;
}

}  // namespace orvane
