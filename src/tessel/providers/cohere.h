// The Cohere chat provider (chat interface, version 2).
//
// Address: the setting LLM_COHERE_ENDPOINT, default "https://api.cohere.com/v2/chat".
// The provider's own options go with every request and every caller option passes into the
// body unfiltered. A message list is sent in the single-message form: the last user message
// as "message", the earlier turns as "chat_history", the system text as "preamble".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

inline constexpr const char* kCohereDefaultEndpoint = "https://api.cohere.com/v2/chat";

class CohereProvider : public Provider {
 public:
  CohereProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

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
  // Sets "stream" to true in `options`, then builds as PrepareRequest.
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  const ValueMap& options() const { return options_; }

 private:
  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // read from the setting at construction
};

}  // namespace orvane::tessel::providers
