/*
 * Reuses the OpenAI provider's request and answer handling and changes the address, the name and
 * the way configuration defaults are stored.
 */
#include "tessel/providers/deepseek.h"

namespace orvane::tessel::providers {

std::shared_ptr<Provider> NewDeepSeekProvider(const std::string& apiKey, const std::string& model,
                                              const HeaderMap& extraHeaders) {
  return std::make_shared<DeepSeekProvider>(apiKey, model, extraHeaders);
}

DeepSeekProvider::DeepSeekProvider(const std::string& apiKey_, const std::string& model_,
                                   const HeaderMap& extraHeaders_)
    : OpenAIProvider(apiKey_, model_, extraHeaders_) {
  // The member belongs to the base class, so it cannot go in the initializer list and is assigned
  // once the base constructor has run.
  endpoint = endpointFromEnv("LLM_DEEPSEEK_ENDPOINT", kDeepSeekDefaultEndpoint);
}

std::string DeepSeekProvider::Endpoint() { return endpoint; }
std::string DeepSeekProvider::Name() { return "deepseek"; }

void DeepSeekProvider::SetDefaultOptions(const config::Config& config) {
  SetOption("temperature", config.Temperature);
  SetOption("max_tokens", config.MaxTokens);
  // No configured seed means no call, so an earlier seed stays.
  if (config.Seed) SetOption("seed", *config.Seed);
  logger->Debug("Default options set", {"temperature", config.Temperature, "max_tokens", config.MaxTokens});
}

}  // namespace orvane::tessel::providers
