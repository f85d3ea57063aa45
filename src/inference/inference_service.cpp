/*
 * Turns a fixed table and environment keys into language-model attempts, then runs each generation
 * through the delegator, the mixture of agents, a single model or the context manager. `Start`
 * builds the shared state under one lock; `Stop` cancels the calls under way and drops the
 * attempts, mixture and delegator. A generation copies the shared pointers and the run context it
 * needs under the lock, then works on those copies, so a slow model call blocks neither `Stop` nor
 * other callers. `registerInferenceProviders` has to run before `Start`, which picks models by
 * provider name.
 */
#include "inference/inference_service.h"

#include <cstdlib>
#include <tuple>

#include "inference/cerebras_provider.h"
#include "inference/deepseek_provider.h"
#include "inference/gemini_provider.h"
#include "inference/llm_adapter.h"
#include "platform/core/log.h"
#include "tessel/llm/prompt.h"
#include "tessel/providers/provider.h"
#include "tessel/tessel.h"

namespace orvane::inference {

namespace config = tessel::config;

namespace {

// For one generation: a context that ends when the caller's ends or when the service stops.
class CallContext {
 public:
  // Derives a child of the caller's context and hooks its cancel function to the end of the run
  // context, so whichever ends first ends the child. The run context is only listened to:
  // cancelling one call leaves the others alone.
  CallContext(const Context& caller, const Context& run) {
    auto [ctx, cancel] = Context::withCancel(caller);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    stopped_ = run.onDone(cancel_);
  }
  // The hook on the run context goes first, then the child is cancelled. That cancel also runs
  // after a normal return, so a finished call leaves no live child behind under a long-lived
  // caller context.
  ~CallContext() {
    stopped_ = {};
    cancel_();
  }
  // A copy's destructor would cancel the context that the first object still uses.
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  Context::Registration stopped_;
};

}  // namespace

// Row order matters: `Start` takes the first usable primary and the last usable fallback for the
// mixture, and `findAttempt` returns the first match. The local static is built once, on first
// use, even with concurrent callers.
const std::vector<LLMAttemptConfig>& attemptTable() {
  static const std::vector<LLMAttemptConfig> table = {
      {"cerebras", "llama-4-scout-17b-16e-instruct", "CEREBRAS_API_KEY", 4000, true},
      {"gemini", "gemini-1.5-flash-latest", "GEMINI_API_KEY", 100000, false},
      {"deepseek", "deepseek-chat", "DEEPSEEK_API_KEY", 8000, false},
  };
  return table;
}

// These names match the `ProviderName` column of `attemptTable`, which `Start` passes to
// `SetProvider`; change both together.
void registerInferenceProviders() {
  auto registry = tessel::providers::GetDefaultRegistry();
  registry->Register("cerebras", NewCerebrasProvider);
  log::logLine("Registered Cerebras provider constructor with tessel registry");
  registry->Register("deepseek", NewDeepseekProvider);
  log::logLine("Registered Deepseek provider constructor with tessel registry");
  log::logLine("Registering Gemini provider constructor with tessel registry");
  registry->Register("gemini", NewGeminiProvider);
}

Result<std::shared_ptr<InferenceService>> NewInferenceService(const std::shared_ptr<database::SimpleDomainDB>&) {
  auto manager = NewContextManager(ChunkByTokenCount, {WithProcessingMode(SequentialProcessing)});
  return std::make_shared<InferenceService>(std::move(manager));
}

InferenceService::InferenceService(std::shared_ptr<ContextManager> contextManager)
    : contextManager_(std::move(contextManager)) {}

// Holds the lock for the whole build, so a concurrent generation waits and then finds the service
// either fully started or not running.
Error InferenceService::Start() {
  log::logLine("InferenceService: Starting...");
  std::lock_guard<std::mutex> lock(mutex_);
  // `delegator_` is set only once everything before it has succeeded, so it doubles as the
  // "already started" mark. After a failed `Start` it is still null, and another call tries again
  // from the beginning.
  if (delegator_) {
    log::logLine("InferenceService: Already started, skipping initialization");
    return {};
  }
  // A `Start` that failed for want of a fallback leaves its primaries in the list; without this, a
  // retry would add them a second time.
  primaryAttempts_.clear();
  fallbackAttempts_.clear();
  std::vector<std::vector<config::ConfigOption>> primaryOpts, fallbackOpts;

  for (const auto& row : attemptTable()) {
    log::logf("InferenceService: Configuring LLM attempt: Provider={}, Model={}, Primary={}", row.ProviderName,
              row.ModelName, row.IsPrimary ? "true" : "false");
    const char* key = std::getenv(row.APIKeyEnvVar.c_str());
    // A variable set to the empty string counts as missing. Only this row is skipped, so one
    // usable primary and one usable fallback are enough to start.
    if (!key || !*key) {
      log::logf("[WARN] InferenceService: API Key from env var '{}' not found for model '{}'. Skipping this attempt.",
                row.APIKeyEnvVar, row.ModelName);
      continue;
    }
    std::vector<config::ConfigOption> opts = {config::SetProvider(row.ProviderName), config::SetAPIKey(key),
                                              config::SetModel(row.ModelName),
                                              config::SetMaxTokens(static_cast<int>(row.MaxTokens))};
    auto model = tessel::NewLLM(opts);
    if (!model.ok()) {
      log::logf("[ERROR] InferenceService: Failed to create LLM instance for model '{}': {}. Skipping this attempt.",
                row.ModelName, model.error().message());
      continue;
    }
    std::shared_ptr<tessel::llm::LLM> instance = *model;
    if (!instance) {
      log::logf("[ERROR] InferenceService: Initialized instance for model '{}' is not of type llm.LLM. Skipping.",
                row.ModelName);
      continue;
    }
    // The attempt gets its own copy of `opts`, which `setMOAModel` reads later; the original is
    // then moved into the local list, so `opts` must not be read after the branch below.
    LLMAttempt attempt{instance, row, opts};
    if (row.IsPrimary) {
      primaryAttempts_.push_back(std::move(attempt));
      primaryOpts.push_back(std::move(opts));
    } else {
      fallbackAttempts_.push_back(std::move(attempt));
      fallbackOpts.push_back(std::move(opts));
    }
    log::logf("InferenceService: Successfully configured LLM instance for model '{}'", row.ModelName);
  }

  if (primaryAttempts_.empty()) {
    return Error("inference service configuration error: no primary LLM attempts were successfully initialized");
  }
  if (fallbackAttempts_.empty()) {
    return Error("inference service configuration error: no fallback LLM attempts were successfully initialized");
  }

  // Attempts and options are pushed in pairs, so `front` and `back` name the same row in both
  // lists. With all three rows built, the fallback is "deepseek-chat"; without DEEPSEEK_API_KEY it
  // is "gemini-1.5-flash-latest".
  moaPrimaryModelName_ = primaryAttempts_.front().Config.ModelName;
  moaFallbackModelName_ = fallbackAttempts_.back().Config.ModelName;
  moaPrimaryOpts_ = primaryOpts.front();
  moaFallbackOpts_ = fallbackOpts.back();

  // A failure here is not fatal: `moa_` stays null, the service still starts, and
  // `GenerateTextWithMOA` returns an error.
  if (auto err = reconfigureMOAInternal()) {
    log::logf("[WARN] InferenceService: Initial MOA configuration failed: {}. MOA features disabled.", err.message());
  }

  const LLMAttempt& first = primaryAttempts_.front();
  // `moa_` may be null at this point. The token limit and model name come from the first primary,
  // so 4000 with the present table.
  auto delegator = NewDelegatorService(primaryAttempts_, fallbackAttempts_, static_cast<int>(first.Config.MaxTokens),
                                       first.Config.ModelName, moa_, contextManager_);
  if (!delegator) {
    log::logLine("[ERROR] InferenceService: Failed to create DelegatorService.");
    isRunning_ = false;
    moa_.reset();
    return Error("failed to create delegator service");
  }
  delegator_ = std::move(delegator);
  log::logLine("InferenceService: DelegatorService created.");
  // Each start needs a fresh context, because the one ended by an earlier `Stop` stays ended and
  // would cancel every new call.
  std::tie(runContext_, endRun_) = Context::withCancel(Context::background());
  isRunning_ = true;
  log::logLine("InferenceService: Started successfully.");
  return {};
}

// Does not wait for generations under way. They hold their own shared pointers, so the resets
// below drop only the service's references.
Error InferenceService::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isRunning_) return {};
  isRunning_ = false;
  if (endRun_) endRun_();
  primaryAttempts_.clear();
  fallbackAttempts_.clear();
  moaPrimaryOpts_.reset();
  moaFallbackOpts_.reset();
  moa_.reset();
  // Also lets a later `Start` build anew, since it skips its work while this is set.
  delegator_.reset();
  log::logLine("InferenceService stopped.");
  return {};
}

