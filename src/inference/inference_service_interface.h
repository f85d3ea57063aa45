// What the agent runtime needs of the language-model service. The runtime knows only this
// interface; `InferenceServiceAdapter` is its one implementation, over the inference service.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace orvane::inference {

class InferenceServiceInterface {
 public:
  virtual ~InferenceServiceInterface() = default;
  virtual Result<std::string> GenerateStructuredOutput(const std::string& prompt, const std::string& schema) = 0;
  virtual Result<std::string> GenerateText(const std::string& prompt, const std::string& instruction) = 0;
  virtual Result<std::string> GenerateTextWithCoT(const std::string& prompt) = 0;
  virtual bool IsRunning() = 0;
};

}  // namespace orvane::inference
