// Token-limited conversation memory, and the model wrapper that sends the remembered
// conversation with every generation.
//
// `Memory` keeps the messages oldest first and counts each in tokens with the encoding the
// model table (utils/model_encoding.h) gives the model name ("gpt-4o" when the name is not
// in the table).
// After each addition the oldest messages are dropped while the total passes the budget, but
// the newest message always stays, even alone over the budget.
//
// `LLMWithMemory` records the prompt's input as a "user" message, sends the conversation
// (as a message list passed with that one call, or as one transcript text) and records the
// answer as an "assistant" message. Calls side by side each send the conversation as it was
// when they began; the model's option "structured_messages" is left set to no value after
// each call, as callers of the model have always seen it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/tokenizer.h"
#include "tessel/llm/llm.h"
#include "tessel/types/types.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel::llm {

class Memory {
 public:
  Memory(int maxTokens, const bpe::Encoding* encoding, std::shared_ptr<utils::Logger> logger);

  // Counts the content and appends a message (no cache mark, no metadata).
  void Add(const std::string& role, const std::string& content);
  // Appends the message; a `Tokens` of 0 is replaced by the content's count.
  void AddStructured(types::MemoryMessage message);
  std::vector<types::MemoryMessage> GetMessages() const;
  // "role: content\n" per message, oldest first.
  std::string GetPrompt() const;
  void Clear();

  int totalTokens() const;
  int maxTokens() const { return maxTokens_; }

 private:
  void append(types::MemoryMessage message, bool structured);
  // Drops the oldest messages while the total passes the budget and more than one is held.
  void truncateIfNeeded();
  void truncate() { truncateIfNeeded(); }

  std::vector<types::MemoryMessage> messages;
  mutable std::mutex mutex;
  int totalTokens_ = 0;
  int maxTokens_;
  const bpe::Encoding* encoding;
  std::shared_ptr<utils::Logger> logger;
};

// A memory counting with the model's encoding; after one warning the "gpt-4o" encoding;
// "failed to get default encoding: <cause>" when neither is at hand.
Result<std::shared_ptr<Memory>> NewMemory(int maxTokens, const std::string& model,
                                          std::shared_ptr<utils::Logger> logger,
                                          const bpe::Tokenizer& tokenizer = bpe::Tokenizer::shared());

class LLMWithMemory : public LLM {
 public:
  LLMWithMemory(std::shared_ptr<llm::LLM> inner, std::shared_ptr<Memory> memory);

  Result<std::string> Generate(const Context& ctx, const Prompt& prompt,
                               const std::vector<GenerateOption>& options = {}) override;
  // Always sends the transcript text.
  Result<std::string> GenerateWithSchema(const Context& ctx, const Prompt& prompt, const types::Value& schema,
                                         const std::vector<GenerateOption>& options = {}) override;
  std::shared_ptr<utils::Logger> GetLogger() override { return LLM_->GetLogger(); }
  Prompt NewPrompt(const std::string& input) override { return LLM_->NewPrompt(input); }
  void SetEndpoint(const std::string& endpoint) override { LLM_->SetEndpoint(endpoint); }
  void SetLogLevel(utils::LogLevel level) override { LLM_->SetLogLevel(level); }
  void SetOption(const std::string& key, const types::Value& value) override { LLM_->SetOption(key, value); }
  // Passed through; the memory is neither read nor written.
  Result<std::shared_ptr<TokenStream>> Stream(const Context& ctx, const Prompt& prompt,
                                              const std::vector<StreamOption>& options = {}) override {
    return LLM_->Stream(ctx, prompt, options);
  }
  bool SupportsJSONSchema() override { return LLM_->SupportsJSONSchema(); }
  bool SupportsStreaming() override { return LLM_->SupportsStreaming(); }

  void AddToMemory(const std::string& role, const std::string& content) { memory->Add(role, content); }
  void AddStructuredMessage(const std::string& role, const std::string& content, const std::string& cacheControl);
  void ClearMemory() { memory->Clear(); }
  std::vector<types::MemoryMessage> GetMemory() const { return memory->GetMessages(); }
  void SetUseStructuredMessages(bool use) { useStructuredMessages = use; }

  const std::shared_ptr<llm::LLM>& inner() const { return LLM_; }

 private:
  std::shared_ptr<llm::LLM> LLM_;
  std::shared_ptr<Memory> memory;
  std::atomic<bool> useStructuredMessages{true};
};

}  // namespace orvane::tessel::llm
