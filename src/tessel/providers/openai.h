// The OpenAI chat-completions provider, the library's reference chat-completions provider.
//
// Address: the setting LLM_OPENAI_ENDPOINT, default "https://api.openai.com/v1/chat/completions".
// Bodies are compact JSON with their members in ascending name order. Models whose names start
// with "o", or contain "4o" or "-o", take "max_completion_tokens" instead of "max_tokens".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

inline constexpr const char* kOpenAIDefaultEndpoint = "https://api.openai.com/v1/chat/completions";

class OpenAIProvider : public Provider {
 public:
  OpenAIProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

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
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  // Whether the model takes "max_completion_tokens" instead of "max_tokens".
  bool needsMaxCompletionTokens() const;

  // The provider's own option map (read-only view, for inspection).
  const ValueMap& options() const { return options_; }

 protected:
  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // read from the setting at construction
};

// Keeps only "type", "required", "items" and "properties" (recursively); objects get
// "additionalProperties": false. A value that is not an object is returned unchanged.
json::Json cleanSchemaForOpenAI(const json::Json& schema);

}  // namespace orvane::tessel::providers
