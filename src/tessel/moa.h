// Mixture of agents: several models answer one input, an aggregator merges their work.
//
// `NewMOA` builds one layer per configured model, so the layers form a chain: the first
// model answers the input, the next answers the previous one's output, and so on. The chain
// runs `Iterations` times from the caller's input; the aggregator then receives every
// iteration's result, each followed by "\n---\n", under the heading
// "Synthesise these responses into a single, high-quality response:".
//
// Each model is built from an empty configuration edited only by its option function: no
// environment setting applies, so the options must at least name the provider, the model
// and a key (a model left without retries is tried once, without a time limit of its own).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/llm/llm.h"

namespace orvane::tessel {

struct MOAConfig {
  int Iterations = 0;                           // 0 or less: the chain never runs
  std::vector<config::ConfigOption> Models;     // one option function per model, in chain order
  int MaxParallel = 0;                          // most calls of one layer at once; 0 or less: no limit
  std::chrono::nanoseconds AgentTimeout{0};     // limit of each model call; 0 or less: none
};

struct MOALayer {
  std::vector<std::shared_ptr<llm::LLM>> Models;
};

// Joins texts, each followed by the separator.
inline constexpr const char* kMOASeparator = "\n---\n";

class MOA {
 public:
  // The merged answer, "error processing layer: ..." when a layer failed, or the aggregator's
  // own error.
  Result<std::string> Generate(const Context& ctx, const std::string& input);

  // The layer's outputs in model order, joined; "error in layer processing: <error of the
  // lowest failing position>" when any call failed.
  Result<std::string> processLayer(const Context& ctx, const MOALayer& layer, const std::string& input);
  Result<std::string> aggregate(const Context& ctx, const std::vector<std::string>& results);
  std::string combineResults(const std::vector<std::string>& results) const;

  MOAConfig Config;
  std::vector<MOALayer> Layers;
  std::shared_ptr<llm::LLM> Aggregator;
};

// Errors: "invalid model configuration: at least one model must be specified",
// "failed to create LLM for model <i>: ...", "failed to create aggregator LLM: ...".
Result<std::shared_ptr<MOA>> NewMOA(MOAConfig config, const std::vector<config::ConfigOption>& aggregatorOptions = {});

}  // namespace orvane::tessel
