// Document store figures, each beside its anchor in the same run. For 1,000, 10,000, 100,000
// and 300,000 agent records (owners 1 and 2 alternate):
//
//   query_<n>_ms       the top 10 of a query with a filter that half of the records pass
//   query_all_<n>_ms   the top 10 of the same query without a filter (every record scored)
//
// both with the query text's embedding, each call with a text of its own (the store keeps the
// scores of the last text asked until the next write: query_repeated_10k_ms asks one text
// again and again, as the agent list does). Their anchors read every embedding of the same records
// once, one dot product with a query vector per record, keeping the highest:
//
//   scan_1thread_<n>_ms   on one thread, eight lanes at a time (1k and 10k)
//   scan_8threads_<n>_ms  a plain loop on 8 threads started for each scan (100k and 300k)
//
// At 10,000 records the query and its anchor are measured again with every core busy (8
// threads spinning in the background): query_10k_busy_ms, query_all_10k_busy_ms beside
// scan_1thread_10k_busy_ms. Then the time to open a compressed folder of 10,000 records.
//
// A figure and its anchor are timed in alternating rounds; each figure is the median of its
// rounds, and its ratio the median of the rounds' ratios (figure / anchor):
//   query_10k_ms: 0.150 (scan_1thread_10k_ms 0.300, ratio 0.50)
// and at the end the growth table, one line per size.
//
// The embedding writes a line to standard output for every text; while the figures are taken,
// standard output goes to /dev/null (the write still happens and is timed).
//
// Argument: [rounds (15)].

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/simple_domain_db.h"
#include "platform/core/time.h"
#include "platform/os/fs.h"

namespace {

using namespace orvane;
using namespace orvane::database;
using Clock = std::chrono::steady_clock;

const char* const kCapabilities[] = {"web_scraping", "data_analysis", "api_integration", "automation",
                                     "machine_learning", "prediction", "monitoring", "translation"};
constexpr const char* kQueryText = "an agent for data analysis and automation";

// Agent records as the repository stores them, embedded; owners 1 and 2 alternate.
std::vector<Document> agentDocuments(int n) {
  std::vector<Document> docs(static_cast<size_t>(n));
  auto work = [&](int first, int step) {
    for (int i = first; i < n; i += step) {
      SimpleAgent a;
      a.ID = "agent-" + std::to_string(i);
      a.Name = "Agent " + std::to_string(i);
      a.Collection = i % 3 ? "Genesis" : "Advanced";
      a.ImageURL = "https://example.invalid/agent" + std::to_string(i % 50) + ".png";
      a.Status = i % 5 ? "active" : "stopped";
      a.Capabilities = {kCapabilities[i % 8], kCapabilities[(i / 8) % 8]};
      a.TokenID = std::to_string(i);
      a.ContractAddr = "0x123...";
      a.OwnerID = 1 + i % 2;
      a.CreatedAt = Time::fromUnix(1700000000 + i);
      Document d = simpleAgentToDocument(a);
      d.embedding = generateCerebrasEmbeddingProper(d.content);
      docs[static_cast<size_t>(i)] = std::move(d);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) pool.emplace_back(work, t, 8);
  for (auto& t : pool) t.join();
  return docs;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "docstore_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Rows {
  std::shared_ptr<VectorCollection> collection;
  std::vector<float> vectors;  // every record's embedding, row after row
  size_t dim = 0;
};

Rows memoryRows(int n) {
  std::vector<Document> docs = agentDocuments(n);
  Rows rows;
  rows.dim = docs[0].embedding.size();
  rows.vectors.reserve(docs.size() * rows.dim);
  for (const Document& d : docs) rows.vectors.insert(rows.vectors.end(), d.embedding.begin(), d.embedding.end());
  auto db = NewSimpleDomainDB("");
  auto c = (*db)->GetOrCreateCollection("agents");
  if (auto err = (*c)->addDocuments(Context(), std::move(docs), 1)) fail("setup: " + err.message());
  rows.collection = *c;
  return rows;
}

typedef float Vec8 __attribute__((vector_size(32)));

// The highest dot product of `q` with the rows, on one thread, eight lanes at a time.
__attribute__((target("avx2"))) float scanOneThread(const float* v, size_t rows, size_t dim, const float* q) {
  float best = -1e30f;
  for (size_t r = 0; r < rows; ++r) {
    const float* row = v + r * dim;
    Vec8 acc{};
    size_t i = 0;
    for (; i + 8 <= dim; i += 8) {
      Vec8 a, b;
      std::memcpy(&a, q + i, sizeof a);
      std::memcpy(&b, row + i, sizeof b);
      acc += a * b;
    }
    float s = 0;
    for (int k = 0; k < 8; ++k) s += acc[k];
    for (; i < dim; ++i) s += q[i] * row[i];
    best = std::max(best, s);
  }
  return best;
}

// The same on 8 threads started for the scan, each a slice of the rows, in plain C.
float scanEightThreads(const float* v, size_t rows, size_t dim, const float* q) {
  constexpr size_t kThreads = 8;
  float best[kThreads];
  std::vector<std::thread> pool;
  for (size_t t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      float b = -1e30f;
      for (size_t r = rows * t / kThreads; r < rows * (t + 1) / kThreads; ++r) {
        const float* row = v + r * dim;
        float acc[8] = {};
        size_t i = 0;
        for (; i + 8 <= dim; i += 8) {
          for (int k = 0; k < 8; ++k) acc[k] += q[i + k] * row[i + k];
        }
        float s = 0;
        for (float a : acc) s += a;
        for (; i < dim; ++i) s += q[i] * row[i];
        b = std::max(b, s);
      }
      best[t] = b;
    });
  }
  for (auto& th : pool) th.join();
  return *std::max_element(best, best + kThreads);
}

