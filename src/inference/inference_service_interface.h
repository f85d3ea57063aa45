// What the agent runtime needs of the language-model service. The runtime knows only this
// interface; `InferenceServiceAdapter` is its one implementation, over the inference service.
//
// Every generation takes the caller's context first: when it ends (the client went away, the
// agent was deactivated, the program shuts down) the model call under way and its retries stop,
// and the operation returns the context's error.
#pragma once

#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane::inference {

class InferenceServiceInterface {
 public:
  virtual ~InferenceServiceInterface() = default;
  virtual Result<std::string> GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                                       const std::string& schema) = 0;
  virtual Result<std::string> GenerateText(const Context& ctx, const std::string& prompt,
                                           const std::string& instruction) = 0;
  virtual Result<std::string> GenerateTextWithCoT(const Context& ctx, const std::string& prompt) = 0;
  virtual bool IsRunning() = 0;
};

}  // namespace orvane::inference
