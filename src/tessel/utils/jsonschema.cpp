/*
 * Turns type descriptions into JSON Schema documents. Reflect() gives each document its own
 * Writer, which walks the description recursively: a record met on the way is either written in
 * place or collected as a named definition and replaced by a reference. The collected definitions
 * are attached last, after the walk has found them all. ReflectValue() picks a description from a
 * value's kind and takes the same path, except for values that already hold a schema.
 */
#include "tessel/utils/jsonschema.h"

#include <map>

namespace orvane::tessel::utils {

namespace {

constexpr const char* kDialect = "https://json-schema.org/draft/2020-12/schema";

// Builds a new node for the kinds that need nothing but a tag.
SchemaTypePtr make(SchemaType::Kind kind) {
  auto t = std::make_shared<SchemaType>();
  t->kind = kind;
  return t;
}

// Holds the state of one document. Definitions pile up in it during the walk, so a Writer must not
// be reused for a second document.
class Writer {
 public:
  explicit Writer(const SchemaGenerator& gen) : gen_(gen) {}

  // The schema of a type where it is used (a reference for records unless told otherwise).
  json::OrderedJson use(const SchemaType& type) {
    // Only records are referenced; arrays, maps and scalars are written where they are used.
    if (type.kind == SchemaType::Kind::Object && !gen_.DoNotReference) {
      define(type);
      json::OrderedJson ref = json::OrderedJson::object();
      // The reference carries nothing but the name, so different records within one document need
      // different names: the first one defined under a name serves all its uses.
      ref["$ref"] = "#/$defs/" + type.name;
      return ref;
    }
    return inlineSchema(type);
  }

  // Writes the body of a type and never a reference to the type itself; nested types go back
  // through use(), which decides that for each of them.
  json::OrderedJson inlineSchema(const SchemaType& type) {
    json::OrderedJson s = json::OrderedJson::object();
    switch (type.kind) {
      case SchemaType::Kind::String: s["type"] = "string"; break;
      case SchemaType::Kind::Integer: s["type"] = "integer"; break;
      case SchemaType::Kind::Number: s["type"] = "number"; break;
      case SchemaType::Kind::Boolean: s["type"] = "boolean"; break;
      // An empty schema accepts any JSON value, so no "type" is written.
      case SchemaType::Kind::Any: break;
      case SchemaType::Kind::Array:
        s["type"] = "array";
        if (type.items) s["items"] = use(*type.items);
        break;
      case SchemaType::Kind::Map:
        s["type"] = "object";
        // A map of strings gets "additionalProperties":{"type":"string"}. For a map of any values
        // the key is left out, as JSON Schema then allows every member anyway.
        if (type.items && type.items->kind != SchemaType::Kind::Any) s["additionalProperties"] = use(*type.items);
        break;
      case SchemaType::Kind::Object: {
        s["type"] = "object";
        json::OrderedJson props = json::OrderedJson::object();
        json::OrderedJson required = json::OrderedJson::array();
        for (const auto& f : type.fields) {
          // A field without a type gets an empty schema. For a referenced record p is the "$ref"
          // object, and the minimum and description below are added beside the reference.
          json::OrderedJson p = f.type ? use(*f.type) : json::OrderedJson::object();
          if (f.minimum) {
            double m = *f.minimum;
            // Whole minimums are written as integers, so 1.0 appears as 1 while 0.5 stays 0.5.
            if (m == static_cast<double>(static_cast<int64_t>(m))) {
              p["minimum"] = static_cast<int64_t>(m);
            } else {
              p["minimum"] = m;
            }
          }
          if (!f.description.empty()) p["description"] = f.description;
          props[f.key] = std::move(p);
          if (f.required) required.push_back(f.key);
        }
        s["properties"] = std::move(props);
        if (!gen_.AllowAdditionalProperties) s["additionalProperties"] = false;
        // The list follows field order and is left out when no field is required.
        if (!required.empty()) s["required"] = std::move(required);
        break;
      }
    }
    return s;
  }

  void define(const SchemaType& type) {
    // The second test stops endless recursion: a record that leads back to its own name while its
    // body is being written returns here, and use() still writes a valid reference, since the
    // definition is stored once the outer call ends.
    if (defs_.count(type.name) || inProgress_.count(type.name)) return;
    inProgress_[type.name] = true;
    // This call may define further records, so defs_ can grow before this record's own entry is
    // added.
    json::OrderedJson s = inlineSchema(type);
    inProgress_.erase(type.name);
    defs_[type.name] = std::move(s);
  }

  json::OrderedJson document(const SchemaType& type) {
    json::OrderedJson doc = json::OrderedJson::object();
    doc["$schema"] = kDialect;
    if (!gen_.ID.empty()) doc["$id"] = gen_.ID;
    // The top-level record becomes a reference only if neither setting asks for it in place.
    // ExpandedStruct affects this level alone, while DoNotReference also governs use().
    if (type.kind == SchemaType::Kind::Object && !gen_.DoNotReference && !gen_.ExpandedStruct) {
      define(type);
      doc["$ref"] = "#/$defs/" + type.name;
    } else {
      json::OrderedJson body = inlineSchema(type);
      // The body's members are merged into the document itself, after "$schema" and "$id", instead
      // of being nested under a key.
      for (auto it = body.begin(); it != body.end(); ++it) doc[it.key()] = it.value();
    }
    // Must come after both branches, since either can fill defs_. An array of tools, for example,
    // has "items" pointing to Tool and ends with definitions for Function and Tool.
    if (!defs_.empty()) {
      json::OrderedJson defs = json::OrderedJson::object();
      // Definitions appear in ascending name order, not in the order they were met.
      for (auto& [name, s] : defs_) defs[name] = s;
      doc["$defs"] = std::move(defs);
    }
    return doc;
  }

