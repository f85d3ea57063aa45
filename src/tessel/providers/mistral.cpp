#include "tessel/providers/mistral.h"

#include "tessel/providers/chat_wire.h"
#include "tessel/utils/response_parser.h"

namespace orvane::tessel::providers {

using types::Value;

MistralProvider::MistralProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders)
    : apiKey(apiKey),
      model(model),
      extraHeaders(extraHeaders),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_MISTRAL_ENDPOINT", kMistralDefaultEndpoint)) {}

std::shared_ptr<Provider> NewMistralProvider(const std::string& apiKey, const std::string& model,
                                          const HeaderMap& extraHeaders) {
  return std::make_shared<MistralProvider>(apiKey, model, extraHeaders);
}

std::string MistralProvider::Endpoint() { return endpoint; }

std::string MistralProvider::Name() { return "mistral"; }

HeaderMap MistralProvider::Headers() {
  HeaderMap headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> MistralProvider::HandleFunctionCalls(const std::string& body) {
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error("error extracting function calls: " + calls.error().message(), calls.error());
  if (calls->empty()) return std::string();
  return wire::callsToJSON(*calls);
}

Result<std::string> MistralProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"messages", types::ValueList{wire::chatMessage("user", prompt)}}};
  wire::putAll(body, options_);
  wire::putAll(body, options);
  return types::encodeMap(body);
}

Result<std::string> MistralProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                            ValueMap& options) {
  types::ValueList list;
  auto sys = options.find("system_prompt");
  if (sys != options.end() && sys->second.isText() && !sys->second.asText().empty()) {
    list.push_back(wire::chatMessage("system", sys->second.asText()));
  }
  for (const auto& m : messages) list.push_back(wire::chatMessage(m.Role, m.Content));
  ValueMap body{{"model", model}, {"messages", std::move(list)}};
  wire::putAll(body, options_, {"messages", "system_prompt"});
  wire::putAll(body, options, {"messages", "system_prompt", "structured_messages"});
  return types::encodeMap(body);
}

Result<std::string> MistralProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                          const types::Value& schema) {
  ValueMap body{{"model", model},
                {"messages", types::ValueList{wire::chatMessage("user", prompt)}},
                {"response_format", ValueMap{{"type", "json_schema"}, {"schema", schema}}}};
  wire::putAll(body, options);
  auto strict = options.find("strict");
  auto format = body.find("response_format");
  if (strict != options.end() && strict->second.isBool() && strict->second.asBool() && format != body.end() &&
      format->second.is(Value::Kind::Map)) {
    ValueMap inner = format->second.asMap();
    inner["strict"] = true;
    format->second = Value(std::move(inner));
  }
  return types::encodeMap(body);
}

Result<std::string> MistralProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> MistralProvider::ParseStreamResponse(const std::string& data) {
  auto chunk = wire::parseRecord(data, "mistralStreamChunk");
  if (!chunk.ok()) return chunk.error();
  auto choices = wire::member(*chunk, "choices", wire::Want::List, "mistralStreamChunk.choices");
  if (!choices.ok()) return choices.error();
  std::string first;
  bool haveFirst = false;
  if (*choices) {
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return orvane::Error("json: cannot unmarshal " + wire::kindName(choice) +
                             " into Go struct field mistralStreamChunk.choices of type object");
      }
      auto delta = wire::member(choice, "delta", wire::Want::Object, "mistralStreamChunk.choices.delta");
      if (!delta.ok()) return delta.error();
      std::string content;
      if (*delta) {
        if (auto err = wire::readText(**delta, "content", content, "mistralStreamChunk.choices.delta.content")) return err;
      }
      if (!haveFirst) {
        first = content;
        haveFirst = true;
      }
    }
  }
  return first;
}

void MistralProvider::SetDefaultOptions(const config::Config& config) {
  options_["temperature"] = config.Temperature;
  options_["max_tokens"] = config.MaxTokens;
  if (config.Seed) options_["seed"] = *config.Seed;
}

void MistralProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

void MistralProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void MistralProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

Result<std::string> MistralProvider::ParseResponse(const std::string& body) {
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing response: " + e.message(), e); };
  auto resp = wire::parseRecord(body, "mistralResponse");
  if (!resp.ok()) return fail(resp.error());
  auto choices = wire::member(*resp, "choices", wire::Want::List, "mistralResponse.choices");
  if (!choices.ok()) return fail(choices.error());

  struct Call {
    std::string name;
    const json::Json* function = nullptr;
  };
  std::string content;
  std::vector<Call> calls;
  bool haveFirst = false;
  if (*choices) {
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return fail(orvane::Error("json: cannot unmarshal " + wire::kindName(choice) +
                                  " into Go struct field mistralResponse.choices of type object"));
      }
      auto message = wire::member(choice, "message", wire::Want::Object, "mistralResponse.choices.message");
      if (!message.ok()) return fail(message.error());
      std::string text;
      std::vector<Call> found;
      if (*message) {
        if (auto err = wire::readText(**message, "content", text, "mistralResponse.choices.message.content")) {
          return fail(err);
        }
        auto toolCalls = wire::member(**message, "tool_calls", wire::Want::List, "mistralResponse.choices.message.tool_calls");
        if (!toolCalls.ok()) return fail(toolCalls.error());
        if (*toolCalls) {
          for (const auto& call : **toolCalls) {
            if (!call.is_object() && !call.is_null()) {
              return fail(orvane::Error("json: cannot unmarshal " + wire::kindName(call) +
                                        " into Go struct field mistralResponse.choices.message.tool_calls of type object"));
            }
            auto function = wire::member(call, "function", wire::Want::Object,
                                         "mistralResponse.choices.message.tool_calls.function");
            if (!function.ok()) return fail(function.error());
            Call c;
            c.function = *function;
            if (*function) {
              if (auto err = wire::readText(**function, "name", c.name,
                                            "mistralResponse.choices.message.tool_calls.function.name")) {
                return fail(err);
              }
            }
            found.push_back(std::move(c));
          }
        }
      }
      if (!haveFirst) {
        content = text;
        calls = std::move(found);
        haveFirst = true;
      }
    }
  }
  if (!haveFirst || content.empty()) return orvane::Error("empty response from API");
  std::string result = content;
  for (const auto& c : calls) {
    auto args = c.function ? wire::rawValue(*c.function, "arguments")
                           : Result<types::Value>(orvane::Error("unexpected end of JSON input"));
    if (!args.ok()) return orvane::Error("error parsing function arguments: " + args.error().message(), args.error());
    auto text = utils::FormatFunctionCall(c.name, *args);
    if (!text.ok()) return orvane::Error("error formatting function call: " + text.error().message(), text.error());
    result += "\n" + *text;
  }
  return result;
}

}  // namespace orvane::tessel::providers
