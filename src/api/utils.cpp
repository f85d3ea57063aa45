/*
 * Builds the server's HTTP replies, reads request bodies and loose JSON values into typed
 * variables, and carries the user id in a request context. JSON replies of both value types meet
 * in one template and end in respondWithJSONText, which sets the content type. Readers report
 * problems as an error, a fallback or an empty optional, and leave the choice of reply to the
 * handler.
 */
#include "api/utils.h"
#include "platform/text/json_number.h"

#include <any>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

// The context key of the signed-in user's id; no text a caller might choose equals it.
const std::string kUserIDKey = std::string("\0api.ContextKey(userID)", 23);

// Names the kind for readBody's error text. Null and objects are handled before the call, so the
// default case is left with the numeric kinds.
const char* kindName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::array:
      return "array";
    case json::Json::value_t::string:
      return "string";
    case json::Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

template <class J>
http::ServerResponse jsonReply(int status, const J& value) {
  return respondWithJSONText(status, json::reply(value));
}

}  // namespace

http::ServerResponse respondWithJSONText(int status, std::string body) {
  http::ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

http::ServerResponse respondWithJSON(int status, const json::Json& value) { return jsonReply(status, value); }
http::ServerResponse respondWithJSON(int status, const json::OrderedJson& value) { return jsonReply(status, value); }

http::ServerResponse respondWithError(int status, const std::string& message) {
  return respondWithJSON(status, json::Json{{"error", message}});
}

http::ServerResponse respondWithText(int status, const std::string& message) {
  http::ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
  return res;
}

// Looks at the reply's own headers and then at its presets, so a value from either place wins over
// the default.
void setDefaultHeader(http::ServerResponse& res, std::string_view name, std::string_view value) {
  for (const auto& h : res.headers) {
    if (text::equalFold(h.first, name)) return;
  }
  if (res.presets && res.presets->find(name)) return;
  res.headers.emplace_back(name, value);
}

// The same cause goes to the log and to the client, so the error text must be fit for both.
http::ServerResponse respondWithFailure(std::string_view doing, std::string_view action, const Error& err) {
  log::logf("Error {}: {}", doing, err.message());
  return respondWithText(500, fmt::format("Failed to {}: {}", action, err.message()));
}

http::ServerResponse respondInvalidJSON() { return respondWithText(400, "Invalid JSON"); }
http::ServerResponse respondNoAgentInferencer() { return respondWithText(503, "Agent Inferencer not available"); }

Error readBody(const http::ServerRequest& req, std::initializer_list<BodyField> fields) {
  auto value = json::parseFirst(req.body);
  if (!value.ok()) return value.error();
  // Success with no field touched, so the caller's initial values stand.
  if (value->is_null()) return Error();
  if (!value->is_object()) return Error(std::string("json: cannot unmarshal ") + kindName(*value) + " into object");
  // Fields are filled in list order and the first failure stops the loop. Fields before it are
  // already written, so callers should not use them after an error.
  for (const auto& field : fields) {
    // The variant holds a typed pointer, and visiting it picks the readField overload for that
    // type.
    Error err = std::visit([&](auto* out) { return json::readField(*value, field.key, *out); }, field.out);
    if (err) return err;
  }
  return Error();
}

std::string getStringFromMap(const json::Json& m, std::string_view key, std::string fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  // There is no conversion: a number 7 under the key gives the fallback, not "7".
  return it != m.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t getIntFromMap(const json::Json& m, std::string_view key, int64_t fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return fallback;
  // Fractions are accepted, so 2.9 gives 2 and -2.9 gives -2.
  return json::truncatedInt(*it);
}

bool getBoolFromMap(const json::Json& m, std::string_view key, bool fallback) {
  if (!m.is_object()) return fallback;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so one plus is cut off first; "+5" is
  // parsed as "5".
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both checks are needed: "42x" parses without an error code but stops before the end, while
  // 9223372036854775808 is read to the end but is out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Context withUserID(const Context& ctx, int64_t userID) { return Context::withValue(ctx, kUserIDKey, userID); }

std::optional<int64_t> userIDFrom(const Context& ctx) {
  std::any v = ctx.value(kUserIDKey);
  // The cast matches the exact type, so the id must be stored as int64_t. An absent value or
  // another type gives a null pointer and thus no user.
  if (auto* id = std::any_cast<int64_t>(&v)) return *id;
  return std::nullopt;
}

}  // namespace orvane::api
