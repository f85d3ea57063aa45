#include "platform/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>

namespace orvane::crypto {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  unsigned v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Decodes like the usual library decoders: line ends are skipped, padding (when the
// alphabet uses it) must be complete, and nothing but line ends may follow it.
using DecodeTable = std::array<int, 256>;

DecodeTable decodeTable(const char* alphabet) {
  DecodeTable table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  return table;
}

Result<std::string> decode(std::string_view src, const char* alphabet, bool padded) {
  static const DecodeTable kStdTable = decodeTable(kStd);
  static const DecodeTable kUrlTable = decodeTable(kUrl);
  const DecodeTable& table = alphabet == kStd ? kStdTable : kUrlTable;

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  for (;;) {
    unsigned quantum[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      skipNewlines();
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const int v = table[in];
      if (v >= 0) {
        quantum[j] = static_cast<unsigned>(v);
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      // Padding: only after two or three symbols.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        skipNewlines();
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      skipNewlines();
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    const unsigned v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (dlen >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (dlen >= 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

const EVP_MD* digestOf(Digest digest) {
  switch (digest) {
    case Digest::SHA384:
      return EVP_sha384();
    case Digest::SHA512:
      return EVP_sha512();
    case Digest::SHA256:
      break;
  }
  return EVP_sha256();
}

// The HMAC state of one key, set up once per thread: a MAC then costs only its digest, not
// the key's set-up (the process signs and checks with one secret).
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

}  // namespace

std::string hmac(Digest digest, std::string_view key, std::string_view data) {
  const EVP_MD* md = digestOf(digest);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (keyedHmac(md, key, data, out, len)) return std::string(reinterpret_cast<const char*>(out), len);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The digest's own functions rather than EVP's, which OpenSSL 3 marks as deprecated but keeps:
// they need no provider set up, so that a start's first digest (the document store names its
// collections by digest) does not wait for that set-up, and each call makes and fetches
// nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}
#pragma GCC diagnostic pop

std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

// One MAC, computed without this thread's cached MAC state: the first use of that state in a
// thread registers its release at the thread's end, and the C library takes the loader's lock
// for that. At start-up the loader is busy with libcurl, and OpenSSL's set-up waited behind it.
void prepare() {
  if (!hmacAlgorithm()) return;
  static constexpr std::string_view kKey = "set-up";
  static constexpr unsigned char kData[] = {0};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  (void)HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), kData, 0, out, &n);
}

std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(Digest::SHA256, key, data); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }
Result<std::string> base64UrlDecode(std::string_view text) { return decode(text, kUrl, false); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::crypto
