/*
 * Builds request bodies, headers and addresses for chat services that share one wire format, and
 * pulls the text out of their answers. One class serves both vendors: a constant traits table,
 * chosen by the factory function, supplies the names and switches, and the wire helpers do the
 * encoding and decoding. Options stored by SetDefaultOptions and SetOption join the caller's
 * per-request options when a prompt or message-list body is built.
 */
#include "tessel/providers/compatible_chat.h"

#include "tessel/providers/chat_wire.h"

namespace orvane::tessel::providers {

// The header's extern declaration gives this constant external linkage; a namespace-scope const is
// otherwise private to its source file.
const CompatibleChatTraits kGroqTraits = {
    .name = "groq",
    .endpointSetting = "LLM_GROQ_ENDPOINT",
    .defaultEndpoint = kGroqDefaultEndpoint,
    .responseRecord = "groqResponse",
    .streamRecord = "groqStreamChunk",
    .jsonSchema = false,
    .toolCalls = false,
    .ownSystemPromptInMessages = true,
};

const CompatibleChatTraits kMistralTraits = {
    .name = "mistral",
    .endpointSetting = "LLM_MISTRAL_ENDPOINT",
    .defaultEndpoint = kMistralDefaultEndpoint,
    .responseRecord = "mistralResponse",
    .streamRecord = "mistralStreamChunk",
    .jsonSchema = true,
    .toolCalls = true,
    .ownSystemPromptInMessages = false,
};

// Keeps a reference to the traits, not a copy, so the table must outlive the provider; the two
// constants above do. The address is looked up once here, and later changes to the setting do not
// reach this object.
CompatibleChatProvider::CompatibleChatProvider(const CompatibleChatTraits& traits, const std::string& apiKey,
                                               const std::string& model, const HeaderMap& extraHeaders)
    : traits_(traits),
      apiKey(apiKey),
      model(model),
      extraHeaders(extraHeaders),
      logger(utils::NewLogger(utils::LogLevel::Info)),
      endpoint(endpointFromEnv(traits.endpointSetting, traits.defaultEndpoint)) {}

std::shared_ptr<Provider> NewGroqProvider(const std::string& apiKey, const std::string& model,
                                          const HeaderMap& extraHeaders) {
  return std::make_shared<CompatibleChatProvider>(kGroqTraits, apiKey, model, extraHeaders);
}

std::shared_ptr<Provider> NewMistralProvider(const std::string& apiKey, const std::string& model,
                                             const HeaderMap& extraHeaders) {
  return std::make_shared<CompatibleChatProvider>(kMistralTraits, apiKey, model, extraHeaders);
}

std::string CompatibleChatProvider::Endpoint() { return endpoint; }

std::string CompatibleChatProvider::Name() { return traits_.name; }

HeaderMap CompatibleChatProvider::Headers() {
  HeaderMap headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
  // Extra headers go in last, so one named "Authorization" replaces the bearer value built above.
  for (const auto& [k, v] : extraHeaders) headers[k] = v;
  return headers;
}

Result<std::string> CompatibleChatProvider::HandleFunctionCalls(const std::string& body) {
  return wire::functionCallsJSON(body);
}

Result<std::string> CompatibleChatProvider::PrepareRequest(const std::string& prompt, ValueMap& options) {
  return wire::userPromptBody(model, prompt, options_, options);
}

Result<std::string> CompatibleChatProvider::PrepareRequestWithMessages(
    const std::vector<types::MemoryMessage>& messages, ValueMap& options) {
  // The name list holds the keys of options_ to leave out of the body. With Groq's table a stored
  // "system_prompt" stays in; with Mistral's it is dropped.
  if (traits_.ownSystemPromptInMessages) return wire::messagesBody(model, messages, options_, {"messages"}, options);
  return wire::messagesBody(model, messages, options_, {"messages", "system_prompt"}, options);
}

Result<std::string> CompatibleChatProvider::PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                                     const types::Value& schema) {
  return wire::jsonSchemaBody(model, prompt, options, schema);
}

Result<std::string> CompatibleChatProvider::PrepareStreamRequest(const std::string& prompt, ValueMap& options) {
  // Written into the caller's own map, so the flag is still there if that map is used for a later
  // request.
  options["stream"] = true;
  return PrepareRequest(prompt, options);
}

Result<std::string> CompatibleChatProvider::ParseStreamResponse(const std::string& data) {
  return wire::firstDeltaContent(data, traits_.streamRecord);
}

Result<std::string> CompatibleChatProvider::ParseResponse(const std::string& body) {
  return wire::firstChoiceText(body, traits_.responseRecord, traits_.toolCalls);
}

void CompatibleChatProvider::SetDefaultOptions(const config::Config& config) {
  options_["temperature"] = config.Temperature;
  options_["max_tokens"] = config.MaxTokens;
  // Without a configured seed, one stored earlier stays in place.
  if (config.Seed) options_["seed"] = *config.Seed;
}

// Replaces the whole set rather than merging into it.
void CompatibleChatProvider::SetExtraHeaders(const HeaderMap& headers) { extraHeaders = headers; }

void CompatibleChatProvider::SetLogger(std::shared_ptr<utils::Logger> l) { logger = std::move(l); }

void CompatibleChatProvider::SetOption(const std::string& key, const types::Value& value) { options_[key] = value; }

}  // namespace orvane::tessel::providers