// Works from the options kept in the members, so callers set those first. It must not lock:
// `mutex_` is not recursive, and `Start` and `setMOAModel` already hold it.
Error InferenceService::reconfigureMOAInternal() {
  log::logLine("InferenceService: Reconfiguring MOA...");
  if (!moaPrimaryOpts_ || !moaFallbackOpts_) {
    moa_.reset();
    return Error("cannot configure MOA, primary or fallback options missing");
  }
  // Folds a list of options into one, because `Models` takes a single option per model. The
  // closure owns its copy of the list, so resetting or replacing the members later does not affect
  // it.
  auto applyAll = [](std::vector<config::ConfigOption> opts) -> config::ConfigOption {
    return [opts = std::move(opts)](config::Config& c) {
      for (const auto& o : opts) {
        if (o) o(c);
      }
    };
  };
  tessel::MOAConfig cfg;
  cfg.Iterations = 2;
  // The fallback's options serve twice: folded as the second model here, and as a plain list in
  // the call to `NewMOA`.
  cfg.Models = {applyAll(*moaPrimaryOpts_), applyAll(*moaFallbackOpts_)};
  cfg.MaxParallel = 2;
  cfg.AgentTimeout = std::chrono::seconds(60);
  auto moa = tessel::NewMOA(std::move(cfg), *moaFallbackOpts_);
  if (!moa.ok()) {
    log::logf("[ERROR] InferenceService: Failed to create/recreate MOA instance: {}", moa.error().message());
    moa_.reset();
    return moa.error();
  }
  moa_ = *moa;
  log::logf("InferenceService: MOA instance created/recreated successfully (Primary: {}, Fallback: {}).",
            moaPrimaryModelName_, moaFallbackModelName_);
  // Null while `Start` runs, which passes the mixture to `NewDelegatorService` instead. After a
  // model change, this hands the new mixture to the running delegator.
  if (delegator_) delegator_->UpdateMOA(moa_);
  return {};
}

