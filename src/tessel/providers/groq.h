// The Groq chat-completions provider (OpenAI-compatible).
//
// Address: the setting LLM_GROQ_ENDPOINT, default "https://api.groq.com/openai/v1/chat/completions".
// Every option passes into the body under its own key; no JSON-schema support; answers are read for
// their text only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

// Fallback passed to endpointFromEnv by the constructor. Being inline, it is one object across the
// source files that include it.
inline constexpr const char* kGroqDefaultEndpoint = "https://api.groq.com/openai/v1/chat/completions";

// Holds what requests share and turns it, with per-request input, into an address, headers and a
// body; sending is left to the caller, who gives the reply to a Parse method. Setters write the
// members without a lock, so a provider used from several threads needs locking outside.
class GroqProvider : public Provider {
 public:
  GroqProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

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
  // Writes "stream" into options, which the caller sees afterwards.
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  // PrepareRequestWithSchema does not test this, so the caller has to.
  bool SupportsJSONSchema() override { return false; }
  bool SupportsStreaming() override { return true; }

  // A live reference: later SetOption calls show through it, and it must not outlive the provider.
  const ValueMap& options() const { return options_; }

 private:
  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;
  // Sent with prompt and message-list requests, not with schema ones.
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // read from the setting at construction
};

}  // namespace orvane::tessel::providers
