// JSON Web Tokens put together by hand for tests: any header and claims text, signed with
// HMAC over the named digest (EVP_sha256(), EVP_sha384(), EVP_sha512()).
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/crypto.h"

namespace orvane::testing {

inline std::string handMadeJWT(const std::string& header, const std::string& claims, const EVP_MD* md,
                               const std::string& secret) {
  std::string input = crypto::base64UrlEncode(header) + "." + crypto::base64UrlEncode(claims);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return input + "." + crypto::base64UrlEncode(std::string(reinterpret_cast<const char*>(out), len));
}

}  // namespace orvane::testing
