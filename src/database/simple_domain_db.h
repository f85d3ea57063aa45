// The process's handle on the document store, its deterministic local embedding, and the
// repository of agent records kept in the store's collection "agents".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/text/json.h"
#include "platform/core/time.h"
#include "platform/store/vector_store.h"

namespace orvane::database {

inline constexpr int kEmbeddingDimension = 384;

// The deterministic embedding of a text: 384 single-precision numbers of unit length, the
// same on every machine, computed locally. Writes one line to standard output
// ("DEBUG: Generated deterministic Cerebras-style embedding for text: <first 50
// characters>... (dimension: 384)"). Never fails.
std::vector<float> generateCerebrasEmbeddingProper(std::string_view text);
// The store's embedding function over `generateCerebrasEmbeddingProper`.
EmbeddingFunc createCerebrasEmbeddingFunc();

// A handle on the document store: persistent and compressed on a folder, or in memory.
class SimpleDomainDB {
 public:
  explicit SimpleDomainDB(std::shared_ptr<VectorStore> db) : db_(std::move(db)) {}

  // The collection of that name, created when missing, embedded with
  // `generateCerebrasEmbeddingProper`. Fails only on an empty name (or when a new
  // collection cannot be written).
  Result<std::shared_ptr<VectorCollection>> GetOrCreateCollection(const std::string& name);
  const std::shared_ptr<VectorStore>& GetDB() const { return db_; }
  // Every write is on disk when it returns, so there is nothing to release.
  Error Close() { return {}; }

 private:
  std::shared_ptr<VectorStore> db_;
};

// A non-empty path opens a persistent, compressed store on that folder (created when
// missing); an empty path gives a store in memory. Failure: "failed to create persistent
// database: <cause>" (cause kept).
Result<std::shared_ptr<SimpleDomainDB>> NewSimpleDomainDB(const std::string& path);

// The NFT-style agent record.
struct SimpleAgent {
  std::string ID;
  std::string Name;
  std::string Collection;
  std::string ImageURL;
  std::string Status;
  std::vector<std::string> Capabilities;
  std::string TokenID;
  std::string ContractAddr;
  int64_t OwnerID = 0;
  Time CreatedAt;  // the zero time when unset
};

// The record's JSON object: "id", "name", "collection", "image_url", "status",
// "capabilities", "token_id", "contract_addr", "owner_id", "created_at" (RFC 3339 with
// fraction), every key always present.
json::OrderedJson toJSON(const SimpleAgent& agent);

// The store document of a record (id, content, nine metadata texts, no embedding), and back.
Document simpleAgentToDocument(const SimpleAgent& agent);
Result<SimpleAgent> documentToSimpleAgent(const Document& doc);

// Agent records as documents of one collection, one document per record.
class SimpleAgentRepository {
 public:
  explicit SimpleAgentRepository(std::shared_ptr<VectorCollection> collection)
      : collection_(std::move(collection)) {}

  // Fills in a new UUID when `ID` is empty and the current time when `CreatedAt` is zero,
  // then stores the record (replacing one of the same id). Store errors come back unchanged.
  Error CreateAgent(const Context& ctx, SimpleAgent& agent);
  // "agent not found: <id>" when there is no such record; conversion errors as they are.
  Result<SimpleAgent> GetAgentByID(const Context& ctx, const std::string& id);
  // Replaces the existing record of `agent.ID` in one step, as given (nothing filled in);
  // "agent not found: <id>" when there is none.
  Error UpdateAgent(const Context& ctx, const SimpleAgent& agent);
  // "agent not found: <id>" when there is none; "failed to delete agent: <cause>".
  Error DeleteAgent(const Context& ctx, const std::string& id);
  // Every record of the owner, most similar to the text "agent" first; an empty list (and
  // no error) when the store cannot answer.
  Result<std::vector<SimpleAgent>> GetAgentsByOwner(const Context& ctx, int64_t ownerID);

  // A written form of records (a reply, say), a kind of its own in the store.
  struct Form {
    void (*write)(std::string& out, const SimpleAgent& agent);
    VectorCollection::FormKind kind{};
  };
  // The records of `GetAgentsByOwner`, in its order, each as `form` writes it, joined by
  // commas into one shared text (a reply may send it as it is), and their number. A record's
  // form is written the first time it is listed and kept beside it in the store until the
  // record changes, so a repeated list joins the kept forms; asked again with no write
  // between, it is the very same text. Errors as for `GetAgentsByOwner` (an empty text when
  // the store cannot answer).
  using Listed = VectorCollection::JoinedForms;
  Result<Listed> ListAgentsByOwner(const Context& ctx, int64_t ownerID, const Form& form);

 private:
  std::shared_ptr<VectorCollection> collection_;
};

inline std::shared_ptr<SimpleAgentRepository> NewSimpleAgentRepository(
    std::shared_ptr<VectorCollection> collection) {
  return std::make_shared<SimpleAgentRepository>(std::move(collection));
}

}  // namespace orvane::database
