// The generation engine behind the inference service.
//
// The delegator asks the configured models in a fixed order: every primary attempt in turn,
// then every fallback attempt, one `Generate` each (the library retries inside a call). A
// named model runs only its own attempt, with no fallback. A request whose estimate passes
// the token threshold is first cut into chunks by the context manager; an attempt that fails
// for the context length has its chunks answered by the same model; when everything failed
// for that reason, the first fallback model answers the chunks.
//
// The delegator owns the conversation history shared by every caller that names no
// conversation of its own: each generation adds the caller's prompt before anything is sent
// and the answer on success; each request is sent with the newest part of the history that
// fits the threshold. A caller whose context names a conversation (`withConversation`,
// conversation_memory.h; one per agent session, one per signed-in user of the error
// assistant) has the same rules applied to that conversation alone, so one caller's text
// never reaches the model inside another's request. Every history keeps at most the newest
// `kMaxHistoryMessages` messages, so a long-running process does not grow one without end.
//
// Besides plain generation it offers chain-of-thought, reflection and structured output,
// which ask the mixture of agents first (when there is one) and fall back to the attempts.
//
// When the caller's context ends, no further attempt, chunking or fallback is made and the
// generation returns the context's error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/context_manager.h"
#include "inference/conversation_memory.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/llm/llm.h"
#include "tessel/moa.h"

namespace orvane::inference {

// One row of the inference service's attempt table.
struct LLMAttemptConfig {
  std::string ProviderName;  // a name in the library's provider registry
  std::string ModelName;
  std::string APIKeyEnvVar;  // the environment variable that holds the key
  int64_t MaxTokens = 0;
  bool IsPrimary = false;
};

// One configured model the delegator can ask.
struct LLMAttempt {
  std::shared_ptr<tessel::llm::LLM> Instance;
  LLMAttemptConfig Config;
  std::vector<tessel::config::ConfigOption> Opts;  // the options the model was built with
};

// The most messages the shared history keeps (the oldest go first).
inline constexpr size_t kMaxHistoryMessages = 1000;

// A conversation of a caller's own, with the shared history's rules.
std::shared_ptr<ConversationMemory> NewConversationHistory();

// The instruction with which over-long requests are handed to the context manager.
inline constexpr const char* kChunkInstruction = "Process the following section of text:";

class DelegatorService {
 public:
  DelegatorService(std::vector<LLMAttempt> primaryAttempts, std::vector<LLMAttempt> fallbackAttempts,
                   int tokenLimitThreshold, std::string tokenLimitCheckModel, std::shared_ptr<tessel::MOA> moa,
                   std::shared_ptr<ContextManager> contextManager);

  // Plain generation (label "Simple"): adds the prompt to the history and asks the models
  // with the history window (or the prompt alone when it passes the threshold). An empty
  // model name, "No models available" or "Service unavailable" asks for no particular model.
  Result<std::string> GenerateSimple(const Context& ctx, const std::string& modelName, const std::string& prompt,
                                     const std::string& instruction);

  // The attempt loop shared by every mode; the label names the caller in every log line and
  // in the final error ("<label> failed after all attempts, last error: ...").
  Result<std::string> executeGenerationWithRetry(const Context& ctx, const std::string& modelName,
                                                 const std::vector<MemoryMessage>& messages,
                                                 const std::string& instruction, const std::string& label);

  // Whether the fallback pass may follow a failed primary pass: yes for every error.
  bool shouldFallbackOnError(const Error& err);

  // "Think step-by-step ..." through the mixture of agents, else the attempts with that one
  // message (label "CoT-Fallback").
  Result<std::string> GenerateWithCoT(const Context& ctx, const std::string& prompt);
  // An initial answer, then a review of it ("Reflection-Initial", "Reflection-Reflect").
  Result<std::string> GenerateWithReflection(const Context& ctx, const std::string& prompt);
  // Asks for JSON following the schema; the answer comes back unchecked.
  Result<std::string> GenerateStructuredOutput(const Context& ctx, const std::string& content,
                                               const std::string& schema);

  // Replaces the mixture of agents (none switches its paths off).
  void UpdateMOA(std::shared_ptr<tessel::MOA> moa);
  void ClearMemory();

  const std::shared_ptr<ConversationMemory>& memory() const { return memory_; }
  std::shared_ptr<tessel::MOA> currentMOA() const;
  int tokenLimitThreshold() const { return tokenLimitThreshold_; }
  const std::string& tokenLimitCheckModel() const { return tokenLimitCheckModel_; }

 private:
  // The history a generation uses: the caller's own conversation named in its context,
  // else the shared one.
  std::shared_ptr<ConversationMemory> historyFor(const Context& ctx) const;
  // Adds ("assistant", answer) and returns the answer.
  Result<std::string> record(const Context& ctx, const std::string& answer);
  void addMessage(const Context& ctx, const std::string& role, const std::string& content);
  // One initial or review step of reflection (and the tail of structured output).
  Result<std::string> reflectionStep(const Context& ctx, const std::shared_ptr<tessel::MOA>& moa,
                                     const std::string& text, const std::string& tag, const std::string& stepName);
  // The answer of a context-manager run over one attempt's model, or its error.
  Result<std::string> chunked(const Context& ctx, const LLMAttempt& attempt, const std::string& prompt);

  const std::vector<LLMAttempt> primaryAttempts_;
  const std::vector<LLMAttempt> fallbackAttempts_;
  std::shared_ptr<ConversationMemory> memory_;
  const std::shared_ptr<ContextManager> contextManager_;
  const int tokenLimitThreshold_;
  const std::string tokenLimitCheckModel_;

  mutable std::mutex moaMutex_;
  std::shared_ptr<tessel::MOA> moa_;
};

// A delegator, or none (with a CRITICAL line) when either attempt list is empty.
std::shared_ptr<DelegatorService> NewDelegatorService(std::vector<LLMAttempt> primaryAttempts,
                                                      std::vector<LLMAttempt> fallbackAttempts,
                                                      int tokenLimitThreshold, std::string tokenLimitCheckModel,
                                                      std::shared_ptr<tessel::MOA> moa,
                                                      std::shared_ptr<ContextManager> contextManager);

// The three prompt templates.
std::string chainOfThoughtPrompt(const std::string& prompt);
std::string reflectionPrompt(const std::string& prompt, const std::string& initialAnswer);
std::string structuredOutputPrompt(const std::string& content, const std::string& schema);

}  // namespace orvane::inference
