/*
 * Cuts a prompt into chunks, has a text generator answer them and joins the answers with a rule
 * between them. The three ProcessLargePrompt forms meet in process, which cuts with split and
 * hands the chunks to processInParallel or processSequentially. The cutting helpers pass views
 * into the caller's text and copy once a chunk or sentence is stored, so that text must outlive
 * the cut. Settings are atomics, each loaded where it is needed, so a setter called during a run
 * may be seen by a later load. A chunk that fails leaves a marker in the text and its error beside
 * it.
 */
#include "inference/context_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "inference/token_estimation.h"
#include "platform/core/log.h"
#include "platform/text/utf8.h"

namespace orvane::inference {
namespace {

constexpr std::string_view kAnswerSeparator = "\n\n---\n\n";

bool isMark(char c) { return c == '.' || c == '!' || c == '?'; }

// White space of the sentence patterns: space, tab, newline, carriage return, form feed.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Unicode white space, as trimming knows it.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text without leading and trailing white space, as a view of it (long texts are cut
// many times; no copies).
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = utf8::decode(s, start, cp);
    // A one-byte result holding the replacement character counts as text, so trimming stops at
    // such a byte instead of dropping it.
    if ((n == 1 && cp == utf8::kReplacement) || !isUnicodeSpace(cp)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Walk back over continuation bytes (10xxxxxx) to the lead byte, three steps at most since a
    // UTF-8 character has up to four bytes. For U+3000, stored as E3 80 80, k goes from end - 1 to
    // end - 3.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = utf8::decode(s, k, cp);
    if (k + n != end) {  // not one whole character: the last byte stands alone
      k = end - 1;
      n = utf8::decode(s, k, cp);
    }
    if ((n == 1 && cp == utf8::kReplacement) || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Pieces between the occurrences of "\n\n", taken from the left without overlap.
std::vector<std::string_view> splitParagraphs(std::string_view s) {
  // There is at least one piece, even for an empty text, and pieces may be empty: "a\n\n\n\nb"
  // gives "a", "" and "b". Callers trim the pieces and skip the empty ones.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find("\n\n", start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(s.substr(start));
  return out;
}

// Split by `[.!?]\s+`: a mark followed by one or more white-space characters.
std::vector<std::string_view> splitBySentenceEnd(std::string_view s) {
  // The mark before the white space is lost from the piece, which is why callers pass the pieces
  // through withMark. Of a run of marks just the last one is taken: "Wait... what" gives "Wait.."
  // and "what".
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (isMark(s[i]) && i + 1 < s.size() && isPatternSpace(s[i + 1])) {
      out.push_back(s.substr(start, i - start));
      std::size_t j = i + 1;
      while (j < s.size() && isPatternSpace(s[j])) ++j;
      start = i = j;
    } else {
      ++i;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Split by `[.!?]+(?:\s+|$)`: a run of marks followed by white space or the end.
std::vector<std::string_view> splitBySentenceRun(std::string_view s) {
  // Unlike splitBySentenceEnd, this drops the whole run of marks, and also one at the very end.
  // "Pi is 3.14. Yes!" gives "Pi is 3.14", "Yes" and an empty last piece; the point inside 3.14
  // has no white space after it and does not cut.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (!isMark(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && isMark(s[j])) ++j;
    if (j == s.size() || isPatternSpace(s[j])) {
      out.push_back(s.substr(start, i - start));
      while (j < s.size() && isPatternSpace(s[j])) ++j;
      start = j;
    }
    i = j;
  }
  out.push_back(s.substr(start));
  return out;
}

// The sentence with the mark that follows its first occurrence in the reference text.
std::string withMark(std::string_view sentence, std::string_view reference) {
  std::string out(sentence);
  // A sentence as long as the reference is the whole of it, so no mark can follow.
  if (sentence.size() < reference.size()) {
    std::size_t at = reference.find(sentence);
    if (at != std::string_view::npos && at + sentence.size() < reference.size() &&
        isMark(reference[at + sentence.size()])) {
      out += reference[at + sentence.size()];
    }
  }
  return out;
}

std::string joinAnswers(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kAnswerSeparator;
    out += parts[i];
  }
  return out;
}

// The chunk number k counts from one, as in the log lines and the markers. The cause is handed on
// as well as its message, so callers can still get at the original error.
Error chunkError(std::size_t k, const Error& cause) {
  return Error(fmt::format("error processing chunk {}: {}", k, cause.message()), cause);
}

}  // namespace

// The option writes the atomic directly, which needs the friend declaration in the class, and
// unlike SetProcessingMode it logs nothing.
ContextManagerOption WithProcessingMode(ProcessingMode mode) {
  return [mode](ContextManager& m) { m.processingMode_.store(mode); };
}

ContextManager::ContextManager(ChunkingStrategy strategy, const std::vector<ContextManagerOption>& options)
    : strategy_(strategy), pause_([](const Context& ctx, std::chrono::nanoseconds d) { return ctx.sleepFor(d); }) {
  // Options run after the members have their defaults, so they override those, and a later option
  // overrides an earlier one. Calling an empty std::function would throw std::bad_function_call,
  // so empty ones are skipped.
  for (const auto& option : options) {
    if (option) option(*this);
  }
}

std::shared_ptr<ContextManager> NewContextManager(ChunkingStrategy strategy,
                                                  const std::vector<ContextManagerOption>& options) {
  return std::make_shared<ContextManager>(strategy, options);
}

// The setter takes any int, so the value returned may be none of the named strategies; the cast
// passes such a number through unchanged.
ChunkingStrategy ContextManager::GetChunkingStrategy() const {
  return static_cast<ChunkingStrategy>(strategy_.load());
}
ProcessingMode ContextManager::GetProcessingMode() const {
  return static_cast<ProcessingMode>(processingMode_.load());
}

// An unknown number stays stored until the next cut that uses the manager's own strategy, where
// split replaces it with ChunkByParagraph.
void ContextManager::SetChunkingStrategy(int strategy) {
  strategy_.store(strategy);
  log::logf("ContextManager: Chunking strategy set to {}", strategy);
}
void ContextManager::SetProcessingMode(int mode) {
  processingMode_.store(mode);
  log::logf("ContextManager: Processing mode set to {}", mode);
}
// With a size of 0, cutting by sentence puts every sentence that counts at least one token into a
// chunk of its own, because adding any further sentence goes over the budget.
void ContextManager::SetMaxChunkSize(int tokens) {
  maxChunkSize_.store(tokens);
  log::logf("ContextManager: Max chunk size set to {} tokens", tokens);
}
void ContextManager::SetChunkOverlap(int tokens) {
  chunkOverlap_.store(tokens);
  log::logf("ContextManager: Chunk overlap set to {} tokens", tokens);
}

// This member is a plain std::function, not an atomic like the settings, so replacing it while a
// sequential run calls it would be a data race. An empty function would throw at the first pause.
void ContextManager::SetPauseFunction(PauseFunction pause) { pause_ = std::move(pause); }

// --- Cutting ---------------------------------------------------------------------------

std::vector<std::string> ContextManager::splitIntoChunks(std::string_view text) {
  return split(text, strategy_.load(), true);
}

// The flag ownStrategy tells whether the number was read from strategy_ or came with a single
// call. The sentence and token cuts return from inside the switch; paragraph cutting and the
// fallback share the code below it.
std::vector<std::string> ContextManager::split(std::string_view text, int strategy, bool ownStrategy) {
  switch (strategy) {
    case ChunkBySentence:
      return groupSentencesIntoChunks(splitSentencesOf(text));
    case ChunkByTokenCount:
      return splitByTokenCount(text);
    case ChunkByParagraph:
      break;
    default:
      log::logf("[WARN] Unknown chunking strategy: {}. Falling back to paragraph.", strategy);
      // A stored 7 is thus reported once and is 0 from then on, while a 7 passed for one call
      // leaves the manager's setting alone.
      if (ownStrategy) strategy_.store(ChunkByParagraph);
      break;
  }
  // Each non-empty paragraph is one chunk whatever its length, as the token budget is not read on
  // this path. A text of nothing but white space gives no chunks, which process reports as an
  // error.
  std::vector<std::string> chunks;
  for (auto piece : splitParagraphs(text)) {
    piece = trim(piece);
    if (!piece.empty()) chunks.emplace_back(piece);
  }
  return chunks;
}

// The trimmed, non-empty sentences of a text, each with its mark given back.
std::vector<std::string> ContextManager::splitSentencesOf(std::string_view text) const {
  std::vector<std::string> sentences;
  for (auto piece : splitBySentenceEnd(text)) {
    piece = trim(piece);
    if (!piece.empty()) sentences.push_back(withMark(piece, text));
  }
  return sentences;
}

// Fills chunks greedily in text order. With a budget of 10 and sentences of 4, 5 and 3 tokens, the
// first two share a chunk (9) and the third starts a new one, since 12 is over. The count is the
// sum of the sentences' own counts; the joining blanks are not counted.
std::vector<std::string> ContextManager::groupSentencesIntoChunks(const std::vector<std::string>& sentences) const {
  const int max = maxChunkSize_.load();
  std::vector<std::string> chunks;
  std::string current;
  int count = 0;
  for (const auto& sentence : sentences) {
    int t = estimateTokens(sentence, modelName_);
    // Without the test for count > 0, a first sentence over the budget would push an empty chunk
    // ahead of itself.
    if (count > 0 && count + t > max) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before text is added
      // to it again.
      current.clear();
      count = 0;
    }
    if (count > 0) current += ' ';
    current += sentence;
    count += t;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// Packs paragraphs greedily as groupSentencesIntoChunks does sentences. A paragraph over the
// budget is cut in two by findSplitIndex and both parts go through the same loop again; where no
// cut is found, it is grouped by sentences instead.
std::vector<std::string> ContextManager::splitByTokenCount(std::string_view text) const {
  const int max = maxChunkSize_.load();
  std::vector<std::string> result;
  // Texts still to cut, the next one last. Each is cut as a call of its own would cut it:
  // an over-long paragraph's two parts come first, then the rest of its text, and no
  // chunk is carried from one to the next.
  struct Work {
    std::vector<std::string_view> paragraphs;
    std::size_t next = 0;
  };
  std::vector<Work> stack;
  stack.push_back(Work{splitParagraphs(text), 0});
  while (!stack.empty()) {
    // Moved out before the pop because the pushes below may reallocate the stack, which would
    // leave a reference into it dangling.
    Work work = std::move(stack.back());
    stack.pop_back();
    std::string current;
    int count = 0;
    bool cut = false;
    while (work.next < work.paragraphs.size()) {
      std::string_view para = trim(work.paragraphs[work.next++]);
      if (para.empty()) continue;
      // Above the budget the exact count does not matter: the paragraph is cut.
      int t = estimateTokensUpTo(para, modelName_, max);
      if (t > max) {
        // The chunk gathered so far stands before the long paragraph in the text, so it has to go
        // out first to keep the chunks in order.
        if (!current.empty()) {
          result.push_back(std::move(current));
          current.clear();
        }
        count = 0;
        int c = findSplitIndex(para, max, modelName_);
        // Only a cut strictly inside the paragraph makes both parts shorter. With a cut at 0 or at
        // the full length the same paragraph would go back on the stack and the loop would not
        // end.
        if (c > 0 && static_cast<std::size_t>(c) < para.size()) {
          // The stack hands back the last push first, so these go in reverse text order: the
          // remaining paragraphs, the back part, then the front part, which is cut next.
          if (work.next < work.paragraphs.size()) stack.push_back(std::move(work));
          stack.push_back(Work{splitParagraphs(para.substr(c)), 0});
          stack.push_back(Work{splitParagraphs(para.substr(0, c)), 0});
          cut = true;
          break;
        }
        std::vector<std::string> sentences;
        for (auto piece : splitBySentenceEnd(para)) {
          piece = trim(piece);
          if (!piece.empty()) sentences.push_back(withMark(piece, para));
        }
        // These groups are finished chunks. A sentence that is over the budget by itself goes out
        // whole, and with count at 0 the next paragraph starts a fresh chunk.
        for (auto& group : groupSentencesIntoChunks(sentences)) result.push_back(std::move(group));
        continue;
      }
      if (count + t > max) {
        if (!current.empty()) result.push_back(std::move(current));
        current.assign(para);
        count = t;
        continue;
      }
      if (count > 0) current += "\n\n";
      current += para;
      count += t;
    }
    if (!cut && !current.empty()) result.push_back(std::move(current));
  }
  return result;
}

// Works with a rough count of one token for every four bytes begun. With maxTokens 2 the count is
// 1 at byte 0, 2 at byte 4 and 3 at byte 8, where the scan stops; with no break seen, the cut is
// at 7.
int ContextManager::findSplitIndex(std::string_view text, int maxTokens, std::string_view modelName) const {
  if (estimateTokensUpTo(text, modelName, maxTokens) <= maxTokens) return static_cast<int>(text.size());
  long long rough = 0;
  long long best = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 4 == 0) ++rough;
    if (rough > maxTokens) {
      if (best >= 0) return static_cast<int>(best);
      return i >= 1 ? static_cast<int>(i - 1) : 0;
    }
    // A later paragraph break replaces any earlier find, while a sentence end counts only as long
    // as nothing was found. In "One. Two\n\nThree" the mark sets best to 4 and the break then
    // moves it to 10, so the separator stays with the front part.
    if (i >= 1 && text[i - 1] == '\n' && text[i] == '\n') {
      best = static_cast<long long>(i) + 1;
    } else if (best < 0 && isMark(text[i]) && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\n')) {
      best = static_cast<long long>(i) + 1;
    }
  }
  // The estimate is over the budget but the text has at most 4 x maxTokens bytes, so the scan ran
  // out first. Returning the length tells splitByTokenCount that there is no cut to make here, and
  // it turns to sentences.
  return static_cast<int>(text.size());
}

// --- Processing ------------------------------------------------------------------------

ChunkedText ContextManager::ProcessLargePrompt(const Context& ctx, const std::shared_ptr<TextGenerator>& generator,
                                               const std::string& prompt, const std::string& instruction) {
  return process(ctx, generator, prompt, instruction, strategy_.load(), true, processingMode_.load());
}

ChunkedText ContextManager::ProcessLargePromptWithStrategy(const Context& ctx, const std::string& prompt,
                                                           const std::string& instruction, ChunkingStrategy strategy,
                                                           const std::shared_ptr<TextGenerator>& generator) {
  // Passing false keeps an unknown strategy from being written back to the manager.
  return process(ctx, generator, prompt, instruction, strategy, false, processingMode_.load());
}

ChunkedText ContextManager::ProcessLargePromptWithMode(const Context& ctx, const std::string& prompt,
                                                       const std::string& instruction, ProcessingMode mode,
                                                       const std::shared_ptr<TextGenerator>& generator) {
  return process(ctx, generator, prompt, instruction, strategy_.load(), true, mode);
}

ChunkedText ContextManager::process(const Context& ctx, const std::shared_ptr<TextGenerator>& generator,
                                    const std::string& prompt, const std::string& instruction, int strategy,
                                    bool ownStrategy, int mode) {
  // Checked before the cut, so that a call without a generator does no work and cannot change the
  // stored strategy.
  if (!generator) return {"", Error("context manager cannot process: TextGenerator (LLM) is nil")};
  std::vector<std::string> chunks = split(prompt, strategy, ownStrategy);
  if (chunks.empty()) return {"", Error("prompt resulted in zero chunks")};
  log::logf("ContextManager: Processing {} chunks using {} mode...", chunks.size(),
            mode == ParallelProcessing ? "parallel" : "sequential");
  // The mode was read once by the caller, so SetProcessingMode during the cut does not affect this
  // run.
  if (mode == SequentialProcessing) return processSequentially(ctx, *generator, chunks, instruction);
  return processInParallel(ctx, *generator, chunks, instruction);
}

ChunkedText ContextManager::processInParallel(const Context& ctx, TextGenerator& generator,
                                              const std::vector<std::string>& chunks,
                                              const std::string& instruction) const {
  const std::size_t n = chunks.size();
  // Each slot is written by the one worker that drew its index and read after the joins, so no
  // lock is needed, and the answers stand in chunk order whatever order they finish in.
  std::vector<std::string> slots(n);
  std::mutex errorLock;
  Error shared;
  auto runChunk = [&](std::size_t i) {
    const std::size_t k = i + 1;
    log::logf("ContextManager: Processing chunk {}/{} in parallel...", k, n);
    auto answer = generator.GenerateText(ctx, fmt::format("{}\n\n---\n{}\n---", instruction, chunks[i]));
    if (answer.ok()) {
      slots[i] = std::move(answer).value();
      log::logf("ContextManager: Chunk {} processed.", k);
      return;
    }
    {
      // Several workers can fail at the same time and all assign the same Error object, hence the
      // lock.
      std::lock_guard lock(errorLock);
      shared = chunkError(k, answer.error());
    }
    log::logf("ContextManager: Error on chunk {}: {}", k, answer.error().message());
    slots[i] = fmt::format("[ERROR PROCESSING CHUNK {}]", k);
  };
  // A few workers take the chunks in turn, so that a long prompt never starts a thread (and
  // a model call) per chunk.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to exactly one worker; a worker ends when it draws a
    // number of n or more.
    for (std::size_t i = next++; i < n; i = next++) runChunk(i);
  };
  std::vector<std::thread> workers;
  const std::size_t wanted = std::min(n, kMaxParallelChunks);
  // Counting starts at 1 because the calling thread works too. Twenty chunks get 7 threads plus
  // the caller, three chunks get 2 plus the caller. If no thread can be started, the caller does
  // them all.
  for (std::size_t w = 1; w < wanted; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer workers share the chunks
    }
  }
  work();
  // The workers use this function's locals by reference, so they must all have ended before the
  // slots and the error are read and before the function returns.
  for (auto& t : workers) t.join();
  std::string joined = joinAnswers(slots);
  log::logLine("ContextManager: Finished processing all chunks in parallel.");
  return {std::move(joined), shared};
}

