// The message record that providers accept.
#pragma once

#include <string>

#include "tessel/types/value.h"

namespace orvane::tessel::types {

// One conversation message. It has no JSON form of its own: each provider converts it into
// its vendor's message shape (providers that build messages as maps copy `Metadata` into the
// wire message).
struct MemoryMessage {
  std::string Role;          // "user", "assistant", "system"
  std::string Content;
  int Tokens = 0;            // token count, as counted by the memory that made it
  std::string CacheControl;  // prompt-caching mark ("" when none)
  ValueMap Metadata;

  bool operator==(const MemoryMessage&) const = default;
};

}  // namespace orvane::tessel::types
