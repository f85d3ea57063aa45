#include "platform/crypto/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "platform/crypto/crypto.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace orvane::jwt {

namespace {

const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// The HMAC state of one key, set up once per thread: a token check then costs only the
// digest of the token, not the key's set-up (the process signs and checks with one secret).
struct KeyedMac {
  const EVP_MD* md = nullptr;
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool keyedHmac(const EVP_MD* md, std::string_view key, std::string_view data, unsigned char* out, size_t& len) {
  thread_local KeyedMac cached;
  EVP_MAC* mac = hmacAlgorithm();
  if (!mac) return false;
  if (cached.ctx && cached.md == md && cached.key == key) {
    if (EVP_MAC_init(cached.ctx, nullptr, 0, nullptr) != 1) return false;
  } else {
    EVP_MAC_CTX_free(cached.ctx);
    cached.ctx = EVP_MAC_CTX_new(mac);
    cached.md = nullptr;
    cached.key.clear();
    if (!cached.ctx) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(cached.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      return false;
    }
    cached.md = md;
    cached.key = key;
  }
  return EVP_MAC_update(cached.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(cached.ctx, out, &len, EVP_MAX_MD_SIZE) == 1;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (keyedHmac(md, key, data, out, len)) return std::string(reinterpret_cast<const char*>(out), len);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

Error malformed(const std::string& why) { return Error("token is malformed: " + why); }

// One base64url part decoded and parsed as a JSON object.
Result<json::Json> decodeObject(std::string_view part, const char* what) {
  auto bytes = crypto::base64UrlDecode(part);
  if (!bytes.ok()) return malformed(std::string("could not base64 decode ") + what);
  auto value = json::parse(*bytes);
  if (!value.ok() || !value->is_object()) return malformed(std::string("could not JSON decode ") + what);
  return std::move(*value);
}

}  // namespace

Result<std::string> signHS256(const json::Json& claims, std::string_view secret) {
  if (secret.empty()) return Error("empty signing secret");
  static const std::string header = crypto::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signingInput = header + "." + crypto::base64UrlEncode(json::write(claims));
  return signingInput + "." + crypto::base64UrlEncode(hmac(EVP_sha256(), secret, signingInput));
}

Result<json::Json> verifyHMAC(std::string_view token, std::string_view secret, const Time& now) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  auto header = decodeObject(token.substr(0, dot1), "header");
  if (!header.ok()) return header.error();
  auto claims = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims.ok()) return claims.error();
  auto signature = crypto::base64UrlDecode(token.substr(dot2 + 1));
  if (!signature.ok()) return malformed("could not base64 decode signature");

  auto alg = header->find("alg");
  const EVP_MD* md = alg != header->end() && alg->is_string() ? hmacDigest(alg->get_ref<const std::string&>()) : nullptr;
  if (!md) {
    std::string name = alg == header->end() ? "<nil>" : alg->is_string() ? alg->get<std::string>() : json::dump(*alg);
    return Error("unexpected signing method: " + name);
  }
  if (secret.empty()) return Error("empty signing secret");
  if (!crypto::constantTimeEqual(hmac(md, secret, token.substr(0, dot2)), *signature)) {
    return Error("signature is invalid");
  }

  const double nowSeconds = static_cast<double>(now.unix()) + now.nsec / 1e9;
  if (auto exp = claims->find("exp"); exp != claims->end()) {
    if (!exp->is_number()) return Error("invalid exp claim");
    if (nowSeconds >= exp->get<double>()) return Error("token is expired");
  }
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    if (!nbf->is_number()) return Error("invalid nbf claim");
    if (nowSeconds < nbf->get<double>()) return Error("token is not valid yet");
  }
  return std::move(*claims);
}

}  // namespace orvane::jwt
