// The API server's replies, its request-body reader and the signed-in user of a request.
//
// Every handler answers through these: `respondWithJSON` (a value in the wire form and a
// line end, "Content-Type: application/json"), `respondWithError` (the object
// {"error": message}) and `respondWithText` (a plain-text failure: the message and a line
// end, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
//
// `readBody` reads a request body the way every handler does: only the first JSON value
// counts (what follows it is ignored), the members named by the caller are read into its
// fields and all others are ignored, a missing member or `null` leaves a field unchanged,
// a member of the wrong kind makes the body invalid. A body of `null` reads like an empty
// object; an empty body is "EOF"; another value than an object is refused. Errors carry the
// reader's text ("unexpected EOF", "invalid character 'x' looking for beginning of value",
// "json: cannot unmarshal number into field username of type string").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/server.h"
#include "platform/text/json.h"

namespace orvane::api {

// The user every workflow, web-connection and analytics route acts for.
inline constexpr int64_t kRouteUser = 1;

http::ServerResponse respondWithJSON(int status, const json::Json& value);
http::ServerResponse respondWithJSON(int status, const json::OrderedJson& value);
// A reply whose body is JSON text already in the wire form (a line end included).
http::ServerResponse respondWithJSONText(int status, std::string body);
http::ServerResponse respondWithError(int status, const std::string& message);
http::ServerResponse respondWithText(int status, const std::string& message);

// The failure of an operation a handler calls: the log line "Error <doing>: <cause>" and the
// plain-text 500 reply "Failed to <action>: <cause>".
http::ServerResponse respondWithFailure(std::string_view doing, std::string_view action, const Error& err);

// The API server's own handlers' common refusals: 400 "Invalid JSON" for a body that cannot
// be read, 503 "Agent Inferencer not available" when the server holds no agent runtime.
http::ServerResponse respondInvalidJSON();
http::ServerResponse respondNoAgentInferencer();

// Sets a header unless the reply already has one of that name (case-insensitive): how a
// layer gives a header that the handler inside it may set otherwise.
void setDefaultHeader(http::ServerResponse& res, std::string_view name, std::string_view value);

// One member of a request body and the field it is read into.
struct BodyField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, int*, double*, std::vector<std::string>*, json::Json*> out;
};
Error readBody(const http::ServerRequest& req, std::initializer_list<BodyField> fields);

// Readers of a decoded JSON object: the value under `key` when it has the asked kind, else
// the fallback. `getIntFromMap` takes any JSON number, cut toward zero.
std::string getStringFromMap(const json::Json& m, std::string_view key, std::string fallback);
int64_t getIntFromMap(const json::Json& m, std::string_view key, int64_t fallback);
bool getBoolFromMap(const json::Json& m, std::string_view key, bool fallback);

// A base-10 64-bit integer with an optional sign and nothing else ("42", "-7", "+5"); ids
// in paths and queries.
std::optional<int64_t> parseInt64(std::string_view text);

// The signed-in user's id in a request context, put there by the sign-in layer. The key is
// the API's own: no other value of the context can pose as it.
Context withUserID(const Context& ctx, int64_t userID);
std::optional<int64_t> userIDFrom(const Context& ctx);

}  // namespace orvane::api
