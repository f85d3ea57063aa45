#include "tessel/llm/validate.h"

#include <memory>

#include "platform/http/client.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace orvane::tessel::llm {

namespace {

constexpr const char* kOpenAIKeyPrefix = "sk-";
constexpr const char* kAnthropicKeyPrefix = "sk-ant-";

// Whether the local model server answers HEAD <endpoint>/api/tags with 200.
bool ollamaReachable(const std::string& endpoint) {
  http::Request req;
  req.method = "HEAD";
  req.url = (endpoint.empty() ? std::string(config::kDefaultOllamaEndpoint) : endpoint) + "/api/tags";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiKeyProbeTimeout);
  auto res = http::send(Context::background(), req);
  return res.ok() && res->status == 200;
}

// The library's own rule "apikey" on Config.APIKeys.
bool apiKeyRule(const config::Config& c) {
  if (!c.APIKeys) return false;
  if (c.Provider == "ollama") return ollamaReachable(c.OllamaEndpoint);
  auto it = c.APIKeys->find(c.Provider);
  if (it == c.APIKeys->end() || it->second.empty()) return false;
  const std::string& key = it->second;
  if (c.Provider == "openai" && !text::startsWith(key, kOpenAIKeyPrefix)) return false;
  if (c.Provider == "anthropic" && !text::startsWith(key, kAnthropicKeyPrefix)) return false;
  return key.size() > 20;
}

class Collector {
 public:
  explicit Collector(std::string record) : record_(std::move(record)) {}
  void fail(const std::string& field, const std::string& tag) {
    errors_.push_back(FieldError{record_ + "." + field, field, tag});
  }
  orvane::Error result() const {
    if (errors_.empty()) return {};
    std::vector<std::string> lines;
    for (const auto& e : errors_) lines.push_back(e.Error());
    auto detail = std::make_shared<ValidationErrors>();
    detail->Errors = errors_;
    return orvane::Error(text::join(lines, "\n")).withDetail(detail);
  }

 private:
  std::string record_;
  std::vector<FieldError> errors_;
};

void checkUnitRange(Collector& c, const std::string& field, double v) {
  if (!(v >= 0)) {
    c.fail(field, "gte");
  } else if (!(v <= 1)) {
    c.fail(field, "lte");
  }
}

// The kind name of a decoded JSON value, as messages print it.
std::string kindName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "<nil>";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::object: return "map[string]interface {}";
    case json::Json::value_t::array: return "[]interface {}";
    default: return "float64";
  }
}

orvane::Error wrap(const std::string& prefix, const orvane::Error& cause) { return orvane::Error::wrap(prefix, cause); }

orvane::Error checkValue(const json::Json& value, const json::Json& schema) {
  auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) return orvane::Error("schema missing 'type' field");
  const std::string t = type->get<std::string>();
  if (t == "object") {
    if (!value.is_object()) return orvane::Error("expected object, got " + kindName(value));
    auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return orvane::Error("invalid 'properties' in schema");
    std::vector<std::string> required;
    if (auto req = schema.find("required"); req != schema.end() && !req->is_null()) {
      if (!req->is_array()) return orvane::Error("invalid 'required' in schema");
      for (const auto& r : *req) {
        if (!r.is_string()) return orvane::Error("invalid 'required' in schema");
        required.push_back(r.get<std::string>());
      }
    }
    for (auto it = props->begin(); it != props->end(); ++it) {
      const std::string& name = it.key();
      auto member = value.find(name);
      if (member != value.end()) {
        if (!it.value().is_object()) return orvane::Error("invalid schema for property '" + name + "'");
        if (auto err = checkValue(*member, it.value())) {
          return wrap("invalid field '" + name + "'", err);
        }
      } else {
        for (const auto& r : required) {
          if (r == name) return orvane::Error("missing required field: " + name);
        }
      }
    }
    return {};
  }
  if (t == "array") {
    if (!value.is_array()) return orvane::Error("expected array, got " + kindName(value));
    auto items = schema.find("items");
    if (items == schema.end() || !items->is_object()) return orvane::Error("invalid 'items' in schema");
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto err = checkValue(value[i], *items)) {
        return wrap("invalid item at index " + std::to_string(i), err);
      }
    }
    return {};
  }
  if (t == "number" || t == "integer") {
    if (!value.is_number()) return orvane::Error("expected " + t + ", got " + kindName(value));
    return {};
  }
  if (t == "string") {
    if (!value.is_string()) return orvane::Error("expected string, got " + kindName(value));
    return {};
  }
  if (t == "boolean") {
    if (!value.is_boolean()) return orvane::Error("expected boolean, got " + kindName(value));
    return {};
  }
  return orvane::Error("unsupported schema type: " + t);
}

Result<json::Json> decodeSchemaObject(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) {
    return orvane::Error("json: cannot unmarshal " + kindName(*parsed) +
                         " into Go value of type map[string]interface {}");
  }
  return std::move(*parsed);
}

}  // namespace

std::string FieldError::Error() const {
  return "Key: '" + Namespace + "' Error:Field validation for '" + Field + "' failed on the '" + Tag + "' tag";
}

orvane::Error ValidateConfig(const config::Config& cfg) {
  Collector c("Config");
  if (cfg.Provider.empty()) c.fail("Provider", "required");
  if (cfg.Model.empty()) c.fail("Model", "required");
  checkUnitRange(c, "Temperature", cfg.Temperature);
  checkUnitRange(c, "TopP", cfg.TopP);
  if (!cfg.APIKeys) {
    c.fail("APIKeys", "required");
  } else if (!apiKeyRule(cfg)) {
    c.fail("APIKeys", "apikey");
  }
  return c.result();
}

orvane::Error ValidatePrompt(const Prompt& p) {
  Collector c("Prompt");
  if (p.Input.empty()) c.fail("Input", "required");
  if (p.MaxLength != 0 && p.MaxLength < 1) c.fail("MaxLength", "min");
  return c.result();
}

orvane::Error ValidateAgainstSchema(std::string_view jsonText, const types::Value& schema) {
  auto value = json::parse(jsonText);
  if (!value.ok()) return wrap("failed to parse response JSON", value.error());

  json::Json schemaMap;
  using K = types::Value::Kind;
  if (schema.is(K::Map)) {
    auto j = types::mapToJson(schema.asMap());
    if (!j.ok()) return wrap("failed to marshal schema", j.error());
    auto parsed = json::parse(json::write(*j));
    if (!parsed.ok()) return wrap("failed to parse schema JSON", parsed.error());
    schemaMap = std::move(*parsed);
  } else if (schema.is(K::Bytes)) {
    auto parsed = decodeSchemaObject(schema.asText());
    if (!parsed.ok()) return wrap("failed to parse schema JSON bytes", parsed.error());
    schemaMap = std::move(*parsed);
  } else if (schema.is(K::Text)) {
    auto parsed = decodeSchemaObject(schema.asText());
    if (!parsed.ok()) return wrap("failed to parse schema JSON string", parsed.error());
    schemaMap = std::move(*parsed);
  } else {
    auto encoded = schema.toJson();
    if (!encoded.ok()) return wrap("failed to marshal schema", encoded.error());
    auto parsed = decodeSchemaObject(json::write(*encoded));
    if (!parsed.ok()) return wrap("failed to parse schema JSON", parsed.error());
    schemaMap = std::move(*parsed);
  }

  if (auto err = checkValue(*value, schemaMap)) return wrap("response does not match schema", err);
  return {};
}

}  // namespace orvane::tessel::llm