std::shared_ptr<DelegatorService> InferenceService::delegator() { return running().first; }

// One lock covers both values, so the delegator and the context belong to the same start even if
// `Stop` and `Start` run in between.
std::pair<std::shared_ptr<DelegatorService>, Context> InferenceService::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isRunning_) return {nullptr, Context()};
  return {delegator_, runContext_};
}

// The local shared pointer keeps the delegator alive if `Stop` resets the member during the call.
Result<std::string> InferenceService::GenerateText(const Context& ctx, const std::string& modelName,
                                                   const std::string& prompt, const std::string& instruction) {
  auto [delegator, run] = running();
  if (!delegator) return Error("inference service is not running or delegator not configured");
  log::logf("InferenceService: Delegating generation request to DelegatorService. Model: '{}', Instruction: '{}'",
            modelName, instruction);
  // Declared after `delegator` and `run`, so it is destroyed first and the child context is
  // cancelled while both still exist.
  CallContext call(ctx, run);
  auto text = delegator->GenerateSimple(call.get(), modelName, prompt, instruction);
  if (!text.ok()) return text.error();
  log::logLine("InferenceService: Generation successful via DelegatorService.");
  return text;
}

Result<std::string> InferenceService::GenerateTextWithCoT(const Context& ctx, const std::string& prompt) {
  auto [delegator, run] = running();
  if (!delegator) return Error("service not running");
  log::logLine("InferenceService: Delegating CoT generation to DelegatorService...");
  CallContext call(ctx, run);
  return delegator->GenerateWithCoT(call.get(), prompt);
}

