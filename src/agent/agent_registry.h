// The agent registry: agent records, one per agent id, in the collection "zid_agents" of a
// persistent vector document store.
//
// A record is a free map; the registry reads only its "agent_type" and "name" for the stored
// metadata. The content of a stored document is the record's compact JSON (keys sorted).
// Every operation may be called from several threads at once: the store serialises access
// to its collection, so a reader sees a record either whole before or whole after a write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/store/vector_store.h"
#include "zelvix/interfaces.h"
#include "zelvix/types.h"

namespace orvane::agent {

using zelvix::AnyMap;
using zelvix::Json;

// The registry's own embedding: 384 components from a 31-multiplier hash of the text's code
// points (h wraps like a signed 64-bit integer), component k = ((k + h) % 1000) / 1000. Prints
// "DEBUG: Generated deterministic embedding for agent registry text: <first 50>..." to
// standard output. Never fails.
std::vector<float> generateRegistryEmbedding(std::string_view text);

class AgentRegistry : public zelvix::AgentRegistryInterface {
 public:
  // Opens (creating when missing) the store on the folder, uncompressed, and its collection.
  static Result<std::shared_ptr<AgentRegistry>> open(const std::string& folder);

  Error RegisterAgent(const std::string& agentId, const AnyMap& record) override;
  Result<AnyMap> GetAgent(const std::string& agentId) override;
  // An id without a readable record is no error ("Agent <id> not found in registry, nothing
  // to delete" on standard output).
  Error DeleteAgent(const std::string& agentId);
  Result<std::vector<std::string>> ListAgents();
  // The store needs no closing; the registry stays usable.
  Error Close() { return {}; }

  struct Key {};
  AgentRegistry(Key, std::shared_ptr<VectorStore> db, std::shared_ptr<VectorCollection> collection)
      : db_(std::move(db)), collection_(std::move(collection)) {}

 private:
  std::shared_ptr<VectorStore> db_;
  std::shared_ptr<VectorCollection> collection_;
};

Result<std::shared_ptr<AgentRegistry>> NewAgentRegistry(const std::string& folder);

}  // namespace orvane::agent
