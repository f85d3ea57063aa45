#include "tessel/providers/openai.h"

#include <initializer_list>
#include <string_view>

#include "platform/text/json.h"
#include "platform/text/text.h"
#include "tessel/llm/errors.h"
#include "tessel/utils/response_parser.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::providers {

using types::Value;

namespace {

// Keys each builder does not take from the option maps.
using KeyList = std::initializer_list<std::string_view>;

bool listed(KeyList keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

Value message(const std::string& role, const std::string& content) {
  return Value(ValueMap{{"role", role}, {"content", content}});
}

// A tool as the chat-completions interface declares it, "strict" beside "type" and "function".
Value toolObject(const utils::Tool& tool) {
  ValueMap fn{{"name", tool.Function.Name},
              {"description", tool.Function.Description},
              {"parameters", tool.Function.Parameters.empty() ? Value() : Value(tool.Function.Parameters)}};
  return Value(ValueMap{{"type", "function"}, {"function", Value(std::move(fn))}, {"strict", true}});
}

// "tool_choice" when the option is a text, "tools" when it is a non-empty list of tools.
void addToolOptions(ValueMap& body, const ValueMap& options) {
  auto choice = options.find("tool_choice");
  if (choice != options.end() && choice->second.isText()) body["tool_choice"] = choice->second;
  auto tools = options.find("tools");
  if (tools != options.end() && tools->second.is(Value::Kind::Tools) && !tools->second.asTools().empty()) {
    types::ValueList list;
    for (const auto& t : tools->second.asTools()) list.push_back(toolObject(t));
    body["tools"] = Value(std::move(list));
  }
}

std::string systemPromptOption(const ValueMap& options) {
  auto it = options.find("system_prompt");
  if (it != options.end() && it->second.isText()) return it->second.asText();
  return "";
}

// Decodes a response body the way a typed decoder reads the chat-completions response.
struct ToolCallRecord {
  std::string name;
  std::optional<json::Json> arguments;  // raw JSON; absent when the member is missing or null
};
struct ChoiceRecord {
  std::string content;
  std::vector<ToolCallRecord> toolCalls;
};

orvane::Error kindError(const json::Json& v, const std::string& field, const std::string& type) {
  std::string kind = v.is_string() ? "string" : v.is_boolean() ? "bool" : v.is_number() ? "number"
                     : v.is_array() ? "array" : "object";
  return orvane::Error("json: cannot unmarshal " + kind + " into Go struct field " + field + " of type " + type);
}

Result<std::vector<ChoiceRecord>> decodeChoices(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return parsed.error();
  std::vector<ChoiceRecord> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return kindError(*parsed, "", "openai.Response");
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || choices->is_null()) return out;
  if (!choices->is_array()) return kindError(*choices, "Response.choices", "[]struct");
  for (const auto& c : *choices) {
    ChoiceRecord rec;
    if (!c.is_object()) {
      if (!c.is_null()) return kindError(c, "Response.choices", "struct");
      out.push_back(rec);
      continue;
    }
    auto msg = c.find("message");
    if (msg != c.end() && !msg->is_null()) {
      if (!msg->is_object()) return kindError(*msg, "Response.choices.message", "struct");
      auto content = msg->find("content");
      if (content != msg->end() && !content->is_null()) {
        if (!content->is_string()) return kindError(*content, "Response.choices.message.content", "string");
        rec.content = content->get<std::string>();
      }
      auto calls = msg->find("tool_calls");
      if (calls != msg->end() && !calls->is_null()) {
        if (!calls->is_array()) return kindError(*calls, "Response.choices.message.tool_calls", "[]struct");
        for (const auto& call : *calls) {
          ToolCallRecord tc;
          if (call.is_object()) {
            auto fn = call.find("function");
            if (fn != call.end() && fn->is_object()) {
              auto name = fn->find("name");
              if (name != fn->end() && !name->is_null()) {
                if (!name->is_string()) {
                  return kindError(*name, "Response.choices.message.tool_calls.function.name", "string");
                }
                tc.name = name->get<std::string>();
              }
              auto args = fn->find("arguments");
              if (args != fn->end() && !args->is_null()) tc.arguments = *args;
            }
          }
          rec.toolCalls.push_back(std::move(tc));
        }
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::shared_ptr<Provider> NewOpenAIProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders) {
  return std::make_shared<OpenAIProvider>(apiKey, model, extraHeaders);
}

OpenAIProvider::OpenAIProvider(const std::string& apiKey_, const std::string& model_,
                               const HeaderMap& extraHeaders_)
    : apiKey(apiKey_),
      model(model_),
      extraHeaders(extraHeaders_),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_OPENAI_ENDPOINT", kOpenAIDefaultEndpoint)) {}

std::string OpenAIProvider::Endpoint() { return endpoint; }
std::string OpenAIProvider::Name() { return "openai"; }

bool OpenAIProvider::needsMaxCompletionTokens() const {
  return text::startsWith(model, "o") || model.find("4o") != std::string::npos ||
         model.find("-o") != std::string::npos;
}

HeaderMap OpenAIProvider::Headers() {
  HeaderMap h{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  for (const auto& [k, v] : extraHeaders) h[k] = v;
  logger->Debug("Headers prepared", {"headers", redactHeaderMap(h)});
  return h;
}

void OpenAIProvider::SetOption(const std::string& key, const Value& value) {
  std::string used = key;
  if (key == "max_tokens") {
    if (needsMaxCompletionTokens()) {
      options_.erase("max_tokens");
      used = "max_completion_tokens";
    } else {
      options_.erase("max_completion_tokens");
    }
  } else if (key == "max_completion_tokens") {
    options_.erase("max_tokens");
  }
  options_[used] = value;
  // Values of options whose name says they hold a key never reach the log.
  bool secret = orvane::text::endsWith(orvane::text::toLower(used), "key");
  logger->Debug("Option set", {"key", used, "value", secret ? types::Value(kRedactedMark) : value});
}

void OpenAIProvider::SetDefaultOptions(const config::Config& config) {
  SetOption("temperature", config.Temperature);
  SetOption("max_tokens", config.MaxTokens);
  if (config.Seed) SetOption("seed", *config.Seed);
  logger->Debug("Default options set", {"temperature", config.Temperature, "max_tokens", config.MaxTokens, "seed",
                                        config.Seed ? Value(*config.Seed) : Value()});
}

void OpenAIProvider::SetExtraHeaders(const HeaderMap& headers) {
  extraHeaders = headers;
  logger->Debug("Extra headers set", {"headers", redactHeaderMap(headers)});
}

void OpenAIProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

namespace {

// Provider options, then the caller's, each without the excluded keys; the maximum-token
// key renamed by the model rule; every entry written over the builder's members.
void mergeOptions(ValueMap& body, const ValueMap& providerOptions, const ValueMap& callerOptions,
                  KeyList excluded, bool needsMaxCompletionTokens) {
  ValueMap working;
  for (const auto& [k, v] : providerOptions) {
    if (!listed(excluded, k)) working[k] = v;
  }
  for (const auto& [k, v] : callerOptions) {
    if (!listed(excluded, k)) working[k] = v;
  }
  if (needsMaxCompletionTokens) {
    if (auto it = working.find("max_tokens"); it != working.end()) {
      working["max_completion_tokens"] = it->second;
      working.erase("max_tokens");
    }
  } else if (auto it = working.find("max_completion_tokens"); it != working.end()) {
    working["max_tokens"] = it->second;
    working.erase("max_completion_tokens");
  }
  for (auto& [k, v] : working) body[k] = std::move(v);
}

}  // namespace

Result<std::string> OpenAIProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  if (!system.empty()) messages.push_back(message("developer", system));
  messages.push_back(message("user", prompt));
  body["messages"] = Value(std::move(messages));
  addToolOptions(body, options);
  mergeOptions(body, options_, options, {"tools", "tool_choice", "system_prompt"}, needsMaxCompletionTokens());
  return types::encodeMap(body);
}

Result<std::string> OpenAIProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& msgs,
                                                               ValueMap& options) {
  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  if (!system.empty()) messages.push_back(message("system", system));
  for (const auto& m : msgs) {
    ValueMap wire{{"role", m.Role}, {"content", m.Content}};
    for (const auto& [k, v] : m.Metadata) wire[k] = v;
    messages.push_back(Value(std::move(wire)));
  }
  body["messages"] = Value(std::move(messages));
  addToolOptions(body, options);
  mergeOptions(body, options_, options, {"tools", "tool_choice", "system_prompt", "structured_messages"},
               needsMaxCompletionTokens());
  return types::encodeMap(body);
}

json::Json cleanSchemaForOpenAI(const json::Json& schema) {
  if (!schema.is_object()) return schema;
  json::Json out = json::Json::object();
  if (auto t = schema.find("type"); t != schema.end()) out["type"] = *t;
  if (auto r = schema.find("required"); r != schema.end()) out["required"] = *r;
  if (auto i = schema.find("items"); i != schema.end()) out["items"] = cleanSchemaForOpenAI(*i);
  if (auto p = schema.find("properties"); p != schema.end()) {
    json::Json props = json::Json::object();
    if (p->is_object()) {
      for (auto it = p->begin(); it != p->end(); ++it) props[it.key()] = cleanSchemaForOpenAI(it.value());
    }
    out["properties"] = std::move(props);
  }
  if (auto t = schema.find("type"); t != schema.end() && t->is_string() && t->get<std::string>() == "object") {
    out["additionalProperties"] = false;
  }
  return out;
}

Result<std::string> OpenAIProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                             const Value& schema) {
  logger->Debug("Preparing request with schema", {"prompt", prompt, "schema", schema});
  json::Json generic;
  if (schema.is(Value::Kind::Map)) {
    auto j = types::mapToJson(schema.asMap());
    if (!j.ok()) return orvane::Error::wrap("failed to marshal schema", j.error());
    auto parsed = json::parse(json::write(*j));
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema", parsed.error());
    generic = std::move(*parsed);
  } else if (schema.is(Value::Kind::Bytes)) {
    auto parsed = json::parse(schema.asText());
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema bytes", parsed.error());
    generic = std::move(*parsed);
  } else if (schema.isText()) {
    auto parsed = json::parse(schema.asText());
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema string", parsed.error());
    generic = std::move(*parsed);
  } else {
    auto encoded = schema.toJson();
    if (!encoded.ok()) return orvane::Error::wrap("failed to marshal schema", encoded.error());
    auto parsed = json::parse(json::write(*encoded));
    if (!parsed.ok()) return orvane::Error::wrap("failed to unmarshal schema", parsed.error());
    generic = std::move(*parsed);
  }

  json::Json cleaned = cleanSchemaForOpenAI(generic);
  logger->Debug("Cleaned schema for OpenAI", {"schema", json::writeIndented(cleaned)});

  ValueMap body{{"model", model}};
  types::ValueList messages;
  std::string system = systemPromptOption(options);
  if (!system.empty()) messages.push_back(message("system", system));
  messages.push_back(message("user", prompt));
  body["messages"] = Value(std::move(messages));
  body["response_format"] = Value(ValueMap{
      {"type", "json_schema"},
      {"json_schema", Value(ValueMap{{"name", "structured_response"}, {"schema", Value::fromJson(cleaned)},
                                     {"strict", true}})}});
  mergeOptions(body, options_, options, {"system_prompt"}, needsMaxCompletionTokens());
  auto encoded = types::encodeMap(body);
  if (!encoded.ok()) {
    logger->Error("Failed to marshal request with schema", {"error", encoded.error()});
    return encoded.error();
  }
  logger->Debug("Full request to OpenAI", {"request", *encoded});
  return encoded;
}

Result<std::string> OpenAIProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"stream", true}};
  body["messages"] = Value(types::ValueList{message("user", prompt)});
  mergeOptions(body, options_, options, {"stream"}, needsMaxCompletionTokens());
  return types::encodeMap(body);
}

