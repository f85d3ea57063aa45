/*
 * Answers prompts by trying configured model attempts in order, cutting the prompt into chunks
 * when it is too large. Each Generate method first writes the user's message to the history; the
 * MOA, when there is one, is tried first by all but GenerateSimple. The rest goes through
 * executeGenerationWithRetry, which records the assistant's answer itself, so its callers must not
 * record it again. The history is the conversation carried by the context, or else the shared
 * memory_. The MOA can be replaced at any time, so a request takes one copy under the lock and
 * keeps to it.
 */
#include "inference/delegator_service.h"

#include <optional>

#include <fmt/format.h>

#include "inference/llm_adapter.h"
#include "inference/token_estimation.h"
#include "platform/core/log.h"
#include "tessel/llm/prompt.h"

namespace orvane::inference {

namespace {

// Goes by the wording of the error message, and upper and lower case matter. A match is what
// allows an attempt to be repeated in chunks, so an error that words the limit differently leads
// on to the next attempt instead.
bool mentionsContextLimit(const std::string& text) {
  return text.find("context_length_exceeded") != std::string::npos || text.find("token limit") != std::string::npos;
}

MemoryMessage message(const std::string& role, const std::string& content) {
  MemoryMessage m;
  m.Role = role;
  m.Content = content;
  return m;
}

}  // namespace

std::string chainOfThoughtPrompt(const std::string& prompt) {
  return "Think step-by-step to answer the following question:\n" + prompt + "\n\nReasoning steps:";
}

std::string reflectionPrompt(const std::string& prompt, const std::string& initialAnswer) {
  return "Original prompt: " + prompt + "\n\nInitial response: " + initialAnswer +
         "\n\nPlease review the initial response for accuracy, completeness, and clarity. Provide a revised and "
         "improved response based on your review.";
}

std::string structuredOutputPrompt(const std::string& content, const std::string& schema) {
  return "Analyze the following content:\n\n---\n" + content +
         "\n---\n\nPlease extract the relevant information and respond ONLY with a valid JSON object strictly "
         "adhering to the following JSON schema:\n```json\n" +
         schema + "\n```";
}

// The default model is empty here, so the model name given when a window is read decides how its
// messages are counted.
std::shared_ptr<ConversationMemory> NewConversationHistory() {
  return std::make_shared<SimpleWindowMemory>("", kMaxHistoryMessages);
}

// Returns null when either list is empty, so callers must check the result. A missing MOA or
// context manager is accepted and merely turns off the steps that use it.
std::shared_ptr<DelegatorService> NewDelegatorService(std::vector<LLMAttempt> primaryAttempts,
                                                      std::vector<LLMAttempt> fallbackAttempts,
                                                      int tokenLimitThreshold, std::string tokenLimitCheckModel,
                                                      std::shared_ptr<tessel::MOA> moa,
                                                      std::shared_ptr<ContextManager> contextManager) {
  if (primaryAttempts.empty() || fallbackAttempts.empty()) {
    log::logLine("CRITICAL: NewDelegatorService called with empty primary or fallback attempts");
    return nullptr;
  }
  if (!moa) log::logLine("[WARN] NewDelegatorService: MOA instance is nil. MOA features will be disabled.");
  if (!contextManager) {
    log::logLine("[WARN] NewDelegatorService: ContextManager instance is nil. Chunking fallback will be disabled.");
  }
  return std::make_shared<DelegatorService>(std::move(primaryAttempts), std::move(fallbackAttempts),
                                            tokenLimitThreshold, std::move(tokenLimitCheckModel), std::move(moa),
                                            std::move(contextManager));
}

// Members are initialised in the order the class declares them. memory_ copies the parameter
// tokenLimitCheckModel and tokenLimitCheckModel_ moves from it, so memory_ has to be declared
// first, or it would read a moved-from string.
DelegatorService::DelegatorService(std::vector<LLMAttempt> primaryAttempts, std::vector<LLMAttempt> fallbackAttempts,
                                   int tokenLimitThreshold, std::string tokenLimitCheckModel,
                                   std::shared_ptr<tessel::MOA> moa, std::shared_ptr<ContextManager> contextManager)
    : primaryAttempts_(std::move(primaryAttempts)),
      fallbackAttempts_(std::move(fallbackAttempts)),
      memory_(std::make_shared<SimpleWindowMemory>(tokenLimitCheckModel, kMaxHistoryMessages)),
      contextManager_(std::move(contextManager)),
      tokenLimitThreshold_(tokenLimitThreshold),
      tokenLimitCheckModel_(std::move(tokenLimitCheckModel)),
      moa_(std::move(moa)) {}

// Returns a copy of the pointer, so a request under way keeps its MOA alive even if UpdateMOA
// replaces it meanwhile.
std::shared_ptr<tessel::MOA> DelegatorService::currentMOA() const {
  std::lock_guard<std::mutex> lock(moaMutex_);
  return moa_;
}

void DelegatorService::UpdateMOA(std::shared_ptr<tessel::MOA> moa) {
  // A null MOA is still stored: later requests then go straight to the standard attempts.
  if (!moa) log::logLine("[WARN] DelegatorService.UpdateMOA: Received nil MOA instance.");
  {
    std::lock_guard<std::mutex> lock(moaMutex_);
    moa_ = std::move(moa);
  }
  log::logLine("DelegatorService: Internal MOA instance updated.");
}

// Empties the shared history; a conversation carried by a context is not touched.
void DelegatorService::ClearMemory() {
  if (memory_) memory_->Clear();
}

// Looked up anew at each call, so the context passed to a Generate method must be handed on
// unchanged for its messages and windows to use the same history.
std::shared_ptr<ConversationMemory> DelegatorService::historyFor(const Context& ctx) const {
  auto own = conversationOf(ctx);
  return own ? own : memory_;
}

void DelegatorService::addMessage(const Context& ctx, const std::string& role, const std::string& content) {
  historyFor(ctx)->AddMessage(message(role, content));
}

Result<std::string> DelegatorService::record(const Context& ctx, const std::string& answer) {
  addMessage(ctx, "assistant", answer);
  return answer;
}

// The caller must have checked contextManager_, which is used here without a test. The chunks are
// sent with kChunkInstruction, not with the caller's instruction.
Result<std::string> DelegatorService::chunked(const Context& ctx, const LLMAttempt& attempt,
                                              const std::string& prompt) {
  auto generator = std::make_shared<LLMAdapter>(attempt.Instance, attempt.Config.ProviderName);
  ChunkedText out = contextManager_->ProcessLargePrompt(ctx, generator, prompt, kChunkInstruction);
  // Partial text that came with an error is dropped, so a chunked answer is either complete or a
  // failure.
  if (out.error) return out.error;
  return out.text;
}

// The prompt is recorded before the window is read, so it is normally the window's last message.
// It stays in the history even if the generation fails. With a limit of 4000, a prompt of 5000
// tokens is sent without history, while one of 1000 leaves up to 3000 for earlier messages.
Result<std::string> DelegatorService::GenerateSimple(const Context& ctx, const std::string& modelName,
                                                     const std::string& prompt, const std::string& instruction) {
  addMessage(ctx, "user", prompt);
  const std::string countingModel = modelName.empty() ? tokenLimitCheckModel_ : modelName;
  const int promptTokens = estimateTokens(prompt, countingModel);
  std::vector<MemoryMessage> messages;
  if (promptTokens > tokenLimitThreshold_) {
    log::logf("DelegatorService (Simple): Current prompt ({} tokens) exceeds limit ({}). Sending only current prompt.",
              promptTokens, tokenLimitThreshold_);
    messages.push_back(message("user", prompt));
  } else {
    messages = historyFor(ctx)->GetMessagesForContext(tokenLimitThreshold_, countingModel);
    // With the shared history this can happen when another thread clears it between the recording
    // of the prompt and this read.
    if (messages.empty()) {
      log::logLine(
          "DelegatorService (Simple): Warning - GetMessagesForContext returned empty despite current prompt fitting. "
          "Sending only current prompt.");
      messages.push_back(message("user", prompt));
    }
  }
  return executeGenerationWithRetry(ctx, modelName, messages, instruction, "Simple");
}

// Runs in stages, each reached when the ones before gave no answer: chunking up front if the
// estimate is over the limit, the requested model or else the primary attempts and then the
// fallback ones, and last a final chunking. Every successful way out records the answer exactly
// once. The user's message must already be in the history, as it is not added here.
Result<std::string> DelegatorService::executeGenerationWithRetry(const Context& ctx, const std::string& modelName,
                                                                 const std::vector<MemoryMessage>& messages,
                                                                 const std::string& instruction,
                                                                 const std::string& label) {
  if (primaryAttempts_.empty() || fallbackAttempts_.empty()) {
    return Error("delegator service (" + label + "): not properly configured");
  }
  if (messages.empty()) return Error("delegator service (" + label + "): cannot generate with empty messages");
  if (auto err = ctx.err()) return err;

  const int estimate = estimateTotalTokens(messages, tokenLimitCheckModel_);
  log::logf("DelegatorService ({}): Estimated tokens for request: {} (Limit: {}, Check Model: {})", label, estimate,
            tokenLimitThreshold_, tokenLimitCheckModel_);

  // An estimate equal to the limit still goes out whole. A failure in this stage is not final,
  // since the ordinary attempts follow, unless the context has ended.
  if (estimate > tokenLimitThreshold_ && contextManager_) {
    const LLMAttempt& first = primaryAttempts_.front();
    log::logf("DelegatorService ({}): Estimated tokens exceed limit. Attempting PROACTIVE chunking with ContextManager...",
              label);
    log::logf("DelegatorService ({}): Using LLM '{}' for proactive chunking.", label, first.Config.ModelName);
    auto answer = chunked(ctx, first, formatMessagesToPrompt(messages));
    if (answer.ok()) {
      log::logf("DelegatorService ({}): PROACTIVE ContextManager chunking successful.", label);
      return record(ctx, *answer);
    }
    log::logf(
        "DelegatorService ({}): PROACTIVE ContextManager chunking failed: {}. Proceeding to standard attempt logic "
        "(will likely fail again or trigger reactive chunking).",
        label, answer.error().message());
    if (auto err = ctx.err()) return err;
  }

  // An empty name and these two placeholder texts mean that no particular model was asked for.
  const bool specific = !modelName.empty() && modelName != "No models available" && modelName != "Service unavailable";
  const LLMAttempt* requested = nullptr;
  if (specific) {
    log::logf("DelegatorService ({}): Specific model '{}' requested. Attempting to find and use it.", label, modelName);
    // Primary attempts are searched first and the first match wins, so a model in both lists uses
    // its primary entry. The pointer refers into the member list, which must not change during the
    // run.
    for (const auto* list : {&primaryAttempts_, &fallbackAttempts_}) {
      for (const auto& a : *list) {
        if (!requested && a.Config.ModelName == modelName) requested = &a;
      }
    }
    // A model that is not configured is an error; no other model is tried in its place.
    if (!requested) {
      return Error("delegator service (" + label + "): requested model '" + modelName +
                   "' not found in configured attempts");
    }
  }

  const std::string formatted = formatMessagesToPrompt(messages);
  // Direct attempts get the instruction in front of the messages. The chunked calls below take the
  // plain formatted text, as chunked brings an instruction of its own.
  const std::string promptText =
      instruction.empty() ? formatted : "Instructions:\n" + instruction + "\n\n---\n\n" + formatted;
  // Set inside pass through its reference capture and read after it. It keeps the error of the
  // latest direct attempt; failed chunking does not overwrite it.
  Error lastError;

  // One pass over a list of attempts; the answer when one of them succeeded.
  auto pass = [&](const std::vector<const LLMAttempt*>& list, const std::string& kind) -> std::optional<std::string> {
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
      const LLMAttempt& attempt = *list[i];
      const std::string name = fmt::format("{} Attempt {}/{} (Model: {})", kind, i + 1, n, attempt.Config.ModelName);
      log::logf("DelegatorService ({}): Trying {}", label, name);
      auto text = attempt.Instance->Generate(ctx, tessel::llm::NewPrompt(promptText));
      if (text.ok()) {
        log::logf("DelegatorService ({}): Generation successful with {}.", label, name);
        addMessage(ctx, "assistant", *text);
        return *text;
      }
      lastError = text.error();
      log::logf("DelegatorService ({}): Attempt with {} failed: {}", label, name, lastError.message());
      if (ctx.done()) return std::nullopt;  // the caller gave up: no further attempt
      // The same model gets a second chance with the text in chunks before the next attempt is
      // tried. If that fails too, lastError still holds the context-limit error, so the final
      // chunking stage stays open when this was the last attempt.
      if (mentionsContextLimit(lastError.message()) && contextManager_) {
        log::logf(
            "DelegatorService ({}): Attempt with {} failed with context limit. Attempting REACTIVE chunking with "
            "ContextManager using the same LLM...",
            label, name);
        auto answer = chunked(ctx, attempt, formatted);
        if (answer.ok()) {
          log::logf("DelegatorService ({}): REACTIVE ContextManager chunking successful with {}.", label, name);
          addMessage(ctx, "assistant", *answer);
          return *answer;
        }
        log::logf("DelegatorService ({}): REACTIVE ContextManager chunking with {} failed: {}. Proceeding to next attempt.",
                  label, name, answer.error().message());
      }
      log::logf("DelegatorService ({}): Error is retryable. Continuing to next attempt...", label);
    }
    return std::nullopt;
  };

