#include "tessel/providers/chat_wire.h"

#include <algorithm>

namespace orvane::tessel::providers::wire {

std::string kindName(const json::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "bool";
  return "null";
}

namespace {

const char* wantName(Want want) {
  switch (want) {
    case Want::Text: return "string";
    case Want::Bool: return "bool";
    case Want::Number: return "float64";
    case Want::Integer: return "int";
    case Want::List: return "array";
    case Want::Object: return "object";
  }
  return "value";
}

bool matches(const json::Json& v, Want want) {
  switch (want) {
    case Want::Text: return v.is_string();
    case Want::Bool: return v.is_boolean();
    case Want::Number: return v.is_number();
    case Want::Integer: return v.is_number_integer();
    case Want::List: return v.is_array();
    case Want::Object: return v.is_object();
  }
  return false;
}

}  // namespace

Result<json::Json> parseRecord(std::string_view text, std::string_view record) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return json::Json::object();
  if (!parsed->is_object()) {
    return orvane::Error("json: cannot unmarshal " + kindName(*parsed) + " into Go value of type " + std::string(record));
  }
  return std::move(*parsed);
}

Result<const json::Json*> member(const json::Json& obj, std::string_view key, Want want, std::string_view path) {
  if (!obj.is_object()) return static_cast<const json::Json*>(nullptr);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json::Json*>(nullptr);
  if (!matches(*it, want)) {
    std::string what = it->is_number() && want == Want::Integer ? "number " + it->dump() : kindName(*it);
    return orvane::Error("json: cannot unmarshal " + what + " into Go struct field " + std::string(path) + " of type " +
                         wantName(want));
  }
  return &*it;
}

orvane::Error readText(const json::Json& obj, std::string_view key, std::string& out, std::string_view path) {
  auto m = member(obj, key, Want::Text, path);
  if (!m.ok()) return m.error();
  if (*m) out = (*m)->get<std::string>();
  return {};
}

orvane::Error readBool(const json::Json& obj, std::string_view key, bool& out, std::string_view path) {
  auto m = member(obj, key, Want::Bool, path);
  if (!m.ok()) return m.error();
  if (*m) out = (*m)->get<bool>();
  return {};
}

Result<types::Value> rawValue(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return orvane::Error("unexpected end of JSON input");
  auto it = obj.find(key);
  if (it == obj.end()) return orvane::Error("unexpected end of JSON input");
  return types::Value::fromJson(*it);
}

Result<types::Value> decodeValue(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  return types::Value::fromJson(*parsed);
}

types::Value chatMessage(const std::string& role, const std::string& content) {
  return types::Value(types::ValueMap{{"content", content}, {"role", role}});
}

void putAll(types::ValueMap& body, const types::ValueMap& from, std::initializer_list<std::string_view> except) {
  for (const auto& [k, v] : from) {
    if (std::find(except.begin(), except.end(), std::string_view(k)) != except.end()) continue;
    body[k] = v;
  }
}

Result<std::string> callsToJSON(const std::vector<types::ValueMap>& calls) {
  types::ValueList list;
  list.reserve(calls.size());
  for (const auto& c : calls) list.emplace_back(c);
  auto j = types::Value(std::move(list)).toJson();
  if (!j.ok()) return j.error();
  return json::write(*j);
}

}  // namespace orvane::tessel::providers::wire
