// Identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::id {

// A random version-4 UUID in its 36-character text form.
std::string newUUID();
// The current Unix time in nanoseconds, strictly greater than every earlier result.
int64_t uniqueNanos();
// "<prefix>_<uniqueNanos()>".
std::string timeId(std::string_view prefix);
// `n` bytes from the cryptographically secure source.
std::string randomBytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(size_t n);

}  // namespace orvane::id
