// The Cerebras chat-completions provider: the path of the inference service's primary model.
//
// Registered under "cerebras" at program start. Address: `CEREBRAS_BASE_URL` (the whole
// request address, read at every request) or the Cerebras endpoint; model: the given one,
// else `CEREBRAS_MODEL_NAME`, else "llama-4-scout-17b-16e-instruct". With the library's
// default settings a body reads
//   {"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"..."}],
//    "max_tokens":4000,"temperature":0.7}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/chat_completions.h"
#include "tessel/providers/provider.h"

namespace orvane::inference {

class CerebrasProvider : public ChatCompletionsProvider {
 public:
  CerebrasProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);
};

// The registry's constructor form; cannot fail.
std::shared_ptr<tessel::providers::Provider> NewCerebrasProvider(const std::string& apiKey, const std::string& model,
                                                                 const HeaderMap& extraHeaders);

}  // namespace orvane::inference
