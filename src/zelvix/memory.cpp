/*
 * Keeps key/value entries in a hash map and conversations in a per-session table, each behind its
 * own reader/writer lock. A new message goes through addMessage: touch finds or makes the session
 * at the front of the recency list, the message is appended and trimmed, and the whole list is
 * handed to the memory manager as JSON text. Reads look in the table first and fall back to load,
 * which decodes that text and puts the session back. The conversation lock stays held during calls
 * into the manager, so a manager must not call back into the same conversation memory.
 */
#include "zelvix/memory.h"

#include <ctime>
#include <mutex>

namespace orvane::zelvix {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- MemoryItem ----

OrderedJson toJson(const MemoryItem& v) {
  OrderedJson o = OrderedJson::object();
  o["key"] = v.Key;
  o["value"] = OrderedJson(v.Value);
  o["createdAt"] = v.CreatedAt;
  o["updatedAt"] = v.UpdatedAt;
  if (v.TTL != 0) o["ttl"] = v.TTL;
  return o;
}

Error fromJson(const Json& j, MemoryItem& out) {
  return readRecord(j, "zelvix.MemoryItem", [&]() -> Error {
    if (auto err = json::readField(j, "key", out.Key)) return err;
    if (auto err = json::readField(j, "value", out.Value)) return err;
    if (auto err = json::readField(j, "createdAt", out.CreatedAt)) return err;
    if (auto err = json::readField(j, "updatedAt", out.UpdatedAt)) return err;
    return json::readField(j, "ttl", out.TTL);
  });
}

// ---- PersistentMemoryManager ----

PersistentMemoryManager::PersistentMemoryManager(size_t maxEntries, UnixClock clock)
    : maxEntries_(maxEntries), clock_(clock) {}

bool PersistentMemoryManager::expired(const MemoryItem& item, int64_t now) const {
  // Created at 100 with a time to live of 10, an entry is alive at 110 and expired at 111.
  return item.TTL > 0 && item.CreatedAt + item.TTL < now;
}

Error PersistentMemoryManager::Clear() {
  std::unique_lock lock(mutex_);
  data_.clear();
  return {};
}

Error PersistentMemoryManager::Delete(const std::string& key) {
  std::unique_lock lock(mutex_);
  data_.erase(key);
  return {};
}

// Live values are answered under the shared lock, so readers do not block each other. Removing an
// expired entry needs the exclusive lock, and a shared_mutex cannot be upgraded, so the lock is
// released and both the look-up and the clock reading are repeated.
Result<Json> PersistentMemoryManager::Get(const std::string& key) {
  {
    std::shared_lock lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return Error("key not found: " + key);
    if (!expired(it->second, clock_())) return it->second.Value;
  }
  std::unique_lock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return Error("key not found: " + key);
  // Stored again since the look-up above: the new entry answers.
  if (!expired(it->second, clock_())) return it->second.Value;
  data_.erase(it);
  return Error("key expired: " + key);
}

Result<std::vector<std::string>> PersistentMemoryManager::List() {
  std::shared_lock lock(mutex_);
  // One clock reading judges all entries by the same second. Expired ones are skipped but stay in
  // the map, since the shared lock allows no removal.
  const int64_t now = clock_();
  std::vector<std::string> keys;
  for (const auto& [k, item] : data_) {
    if (!expired(item, now)) keys.push_back(k);
  }
  return keys;
}

Error PersistentMemoryManager::Set(const std::string& key, const Json& value) { return SetWithTTL(key, value, 0); }

Error PersistentMemoryManager::SetWithTTL(const std::string& key, const Json& value, int64_t ttlSeconds) {
  std::unique_lock lock(mutex_);
  const int64_t now = clock_();
  auto it = data_.find(key);
  // An update adds no key, so it succeeds even in a full store. CreatedAt stays: an entry made at
  // 100 and stored again at 130 with a time to live of 60 lives through 160.
  if (it != data_.end()) {
    it->second.Value = value;
    it->second.UpdatedAt = now;
    it->second.TTL = ttlSeconds;
    return {};
  }
  if (data_.size() >= maxEntries_) {
    return Error("memory store is full (" + std::to_string(maxEntries_) + " entries)");
  }
  data_.emplace(key, MemoryItem{key, value, now, now, ttlSeconds});
  return {};
}

Result<std::string> PersistentMemoryManager::Export() {
  std::shared_lock lock(mutex_);
  OrderedJson items = OrderedJson::array();
  for (const auto& [_, item] : data_) items.push_back(toJson(item));
  return json::write(items);
}

// Decoding fills a separate map without the lock, and the store is replaced in one step at the
// end, so every early return leaves the old entries in place. The limit applies to distinct keys:
// three items of which two share a key count as two.
Error PersistentMemoryManager::Import(std::string_view data) {
  auto parsed = json::parse(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return json::valueTypeError(*parsed, "[]*zelvix.MemoryItem");
  std::unordered_map<std::string, MemoryItem> items;
  for (const auto& e : *parsed) {
    if (e.is_null()) continue;
    MemoryItem item;
    if (auto err = fromJson(e, item)) return err;
    // std::move is just a cast here; the index expression copies the key into the map before the
    // assignment empties the item.
    items[item.Key] = std::move(item);
  }
  if (items.size() > maxEntries_) {
    return Error("memory import holds " + std::to_string(items.size()) + " entries, more than the " +
                 std::to_string(maxEntries_) + " allowed");
  }
  std::unique_lock lock(mutex_);
  data_ = std::move(items);
  return {};
}

// ---- PersistentConversationMemory ----

namespace {

std::string savedKey(const std::string& sessionId) { return "conversation:" + sessionId; }

// The newest `limit` messages when 0 < limit < length, else all of them.
std::vector<ConversationMessage> newest(const std::vector<ConversationMessage>& m, int limit) {
  // The sign test comes first because a negative limit cast to size_t would turn into a huge
  // number. With 5 messages, a limit of 2 gives the last two and a limit of 5 gives all.
  if (limit > 0 && static_cast<size_t>(limit) < m.size()) return {m.end() - limit, m.end()};
  return m;
}

}  // namespace

PersistentConversationMemory::PersistentConversationMemory(std::shared_ptr<MemoryManager> memoryManager,
                                                           int maxMessages, size_t maxSessions, UnixClock clock)
    : memory_(std::move(memoryManager)),
      maxMessages_(maxMessages),
      maxSessions_(maxSessions == 0 ? 1 : maxSessions),
      clock_(clock) {}

// Moves a known session to the front, or makes room and adds an empty one; the caller holds the
// write lock. Splicing keeps list iterators valid, so the stored position needs no update.
// Eviction runs before the insertion, so the new session cannot be its own victim.
PersistentConversationMemory::Session& PersistentConversationMemory::touch(const std::string& sessionId) {
  auto it = conversations_.find(sessionId);
  if (it != conversations_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second;
  }
  while (conversations_.size() >= maxSessions_ && !recency_.empty()) {
    // Copied, because pop_back destroys the list's string while the key is still needed for both
    // removals.
    const std::string oldest = recency_.back();
    recency_.pop_back();
    conversations_.erase(oldest);
    (void)memory_->Delete(savedKey(oldest));
  }
  recency_.push_front(sessionId);
  Session& s = conversations_[sessionId];
  s.recency = recency_.begin();
  return s;
}

Error PersistentConversationMemory::addMessage(const Context& ctx, const std::string& sessionId, const char* role,
                                               const std::string& content) {
  if (auto err = ctx.err()) return err;
  std::unique_lock lock(mutex_);
  // Checked again because the request may have been cancelled while it waited for the lock.
  if (auto err = ctx.err()) return err;
  Session& s = touch(sessionId);
  s.messages.push_back(ConversationMessage{role, content, clock_()});
  // A negative maximum turns trimming off. With a maximum of 3 and 4 messages, the range to erase
  // is the first message alone.
  if (maxMessages_ >= 0 && s.messages.size() > static_cast<size_t>(maxMessages_)) {
    s.messages.erase(s.messages.begin(), s.messages.end() - maxMessages_);
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& m : s.messages) list.push_back(toJson(m));
  return memory_->Set(savedKey(sessionId), json::write(list));
}

Error PersistentConversationMemory::AddAssistantMessage(const Context& ctx, const std::string& sessionId,
                                                        const std::string& content) {
  return addMessage(ctx, sessionId, "assistant", content);
}
Error PersistentConversationMemory::AddSystemMessage(const Context& ctx, const std::string& sessionId,
                                                     const std::string& content) {
  return addMessage(ctx, sessionId, "system", content);
}
Error PersistentConversationMemory::AddUserMessage(const Context& ctx, const std::string& sessionId,
                                                   const std::string& content) {
  return addMessage(ctx, sessionId, "user", content);
}

// The saved value is a JSON string that itself holds a JSON array, hence the second parse.
// Messages are collected in a local list and reach the table after all of them have decoded.
Error PersistentConversationMemory::load(const std::string& sessionId) {
  auto saved = memory_->Get(savedKey(sessionId));
  if (!saved.ok()) return saved.error();
  if (!saved->is_string()) return Error("invalid conversation data format");
  auto parsed = json::parse(saved->get<std::string>());
  std::vector<ConversationMessage> messages;
  Error err = parsed.ok() ? Error() : parsed.error();
  if (!err && !parsed->is_array()) err = json::valueTypeError(*parsed, "[]zelvix.ConversationMessage");
  if (!err) {
    for (const auto& e : *parsed) {
      ConversationMessage m;
      if (!e.is_null() && !e.is_object()) {
        err = json::valueTypeError(e, "zelvix.ConversationMessage");
        break;
      }
      if ((err = fromJson(e, m))) break;
      messages.push_back(std::move(m));
    }
  }
  if (err) return Error::wrap("failed to unmarshal conversation", err);
  touch(sessionId).messages = std::move(messages);
  return {};
}

// A missing or undecodable saved form reads as an empty conversation. The reference points into
// the table, so it must be copied before the lock is released.
const std::vector<ConversationMessage>& PersistentConversationMemory::history(const std::string& sessionId) {
  static const std::vector<ConversationMessage> none;
  auto it = conversations_.find(sessionId);
  if (it != conversations_.end()) return it->second.messages;
  if (load(sessionId)) return none;
  return conversations_.find(sessionId)->second.messages;
}

Result<std::vector<ConversationMessage>> PersistentConversationMemory::GetConversationHistory(
    const Context&, const std::string& sessionId, int limit) {
  {
    std::shared_lock lock(mutex_);
    auto it = conversations_.find(sessionId);
    if (it != conversations_.end()) return newest(it->second.messages, limit);
  }
  // Loading changes the table, so it needs the exclusive lock; history looks the session up again
  // in case another thread loaded it between the two locks.
  std::unique_lock lock(mutex_);
  return newest(history(sessionId), limit);
}

Result<std::vector<ConversationMessage>> PersistentConversationMemory::GetRecentMessages(const Context& ctx,
                                                                                         const std::string& sessionId,
                                                                                         int tokenBudget) {
  auto all = GetConversationHistory(ctx, sessionId, 0);
  const auto& m = *all;
  int64_t tokens = 0;
  size_t first = m.size();
  // Walks back from the newest message and stops at the first that does not fit, so the result has
  // no gaps. With contents of 40, 20 and 12 bytes and a budget of 8, the costs from the end are 3,
  // 5 and 10: the last two are returned.
  while (first > 0) {
    const int64_t t = static_cast<int64_t>(m[first - 1].Content.size() / 4);
    if (tokens + t > tokenBudget) break;
    tokens += t;
    --first;
  }
  return std::vector<ConversationMessage>(m.begin() + static_cast<std::ptrdiff_t>(first), m.end());
}

Error PersistentConversationMemory::ClearConversation(const Context&, const std::string& sessionId) {
  std::unique_lock lock(mutex_);
  if (auto it = conversations_.find(sessionId); it != conversations_.end()) {
    // The list position is stored in the session, so it has to be used before the session is
    // erased.
    recency_.erase(it->second.recency);
    conversations_.erase(it);
  }
  return memory_->Delete(savedKey(sessionId));
}

Result<std::string> PersistentConversationMemory::GetConversationSummary(const Context& ctx,
                                                                         const std::string& sessionId) {
  auto all = GetConversationHistory(ctx, sessionId, 0);
  if (all->empty()) return std::string("No conversation history");
  return "Conversation with " + std::to_string(all->size()) + " messages, started at " +
         std::to_string(all->front().Timestamp);
}

}  // namespace orvane::zelvix
