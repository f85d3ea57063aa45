// Single-thread tokenizer throughput on English prose and on source code (bench/data).
// After Google Benchmark's own table it prints one line per figure: "name: value MB/s".
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/os/fs.h"
#include "platform/text/tokenizer.h"

namespace {

using orvane::bpe::Encoding;
using orvane::bpe::Tokenizer;

// Four benchmarks each pair one encoding with one text file, and their throughput travels through
// the library's counters to the closing lines. main registers encodeText under each figure's name;
// encodeText loads its inputs before the timed loop, so only encoding is measured. Reporter picks
// the rate out of each finished run and stores it under that same name, by which main looks it up
// at the end. An unknown encoding or unreadable file ends the process with status 1.
const Encoding* encoding(const char* name) {
  auto enc = Tokenizer::shared().getEncoding(name);
  if (!enc.ok()) {
    std::fprintf(stderr, "tokenizer_bench: %s\n", enc.error().message().c_str());
    std::exit(1);
  }
  return *enc;
}

std::string data(const char* file) {
  auto text = orvane::fs::readFile(std::string(ORVANE_BENCH_DATA) + "/" + file);
  if (!text.ok()) {
    std::fprintf(stderr, "tokenizer_bench: %s\n", text.error().message().c_str());
    std::exit(1);
  }
  return *text;
}

void encodeText(benchmark::State& state, const char* enc, const char* file) {
  const Encoding* e = encoding(enc);
  const std::string text = data(file);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto ids = e->encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // The library turns this total into the "bytes_per_second" counter that Reporter reads; without
  // it no figure would be stored or printed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// Keeps Google Benchmark's console table and remembers each run's throughput.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // These are decimal megabytes: 25,000,000 bytes per second is kept as 25.0. A later run with
      // the same function name replaces the earlier figure.
      if (it != run.counters.end()) mbps[run.run_name.function_name] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mbps;
};

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    const char* encoding;
    const char* file;
  } figures[] = {
      {"cl100k_prose_mbps", "cl100k_base", "prose.txt"},
      {"cl100k_code_mbps", "cl100k_base", "code.txt"},
      {"o200k_prose_mbps", "o200k_base", "prose.txt"},
      {"o200k_code_mbps", "o200k_base", "code.txt"},
  };
  for (const auto& f : figures) {
    benchmark::RegisterBenchmark(f.name, encodeText, f.encoding, f.file)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& f : figures) {
    auto it = reporter.mbps.find(f.name);
    // A benchmark left out by a command-line filter has no entry, so its line is skipped rather
    // than printed as zero.
    if (it != reporter.mbps.end()) std::printf("%s: %.1f MB/s\n", f.name, it->second);
  }
  return 0;
}
