// JSON on the wire.
//
// Values are nlohmann-json values. `Json` (std::map objects) writes its members in ascending
// byte order of their names, the form of maps; `OrderedJson` writes members in insertion
// order, the form of records (insert members in declaration order).
//
// The writer produces the byte form peers and tests compare: no blanks; `<` `>` `&` as
// \u003c \u003e \u0026; U+2028/U+2029 as \u2028 \u2029; each invalid UTF-8 byte written as
// the escape \ufffd (never an exception); `"` and `\` escaped, newline, return and tab as
// \n \r \t, other control characters as \u00XX (lower-case hex); integers as integers;
// doubles in shortest round-trip form without a trailing ".0", in exponent form only below
// 1e-6 or from 1e21 on ("1e-7", "1e+21"). NaN and infinities have no JSON form: they are
// written as null. Binary values are written as base64 strings.
//
// The reader accepts standard JSON only. Invalid UTF-8 inside strings and lone surrogate
// escapes become U+FFFD; a repeated member name keeps the last value; nesting deeper than
// 1000 levels is refused ("invalid character '[' exceeded max depth"), which keeps every
// recursive walk over a parsed value far from the end of a thread's stack. Integers that
// fit 64 bits stay integers, other numbers are doubles; a number too large for a double is
// an error. Error texts are the usual decoder's:
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"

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
// A value as a dump prints it (in messages, not on the wire): "map[a:1 b:[x y]]" (map keys
// sorted), "[1 2]", "<nil>", "true", strings bare, integers as integers, doubles in the
// shortest %g form: exponent form when the exponent is below -4 or at least 6 ("1e+06",
// "1.5e-05", "123456", "0.0001"), "NaN", "+Inf", "-Inf".
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);
// A string literal in the wire form, quotes included. Records written straight into a text
// use the one writer these forms go through (`Writer`, platform/text/json_writer.h).
std::string quote(std::string_view s);

// Parses a whole text (trailing blanks allowed, anything else after the value is an error).
Result<Json> parse(std::string_view text);
Result<OrderedJson> parseOrdered(std::string_view text);
// Parses the first JSON value of a text and ignores what follows (request bodies), like a
// stream decoder: an empty or all-blank text gives "EOF", a cut-off value "unexpected EOF".
Result<Json> parseFirst(std::string_view text);

// Strict member readers for request bodies: a missing member or `null` leaves `out`
// unchanged and succeeds; a member of the wrong kind is an error
// ("json: cannot unmarshal <kind> into field <key> of type <type>"; kind is string, number
// (with its value: "number 1.5"), bool, array or object; type is string, bool, int64, int,
// float64 or []string). Integer fields take integer literals in range only. In a string
// list a null element reads as "". When `obj` is not an object every member counts as absent.
Error readField(const Json& obj, std::string_view key, std::string& out);
Error readField(const Json& obj, std::string_view key, bool& out);
Error readField(const Json& obj, std::string_view key, int64_t& out);
Error readField(const Json& obj, std::string_view key, int& out);
Error readField(const Json& obj, std::string_view key, double& out);
Error readField(const Json& obj, std::string_view key, std::vector<std::string>& out);
// A free-form value (object, array, ...); its numbers become doubles.
Error readField(const Json& obj, std::string_view key, Json& out);
// A free-form map (a JSON object; type map[string]interface {}); its numbers become doubles.
Error readField(const Json& obj, std::string_view key, std::map<std::string, Json>& out);
// The error of a member `key` whose value `v` has the wrong kind for `type`, in the form
// above (for readers of nested records).
Error fieldTypeError(const Json& v, std::string_view key, std::string_view type);
// The error of a whole value of the wrong kind: "json: cannot unmarshal array into Go value
// of type T".
Error valueTypeError(const Json& v, std::string_view type);

// A copy with every number turned into a double (free-form maps read from requests).
Json numbersAsDoubles(const Json& v);

}  // namespace orvane::json
