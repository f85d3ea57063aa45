// Small helpers shared by the chat providers: reading the records of vendor answers the way a
// strict record decoder does, and building request bodies from key/value maps.
//
// Reading: a member that is absent or null leaves the field as it was; a member of another
// kind fails with "json: cannot unmarshal <kind> into Go struct field <record>.<path> of type
// <type>". Members a record does not name are ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "tessel/types/value.h"

namespace orvane::tessel::providers::wire {

// The kind name of a decoded value as decoding errors print it ("string", "number",
// "object", "array", "bool").
std::string kindName(const json::Json& v);

// Parses `text` as one JSON document for a record named `record`: an object, or null
// (an empty record). Anything else fails.
Result<json::Json> parseRecord(std::string_view text, std::string_view record);

enum class Want { Text, Bool, Number, Integer, List, Object };

// The member `key` of `obj` when it is present and not null; nullptr otherwise; an error
// when it has another kind. `path` names the field in error texts ("resp.choices").
Result<const json::Json*> member(const json::Json& obj, std::string_view key, Want want, std::string_view path);
// Reads a text member into `out` (absent or null: unchanged).
orvane::Error readText(const json::Json& obj, std::string_view key, std::string& out, std::string_view path);
orvane::Error readBool(const json::Json& obj, std::string_view key, bool& out, std::string_view path);
// A raw JSON member decoded as a value of any kind; an absent member is no JSON at all
// ("unexpected end of JSON input"), a null member decodes to the null value.
Result<types::Value> rawValue(const json::Json& obj, std::string_view key);
// A JSON text decoded as a value of any kind.
Result<types::Value> decodeValue(std::string_view text);

// {"content": content, "role": role}
types::Value chatMessage(const std::string& role, const std::string& content);
// Writes every entry of `from` into `body` (replacing), except the keys listed.
void putAll(types::ValueMap& body, const types::ValueMap& from, std::initializer_list<std::string_view> except = {});
// The calls as one JSON array.
Result<std::string> callsToJSON(const std::vector<types::ValueMap>& calls);

}  // namespace orvane::tessel::providers::wire
