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

class CerebrasProvider : public tessel::providers::Provider {
 public:
  CerebrasProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override { return impl.Endpoint(); }
  Result<std::string> HandleFunctionCalls(const std::string& body) override { return impl.HandleFunctionCalls(body); }
  HeaderMap Headers() override { return impl.Headers(); }
  std::string Name() override { return "cerebras"; }
  Result<std::string> ParseResponse(const std::string& body) override { return impl.ParseResponse(body); }
  Result<std::string> ParseStreamResponse(const std::string& data) override { return impl.ParseStreamResponse(data); }
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override {
    return impl.PrepareRequest(prompt, options);
  }
  Result<std::string> PrepareRequestWithMessages(const std::vector<tessel::types::MemoryMessage>& messages,
                                                 ValueMap& options) override {
    return impl.PrepareRequestWithMessages(messages, options);
  }
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const tessel::types::Value& schema) override {
    return impl.PrepareRequestWithSchema(prompt, options, schema);
  }
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override {
    return impl.PrepareStreamRequest(prompt, options);
  }
  void SetDefaultOptions(const tessel::config::Config& config) override { impl.SetDefaultOptions(config); }
  void SetExtraHeaders(const HeaderMap& headers) override { impl.SetExtraHeaders(headers); }
  void SetLogger(std::shared_ptr<tessel::utils::Logger> logger) override { impl.SetLogger(std::move(logger)); }
  void SetOption(const std::string& key, const tessel::types::Value& value) override { impl.SetOption(key, value); }
  bool SupportsJSONSchema() override { return true; }
  bool SupportsStreaming() override { return true; }

  ChatCompletionsSettings settings() const { return impl.settings(); }

 private:
  ChatCompletionsClient impl;
};

// The registry's constructor form; cannot fail.
std::shared_ptr<tessel::providers::Provider> NewCerebrasProvider(const std::string& apiKey, const std::string& model,
                                                                 const HeaderMap& extraHeaders);

}  // namespace orvane::inference
