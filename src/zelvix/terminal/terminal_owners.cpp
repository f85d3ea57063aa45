/*
 * Keeps two tables under one mutex: the number of places each user holds, and the user behind each
 * session and terminal pair. Opening goes through `reserve`, then `add` on success or `release` on
 * failure; `add` itself counts nothing. `remove` and `takeSession` drop entries from the second
 * table, then give the places back through `release`.
 */
#include "zelvix/terminal/terminal_owners.h"

#include <any>

namespace orvane::zelvix {

namespace {
const std::string kOwnerKey = "zelvix.terminalOwner";
}  // namespace

Context withTerminalOwner(const Context& ctx, int64_t owner) { return Context::withValue(ctx, kOwnerKey, owner); }

std::optional<int64_t> terminalOwnerFrom(const Context& ctx) {
  std::any v = ctx.value(kOwnerKey);
  // The pointer form of any_cast gives null for a missing or differently typed value instead of
  // throwing.
  if (auto* owner = std::any_cast<int64_t>(&v)) return *owner;
  return std::nullopt;
}

Error TerminalOwners::reserve(int64_t owner) {
  std::lock_guard lock(mu_);
  size_t& n = counts_[owner];
  // With 31 held, this call takes the 32nd place and the next is refused.
  if (n >= kMaxPerOwner) {
    return Error("terminal limit reached: a user holds at most " + std::to_string(kMaxPerOwner) + " terminals");
  }
  ++n;
  return Error();
}

void TerminalOwners::release(int64_t owner) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(owner);
  // An unknown owner is ignored, so a count cannot wrap below zero.
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

void TerminalOwners::add(const std::string& sessionId, const std::string& terminalId, std::optional<int64_t> owner) {
  std::lock_guard lock(mu_);
  owners_[{sessionId, terminalId}] = owner;
}

bool TerminalOwners::owns(const std::string& sessionId, const std::string& terminalId, int64_t owner) {
  std::lock_guard lock(mu_);
  auto it = owners_.find({sessionId, terminalId});
  // An entry without an owner equals no user id, so the answer is false.
  return it != owners_.end() && it->second == owner;
}

void TerminalOwners::remove(const std::string& sessionId, const std::string& terminalId) {
  std::optional<int64_t> owner;
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find({sessionId, terminalId});
    if (it == owners_.end()) return;
    owner = it->second;
    owners_.erase(it);
  }
  // `release` locks `mu_` itself, so the block above must have unlocked it first.
  if (owner) release(*owner);
}

std::vector<std::string> TerminalOwners::takeSession(const std::string& sessionId) {
  std::vector<std::string> ids;
  std::vector<int64_t> places;
  {
    std::lock_guard lock(mu_);
    // Keys sort by session first, so one session's terminals form a single run.
    auto it = owners_.lower_bound({sessionId, std::string()});
    while (it != owners_.end() && it->first.first == sessionId) {
      ids.push_back(it->first.second);
      if (it->second) places.push_back(*it->second);
      it = owners_.erase(it);
    }
  }
  for (int64_t owner : places) release(owner);
  return ids;
}

size_t TerminalOwners::held(int64_t owner) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(owner);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace orvane::zelvix
