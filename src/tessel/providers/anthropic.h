// The Anthropic messages provider.
//
// Address: the setting LLM_ANTHROPIC_ENDPOINT, default "https://api.anthropic.com/v1/messages".
// Written for prompt caching: every request carries the prompt-caching beta header, a system
// text goes out as up to three blocks of which all but the first are cache points, and the
// option "enable_caching" marks the user content as a cache point. Tool-use blocks of an
// answer come back as function-call text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

inline constexpr const char* kAnthropicDefaultEndpoint = "https://api.anthropic.com/v1/messages";

// Put ahead of the system text when a request offers two or more tools.
inline constexpr const char* kAnthropicMultiToolInstruction =
    "When multiple tools are needed to answer a question, you should identify all required tools upfront and use "
    "them all at once in your response, rather than using them sequentially. Do not wait for tool results before "
    "calling other tools.";

class AnthropicProvider : public Provider {
 public:
  AnthropicProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  Result<std::string> HandleFunctionCalls(const std::string& body) override;
  // Exactly four entries: content type, API version, prompt-caching beta and the key.
  HeaderMap Headers() override;
  std::string Name() override;
  Result<std::string> ParseResponse(const std::string& body) override;
  Result<std::string> ParseStreamResponse(const std::string& data) override;
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override;
  Result<std::string> PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                 ValueMap& options) override;
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const types::Value& schema) override;
  // Takes "system_prompt", "max_tokens" and "temperature" out of `options` where it uses them.
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  const ValueMap& options() const { return options_; }
  const HeaderMap& storedExtraHeaders() const { return extraHeaders; }

 private:
  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;  // kept, never sent
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // read from the setting at construction
};

// Cuts the text at every "\n\n" into paragraphs and groups them into at most `count` parts,
// the first (paragraphs % count) parts one paragraph longer; a count of 1 or less gives the
// whole text.
std::vector<std::string> splitSystemPrompt(const std::string& text, int count);

}  // namespace orvane::tessel::providers