 private:
  // A reference, so the generator must outlive the Writer; Reflect() ensures this by keeping the
  // Writer local.
  const SchemaGenerator& gen_;
  std::map<std::string, json::OrderedJson> defs_;
  // Presence of the name is what counts; the stored bool is not read.
  std::map<std::string, bool> inProgress_;
};

// Built once on first use and then shared, which is possible because the description is const. The
// nested function part is a record of its own and so gets its own definition.
SchemaTypePtr toolType() {
  static const SchemaTypePtr t = [] {
    auto fn = SchemaType::object(
        "Function", {{"name", SchemaType::string(), "", true, {}},
                     {"description", SchemaType::string(), "", true, {}},
                     {"parameters", SchemaType::map(SchemaType::any()), "", true, {}}});
    return SchemaType::object("Tool", {{"type", SchemaType::string(), "", true, {}},
                                       {"function", fn, "", true, {}}});
  }();
  return t;
}

// The keys repeat those that messageToJson() in value.cpp writes, capitals included, so the two
// must be changed together.
SchemaTypePtr memoryMessageType() {
  static const SchemaTypePtr t = SchemaType::object(
      "MemoryMessage", {{"Role", SchemaType::string(), "", true, {}},
                        {"Content", SchemaType::string(), "", true, {}},
                        {"Tokens", SchemaType::integer(), "", true, {}},
                        {"CacheControl", SchemaType::string(), "", true, {}},
                        {"Metadata", SchemaType::map(SchemaType::any()), "", true, {}}});
  return t;
}

}  // namespace

SchemaTypePtr SchemaType::string() { return make(Kind::String); }
SchemaTypePtr SchemaType::integer() { return make(Kind::Integer); }
SchemaTypePtr SchemaType::number() { return make(Kind::Number); }
SchemaTypePtr SchemaType::boolean() { return make(Kind::Boolean); }
SchemaTypePtr SchemaType::any() { return make(Kind::Any); }
// A null items pointer is allowed and leaves "items" out of the schema.
SchemaTypePtr SchemaType::array(SchemaTypePtr items) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Array;
  t->items = std::move(items);
  return t;
}
// The member type goes into the same items slot that arrays use; the kind tells the two apart.
SchemaTypePtr SchemaType::map(SchemaTypePtr values) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Map;
  t->items = std::move(values);
  return t;
}
// The name doubles as the definition key and the reference target, so it matters in the output,
// not just for reading.
SchemaTypePtr SchemaType::object(std::string name, std::vector<Field> fields) {
  auto t = std::make_shared<SchemaType>();
  t->kind = Kind::Object;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}

std::string JSONSchema::bytes() const { return json::write(doc_); }

JSONSchema SchemaGenerator::Reflect(const SchemaType& type) const {
  Writer w(*this);
  return JSONSchema(w.document(type));
}

// The temporary descriptions below live until their Reflect() call returns, which is enough
// because the resulting document keeps no pointer to them.
std::optional<JSONSchema> SchemaGenerator::ReflectValue(const types::Value& value) const {
  using K = types::Value::Kind;
  switch (value.kind()) {
    case K::Null: return std::nullopt;
    case K::Bool: return Reflect(*SchemaType::boolean());
    case K::Int:
    case K::Int32:
    case K::Int64: return Reflect(*SchemaType::integer());
    case K::Float32:
    case K::Float64: return Reflect(*SchemaType::number());
    case K::Text: return Reflect(*SchemaType::string());
    case K::Bytes: {
      JSONSchema s = Reflect(*SchemaType::string());
      json::OrderedJson doc = s.document();
      // Added to a copy of the finished string schema, because a type description has no place for
      // an encoding. It matches the base64 text that Value::toJson() writes for bytes.
      doc["contentEncoding"] = "base64";
      return JSONSchema(std::move(doc));
    }
    case K::TextList: return Reflect(*SchemaType::array(SchemaType::string()));
    case K::TextMap: return Reflect(*SchemaType::map(SchemaType::string()));
    case K::Map: return Reflect(*SchemaType::map(SchemaType::any()));
    case K::List: return Reflect(*SchemaType::array(SchemaType::any()));
    case K::Tools: return Reflect(*SchemaType::array(toolType()));
    case K::Messages: return Reflect(*SchemaType::array(memoryMessageType()));
    // Returned as held: this generator's settings and ID are not applied to it.
    case K::Schema: return value.asSchema();
    case K::Record:
      if (value.recordSchemaType()) return Reflect(*value.recordSchemaType());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvane::tessel::utils
