/*
 * Builds a ChatCompletionsProvider from the traits of deepseekTraits and the caller's key, model
 * and headers; the class adds no state or methods beyond its constructor, so request handling
 * belongs to the base.
 */
#include "inference/deepseek_provider.h"

namespace orvane::inference {

DeepseekProvider::DeepseekProvider(const std::string& apiKey, const std::string& model,
                                   const HeaderMap& extraHeaders)
    : ChatCompletionsProvider(deepseekTraits(), apiKey, model, extraHeaders) {}

std::shared_ptr<tessel::providers::Provider> NewDeepseekProvider(const std::string& apiKey, const std::string& model,
                                                                 const HeaderMap& extraHeaders) {
  return std::make_shared<DeepseekProvider>(apiKey, model, extraHeaders);
}

}  // namespace orvane::inference
