/*
 * Turns prompt text into a library prompt and hands it to the wrapped model.
 */
#include "inference/llm_adapter.h"

#include "platform/core/context.h"
#include "tessel/llm/prompt.h"

namespace orvane::inference {

LLMAdapter::LLMAdapter(std::shared_ptr<tessel::llm::LLM> llm, std::string providerName)
    : LLM(std::move(llm)), ProviderName(std::move(providerName)) {}

Result<std::string> LLMAdapter::GenerateText(const Context& ctx, const std::string& prompt) {
  // LLM is a public field that may be null, so each call checks it before use.
  if (!LLM) return Error("LLMAdapter: no model");
  return LLM->Generate(ctx, tessel::llm::NewPrompt(prompt));
}

}  // namespace orvane::inference
