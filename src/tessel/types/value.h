// Option values: a value of any kind, as option maps, message metadata, tool parameters and
// tool choices hold them.
//
// A `Value` knows its exact kind, and the library's rules test kinds exactly: a rule that
// reads "max_tokens" as an integer does not take a 64-bit integer or a float, a rule that
// reads a text does not take a list of texts, and so on. Values built from C++ values get
// the kind of that value (`int` -> Int, `int64_t` -> Int64, `double` -> Float64,
// `float` -> Float32, texts -> Text, ...). Values decoded from JSON text (`fromJson`) get the
// kinds a generic decoder gives: Null, Bool, Float64 for every number, Text, Map, List.
//
// `toJson` gives the value's wire form (maps with their members in ascending name order,
// records in their own order); a non-finite float cannot be encoded and fails, as the JSON
// writer of a request body does. `dump` gives the plain text form that log lines print.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"

namespace orvane::tessel::utils {
struct Tool;
class JSONSchema;
class SchemaType;
}  // namespace orvane::tessel::utils

namespace orvane::tessel::types {

struct MemoryMessage;
class Value;

// Header name -> value.
using HeaderMap = std::map<std::string, std::string>;
// Text -> value of any kind (an option map, message metadata, a decoded JSON object).
using ValueMap = std::map<std::string, Value>;
using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind {
    Null,      // no value
    Bool,
    Int,       // the platform integer
    Int32,
    Int64,
    Float32,
    Float64,
    Text,
    Bytes,     // raw bytes (e.g. a JSON document given as bytes rather than as text)
    TextList,  // list of texts
    TextMap,   // map from text to text
    Map,       // map from text to values of any kind
    List,      // list of values of any kind
    Tools,     // list of `utils::Tool` records
    Messages,  // list of `MemoryMessage` records
    Schema,    // a schema object of the JSON-schema generator
    Record,    // any other record, held in its encoded JSON form
  };

  Value() = default;  // Null
  Value(std::nullptr_t) {}                                    // NOLINT
  Value(bool b) : kind_(Kind::Bool), data_(b) {}              // NOLINT
  Value(int i) : kind_(Kind::Int), data_(int64_t{i}) {}       // NOLINT
  Value(long i) : kind_(Kind::Int64), data_(int64_t{i}) {}    // NOLINT
  Value(long long i) : kind_(Kind::Int64), data_(int64_t(i)) {}  // NOLINT
  Value(unsigned int i) : kind_(Kind::Int), data_(int64_t{i}) {}   // NOLINT
  Value(unsigned long i) : kind_(Kind::Int64), data_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : kind_(Kind::Float64), data_(d) {}         // NOLINT
  Value(float f) : kind_(Kind::Float32), data_(double{f}) {}  // NOLINT
  Value(const char* s) : kind_(Kind::Text), data_(std::string(s)) {}  // NOLINT
  Value(std::string s) : kind_(Kind::Text), data_(std::move(s)) {}    // NOLINT
  Value(std::string_view s) : kind_(Kind::Text), data_(std::string(s)) {}  // NOLINT
  Value(std::vector<std::string> v) : kind_(Kind::TextList), data_(std::move(v)) {}  // NOLINT
  Value(HeaderMap m) : kind_(Kind::TextMap), data_(std::move(m)) {}  // NOLINT
  Value(ValueMap m);                                 // NOLINT  Kind::Map
  Value(ValueList l);                                // NOLINT  Kind::List
  Value(std::vector<utils::Tool> tools);             // NOLINT  Kind::Tools
  Value(std::vector<MemoryMessage> messages);        // NOLINT  Kind::Messages
  Value(utils::JSONSchema schema);                   // NOLINT  Kind::Schema

  static Value int32(int32_t i);
  static Value bytes(std::string b);
  // A record of the named type, given in its encoded form. `type` (optional) describes the
  // record for the JSON-schema generator.
  static Value record(std::string typeName, json::OrderedJson encoded,
                      std::shared_ptr<const utils::SchemaType> type = nullptr);
  // The value a generic JSON decoder gives: numbers become Float64, objects Map, arrays List.
  static Value fromJson(const json::Json& j);
  static Value fromJson(const json::OrderedJson& j);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool is(Kind k) const { return kind_ == k; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isBool() const { return kind_ == Kind::Bool; }
  // Int, Int32 or Int64.
  bool isInteger() const { return kind_ == Kind::Int || kind_ == Kind::Int32 || kind_ == Kind::Int64; }
  // Float32 or Float64.
  bool isFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  // Accessors; each requires the matching kind (a mismatch gives an empty/zero value).
  bool asBool() const;
  int64_t asInt() const;      // Int, Int32, Int64
  double asFloat() const;     // Float32, Float64
  const std::string& asText() const;  // Text or Bytes
  const std::vector<std::string>& asTextList() const;
  const HeaderMap& asTextMap() const;
  const ValueMap& asMap() const;
  const ValueList& asList() const;
  const std::vector<utils::Tool>& asTools() const;
  const std::vector<MemoryMessage>& asMessages() const;
  const utils::JSONSchema& asSchema() const;  // requires Kind::Schema
  const json::OrderedJson& recordJson() const;  // Record
  const std::string& recordType() const;        // Record
  const std::shared_ptr<const utils::SchemaType>& recordSchemaType() const;

  // The name of the value's type, as log lines and messages print it
  // ("<nil>", "bool", "int", "int32", "int64", "float32", "float64", "string", "[]uint8",
  // "[]string", "map[string]string", "map[string]interface {}", "[]interface {}",
  // "[]utils.Tool", "[]types.MemoryMessage", "*jsonschema.Schema", or the record's name).
  std::string typeName() const;

  // The wire form; fails for non-finite floats ("json: unsupported value: NaN").
  Result<json::OrderedJson> toJson() const;
  // Plain text form as log lines print values ("map[a:1 b:[x y]]", "<nil>", "0.7").
  std::string dump() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  using Data = std::variant<std::monostate, bool, int64_t, double, std::string,
                            std::vector<std::string>, HeaderMap, std::shared_ptr<const void>>;
  Kind kind_ = Kind::Null;
  Data data_;
  // Record only.
  std::string recordType_;
  std::shared_ptr<const utils::SchemaType> recordSchema_;
};

// Copies a decoded JSON document into a value map (numbers as Float64). Non-objects give an
// empty map.
ValueMap mapFromJson(const json::Json& j);
// Encodes a value map (members in ascending name order).
Result<json::OrderedJson> mapToJson(const ValueMap& m);
// Compact wire text of a value map: the request-body form.
Result<std::string> encodeMap(const ValueMap& m);

}  // namespace orvane::tessel::types
