// Hashes, MACs and base64 over OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace orvane::crypto {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
// HMAC with the given digest: its raw bytes. Each thread keeps the state of the last key it
// used set up, so that repeated MACs under one secret cost only their digest.
enum class Digest { SHA256, SHA384, SHA512 };
std::string hmac(Digest digest, std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);

std::string base64Encode(std::string_view data);         // standard alphabet, padded
Result<std::string> base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view data);      // URL alphabet, no padding
Result<std::string> base64UrlDecode(std::string_view text);

// Sets OpenSSL up as the first MAC would (its configuration, its default provider, the MAC and
// digest algorithms used here); for start-up, which has it done beside other work. The plain
// digests need none of it.
void prepare();

// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvane::crypto