Result<std::string> InferenceService::GenerateTextWithReflection(const Context& ctx, const std::string& prompt) {
  auto [delegator, run] = running();
  if (!delegator) return Error("service not running");
  log::logLine("InferenceService: Delegating Reflection generation to DelegatorService...");
  CallContext call(ctx, run);
  return delegator->GenerateWithReflection(call.get(), prompt);
}

Result<std::string> InferenceService::GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                                               const std::string& schema) {
  auto [delegator, run] = running();
  if (!delegator) return Error("service not running");
  log::logLine("InferenceService: Delegating structured output generation to DelegatorService...");
  CallContext call(ctx, run);
  return delegator->GenerateStructuredOutput(call.get(), prompt, schema);
}

// The pointer leads into one of the attempt vectors, so it is valid only until `Start` or `Stop`
// changes them; use it under the lock and do not keep it.
const LLMAttempt* InferenceService::findAttempt(const std::string& providerName) const {
  for (const auto* list : {&primaryAttempts_, &fallbackAttempts_}) {
    for (const auto& a : *list) {
      if (a.Config.ProviderName == providerName) return &a;
    }
  }
  return nullptr;
}

// Returns a shared pointer, so unlike the result of `findAttempt` it can be used after the lock is
// released.
std::shared_ptr<tessel::llm::LLM> InferenceService::findLLMInstance(const std::string& providerName) const {
  const LLMAttempt* a = findAttempt(providerName);
  return a ? a->Instance : nullptr;
}

Result<std::string> InferenceService::GenerateTextWithProvider(const Context& ctx, const std::string& providerName,
                                                               const std::string& prompt) {
  std::shared_ptr<tessel::llm::LLM> instance;
  Context run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_) return Error("inference service is not running");
    instance = findLLMInstance(providerName);
    // Covers both a provider that is not in the table and one whose row `Start` skipped, for
    // example for lack of a key.
    if (!instance) return Error("provider '" + providerName + "' not found or not configured");
    run = runContext_;
  }
  log::logf("InferenceService: Delegating direct generation request to provider '{}'...", providerName);
  CallContext call(ctx, run);
  return instance->Generate(call.get(), tessel::llm::NewPrompt(prompt));
}

Result<std::string> InferenceService::GenerateTextWithMOA(const Context& ctx, const std::string& prompt,
                                                          const std::string& instruction) {
  std::shared_ptr<tessel::MOA> moa;
  Context run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_) return Error("inference service is not running");
    if (!moa_) return Error("MOA (Mixture of Agents) is not configured or failed to initialize");
    // A model change during the call replaces `moa_`, but this call finishes on the mixture it
    // copied.
    moa = moa_;
    run = runContext_;
  }
  log::logf("InferenceService: Delegating generation request to MOA. Instruction: '{}'", instruction);
  // Instruction "Be brief" with prompt "Hi" gives "Instructions:\nBe brief\n\n---\n\nHi"; with an
  // empty instruction the prompt goes out unchanged.
  const std::string input = instruction.empty() ? prompt : "Instructions:\n" + instruction + "\n\n---\n\n" + prompt;
  CallContext call(ctx, run);
  auto text = moa->Generate(call.get(), input);
  if (!text.ok()) {
    log::logf("InferenceService: Direct MOA generation failed: {}", text.error().message());
    return Error("MOA generation failed: " + text.error().message(), text.error());
  }
  log::logLine("InferenceService: Direct generation successful via MOA.");
  return text;
}

