// Document store figures: a top-10 query with an equality filter that half of the documents
// pass, over 1,000, 10,000 and 100,000 agent records (the query text's embedding included),
// and opening a compressed folder of 10,000 records. Prints one line per figure,
// "name: value unit", each the median of its repetitions.
//
// Anchors in the same run: `scan_100k_all_cores_ms` and `scan_10k_all_cores_ms` read every
// embedding of the same 100,000 (10,000) records once, one dot product with the query's
// embedding per record, the records split over a thread per core (started for each scan),
// keeping the highest; the query figures are also printed as ratios to them.
//
// The embedding writes a line to standard output for every text; while the benchmarks run,
// standard output goes to /dev/null (the write still happens and is timed).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "database/simple_domain_db.h"
#include "platform/os/fs.h"
#include "platform/core/time.h"

namespace {

using namespace orvane;
using namespace orvane::database;

const char* const kCapabilities[] = {"web_scraping", "data_analysis", "api_integration", "automation",
                                     "machine_learning", "prediction", "monitoring", "translation"};

// Agent records as the repository stores them; owners 1 and 2 alternate.
std::vector<Document> agentDocuments(int n) {
  std::vector<Document> docs;
  docs.reserve(n);
  for (int i = 0; i < n; ++i) {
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
    docs.push_back(simpleAgentToDocument(a));
  }
  return docs;
}

std::shared_ptr<VectorCollection> memoryCollection(int n) {
  auto db = NewSimpleDomainDB("");
  auto c = (*db)->GetOrCreateCollection("agents");
  if (auto err = (*c)->addDocuments(Context(), agentDocuments(n), 8)) {
    std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  return *c;
}

void query(benchmark::State& state, std::shared_ptr<VectorCollection> c) {
  const Metadata where{{"owner_id", "1"}};
  for (auto _ : state) {
    auto r = c->query(Context(), "an agent for data analysis and automation", 10, where);
    if (!r.ok() || r->size() != 10) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}

void openFolder(benchmark::State& state, std::string dir, size_t expected) {
  for (auto _ : state) {
    auto db = NewSimpleDomainDB(dir);
    if (!db.ok()) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    auto c = (*db)->GetOrCreateCollection("agents");
    if (!c.ok() || (*c)->count() != expected) state.SkipWithError("wrong document count");
  }
}

// The embeddings of every record of the collection, row after row.
std::vector<float> allEmbeddings(const std::shared_ptr<VectorCollection>& c, size_t* dim) {
  auto all = c->queryAll(Context(), "an agent for data analysis and automation");
  std::vector<float> out;
  *dim = all.ok() && !all->empty() ? (*all)[0].embedding.size() : 0;
  if (all.ok()) {
    for (const auto& r : *all) out.insert(out.end(), r.embedding.begin(), r.embedding.end());
  }
  return out;
}

// A plain scan of the floats: each thread takes a slice of the rows.
void scanAllCores(benchmark::State& state, std::shared_ptr<const std::vector<float>> vectors, size_t dim) {
  const size_t rows = vectors->size() / dim;
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<float> q(dim, 0.05f);
  for (auto _ : state) {
    std::vector<float> best(threads, -1e30f);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const float* v = vectors->data();
        for (size_t r = rows * t / threads; r < rows * (t + 1) / threads; ++r) {
          const float* row = v + r * dim;
          float acc[8] = {};
          size_t i = 0;
          for (; i + 8 <= dim; i += 8) {
            for (int k = 0; k < 8; ++k) acc[k] += q[i + k] * row[i + k];
          }
          float s = 0;
          for (float a : acc) s += a;
          for (; i < dim; ++i) s += q[i] * row[i];
          best[t] = std::max(best[t], s);
        }
      });
    }
    for (auto& th : pool) th.join();
    benchmark::DoNotOptimize(best);
  }
}

class MedianReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) errors_[r.run_name.function_name] = r.error_message;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.emplace_back(r.run_name.function_name, r.GetAdjustedRealTime());
      }
    }
  }
  std::vector<std::pair<std::string, double>> medians_;
  std::map<std::string, std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fflush(stdout);
  const int savedOut = ::dup(1);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);

  auto c1k = memoryCollection(1000);
  auto c10k = memoryCollection(10000);
  auto c100k = memoryCollection(100000);

  size_t dim10k = 0, dim100k = 0;
  auto v10k = std::make_shared<const std::vector<float>>(allEmbeddings(c10k, &dim10k));
  auto v100k = std::make_shared<const std::vector<float>>(allEmbeddings(c100k, &dim100k));
  if (dim10k == 0 || dim100k == 0) {
    ::dup2(savedOut, 1);
    std::fprintf(stderr, "setup failed: no embeddings\n");
    return 1;
  }

  auto tmp = fs::makeTempDir("docstore-bench-");
  if (!tmp.ok()) return 1;
  const std::string dir = fs::join(*tmp, "domain.db");
  {
    auto db = NewSimpleDomainDB(dir);
    auto c = (*db)->GetOrCreateCollection("agents");
    if (auto err = (*c)->addDocuments(Context(), agentDocuments(10000), 8)) {
      ::dup2(savedOut, 1);
      std::fprintf(stderr, "setup failed: %s\n", err.message().c_str());
      return 1;
    }
  }

  benchmark::RegisterBenchmark("query_1k_ms", query, c1k)->Unit(benchmark::kMillisecond)->UseRealTime()
      ->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("scan_10k_all_cores_ms", scanAllCores, v10k, dim10k)->Unit(benchmark::kMillisecond)
      ->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("query_10k_ms", query, c10k)->Unit(benchmark::kMillisecond)->UseRealTime()
      ->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("scan_100k_all_cores_ms", scanAllCores, v100k, dim100k)->Unit(benchmark::kMillisecond)
      ->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("query_100k_ms", query, c100k)->Unit(benchmark::kMillisecond)->UseRealTime()
      ->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("open_10k_ms", openFolder, dir, size_t(10000))->Unit(benchmark::kMillisecond)
      ->UseRealTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(devNull);
  fs::removeAll(*tmp);
  std::map<std::string, double> byName;
  for (const auto& [name, ms] : reporter.medians_) {
    std::printf("%s: %.3f ms\n", name.c_str(), ms);
    byName[name] = ms;
  }
  for (const char* size : {"10k", "100k"}) {
    const std::string queryName = std::string("query_") + size + "_ms", scanName = std::string("scan_") + size + "_all_cores_ms";
    if (byName.count(queryName) && byName.count(scanName) && byName[scanName] > 0) {
      std::printf("query_%s_to_scan_ratio: %.2f\n", size, byName[queryName] / byName[scanName]);
    }
  }
  for (const auto& [name, msg] : reporter.errors_) std::fprintf(stderr, "%s: failed: %s\n", name.c_str(), msg.c_str());
  return reporter.errors_.empty() ? 0 : 1;
}
