/*
 * Implements a tagged value whose kind decides how its storage is read. Scalars, texts, text lists
 * and text maps sit directly in the variant, while maps, lists, tools, messages, schemas and
 * records sit behind one type-erased pointer, so for those the kind is the sole evidence of the
 * real type. The accessors check it before casting, and encoding, printing and comparison go
 * through the accessors. Encoding recurses between toJson, mapToJson and messageToJson, and the
 * first failure at any depth ends the whole encoding.
 */
#include "tessel/types/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/crypto/crypto.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/types/types.h"
#include "tessel/utils/jsonschema.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::types {

namespace {

// Moves a payload to the heap and erases its type. The shared pointer still destroys it as a T,
// and because it is const, copies of a Value can share one payload without seeing changes through
// each other.
template <class T>
std::shared_ptr<const void> hold(T v) {
  return std::make_shared<const T>(std::move(v));
}

// Reads back what hold() stored. The cast from void is unchecked, so the caller must first match
// the kind to T; a wrong T would be undefined behaviour, not an empty result. The empty fallback
// covers only another variant alternative or a null pointer.
template <class T>
const T& held(const std::variant<std::monostate, bool, int64_t, double, std::string,
                                 std::vector<std::string>, HeaderMap, std::shared_ptr<const void>>& d) {
  static const T empty{};
  auto* p = std::get_if<std::shared_ptr<const void>>(&d);
  if (!p || !*p) return empty;
  return *static_cast<const T*>(p->get());
}

// The double a float32 stands for in its shortest decimal form (0.7f -> 0.7).
double float32AsDecimal(double stored) {
  char buf[64];
  // The cast back to float matters: widened to double, 0.7f is about 0.699999988, and printing
  // that double would show the extra digits. As a float its shortest form is "0.7", which strtod
  // then reads as the double nearest 0.7.
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(stored));
  return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

// Expects a non-finite number; a finite one would be reported as an infinity. Both callers' text
// and sign rules match those of dump().
Error unsupportedFloat(double d) {
  std::string v = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error("json: unsupported value: " + v);
}

}  // namespace

// These constructors are defined here because tools, messages and schemas are only
// forward-declared in the header, and maps and lists contain Value itself.
Value::Value(ValueMap m) : kind_(Kind::Map), data_(hold(std::move(m))) {}
Value::Value(ValueList l) : kind_(Kind::List), data_(hold(std::move(l))) {}
Value::Value(std::vector<utils::Tool> tools) : kind_(Kind::Tools), data_(hold(std::move(tools))) {}
Value::Value(std::vector<MemoryMessage> messages)
    : kind_(Kind::Messages), data_(hold(std::move(messages))) {}
Value::Value(utils::JSONSchema schema) : kind_(Kind::Schema), data_(hold(std::move(schema))) {}

// Stores through the int constructor, then changes just the tag, so asInt() needs no special case.
// The tag still counts in comparison: int32(5) differs from Value(5).
Value Value::int32(int32_t i) {
  Value v(static_cast<int>(i));
  v.kind_ = Kind::Int32;
  return v;
}

// Shares the string alternative with Text, which is why asText() reads both; the tag alone makes
// toJson() write base64 and dump() print byte numbers.
Value Value::bytes(std::string b) {
  Value v(std::move(b));
  v.kind_ = Kind::Bytes;
  return v;
}

// The encoded form is kept as given, with its member order, and is what toJson() later returns.
// The type may be null, in which case no schema can be derived from the record.
Value Value::record(std::string typeName, json::OrderedJson encoded,
                    std::shared_ptr<const utils::SchemaType> type) {
  Value v;
  v.kind_ = Kind::Record;
  v.data_ = hold(std::move(encoded));
  v.recordType_ = std::move(typeName);
  v.recordSchema_ = std::move(type);
  return v;
}

// One template serves both JSON flavours. Each nested element is converted by a recursive call, so
// depth follows the document's nesting.
template <class J>
static Value fromJsonImpl(const J& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.template get<bool>());
  // Integers become doubles too, so beyond 2^53 they can lose precision: 9007199254740993 turns
  // into 9007199254740992.
  if (j.is_number()) return Value(j.template get<double>());
  if (j.is_string()) return Value(j.template get<std::string>());
  if (j.is_array()) {
    ValueList l;
    for (const auto& e : j) l.push_back(fromJsonImpl(e));
    return Value(std::move(l));
  }
  if (j.is_object()) {
    ValueMap m;
    // ValueMap sorts by key, so the member order of an ordered document is not kept.
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = fromJsonImpl(it.value());
    return Value(std::move(m));
  }
  // Binary values do not come out of the parser; treat them as absent.
  return Value();
}

Value Value::fromJson(const json::Json& j) { return fromJsonImpl(j); }
Value Value::fromJson(const json::OrderedJson& j) { return fromJsonImpl(j); }

