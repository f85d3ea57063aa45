// The library's own DeepSeek provider: the OpenAI provider under another name and address.
//
// Address: the setting LLM_DEEPSEEK_ENDPOINT, default "https://api.deepseek.com/chat/completions".
#pragma once

#include <string>

#include "tessel/providers/openai.h"

namespace orvane::tessel::providers {

inline constexpr const char* kDeepSeekDefaultEndpoint = "https://api.deepseek.com/chat/completions";

class DeepSeekProvider : public OpenAIProvider {
 public:
  DeepSeekProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  std::string Name() override;
  void SetDefaultOptions(const config::Config& config) override;
};

}  // namespace orvane::tessel::providers
