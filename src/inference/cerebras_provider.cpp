/*
 * Binds the shared chat-completions provider to the Cerebras traits and adds no behaviour of its
 * own, so changes belong in the traits or the shared client; the factory function wraps
 * construction in a shared pointer.
 */
#include "inference/cerebras_provider.h"

namespace orvane::inference {

CerebrasProvider::CerebrasProvider(const std::string& apiKey, const std::string& model,
                                   const HeaderMap& extraHeaders)
    : ChatCompletionsProvider(cerebrasTraits(), apiKey, model, extraHeaders) {}

std::shared_ptr<tessel::providers::Provider> NewCerebrasProvider(const std::string& apiKey, const std::string& model,
                                                                 const HeaderMap& extraHeaders) {
  return std::make_shared<CerebrasProvider>(apiKey, model, extraHeaders);
}

}  // namespace orvane::inference
