/*
 * Keeps running children in a list under one mutex; an entry leaves when a poll finds it ended or
 * a caller takes it out to terminate it, and the grace is waited out with the mutex free.
 */
#include "platform/os/process_owner.h"

#include <algorithm>
#include <csignal>

namespace orvane {

ProcessOwner::ProcessOwner(ChildProcess::Clock::duration grace) : grace_(grace) {}

ProcessOwner::~ProcessOwner() { endAll(); }

void ProcessOwner::pruneLocked() {
  std::erase_if(children_, [](const std::shared_ptr<ChildProcess>& c) { return c->poll().has_value(); });
}

Result<std::shared_ptr<ChildProcess>> ProcessOwner::start(ProcessOptions opts, ChildProcess::Streams streams) {
  if (!opts.newSession) opts.newProcessGroup = true;
  auto child = ChildProcess::start(opts, streams);
  if (!child.ok()) return child.error();
  std::shared_ptr<ChildProcess> shared = std::move(*child);
  std::lock_guard lock(mu_);
  pruneLocked();
  children_.push_back(shared);
  return shared;
}

ProcessResult ProcessOwner::end(const std::shared_ptr<ChildProcess>& child) {
  {
    std::lock_guard lock(mu_);
    // Erases nothing if pruning already dropped the child; it is still terminated below.
    std::erase(children_, child);
  }
  return child->terminate(grace_);
}

void ProcessOwner::endAll() {
  std::vector<std::shared_ptr<ChildProcess>> ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(children_);
  }
  for (auto& c : ending) (void)c->signal(SIGTERM);
  auto deadline = ChildProcess::Clock::now() + grace_;
  // One deadline serves all: with a 3 s grace, if the first child takes 2 s, the next gets 1 s;
  // past the deadline the wait is clamped to zero.
  for (auto& c : ending) c->terminate(std::max(deadline - ChildProcess::Clock::now(), ChildProcess::Clock::duration(0)));
}

size_t ProcessOwner::running() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return children_.size();
}

}  // namespace orvane