// The scalar and text accessors test the variant alternative instead of the kind, so one accessor
// can serve several kinds that share storage. A mismatch gives false, zero or a static empty
// object and never throws.
bool Value::asBool() const {
  auto* b = std::get_if<bool>(&data_);
  return b ? *b : false;
}
int64_t Value::asInt() const {
  auto* i = std::get_if<int64_t>(&data_);
  return i ? *i : 0;
}
double Value::asFloat() const {
  auto* d = std::get_if<double>(&data_);
  if (!d) return 0;
  // Float32 is stored widened to double and gets its short decimal form only on reading, so 0.7f
  // reads as 0.7.
  return kind_ == Kind::Float32 ? float32AsDecimal(*d) : *d;
}
const std::string& Value::asText() const {
  static const std::string empty;
  auto* s = std::get_if<std::string>(&data_);
  return s ? *s : empty;
}
const std::vector<std::string>& Value::asTextList() const {
  static const std::vector<std::string> empty;
  auto* s = std::get_if<std::vector<std::string>>(&data_);
  return s ? *s : empty;
}
const HeaderMap& Value::asTextMap() const {
  static const HeaderMap empty;
  auto* s = std::get_if<HeaderMap>(&data_);
  return s ? *s : empty;
}
// From here on the kind must be tested before held(), since six kinds share the same pointer
// alternative. A returned reference lasts only while some Value still holds the payload, except
// for the static empty one.
const ValueMap& Value::asMap() const {
  static const ValueMap empty;
  return kind_ == Kind::Map ? held<ValueMap>(data_) : empty;
}
const ValueList& Value::asList() const {
  static const ValueList empty;
  return kind_ == Kind::List ? held<ValueList>(data_) : empty;
}
const std::vector<utils::Tool>& Value::asTools() const {
  static const std::vector<utils::Tool> empty;
  return kind_ == Kind::Tools ? held<std::vector<utils::Tool>>(data_) : empty;
}
const std::vector<MemoryMessage>& Value::asMessages() const {
  static const std::vector<MemoryMessage> empty;
  return kind_ == Kind::Messages ? held<std::vector<MemoryMessage>>(data_) : empty;
}
const utils::JSONSchema& Value::asSchema() const {
  static const utils::JSONSchema empty;
  return kind_ == Kind::Schema ? held<utils::JSONSchema>(data_) : empty;
}
const json::OrderedJson& Value::recordJson() const {
  static const json::OrderedJson empty;
  return kind_ == Kind::Record ? held<json::OrderedJson>(data_) : empty;
}
const std::string& Value::recordType() const { return recordType_; }
const std::shared_ptr<const utils::SchemaType>& Value::recordSchemaType() const { return recordSchema_; }

// The switch has no default, so a compiler can warn when a new kind is left out; the line after it
// is reached only by a tag outside the enum.
std::string Value::typeName() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Text: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::TextList: return "[]string";
    case Kind::TextMap: return "map[string]string";
    case Kind::Map: return "map[string]interface {}";
    case Kind::List: return "[]interface {}";
    case Kind::Tools: return "[]utils.Tool";
    case Kind::Messages: return "[]types.MemoryMessage";
    case Kind::Schema: return "*jsonschema.Schema";
    case Kind::Record: return recordType_;
  }
  return "unknown";
}

// Encodes a message under its C++ member names, in the order written here. The message type
// description in jsonschema.cpp lists the same keys and must change with them.
static Result<json::OrderedJson> messageToJson(const MemoryMessage& m) {
  json::OrderedJson o = json::OrderedJson::object();
  o["Role"] = m.Role;
  o["Content"] = m.Content;
  o["Tokens"] = m.Tokens;
  o["CacheControl"] = m.CacheControl;
  // Empty metadata becomes null, whereas an empty Map value encodes as {}.
  if (m.Metadata.empty()) {
    o["Metadata"] = nullptr;
  } else {
    auto md = mapToJson(m.Metadata);
    if (!md.ok()) return md.error();
    o["Metadata"] = std::move(*md);
  }
  return o;
}

Result<json::OrderedJson> Value::toJson() const {
  switch (kind_) {
    case Kind::Null: return json::OrderedJson(nullptr);
    case Kind::Bool: return json::OrderedJson(asBool());
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: return json::OrderedJson(asInt());
    case Kind::Float32:
    case Kind::Float64: {
      // The raw stored number is tested before asFloat() converts it, because JSON has no form for
      // NaN or the infinities.
      double d = std::get<double>(data_);
      if (!std::isfinite(d)) return unsupportedFloat(d);
      return json::OrderedJson(asFloat());
    }
    case Kind::Text: return json::OrderedJson(asText());
    // JSON text cannot carry arbitrary bytes, so they go out as base64: "hi" becomes "aGk=".
    case Kind::Bytes: return json::OrderedJson(crypto::base64Encode(asText()));
    case Kind::TextList: return json::OrderedJson(asTextList());
    case Kind::TextMap: {
      json::OrderedJson o = json::OrderedJson::object();
      for (const auto& [k, v] : asTextMap()) o[k] = v;
      return o;
    }
    case Kind::Map: return mapToJson(asMap());
    case Kind::List: {
      json::OrderedJson a = json::OrderedJson::array();
      for (const auto& e : asList()) {
        auto j = e.toJson();
        // A partly built array is dropped on failure; the caller gets just the error.
        if (!j.ok()) return j.error();
        a.push_back(std::move(*j));
      }
      return a;
    }
    case Kind::Tools: {
      json::OrderedJson a = json::OrderedJson::array();
      for (const auto& t : asTools()) {
        auto j = utils::toJson(t);
        if (!j.ok()) return j.error();
        a.push_back(std::move(*j));
      }
      return a;
    }
    case Kind::Messages: {
      json::OrderedJson a = json::OrderedJson::array();
      for (const auto& m : asMessages()) {
        auto j = messageToJson(m);
        if (!j.ok()) return j.error();
        a.push_back(std::move(*j));
      }
      return a;
    }
    // The schema document is embedded as a JSON value, not as a string holding JSON.
    case Kind::Schema: return asSchema().document();
    case Kind::Record: return recordJson();
  }
  return json::OrderedJson(nullptr);
}

