// The OpenRouter provider: chat and text completions routed to many model vendors.
//
// Addresses: the chat address is the setting LLM_OPENROUTER_ENDPOINT, default
// "https://openrouter.ai/api/v1/chat/completions"; the text-completion and generation look-up
// addresses sit beside it ("<base>/completions", "<base>/generation?id=<id>", where <base> is
// the chat address without "/chat/completions"). The referer header names the library's
// repository, the setting LLM_OPENROUTER_REFERER.
//
// Beyond the plain chat request a few option keys become routing fields: "fallback_models"
// (-> "models"), "auto_route" (-> model "openrouter/auto"), "provider_preferences"
// (-> "provider"), "system_message" (-> a first system message) and, in message-list
// requests, "enable_prompt_caching" (long user messages of "anthropic/" models become cache
// points). Registered at program start under "openrouter", after the built-in providers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

inline constexpr const char* kOpenRouterDefaultEndpoint = "https://openrouter.ai/api/v1/chat/completions";
inline constexpr const char* kOpenRouterDefaultReferer = "https://github.com/orvane/tessel";
inline constexpr const char* kOpenRouterAutoModel = "openrouter/auto";

class OpenRouterProvider : public Provider {
 public:
  OpenRouterProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  // The body itself when its first choice calls functions; empty otherwise.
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
  // Works on a copy of `options`.
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  std::string CompletionsEndpoint() const;
  // The id goes into the address unchanged.
  std::string GenerationEndpoint(const std::string& generationId) const;
  Result<std::string> PrepareCompletionRequest(const std::string& prompt, const ValueMap& options);

  const ValueMap& options() const { return options_; }

 private:
  // The caller's options, "model", the provider options the caller lacks, then the
  // fallback-models or automatic-route rule.
  ValueMap mergeOptions(const ValueMap& options) const;
  Result<std::string> chatRequest(const std::string& prompt, const ValueMap& options, const types::Value* schema);

  std::string apiKey;
  std::string model;
  HeaderMap extraHeaders;
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
  std::string endpoint;  // chat address, read from the setting at construction
  std::string base;      // the chat address without "/chat/completions"
  std::string referer;
};

}  // namespace orvane::tessel::providers
