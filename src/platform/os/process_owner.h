// The children a component starts for the long run (protocol servers, terminals, a
// development server, browsers), each one job in a process group of its own, and ended
// together where the component ends them.
//
//   ProcessOwner servers;
//   auto child = servers.start({.argv = {"npx", "-y", pkg}}, {.in = true, .out = true});
//   ...
//   servers.end(*child);   // this one: SIGTERM to its group, SIGKILL after the grace
//   servers.endAll();      // every one still kept (the destructor does this too)
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/process.h"

namespace orvane {

class ProcessOwner {
 public:
  explicit ProcessOwner(ChildProcess::Clock::duration grace = std::chrono::seconds(3));
  ~ProcessOwner();  // endAll()
  ProcessOwner(const ProcessOwner&) = delete;
  ProcessOwner& operator=(const ProcessOwner&) = delete;

  // Starts a child in a process group of its own (unless the options ask for a session or
  // `streams` gives a terminal, which bring one) and keeps it until it is ended. Children
  // that have ended by themselves are forgotten here.
  Result<std::shared_ptr<ChildProcess>> start(ProcessOptions opts, ChildProcess::Streams streams);
  // Ends one child (`terminate` with the grace), forgets it and gives its result.
  ProcessResult end(const std::shared_ptr<ChildProcess>& child);
  // Ends every child still kept: all are sent SIGTERM at once; whatever still runs when the
  // grace has passed is killed; all are reaped.
  void endAll();
  // The children kept that still run.
  size_t running();

 private:
  // Forgets the children that have ended (they are reaped then). Called with mu_ held.
  void pruneLocked();

  const ChildProcess::Clock::duration grace_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ChildProcess>> children_;
};

}  // namespace orvane
