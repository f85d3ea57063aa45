/*
 * Keeps agent records as JSON documents in one collection of a persistent vector store and reads
 * them back by id. AgentRegistry::open sets up the store first and then the collection, handing it
 * generateRegistryEmbedding; a registry object comes out only when both steps succeed.
 * RegisterAgent turns a record into document content plus three metadata texts, and GetAgent
 * parses that content back into a map. DeleteAgent looks the record up through GetAgent before it
 * removes anything.
 */
#include "agent/agent_registry.h"

#include <cstdint>

#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace orvane::agent {

namespace {
constexpr size_t kDimensions = 384;
constexpr const char* kCollection = "zid_agents";

std::string stringOr(const AnyMap& record, const char* key) {
  // A key that is missing or holds something other than text gives an empty string, so a record
  // without a name can still be stored.
  auto it = record.find(key);
  return it != record.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}
}  // namespace

std::vector<float> generateRegistryEmbedding(std::string_view text) {
  // Unsigned arithmetic wraps exactly like a two's-complement signed integer would.
  uint64_t h = 0;
  // utf8::decode reports how many bytes it read, so the loop steps over whole code points. The
  // text "ab" gives h = 97 * 31 + 98 = 3105.
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += utf8::decode(text, i, cp);
    h = h * 31u + static_cast<uint64_t>(cp);
  }
  std::vector<float> v(kDimensions);
  for (size_t k = 0; k < kDimensions; ++k) {
    // The remainder takes the sign of sum, so components lie between -1 and 1, both excluded. For
    // h = 3105 the first is 105 / 1000 = 0.105 and the next 0.106.
    const auto sum = static_cast<int64_t>(h + static_cast<uint64_t>(k));
    v[k] = static_cast<float>(sum % 1000) / 1000.0f;
  }
  log::outLine("DEBUG: Generated deterministic embedding for agent registry text: " +
               text::firstChars(text, 50) + "...");
  return v;
}

Result<std::shared_ptr<AgentRegistry>> NewAgentRegistry(const std::string& folder) {
  return AgentRegistry::open(folder);
}

Result<std::shared_ptr<AgentRegistry>> AgentRegistry::open(const std::string& folder) {
  auto db = VectorStore::openPersistent(folder, false);
  if (!db.ok()) return Error("failed to create vector database: " + db.error().message());
  auto collection = (*db)->getOrCreateCollection(kCollection, generateRegistryEmbedding);
  if (!collection.ok()) return Error("failed to get/create agents collection: " + collection.error().message());
  return std::make_shared<AgentRegistry>(Key{}, *db, *collection);
}

Error AgentRegistry::RegisterAgent(const std::string& agentId, const AnyMap& record) {
  Json object(record);  // a std::map object: members in sorted order
  Document doc;
  doc.id = agentId;
  doc.content = json::write(object);
  doc.metadata = {{"agent_id", agentId},
                  {"agent_type", stringOr(record, "agent_type")},
                  {"name", stringOr(record, "name")}};
  if (auto err = collection_->addDocument(Context::background(), std::move(doc))) {
    return Error("failed to store agent: " + err.message());
  }
  return {};
}

Result<AnyMap> AgentRegistry::GetAgent(const std::string& agentId) {
  auto doc = collection_->getByID(Context::background(), agentId);
  if (!doc.ok()) return Error("failed to retrieve agent: " + doc.error().message());
  auto parsed = json::parse(doc->content);
  if (!parsed.ok()) return Error("failed to unmarshal agent config: " + parsed.error().message());
  // An array or a bare number is valid JSON but no record, so it becomes an error before the
  // conversion to a map.
  if (!parsed->is_object()) {
    return Error("failed to unmarshal agent config: " + json::valueTypeError(*parsed, "map[string]interface {}").message());
  }
  return parsed->get<AnyMap>();
}

Error AgentRegistry::DeleteAgent(const std::string& agentId) {
  if (!GetAgent(agentId).ok()) {
    log::outLine("Agent " + agentId + " not found in registry, nothing to delete");
    return {};
  }
  if (auto err = collection_->deleteDocuments(Context::background(), {agentId})) {
    return Error("failed to delete agent: " + err.message());
  }
  log::outLine("Successfully deleted agent " + agentId + " from registry");
  return {};
}

Result<std::vector<std::string>> AgentRegistry::ListAgents() {
  std::vector<std::string> ids;
  // An empty collection is answered here, without running a query.
  if (collection_->count() == 0) return ids;
  auto all = collection_->queryAll(Context::background(), "agent");
  if (!all.ok()) return Error("failed to list agents: " + all.error().message());
  ids.reserve(all->size());
  for (const auto& r : *all) ids.push_back(r.id);
  return ids;
}

}  // namespace orvane::agent
