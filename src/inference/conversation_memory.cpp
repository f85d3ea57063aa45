/*
 * Attaches a conversation to a request context and keeps message histories that can be read back
 * whole or as a window limited by tokens. withConversation and conversationOf work as a pair
 * through one key and one stored type. Choosing a window removes nothing from the history.
 */
#include "inference/conversation_memory.h"

#include <algorithm>
#include <mutex>

#include "inference/token_estimation.h"
#include "platform/core/log.h"

namespace orvane::inference {

namespace {

// Not a text any caller could pass as a key of its own.
const std::string kConversationKey = std::string("\0inference.conversation", 23);

}  // namespace

Context withConversation(const Context& parent, std::shared_ptr<ConversationMemory> conversation) {
  return Context::withValue(parent, kConversationKey, std::move(conversation));
}

std::shared_ptr<ConversationMemory> conversationOf(const Context& ctx) {
  std::any v = ctx.value(kConversationKey);
  // The pointer form of any_cast gives null for an empty value or one of another type, where the
  // reference form would throw.
  if (auto* c = std::any_cast<std::shared_ptr<ConversationMemory>>(&v)) return *c;
  return nullptr;
}

SimpleWindowMemory::SimpleWindowMemory(std::string defaultModelName, size_t maxMessages)
    : defaultModelName(std::move(defaultModelName)), maxMessages(maxMessages) {}

void SimpleWindowMemory::AddMessage(const MemoryMessage& message) {
  std::unique_lock lock(mu);
  messages.push_back(message);
  if (maxMessages > 0 && messages.size() > maxMessages) {
    // Drops the surplus from the front: with a limit of 3, a fourth message removes the oldest.
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - maxMessages));
  }
  log::logf("SimpleWindowMemory: Added message (Role: {}). Total messages: {}", message.Role, messages.size());
}

void SimpleWindowMemory::Clear() {
  std::unique_lock lock(mu);
  messages = {};
  log::logLine("SimpleWindowMemory: History cleared.");
}

std::vector<MemoryMessage> SimpleWindowMemory::GetHistory() {
  std::shared_lock lock(mu);
  return messages;
}

std::vector<MemoryMessage> SimpleWindowMemory::GetMessagesForContext(int maxTokens, const std::string& modelName) {
  std::shared_lock lock(mu);
  const std::string& model = modelName.empty() ? defaultModelName : modelName;
  std::vector<MemoryMessage> window;
  int total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    int next = total + estimateTokens(it->Content, model);
    // With counts of 40, 50 and 30, newest first, and a limit of 100, the sums are 40, 90 and 120,
    // so two messages are returned. If the newest message alone is over the limit, the window is
    // empty.
    if (maxTokens < next) {
      log::logf("SimpleWindowMemory: Token limit ({}) reached. Returning {} messages ({} tokens).", maxTokens,
                window.size(), total);
      break;
    }
    total = next;
    window.push_back(*it);
  }
  std::reverse(window.begin(), window.end());
  return window;
}

}  // namespace orvane::inference
