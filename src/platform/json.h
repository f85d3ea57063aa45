// JSON on the wire.
//
// Values are nlohmann-json values. `Json` (std::map objects) writes its members in ascending
// byte order of their names, the form of maps; `OrderedJson` writes members in insertion
// order, the form of records (insert members in declaration order).
//
// The writer produces the byte form peers and tests compare: no blanks; `<` `>` `&` as
// \u003c \u003e \u0026; U+2028/U+2029 escaped; each invalid UTF-8 byte written as U+FFFD
// (never an exception); integers as integers; doubles in shortest round-trip form without
// a trailing ".0", in exponent form only below 1e-6 or from 1e21 on ("1e-7", "1e+21").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace orvane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact wire form, nothing after the value.
std::string write(const Json& v);
std::string write(const OrderedJson& v);
// The form of an HTTP reply body: the compact form and one "\n".
std::string reply(const Json& v);
std::string reply(const OrderedJson& v);
// Indented form for files: two spaces per level, ": " between name and value, no
// trailing newline; empty objects and arrays as {} and [].
std::string writeIndented(const Json& v);
std::string writeIndented(const OrderedJson& v);

// A number in the wire form (shared with text forms that print numbers the same way).
std::string formatDouble(double d);
// A string literal in the wire form, quotes included.
std::string quote(std::string_view s);

// Parses a whole text (trailing blanks allowed, anything else after the value is an error).
Result<Json> parse(std::string_view text);
Result<OrderedJson> parseOrdered(std::string_view text);
// Parses the first JSON value of a text and ignores what follows (request bodies).
Result<Json> parseFirst(std::string_view text);

// Strict member readers for request bodies: a missing member or `null` leaves `out`
// unchanged and succeeds; a member of the wrong kind is an error
// ("json: cannot unmarshal <kind> into field <key> of type <type>").
Error readField(const Json& obj, std::string_view key, std::string& out);
Error readField(const Json& obj, std::string_view key, bool& out);
Error readField(const Json& obj, std::string_view key, int64_t& out);
Error readField(const Json& obj, std::string_view key, int& out);
Error readField(const Json& obj, std::string_view key, double& out);
Error readField(const Json& obj, std::string_view key, std::vector<std::string>& out);
// A free-form value (object, array, ...); its numbers become doubles.
Error readField(const Json& obj, std::string_view key, Json& out);

// A copy with every number turned into a double (free-form maps read from requests).
Json numbersAsDoubles(const Json& v);

}  // namespace orvane::json