  // Turns a list into pointers so that pass can take a whole list or the single requested attempt
  // in the same form, without copying the attempts.
  auto pointers = [](const std::vector<LLMAttempt>& list) {
    std::vector<const LLMAttempt*> out;
    for (const auto& a : list) out.push_back(&a);
    return out;
  };

  if (requested) {
    // A requested model gets a pass of its own, and the other configured models are not tried in
    // turn after it.
    if (auto answer = pass({requested}, "Primary/Specified")) return *answer;
  } else {
    if (auto answer = pass(pointers(primaryAttempts_), "Primary")) return *answer;
    // Checked before the switch, so that a context that ended during the primary pass does not
    // start the fallback one.
    if (auto err = ctx.err()) return err;
    shouldFallbackOnError(lastError);
    log::logf("DelegatorService ({}): Primary attempts failed with fallback-allowed error: {}. Switching to fallback "
              "attempts.",
              label, lastError.message());
    if (auto answer = pass(pointers(fallbackAttempts_), "Fallback")) return *answer;
  }

  // Once the context has ended, its own error is returned rather than lastError, which may be no
  // more than a result of that ending.
  if (auto err = ctx.err()) {
    log::logf("DelegatorService ({}): Stopped: {}", label, err.message());
    return err;
  }
  log::logf("DelegatorService ({}): All generation attempts failed.", label);
  // Only the latest error decides. If a primary attempt hit the context limit but the last
  // fallback failed with "timeout", there is no final chunking.
  if (mentionsContextLimit(lastError.message()) && contextManager_) {
    log::logf(
        "DelegatorService ({}): All attempts failed, last error indicates context limit. Attempting FINAL chunking "
        "fallback with ContextManager...",
        label);
    const LLMAttempt& first = fallbackAttempts_.front();
    log::logf("DelegatorService ({}): Found LLM '{}' from provider '{}' for final chunking fallback.", label,
              first.Config.ModelName, first.Config.ProviderName);
    auto answer = chunked(ctx, first, formatted);
    if (answer.ok()) {
      log::logf("DelegatorService ({}): FINAL ContextManager chunking fallback successful.", label);
      return record(ctx, *answer);
    }
    log::logf("DelegatorService ({}): FINAL ContextManager chunking fallback failed: {}", label,
              answer.error().message());
    // Names both failures in the message, with the chunking error as the cause.
    return Error(label + " failed after all attempts including final chunking, chunking error: " +
                     answer.error().message() + " (original error: " + lastError.message() + ")",
                 answer.error());
  }
  return Error(label + " failed after all attempts, last error: " + lastError.message(), lastError);
}

