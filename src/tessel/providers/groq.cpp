/*
 * Turns prompts, message lists and options into chat-completions request bodies and reads answer
 * text back out of replies, with the wire helpers doing the JSON work. The constructor fixes key,
 * model and address; the setters may then change the stored options, extra headers and logger. The
 * methods for prompts and message lists combine the stored options with the caller's map, while
 * the schema method uses the caller's alone.
 */
#include "tessel/providers/groq.h"

#include "tessel/providers/chat_wire.h"

namespace orvane::tessel::providers {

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
  // Assigned after the two defaults, so an extra header of the same name wins over them.
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> GroqProvider::HandleFunctionCalls(const std::string& body) {
  return wire::functionCallsJSON(body);
}

Result<std::string> GroqProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  return wire::userPromptBody(model, prompt, options_, options);
}

Result<std::string> GroqProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                            ValueMap& options) {
  // Only "messages" is on the list of stored keys to leave out, so a stored "system_prompt" still
  // reaches the body.
  return wire::messagesBody(model, messages, options_, {"messages"}, options);
}

Result<std::string> GroqProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                          const types::Value& schema) {
  return wire::jsonSchemaBody(model, prompt, options, schema);
}

Result<std::string> GroqProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // Changes the caller's map, and PrepareRequest then carries the flag into the body like the
  // other options.
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> GroqProvider::ParseStreamResponse(const std::string& data) {
  return wire::firstDeltaContent(data, "groqStreamChunk");
}

void GroqProvider::SetDefaultOptions(const config::Config& config) {
  options_["temperature"] = config.Temperature;
  options_["max_tokens"] = config.MaxTokens;
  // An absent seed leaves the key untouched, so a seed from an earlier configuration survives a
  // second call.
  if (config.Seed) options_["seed"] = *config.Seed;
}

void GroqProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

void GroqProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void GroqProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

Result<std::string> GroqProvider::ParseResponse(const std::string& body) {
  return wire::firstChoiceText(body, "groqResponse", /*toolCalls=*/false);
}

}  // namespace orvane::tessel::providers
