/*
 * Adapts prompts, message lists and schemas to the Mistral chat service and decodes its replies,
 * leaving the JSON work to the wire helpers. Stored options live as long as the provider and go
 * into prompt and message-list requests; the caller's map is passed in per request. Address and
 * headers come from their own methods, so whoever sends the body collects all three.
 */
#include "tessel/providers/mistral.h"

#include "tessel/providers/chat_wire.h"

namespace orvane::tessel::providers {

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
  // Runs last so that extra headers can override the content type or the bearer value.
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> MistralProvider::HandleFunctionCalls(const std::string& body) {
  return wire::functionCallsJSON(body);
}

Result<std::string> MistralProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  return wire::userPromptBody(model, prompt, options_, options);
}

Result<std::string> MistralProvider::PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                            ValueMap& options) {
  // The two names are stored options kept out of the body, so a system prompt set through
  // SetOption does not enter a message-list request this way.
  return wire::messagesBody(model, messages, options_, {"messages", "system_prompt"}, options);
}

Result<std::string> MistralProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                          const types::Value& schema) {
  // options_ is not passed, so a temperature set by SetDefaultOptions is absent unless the
  // caller's map has it too.
  return wire::jsonSchemaBody(model, prompt, options, schema);
}

Result<std::string> MistralProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // Stays set in the caller's map after the call.
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> MistralProvider::ParseStreamResponse(const std::string& data) {
  return wire::firstDeltaContent(data, "mistralStreamChunk");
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
  // The true flag adds the answer's tool calls after its text as function-call text.
  return wire::firstChoiceText(body, "mistralResponse", /*toolCalls=*/true);
}

}  // namespace orvane::tessel::providers
