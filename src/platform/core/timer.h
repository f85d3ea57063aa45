// One thread that runs repeating jobs at fixed intervals, and one-shot jobs after a delay,
// until they are cancelled or the timer is stopped.
//
//   Timer timer;
//   auto job = timer.every(5min, [] { sweep(); });  // first run one interval from now
//   timer.after(2s, [] { finish(); });              // runs once, two seconds from now
//   timer.cancel(job);                              // waits for a run under way
//   timer.stop();                                   // cancels everything, ends the thread
//
// The thread starts with the first job and ends with `stop` (or destruction): no thread is
// left behind; while a library loads and is set up (see `holdThreads`) it starts once that is
// done, and the call that schedules goes on meanwhile. Jobs run one at a time on that thread, so
// a job must not wait for another job of the same timer. A run that comes late is not
// repeated to catch up: the next run is one interval after the late one was due, or one
// interval from now when that has passed as well. A timer may name its thread (at most 15
// bytes, as /proc shows it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using JobId = uint64_t;

  explicit Timer(std::string threadName = "timer") : threadName_(std::move(threadName)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` every `interval` (at least one nanosecond); 0 once the timer has stopped.
  JobId every(Clock::duration interval, std::function<void()> fn);
  // Runs `fn` once, `delay` from now (at once for a delay of zero or less); 0 once the
  // timer has stopped. The job is gone from the queue when it starts to run.
  JobId after(Clock::duration delay, std::function<void()> fn);
  // After it returns the job does not run again; a run under way on another thread is
  // waited for (from inside a job it only ends the repetition). Unknown ids do nothing.
  void cancel(JobId id);
  // Cancels every job and ends the thread; later calls do nothing.
  void stop();
  // The number of jobs scheduled.
  size_t jobs() const;
  // True while the timer's thread exists.
  bool running() const;

  // While the loader maps a library, a new thread waits until it is done (the C library
  // makes a thread's storage under the loader's lock). Between these two calls (counted, from
  // any thread) the timers that need a thread start it at the last release instead.
  static void holdThreads();
  static void releaseThreads();

 private:
  struct Job {
    Clock::duration interval;
    Clock::time_point due;
    std::function<void()> fn;
    bool once = false;
  };
  JobId schedule(Job job);
  // Starts the thread, or has the last `releaseThreads` start it.
  void startThread();
  // Makes the thread unless the timer stopped or has it; the caller holds mu_.
  void makeThreadLocked();
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<JobId, Job> jobs_;
  JobId nextId_ = 1;
  JobId runningJob_ = 0;
  bool stopped_ = false;
  bool starting_ = false;  // the thread is asked for and not made yet
  std::string threadName_;
  std::thread thread_;
};

}  // namespace orvane