Result<std::string> InferenceService::GenerateTextWithContextManager(const Context& ctx, const std::string& prompt,
                                                                     const std::string& instruction,
                                                                     const std::string& providerName) {
  std::shared_ptr<tessel::llm::LLM> instance;
  Context run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isRunning_ || !contextManager_) return Error("service not running or context manager not configured");
    instance = findLLMInstance(providerName);
    if (!instance) return Error("LLM provider '" + providerName + "' not found or configured");
    run = runContext_;
  }
  log::logf("InferenceService: Explicitly calling ContextManager with provider {}", providerName);
  // The adapter lets the context manager call this one model as its generator.
  auto generator = std::make_shared<LLMAdapter>(instance, providerName);
  CallContext call(ctx, run);
  // `contextManager_` is a const member set at construction, so reading the pointer here needs no
  // lock.
  ChunkedText out = contextManager_->ProcessLargePrompt(call.get(), generator, prompt, instruction);
  // The error is checked first, so any text that came with it is dropped.
  if (out.error) return out.error;
  return out.text;
}

// The members are only bound to references here; `setMOAModel` takes the lock before it reads or
// writes them.
Error InferenceService::SetMOAPrimaryModel(const std::string& modelName) {
  return setMOAModel(modelName, "primary", primaryAttempts_, moaPrimaryModelName_, moaPrimaryOpts_);
}

Error InferenceService::SetMOAFallbackModel(const std::string& modelName) {
  return setMOAModel(modelName, "fallback", fallbackAttempts_, moaFallbackModelName_, moaFallbackOpts_);
}

// Searches one role's list by exact model name: "deepseek-chat" can become the fallback but is
// refused as primary.
Error InferenceService::setMOAModel(const std::string& modelName, const std::string& role,
                                    const std::vector<LLMAttempt>& attempts, std::string& name,
                                    std::optional<std::vector<tessel::config::ConfigOption>>& opts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isRunning_) return Error("service is not running");
  const LLMAttempt* found = nullptr;
  for (const auto& a : attempts) {
    if (a.Config.ModelName == modelName) {
      found = &a;
      break;
    }
  }
  if (!found) return Error("model '" + modelName + "' not found in the configured " + role + " attempts");
  // Name and options are stored before the rebuild because `reconfigureMOAInternal` reads them
  // from the members.
  name = modelName;
  opts = found->Opts;
  log::logf("InferenceService: MOA {} model default set to '{}'. Reconfiguring MOA...", role, modelName);
  if (auto err = reconfigureMOAInternal()) {
    log::logf("[ERROR] Failed to reconfigure MOA after setting {} model: {}", role, err.message());
    return Error("failed to reconfigure MOA: " + err.message(), err);
  }
  log::logLine("InferenceService: MOA reconfigured successfully.");
  return {};
}

// Lists the attempts that were actually built, in table order; these are the names
// `SetMOAPrimaryModel` accepts. Empty after `Stop`.
std::vector<std::string> InferenceService::GetPrimaryModels() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& a : primaryAttempts_) out.push_back(a.Config.ModelName);
  return out;
}

std::vector<std::string> InferenceService::GetFallbackModels() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& a : fallbackAttempts_) out.push_back(a.Config.ModelName);
  return out;
}

// `Stop` does not clear this name, so it still returns the last choice while the service is
// stopped.
std::string InferenceService::GetProxyModel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return moaPrimaryModelName_;
}

std::string InferenceService::GetBaseModel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return moaFallbackModelName_;
}

// A snapshot: the state may change as soon as the lock is released, so the generation methods
// check it again themselves.
bool InferenceService::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return isRunning_;
}

// Holds the lock through the clearing, so `Stop` cannot reset `delegator_` between the check and
// its use.
Error InferenceService::ClearConversationHistory() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isRunning_ || !delegator_) return Error("inference service is not running or delegator not configured");
  delegator_->memory()->Clear();
  return {};
}

}  // namespace orvane::inference
