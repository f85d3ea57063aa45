// Who holds which terminal, and which agent session each was opened through. A terminal
// opened for a signed-in user belongs to that user: every later operation on it by someone
// else finds no such terminal, and a user holds at most `kMaxPerOwner` at once. The
// terminals of a session end with its binding (`takeSession`).
//
// The owner travels in the caller's context (`withTerminalOwner`); a terminal opened by a
// call whose context names no owner (the runtime's own HTTP API, the embedding code) is
// kept with its session but neither checked nor counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane::zelvix {

Context withTerminalOwner(const Context& ctx, int64_t owner);
std::optional<int64_t> terminalOwnerFrom(const Context& ctx);

class TerminalOwners {
 public:
  static constexpr size_t kMaxPerOwner = 32;

  // Holds a place for one more terminal of `owner` (call `add` or `release` after):
  // "terminal limit reached: a user holds at most 32 terminals" when none is left.
  Error reserve(int64_t owner);
  void release(int64_t owner);
  // Turns a reserved place into the terminal `terminalId` of the agent session `sessionId`;
  // without an owner, only notes the terminal with its session.
  void add(const std::string& sessionId, const std::string& terminalId, std::optional<int64_t> owner);
  // True when the terminal is `owner`'s.
  bool owns(const std::string& sessionId, const std::string& terminalId, int64_t owner);
  // The terminal is closed: its place is free again.
  void remove(const std::string& sessionId, const std::string& terminalId);
  // Forgets every terminal of the session, freeing their places; their ids, for the caller
  // to close.
  std::vector<std::string> takeSession(const std::string& sessionId);
  // Terminals (and reserved places) `owner` holds.
  size_t held(int64_t owner);

 private:
  using Key = std::pair<std::string, std::string>;  // session id, terminal id
  std::mutex mu_;
  std::map<Key, std::optional<int64_t>> owners_;
  std::map<int64_t, size_t> counts_;
};

}  // namespace orvane::zelvix
