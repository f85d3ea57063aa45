/*
 * Builds a chain of model layers from option functions, runs an input through it and has one more
 * model merge the outcome. Each pass of Generate starts again from the caller's input and feeds
 * every layer's joined output to the next layer; the collected passes then go to aggregate. Inside
 * a layer each model runs on its own thread and writes only its own slot, while Permits bounds how
 * many calls run together. The first layer that fails ends the whole run, and results of earlier
 * passes are dropped.
 */
#include "tessel/moa.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tessel/providers/provider.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel {

namespace {

// At most `limit` holders at once.
class Permits {
 public:
  explicit Permits(int limit) : free_(limit) {}
  void acquire() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is checked again after each wake-up, so a spurious wake or a permit taken by
    // another thread just leads to more waiting. A limit of 0 would block forever, which is why
    // processLayer creates Permits only for a positive MaxParallel.
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace

Result<std::shared_ptr<MOA>> NewMOA(MOAConfig config, const std::vector<config::ConfigOption>& aggregatorOptions) {
  if (config.Models.empty()) {
    return orvane::Error("invalid model configuration: at least one model must be specified");
  }
  auto registry = providers::GetDefaultRegistry();
  std::shared_ptr<utils::Logger> logger = utils::NewLogger(utils::LogLevel::Info);

  auto moa = std::make_shared<MOA>();
  for (size_t i = 0; i < config.Models.size(); ++i) {
    config::Config cfg;
    // An empty option function is skipped, so NewLLM then judges an untouched configuration.
    if (config.Models[i]) config.Models[i](cfg);
    auto model = llm::NewLLM(cfg, logger, registry);
    if (!model.ok()) {
      return orvane::Error("failed to create LLM for model " + std::to_string(i) + ": " + model.error().message(),
                           model.error());
    }
    moa->Layers.push_back(MOALayer{{*model}});
  }
  config::Config aggCfg;
  for (const auto& opt : aggregatorOptions) {
    if (opt) opt(aggCfg);
  }
  auto aggregator = llm::NewLLM(aggCfg, logger, registry);
  if (!aggregator.ok()) {
    return orvane::Error("failed to create aggregator LLM: " + aggregator.error().message(), aggregator.error());
  }
  moa->Aggregator = *aggregator;
  // Moved last because the loop above still reads config.Models. Changing Config.Models later does
  // not rebuild Layers, whereas Iterations, MaxParallel and AgentTimeout are read on each call.
  moa->Config = std::move(config);
  return moa;
}

Result<std::string> MOA::Generate(const Context& ctx, const std::string& input) {
  std::vector<std::string> results;
  for (int iteration = 0; iteration < Config.Iterations; ++iteration) {
    std::string current = input;
    for (const auto& layer : Layers) {
      auto out = processLayer(ctx, layer, current);
      if (!out.ok()) return orvane::Error("error processing layer: " + out.error().message(), out.error());
      current = std::move(*out);
    }
    results.push_back(std::move(current));
  }
  return aggregate(ctx, results);
}

Result<std::string> MOA::processLayer(const Context& ctx, const MOALayer& layer, const std::string& input) {
  const size_t n = layer.Models.size();
  // Both vectors get their full size before any thread starts, so each thread touches only element
  // i and needs no lock.
  std::vector<std::string> results(n);
  std::vector<orvane::Error> errors(n);
  std::optional<Permits> permits;
  if (Config.MaxParallel > 0) permits.emplace(Config.MaxParallel);

  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The index is captured by value because the loop goes on changing it; the captured references
    // stay valid because every thread is joined before this method returns.
    tasks.emplace_back([&, i] {
      if (permits) permits->acquire();
      Context callCtx = ctx;
      Context::CancelFunc cancel;
      // The time limit starts after the permit is obtained, so waiting for a turn does not use up
      // a call's time.
      if (Config.AgentTimeout.count() > 0) {
        auto [timed, stop] = Context::withTimeout(ctx, Config.AgentTimeout);
        callCtx = timed;
        cancel = stop;
      }
      auto text = layer.Models[i]->Generate(callCtx, llm::NewPrompt(input));
      if (text.ok()) {
        results[i] = std::move(*text);
      } else {
        errors[i] = text.error();
      }
      if (cancel) cancel();
      if (permits) permits->release();
    });
  }
  // Every call is waited for, even when one has already failed.
  for (auto& t : tasks) t.join();

  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) return orvane::Error("error in layer processing: " + errors[i].message(), errors[i]);
  }
  return combineResults(results);
}

std::string MOA::combineResults(const std::vector<std::string>& results) const {
  std::string out;
  // The separator also follows the last text, so {"a", "b"} becomes "a\n---\nb\n---\n" and a layer
  // with one model passes on "a\n---\n".
  for (const auto& r : results) {
    out += r;
    out += kMOASeparator;
  }
  return out;
}

Result<std::string> MOA::aggregate(const Context& ctx, const std::vector<std::string>& results) {
  std::string prompt =
      "Synthesise these responses into a single, high-quality response:\n\n" + combineResults(results);
  // The aggregator is bound by the same per-call limit as the members: built from an empty
  // configuration it has no time limit of its own, and a silent service would otherwise hold
  // the caller forever.
  if (Config.AgentTimeout.count() > 0) {
    auto [timed, cancel] = Context::withTimeout(ctx, Config.AgentTimeout);
    auto out = Aggregator->Generate(timed, llm::NewPrompt(prompt));
    cancel();
    return out;
  }
  return Aggregator->Generate(ctx, llm::NewPrompt(prompt));
}

}  // namespace orvane::tessel
