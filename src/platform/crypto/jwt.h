// JSON Web Tokens in the compact form (RFC 7515, 7519), signed with HMAC.
//
// `signHS256` signs a claims object with HMAC-SHA-256: the header is {"alg":"HS256",
// "typ":"JWT"}, header and claims are written in the wire form with their members in byte
// order, each part in unpadded URL-safe base64.
//
// `verifyHMAC` accepts a token whose header names "HS256", "HS384" or "HS512" and whose
// signature matches under the secret (compared in constant time); any other "alg" fails
// with "unexpected signing method: <alg>". Then the registered time claims are checked when
// present: "exp" (refused once the current time reaches it) and "nbf" (refused while the
// current time is before it); a present time claim that is not a number is refused too.
// An empty secret refuses every token (and `signHS256` signs none).
//
// Errors: "empty signing secret", "token is malformed: <why>", "unexpected signing method:
// <alg>", "signature is invalid", "token is expired", "token is not valid yet",
// "invalid <claim> claim".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/text/json.h"

namespace orvane::jwt {

Result<std::string> signHS256(const json::Json& claims, std::string_view secret);

// The claims of a valid token (always a JSON object).
Result<json::Json> verifyHMAC(std::string_view token, std::string_view secret, const Time& now = Time::now());
// The same claims, shared instead of copied (a thread's last valid token keeps them).
Result<std::shared_ptr<const json::Json>> verifyHMACShared(std::string_view token, std::string_view secret,
                                                           const Time& now = Time::now());

}  // namespace orvane::jwt
