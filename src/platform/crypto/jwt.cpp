/*
 * Signs claims into three-part HMAC tokens and turns such tokens back into claims. Verification
 * splits the text at its dots, decodes header, claims and signature, picks the digest from the
 * header, recomputes the MAC and checks the times last. Thread-local variables, which need no
 * lock, shorten the work for a repeated token or a repeated header. What they hold depends on the
 * text and the secret but not on the clock, so a remembered token still has its times checked on
 * each call.
 */
#include "platform/crypto/jwt.h"

#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace orvane::jwt {

namespace {

// The match is exact and case-sensitive: "hs256" or "none" gives nullopt, which the verifier turns
// into a refusal.
std::optional<crypto::Digest> hmacDigest(std::string_view alg) {
  if (alg == "HS256") return crypto::Digest::SHA256;
  if (alg == "HS384") return crypto::Digest::SHA384;
  if (alg == "HS512") return crypto::Digest::SHA512;
  return std::nullopt;
}

Error malformed(const std::string& why) { return Error("token is malformed: " + why); }

// One base64url part decoded and parsed as a JSON object.
Result<json::Json> decodeObject(std::string_view part, const char* what) {
  auto bytes = crypto::base64UrlDecode(part);
  if (!bytes.ok()) return malformed(std::string("could not base64 decode ") + what);
  auto value = json::parse(*bytes);
  // Valid JSON that is not an object, such as [1], is refused here, so callers can look members up
  // by name.
  if (!value.ok() || !value->is_object()) return malformed(std::string("could not JSON decode ") + what);
  return std::move(*value);
}

// Whether the claims' times hold at `now`.
Error checkTimes(const json::Json& claims, const Time& now) {
  // Fractions count: against a limit of 1000, a clock at 999.5 is not yet expired for exp but too
  // early for nbf; at 1000.0 exp has expired and nbf holds.
  const double nowSeconds = static_cast<double>(now.unix()) + now.nsec / 1e9;
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return Error("invalid exp claim");
    if (nowSeconds >= exp->get<double>()) return Error("token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return Error("invalid nbf claim");
    if (nowSeconds < nbf->get<double>()) return Error("token is not valid yet");
  }
  return Error();
}

}  // namespace

Result<std::string> signHS256(const json::Json& claims, std::string_view secret) {
  if (secret.empty()) return Error("empty signing secret");
  static const std::string header = crypto::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signingInput = header + "." + crypto::base64UrlEncode(json::write(claims));
  return signingInput + "." + crypto::base64UrlEncode(crypto::hmac(crypto::Digest::SHA256, secret, signingInput));
}

Result<json::Json> verifyHMAC(std::string_view token, std::string_view secret, const Time& now) {
  auto claims = verifyHMACShared(token, secret, now);
  if (!claims.ok()) return claims.error();
  return json::Json(**claims);
}

Result<std::shared_ptr<const json::Json>> verifyHMACShared(std::string_view token, std::string_view secret,
                                                           const Time& now) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  // A client sends the same token with each of its requests: the claims of the last token
  // whose signature held are remembered on each thread, with the secret that checked it. Only
  // the times are checked again.
  thread_local std::string lastToken, lastSecret;
  thread_local std::shared_ptr<const json::Json> lastClaims;
  // The three remembered values are set together after a signature matched, so a hit implies that
  // lastClaims is not null. The digest needs no comparison, since the token text includes its
  // header.
  if (!lastToken.empty() && crypto::constantTimeEqual(token, lastToken) && secret == lastSecret) {
    if (auto err = checkTimes(*lastClaims, now)) return err;
    return lastClaims;
  }

  // The header of the tokens a process checks is nearly always the same text: the digest of
  // the last good one is remembered on each thread.
  thread_local std::string lastHeader;
  thread_local crypto::Digest lastDigest = crypto::Digest::SHA256;
  const std::string_view headerPart = token.substr(0, dot1);
  const bool knownHeader = !lastHeader.empty() && headerPart == lastHeader;
  Result<json::Json> header = json::Json();
  if (!knownHeader) {
    header = decodeObject(headerPart, "header");
    if (!header.ok()) return header.error();
  }
  auto claims = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims.ok()) return claims.error();
  auto signature = crypto::base64UrlDecode(token.substr(dot2 + 1));
  if (!signature.ok()) return malformed("could not base64 decode signature");

  std::optional<crypto::Digest> md = lastDigest;
  if (!knownHeader) {
    auto alg = header->find("alg");
    md = alg != header->end() && alg->is_string() ? hmacDigest(alg->get_ref<const std::string&>()) : std::nullopt;
    if (!md) {
      std::string name = alg == header->end() ? "<nil>" : alg->is_string() ? alg->get<std::string>() : json::dump(*alg);
      return Error("unexpected signing method: " + name);
    }
    // Stored before the signature is checked: it only maps a header text to its digest and vouches
    // for nothing else in the token.
    lastHeader.assign(headerPart.data(), headerPart.size());
    lastDigest = *md;
  }
  if (secret.empty()) return Error("empty signing secret");
  // The MAC covers the received text up to the second dot, not re-encoded JSON, so member order
  // and spacing in the token do not matter.
  if (!crypto::constantTimeEqual(crypto::hmac(*md, secret, token.substr(0, dot2)), *signature)) {
    return Error("signature is invalid");
  }
  // Remembered even when the times then fail; a repeat of an expired token takes the short path
  // and is refused there again.
  lastToken.assign(token.data(), token.size());
  lastSecret.assign(secret.data(), secret.size());
  lastClaims = std::make_shared<const json::Json>(std::move(*claims));
  if (auto err = checkTimes(*lastClaims, now)) return err;
  return lastClaims;
}

}  // namespace orvane::jwt
