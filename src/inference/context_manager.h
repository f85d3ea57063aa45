// The context manager: cuts a text too long for one model call into chunks and has a text
// generator answer them, all at once or one after another, joining the answers.
//
// Ways of cutting: one chunk per paragraph ("\n\n" separates paragraphs); sentences grouped
// up to the token budget; paragraphs grouped up to the budget, an over-long paragraph cut
// at a byte position or, failing that, by sentences. Every count is `estimateTokens` under
// the manager's model ("gpt-4"). Cutting is iterative: no input deepens the call stack.
//
// One manager serves many callers at once without a lock: cutting only reads the settings,
// and each setting is read and written whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inference/llm_adapter.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace orvane::inference {

enum ChunkingStrategy : int {
  ChunkByParagraph = 0,
  ChunkBySentence = 1,
  ChunkByTokenCount = 2,
};

enum ProcessingMode : int {
  ParallelProcessing = 0,
  SequentialProcessing = 1,
};

class ContextManager;
using ContextManagerOption = std::function<void(ContextManager&)>;
// The option that sets the processing mode of a new manager.
ContextManagerOption WithProcessingMode(ProcessingMode mode);

// The joined answers and the error of a run; with an error the text may still hold the
// answers gathered so far.
struct ChunkedText {
  std::string text;
  Error error;
};

class ContextManager {
 public:
  // Defaults: parallel processing, 1000 tokens per chunk, overlap 100 (kept, never read),
  // model "gpt-4", context budget 250; then the options in order.
  explicit ContextManager(ChunkingStrategy strategy, const std::vector<ContextManagerOption>& options = {});

  ChunkingStrategy GetChunkingStrategy() const;
  ProcessingMode GetProcessingMode() const;
  // Each stores the value unchecked and logs it.
  void SetChunkingStrategy(int strategy);
  void SetProcessingMode(int mode);
  void SetMaxChunkSize(int tokens);
  void SetChunkOverlap(int tokens);

  // Cuts the prompt, logs the chunk count and mode, and processes the chunks: mode 1 one
  // after another, any other mode all at once. Errors before any model call:
  // "context manager cannot process: TextGenerator (LLM) is nil" and
  // "prompt resulted in zero chunks".
  ChunkedText ProcessLargePrompt(const Context& ctx, const std::shared_ptr<TextGenerator>& generator,
                                 const std::string& prompt, const std::string& instruction);
  // The same with another strategy or mode for this one call; the manager's own settings
  // stay as they are.
  ChunkedText ProcessLargePromptWithStrategy(const Context& ctx, const std::string& prompt,
                                             const std::string& instruction, ChunkingStrategy strategy,
                                             const std::shared_ptr<TextGenerator>& generator);
  ChunkedText ProcessLargePromptWithMode(const Context& ctx, const std::string& prompt,
                                         const std::string& instruction, ProcessingMode mode,
                                         const std::shared_ptr<TextGenerator>& generator);

  // The chunks of a text under the current strategy. An unknown strategy logs
  // "[WARN] Unknown chunking strategy: N. Falling back to paragraph." and becomes
  // paragraph cutting for good.
  std::vector<std::string> splitIntoChunks(std::string_view text);
  // Sentences joined by one blank into chunks of at most the budget; a sentence over the
  // budget is a chunk of its own.
  std::vector<std::string> groupSentencesIntoChunks(const std::vector<std::string>& sentences) const;
  // Paragraphs joined by "\n\n" into chunks of at most the budget, over-long ones cut.
  std::vector<std::string> splitByTokenCount(std::string_view text) const;
  // Where to cut a text of more than `maxTokens` tokens: after the last paragraph break
  // within its first 4 x maxTokens bytes, else after the first sentence end there, else
  // after 4 x maxTokens - 1 bytes; its length when it fits or is no longer than that.
  int findSplitIndex(std::string_view text, int maxTokens, std::string_view modelName) const;

  // Every chunk, at most `kMaxParallelChunks` at a time; the error is the one of the failing
  // chunk stored last, the text has a marker in each failed chunk's place. When the context
  // ends, the chunks not yet answered fail at once with its error.
  ChunkedText processInParallel(const Context& ctx, TextGenerator& generator, const std::vector<std::string>& chunks,
                                const std::string& instruction) const;
  // One chunk after another, each with an extract of the previous answer; stops at the
  // first failure. After every chunk of an `LLMAdapter` with a provider name: a 10 s pause,
  // cut short when the context ends (the run then ends with the context's error).
  ChunkedText processSequentially(const Context& ctx, TextGenerator& generator, const std::vector<std::string>& chunks,
                                  const std::string& instruction) const;
  // The answer's last sentences whose counts, each plus 1, add up to at most `budget`.
  std::string summarizeForContext(std::string_view text, int budget) const;

  // The pause between sequential chunks of a named provider.
  static constexpr std::chrono::seconds kChunkPause{10};
  // The most chunk calls one parallel run has under way at once.
  static constexpr std::size_t kMaxParallelChunks = 8;
  // Replaces the way the pause waits (tests); set before the manager is shared. It returns
  // the context's error when the context ended before the time was up.
  using PauseFunction = std::function<Error(const Context&, std::chrono::nanoseconds)>;
  void SetPauseFunction(PauseFunction pause);

 private:
  friend ContextManagerOption WithProcessingMode(ProcessingMode mode);

  ChunkedText process(const Context& ctx, const std::shared_ptr<TextGenerator>& generator, const std::string& prompt,
                      const std::string& instruction, int strategy, bool ownStrategy, int mode);
  std::vector<std::string> split(std::string_view text, int strategy, bool ownStrategy);
  std::vector<std::string> splitSentencesOf(std::string_view text) const;

  std::atomic<int> strategy_;
  std::atomic<int> processingMode_{ParallelProcessing};
  std::atomic<int> maxChunkSize_{1000};
  std::atomic<int> chunkOverlap_{100};
  const std::string modelName_ = "gpt-4";
  const int contextTokenBudget_ = 250;
  PauseFunction pause_;
};

// A new manager with the strategy and the options applied in order.
std::shared_ptr<ContextManager> NewContextManager(ChunkingStrategy strategy,
                                                  const std::vector<ContextManagerOption>& options = {});

}  // namespace orvane::inference
