// Text generators: anything that turns a prompt text into an answer text. The context
// manager sends chunks to one. `LLMAdapter` is the system's kind: a core library model
// with the name of its provider (the name only paces sequential chunk processing).
#pragma once

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/llm/llm.h"

namespace orvane::inference {

class TextGenerator {
 public:
  virtual ~TextGenerator() = default;
  // Ends early with the context's error when the context ends.
  virtual Result<std::string> GenerateText(const Context& ctx, const std::string& prompt) = 0;
};

class LLMAdapter : public TextGenerator {
 public:
  LLMAdapter(std::shared_ptr<tessel::llm::LLM> llm, std::string providerName);

  // One `Generate` of the model with a prompt made from the text (no options), under the
  // caller's context; its text and error come back unchanged.
  Result<std::string> GenerateText(const Context& ctx, const std::string& prompt) override;

  std::shared_ptr<tessel::llm::LLM> LLM;
  std::string ProviderName;
};

}  // namespace orvane::inference
