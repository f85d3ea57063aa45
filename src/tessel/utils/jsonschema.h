// JSON-schema generation (JSON Schema 2020-12).
//
// A `SchemaType` describes a record type (its members under their JSON keys, with type,
// description, whether required and a minimum); `SchemaGenerator::Reflect` turns it into a
// `JSONSchema`, the schema object that providers accept as it is. With the default settings
// the document refers to its records through "$defs":
//   {"$schema":"https://json-schema.org/draft/2020-12/schema","$ref":"#/$defs/Prompt",
//    "$defs":{"Prompt":{"type":"object","properties":{...},"additionalProperties":false,
//    "required":["input"]},...}}
// Settings are adjusted before generation by schema options (operations on the generator).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "tessel/types/value.h"

namespace orvane::tessel::utils {

class SchemaType;
using SchemaTypePtr = std::shared_ptr<const SchemaType>;

class SchemaType {
 public:
  enum class Kind { String, Integer, Number, Boolean, Array, Map, Object, Any };

  struct Field {
    std::string key;           // JSON key
    SchemaTypePtr type;
    std::string description;   // "" for none
    bool required = false;
    std::optional<double> minimum;
  };

  static SchemaTypePtr string();
  static SchemaTypePtr integer();
  static SchemaTypePtr number();
  static SchemaTypePtr boolean();
  static SchemaTypePtr any();                       // any JSON value: an empty schema
  static SchemaTypePtr array(SchemaTypePtr items);
  static SchemaTypePtr map(SchemaTypePtr values);   // object with free member names
  static SchemaTypePtr object(std::string name, std::vector<Field> fields);

  Kind kind = Kind::Any;
  std::string name;            // records: the type's name, used under "$defs"
  std::vector<Field> fields;   // records
  SchemaTypePtr items;         // arrays and maps: element / member type
};

// A schema document made by the generator.
class JSONSchema {
 public:
  JSONSchema() = default;
  explicit JSONSchema(json::OrderedJson doc) : doc_(std::move(doc)) {}
  const json::OrderedJson& document() const { return doc_; }
  // Compact JSON bytes of the document.
  std::string bytes() const;
  bool operator==(const JSONSchema& other) const { return doc_ == other.doc_; }

 private:
  json::OrderedJson doc_;
};

class SchemaGenerator {
 public:
  // Nested records written in place instead of under "$defs" with "$ref".
  bool DoNotReference = false;
  // Records written without "additionalProperties": false.
  bool AllowAdditionalProperties = false;
  // The top-level record written in place (its nested records still under "$defs").
  bool ExpandedStruct = false;
  // "$id" of the document; left out when empty.
  std::string ID;

  JSONSchema Reflect(const SchemaType& type) const;
  // The schema derived from a value's kind (a record value uses its type description);
  // none for a value without a type (Null, or a record without a description).
  std::optional<JSONSchema> ReflectValue(const types::Value& value) const;
};

using SchemaOption = std::function<void(SchemaGenerator&)>;

}  // namespace orvane::tessel::utils
