// The process's one language-model service.
//
// A fixed attempt table of three rows, each enabled by an API key in the environment:
//   cerebras  llama-4-scout-17b-16e-instruct  CEREBRAS_API_KEY  4000    primary
//   gemini    gemini-1.5-flash-latest         GEMINI_API_KEY    100000  fallback
//   deepseek  deepseek-chat                   DEEPSEEK_API_KEY  8000    fallback
// `Start` builds one library model per enabled row, a mixture of agents from the first
// primary and the last fallback attempt, and the `DelegatorService` that does the work of a
// generation. The service is a thin façade behind one lock: each operation checks that the
// service runs, takes what it needs under the lock and does the work without it, so any
// number of generations run side by side, sharing one conversation history.
//
// Every generation runs under the caller's context and ends with it: the model call under way,
// its retries and its pauses stop, and the operation returns the context's error. `Stop` ends
// the generations still under way in the same way.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "database/simple_domain_db.h"
#include "inference/context_manager.h"
#include "inference/delegator_service.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/llm/llm.h"
#include "tessel/moa.h"

namespace orvane::inference {

// The attempt table, in the order `Start` walks it.
const std::vector<LLMAttemptConfig>& attemptTable();

class InferenceService {
 public:
  explicit InferenceService(std::shared_ptr<ContextManager> contextManager);

  // Builds attempts, mixture and delegator. Fails when no primary or no fallback attempt
  // could be built ("inference service configuration error: no primary LLM attempts were
  // successfully initialized", "... no fallback ...").
  Error Start();
  // Clears the running state; always succeeds.
  Error Stop();

  Result<std::string> GenerateText(const Context& ctx, const std::string& modelName, const std::string& prompt,
                                   const std::string& instruction);
  Result<std::string> GenerateTextWithCoT(const Context& ctx, const std::string& prompt);
  Result<std::string> GenerateTextWithReflection(const Context& ctx, const std::string& prompt);
  Result<std::string> GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                               const std::string& schema);
  // One call of the first attempt of that provider: no history, no fallback, no chunking.
  Result<std::string> GenerateTextWithProvider(const Context& ctx, const std::string& providerName,
                                               const std::string& prompt);
  Result<std::string> GenerateTextWithMOA(const Context& ctx, const std::string& prompt,
                                          const std::string& instruction);
  Result<std::string> GenerateTextWithContextManager(const Context& ctx, const std::string& prompt,
                                                     const std::string& instruction,
                                                     const std::string& providerName);

  Error SetMOAPrimaryModel(const std::string& modelName);
  Error SetMOAFallbackModel(const std::string& modelName);

  std::vector<std::string> GetPrimaryModels();
  std::vector<std::string> GetFallbackModels();
  std::string GetProxyModel();
  std::string GetBaseModel();
  bool IsRunning();
  std::string GetName() const { return "InferenceService(Delegator+MOA)"; }
  Error ClearConversationHistory();

  // The delegator while the service runs (none otherwise).
  std::shared_ptr<DelegatorService> delegator();
  // The context manager the service was made with; it lives as long as the service.
  const std::shared_ptr<ContextManager>& contextManager() const { return contextManager_; }

 private:
  // Rebuilds the mixture of agents; the caller holds the lock.
  Error reconfigureMOAInternal();
  // Makes the attempt of that model in `attempts` the mixture's `role` ("primary", "fallback")
  // default, kept in `name` and `opts`, and rebuilds the mixture; takes the lock.
  Error setMOAModel(const std::string& modelName, const std::string& role, const std::vector<LLMAttempt>& attempts,
                    std::string& name, std::optional<std::vector<tessel::config::ConfigOption>>& opts);
  // The first attempt of that provider (primary list, then fallback list); the caller holds
  // the lock.
  const LLMAttempt* findAttempt(const std::string& providerName) const;
  std::shared_ptr<tessel::llm::LLM> findLLMInstance(const std::string& providerName) const;

  std::vector<LLMAttempt> primaryAttempts_;
  std::vector<LLMAttempt> fallbackAttempts_;
  // The running delegator and the context that ends when the service stops, read together.
  std::pair<std::shared_ptr<DelegatorService>, Context> running();

  std::shared_ptr<DelegatorService> delegator_;
  const std::shared_ptr<ContextManager> contextManager_;
  bool isRunning_ = false;
  // Made by Start, ended by Stop: every generation under way ends with it.
  Context runContext_;
  Context::CancelFunc endRun_;
  std::mutex mutex_;
  std::shared_ptr<tessel::MOA> moa_;
  std::string moaPrimaryModelName_;
  std::string moaFallbackModelName_;
  std::optional<std::vector<tessel::config::ConfigOption>> moaPrimaryOpts_;
  std::optional<std::vector<tessel::config::ConfigOption>> moaFallbackOpts_;
};

// A stopped service with its context manager (token-count chunking, sequential processing).
// The document store is not used. Never fails.
Result<std::shared_ptr<InferenceService>> NewInferenceService(const std::shared_ptr<database::SimpleDomainDB>& db);

// The providers of this service, registered in the library's process-wide registry in this
// order: "cerebras", "deepseek" (in place of the library's own) and "gemini". Called once at
// the top of main, after the library's own registrations and before any model is built.
void registerInferenceProviders();

}  // namespace orvane::inference
