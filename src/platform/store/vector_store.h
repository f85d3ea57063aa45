// An embedded vector document store: exact, filtered similarity search over named
// collections of documents.
//
// A document is an id, a map of metadata texts, an embedding (single-precision numbers) and
// a content text. Every collection is held in memory (embeddings contiguous, metadata texts
// interned) and, in a persistent store, mirrored in a folder:
//
//   <folder>/col-<hash of name>/collection.desc        a collection, uncompressed
//   <folder>/col-<hash of name>/<hash of id>.doc       one file per document
//   <folder>/colz-<hash of name>/collection.desc.gz    a collection, gzip-compressed
//   <folder>/colz-<hash of name>/<hash of id>.doc.gz
//
// A store opened with compression on reads and writes only the compressed form, and one
// opened with it off only the plain form; everything else in the folder (other files, other
// folders, collections of the other form) is left alone. Each file is written to a temporary
// file, synced and renamed into place before the call returns, so a crash leaves either the
// old or the new document, never a part of one; a damaged file makes opening fail with a
// message that names it.
//
// Queries embed the query text with the collection's embedding function, keep the documents
// whose metadata holds every key of the filter with exactly the filter's text, and rank them
// by cosine similarity, highest first. A large collection is scanned on all cores, with the
// processor's wider vector instructions where it has them; every form computes each score
// with the same operations in the same order, so the results never depend on the machine.
// Where the processor has those instructions, a rough copy of a quarter of its size (one byte
// a number) is kept beside each embedding: a query for a top few reads those first and scores exactly only the rows that may still make
// it, so it reads about a quarter of the memory and gives the same results.
//
// Thread safety: a store and its collections may be used from any number of threads.
// Queries and reads share a collection's reader-writer lock; writes exclude each other and
// hold the exclusive lock only while the in-memory tables change (not while files are
// written). Inside a `NoWaitScope` a query or a read by id does not wait for a writer, and a
// query that would score more than 2^18 numbers of embeddings (about 680 records of 384; a
// scan split over threads always does) is not run there either, so that a long scan never
// holds up the thread: it refuses the wait and fails at once (a walk of `queryAllForms` kept
// since the last write is handed out there all the same); a write (storing or deleting
// documents, creating a collection) is refused there before it changes anything
// (`refusedStoreWrite`). Two stores opened on the same folder each keep their own copy in
// memory.
//
// A filter on keys that the collection keeps columns for (the first 64 keys its documents
// hold) visits only the documents of its rarest value; other filters check every document.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane {

// Computes the embedding of a text; it must not fail (an empty result is refused by the
// store) and may be called from several threads at once.
using EmbeddingFunc = std::function<std::vector<float>(std::string_view text)>;

using Metadata = std::map<std::string, std::string>;

struct Document {
  std::string id;
  Metadata metadata;
  std::vector<float> embedding;  // empty: computed from `content` when added
  std::string content;
};

struct QueryResult {
  std::string id;
  Metadata metadata;
  std::vector<float> embedding;
  std::string content;
  float similarity = 0;  // cosine similarity to the query, -1 to 1
};

// Causes that callers can test with `isError`.
const Error& documentNotFound();     // "document not found"
const Error& resultCountTooLarge();  // "n is larger than the number of documents"

class VectorStore;

class VectorCollection {
 public:
  const std::string& name() const { return name_; }
  size_t count() const;
  // The number of distinct metadata texts (keys and values) the documents hold.
  size_t metadataTexts() const;

  // Embeds every document that has no embedding (with up to `concurrency` threads), then
  // stores each under its id, replacing a document of that id, and writes it to the folder.
  // Fails on an empty list, a concurrency below 1, an empty id, a document with neither
  // embedding nor content, or an embedding whose length differs from the collection's;
  // checks come before any write. A write failure stops the batch (the documents before it
  // stay stored) and is returned.
  Error addDocuments(const Context& ctx, std::vector<Document> docs, int concurrency = 1);
  Error addDocument(const Context& ctx, Document doc);
  // Like `addDocument`, but only replaces a document that exists, in one step: fails with
  // `documentNotFound` (and changes nothing) when there is none of that id.
  Error updateDocument(const Context& ctx, Document doc);
  // A copy of the document. Fails on an empty id and, with `documentNotFound`, on an id
  // without a document.
  Result<Document> getByID(const Context& ctx, std::string_view id) const;
  // Removes the documents of these ids and their files; an id without a document is no
  // error.
  Error deleteDocuments(const Context& ctx, const std::vector<std::string>& ids);
  // The `n` documents most similar to `queryText` among those that pass `where`, highest
  // similarity first (fewer when fewer pass). Fails on an empty query text, on `n` below 1
  // and, with `resultCountTooLarge`, on `n` above the number of documents in the collection.
  Result<std::vector<QueryResult>> query(const Context& ctx, std::string_view queryText, int n,
                                         const Metadata& where = {}) const;
  // Every document that passes `where`, ranked like `query`, in one consistent view of the
  // collection. Fails only on an empty query text.
  Result<std::vector<QueryResult>> queryAll(const Context& ctx, std::string_view queryText,
                                            const Metadata& where = {}) const;

  // A passing document as `queryAllEach` shows it: views into the collection that live only
  // during the visit. `values[k]` is the document's text of the k-th key asked for, nullptr
  // where it has none.
  struct Match {
    std::string_view id;
    std::string_view content;
    float similarity;
    std::span<const std::string* const> values;
  };
  using MatchVisitor = std::function<Error(const Match&)>;
  // `queryAll` without copies: each passing document, in the same order, goes to `visit`
  // with the texts of `keys`, under the collection's read lock (so `visit` must not write to
  // the collection). The first error `visit` returns ends the walk and is returned.
  Error queryAllEach(const Context& ctx, std::string_view queryText, const Metadata& where,
                     std::span<const std::string_view> keys, const MatchVisitor& visit) const;

  // What tells the written forms of one caller from those of another: each kind made gets a
  // number of its own, given once and never again (a copy is the same kind), so a kind made
  // after another has gone never finds the other's forms.
  class FormKind {
   public:
    FormKind();
    bool operator==(const FormKind&) const = default;

   private:
    uint64_t id_;
  };
  // A caller's own written form of documents (a reply, say), of the caller's kind.
  struct Form {
    FormKind kind;
    std::span<const std::string_view> keys;  // the texts `write` reads, as for `queryAllEach`
    // Appends the form of a document to `out`; an error ends the walk (nothing is kept).
    std::function<Error(const Match&, std::string& out)> write;
  };
  // `queryAllEach` for a caller that wants the passing documents in a form of its own, as one
  // text: their forms in the same order, with `separator` between each two, shared, so that
  // the text may outlive the call and the read lock (a reply still being sent while the
  // collection changes, say). A document's form is written on the first walk that finds it
  // and then kept beside it until the document is replaced or removed, so later walks only
  // join it; the kept forms of a collection hold at most `keptFormBudget()` bytes (past that,
  // forms are written and not kept). A document keeps the form of one kind only: the first
  // written. A walk whose forms were all kept is kept as well, until the next write or another
  // query text: the same filter, kind and separator asked again get the very same text,
  // without ranking the rows, also inside a `NoWaitScope` however many rows they have. The
  // error of `write` is returned.
  struct JoinedForms {
    std::shared_ptr<const std::string> text;
    size_t count = 0;  // the forms joined
  };
  Result<JoinedForms> queryAllForms(const Context& ctx, std::string_view queryText, const Metadata& where,
                                    const Form& form, std::string_view separator) const;
  size_t keptFormBudget() const { return keptBudget_.load(); }
  // Forms already kept stay; only new ones are held to the new budget.
  void setKeptFormBudget(size_t bytes) { keptBudget_.store(bytes); }
  // The bytes the kept forms take now, counted as the budget counts them.
  size_t keptFormBytes() const { return keptBytes_.load(); }

  // Internal: collections are made by `VectorStore`.
  struct Key {};
  VectorCollection(Key, std::string name, std::string dir, bool compress, EmbeddingFunc embed);

 private:
  friend class VectorStore;

  // Interned metadata texts (keys and values), counted by the rows that hold them: a text
  // goes when its last row does, and its id is given to the next new text.
  class Interner {
   public:
    // The id of the text, with one more holder.
    uint32_t intern(std::string_view s);
    // One holder fewer; the text is dropped when none is left.
    void release(uint32_t id);
    // UINT32_MAX when no row holds the text.
    uint32_t find(std::string_view s) const;
    const std::string& text(uint32_t id) const { return texts_[id]; }
    size_t size() const { return ids_.size(); }

   private:
    std::deque<std::string> texts_;  // stable addresses for the map's views
    std::vector<uint32_t> refs_;     // holders of each id; 0 for a free id
    std::vector<uint32_t> free_;     // ids without a text
    std::unordered_map<std::string_view, uint32_t> ids_;
  };

  struct KeptForm {
    FormKind kind;
    std::string text;
  };
  // The form kept beside a row, owned. Readers (under the shared lock) may fill an empty slot
  // at the same time, so it is set once with a compare-and-swap; it is emptied only under the
  // exclusive lock, when no reader can be looking at it.
  class KeptSlot {
   public:
    KeptSlot() = default;
    KeptSlot(KeptSlot&& o) noexcept : form_(o.form_.exchange(nullptr)) {}
    KeptSlot& operator=(KeptSlot&& o) noexcept {
      delete form_.exchange(o.form_.exchange(nullptr));
      return *this;
    }
    ~KeptSlot() { delete form_.load(); }
    const KeptForm* get() const { return form_.load(std::memory_order_acquire); }
    // False (and `f` still the caller's) when the slot holds a form already.
    bool fill(const KeptForm* f) const {
      const KeptForm* none = nullptr;
      return form_.compare_exchange_strong(none, f, std::memory_order_acq_rel);
    }
    const KeptForm* take() { return form_.exchange(nullptr); }

   private:
    mutable std::atomic<const KeptForm*> form_{nullptr};
  };

  struct Row {
    std::string id;
    std::vector<std::pair<uint32_t, uint32_t>> meta;  // (key, value), sorted by key
    std::string content;
    KeptSlot kept;
  };

  EmbeddingFunc embedder() const;
  void setEmbedder(EmbeddingFunc embed);
  std::string docPath(std::string_view id) const;
  // Checks, embeds and writes; `mustExist` makes it a replace of existing documents only.
  Error store(const Context& ctx, std::vector<Document>& docs, int concurrency, bool mustExist);
  // Puts a document into the in-memory tables (exclusive lock held by the caller).
  void putLocked(Document&& doc);
  void removeLocked(uint32_t row);
  void releaseMeta(const std::vector<std::pair<uint32_t, uint32_t>>& meta);
  // Enters a row's metadata in the key columns, or takes it out (a column whose key no row
  // holds any more goes, unless `keep` is given: then its key is added there instead).
  void indexMetaLocked(uint32_t row, const std::vector<std::pair<uint32_t, uint32_t>>& meta);
  void unindexMetaLocked(uint32_t row, const std::vector<std::pair<uint32_t, uint32_t>>& meta,
                         std::vector<uint32_t>* keep = nullptr);
  void dropUnheldKeyLocked(uint32_t key);
  // Keeps `text` as the row's form of `kind` when the slot is empty and the budget allows:
  // the kept form, or nullptr (and `text` still the caller's).
  const KeptForm* keepForm(const Row& row, const FormKind& kind, std::string& text) const;
  // Drops the row's kept form (exclusive lock held by the caller).
  void dropFormLocked(Row& row);
  // The keys as interned ids; the match of a row with its texts of those keys.
  std::vector<uint32_t> keyIDsLocked(std::span<const std::string_view> keys) const;
  Match matchLocked(uint32_t row, float similarity, const std::vector<uint32_t>& keyIDs,
                    std::vector<const std::string*>& values) const;
  Document documentLocked(uint32_t row) const;
  // Embeds the query, then, under the read lock, calls visit(similarity, row) for every
  // passing row, best first, and then finish(); the first error ends the walk.
  template <class Visit, class Finish>
  Error walkAll(const Context& ctx, std::string_view queryText, const Metadata& where, const Visit& visit,
                const Finish& finish) const;
  // The ranking behind both queries; `n` 0 means every passing document.
  Result<std::vector<QueryResult>> rank(const Context& ctx, std::string_view queryText, size_t n,
                                        const Metadata& where) const;
  Result<std::vector<float>> queryEmbedding(const Context& ctx, std::string_view queryText) const;
  // Takes the read lock. Inside a `NoWaitScope` (platform/core/no_wait.h) it is taken only
  // when it is free at once: otherwise the wait is refused and an error returned.
  Error lockForRead(std::shared_lock<std::shared_mutex>& lk) const;
  // The rows a query with this filter scores at most: those of its rarest value among the keys
  // that have columns, else every row. The caller holds the lock.
  size_t scanRowsLocked(const Metadata& where) const;
  // The threads a scan of that many rows is split over (1: the caller's alone).
  size_t scanWorkersLocked(size_t rows) const;
  // The query's embedding, with the read lock taken (before embedding where no wait is
  // allowed; there a query that would score more than `kNoWaitScanFloats` is refused too,
  // unless `longScanHere` is given: then it is set, and the lock kept, before any embedding).
  Result<std::vector<float>> lockAndEmbed(const Context& ctx, std::string_view queryText, const Metadata& where,
                                          std::shared_lock<std::shared_mutex>& lk,
                                          bool* longScanHere = nullptr) const;
  // Refuses a long scan where no wait is allowed: lets the lock go and tells the scope.
  Error refuseLongScan(std::shared_lock<std::shared_mutex>& lk) const;
  // The best `n` (0: all) passing rows as (similarity, row), best first; takes `q`.
  // The caller holds the lock.
  Result<std::vector<std::pair<float, uint32_t>>> scoreLocked(std::vector<float>& q, size_t n,
                                                              const Metadata& where) const;
  struct ScoreMemo;
  // Checks the length of `q` and gives the memo of its scores (rows held); takes `q`.
  Result<std::shared_ptr<ScoreMemo>> queryMemoLocked(std::vector<float>& q) const;
  // `scoreLocked` for the memo's query, with `n` from 1 to the rows held.
  std::vector<std::pair<float, uint32_t>> scoreWithLocked(const ScoreMemo& memo, size_t n,
                                                          const Metadata& where) const;
  // Loads the documents of a collection folder (opening only).
  Error load(const std::vector<std::string>& files);

  const std::string name_;
  const std::string dir_;  // empty in memory
  const bool compress_;

  mutable std::mutex embedMu_;  // guards embed_
  EmbeddingFunc embed_;

  std::mutex writeMu_;  // orders writers: file write and table change happen together
  // The description of a collection that holds no document yet, perhaps not synced: synced
  // before the first document is written (under writeMu_).
  std::string unsyncedDesc_;
  mutable std::shared_mutex mu_;
  size_t dim_ = 0;  // embedding length of every document; 0 while empty
  std::vector<Row> rows_;
  std::vector<float> vectors_;    // rows_.size() * dim_, row-major
  std::vector<float> invNorms_;   // 1 / Euclidean length of each row's embedding (0 for 0)
  // The rough copies of the embeddings (rows_.size() * dim_, row-major) and their steps;
  // empty where the processor cannot use them.
  std::vector<int8_t> roughCodes_;
  std::vector<float> roughSteps_;
  std::unordered_map<std::string, uint32_t> index_;  // id -> row
  Interner strings_;
  // Filters read columns: for each metadata key that rows hold (the first kKeyColumns keys),
  // the value id of that key in every row, kNoValue where a row lacks it, and for each value
  // the rows that hold it (so a filtered query visits only the rows of its rarest value).
  // Keys beyond those are counted in `otherKeys_` and filtered by each row's own list.
  static constexpr size_t kKeyColumns = 64;
  static constexpr uint32_t kNoValue = UINT32_MAX;
  struct KeyColumn {
    std::vector<uint32_t> values;  // by row
    std::unordered_map<uint32_t, std::vector<uint32_t>> rowsOf;  // value -> its rows, in no order
    size_t holders = 0;            // rows that hold the key
    // Takes `row` out of the rows of `value` (the list goes with its last row).
    void unlist(uint32_t value, uint32_t row) {
      auto it = rowsOf.find(value);
      auto& rows = it->second;
      auto at = std::find(rows.begin(), rows.end(), row);
      *at = rows.back();
      rows.pop_back();
      if (rows.empty()) rowsOf.erase(it);
    }
  };
  std::unordered_map<uint32_t, KeyColumn> columns_;
  std::unordered_map<uint32_t, size_t> otherKeys_;  // key -> rows that hold it
  // The similarities of the rows to the last query embedding scored, filled in as queries
  // score rows, for as long as no write changes the rows (`generation_` moves on with every
  // change): a repeated query (an agent list asks the same text every time) reads them instead
  // of the embeddings. A slot holds a score's bits, or kNoScore until one is written.
  static constexpr uint32_t kNoScore = UINT32_MAX;
  // A walk of `queryAllForms` whose forms were all kept: the same filter, kind and separator
  // asked again before the next write (which moves the generation on, so the memo goes) take
  // its text without scoring, ranking or walking.
  struct KeptWalk {
    Metadata where;
    FormKind kind;
    std::string separator;
    std::string text;  // the forms one after another, `separator` between
    size_t count;      // the forms
  };
  // The latest filters and kinds, per memo, and the most bytes of forms they hold together.
  static constexpr size_t kKeptWalks = 8;
  static constexpr size_t kKeptWalkBytes = size_t(16) << 20;
  struct ScoreMemo {
    uint64_t generation;
    std::vector<float> asked;  // the embedding it was made for
    std::vector<float> query;  // that embedding normalised
    std::unique_ptr<std::atomic<uint32_t>[]> scores;  // by row
    // The most that rows scored only roughly can score (kNoScore: not scored roughly).
    std::unique_ptr<std::atomic<uint32_t>[]> bounds;
    mutable std::mutex walksMu;
    mutable std::vector<std::shared_ptr<const KeptWalk>> walks;  // oldest first
    mutable size_t walkBytes = 0;

    std::shared_ptr<const KeptWalk> keptWalk(const Metadata& where, const FormKind& kind,
                                             std::string_view separator) const;
    // Keeps the walk of these forms and gives it (the one another reader kept first, if so);
    // null when they are more than the walks may hold.
    std::shared_ptr<const KeptWalk> keepWalk(const Metadata& where, const FormKind& kind, std::string_view separator,
                                             std::span<const std::string_view> forms) const;
    bool askedFor(const std::vector<float>& asked) const;
  };
  // The latest memo, if it is of the rows as they are now (the caller holds the read lock).
  std::shared_ptr<ScoreMemo> latestMemoLocked() const;
  // The walk kept for this query, filter, kind and separator, if the memo of the rows as they
  // are now holds one (the caller holds the read lock); the text is embedded only then.
  std::shared_ptr<const KeptWalk> keptWalkLocked(const Context& ctx, std::string_view queryText,
                                                 const Metadata& where, const FormKind& kind,
                                                 std::string_view separator) const;
  // The memo of the embedding `asked` for the rows as they are now (the caller holds the read
  // lock), made when there is none.
  std::shared_ptr<ScoreMemo> scoreMemoLocked(std::vector<float> asked) const;
  uint64_t generation_ = 0;  // changed under the exclusive lock
  mutable std::mutex memoMu_;
  mutable std::shared_ptr<ScoreMemo> memo_;
  // Kept forms: what they take (text bytes plus their record) and the most they may take.
  static constexpr size_t kDefaultKeptBudget = size_t(16) << 20;
  mutable std::atomic<size_t> keptBytes_{0};
  std::atomic<size_t> keptBudget_{kDefaultKeptBudget};
};

class VectorStore {
 public:
  // Opens (creating it for the owner only when missing) a store on a folder and loads every
  // collection stored there in the given form. Fails when the path exists and is no folder,
  // when the folder, a collection or a document cannot be read, or when a collection's
  // documents are there but its description is not.
  static Result<std::shared_ptr<VectorStore>> openPersistent(const std::string& path,
                                                             bool compress);
  // An empty store that lives in memory only.
  static std::shared_ptr<VectorStore> openInMemory();

  // The collection of that name (the same object on every call), created and written to the
  // folder when the store has none. A non-empty `embed` becomes the collection's embedding
  // function. Fails on an empty name or when the collection cannot be written.
  Result<std::shared_ptr<VectorCollection>> getOrCreateCollection(const std::string& name,
                                                                  EmbeddingFunc embed);
  // The collection of that name, or nullptr.
  std::shared_ptr<VectorCollection> getCollection(const std::string& name) const;

  const std::string& path() const { return path_; }  // empty in memory
  bool compressed() const { return compress_; }

  struct Key {};
  VectorStore(Key, std::string path, bool compress) : path_(std::move(path)), compress_(compress) {}

 private:
  std::string collectionDir(const std::string& name) const;

  const std::string path_;
  const bool compress_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<VectorCollection>> collections_;
};

}  // namespace orvane