// Milliseconds per call of `f`, over enough calls to take about 20 ms.
double timeMs(const std::function<void()>& f) {
  const auto start = Clock::now();
  int calls = 0;
  do {
    f();
    ++calls;
  } while (Clock::now() - start < std::chrono::milliseconds(20));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figure {
  std::string name, anchorName;
  double ms = 0, anchorMs = 0, ratio = 0;
};

// `rounds` rounds of `f` then `anchor`; the medians and the median ratio.
Figure compare(const std::string& name, const std::function<void()>& f, const std::string& anchorName,
               const std::function<void()>& anchor, int rounds) {
  std::vector<double> a, b, r;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(timeMs(f));
    b.push_back(timeMs(anchor));
    r.push_back(a.back() / b.back());
  }
  return Figure{name, anchorName, median(a), median(b), median(r)};
}

// Eight threads that spin until it goes.
class BusyCores {
 public:
  BusyCores() {
    for (int i = 0; i < 8; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::fflush(stdout);
  const int savedOut = ::dup(1);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);

  const Metadata half{{"owner_id", "1"}};
  std::vector<Figure> figures;
  struct Growth {
    int n;
    Figure filtered, all;
  };
  std::vector<Growth> growth;
  for (int n : {1000, 10000, 100000, 300000}) {
    Rows rows = memoryRows(n);
    const auto& c = rows.collection;
    const std::vector<float> q = generateCerebrasEmbeddingProper(kQueryText);
    const bool oneThread = n <= 10000;
    const std::string k = n >= 1000 ? std::to_string(n / 1000) + "k" : std::to_string(n);
    const std::string anchorName = (oneThread ? "scan_1thread_" : "scan_8threads_") + k + "_ms";
    volatile float sink = 0;
    auto anchor = [&] {
      sink = oneThread ? scanOneThread(rows.vectors.data(), static_cast<size_t>(n), rows.dim, q.data())
                       : scanEightThreads(rows.vectors.data(), static_cast<size_t>(n), rows.dim, q.data());
    };
    // Each call asks a text of its own: the store keeps the scores of the last query text until
    // the next write, so a repeated text would not scan.
    uint64_t asked = 0;
    auto queryWith = [&](const Metadata& where, bool repeat = false) {
      return [&c, &asked, where, repeat] {
        const std::string text = repeat ? std::string(kQueryText) : kQueryText + (" " + std::to_string(++asked));
        auto r = c->query(Context(), text, 10, where);
        if (!r.ok() || r->size() != 10) fail("query failed");
      };
    };
    Growth g{n, compare("query_" + k + "_ms", queryWith(half), anchorName, anchor, rounds),
             compare("query_all_" + k + "_ms", queryWith({}), anchorName, anchor, rounds)};
    figures.push_back(g.filtered);
    figures.push_back(g.all);
    growth.push_back(g);
    if (n == 10000) {
      figures.push_back(compare("query_repeated_10k_ms", queryWith(half, true), anchorName, anchor, rounds));
      BusyCores busy;
      figures.push_back(compare("query_10k_busy_ms", queryWith(half), "scan_1thread_10k_busy_ms", anchor, rounds));
      figures.push_back(compare("query_all_10k_busy_ms", queryWith({}), "scan_1thread_10k_busy_ms", anchor, rounds));
    }
  }

  auto tmp = fs::makeTempDir("docstore-bench-");
  if (!tmp.ok()) fail(tmp.error().message());
  const std::string dir = fs::join(*tmp, "domain.db");
  {
    auto db = NewSimpleDomainDB(dir);
    auto c = (*db)->GetOrCreateCollection("agents");
    if (auto err = (*c)->addDocuments(Context(), agentDocuments(10000), 8)) fail("setup: " + err.message());
  }
  std::vector<double> opens;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    auto db = NewSimpleDomainDB(dir);
    if (!db.ok()) fail(db.error().message());
    auto c = (*db)->GetOrCreateCollection("agents");
    if (!c.ok() || (*c)->count() != 10000) fail("wrong document count");
    opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  fs::removeAll(*tmp);

  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(devNull);
  for (const Figure& f : figures) {
    std::printf("%s: %.3f (%s %.3f, ratio %.2f)\n", f.name.c_str(), f.ms, f.anchorName.c_str(), f.anchorMs, f.ratio);
  }
  std::printf("open_10k_ms: %.3f\n", median(opens));
  std::printf("\n| rows | query, half pass | query, all pass | anchor | ratios |\n|---|---|---|---|---|\n");
  for (const Growth& g : growth) {
    std::printf("| %d | %.3f ms | %.3f ms | %s %.3f ms | %.2f / %.2f |\n", g.n, g.filtered.ms, g.all.ms,
                g.filtered.anchorName.c_str(), g.filtered.anchorMs, g.filtered.ratio, g.all.ratio);
  }
  return 0;
}
