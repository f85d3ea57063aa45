// The LLM core: the vendor-neutral engine that builds each request through its provider,
// posts it, reads and parses the answer, and repeats the try a fixed number of times with a
// fixed pause.
//
//   auto model = llm::NewLLM(cfg, logger, providers::GetDefaultRegistry());
//   auto text = (*model)->Generate(ctx, llm::NewPrompt("Hello"));
//
// Each generation works from one copy of the standing options taken at its start (with the
// prompt's own system prompt, which also stays on the model for later calls), so calls side
// by side on one model never send each other's settings; a conversation given with
// `withMessages` travels with its call alone.
//
// Only status 200 counts as success. After the last failed try `Generate` reports
// "failed to generate after N attempts" (the causes reach only the log);
// `GenerateWithSchema` reports "failed to generate with schema after N attempts: <last error>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "tessel/config/config.h"
#include "tessel/llm/errors.h"
#include "tessel/llm/prompt.h"
#include "tessel/providers/provider.h"
#include "tessel/types/value.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel::llm {

struct GenerateConfig {
  bool UseJSONSchema = false;
  // The conversation of this one call, sent in place of the prompt's text (`withMessages`).
  std::optional<std::vector<types::MemoryMessage>> messages;
};
using GenerateOption = std::function<void(GenerateConfig&)>;
// Turns on the prompt check of the facade's Generate.
GenerateOption WithJSONSchemaValidation();
// Sends these messages as the conversation of this call, as the standing option
// "structured_messages" would, without touching the model's options.
GenerateOption withMessages(std::vector<types::MemoryMessage> messages);

// Streaming types, defined with the streaming code (llm/stream.h).
class TokenStream;
struct StreamConfig;
using StreamOption = std::function<void(StreamConfig&)>;

// The core interface: implemented by CoreLLM, by the conversation-memory wrapper and by the
// library facade's model.
class LLM {
 public:
  virtual ~LLM() = default;
  virtual Result<std::string> Generate(const Context& ctx, const Prompt& prompt,
                                       const std::vector<GenerateOption>& options = {}) = 0;
  virtual Result<std::string> GenerateWithSchema(const Context& ctx, const Prompt& prompt,
                                                 const types::Value& schema,
                                                 const std::vector<GenerateOption>& options = {}) = 0;
  virtual std::shared_ptr<utils::Logger> GetLogger() = 0;
  // A prompt with only `Input` set.
  virtual Prompt NewPrompt(const std::string& input) = 0;
  virtual void SetEndpoint(const std::string& endpoint) = 0;
  virtual void SetLogLevel(utils::LogLevel level) = 0;
  virtual void SetOption(const std::string& key, const types::Value& value) = 0;
  virtual Result<std::shared_ptr<TokenStream>> Stream(const Context& ctx, const Prompt& prompt,
                                                      const std::vector<StreamOption>& options = {}) = 0;
  virtual bool SupportsJSONSchema() = 0;
  virtual bool SupportsStreaming() = 0;
};

// The vendor-neutral engine: one provider, the standing options, posting and retrying.
class CoreLLM : public LLM {
 public:
  CoreLLM(std::shared_ptr<providers::Provider> provider, std::shared_ptr<utils::Logger> logger,
          config::Config config);

  Result<std::string> Generate(const Context& ctx, const Prompt& prompt,
                               const std::vector<GenerateOption>& options = {}) override;
  Result<std::string> GenerateWithSchema(const Context& ctx, const Prompt& prompt,
                                         const types::Value& schema,
                                         const std::vector<GenerateOption>& options = {}) override;
  std::shared_ptr<utils::Logger> GetLogger() override { return logger; }
  Prompt NewPrompt(const std::string& input) override;
  void SetEndpoint(const std::string& endpoint) override;
  void SetLogLevel(utils::LogLevel level) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  // Defined with the streaming code.
  Result<std::shared_ptr<TokenStream>> Stream(const Context& ctx, const Prompt& prompt,
                                              const std::vector<StreamOption>& options = {}) override;
  bool SupportsJSONSchema() override;
  bool SupportsStreaming() override;

  // A copy of the standing options, taken under the read lock.
  types::ValueMap copyOptions() const;
  // The options one generation works with, taken once at its start: with the prompt's own
  // system prompt, which also becomes the standing one (both under one write lock, so that a
  // call never sends a system prompt another call has just set).
  types::ValueMap optionsForCall(const Prompt& prompt);
  // Sets every header of the provider on the request under its canonical name, one value per
  // name; with `logEach`, logs "Request header" (provider, key, value) at DEBUG for each,
  // secret values redacted.
  void applyHeaders(http::Request& req, bool logEach);
  // The HTTP client's whole-exchange time limit (the configuration's Timeout; 0: none).
  std::chrono::milliseconds clientTimeout() const;
  // Waits `RetryDelay` or until the context ends (then returns the context's error).
  orvane::Error pause(const Context& ctx) const;

  std::shared_ptr<providers::Provider> Provider;
  types::ValueMap Options;
  mutable std::shared_mutex optionsMutex;
  std::shared_ptr<utils::Logger> logger;
  config::Config config;
  int MaxRetries = 0;
  std::chrono::nanoseconds RetryDelay{0};

 private:
  Result<std::string> attempt(const Context& ctx, const Prompt& prompt, const types::ValueMap& standing,
                              const GenerateConfig& gc);
  Result<std::string> attemptWithSchema(const Context& ctx, const Prompt& prompt, const types::Value& schema,
                                        const types::ValueMap& standing);
  // Sends a POST with the body; the answer's status and body, or a RequestError.
  Result<http::Response> post(const Context& ctx, const std::string& body, bool logRequest);
};

// Builds a core model from the configuration: fails with "AuthenticationError: empty API key"
// when no key is filed under the provider, and with the registry's error for an unknown
// provider.
Result<std::shared_ptr<LLM>> NewLLM(const config::Config& config, std::shared_ptr<utils::Logger> logger,
                                    const std::shared_ptr<providers::ProviderRegistry>& registry);

// Go-style canonical header name: "content-type" -> "Content-Type", "x-api-key" -> "X-Api-Key".
std::string canonicalHeaderKey(std::string_view name);

// The fault of a request address that cannot be used at all (a control character, no scheme
// before ':'), in the URL parser's words with the password masked; no error otherwise.
orvane::Error checkRequestUrl(const std::string& url);

// The conversation-memory wrapper (defined with the memory code, llm/memory.h): wraps `inner`
// in token-limited memory with the given budget and model name.
Result<std::shared_ptr<LLM>> NewLLMWithMemory(std::shared_ptr<LLM> inner, int maxTokens,
                                              const std::string& model);

}  // namespace orvane::tessel::llm
