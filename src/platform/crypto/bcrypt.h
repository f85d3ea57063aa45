// bcrypt password hashes ("$2a$", cost 10 by default) through libcrypt.
//
// Hashing refuses a password longer than 72 bytes (bcrypt would silently use only the first
// 72) and one that holds a NUL byte (the C interface would end the password there), instead
// of storing a hash of something other than what was given. Comparison treats such a
// password as not matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace orvane::bcrypt {

inline constexpr int kDefaultCost = 10;
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr size_t kMaxPasswordBytes = 72;

// "bcrypt: hashed password is not the hash of the given password".
const Error& errMismatchedHashAndPassword();
// "bcrypt: password length exceeds 72 bytes".
const Error& errPasswordTooLong();

// The 60-character "$2a$<cost>$<salt><hash>" text for `password` with a fresh random salt.
Result<std::string> hash(std::string_view password, int cost = kDefaultCost);

// Empty when `password` matches `hashed` (a "$2a$", "$2b$", "$2x$" or "$2y$" hash of any cost);
// errMismatchedHashAndPassword() when it does not; another error when `hashed` is not a
// bcrypt hash or the computation fails.
Error compare(std::string_view hashed, std::string_view password);

// The cost that a bcrypt hash names, or an error when it is not one.
Result<int> cost(std::string_view hashed);

}  // namespace orvane::bcrypt
