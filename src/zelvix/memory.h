// The agent runtime's in-memory stores: a key/value store with times to live, and the
// per-session conversation memory saved into such a store. Nothing reaches a file: both
// start empty with the process and end with it.
//
// Part of the agent SDK (plug-ins may hand out a `MemoryManager`).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

// The key/value contract.
class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  virtual Error Clear() = 0;
  virtual Error Delete(const std::string& key) = 0;
  virtual Result<Json> Get(const std::string& key) = 0;
  virtual Result<std::vector<std::string>> List() = 0;
  virtual Error Set(const std::string& key, const Json& value) = 0;
};

// One entry of the key/value store, also its JSON form in export and import.
struct MemoryItem {
  std::string Key;
  Json Value;
  int64_t CreatedAt = 0;  // Unix seconds of the first store under the key
  int64_t UpdatedAt = 0;  // Unix seconds of the last store
  int64_t TTL = 0;        // seconds from the creation; 0 or less: never expires ("ttl", omitted when 0)
};
OrderedJson toJson(const MemoryItem& v);
Error fromJson(const Json& j, MemoryItem& out);

// The clock of the stores, in Unix seconds (replaceable for tests).
using UnixClock = int64_t (*)();
int64_t unixNow();

// Values of any kind under string keys. An entry with a positive time to live is expired
// once its creation second plus the time to live lies before the current second; at that
// second it is still alive. Thread-safe. Holds at most `maxEntries` keys: storing a new key
// into a full store fails with "memory store is full (%d entries)", and an import of more
// entries than that is refused.
class PersistentMemoryManager : public MemoryManager {
 public:
  static constexpr size_t kDefaultMaxEntries = 100000;
  explicit PersistentMemoryManager(size_t maxEntries = kDefaultMaxEntries, UnixClock clock = unixNow);

  Error Clear() override;
  Error Delete(const std::string& key) override;
  // "key not found: %s"; an expired entry is removed and gives "key expired: %s".
  Result<Json> Get(const std::string& key) override;
  // The keys of the entries that are not expired, in no fixed order.
  Result<std::vector<std::string>> List() override;
  Error Set(const std::string& key, const Json& value) override;
  // A later store keeps the creation time; the time to live counts from it.
  Error SetWithTTL(const std::string& key, const Json& value, int64_t ttlSeconds);
  // The JSON array of every entry (expired ones too), in no fixed order.
  Result<std::string> Export();
  // Replaces the whole store with the entries of a JSON array of items (a later entry with
  // the same key wins, null entries are skipped); a decoding error changes nothing.
  Error Import(std::string_view data);

 private:
  bool expired(const MemoryItem& item, int64_t now) const;

  const size_t maxEntries_;
  const UnixClock clock_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, MemoryItem> data_;
};

// The runtime's conversation contract; every operation takes the request context and the
// session id first. Lists are copies, oldest message first.
class ConversationMemory {
 public:
  virtual ~ConversationMemory() = default;
  virtual Error AddAssistantMessage(const Context& ctx, const std::string& sessionId, const std::string& content) = 0;
  virtual Error AddSystemMessage(const Context& ctx, const std::string& sessionId, const std::string& content) = 0;
  virtual Error AddUserMessage(const Context& ctx, const std::string& sessionId, const std::string& content) = 0;
  virtual Error ClearConversation(const Context& ctx, const std::string& sessionId) = 0;
  virtual Result<std::vector<ConversationMessage>> GetConversationHistory(const Context& ctx,
                                                                          const std::string& sessionId,
                                                                          int limit) = 0;
  virtual Result<std::string> GetConversationSummary(const Context& ctx, const std::string& sessionId) = 0;
  virtual Result<std::vector<ConversationMessage>> GetRecentMessages(const Context& ctx, const std::string& sessionId,
                                                                     int tokenBudget) = 0;
};

// One list of messages per session, at most `maxMessages` long (the oldest are dropped),
// saved after every change as a JSON array under "conversation:<session id>" in the
// memory manager. Holds at most `maxSessions` conversations: a new session beyond that
// pushes out the conversation changed least recently (its saved form too).
class PersistentConversationMemory : public ConversationMemory {
 public:
  static constexpr size_t kDefaultMaxSessions = 10000;
  PersistentConversationMemory(std::shared_ptr<MemoryManager> memoryManager, int maxMessages,
                               size_t maxSessions = kDefaultMaxSessions, UnixClock clock = unixNow);

  Error AddAssistantMessage(const Context& ctx, const std::string& sessionId, const std::string& content) override;
  Error AddSystemMessage(const Context& ctx, const std::string& sessionId, const std::string& content) override;
  Error AddUserMessage(const Context& ctx, const std::string& sessionId, const std::string& content) override;
  Error ClearConversation(const Context& ctx, const std::string& sessionId) override;
  // The newest `limit` messages when 0 < limit < length, else all; never fails.
  Result<std::vector<ConversationMessage>> GetConversationHistory(const Context& ctx, const std::string& sessionId,
                                                                  int limit) override;
  // "No conversation history" or "Conversation with %d messages, started at %d".
  Result<std::string> GetConversationSummary(const Context& ctx, const std::string& sessionId) override;
  // The newest messages whose estimated tokens (content bytes / 4) fit the budget.
  Result<std::vector<ConversationMessage>> GetRecentMessages(const Context& ctx, const std::string& sessionId,
                                                             int tokenBudget) override;

 private:
  struct Session {
    std::vector<ConversationMessage> messages;
    std::list<std::string>::iterator recency;  // place in recency_ (front: newest)
  };
  Error addMessage(const Context& ctx, const std::string& sessionId, const char* role, const std::string& content);
  // The session's list, loaded from the saved form when the table lacks it (write lock held).
  const std::vector<ConversationMessage>& history(const std::string& sessionId);
  Session& touch(const std::string& sessionId);
  Error load(const std::string& sessionId);

  const std::shared_ptr<MemoryManager> memory_;
  const int maxMessages_;
  const size_t maxSessions_;
  const UnixClock clock_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Session> conversations_;
  std::list<std::string> recency_;
};

}  // namespace orvane::zelvix