ChunkedText ContextManager::processSequentially(const Context& ctx, TextGenerator& generator,
                                                const std::vector<std::string>& chunks,
                                                const std::string& instruction) const {
  const std::size_t n = chunks.size();
  // Null for any other kind of generator, which then runs without pauses between its chunks.
  const auto* adapter = dynamic_cast<const LLMAdapter*>(&generator);
  std::vector<std::string> answers;
  std::string extract;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i + 1;
    log::logf("ContextManager: Processing chunk {}/{} sequentially...", k, n);
    std::string prompt = instruction;
    if (!extract.empty()) {
      prompt += "\n\nContext from previous section:\n";
      prompt += extract;
    }
    prompt += "\n\n---\nCurrent Section:\n";
    prompt += chunks[i];
    prompt += "\n---";
    log::logf("ContextManager: Sequential Prompt for Chunk {}:\n{}\n", k, prompt);
    auto answer = generator.GenerateText(ctx, prompt);
    if (!answer.ok()) {
      log::logf("ContextManager: Error on chunk {}: {}", k, answer.error().message());
      // If chunk 3 of 5 fails, the text holds two answers and this marker, and chunks 4 and 5 are
      // not sent.
      answers.push_back(fmt::format("[ERROR PROCESSING CHUNK {}]", k));
      return {joinAnswers(answers), chunkError(k, answer.error())};
    }
    answers.push_back(std::move(answer).value());
    log::logf("ContextManager: Chunk {} processed.", k);
    // The extract is taken from the latest answer alone and replaces the one before, so prompts do
    // not grow from chunk to chunk.
    extract = summarizeForContext(answers.back(), contextTokenBudget_);
    log::logf("ContextManager: Generated summary for next chunk context: {}", extract);
    if (adapter && !adapter->ProviderName.empty()) {
      log::logf("ContextManager: Adding 10s delay after chunk {} (Provider: {})...", k, adapter->ProviderName);
      // The answer is already stored at this point, so a pause that is cut short still returns it
      // together with the error.
      if (auto err = pause_(ctx, kChunkPause)) return {joinAnswers(answers), err};
    }
  }
  return {joinAnswers(answers), Error()};
}

// Walks back from the end of the answer and stops at the first sentence that does not fit, so the
// extract is an unbroken run. With a budget of 250 and sentences of 100, 100 and 60 tokens, newest
// first, the sums are 101, 202 and 263, and two are kept. If the last sentence alone is too long
// the result is empty, and the next prompt has no context part.
std::string ContextManager::summarizeForContext(std::string_view text, int budget) const {
  if (budget <= 0) return "";
  std::string_view answer = trim(text);
  std::vector<std::string_view> pieces = splitBySentenceRun(answer);
  std::vector<std::string> kept;  // newest first
  int sum = 0;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = trim(*it);
    if (piece.empty()) continue;
    std::string sentence(piece);
    // The search goes from the back, since the newest sentences are wanted. One mark is given back
    // of a run, so "Done!!" becomes "Done!".
    std::size_t at = answer.rfind(piece);
    if (at != std::string_view::npos && at + piece.size() < answer.size() && isMark(answer[at + piece.size()])) {
      sentence += answer[at + piece.size()];
    }
    sum += estimateTokens(sentence, modelName_) + 1;
    if (sum > budget) break;
    kept.push_back(std::move(sentence));
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

}  // namespace orvane::inference