// Wrapping Parameters in a temporary Value reuses dump() for the innermost part. A tool of type
// "function" named "add" and described as "sums" starts as "{function {add sums ".
static std::string dumpTool(const utils::Tool& t) {
  return "{" + t.Type + " {" + t.Function.Name + " " + t.Function.Description + " " +
         Value(t.Function.Parameters).dump() + "}}";
}

// Unlike toJson(), this cannot report failure: non-finite floats print as words. Texts are neither
// quoted nor escaped, so the lists ["a b"] and ["a", "b"] both print as [a b].
std::string Value::dump() const {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return asBool() ? "true" : "false";
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(asInt());
    case Kind::Float32:
    case Kind::Float64: {
      double d = std::get<double>(data_);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return json::formatDouble(asFloat());
    }
    case Kind::Text: return asText();
    case Kind::Bytes: {
      std::string out = "[";
      bool first = true;
      // The loop variable is unsigned so that byte 0xFF prints as 255, not as -1 where char is
      // signed. The bytes of "hi" give [104 105].
      for (unsigned char c : asText()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(c);
      }
      return out + "]";
    }
    case Kind::TextList: return "[" + text::join(asTextList(), " ") + "]";
    case Kind::TextMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : asTextMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v;
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      // The map iterates in key order, so equal maps print alike: b=1 and a=null give "map[a:<nil>
      // b:1]".
      for (const auto& [k, v] : asMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.dump();
      }
      return out + "]";
    }
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : asList()) {
        if (!first) out += ' ';
        first = false;
        out += e.dump();
      }
      return out + "]";
    }
    case Kind::Tools: {
      std::string out = "[";
      bool first = true;
      for (const auto& t : asTools()) {
        if (!first) out += ' ';
        first = false;
        out += dumpTool(t);
      }
      return out + "]";
    }
    case Kind::Messages: {
      std::string out = "[";
      bool first = true;
      for (const auto& m : asMessages()) {
        if (!first) out += ' ';
        first = false;
        // Empty metadata prints as map[] here, although the encoded message has null.
        out += "{" + m.Role + " " + m.Content + " " + std::to_string(m.Tokens) + " " + m.CacheControl +
               " " + Value(m.Metadata).dump() + "}";
      }
      return out + "]";
    }
    case Kind::Schema: return json::dump(asSchema().document());
    case Kind::Record: return json::dump(recordJson());
  }
  return "";
}

bool Value::operator==(const Value& other) const {
  // Kinds must match exactly, so Value(1) and Value(1.0) differ, as do Int and Int64 values
  // holding the same number.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    // The pointer-held kinds are compared by content. Comparing data_ would compare addresses,
    // making two separately built equal maps unequal.
    case Kind::Map: return asMap() == other.asMap();
    case Kind::List: return asList() == other.asList();
    case Kind::Tools: return asTools() == other.asTools();
    case Kind::Messages: return asMessages() == other.asMessages();
    case Kind::Schema: return asSchema() == other.asSchema();
    // The schema description is left out of the comparison; type name and encoded form decide.
    case Kind::Record: return recordType_ == other.recordType_ && recordJson() == other.recordJson();
    // The remaining kinds live directly in the variant, so its own comparison suffices. A NaN is
    // therefore unequal even to itself.
    default: return data_ == other.data_;
  }
}

ValueMap mapFromJson(const json::Json& j) {
  if (!j.is_object()) return {};
  Value v = Value::fromJson(j);
  // asMap() refers into the local v, but the return by value copies the map before v is destroyed.
  return v.asMap();
}

// Members are inserted in the map's ascending byte order, which the ordered object keeps, so "B"
// comes before "a". An empty map gives {}.
Result<json::OrderedJson> mapToJson(const ValueMap& m) {
  json::OrderedJson o = json::OrderedJson::object();
  for (const auto& [k, v] : m) {
    auto j = v.toJson();
    if (!j.ok()) return j.error();
    o[k] = std::move(*j);
  }
  return o;
}

Result<std::string> encodeMap(const ValueMap& m) {
  auto j = mapToJson(m);
  // Text is written only once the whole map has encoded, so a failure never yields partial output.
  if (!j.ok()) return j.error();
  return json::write(*j);
}

}  // namespace orvane::tessel::types