Result<std::string> OpenAIProvider::ParseResponse(const std::string& body) {
  auto choices = decodeChoices(body);
  if (!choices.ok()) return choices.error();
  if (choices->empty()) return orvane::Error("empty response from API");
  const ChoiceRecord& first = choices->front();
  if (!first.content.empty()) return first.content;
  if (!first.toolCalls.empty()) {
    std::vector<std::string> rendered;
    for (const auto& call : first.toolCalls) {
      if (!call.arguments) {
        return orvane::Error("error parsing function arguments: unexpected end of JSON input");
      }
      auto text = utils::FormatFunctionCall(call.name, Value::fromJson(*call.arguments));
      if (!text.ok()) return orvane::Error::wrap("error formatting function call", text.error());
      rendered.push_back(*text);
    }
    return text::join(rendered, "\n");
  }
  return orvane::Error("no content or tool calls in response");
}

Result<std::string> OpenAIProvider::ParseStreamResponse(const std::string& data) {
  std::string trimmed = text::trimSpace(data);
  if (trimmed.empty()) return orvane::Error("empty chunk");
  if (trimmed == "[DONE]") return llm::EndOfStream();
  auto parsed = json::parse(trimmed);
  if (!parsed.ok()) return orvane::Error::wrap("malformed response", parsed.error());
  if (!parsed->is_object()) {
    return orvane::Error::wrap("malformed response", kindError(*parsed, "", "openai.StreamResponse"));
  }
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) {
    if (choices != parsed->end() && !choices->is_null() && !choices->is_array()) {
      return orvane::Error::wrap("malformed response", kindError(*choices, "StreamResponse.choices", "[]struct"));
    }
    return orvane::Error("no choices in response");
  }
  const json::Json& first = (*choices)[0];
  auto str = [](const json::Json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (!str(first, "finish_reason").empty()) return llm::EndOfStream();
  json::Json delta = first.is_object() ? first.value("delta", json::Json::object()) : json::Json::object();
  std::string role = str(delta, "role");
  std::string content = str(delta, "content");
  if (!role.empty() && content.empty()) return orvane::Error(llm::kSkipToken);
  return content;
}

Result<std::string> OpenAIProvider::HandleFunctionCalls(const std::string& body) {
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error::wrap("error extracting function calls", calls.error());
  if (calls->empty()) return orvane::Error("no function calls found in response");
  types::ValueList list;
  for (const auto& c : *calls) list.push_back(Value(c));
  Value all(std::move(list));
  logger->Debug("Function calls to handle", {"calls", all});
  auto encoded = all.toJson();
  if (!encoded.ok()) return encoded.error();
  return json::write(*encoded);
}

}  // namespace orvane::tessel::providers