// Any real error allows the fallback and the branches differ only in what they log; false is
// returned only when there is no error.
bool DelegatorService::shouldFallbackOnError(const Error& err) {
  if (!err) return false;
  const std::string& text = err.message();
  log::logLine("DelegatorService: Evaluating error for fallback: " + text);
  if (mentionsContextLimit(text)) {
    // "status code 5" in the next test is a prefix that matches the whole 5xx range, such as
    // "status code 503".
    log::logLine("DelegatorService: Decision: Allowing Fallback (Context Length Exceeded)");
  } else if (text.find("status code 5") != std::string::npos || text.find("timeout") != std::string::npos ||
             text.find("connection refused") != std::string::npos) {
    log::logLine("DelegatorService: Decision: Allowing Fallback (Transient Error)");
  } else {
    log::logLine("DelegatorService: Decision: Allowing Fallback (Default Error)");
  }
  return true;
}

// The history gets the bare prompt, while the model gets the version wrapped by
// chainOfThoughtPrompt.
Result<std::string> DelegatorService::GenerateWithCoT(const Context& ctx, const std::string& prompt) {
  auto moa = currentMOA();
  const std::string filled = chainOfThoughtPrompt(prompt);
  addMessage(ctx, "user", prompt);
  if (moa) {
    log::logLine("DelegatorService (CoT): Using MOA for generation...");
    auto answer = moa->Generate(ctx, filled);
    if (answer.ok()) {
      addMessage(ctx, "assistant", *answer);
      log::logLine("DelegatorService (CoT): MOA generation successful.");
      return *answer;
    }
    log::logLine("DelegatorService (CoT): MOA generation failed: " + answer.error().message());
    log::logLine("DelegatorService (CoT): MOA failed, falling back to standard generation...");
  }
  log::logLine("DelegatorService (CoT): Using standard generation with fallback...");
  // The wrapped prompt is sent as the only message, without earlier history. The empty model name
  // selects the primary and fallback lists.
  return executeGenerationWithRetry(ctx, "", {message("user", filled)}, "", "CoT-Fallback");
}

