// Children that run on their own and are not waited for by whoever started them (a program
// launched for an agent, the desktop's URL opener, a development server). A component that
// starts such children owns a reaper: it reaps each child once it has ended and tells the
// component, when asked, on the reaper's own thread (a platform timer that looks every
// `every`). No child is ever signalled; at `stop` the ones still running are let go.
//
//   ChildReaper reaper{"app-reaper"};
//   reaper.watch(std::move(child), [](const ProcessResult& r) { log(r.statusText()); });
//   reaper.stop();  // ends the thread; children still running run on, unwatched
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/timer.h"
#include "platform/os/process.h"

namespace orvane {

class ChildReaper {
 public:
  using OnEnd = std::function<void(const ProcessResult&)>;

  explicit ChildReaper(std::string threadName = "child-reaper",
                       Timer::Clock::duration every = std::chrono::milliseconds(100));
  ~ChildReaper();  // stop()
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Keeps the child until it ends, then reaps it and runs `onEnd` with its result (on the
  // reaper's thread; it may watch further children). Once stopped, the child is let go at once.
  void watch(std::unique_ptr<ChildProcess> child, OnEnd onEnd = {});
  // Ends the watching and the reaper's thread (waiting for an `onEnd` under way); children
  // still running are let go: they run on, never signalled and no longer waited for.
  void stop();
  // The children watched that have not been seen to end.
  size_t watching() const;

 private:
  struct Watched {
    std::unique_ptr<ChildProcess> child;
    OnEnd onEnd;
  };
  void sweep();

  const Timer::Clock::duration every_;
  mutable std::mutex mu_;
  std::vector<Watched> children_;
  Timer::JobId job_ = 0;  // the sweep, while some child is watched
  bool stopped_ = false;
  Timer timer_;  // last: stopped first, before the rest goes
};

}  // namespace orvane
