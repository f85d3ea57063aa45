// The provider for a locally run Ollama server and its text-generation endpoint.
//
// Address: `OLLAMA_ENDPOINT` (the configuration's OllamaEndpoint when not empty), default
// "http://127.0.0.1:11434", with "/api/generate" appended. Every request is a single prompt
// text; a message list is flattened into one prompt with role prefixes. Answers arrive as
// JSON values one after another (one per line when streamed); their "response" texts are
// joined. No key is needed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/text/json.h"
#include "tessel/providers/provider.h"

namespace orvane::tessel::providers {

class OllamaProvider : public Provider, public EndpointSetter {
 public:
  OllamaProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  Result<std::string> HandleFunctionCalls(const std::string& body) override;
  HeaderMap Headers() override;
  std::string Name() override;
  Result<std::string> ParseResponse(const std::string& body) override;
  Result<std::string> ParseStreamResponse(const std::string& data) override;
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override;
  Result<std::string> PrepareRequestWithMessages(const std::vector<types::MemoryMessage>& messages,
                                                 ValueMap& options) override;
  // The schema is not sent: the core spells it out in the prompt instead.
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const types::Value& schema) override;
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<utils::Logger> logger) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  bool SupportsJSONSchema() override { return false; }
  bool SupportsStreaming() override { return true; }

  // Replaces the base address.
  void SetEndpoint(const std::string& endpoint) override;
  void SetDebugLevel(utils::LogLevel level);

  struct Generation {
    std::string Text;
    std::string Prompt;  // the prompt, unchanged
  };
  // One exchange with the provider's own options as the body's sampling settings, bounded by
  // the context alone; the reply is parsed whatever its status.
  Result<Generation> Generate(const Context& ctx, const std::string& prompt);

  const ValueMap& options() const { return options_; }
  const std::string& baseEndpoint() const { return endpoint; }

 private:
  std::string endpoint;  // base address
  std::string model;
  HeaderMap extraHeaders;  // kept, never sent
  ValueMap options_;
  std::shared_ptr<utils::Logger> logger;
};

// Reads JSON values written one after another, white space between them.
class JSONValueReader {
 public:
  explicit JSONValueReader(std::string_view text) : text_(text) {}
  // Whether another value follows: the next character that is not white space exists and is
  // neither "]" nor "}".
  bool More();
  // Reads the next value.
  Result<json::Json> Next();

 private:
  void skipSpace();
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace orvane::tessel::providers