// One round of the reflection: stores the text as a user message, then asks the MOA with that text
// alone or, failing that, the configured attempts with a window of the history. Either way a
// successful round adds one assistant message.
Result<std::string> DelegatorService::reflectionStep(const Context& ctx, const std::shared_ptr<tessel::MOA>& moa,
                                                     const std::string& text, const std::string& tag,
                                                     const std::string& stepName) {
  addMessage(ctx, "user", text);
  std::string answer;
  if (moa) {
    log::logf("DelegatorService ({}): Using MOA...", tag);
    auto out = moa->Generate(ctx, text);
    if (out.ok()) {
      answer = *out;
    } else {
      log::logf("DelegatorService ({}): MOA failed: {}. Falling back...", tag, out.error().message());
    }
  }
  // An empty answer from the MOA counts as a failure and leads to the standard path.
  if (moa && !answer.empty()) {
    addMessage(ctx, "assistant", answer);
    return answer;
  }
  log::logf("DelegatorService ({}): Using standard generation...", tag);
  auto window = historyFor(ctx)->GetMessagesForContext(tokenLimitThreshold_, tokenLimitCheckModel_);
  // The text was just added as the newest message, so if it alone is over the limit the window is
  // empty. With a limit of 4000 and a text of 4500 tokens the step ends here, before any attempt
  // is made.
  if (window.empty()) return Error(stepName + ": No messages fit context window");
  auto out = executeGenerationWithRetry(ctx, "", window, "", tag);
  if (!out.ok()) return Error(stepName + " failed: " + out.error().message(), out.error());
  return out;
}

