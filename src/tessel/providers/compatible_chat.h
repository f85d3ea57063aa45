// The OpenAI-compatible chat-completions providers of the library: Groq and Mistral, one class
// told apart by a small table of traits.
//
// Addresses: the settings LLM_GROQ_ENDPOINT (default
// "https://api.groq.com/openai/v1/chat/completions") and LLM_MISTRAL_ENDPOINT (default
// "https://api.mistral.ai/v1/chat/completions"), read at construction. Every option passes into
// the body under its own key. Groq has no JSON-schema support and its answers are read for
// their text only; Mistral supports JSON schemas, leaves its own "system_prompt" option out of
// message-list bodies, and gives an answer's text followed by its tool calls as function-call
// text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

inline constexpr const char* kGroqDefaultEndpoint = "https://api.groq.com/openai/v1/chat/completions";
inline constexpr const char* kMistralDefaultEndpoint = "https://api.mistral.ai/v1/chat/completions";

// What sets one vendor apart.
struct CompatibleChatTraits {
  const char* name;             // the provider's name ("groq")
  const char* endpointSetting;  // the setting that holds its address
  const char* defaultEndpoint;
  const char* responseRecord;   // the answer's record name in decoding errors
  const char* streamRecord;     // the stream chunk's record name in decoding errors
  bool jsonSchema;              // JSON-schema requests supported
  bool toolCalls;               // answers carry tool calls, added as function-call text
  bool ownSystemPromptInMessages;  // its own "system_prompt" option reaches message-list bodies
};

extern const CompatibleChatTraits kGroqTraits;
extern const CompatibleChatTraits kMistralTraits;

class CompatibleChatProvider : public Provider {
 public:
  CompatibleChatProvider(const CompatibleChatTraits& traits, const std::string& apiKey, const std::string& model,
                         const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  Result<std::string> HandleFunctionCalls(const std::string& body) override;
  HeaderMap Headers() override;
  std::string Name() override;
  Result<std::string> ParseResponse(const std::string& body) override;
  Result<std::string> ParseStreamResponse(const std::string& data) override;
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override;
  Result<std::string> PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                 ValueMap& options) override;
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const types::Value& schema) override;
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  bool SupportsJSONSchema() override { return traits_.jsonSchema; }
  bool SupportsStreaming() override { return true; }

  const ValueMap& options() const { return options_; }

 private:
  const CompatibleChatTraits& traits_;
  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // read from the setting at construction
};

}  // namespace orvane::tessel::providers
