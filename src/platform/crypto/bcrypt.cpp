/*
 * Hashes and checks passwords with libcrypt. Hashing makes a fresh salt setting and runs the
 * password through it; comparing passes the whole stored hash as the setting, so the same cost and
 * salt apply again, and equal text means a match. The stored hash is parsed by cost() first, so a
 * malformed one yields an error before libcrypt sees it.
 */
#include "platform/crypto/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace orvane::bcrypt {

const Error& errMismatchedHashAndPassword() {
  static const Error e = Error::sentinel("bcrypt: hashed password is not the hash of the given password");
  return e;
}

const Error& errPasswordTooLong() {
  static const Error e = Error::sentinel("bcrypt: password length exceeds 72 bytes");
  return e;
}

namespace {

constexpr size_t kHashLength = 60;

bool saltChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// crypt_rn takes a C string and would stop at a NUL byte, ignoring whatever follows it, so such a
// password is refused. An empty password passes.
Error checkPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return errPasswordTooLong();
  if (password.find('\0') != std::string_view::npos) return Error("bcrypt: password contains a NUL byte");
  return Error();
}

// Runs crypt_rn; `setting` is a salt setting or a whole stored hash.
Result<std::string> cryptWith(const std::string& password, const std::string& setting) {
  // struct crypt_data is large (32 KiB): keep it off the stack, zeroed as crypt_rn asks.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // Cleared so that a value found after a failure comes from this call; if it is still 0, the
  // general text is used.
  errno = 0;
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (!out) {
    int err = errno;
    return Error("bcrypt: " + (err ? text::errnoText(err) : std::string("hashing failed")));
  }
  return std::string(out);
}

}  // namespace

Result<int> cost(std::string_view h) {
  auto bad = [] { return Error("bcrypt: not a bcrypt hash"); };
  // The length is tested before any indexing. The 60 characters are a 7-character prefix such as
  // "$2a$10$", which gives cost 10, and 53 of salt and digest.
  if (h.size() != kHashLength) return bad();
  if (h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return bad();
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'x' && h[2] != 'y') return bad();
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return bad();
  int c = (h[4] - '0') * 10 + (h[5] - '0');
  if (c < kMinCost || c > kMaxCost) return Error("bcrypt: cost " + std::to_string(c) + " is outside 4 to 31");
  for (size_t i = 7; i < h.size(); i++) {
    if (!saltChar(h[i])) return bad();
  }
  return c;
}

Result<std::string> hash(std::string_view password, int cost) {
  if (auto e = checkPassword(password)) return e;
  if (cost < kMinCost || cost > kMaxCost) {
    return Error("bcrypt: cost " + std::to_string(cost) + " is outside 4 to 31");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // No random bytes given: libcrypt takes them from the operating system.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    int err = errno;
    return Error("bcrypt: " + (err ? text::errnoText(err) : std::string("cannot make a salt")));
  }
  auto out = cryptWith(std::string(password), setting);
  if (!out.ok()) return out.error();
  if (out->size() != kHashLength) return Error("bcrypt: hashing failed");
  return out;
}

Error compare(std::string_view hashed, std::string_view password) {
  auto c = cost(hashed);
  if (!c.ok()) return c.error();
  // A password that hash() would refuse is reported as an ordinary mismatch, without running the
  // hash.
  if (checkPassword(password)) return errMismatchedHashAndPassword();
  auto out = cryptWith(std::string(password), std::string(hashed));
  if (!out.ok()) return out.error();
  if (!crypto::constantTimeEqual(out.value(), hashed)) return errMismatchedHashAndPassword();
  return Error();
}

}  // namespace orvane::bcrypt
