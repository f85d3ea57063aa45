// Cancellation, deadlines and request-scoped values, passed down call chains.
//
// A `Context` is a cheap handle (shared state). `background()` never ends; `withCancel`,
// `withTimeout` and `withDeadline` derive children that end when their parent ends, when
// cancelled, or at their deadline. `err()` is empty while the context runs and then
// `contextCanceled()` or `deadlineExceeded()` (texts "context canceled" and
// "context deadline exceeded"), which callers test with `isError`.
//
// Blocking work honours a context by waiting through `sleepFor` / `waitUntilDone`, or by
// registering a callback with `onDone` (e.g. to abort a transfer or kill a child).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/error.h"

namespace orvane {

const Error& contextCanceled();   // "context canceled"
const Error& deadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends (the default-constructed one is the same).
  Context();
  static Context background() { return Context(); }

  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);
  // A child that carries `value` under `key`; lookups fall back to the parent.
  static Context withValue(const Context& parent, std::string key, std::any value);

  // Empty while running; then the reason it ended.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (nullopt: no deadline; zero when past).
  std::optional<Clock::duration> remaining() const;
  // The value under `key` here or in a parent; empty `std::any` when none.
  std::any value(const std::string& key) const;

  // Sleeps for `d` or until the context ends; returns `err()` (empty when the full time passed).
  Error sleepFor(Clock::duration d) const;
  // Blocks until the context ends (returns at once for background: never call it there).
  void waitUntilDone() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // `fn` runs on the thread that ends the context (the canceller, or the shared deadline
  // thread), so it must be quick and must not wait for other threads. The returned handle
  // unregisters `fn` on destruction: after that `fn` has either not run and never will, or
  // has returned (a destructor on another thread waits for a call under way to finish).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    struct Impl;  // defined in context.cpp

   private:
    friend class Context;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;  // shared state, defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane
