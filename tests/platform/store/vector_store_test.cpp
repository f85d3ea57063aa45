#include "platform/store/vector_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include "platform/core/no_wait.h"
#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;

// A small embedding for tests: the text's length and its first byte.
EmbeddingFunc tinyEmbed() {
  return [](std::string_view t) {
    return std::vector<float>{static_cast<float>(t.size()), t.empty() ? 0.0f : static_cast<float>(t[0]), 1.0f};
  };
}

// "x", "y", "z" and "-x" name axis directions.
EmbeddingFunc axisEmbed() {
  return [](std::string_view t) {
    if (t == "x") return std::vector<float>{2, 0, 0};
    if (t == "y") return std::vector<float>{0, 3, 0};
    if (t == "-x") return std::vector<float>{-1, 0, 0};
    return std::vector<float>{0, 0, 1};
  };
}

Document doc(std::string id, Metadata meta, std::vector<float> emb, std::string content = "") {
  return Document{std::move(id), std::move(meta), std::move(emb), std::move(content)};
}

std::shared_ptr<VectorCollection> collection(const std::shared_ptr<VectorStore>& store,
                                             const std::string& name, EmbeddingFunc f) {
  auto c = store->getOrCreateCollection(name, std::move(f));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

// Every file below `dir` whose name ends in `suffix`.
std::vector<std::string> filesEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  auto names = fs::listDir(dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    const std::string p = fs::join(dir, n);
    if (fs::isDir(p)) {
      auto sub = filesEndingIn(p, suffix);
      out.insert(out.end(), sub.begin(), sub.end());
    } else if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(p);
    }
  }
  return out;
}

TEST(VectorStore, AddGetReplaceDeleteCount) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "things", tinyEmbed());
  const Context ctx;

  ASSERT_FALSE(c->addDocument(ctx, doc("a", {{"k", "1"}}, {}, "hello")));
  ASSERT_FALSE(c->addDocument(ctx, doc("b", {{"k", "2"}}, {1, 2, 3}, "")));
  EXPECT_EQ(c->count(), 2u);

  auto a = c->getByID(ctx, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->content, "hello");
  EXPECT_EQ(a->metadata, (Metadata{{"k", "1"}}));
  EXPECT_EQ(a->embedding, (std::vector<float>{5, 'h', 1}));  // computed from the content

  // A copy: changing it changes nothing stored.
  a->metadata["k"] = "changed";
  a->embedding[0] = 99;
  auto again = c->getByID(ctx, "a");
  EXPECT_EQ(again->metadata.at("k"), "1");
  EXPECT_EQ(again->embedding[0], 5);

  // Same id replaces.
  ASSERT_FALSE(c->addDocument(ctx, doc("a", {{"k", "3"}, {"j", "x"}}, {}, "bye")));
  EXPECT_EQ(c->count(), 2u);
  EXPECT_EQ(c->getByID(ctx, "a")->content, "bye");
  EXPECT_EQ(c->getByID(ctx, "a")->metadata, (Metadata{{"j", "x"}, {"k", "3"}}));

  ASSERT_FALSE(c->deleteDocuments(ctx, {"a", "missing"}));
  EXPECT_EQ(c->count(), 1u);
  auto gone = c->getByID(ctx, "a");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(isError(gone.error(), documentNotFound()));
  EXPECT_EQ(c->getByID(ctx, "b")->embedding, (std::vector<float>{1, 2, 3}));

  ASSERT_FALSE(c->deleteDocuments(ctx, {"b"}));
  EXPECT_EQ(c->count(), 0u);
  EXPECT_FALSE(c->deleteDocuments(ctx, {"b"}));  // an empty collection does nothing
  // Empty again: a new embedding length is accepted.
  EXPECT_FALSE(c->addDocument(ctx, doc("c", {}, {1, 2})));
}

TEST(VectorStore, MetadataTextsGoWithTheirDocuments) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "things", tinyEmbed());
  const Context ctx;
  // Two shared texts ("kind", "note") and two of each document's own.
  auto meta = [](int i) { return Metadata{{"kind", "note"}, {"owner-" + std::to_string(i), "v" + std::to_string(i)}}; };
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    std::vector<Document> docs;
    for (int i = 0; i < 500; ++i) {
      const int n = round * 500 + i;
      docs.push_back(doc("d" + std::to_string(n), meta(n), {1, float(n), 1}));
      ids.push_back(docs.back().id);
    }
    ASSERT_FALSE(c->addDocuments(ctx, std::move(docs)));
    EXPECT_EQ(c->metadataTexts(), 2u + 1000u) << round;
    ASSERT_FALSE(c->deleteDocuments(ctx, ids));
    ids.clear();
    EXPECT_EQ(c->metadataTexts(), 0u) << round;
  }

  // A replaced document gives up the texts only it held and keeps the shared ones.
  ASSERT_FALSE(c->addDocument(ctx, doc("a", meta(1), {1, 1, 1})));
  ASSERT_FALSE(c->addDocument(ctx, doc("b", meta(2), {1, 2, 1})));
  ASSERT_FALSE(c->addDocument(ctx, doc("a", meta(3), {1, 3, 1})));
  EXPECT_EQ(c->metadataTexts(), 6u);
  ASSERT_FALSE(c->updateDocument(ctx, doc("a", {{"kind", "note"}}, {1, 3, 1})));
  EXPECT_EQ(c->metadataTexts(), 4u);

  // Filters still find what is held, and texts that went match nothing; a freed id given
  // to a new text keeps its meaning.
  ASSERT_FALSE(c->addDocument(ctx, doc("c", {{"owner-9", "v9"}}, {1, 4, 1})));
  auto hits = [&](const Metadata& where) {
    std::vector<std::string> out;
    auto r = c->queryAll(ctx, "q", where);
    EXPECT_TRUE(r.ok());
    if (r.ok()) for (const auto& q : *r) out.push_back(q.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(hits({{"kind", "note"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hits({{"owner-1", "v1"}}), std::vector<std::string>{});
  EXPECT_EQ(hits({{"owner-3", "v3"}}), std::vector<std::string>{});
  EXPECT_EQ(hits({{"owner-9", "v9"}}), std::vector<std::string>{"c"});
  EXPECT_EQ(hits({{"owner-2", "v2"}}), std::vector<std::string>{"b"});
  auto b = c->getByID(ctx, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->metadata, meta(2));
}

TEST(VectorStore, RefusedWrites) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "things", tinyEmbed());
  const Context ctx;
  ASSERT_FALSE(c->addDocument(ctx, doc("seed", {}, {1, 1, 1})));

  struct Case {
    const char* what;
    std::vector<Document> docs;
    int concurrency;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 1},
      {"empty id", {doc("", {}, {1, 2, 3}, "x")}, 1},
      {"neither embedding nor content", {doc("n", {}, {}, "")}, 1},
      {"concurrency below 1", {doc("n", {}, {1, 2, 3})}, 0},
      {"wrong embedding length", {doc("n", {}, {1, 2})}, 1},
      {"bad document after a good one", {doc("good", {}, {1, 2, 3}), doc("", {}, {1, 2, 3})}, 1},
  };
  for (const auto& tc : cases) {
    EXPECT_TRUE(c->addDocuments(ctx, tc.docs, tc.concurrency)) << tc.what;
  }
  EXPECT_EQ(c->count(), 1u) << "checks come before any write";

  auto [cancelled, cancel] = Context::withCancel(ctx);
  cancel();
  EXPECT_TRUE(isError(c->addDocument(cancelled, doc("n", {}, {1, 2, 3})), contextCanceled()));

  auto empty = c->getByID(ctx, "");
  EXPECT_FALSE(empty.ok());

  auto upd = c->updateDocument(ctx, doc("nobody", {}, {1, 2, 3}));
  EXPECT_TRUE(isError(upd, documentNotFound()));
  EXPECT_EQ(c->count(), 1u);
  EXPECT_FALSE(c->updateDocument(ctx, doc("seed", {{"v", "2"}}, {3, 2, 1})));
  EXPECT_EQ(c->getByID(ctx, "seed")->metadata.at("v"), "2");
}

TEST(VectorStore, ParallelEmbeddingGivesEachDocumentItsOwnVector) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "things", tinyEmbed());
  std::vector<Document> docs;
  for (int i = 0; i < 50; ++i) docs.push_back(doc("d" + std::to_string(i), {}, {}, std::string(i + 1, 'a' + i % 26)));
  ASSERT_FALSE(c->addDocuments(Context(), docs, 4));
  for (int i = 0; i < 50; ++i) {
    auto d = c->getByID(Context(), "d" + std::to_string(i));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->embedding[0], i + 1);
    EXPECT_EQ(d->embedding[1], 'a' + i % 26);
  }
}

TEST(VectorStore, QueryRanksByCosineAndFilters) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "axes", axisEmbed());
  const Context ctx;
  ASSERT_FALSE(c->addDocuments(ctx,
                               {doc("same", {{"g", "a"}, {"t", "1"}}, {5, 0, 0}, "s"),
                                doc("diag", {{"g", "a"}, {"t", "2"}}, {10, 10, 0}, "d"),
                                doc("orth", {{"g", "a"}}, {0, 0.5, 0}, "o"),
                                doc("opp", {{"g", "a"}, {"t", "1"}}, {-3, 0, 0}, "p"),
                                doc("other", {{"g", "b"}, {"t", "1"}}, {1, 0, 0}, "x")}));

  auto r = c->query(ctx, "x", 4, {{"g", "a"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].id, "same");
  EXPECT_EQ((*r)[1].id, "diag");
  EXPECT_EQ((*r)[2].id, "orth");
  EXPECT_EQ((*r)[3].id, "opp");
  EXPECT_NEAR((*r)[0].similarity, 1.0, 1e-6);
  EXPECT_NEAR((*r)[1].similarity, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR((*r)[2].similarity, 0.0, 1e-6);
  EXPECT_NEAR((*r)[3].similarity, -1.0, 1e-6);
  // Results carry the stored document, embedding as stored.
  EXPECT_EQ((*r)[1].embedding, (std::vector<float>{10, 10, 0}));
  EXPECT_EQ((*r)[1].content, "d");
  EXPECT_EQ((*r)[1].metadata.at("t"), "2");

  struct Case {
    Metadata where;
    int n;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{{"g", "a"}, {"t", "1"}}, 5, {"same", "opp"}},  // fewer pass than asked for
      {{{"t", "1"}}, 2, {"same", "other"}},
      {{{"g", "b"}}, 1, {"other"}},
      {{{"g", "A"}}, 1, {}},               // exact text only
      {{{"g", "a "}}, 1, {}},
      {{{"missing", ""}}, 1, {}},          // a key the documents lack
      {{{"g", "a"}, {"t", "3"}}, 1, {}},
      {{}, 5, {"same", "other", "diag", "orth", "opp"}},
  };
  for (const auto& tc : cases) {
    auto q = c->query(ctx, "x", tc.n, tc.where);
    ASSERT_TRUE(q.ok()) << q.error().message();
    std::vector<std::string> ids;
    for (const auto& x : *q) ids.push_back(x.id);
    if (tc.where.empty()) {  // "same" and "other" tie at 1
      std::sort(ids.begin(), ids.begin() + 2);
      std::vector<std::string> want = tc.ids;
      std::sort(want.begin(), want.begin() + 2);
      EXPECT_EQ(ids, want);
    } else {
      EXPECT_EQ(ids, tc.ids);
    }
  }

  auto all = c->queryAll(ctx, "-x", {{"t", "1"}});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "opp");
  EXPECT_NEAR((*all)[2].similarity, -1.0, 1e-6);

  auto y = c->query(ctx, "y", 1, {{"g", "a"}});
  ASSERT_TRUE(y.ok());
  EXPECT_EQ((*y)[0].id, "orth");  // (0, 0.5, 0) lies along y
}

TEST(VectorStore, QueryErrors) {
  auto store = VectorStore::openInMemory();
  auto c = collection(store, "axes", axisEmbed());
  const Context ctx;

  auto none = c->query(ctx, "x", 1);
  ASSERT_FALSE(none.ok()) << "an empty collection holds fewer documents than one";
  EXPECT_TRUE(isError(none.error(), resultCountTooLarge()));
  auto all = c->queryAll(ctx, "x");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(c->queryAll(ctx, "").ok());

  ASSERT_FALSE(c->addDocuments(ctx, {doc("a", {}, {1, 0, 0}), doc("b", {}, {0, 1, 0})}));
  EXPECT_FALSE(c->query(ctx, "", 1).ok());
  EXPECT_FALSE(c->query(ctx, "x", 0).ok());
  EXPECT_FALSE(c->query(ctx, "x", -1).ok());
  auto many = c->query(ctx, "x", 3);
  ASSERT_FALSE(many.ok());
  EXPECT_TRUE(isError(many.error(), resultCountTooLarge()));
  // The limit is the whole collection, not the documents that pass the filter.
  auto filtered = c->query(ctx, "x", 2, {{"nothing", "passes"}});
  ASSERT_TRUE(filtered.ok());
  EXPECT_TRUE(filtered->empty());
  EXPECT_EQ(c->query(ctx, "x", 2)->size(), 2u);

  // A visit's error ends the walk and comes back; an empty query text is refused.
  int visits = 0;
  auto stop = c->queryAllEach(ctx, "x", {}, {}, [&](const VectorCollection::Match&) {
    ++visits;
    return Error("enough");
  });
  EXPECT_EQ(stop.message(), "enough");
  EXPECT_EQ(visits, 1);
  EXPECT_TRUE(c->queryAllEach(ctx, "", {}, {}, [](const VectorCollection::Match&) { return Error(); }));
}

TEST(VectorStore, QueryMatchesBruteForceRanking) {
  auto store = VectorStore::openInMemory();
  constexpr int kDim = 37;  // not a multiple of the vector width
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  auto randomVector = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = nd(rng) * 3;
    return v;
  };
  const std::vector<float> q = randomVector();
  auto c = collection(store, "random", [&](std::string_view) { return q; });
  std::vector<Document> docs;
  for (int i = 0; i < 400; ++i) {
    docs.push_back(doc("d" + std::to_string(i), {{"half", i % 2 ? "odd" : "even"}}, randomVector()));
  }
  ASSERT_FALSE(c->addDocuments(Context(), docs));

  std::vector<std::pair<double, std::string>> want;
  for (const auto& d : docs) {
    if (d.metadata.at("half") != "odd") continue;
    double dotp = 0, nq = 0, nd2 = 0;
    for (int k = 0; k < kDim; ++k) {
      dotp += double(q[k]) * d.embedding[k];
      nq += double(q[k]) * q[k];
      nd2 += double(d.embedding[k]) * d.embedding[k];
    }
    want.emplace_back(dotp / std::sqrt(nq * nd2), d.id);
  }
  std::sort(want.begin(), want.end(), std::greater<>());

  auto r = c->query(Context(), "anything", 10, {{"half", "odd"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*r)[i].id, want[i].second) << i;
    EXPECT_NEAR((*r)[i].similarity, want[i].first, 1e-5);
  }
}

// Vectors of normally distributed components, the same sequence for the same seed.
struct RandomVectors {
  RandomVectors(size_t n, unsigned seed) : dim(n), rng(seed) {}
  std::vector<float> operator()() {
    std::vector<float> v(dim);
    for (auto& x : v) x = nd(rng);
    return v;
  }
  size_t dim;
  std::mt19937 rng;
  std::normal_distribution<float> nd;
};

// A plain scan in double precision over a model of the collection: the passing documents,
// highest cosine first, equal ones in the order given.
struct PlainDoc {
  std::string id;
  Metadata meta;
  std::vector<float> emb;
};
std::vector<std::pair<double, std::string>> plainScan(const std::vector<PlainDoc>& docs, const std::vector<float>& q,
                                                      const Metadata& where) {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& d : docs) {
    bool pass = true;
    for (const auto& [k, v] : where) {
      auto it = d.meta.find(k);
      pass = pass && it != d.meta.end() && it->second == v;
    }
    if (!pass) continue;
    double dotp = 0, nq = 0, nd = 0;
    for (size_t k = 0; k < q.size(); ++k) {
      dotp += double(q[k]) * d.emb[k];
      nq += double(q[k]) * q[k];
      nd += double(d.emb[k]) * d.emb[k];
    }
    out.emplace_back(nq > 0 && nd > 0 ? dotp / std::sqrt(nq * nd) : 0.0, d.id);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// Random stores small and large (a large one is scanned in parts on several cores, four
// rows at a time, with the wider instructions where the processor has them) against the
// plain scan: the same documents in the same order, the same similarities within 1e-6.
TEST(VectorStore, LargeAndSmallStoresRankLikeAPlainScan) {
  struct Case {
    int docs;
    int dim;
  };
  // The last is scanned in parts: past 2^22 floats of embeddings.
  const std::vector<Case> cases = {{300, 37}, {3000, 384}, {40000, 24}, {9000, 5}, {6000, 1500}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("docs " + std::to_string(tc.docs) + ", dim " + std::to_string(tc.dim));
    RandomVectors randomVector(tc.dim, tc.docs + tc.dim);
    const std::vector<float> q = randomVector();
    auto store = VectorStore::openInMemory();
    auto c = collection(store, "random", [&](std::string_view) { return q; });
    std::vector<PlainDoc> model;
    std::vector<Document> docs;
    for (int i = 0; i < tc.docs; ++i) {
      PlainDoc d{"d" + std::to_string(i), {{"third", std::to_string(i % 3)}, {"owner", i % 2 ? "a" : "b"}}, randomVector()};
      if (i % 7 == 0) d.meta["rare"] = "yes";
      model.push_back(d);
      docs.push_back(doc(d.id, d.meta, d.emb));
    }
    ASSERT_FALSE(c->addDocuments(Context(), docs));

    const std::vector<Metadata> filters = {{}, {{"owner", "a"}}, {{"owner", "b"}, {"third", "2"}}, {{"rare", "yes"}}};
    for (const auto& where : filters) {
      const auto want = plainScan(model, q, where);
      auto top = c->query(Context(), "q", 10, where);
      ASSERT_TRUE(top.ok());
      ASSERT_EQ(top->size(), std::min<size_t>(10, want.size()));
      for (size_t i = 0; i < top->size(); ++i) {
        EXPECT_EQ((*top)[i].id, want[i].second) << i;
        EXPECT_NEAR((*top)[i].similarity, want[i].first, 1e-6) << i;
      }
      // Every passing document, best first; the near ties of a long list may fall either
      // way in single precision, so the list is checked as a set, by order and by value.
      auto all = c->queryAll(Context(), "q", where);
      ASSERT_TRUE(all.ok());
      ASSERT_EQ(all->size(), want.size());
      std::map<std::string, double> wantSim;
      for (const auto& [sim, id] : want) wantSim[id] = sim;
      for (size_t i = 0; i < all->size(); ++i) {
        ASSERT_EQ(wantSim.count((*all)[i].id), 1u) << (*all)[i].id;
        EXPECT_NEAR((*all)[i].similarity, wantSim[(*all)[i].id], 1e-6);
        if (i > 0) {
          EXPECT_GE((*all)[i - 1].similarity, (*all)[i].similarity);
        }
      }
      if (!all->empty()) {
        EXPECT_EQ(top->front().id, all->front().id);
      }
    }
  }
}

// A document's similarity is the same number to the last bit whether it is scored alone or
// among many rows in parts on several cores; equal similarities keep the documents' order.
TEST(VectorStore, ScoresDoNotDependOnTheStoreAroundThem) {
  RandomVectors randomVector(384, 11);
  const std::vector<float> q = randomVector();
  const std::vector<float> probe = randomVector();
  auto alone = collection(VectorStore::openInMemory(), "alone", [&](std::string_view) { return q; });
  ASSERT_FALSE(alone->addDocument(Context(), doc("probe", {}, probe)));
  auto single = alone->query(Context(), "q", 1);
  ASSERT_TRUE(single.ok());

  auto store = VectorStore::openInMemory();
  auto many = collection(store, "many", [&](std::string_view) { return q; });
  std::vector<Document> docs;
  // Copies of the probe spread over the whole store (so over every part of a scan) with
  // other rows between them, at every position within a block of four; 24,000 rows of 384
  // are scanned in parts.
  for (int i = 0; i < 24000; ++i) {
    const bool copy = i % 2001 == 0 || i == 23999;
    docs.push_back(doc("r" + std::to_string(i), {{"kind", copy ? "probe" : "other"}}, copy ? probe : randomVector()));
  }
  ASSERT_FALSE(many->addDocuments(Context(), docs));
  std::vector<std::string> inOrder;
  for (int i = 0; i < 24000; i += 2001) inOrder.push_back("r" + std::to_string(i));
  inOrder.push_back("r23999");
  auto r = many->query(Context(), "q", static_cast<int>(inOrder.size()), {{"kind", "probe"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), inOrder.size());
  for (size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ((*r)[i].similarity, (*single)[0].similarity) << i;  // bit for bit
  }
  std::vector<std::string> ids;
  for (const auto& x : *r) ids.push_back(x.id);
  EXPECT_EQ(ids, inOrder);
  // Unfiltered, the copies still come in the documents' order among the others.
  auto all = many->queryAll(Context(), "q");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> copies;
  for (const auto& x : *all) {
    if (x.metadata.at("kind") == "probe") copies.push_back(x.id);
  }
  EXPECT_EQ(copies, inOrder);
}

// A top few of many equal similarities are the first documents in the store's order, alone,
// among better and worse ones, filtered or not, asked once or again.
TEST(VectorStore, ATopFewOfEqualSimilaritiesKeepsTheDocumentsOrder) {
  RandomVectors randomVector(24, 31);
  const std::vector<float> q = randomVector();
  const std::vector<float> tie = randomVector();
  auto c = collection(VectorStore::openInMemory(), "ties", [&](std::string_view) { return q; });
  std::vector<Document> docs;
  std::vector<std::string> ties;
  for (int i = 0; i < 400; ++i) {
    const bool copy = i % 7 == 3;
    if (copy) ties.push_back("d" + std::to_string(i));
    docs.push_back(doc("d" + std::to_string(i), {{"kind", copy ? "tie" : "other"}, {"half", std::to_string(i % 2)}},
                       copy ? tie : randomVector()));
  }
  ASSERT_FALSE(c->addDocuments(Context(), docs));
  auto all = c->queryAll(Context(), "q");
  ASSERT_TRUE(all.ok());
  for (const Metadata& where : std::vector<Metadata>{{}, {{"kind", "tie"}}, {{"half", "1"}}}) {
    SCOPED_TRACE(where.empty() ? "unfiltered" : where.begin()->second);
    std::vector<std::string> want;
    for (const auto& x : *all) {
      bool pass = true;
      for (const auto& [k, v] : where) pass = pass && x.metadata.at(k) == v;
      if (pass) want.push_back(x.id);
    }
    for (int n : {1, 5, 12}) {
      for (int round = 0; round < 2; ++round) {
        auto top = c->query(Context(), "q", n, where);
        ASSERT_TRUE(top.ok());
        std::vector<std::string> got;
        for (const auto& x : *top) got.push_back(x.id);
        EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + n)) << "n " << n << ", round " << round;
      }
    }
  }
  // Among the copies alone, the store's order.
  auto copies = c->query(Context(), "q", 9, {{"kind", "tie"}});
  ASSERT_TRUE(copies.ok());
  for (size_t i = 0; i < copies->size(); ++i) EXPECT_EQ((*copies)[i].id, ties[i]) << i;
}

// A top few is the head of the whole ranking, the same documents with the same numbers, also
// where many documents score within a hair of each other and of the last place: near copies
// of the query and of one another, copies, rows of other scales, filtered or not, asked once
// or again.
TEST(VectorStore, ATopFewIsTheHeadOfTheWholeRanking) {
  for (int dim : {384, 37, 8}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    RandomVectors randomVector(static_cast<size_t>(dim), 41 + static_cast<unsigned>(dim));
    const std::vector<float> q = randomVector();
    auto c = collection(VectorStore::openInMemory(), "near", [&](std::string_view) { return q; });
    std::vector<Document> docs;
    const std::vector<float> other = randomVector();
    for (int i = 0; i < 3000; ++i) {
      std::vector<float> v = randomVector();
      const int kind = i % 5;
      for (int k = 0; k < dim; ++k) {
        const float base = kind == 0 ? q[k] : kind == 1 ? other[k] : 0;
        const float wobble = kind < 2 ? std::ldexp(1.0f, -(8 + i % 16)) : 1;
        v[k] = base + wobble * v[k];
      }
      if (i % 7 == 0) {
        for (float& x : v) x *= 1000;
      }
      if (i % 11 == 0 && i > 0) v = docs[static_cast<size_t>(i / 2)].embedding;
      docs.push_back(doc("d" + std::to_string(i), {{"kind", std::to_string(kind)}, {"half", std::to_string(i % 2)}}, v));
    }
    ASSERT_FALSE(c->addDocuments(Context(), docs));
    for (const Metadata& where : std::vector<Metadata>{{}, {{"half", "0"}}, {{"kind", "1"}}}) {
      SCOPED_TRACE(where.empty() ? "unfiltered" : where.begin()->first);
      for (int n : {1, 7, 25, 140}) {
        // A write in between, so that the top few come first, from no scores kept before.
        ASSERT_FALSE(c->addDocument(Context(), doc("passing", {}, q)));
        ASSERT_FALSE(c->deleteDocuments(Context(), {"passing"}));
        std::vector<std::vector<QueryResult>> tops;
        for (int round = 0; round < 2; ++round) {
          auto top = c->query(Context(), "q", n, where);
          ASSERT_TRUE(top.ok());
          tops.push_back(std::move(top).value());
        }
        auto all = c->queryAll(Context(), "q", where);
        ASSERT_TRUE(all.ok());
        for (size_t round = 0; round < tops.size(); ++round) {
          const auto& top = tops[round];
          ASSERT_EQ(top.size(), static_cast<size_t>(n));
          for (size_t i = 0; i < top.size(); ++i) {
            ASSERT_EQ(top[i].id, (*all)[i].id) << "n " << n << ", round " << round << ", place " << i;
            ASSERT_EQ(top[i].similarity, (*all)[i].similarity) << i;
          }
        }
      }
    }
  }
}

// A query of one large number and many small ones: taken as integers for the rough pass, the
// small ones round to nothing, and the rows they favour score roughly less than they do. The
// best row's numbers sit just below the middle between two steps of its rough copy, so that
// its copy falls short too; it comes after a row that is nearly as good, and its rough score
// plus the margin must still reach that one's.
TEST(VectorStore, ATopFewAllowsForTheRoundingOfTheQuery) {
  constexpr int kDim = 384;
  const float scale = 1000.0f / 32767;
  std::vector<float> q(kDim), best(kDim), near(kDim), far(kDim);
  for (int k = 0; k < kDim; ++k) {
    const float sign = k % 3 == 0 ? -1.0f : 1.0f;
    q[k] = k == 0 ? 1000.0f : sign * 0.49f * scale;
    best[k] = k == 0 ? 126.4999f : k == 1 ? 127.0f * sign : 126.4999f * sign;
    near[k] = k < 2 ? best[k] : best[k] * 1.0008f;
    far[k] = -best[k];
  }
  auto c = collection(VectorStore::openInMemory(), "spiky", [&](std::string_view) { return q; });
  // The nearly as good row is scored, in the first block of rows, before the best one is met.
  ASSERT_FALSE(c->addDocument(Context(), doc("near", {}, near)));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c->addDocument(Context(), doc("far" + std::to_string(i), {}, far)));
  ASSERT_FALSE(c->addDocument(Context(), doc("best", {}, best)));
  // The top one first: the whole ranking keeps its scores for the queries after it.
  auto top = c->query(Context(), "q", 1, {});
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 1u);
  auto all = c->queryAll(Context(), "q", {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ((*all)[0].id, "best");
  ASSERT_EQ((*all)[1].id, "near");
  EXPECT_EQ((*top)[0].id, "best");
  EXPECT_EQ((*top)[0].similarity, (*all)[0].similarity);
}

// A query asked again (as an agent list asks the same text every time) ranks the documents
// as they are at that moment: replaced, removed and added documents, and another query text,
// are scored afresh, with the same numbers as the first time for the rest.
TEST(VectorStore, ARepeatedQueryFollowsEveryChange) {
  RandomVectors randomVector(16, 21);
  std::map<std::string, std::vector<float>> queries = {{"q", randomVector()}, {"r", randomVector()}};
  auto c = collection(VectorStore::openInMemory(), "again", [&](std::string_view text) { return queries.at(std::string(text)); });
  std::vector<PlainDoc> model;
  for (int i = 0; i < 50; ++i) {
    model.push_back({"d" + std::to_string(i), {{"owner", std::to_string(i % 2)}}, randomVector()});
    ASSERT_FALSE(c->addDocument(Context(), doc(model.back().id, model.back().meta, model.back().emb)));
  }
  auto expectRanking = [&](const std::string& text, const Metadata& where) {
    const auto want = plainScan(model, queries.at(text), where);
    for (int ask = 0; ask < 2; ++ask) {
      auto got = c->queryAll(Context(), text, where);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*got)[i].id, want[i].second) << text << " " << i;
        EXPECT_NEAR((*got)[i].similarity, want[i].first, 1e-6);
      }
    }
  };
  const Metadata owner1{{"owner", "1"}};
  expectRanking("q", owner1);
  // A document turns into the query itself: first from now on.
  model[7].emb = queries["q"];
  ASSERT_FALSE(c->addDocument(Context(), doc(model[7].id, model[7].meta, model[7].emb)));
  expectRanking("q", owner1);
  EXPECT_EQ(c->queryAll(Context(), "q", owner1)->front().id, "d7");
  // It goes; the last document takes its row.
  ASSERT_FALSE(c->deleteDocuments(Context(), {"d7"}));
  model.erase(model.begin() + 7);
  expectRanking("q", owner1);
  model.push_back({"new", {{"owner", "1"}}, queries["q"]});
  ASSERT_FALSE(c->addDocument(Context(), doc("new", model.back().meta, model.back().emb)));
  expectRanking("q", owner1);
  expectRanking("r", owner1);
  expectRanking("q", {});
}

// Filters stay right while documents come, change their metadata (keys included) and go,
// with more distinct keys than the store keeps columns for.
// `queryAllEach` shows the documents `queryAll` returns, in the same order, with the same
// similarities and, for each key asked for, the document's own text (none where it lacks it).
void expectEachMatchesQueryAll(const VectorCollection& c, const Metadata& where) {
  const std::string_view keys[] = {"size", "colour", "k3", "never-stored"};
  auto all = c.queryAll(Context(), "q", where);
  ASSERT_TRUE(all.ok());
  size_t seen = 0;
  auto err = c.queryAllEach(Context(), "q", where, keys, [&](const VectorCollection::Match& m) -> Error {
    EXPECT_LT(seen, all->size());
    if (seen >= all->size()) return Error("more matches than queryAll gives");
    const QueryResult& want = (*all)[seen++];
    EXPECT_EQ(m.id, want.id);
    EXPECT_EQ(m.content, want.content);
    EXPECT_EQ(m.similarity, want.similarity);
    EXPECT_EQ(m.values.size(), std::size(keys));
    for (size_t k = 0; k < std::size(keys) && k < m.values.size(); ++k) {
      auto it = want.metadata.find(std::string(keys[k]));
      const std::string* got = m.values[k];
      if (it == want.metadata.end()) {
        EXPECT_EQ(got, nullptr) << want.id << " " << keys[k];
      } else {
        EXPECT_EQ(got ? *got : "(none)", it->second) << want.id << " " << keys[k];
      }
    }
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen, all->size());
}

// The form `queryAllForms` walks with in these tests: the id and the texts of three keys.
const std::string_view kFormKeys[] = {"size", "colour", "k3"};
std::string formOf(std::string_view id, const Metadata& meta) {
  std::string out(id);
  for (std::string_view k : kFormKeys) {
    auto it = meta.find(std::string(k));
    out += it == meta.end() ? std::string("|-") : "|" + it->second;
  }
  return out;
}
const VectorCollection::FormKind kTestFormKind;
VectorCollection::Form testForm(const VectorCollection::FormKind& kind = kTestFormKind, int* writes = nullptr) {
  return {kind, kFormKeys, [writes](const VectorCollection::Match& m, std::string& out) -> Error {
            if (writes) ++*writes;
            out += m.id;
            for (const std::string* v : m.values) out += v ? "|" + *v : std::string("|-");
            return {};
          }};
}
// A collection of `n` documents "d0".. with "colour" 0 and 1 in turn, each more like "x" than
// the one before.
std::shared_ptr<VectorCollection> colouredCollection(const std::string& name, int n) {
  auto c = collection(VectorStore::openInMemory(), name, axisEmbed());
  for (int i = 0; i < n; ++i) {
    const float x = 1.0f + static_cast<float>(i);
    EXPECT_FALSE(c->addDocument(Context(), doc("d" + std::to_string(i), {{"colour", std::to_string(i % 2)}}, {x, 1, 0})));
  }
  return c;
}
// The forms `queryAllForms` joins for the query text, one by one (none of them holds a line break).
std::vector<std::string> formsOf(const VectorCollection& c, const Metadata& where, const VectorCollection::Form& form,
                                 std::string_view queryText = "q") {
  std::vector<std::string> out;
  auto joined = c.queryAllForms(Context(), queryText, where, form, "\n");
  EXPECT_TRUE(joined.ok()) << joined.error().message();
  if (!joined.ok() || joined->count == 0) return out;
  std::string_view text = *joined->text;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  EXPECT_EQ(out.size(), joined->count);
  return out;
}

// `queryAllForms` gives the documents of `queryAll`, in its order, each in the form of its
// present texts (never one kept from before a change), also when asked again.
void expectFormsMatchQueryAll(const VectorCollection& c, const Metadata& where) {
  auto all = c.queryAll(Context(), "q", where);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> want;
  for (const auto& x : *all) want.push_back(formOf(x.id, x.metadata));
  EXPECT_EQ(formsOf(c, where, testForm()), want);
  EXPECT_EQ(formsOf(c, where, testForm()), want) << "asked again";
  std::string joined;
  for (size_t i = 0; i < want.size(); ++i) joined += (i ? "," : "") + want[i];
  for (int round = 0; round < 2; ++round) {
    auto got = c.queryAllForms(Context(), "q", where, testForm(), ",");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count, want.size());
    EXPECT_EQ(*got->text, joined) << "round " << round;
  }
}

TEST(VectorStore, FiltersFollowAddsReplacementsAndDeletes) {
  RandomVectors randomVector(8, 5);
  std::mt19937& rng = randomVector.rng;
  const std::vector<float> q = randomVector();
  auto c = collection(VectorStore::openInMemory(), "churn", [&](std::string_view) { return q; });
  std::map<std::string, PlainDoc> model;
  auto randomMeta = [&] {
    Metadata m;
    m["colour"] = std::to_string(rng() % 3);
    if (rng() % 2) m["k" + std::to_string(rng() % 150)] = std::to_string(rng() % 2);  // many keys, few holders
    if (rng() % 4 == 0) m["size"] = rng() % 2 ? "big" : "small";
    return m;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string id = "d" + std::to_string(rng() % 400);
    const unsigned op = rng() % 10;
    if (op < 2) {
      ASSERT_FALSE(c->deleteDocuments(Context(), {id}));
      model.erase(id);
    } else {
      PlainDoc d{id, randomMeta(), randomVector()};
      ASSERT_FALSE(c->addDocument(Context(), doc(id, d.meta, d.emb)));
      model[id] = d;
    }
    if (step % 250 != 249) continue;
    std::vector<PlainDoc> docs;
    for (const auto& [k, d] : model) docs.push_back(d);
    std::vector<Metadata> filters = {{{"colour", "1"}}, {{"size", "big"}, {"colour", "0"}}, {{"size", "small"}}};
    for (int k = 0; k < 150; k += 13) filters.push_back({{"k" + std::to_string(k), "1"}});
    for (const auto& where : filters) {
      auto want = plainScan(docs, q, where);
      auto got = c->queryAll(Context(), "q", where);
      ASSERT_TRUE(got.ok());
      std::vector<std::string> wantIds, gotIds;
      for (const auto& [sim, wid] : want) wantIds.push_back(wid);
      for (const auto& x : *got) gotIds.push_back(x.id);
      std::sort(wantIds.begin(), wantIds.end());
      std::sort(gotIds.begin(), gotIds.end());
      ASSERT_EQ(gotIds, wantIds) << "step " << step << ", filter " << where.begin()->first;
      expectEachMatchesQueryAll(*c, where);
      expectFormsMatchQueryAll(*c, where);
    }
    expectEachMatchesQueryAll(*c, {});
    expectFormsMatchQueryAll(*c, {});
  }
}

TEST(VectorStore, KeptFormsAreWrittenOnceUntilTheirDocumentChanges) {
  auto c = colouredCollection("forms", 10);
  ASSERT_EQ(c->count(), 10u);
  const Context ctx;
  int writes = 0;
  const auto form = testForm(kTestFormKind, &writes);
  auto walk = [&](const Metadata& where = {}) { return formsOf(*c, where, form, "x"); };
  const auto first = walk();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front(), "d9|-|1|-");  // most like "x" first
  EXPECT_EQ(writes, 10);
  EXPECT_GT(c->keptFormBytes(), 10 * first.front().size());
  EXPECT_EQ(walk(), first);
  EXPECT_EQ(writes, 10) << "a repeated walk joins the kept forms";
  EXPECT_EQ(walk({{"colour", "1"}}).size(), 5u);
  EXPECT_EQ(writes, 10);

  // A replaced document is written afresh; the others stay kept.
  ASSERT_FALSE(c->addDocument(ctx, doc("d9", {{"colour", "1"}, {"size", "big"}}, {10, 1, 0})));
  auto now = walk();
  EXPECT_EQ(now.front(), "d9|big|1|-");
  EXPECT_EQ(writes, 11);
  ASSERT_FALSE(c->updateDocument(ctx, doc("d9", {{"colour", "1"}, {"size", "small"}}, {10, 1, 0})));
  EXPECT_EQ(walk().front(), "d9|small|1|-");
  EXPECT_EQ(writes, 12);
  // A deleted one is gone with its form, also where a row moved into its place; added again,
  // it is written from its new texts.
  const size_t before = c->keptFormBytes();
  ASSERT_FALSE(c->deleteDocuments(ctx, {"d0", "d9"}));
  EXPECT_LT(c->keptFormBytes(), before);
  now = walk();
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now.front(), "d8|-|0|-");
  EXPECT_EQ(writes, 12);
  ASSERT_FALSE(c->addDocument(ctx, doc("d9", {{"colour", "0"}, {"k3", "back"}}, {10, 1, 0})));
  EXPECT_EQ(walk().front(), "d9|-|0|back");
  EXPECT_EQ(writes, 13);

  // A form of another kind is written every time and leaves the kept ones alone.
  int otherWrites = 0;
  const VectorCollection::FormKind otherKind;
  const auto other = testForm(otherKind, &otherWrites);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(formsOf(*c, {}, other).size(), 9u);
  }
  EXPECT_EQ(otherWrites, 18);
  EXPECT_EQ(walk().size(), 9u);
  EXPECT_EQ(writes, 13);

  // A failed write ends the walk with its error and keeps nothing for that document.
  ASSERT_FALSE(c->addDocument(ctx, doc("d5", {{"colour", "7"}}, {100, 1, 0})));
  int failing = 0;
  const VectorCollection::Form refuse{kTestFormKind, kFormKeys, [&](const VectorCollection::Match&, std::string&) {
                                        ++failing;
                                        return Error("cannot write it");
                                      }};
  auto refused = c->queryAllForms(ctx, "x", {}, refuse, ",");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot write it");
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(walk().front(), "d5|-|7|-");
  EXPECT_EQ(writes, 14);
  // An empty query text is refused.
  EXPECT_FALSE(c->queryAllForms(ctx, "", {}, form, ",").ok());

  ASSERT_FALSE(c->deleteDocuments(ctx, {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}));
  EXPECT_EQ(c->count(), 0u);
  EXPECT_EQ(c->keptFormBytes(), 0u);
}

// The joined forms: one text per filter, kind and separator while nothing is written, which
// a holder keeps as it was when the documents change; joined afresh where forms are not kept.
TEST(VectorStore, JoinedFormsAreSharedUntilAWriteAndOutliveIt) {
  auto c = colouredCollection("joined", 4);
  ASSERT_EQ(c->count(), 4u);
  const Context ctx;
  int writes = 0;
  const auto form = testForm(kTestFormKind, &writes);
  auto joined = [&](std::string_view separator, const Metadata& where = {}) {
    auto got = c->queryAllForms(ctx, "x", where, form, separator);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? got->text : nullptr;
  };
  const auto first = joined(",");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "d3|-|1|-,d2|-|0|-,d1|-|1|-,d0|-|0|-");
  EXPECT_EQ(joined(","), first) << "the kept walk's own text";
  EXPECT_EQ(*joined(" / "), "d3|-|1|- / d2|-|0|- / d1|-|1|- / d0|-|0|-");
  EXPECT_EQ(*joined(","), *first);
  EXPECT_EQ(*joined(",", {{"colour", "0"}}), "d2|-|0|-,d0|-|0|-");
  EXPECT_EQ(writes, 4);

  ASSERT_FALSE(c->addDocument(ctx, doc("d2", {{"colour", "0"}, {"size", "big"}}, {3, 1, 0})));
  EXPECT_EQ(*first, "d3|-|1|-,d2|-|0|-,d1|-|1|-,d0|-|0|-") << "held across the write";
  const auto after = joined(",");
  EXPECT_NE(after, first);
  EXPECT_EQ(*after, "d3|-|1|-,d2|big|0|-,d1|-|1|-,d0|-|0|-");

  // Past the budget no form is kept, so neither is the walk: every text is joined afresh.
  auto tight = collection(VectorStore::openInMemory(), "tight", axisEmbed());
  tight->setKeptFormBudget(0);
  ASSERT_FALSE(tight->addDocument(ctx, doc("a", {}, {2, 1, 0})));
  ASSERT_FALSE(tight->addDocument(ctx, doc("b", {}, {1, 1, 0})));
  auto one = tight->queryAllForms(ctx, "x", {}, form, ",");
  auto two = tight->queryAllForms(ctx, "x", {}, form, ",");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(*one->text, "a|-|-|-,b|-|-|-");
  EXPECT_EQ(*two->text, *one->text);
  EXPECT_NE(two->text, one->text);
  auto empty = collection(VectorStore::openInMemory(), "empty", axisEmbed());
  auto none = empty->queryAllForms(ctx, "x", {}, form, ",");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->count, 0u);
  EXPECT_EQ(*none->text, "");
  EXPECT_FALSE(c->queryAllForms(ctx, "", {}, form, ",").ok());
}

// A kind made where an ended one stood is a kind of its own: it never gets the forms the
// other left kept.
TEST(VectorStore, KeptFormsBelongToTheirKindNotToWhereItLived) {
  auto c = collection(VectorStore::openInMemory(), "kinds", axisEmbed());
  const Context ctx;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->addDocument(ctx, doc("d" + std::to_string(i), {}, {1.0f + i, 1, 0})));
  for (int round = 0; round < 3; ++round) {
    auto kind = std::make_unique<VectorCollection::FormKind>();
    const std::string mark = "round" + std::to_string(round);
    const VectorCollection::Form form{*kind, kFormKeys, [&](const VectorCollection::Match& m, std::string& out) {
                                        out = mark + ":" + std::string(m.id);
                                        return Error();
                                      }};
    const auto forms = formsOf(*c, {}, form);
    ASSERT_EQ(forms.size(), 3u);
    for (const auto& f : forms) EXPECT_EQ(f.rfind(mark + ":", 0), 0u) << f;
  }
}

TEST(VectorStore, KeptFormsStayWithinTheirBudget) {
  const Context ctx;
  auto fill = [&](VectorCollection& c) {
    for (int i = 10; i < 30; ++i) {  // ids of one length, so every form takes as much
      ASSERT_FALSE(c.addDocument(ctx, doc("d" + std::to_string(i), {{"colour", "c"}}, {static_cast<float>(i), 1, 0})));
    }
  };
  auto c = collection(VectorStore::openInMemory(), "budget", axisEmbed());
  fill(*c);
  int writes = 0;
  const auto form = testForm(kTestFormKind, &writes);
  const auto all = formsOf(*c, {}, form);
  ASSERT_EQ(all.size(), 20u);
  const size_t perForm = c->keptFormBytes() / 20;
  ASSERT_EQ(c->keptFormBytes(), 20 * perForm);
  ASSERT_GT(perForm, all.front().size());

  auto small = collection(VectorStore::openInMemory(), "small", axisEmbed());
  small->setKeptFormBudget(5 * perForm + perForm / 2);
  fill(*small);
  writes = 0;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(formsOf(*small, {}, form), all) << "forms past the budget are written each time";
    EXPECT_LE(small->keptFormBytes(), small->keptFormBudget());
  }
  EXPECT_EQ(small->keptFormBytes(), 5 * perForm);
  EXPECT_EQ(writes, 20 + 2 * 15);
}

// Readers that keep forms while a writer replaces documents never leave the writer an old
// form: each of its walks after a replace shows the new texts.
TEST(VectorStore, KeptFormsNeverOutliveAReplaceUnderConcurrentReaders) {
  auto c = collection(VectorStore::openInMemory(), "race", axisEmbed());
  const Context ctx;
  for (int i = 0; i < 32; ++i) {
    ASSERT_FALSE(c->addDocument(ctx, doc("d" + std::to_string(i), {{"size", "0"}}, {1.0f + static_cast<float>(i), 1, 0})));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) formsOf(*c, {}, testForm());
    });
  }
  for (int v = 1; v <= 300; ++v) {
    const std::string id = "d" + std::to_string(v % 32);
    ASSERT_FALSE(c->addDocument(ctx, doc(id, {{"size", std::to_string(v)}}, {1.0f + static_cast<float>(v % 32), 1, 0})));
    bool seen = false;
    for (const std::string& f : formsOf(*c, {}, testForm())) {
      if (f.rfind(id + "|", 0) == 0) {
        EXPECT_EQ(f, id + "|" + std::to_string(v) + "|-|-");
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << id;
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(VectorStore, SameCollectionObjectForSameName) {
  auto store = VectorStore::openInMemory();
  auto a = collection(store, "agents", tinyEmbed());
  auto b = collection(store, "agents", nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), collection(store, "others", tinyEmbed()).get());
  EXPECT_FALSE(store->getOrCreateCollection("", tinyEmbed()).ok());
  EXPECT_EQ(store->getCollection("agents").get(), a.get());
  EXPECT_EQ(store->getCollection("nothing"), nullptr);
}

// Inside a `NoWaitScope` the store writes nothing: storing, replacing and deleting documents
// and creating a collection are refused before anything changes, in memory or on disk.
TEST(VectorStore, InsideANoWaitScopeEveryWriteIsRefused) {
  TempDir dir;
  auto store = VectorStore::openPersistent(dir.file("store"), false);
  ASSERT_TRUE(store.ok());
  auto c = collection(*store, "kept", tinyEmbed());
  const Context ctx;
  ASSERT_FALSE(c->addDocument(ctx, doc("a", {{"n", "1"}}, {1, 0, 0})));
  {
    NoWaitScope scope;
    const std::string refused = "store write refused: the work may not change anything here";
    EXPECT_EQ(c->addDocument(ctx, doc("b", {}, {0, 1, 0})).message(), refused);
    EXPECT_EQ(c->updateDocument(ctx, doc("a", {{"n", "2"}}, {1, 0, 0})).message(), refused);
    EXPECT_EQ(c->deleteDocuments(ctx, {"a"}).message(), refused);
    auto created = (*store)->getOrCreateCollection("fresh", tinyEmbed());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), refused);
    EXPECT_TRUE((*store)->getOrCreateCollection("kept", {}).ok()) << "an existing collection is only found";
    EXPECT_FALSE(scope.waitRefused());
  }
  EXPECT_EQ(c->count(), 1u);
  auto a = c->getByID(ctx, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->metadata.at("n"), "1");
  EXPECT_EQ((*store)->getCollection("fresh"), nullptr);
  auto reopened = VectorStore::openPersistent(dir.file("store"), false);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->getCollection("kept")->count(), 1u);
  EXPECT_EQ((*reopened)->getCollection("fresh"), nullptr);
}

// Inside a `NoWaitScope` a read that finds a writer holding the collection refuses the wait
// and fails at once, before embedding its query text; one that finds the lock free answers as
// elsewhere.
TEST(VectorStore, InsideANoWaitScopeReadsNeverWaitForAWriter) {
  std::atomic<int> embeds{0};
  auto c = collection(VectorStore::openInMemory(), "nowait", [&](std::string_view) {
    ++embeds;
    return std::vector<float>{1, 0, 0};
  });
  const Context ctx;
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(c->addDocument(ctx, doc("d" + std::to_string(i), {{"n", std::to_string(i)}}, {1, static_cast<float>(i), 0})));
  }
  const auto calm = c->queryAll(ctx, "q", {{"n", "7"}});
  ASSERT_TRUE(calm.ok());
  {
    NoWaitScope scope;
    auto same = c->queryAll(ctx, "q", {{"n", "7"}});
    ASSERT_TRUE(same.ok()) << same.error().message();
    ASSERT_EQ(same->size(), 1u);
    EXPECT_EQ(same->front().id, calm->front().id);
    EXPECT_EQ(formsOf(*c, {{"n", "7"}}, testForm()), std::vector<std::string>{"d7|-|-|-"});
    EXPECT_TRUE(c->getByID(ctx, "d7").ok());
    EXPECT_FALSE(scope.waitRefused());
  }

  // A writer replacing documents as fast as it can holds the lock much of the time.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 0; !stop.load(); ++v) {
      Metadata meta;
      for (int k = 0; k < 40; ++k) meta["k" + std::to_string(k)] = std::to_string(v + k);
      (void)c->addDocument(ctx, doc("d" + std::to_string(v % 50), meta, {1, static_cast<float>(v % 50), 0}));
    }
  });
  int refusedQueries = 0, refusedForms = 0, refusedReads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((refusedQueries == 0 || refusedForms == 0 || refusedReads == 0) && std::chrono::steady_clock::now() < until) {
    NoWaitScope scope;
    const int before = embeds.load();
    auto q = c->queryAll(ctx, "q");
    if (!q.ok()) {
      EXPECT_TRUE(scope.waitRefused());
      EXPECT_EQ(q.error().message(), "collection nowait is being written");
      EXPECT_EQ(embeds.load(), before) << "a refused query embeds nothing";
      ++refusedQueries;
      continue;
    }
    EXPECT_FALSE(scope.waitRefused());
    EXPECT_EQ(q->size(), 50u);
    auto forms = c->queryAllForms(ctx, "q", {}, testForm(), ",");
    if (!forms.ok()) {
      EXPECT_TRUE(scope.waitRefused());
      ++refusedForms;
      continue;
    }
    auto one = c->getByID(ctx, "d3");
    if (!one.ok()) {
      EXPECT_TRUE(scope.waitRefused());
      ++refusedReads;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(refusedQueries, 0);
  EXPECT_GT(refusedForms, 0);
  EXPECT_GT(refusedReads, 0);
}

// A long scan would hold up the thread, and one split over the helper threads would wait for
// them: inside a `NoWaitScope` a query that would score more than 2^18 floats of embeddings
// is refused before its text is embedded; a smaller one runs there, and so does a query whose
// filter leaves few rows of a large collection.
TEST(VectorStore, InsideANoWaitScopeALongScanIsRefused) {
  std::atomic<int> embeds{0};
  const Context ctx;
  RandomVectors randomVector(1024, 3);
  const std::vector<float> q = randomVector();
  auto fill = [&](const std::string& name, int count) {
    auto c = collection(VectorStore::openInMemory(), name, [&](std::string_view) {
      ++embeds;
      return q;
    });
    std::vector<Document> docs;
    for (int i = 0; i < count; ++i) {
      docs.push_back(doc("d" + std::to_string(i), {{"half", std::to_string(i % 2)}, {"rare", i % 64 ? "no" : "yes"}},
                         randomVector()));
    }
    EXPECT_FALSE(c->addDocuments(ctx, std::move(docs)));
    return c;
  };
  // 256 rows of 1,024 numbers are the most; 8,192 rows are scanned on several threads.
  auto small = fill("small", 512), large = fill("large", 8192);
  struct Case {
    const VectorCollection* c;
    Metadata where;
    bool refused;
  };
  const Case cases[] = {{small.get(), {{"half", "1"}}, false},  {small.get(), {}, true},
                        {large.get(), {{"half", "1"}}, true},   {large.get(), {{"rare", "yes"}}, false},
                        {large.get(), {{"half", "0"}, {"rare", "yes"}}, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.c->name() + ", " + std::to_string(tc.where.size()) + " keys");
    const auto elsewhere = tc.c->queryAll(ctx, "q", tc.where);
    ASSERT_TRUE(elsewhere.ok());
    NoWaitScope scope;
    const int before = embeds.load();
    auto here = tc.c->queryAll(ctx, "q", tc.where);
    EXPECT_EQ(scope.waitRefused(), tc.refused);
    if (tc.refused) {
      ASSERT_FALSE(here.ok());
      EXPECT_EQ(here.error().message(), "collection " + tc.c->name() + " is too large to scan here");
      EXPECT_EQ(embeds.load(), before);
      EXPECT_FALSE(tc.c->queryAllForms(ctx, "q", tc.where, testForm(), ",").ok());
    } else {
      ASSERT_TRUE(here.ok()) << here.error().message();
      ASSERT_EQ(here->size(), elsewhere->size());
      for (size_t i = 0; i < here->size(); ++i) EXPECT_EQ((*here)[i].id, (*elsewhere)[i].id);
    }
    EXPECT_TRUE(tc.c->getByID(ctx, "d1").ok()) << "a read by id scans nothing";
  }
}

// A list of forms kept since the last write is handed out inside a `NoWaitScope` however
// many rows it took: the same text, nothing scored and nothing written. Another filter,
// another query's embedding or a write since refuses the wait as before, the first two
// without embedding the text when no kept list could be the one asked for.
TEST(VectorStore, InsideANoWaitScopeAKeptListOfManyRowsIsHandedOut) {
  std::atomic<int> embeds{0};
  const Context ctx;
  RandomVectors randomVector(1024, 5);
  const std::vector<float> q = randomVector(), p = randomVector();
  auto c = collection(VectorStore::openInMemory(), "large", [&](std::string_view text) {
    ++embeds;
    return text == "q" ? q : p;
  });
  std::vector<Document> docs;
  for (int i = 0; i < 2048; ++i) docs.push_back(doc("d" + std::to_string(i), {{"half", std::to_string(i % 2)}}, randomVector()));
  ASSERT_FALSE(c->addDocuments(ctx, std::move(docs)));
  const Metadata odd{{"half", "1"}}, even{{"half", "0"}};
  int writes = 0;
  auto kept = c->queryAllForms(ctx, "q", odd, testForm(kTestFormKind, &writes), ",");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_EQ(kept->count, 1024u);
  {
    NoWaitScope scope;
    auto here = c->queryAllForms(ctx, "q", odd, testForm(kTestFormKind, &writes), ",");
    EXPECT_FALSE(scope.waitRefused());
    ASSERT_TRUE(here.ok()) << here.error().message();
    EXPECT_EQ(here->text, kept->text) << "the very text kept";
    EXPECT_EQ(here->count, 1024u);
    EXPECT_EQ(writes, 1024) << "no form written again";
  }
  auto refused = [&](const char* text, const Metadata& where, bool embedded) {
    NoWaitScope scope;
    const int before = embeds.load();
    auto here = c->queryAllForms(ctx, text, where, testForm(), ",");
    EXPECT_TRUE(scope.waitRefused());
    ASSERT_FALSE(here.ok());
    EXPECT_EQ(here.error().message(), "collection large is too large to scan here");
    EXPECT_EQ(embeds.load() - before, embedded ? 1 : 0);
  };
  {
    SCOPED_TRACE("another filter");
    refused("q", even, false);
  }
  {
    SCOPED_TRACE("another query");
    refused("p", odd, true);
  }
  ASSERT_FALSE(c->addDocument(ctx, doc("d2048", {{"half", "1"}}, randomVector())));
  {
    SCOPED_TRACE("a write since");
    refused("q", odd, false);
  }
}

// ---- persistence ----------------------------------------------------------------------

TEST(VectorStore, PersistsCompressedAndPlainCollectionsSideBySide) {
  TempDir tmp;
  const std::string dir = tmp.file("store");
  const Context ctx;
  {
    auto z = VectorStore::openPersistent(dir, true);
    ASSERT_TRUE(z.ok()) << z.error().message();
    auto p = VectorStore::openPersistent(dir, false);
    ASSERT_TRUE(p.ok()) << p.error().message();
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto za = collection(*z, "agents", tinyEmbed());
    auto pa = collection(*p, "agents", tinyEmbed());  // same name, other form
    auto pr = collection(*p, "registry", tinyEmbed());
    collection(*z, "empty", tinyEmbed());
    ASSERT_FALSE(za->addDocuments(ctx, {doc("1", {{"form", "gz"}}, {}, "compressed one"),
                                        doc("2", {{"form", "gz"}}, {0.5f, -1e-30f, 3e38f}, "")}));
    ASSERT_FALSE(pa->addDocument(ctx, doc("1", {{"form", "plain"}}, {}, "plain one")));
    ASSERT_FALSE(pr->addDocument(ctx, doc("r", {{"ü", "ß"}}, {}, std::string("bin\0ary", 7))));
    ASSERT_FALSE(za->addDocument(ctx, doc("3", {}, {}, "deleted soon")));
    ASSERT_FALSE(za->deleteDocuments(ctx, {"3"}));
  }
  // Things other components keep in the same folder.
  ASSERT_FALSE(fs::writeFile(fs::join(dir, "notes.txt"), "not a collection"));
  ASSERT_FALSE(fs::makeDirs(fs::join(dir, "agent_registry.db/col-whatever")));
  ASSERT_FALSE(fs::makeDirs(fs::join(dir, "versions")));
  ASSERT_FALSE(fs::writeFile(fs::join(dir, "versions/x.doc.gz"), "garbage"));

  auto gz = filesEndingIn(dir, ".doc.gz");
  ASSERT_EQ(gz.size(), 3u);  // two documents and the stranger in "versions"
  for (const auto& f : gz) {
    if (f.find("versions") != std::string::npos) continue;
    auto raw = fs::readFile(f);
    ASSERT_TRUE(raw.ok());
    ASSERT_GE(raw->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x1f);  // gzip
    EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), 0x8b);
  }

  auto z = VectorStore::openPersistent(dir, true);
  ASSERT_TRUE(z.ok()) << z.error().message();
  auto za = (*z)->getCollection("agents");
  ASSERT_NE(za, nullptr);
  EXPECT_NE((*z)->getCollection("empty"), nullptr);
  EXPECT_EQ((*z)->getCollection("registry"), nullptr) << "plain collections are not read as compressed";
  EXPECT_EQ(za->count(), 2u);
  auto one = za->getByID(ctx, "1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->content, "compressed one");
  EXPECT_EQ(one->metadata.at("form"), "gz");
  EXPECT_EQ(one->embedding, (std::vector<float>{14, 'c', 1}));
  EXPECT_EQ(za->getByID(ctx, "2")->embedding, (std::vector<float>{0.5f, -1e-30f, 3e38f}));
  EXPECT_FALSE(za->getByID(ctx, "3").ok());

  // A loaded collection gets its embedding function when it is asked for.
  auto again = collection(*z, "agents", tinyEmbed());
  EXPECT_EQ(again.get(), za.get());
  auto q = za->query(ctx, "compressed one", 1, {{"form", "gz"}});
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ((*q)[0].id, "1");

  auto p = VectorStore::openPersistent(dir, false);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->getCollection("empty"), nullptr);
  auto pa = (*p)->getCollection("agents");
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->count(), 1u);
  EXPECT_EQ(pa->getByID(ctx, "1")->content, "plain one");
  auto r = (*p)->getCollection("registry")->getByID(ctx, "r");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, std::string("bin\0ary", 7));
  EXPECT_EQ(r->metadata.at("ü"), "ß");
}

TEST(VectorStore, OpenFailures) {
  TempDir tmp;
  ASSERT_FALSE(fs::writeFile(tmp.file("plain"), "x"));
  auto file = VectorStore::openPersistent(tmp.file("plain"), true);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + tmp.file("plain") + ": not a directory");

  // Documents without their collection's description.
  const std::string dir = tmp.file("store");
  {
    auto s = VectorStore::openPersistent(dir, true);
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE(collection(*s, "c", tinyEmbed())->addDocument(Context(), doc("a", {}, {}, "x")));
  }
  auto descs = filesEndingIn(dir, "collection.desc.gz");
  ASSERT_EQ(descs.size(), 1u);
  ASSERT_EQ(::unlink(descs[0].c_str()), 0);
  auto missing = VectorStore::openPersistent(dir, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no description"), std::string::npos);
  // The plain form never looks at it.
  EXPECT_TRUE(VectorStore::openPersistent(dir, false).ok());
}

// A new collection's description is synced with its first document, so a crash may leave a
// collection that never held one with its description short or empty: opening passes over
// such a folder (and the collection is made again), where a folder with documents still
// reports its damaged description.
TEST(VectorStore, AShortDescriptionCountsOnlyWhereTheCollectionHoldsNoDocuments) {
  for (bool compress : {true, false}) {
    for (bool truncate : {true, false}) {  // cut to half, or emptied
      SCOPED_TRACE(std::string(compress ? "gz " : "plain ") + (truncate ? "half" : "empty"));
      TempDir tmp;
      const std::string dir = tmp.file("store");
      {
        auto s = VectorStore::openPersistent(dir, compress);
        ASSERT_TRUE(s.ok());
        collection(*s, "unused", tinyEmbed());
        ASSERT_FALSE(collection(*s, "used", tinyEmbed())->addDocument(Context(), doc("a", {}, {}, "x")));
      }
      const std::string descName = compress ? "collection.desc.gz" : "collection.desc";
      std::string unusedDesc, usedDesc;
      for (const auto& d : filesEndingIn(dir, descName)) {
        const bool holdsDocs = !filesEndingIn(fs::dirName(d), compress ? ".doc.gz" : ".doc").empty();
        (holdsDocs ? usedDesc : unusedDesc) = d;
      }
      ASSERT_FALSE(unusedDesc.empty());
      ASSERT_FALSE(usedDesc.empty());
      auto damage = [&](const std::string& path) {
        std::string data = *fs::readFile(path);
        data.resize(truncate ? data.size() / 2 : 0);
        ASSERT_FALSE(fs::writeFile(path, data));
      };
      damage(unusedDesc);
      {
        auto s = VectorStore::openPersistent(dir, compress);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ((*s)->getCollection("unused"), nullptr);
        ASSERT_NE((*s)->getCollection("used"), nullptr);
        EXPECT_EQ((*s)->getCollection("used")->count(), 1u);
        // Made again in the same folder, with a whole description.
        ASSERT_NE(collection(*s, "unused", tinyEmbed()), nullptr);
        ASSERT_FALSE((*s)->getCollection("unused")->addDocument(Context(), doc("b", {}, {}, "y")));
      }
      {
        auto s = VectorStore::openPersistent(dir, compress);
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_NE((*s)->getCollection("unused"), nullptr);
        EXPECT_EQ((*s)->getCollection("unused")->count(), 1u);
      }
      damage(usedDesc);
      auto s = VectorStore::openPersistent(dir, compress);
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find(usedDesc), std::string::npos) << s.error().message();
    }
  }
}

TEST(VectorStore, DamagedDocumentFileGivesCleanError) {
  enum class Damage { TruncateHalf, Empty, FlipByte, AppendGarbage };
  for (bool compress : {true, false}) {
    for (Damage damage : {Damage::TruncateHalf, Damage::Empty, Damage::FlipByte, Damage::AppendGarbage}) {
      SCOPED_TRACE(std::string(compress ? "gz " : "plain ") + std::to_string(int(damage)));
      TempDir tmp;
      const std::string dir = tmp.file("store");
      {
        auto s = VectorStore::openPersistent(dir, compress);
        ASSERT_TRUE(s.ok());
        auto c = collection(*s, "c", tinyEmbed());
        ASSERT_FALSE(c->addDocument(Context(), doc("good", {{"k", "v"}}, {}, "fine")));
        ASSERT_FALSE(c->addDocument(Context(), doc("bad", {{"k", "v"}}, {}, std::string(3000, 'q'))));
      }
      auto files = filesEndingIn(dir, compress ? ".doc.gz" : ".doc");
      ASSERT_EQ(files.size(), 2u);
      // The larger file is "bad".
      std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return fs::readFile(a)->size() > fs::readFile(b)->size();
      });
      const std::string target = files[0];
      std::string data = *fs::readFile(target);
      switch (damage) {
        case Damage::TruncateHalf: data.resize(data.size() / 2); break;
        case Damage::Empty: data.clear(); break;
        case Damage::FlipByte: data[data.size() / 2] ^= 0x10; break;
        case Damage::AppendGarbage: data += "trailing"; break;
      }
      ASSERT_FALSE(fs::writeFile(target, data));

      auto s = VectorStore::openPersistent(dir, compress);
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find("corrupt file " + target + ": "), std::string::npos)
          << s.error().message();
    }
  }
}

// A child process rewrites one large document in a loop and is killed with SIGKILL while it
// writes (a large write is cut short by the kill); the store then opens and holds one whole
// version of the document. Plain rounds make the file write most of each loop; the kill
// lands at varied points.
TEST(VectorStore, KillDuringWriteLeavesOldOrNewDocument) {
  TempDir tmp;
  constexpr size_t kSize = 4 << 20;
  struct Round {
    bool compress;
    int killAfter;       // completed writes the parent waits for
    int extraMicros;     // and then this long
  };
  const std::vector<Round> rounds = {{false, 1, 0},    {false, 2, 700},  {false, 3, 1500},
                                     {false, 2, 2300}, {false, 4, 3100}, {false, 1, 3900},
                                     {true, 1, 0},     {true, 3, 1200}};
  for (size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE(round);
    const Round& rd = rounds[round];
    const std::string dir = tmp.file("store");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = VectorStore::openPersistent(dir, rd.compress);
      if (!s.ok()) ::_exit(2);
      auto c = (*s)->getOrCreateCollection("big", tinyEmbed());
      if (!c.ok()) ::_exit(3);
      for (int i = 1; i <= 100000; ++i) {
        const std::string v = std::to_string(round * 1000000 + i);
        // Every byte depends on the version, so a mix of two versions shows.
        std::string content(kSize, static_cast<char>('a' + i % 26));
        content += v;
        if ((*c)->addDocument(Context(), doc("doc", {{"version", v}}, {}, content))) ::_exit(4);
        if (::write(fds[1], "+", 1) != 1) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf;
    int seen = 0;
    // Each write is waited for at most 20 s, so a child that hangs fails the round instead of
    // holding up the suite.
    while (seen < rd.killAfter) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 20000) != 1 || ::read(fds[0], &buf, 1) != 1) break;
      ++seen;
    }
    if (rd.extraMicros) ::usleep(rd.extraMicros);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_EQ(seen, rd.killAfter) << "child ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));

    auto s = VectorStore::openPersistent(dir, rd.compress);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto c = (*s)->getCollection("big");
    ASSERT_NE(c, nullptr);
    auto d = c->getByID(Context(), "doc");
    ASSERT_TRUE(d.ok());
    const std::string v = d->metadata.at("version");
    const int i = std::stoi(v) - static_cast<int>(round) * 1000000;
    ASSERT_GE(i, rd.killAfter);
    std::string want(kSize, static_cast<char>('a' + i % 26));
    want += v;
    EXPECT_TRUE(d->content == want) << "document content is not one whole version";
    EXPECT_EQ(d->embedding, (std::vector<float>{static_cast<float>(want.size()), static_cast<float>(want[0]), 1}));
  }
}

// ---- concurrency ----------------------------------------------------------------------

TEST(VectorStore, ConcurrentReadersAndWriters) {
  TempDir tmp;
  auto s = VectorStore::openPersistent(tmp.file("store"), false);
  ASSERT_TRUE(s.ok());
  auto c = collection(*s, "c", tinyEmbed());
  const Context ctx;
  // Stable documents that readers must always find.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(c->addDocument(ctx, doc("stable" + std::to_string(i), {{"kind", "stable"}}, {}, "stable text")));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 7);
        if (c->addDocument(ctx, doc(id, {{"kind", "churn"}}, {}, "churn " + std::to_string(i)))) ++failures;
        if (i % 3 == 0 && c->deleteDocuments(ctx, {id})) ++failures;
        if (i % 5 == 0 && c->updateDocument(ctx, doc("stable0", {{"kind", "stable"}}, {}, "stable text"))) ++failures;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto q = c->query(ctx, "stable text", 20, {{"kind", "stable"}});
        if (!q.ok() || q->size() != 20) ++failures;
        auto g = c->getByID(ctx, "stable" + std::to_string(i % 20));
        if (!g.ok() || g->content != "stable text") ++failures;
        if (c->count() < 20) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Memory and folder agree afterwards.
  const size_t n = c->count();
  auto reopened = VectorStore::openPersistent(tmp.file("store"), false);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->getCollection("c")->count(), n);
}

}  // namespace
}  // namespace orvane