// Both steps use the one MOA pointer taken at the start, so an update in between does not mix two
// of them. A full run leaves four messages in the history: prompt, first answer, review request
// and final answer. If the second step fails, its error is returned and the first answer remains
// only in the history.
Result<std::string> DelegatorService::GenerateWithReflection(const Context& ctx, const std::string& prompt) {
  auto moa = currentMOA();
  log::logLine("DelegatorService: GenerateWithReflection - Starting initial generation step");
  auto initial = reflectionStep(ctx, moa, prompt, "Reflection-Initial", "reflection initial generation");
  if (!initial.ok()) return initial.error();
  log::logLine("DelegatorService: GenerateWithReflection - Initial generation successful");
  const std::string review = reflectionPrompt(prompt, *initial);
  log::logLine("DelegatorService: GenerateWithReflection - Starting reflection generation step");
  auto final = reflectionStep(ctx, moa, review, "Reflection-Reflect", "reflection refinement generation");
  if (!final.ok()) return final.error();
  log::logLine("DelegatorService: GenerateWithReflection - Reflection generation successful");
  return final;
}

// The history gets the filled prompt with content and schema, because the standard path reads its
// request back from there as the newest message of the window.
Result<std::string> DelegatorService::GenerateStructuredOutput(const Context& ctx, const std::string& content,
                                                               const std::string& schema) {
  auto moa = currentMOA();
  log::logLine("DelegatorService: GenerateStructuredOutput - Starting generation");
  const std::string filled = structuredOutputPrompt(content, schema);
  addMessage(ctx, "user", filled);
  std::string answer;
  if (moa) {
    log::logLine("DelegatorService (StructuredOutput): Using MOA...");
    auto out = moa->Generate(ctx, filled);
    if (out.ok()) {
      answer = *out;
      addMessage(ctx, "assistant", answer);
    } else {
      log::logLine("DelegatorService (StructuredOutput): MOA failed: " + out.error().message() + ". Falling back...");
    }
  }
  // Reached without an MOA, after it failed and after it gave an empty answer, since answer is
  // still empty in all three cases.
  if (!moa || answer.empty()) {
    log::logLine("DelegatorService (StructuredOutput): Using standard generation...");
    auto window = historyFor(ctx)->GetMessagesForContext(tokenLimitThreshold_, tokenLimitCheckModel_);
    if (window.empty()) return Error("structured output generation: No messages fit context window");
    auto out = executeGenerationWithRetry(ctx, "", window, "", "StructuredOutput");
    if (!out.ok()) return Error("structured output generation failed: " + out.error().message(), out.error());
    // Not added to the history here, as executeGenerationWithRetry has already done so.
    answer = *out;
  }
  // The answer is not parsed or compared with the schema, so callers must be ready for text that
  // is not valid JSON.
  log::logLine("DelegatorService: GenerateStructuredOutput - Generation successful (validation may still be needed)");
  return answer;
}

}  // namespace orvane::inference
