// The DeepSeek chat-completions provider: the inference service's last fallback.
//
// Registered under "deepseek" at program start, in place of the library's own DeepSeek
// provider. Address: `DEEPSEEK_BASE_URL` (the whole request address, read at every request)
// or the DeepSeek endpoint; model: the given one, else `DEEPSEEK_MODEL_NAME`, else
// "deepseek-chat". It speaks the Cerebras wire format; replies are read by the same parsers,
// whose errors name Cerebras. With the library's default settings a body reads
//   {"model":"deepseek-chat","messages":[{"role":"user","content":"..."}],"max_tokens":8000,
//    "temperature":0.7,"top_p":0.9}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/chat_completions.h"
#include "tessel/providers/provider.h"

namespace orvane::inference {

class DeepseekProvider : public ChatCompletionsProvider {
 public:
  DeepseekProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);
};

// The registry's constructor form; cannot fail.
std::shared_ptr<tessel::providers::Provider> NewDeepseekProvider(const std::string& apiKey, const std::string& model,
                                                                 const HeaderMap& extraHeaders);

}  // namespace orvane::inference
