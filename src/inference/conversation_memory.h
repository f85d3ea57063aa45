// The inference service's conversation histories.
//
// `SimpleWindowMemory` keeps every message, oldest first (or, when built with a message
// limit, the newest that many, the oldest dropped first); a window is chosen
// when the history is read: the newest messages whose content counts (under the given model,
// else the default one) add up to at most the budget. Any number of threads may use one
// memory: writes take the write lock, reads the read lock, each for its whole run.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "tessel/types/types.h"

namespace orvane::inference {

using tessel::types::MemoryMessage;

class ConversationMemory {
 public:
  virtual ~ConversationMemory() = default;
  virtual void AddMessage(const MemoryMessage& message) = 0;
  virtual void Clear() = 0;
  // A copy of every message, oldest first.
  virtual std::vector<MemoryMessage> GetHistory() = 0;
  // The newest messages that fit `maxTokens`, oldest of them first; an empty model name
  // counts under the memory's default model.
  virtual std::vector<MemoryMessage> GetMessagesForContext(int maxTokens, const std::string& modelName) = 0;
};

// A generation's own conversation, carried in its context from the caller through the
// inference service to the delegator, which then keeps that generation's messages there
// and takes its window from there instead of the shared history. The caller owns the
// conversation (it lives as long as the caller holds it or a generation runs with it).
Context withConversation(const Context& parent, std::shared_ptr<ConversationMemory> conversation);
// The conversation a context names, or none.
std::shared_ptr<ConversationMemory> conversationOf(const Context& ctx);

class SimpleWindowMemory : public ConversationMemory {
 public:
  // `maxMessages` 0: no limit.
  explicit SimpleWindowMemory(std::string defaultModelName, size_t maxMessages = 0);

  void AddMessage(const MemoryMessage& message) override;
  void Clear() override;
  std::vector<MemoryMessage> GetHistory() override;
  std::vector<MemoryMessage> GetMessagesForContext(int maxTokens, const std::string& modelName) override;

 private:
  std::vector<MemoryMessage> messages;
  std::string defaultModelName;
  size_t maxMessages = 0;
  std::shared_mutex mu;
};

}  // namespace orvane::inference
