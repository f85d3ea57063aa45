#include "tessel/providers/groq.h"

#include "tessel/providers/chat_wire.h"
#include "tessel/utils/response_parser.h"

namespace orvane::tessel::providers {

using types::Value;

GroqProvider::GroqProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders)
    : apiKey(apiKey),
      model(model),
      extraHeaders(extraHeaders),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv("LLM_GROQ_ENDPOINT", kGroqDefaultEndpoint)) {}

std::shared_ptr<Provider> NewGroqProvider(const std::string& apiKey, const std::string& model,
                                          const HeaderMap& extraHeaders) {
  return std::make_shared<GroqProvider>(apiKey, model, extraHeaders);
}

std::string GroqProvider::Endpoint() { return endpoint; }

std::string GroqProvider::Name() { return "groq"; }

HeaderMap GroqProvider::Headers() {
  HeaderMap headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> GroqProvider::HandleFunctionCalls(const std::string& body) {
  auto calls = utils::ExtractFunctionCalls(body);
  if (!calls.ok()) return orvane::Error("error extracting function calls: " + calls.error().message(), calls.error());
  if (calls->empty()) return std::string();
  return wire::callsToJSON(*calls);
}

Result<std::string> GroqProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  ValueMap body{{"model", model}, {"messages", types::ValueList{wire::chatMessage("user", prompt)}}};
  wire::putAll(body, options_);
  wire::putAll(body, options);
  return types::encodeMap(body);
}

Result<std::string> GroqProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                            ValueMap& options) {
  types::ValueList list;
  auto sys = options.find("system_prompt");
  if (sys != options.end() && sys->second.isText() && !sys->second.asText().empty()) {
    list.push_back(wire::chatMessage("system", sys->second.asText()));
  }
  for (const auto& m : messages) list.push_back(wire::chatMessage(m.Role, m.Content));
  ValueMap body{{"model", model}, {"messages", std::move(list)}};
  wire::putAll(body, options_, {"messages"});
  wire::putAll(body, options, {"messages", "system_prompt", "structured_messages"});
  return types::encodeMap(body);
}

Result<std::string> GroqProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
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

Result<std::string> GroqProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> GroqProvider::ParseStreamResponse(const std::string& data) {
  auto chunk = wire::parseRecord(data, "groqStreamChunk");
  if (!chunk.ok()) return chunk.error();
  auto choices = wire::member(*chunk, "choices", wire::Want::List, "groqStreamChunk.choices");
  if (!choices.ok()) return choices.error();
  std::string first;
  bool haveFirst = false;
  if (*choices) {
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return orvane::Error("json: cannot unmarshal " + wire::kindName(choice) +
                             " into Go struct field groqStreamChunk.choices of type object");
      }
      auto delta = wire::member(choice, "delta", wire::Want::Object, "groqStreamChunk.choices.delta");
      if (!delta.ok()) return delta.error();
      std::string content;
      if (*delta) {
        if (auto err = wire::readText(**delta, "content", content, "groqStreamChunk.choices.delta.content")) return err;
      }
      if (!haveFirst) {
        first = content;
        haveFirst = true;
      }
    }
  }
  return first;
}

void GroqProvider::SetDefaultOptions(const config::Config& config) {
  options_["temperature"] = config.Temperature;
  options_["max_tokens"] = config.MaxTokens;
  if (config.Seed) options_["seed"] = *config.Seed;
}

void GroqProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

void GroqProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void GroqProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

Result<std::string> GroqProvider::ParseResponse(const std::string& body) {
  auto fail = [](const orvane::Error& e) { return orvane::Error("error parsing response: " + e.message(), e); };
  auto resp = wire::parseRecord(body, "groqResponse");
  if (!resp.ok()) return fail(resp.error());
  auto choices = wire::member(*resp, "choices", wire::Want::List, "groqResponse.choices");
  if (!choices.ok()) return fail(choices.error());
  std::string content;
  bool haveFirst = false;
  if (*choices) {
    for (const auto& choice : **choices) {
      if (!choice.is_object() && !choice.is_null()) {
        return fail(orvane::Error("json: cannot unmarshal " + wire::kindName(choice) +
                                  " into Go struct field groqResponse.choices of type object"));
      }
      auto message = wire::member(choice, "message", wire::Want::Object, "groqResponse.choices.message");
      if (!message.ok()) return fail(message.error());
      std::string text;
      if (*message) {
        if (auto err = wire::readText(**message, "content", text, "groqResponse.choices.message.content")) return fail(err);
      }
      if (!haveFirst) {
        content = text;
        haveFirst = true;
      }
    }
  }
  if (!haveFirst || content.empty()) return orvane::Error("empty response from API");
  return content;
}

}  // namespace orvane::tessel::providers
