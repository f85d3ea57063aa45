/*
 * Holds CSRF tokens in memory and checks requests against them, taking the token from a header or
 * from form data parsed here. A list in storing order owns the tokens, one map finds a token by
 * identity and text, and another counts tokens per identity; all three change together under one
 * mutex. Storing sweeps and evicts before it appends. Validating looks up under a shared lock and
 * takes the exclusive one only to remove an expired token.
 */
#include "api/security/csrf_protection.h"

#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/core/id.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

// The media type of a header value such as "Content-Type" or "Content-Disposition" (lower
// case) and its parameters (names lower case; quoted values unquoted).
std::string parseMediaType(std::string_view v, std::map<std::string, std::string>& params) {
  size_t semi = v.find(';');
  std::string type = text::toLower(text::trimSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    // A trailing piece without "=" ends the parsing; the parameters read before it stay.
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = text::toLower(text::trimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      ++i;  // the closing quote
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = text::trimSpace(v.substr(i, end - i));
      i = end;
    }
    // `emplace` keeps the first of two parameters with the same name.
    params.emplace(std::move(name), std::move(value));
  }
  return type;
}

// The first value of the multipart field `name` (file parts are skipped).
std::optional<std::string> multipartValue(std::string_view body, std::string_view boundary, std::string_view name) {
  const std::string delimiter = "--" + std::string(boundary);
  // Content ends at a line break followed by the delimiter, so that line break is not part of the
  // value.
  const std::string next = "\r\n" + delimiter;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) break;
    // The search starts at the line break itself, so a part without headers is found too, with
    // `headers` empty.
    size_t headersEnd = body.find("\r\n\r\n", lineEnd);
    if (headersEnd == std::string_view::npos) break;
    std::string_view headers = headersEnd > lineEnd ? body.substr(lineEnd + 2, headersEnd - lineEnd - 2) : "";
    size_t contentStart = headersEnd + 4;
    size_t contentEnd = body.find(next, contentStart);
    // A part with no delimiter after it is cut off and gives no value.
    if (contentEnd == std::string_view::npos) break;
    for (const auto& line : text::split(headers, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || !text::equalFold(text::trimBlanks(std::string_view(line).substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      std::map<std::string, std::string> params;
      if (parseMediaType(std::string_view(line).substr(colon + 1), params) == "form-data" && params["name"] == name &&
          !params.count("filename")) {
        return std::string(body.substr(contentStart, contentEnd - contentStart));
      }
    }
    // Skips the line break, leaving `pos` on the delimiter as the loop expects.
    pos = contentEnd + 2;
  }
  return std::nullopt;
}

std::optional<std::string> firstPair(std::string_view raw, std::string_view name) {
  for (auto& [key, value] : http::parseQuery(raw)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace

// A field that is present but empty ends the search: "csrf_token=" in the form body hides a value
// in the query.
std::string formValue(const http::ServerRequest& req, std::string_view name) {
  std::map<std::string, std::string> params;
  std::string type = parseMediaType(req.header("Content-Type"), params);
  if (type == "application/x-www-form-urlencoded" &&
      (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    if (auto v = firstPair(req.body, name)) return *v;
  }
  if (auto v = firstPair(req.rawQuery, name)) return *v;
  if (type == "multipart/form-data" && !params["boundary"].empty()) {
    if (auto v = multipartValue(req.body, params["boundary"], name)) return *v;
  }
  return "";
}

CSRFProtection::CSRFProtection(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return Time::now(); };
}

std::string CSRFProtection::keyOf(std::string_view identity, std::string_view token) {
  std::string key(identity);
  // The NUL keeps pairs apart that would otherwise join alike: "ab" with "c" and "a" with "bc".
  key += '\0';
  key += token;
  return key;
}

// The caller holds `mu_` exclusively. The list node goes last because both map updates read its
// fields, and a count reaching zero is removed because ValidateToken takes an entry's presence as
// "has tokens".
void CSRFProtection::eraseLocked(Order::iterator it) {
  byKey_.erase(keyOf(it->UserID, it->Token));
  auto count = perIdentity_.find(it->UserID);
  if (count != perIdentity_.end() && --count->second == 0) perIdentity_.erase(count);
  order_.erase(it);
}

std::string CSRFProtection::GenerateToken(const std::string& identity) {
  int64_t nanos = id::uniqueNanos();
  std::string token = fmt::format("csrf_{}_{}", nanos, identity);
  // Splits the nanoseconds for the expiry: 1700000000500000000 gives 1700000000 s and 500000000
  // ns.
  StoreToken(token, identity, Time::fromUnix(nanos / 1000000000, static_cast<int32_t>(nanos % 1000000000))
                                  .add(std::chrono::seconds(kTokenLifetimeSeconds)));
  return token;
}

void CSRFProtection::StoreToken(const std::string& token, const std::string& identity, Time expiresAt) {
  Time now = opts_.clock();
  std::unique_lock lock(mu_);
  // Walks the whole list, since callers choose the expiry and storing order need not be expiry
  // order. The iterator advances before its node is erased.
  for (auto it = order_.begin(); it != order_.end();) {
    auto current = it++;
    if (now > current->ExpiresAt) eraseLocked(current);
  }
  // Storing a held token again replaces it, with the new expiry and a place at the back.
  if (auto found = byKey_.find(keyOf(identity, token)); found != byKey_.end()) eraseLocked(found->second);
  while (!order_.empty() && order_.size() >= opts_.maxTokens) eraseLocked(order_.begin());
  order_.push_back(CSRFToken{token, identity, expiresAt});
  // List iterators stay valid while other nodes come and go, so the map can keep them.
  byKey_.emplace(keyOf(identity, token), std::prev(order_.end()));
  ++perIdentity_[identity];
}

Error CSRFProtection::ValidateToken(const http::ServerRequest& req, const std::string& identity) {
  std::string token = req.header("X-CSRF-Token");
  if (token.empty()) token = formValue(req, "csrf_token");
  if (token.empty()) return Error("CSRF token missing");
  Time now = opts_.clock();
  std::string key = keyOf(identity, token);
  {
    std::shared_lock lock(mu_);
    if (!perIdentity_.count(identity)) return Error("no CSRF token found for user");
    auto found = byKey_.find(key);
    if (found == byKey_.end()) return Error("CSRF token mismatch");
    // A token still passes at the exact instant of its expiry.
    if (!(now > found->second->ExpiresAt)) return Error();
  }
  std::unique_lock lock(mu_);
  // Looks up again, because another thread may have removed or replaced the token between the two
  // locks.
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    if (!(now > found->second->ExpiresAt)) return Error();  // stored again meanwhile
    eraseLocked(found->second);
  }
  return Error("CSRF token expired");
}

// Expired tokens count until a store or a failed check removes them.
size_t CSRFProtection::TokenCount() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace orvane::api
