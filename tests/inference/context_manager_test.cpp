/*
 * Checks how a context manager cuts a long text into chunks, sends them through a text generator
 * and joins the answers, and how LLMAdapter turns such a call into one model call. The cutting
 * tests call splitIntoChunks and findSplitIndex directly. The processing tests pass in generators
 * that record their prompts, so the prompt text, the call order and the joined output can be
 * compared exactly. A LogCapture is put in place before the call whose log lines are compared,
 * since setters and splitting log too. Several tests that rest on exact token counts skip
 * themselves when the tokenizer tables are absent.
 */
#include "inference/context_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "inference/llm_adapter.h"
#include "inference/token_estimation.h"
#include "log_capture.h"
#include "support/tokenizer_tables.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;

constexpr const char* kModel = "gpt-4";  // the manager's model

// "hello" then " hello" n - 1 times: n tokens.
std::string words(int n) {
  // The first word is always there, so words(0) is also "hello". That is why sentence(n) holds n
  // tokens only from n = 2 up: sentence(4) is three words and a full stop, while sentence(1) is
  // the same text as sentence(2).
  std::string s = "hello";
  for (int i = 1; i < n; ++i) s += " hello";
  return s;
}
// A sentence of n tokens ending in a full stop.
std::string sentence(int n) { return words(n - 1) + "."; }

// Counting with the manager's model keeps the expected sums in step with the budgets the manager
// applies.
int count(const std::string& s) { return estimateTokens(s, kModel); }

std::vector<std::string> cut(ContextManager& m, const std::string& text) {
  // The capture lives until the return value has been built, so log lines from the split stay out
  // of the test output.
  LogCapture quiet;
  return m.splitIntoChunks(text);
}

// A text generator that records every prompt and answers through a function.
class RecordingGenerator : public TextGenerator {
 public:
  using Answer = std::function<Result<std::string>(const std::string& prompt, int call)>;
  explicit RecordingGenerator(Answer answer) : answer_(std::move(answer)) {}
  Result<std::string> GenerateText(const Context&, const std::string& prompt) override {
    // The lock covers only the recording and the numbering. The answer function runs outside it,
    // so parallel chunk calls can really overlap; holding the lock across it would bring them down
    // to one at a time and ParallelRunBoundsTheCallsUnderWay could not see more than one.
    // Numbering starts at 1, and an answer function that touches shared state must do its own
    // locking.
    int call;
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      call = static_cast<int>(prompts_.size());
    }
    return answer_(prompt, call);
  }
  // Returns a copy made under the lock, so a test can sort or index it freely.
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> prompts_;
};

// Answers "answer to <chunk>" for prompts naming the chunk; fails for the chunk "two".
Result<std::string> answerChunk(const std::string& prompt, int) {
  for (const char* chunk : {"one", "two", "three"}) {
    // The chunk must fill a whole line right before the closing "---". An earlier answer quoted as
    // context, such as "answer to one.", therefore does not match "one", and the same function
    // serves both parallel and sequential prompts.
    if (prompt.find(std::string("\n") + chunk + "\n---") != std::string::npos) {
      if (std::string(chunk) == "two") return Error("model is down");
      return std::string("answer to ") + chunk + ".";
    }
  }
  return Error("unexpected prompt");
}

// A core model that records its prompts.
class FakeModel : public tessel::llm::LLM {
 public:
  // The order of the steps matters. The prompt is recorded first, so failed calls count too;
  // onCall runs before the context check, so a cancel made inside it already makes this same call
  // return the context's error; the fixed failure comes last, so a context error wins over it. The
  // lock is held throughout, so onCall must not lock mu itself.
  Result<std::string> Generate(const Context& ctx, const tessel::llm::Prompt& prompt,
                               const std::vector<tessel::llm::GenerateOption>& options) override {
    std::lock_guard lock(mu);
    prompts.push_back(prompt);
    // Latches: one context that can be cancelled or has a deadline turns it false for good, and
    // later calls cannot set it back.
    sawBackground = sawBackground && !ctx.done() && !ctx.deadline().has_value();
    optionCount += options.size();
    if (onCall) onCall();
    if (auto err = ctx.err()) return err;
    if (fail) return fail;
    return "reply to " + prompt.Input;
  }
  Result<std::string> GenerateWithSchema(const Context&, const tessel::llm::Prompt&, const tessel::types::Value&,
                                         const std::vector<tessel::llm::GenerateOption>&) override {
    return Error("not used");
  }
  std::shared_ptr<tessel::utils::Logger> GetLogger() override { return nullptr; }
  tessel::llm::Prompt NewPrompt(const std::string& input) override { return tessel::llm::NewPrompt(input); }
  void SetEndpoint(const std::string&) override {}
  void SetLogLevel(tessel::utils::LogLevel) override {}
  void SetOption(const std::string&, const tessel::types::Value&) override {}
  Result<std::shared_ptr<tessel::llm::TokenStream>> Stream(const Context&, const tessel::llm::Prompt&,
                                                           const std::vector<tessel::llm::StreamOption>&) override {
    return Error("not used");
  }
  bool SupportsJSONSchema() override { return false; }
  bool SupportsStreaming() override { return false; }

  // Guards the fields changed during Generate. Tests read them directly, without the lock, once
  // the run has returned.
  std::mutex mu;
  std::vector<tessel::llm::Prompt> prompts;
  bool sawBackground = true;
  std::size_t optionCount = 0;
  // Runs inside each Generate call when set; empty means nothing extra happens.
  std::function<void()> onCall;
  // The default value stands for no failure, so Generate answers normally until a test assigns an
  // error here.
  Error fail;
};

// --- Settings ----------------------------------------------------------------------------

TEST(ContextManager, DefaultsOptionsAndSetters) {
  auto m = NewContextManager(ChunkByTokenCount, {WithProcessingMode(SequentialProcessing)});
  EXPECT_EQ(m->GetChunkingStrategy(), ChunkByTokenCount);
  EXPECT_EQ(m->GetProcessingMode(), SequentialProcessing);
  // Without an option the mode is parallel.
  EXPECT_EQ(NewContextManager(ChunkBySentence)->GetProcessingMode(), ParallelProcessing);

  LogCapture log;
  // Plain numbers are accepted here: the getters below read 1 back as ChunkBySentence and 0 as
  // ParallelProcessing.
  m->SetChunkingStrategy(1);
  m->SetProcessingMode(0);
  m->SetMaxChunkSize(500);
  m->SetChunkOverlap(20);
  // The whole list is compared, so each setter must log exactly one line, in call order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ContextManager: Chunking strategy set to 1",
                                                   "ContextManager: Processing mode set to 0",
                                                   "ContextManager: Max chunk size set to 500 tokens",
                                                   "ContextManager: Chunk overlap set to 20 tokens"}));
  EXPECT_EQ(m->GetChunkingStrategy(), ChunkBySentence);
  EXPECT_EQ(m->GetProcessingMode(), ParallelProcessing);
}

// --- Cutting -----------------------------------------------------------------------------

TEST(ContextManager, ParagraphsAndSentences) {
  struct Case {
    ChunkingStrategy strategy;
    std::string text;
    std::vector<std::string> chunks;
  };
  // For paragraphs, a run of two or more newlines is one break, the ends are trimmed, and a single
  // newline stays inside its chunk. For sentences, a mark ends one only when white space follows,
  // and sentences sharing a chunk are rejoined with one space, which is how the tab and newline in
  // the "Why?" case become spaces.
  const std::vector<Case> cases = {
      {ChunkByParagraph, "a\n\n\nb", {"a", "b"}},
      {ChunkByParagraph, "  first para \n\n\n\n second\nline \n\n", {"first para", "second\nline"}},
      // The second "Yes" takes the mark after the first occurrence.
      {ChunkBySentence, "Yes. Yes! Last one.", {"Yes. Yes. Last one."}},
      {ChunkBySentence, "no mark.followed by space", {"no mark.followed by space"}},
      {ChunkBySentence, "Why?\tBecause!\nFine.", {"Why? Because! Fine."}},
  };
  for (const auto& c : cases) {
    auto m = NewContextManager(c.strategy);
    EXPECT_EQ(cut(*m, c.text), c.chunks) << c.text;
  }
}

TEST(ContextManager, LongSentenceWithoutMarksIsOneChunk) {
  auto m = NewContextManager(ChunkBySentence);
  // The only full stop has no white space after it, so there is no sentence end to cut at.
  // Sentence chunking never cuts inside a sentence, so the text comes back whole although it is
  // far over the default budget of 1000 tokens.
  std::string text = words(3000) + ".no space after the mark";
  auto chunks = cut(*m, text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], text);
}

TEST(ContextManager, SentencesGroupedUpToBudget) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkBySentence);
  {
    LogCapture quiet;
    m->SetMaxChunkSize(10);
  }
  // 4 + 4 + 4 tokens: the first two fit 10, the third starts a chunk; a sentence over the
  // budget stands alone.
  std::string text = sentence(4) + " " + sentence(4) + " " + sentence(4) + " " + sentence(15) + " " + sentence(2);
  auto chunks = cut(*m, text);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], sentence(4) + " " + sentence(4));
  EXPECT_EQ(chunks[1], sentence(4));
  EXPECT_EQ(chunks[2], sentence(15));
  // The short sentence after the overlong one opens a new chunk instead of joining it.
  EXPECT_EQ(chunks[3], sentence(2));
}

TEST(ContextManager, TokenCountGroupsParagraphs) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkByTokenCount);
  // With the default budget of 1000 tokens, two paragraphs of 400 fit together and a third would
  // bring the sum to about 1200, so it starts the second chunk.
  std::string p = words(400);
  // Guards the arithmetic: if the tokenizer counted the text differently, the chunk numbers below
  // would mean nothing.
  ASSERT_EQ(count(p), 400);
  auto chunks = cut(*m, p + "\n\n" + p + "\n\n" + p);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], p + "\n\n" + p);
  EXPECT_EQ(chunks[1], p);
}

TEST(ContextManager, TokenCountPeelsSentencesOffLongParagraph) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkByTokenCount);
  // One capitalised word, 48 more and a full stop make 50 tokens; thirty such sentences make 1500.
  std::string one = "Word";
  for (int i = 0; i < 48; ++i) one += " word";
  one += ".";
  ASSERT_EQ(count(one), 50);
  std::vector<std::string> sentences(30, one);
  std::string para;
  for (const auto& x : sentences) para += (para.empty() ? "" : " ") + x;
  ASSERT_EQ(count(para), 1500);
  auto chunks = cut(*m, para);
  // The text has no paragraph break, so each cut falls at the first sentence end and takes 50
  // tokens off. After ten cuts 1000 tokens are left, which just fits the budget, so the last 20
  // sentences stay together: 10 + 1 = 11 chunks.
  ASSERT_EQ(chunks.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(chunks[i], one) << i;
  std::string rest;
  for (int i = 0; i < 20; ++i) rest += (rest.empty() ? "" : " ") + one;
  EXPECT_EQ(chunks[10], rest);
}

TEST(ContextManager, TokenCountCutsAtFixedPositionWithoutSentenceEnds) {
  auto m = NewContextManager(ChunkByTokenCount);
  std::string digits;
  for (int i = 0; i < 900; ++i) digits += "1234567890";  // 9000 bytes, 3000 tokens
  ASSERT_GT(count(digits), 1000);
  auto chunks = cut(*m, digits);
  // Without any break the cut falls one byte short of four bytes per budget token: 4 * 1000 - 1 =
  // 3999. The first cut leaves 5001 bytes, still over 1000 tokens, so a second follows; the last
  // 1002 bytes fit.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], digits.substr(0, 3999));
  EXPECT_EQ(chunks[1], digits.substr(3999, 3999));
  EXPECT_EQ(chunks[2], digits.substr(7998));
}

TEST(ContextManager, TokenCountShortOverlongParagraphGoesBySentences) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkByTokenCount);
  {
    LogCapture quiet;
    m->SetMaxChunkSize(10);
  }
  std::string para = "aa. bb. cc. dd. ee. ff.";  // at most 40 bytes, over 10 tokens
  ASSERT_GT(count(para), 10);
  // At 2 tokens a sentence, five sentences make exactly 10 and the sixth goes over, hence the
  // split before "ff.".
  ASSERT_EQ(count("aa."), 2);
  auto chunks = cut(*m, para);
  EXPECT_EQ(chunks, (std::vector<std::string>{"aa. bb. cc. dd. ee.", "ff."}));
  // Shows why sentences are used here: the text is 23 bytes long, inside the 40 that a budget of
  // 10 scans, so the split search returns the full length, meaning no cut. The chunker then groups
  // by sentences instead of leaving the paragraph over budget.
  EXPECT_EQ(m->findSplitIndex(para, 10, kModel), static_cast<int>(para.size()));
}

TEST(ContextManager, ZeroBudgetMakesEverySentenceAChunk) {
  auto m = NewContextManager(ChunkByTokenCount);
  {
    LogCapture quiet;
    m->SetMaxChunkSize(0);
  }
  // With a budget of zero there are no bytes to scan, so the index is 0. The chunker has to get
  // past that without looping on an unchanged rest, which the split below shows.
  EXPECT_EQ(m->findSplitIndex("One two. Three four.", 0, kModel), 0);
  // No sentence can join another under a zero budget, yet none is dropped: each one stands alone,
  // like any sentence over the budget.
  EXPECT_EQ(cut(*m, "One two. Three four. Five six.\n\nSeven."),
            (std::vector<std::string>{"One two.", "Three four.", "Five six.", "Seven."}));
}

TEST(ContextManager, FindSplitIndex) {
  auto m = NewContextManager(ChunkByTokenCount);
  const int b = 10;  // bytes scanned: the first 40
  std::string fits = "short text";
  // A text within the budget gives its own length, which callers read as nothing to cut.
  EXPECT_EQ(m->findSplitIndex(fits, b, kModel), static_cast<int>(fits.size()));
  std::string digits(200, '7');  // 67 tokens, no breaks: after 39 bytes
  // 4 * 10 - 1 = 39, the fixed position used when neither kind of break is found.
  EXPECT_EQ(m->findSplitIndex(digits, b, kModel), 39);
  // The last paragraph break within the first 40 bytes wins over a sentence end.
  std::string breaks = "11. 22\n\n33\n\n44" + std::string(200, '5');
  // The second blank line takes up bytes 10 and 11, so the index 12 points at the "44" after it.
  // The first paragraph break would have given 8.
  EXPECT_EQ(m->findSplitIndex(breaks, b, kModel), 12);
  // Else the first sentence end (a mark with a space or newline after it).
  std::string marks = "1111.2222. 3333! 4444" + std::string(200, '5');
  // The stop at byte 4 is followed by a digit and does not count. The one at byte 9 is followed by
  // a space, so the cut falls right behind it, at 10, and the later "!" is not considered.
  EXPECT_EQ(m->findSplitIndex(marks, b, kModel), 10);
  // Not more than 40 bytes: no cut, whatever the count.
  EXPECT_EQ(m->findSplitIndex(std::string(40, '9'), b, kModel), 40);
  // One byte more than above is enough to be cut, leaving 2 bytes for the next round.
  EXPECT_EQ(m->findSplitIndex(std::string(41, '9'), b, kModel), 39);
}

TEST(ContextManager, EmptyTextGivesNoChunks) {
  for (auto strategy : {ChunkByParagraph, ChunkBySentence, ChunkByTokenCount}) {
    auto m = NewContextManager(strategy);
    // The last text mixes in a no-break space and an ideographic space. In UTF-8 both take several
    // bytes, so trimming must know Unicode white space; a byte-wise test for ASCII blanks would
    // leave a chunk behind.
    for (std::string text : {"", "   ", "\n\n\n\n", " \t\r\n \u00a0\u3000 \n\n "}) {
      EXPECT_TRUE(cut(*m, text).empty()) << strategy;
    }
  }
}

// The fallback is written back into the manager: the first split warns and changes the stored
// strategy, so the getter then reports paragraphs and a second split logs nothing.
TEST(ContextManager, UnknownStrategyFallsBackToParagraphForGood) {
  auto m = NewContextManager(ChunkByTokenCount);
  {
    LogCapture quiet;
    m->SetChunkingStrategy(7);
  }
  {
    LogCapture log;
    EXPECT_EQ(m->splitIntoChunks("a. b.\n\nc"), (std::vector<std::string>{"a. b.", "c"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[WARN] Unknown chunking strategy: 7. Falling back to paragraph."});
  }
  EXPECT_EQ(m->GetChunkingStrategy(), ChunkByParagraph);
  LogCapture log;
  EXPECT_EQ(m->splitIntoChunks("x\n\ny").size(), 2u);
  EXPECT_EQ(log.text(), "");
}

TEST(ContextManager, HugeParagraphIsCutWithoutDeepCalls) {
  auto m = NewContextManager(ChunkByTokenCount);
  std::string one = "Word";
  for (int i = 0; i < 48; ++i) one += " word";
  one += ".";
  std::string para;
  while (para.size() < 600'000) para += (para.empty() ? "" : " ") + one;
  auto chunks = cut(*m, para);
  // Peeled one sentence at a time until the rest fits one chunk.
  ASSERT_GT(chunks.size(), 2000u);
  // Joining the chunks with single spaces must give back the paragraph exactly, so nothing is
  // lost, repeated or reordered at a cut.
  std::string joined;
  for (const auto& c : chunks) joined += (joined.empty() ? "" : " ") + c;
  EXPECT_EQ(joined, para);
}

// --- Processing --------------------------------------------------------------------------

TEST(ContextManager, ProcessingErrorsBeforeAnyCall) {
  auto m = NewContextManager(ChunkByParagraph);
  auto gen = std::make_shared<RecordingGenerator>(answerChunk);
  LogCapture quiet;
  // A null generator is reported as an error before any use of it, even though the text itself
  // would give a chunk.
  auto none = m->ProcessLargePrompt(Context::background(), nullptr, "text", "do");
  EXPECT_EQ(none.error.message(), "context manager cannot process: TextGenerator (LLM) is nil");
  for (const char* prompt : {"", "  \n\n  "}) {
    auto empty = m->ProcessLargePrompt(Context::background(), gen, prompt, "do");
    EXPECT_EQ(empty.error.message(), "prompt resulted in zero chunks");
  }
  EXPECT_TRUE(gen->prompts().empty());
}

TEST(ContextManager, ParallelKeepsGoingPastAFailedChunk) {
  auto m = NewContextManager(ChunkByParagraph);
  auto gen = std::make_shared<RecordingGenerator>(answerChunk);
  LogCapture log;
  auto out = m->ProcessLargePrompt(Context::background(), gen, "one\n\ntwo\n\nthree", "Summarise:");
  auto lines = log.lines();
  // A failed chunk keeps its place in the output through a marker with its number, counted from 1,
  // and the text is returned along with the error.
  EXPECT_EQ(out.text, "answer to one.\n\n---\n\n[ERROR PROCESSING CHUNK 2]\n\n---\n\nanswer to three.");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), "error processing chunk 2: model is down");
  // The generator's own error stays reachable as the cause below the message that names the chunk.
  EXPECT_EQ(out.error.cause().message(), "model is down");
  auto prompts = gen->prompts();
  // Parallel calls arrive in no fixed order, so the prompts are sorted before comparing; "three"
  // sorts before "two".
  std::sort(prompts.begin(), prompts.end());
  EXPECT_EQ(prompts, (std::vector<std::string>{"Summarise:\n\n---\none\n---", "Summarise:\n\n---\nthree\n---",
                                               "Summarise:\n\n---\ntwo\n---"}));
  // Only the first and last log lines have a fixed place. Those of the chunks may interleave, so
  // they are looked up anywhere in the list.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_EQ(lines.front(), "ContextManager: Processing 3 chunks using parallel mode...");
  EXPECT_EQ(lines.back(), "ContextManager: Finished processing all chunks in parallel.");
  for (const char* l : {"ContextManager: Processing chunk 1/3 in parallel...", "ContextManager: Processing chunk 2/3 in parallel...",
                        "ContextManager: Processing chunk 3/3 in parallel...", "ContextManager: Chunk 1 processed.",
                        "ContextManager: Chunk 3 processed.", "ContextManager: Error on chunk 2: model is down"}) {
    EXPECT_TRUE(has(l)) << l;
  }
}

// A long prompt in parallel mode keeps only a few chunk calls under way at once, and still
// answers every chunk in its place.
TEST(ContextManager, ParallelRunBoundsTheCallsUnderWay) {
  constexpr int kChunks = 200;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  auto gen = std::make_shared<RecordingGenerator>([&](const std::string& prompt, int) -> Result<std::string> {
    const int now = ++inFlight;
    // Raises the peak to the current count unless it is already as high. A failed exchange reloads
    // the newer peak into seen, so the loop ends as soon as another thread has recorded a larger
    // number.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holds the call open for a moment; without it calls could finish before others start and the
    // peak would say nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inFlight;
    // The chunk begins after the first "---" line and ends before the next one, so "c7" is
    // answered with "ac7". Answers tied to their chunk make a swapped position show up in the
    // joined text.
    const auto start = prompt.find("---\n") + 4;
    return "a" + prompt.substr(start, prompt.find("\n---", start) - start);
  });
  std::string prompt, expected;
  for (int i = 0; i < kChunks; ++i) {
    prompt += (i ? "\n\n" : "") + std::string("c") + std::to_string(i);
    expected += (i ? "\n\n---\n\n" : "") + std::string("ac") + std::to_string(i);
  }
  auto m = NewContextManager(ChunkByParagraph);
  LogCapture quiet;
  auto out = m->ProcessLargePrompt(Context::background(), gen, prompt, "");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.text, expected);
  EXPECT_EQ(gen->prompts().size(), static_cast<size_t>(kChunks));
  EXPECT_LE(most.load(), static_cast<int>(ContextManager::kMaxParallelChunks));
  EXPECT_GT(most.load(), 1) << "chunks still run side by side";
}

TEST(ContextManager, ParallelErrorIsAFailedChunksError) {
  auto m = NewContextManager(ChunkByParagraph);
  // The instruction is empty, so the prompt starts with two newlines, "---" and another newline.
  // Those are 6 bytes, which puts the one-letter chunk at index 6.
  auto gen = std::make_shared<RecordingGenerator>(
      [](const std::string& prompt, int) -> Result<std::string> { return Error("failed: " + prompt.substr(6, 1)); });
  LogCapture quiet;
  auto out = m->ProcessLargePrompt(Context::background(), gen, "a\n\nb\n\nc\n\nd", "");
  EXPECT_EQ(out.text, "[ERROR PROCESSING CHUNK 1]\n\n---\n\n[ERROR PROCESSING CHUNK 2]\n\n---\n\n"
                      "[ERROR PROCESSING CHUNK 3]\n\n---\n\n[ERROR PROCESSING CHUNK 4]");
  ASSERT_TRUE(out.error);
  const std::string msg = out.error.message();
  bool known = false;
  // All four chunks fail and any of them may supply the returned error, so each is accepted. The
  // number and the letter must still belong together: chunk 3 only with "failed: c".
  for (int k = 1; k <= 4; ++k) {
    std::string chunk(1, static_cast<char>('a' + k - 1));
    if (msg == "error processing chunk " + std::to_string(k) + ": failed: " + chunk) known = true;
  }
  EXPECT_TRUE(known) << msg;
}

TEST(ContextManager, SequentialStopsAtTheFirstFailure) {
  auto m = NewContextManager(ChunkByParagraph, {WithProcessingMode(SequentialProcessing)});
  auto gen = std::make_shared<RecordingGenerator>(answerChunk);
  LogCapture log;
  auto out = m->ProcessLargePrompt(Context::background(), gen, "one\n\ntwo\n\nthree", "Summarise:");
  std::string all = log.text();
  // The output ends with the failed chunk's marker; the chunk that was not sent leaves no trace in
  // it.
  EXPECT_EQ(out.text, "answer to one.\n\n---\n\n[ERROR PROCESSING CHUNK 2]");
  EXPECT_EQ(out.error.message(), "error processing chunk 2: model is down");
  auto prompts = gen->prompts();
  ASSERT_EQ(prompts.size(), 2u) << "the third chunk is never sent";
  // The first chunk has no predecessor, so its prompt has no context section. The second quotes
  // the first answer above the divider.
  EXPECT_EQ(prompts[0], "Summarise:\n\n---\nCurrent Section:\none\n---");
  EXPECT_EQ(prompts[1],
            "Summarise:\n\nContext from previous section:\nanswer to one.\n\n---\nCurrent Section:\ntwo\n---");
  EXPECT_NE(all.find("ContextManager: Processing 3 chunks using sequential mode...\n"), std::string::npos);
  // The prompt's line breaks stay inside its one log line, escaped.
  EXPECT_NE(all.find("ContextManager: Sequential Prompt for Chunk 1:\\nSummarise:\\n\\n---\\nCurrent Section:\\none\\n---\n"),
            std::string::npos) << all;
  EXPECT_NE(all.find("ContextManager: Generated summary for next chunk context: answer to one.\n"), std::string::npos);
  EXPECT_NE(all.find("ContextManager: Error on chunk 2: model is down\n"), std::string::npos);
}

TEST(ContextManager, SequentialContextSection) {
  auto m = NewContextManager(ChunkByParagraph, {WithProcessingMode(SequentialProcessing)});
  // The first answer's last sentence alone is over the budget: no context for the second.
  const std::string longAnswer = "Short one. " + sentence(260);
  auto gen = std::make_shared<RecordingGenerator>([&](const std::string&, int call) -> Result<std::string> {
    if (call == 1) return longAnswer;
    return std::string("fine.");
  });
  LogCapture quiet;
  auto out = m->ProcessLargePrompt(Context::background(), gen, "one\n\ntwo\n\nthree", "");
  EXPECT_FALSE(out.error);
  // The long answer still appears in full in the output; the budget limits only what is carried
  // into the next prompt.
  EXPECT_EQ(out.text, longAnswer + "\n\n---\n\nfine.\n\n---\n\nfine.");
  auto prompts = gen->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], "\n\n---\nCurrent Section:\none\n---");
  EXPECT_EQ(prompts[1], "\n\n---\nCurrent Section:\ntwo\n---");
  // Context comes from the answer just before, so the section returns once that answer is short
  // enough, and nothing of the first answer is carried along.
  EXPECT_EQ(prompts[2], "\n\nContext from previous section:\nfine.\n\n---\nCurrent Section:\nthree\n---");
}

TEST(ContextManager, PauseAfterEveryChunkOfANamedProvider) {
  struct Case {
    std::string provider;
    bool adapter;
    int pauses;
  };
  // Three chunks give three pauses, so one follows the last chunk too. An adapter with no provider
  // name and a generator that is not an adapter give none.
  const Case cases[] = {{"cerebras", true, 3}, {"", true, 0}, {"", false, 0}};
  for (const auto& c : cases) {
    auto m = NewContextManager(ChunkByParagraph, {WithProcessingMode(SequentialProcessing)});
    std::vector<std::chrono::nanoseconds> waits;
    // Stands in for the real wait: it notes the length asked for and returns at once, so the test
    // does not spend 30 seconds sleeping.
    m->SetPauseFunction([&](const Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return Error();
    });
    auto model = std::make_shared<FakeModel>();
    std::shared_ptr<TextGenerator> gen;
    if (c.adapter) {
      gen = std::make_shared<LLMAdapter>(model, c.provider);
    } else {
      gen = std::make_shared<RecordingGenerator>([](const std::string&, int) { return Result<std::string>("ok."); });
    }
    LogCapture log;
    auto out = m->ProcessLargePrompt(Context::background(), gen, "one\n\ntwo\n\nthree", "Go:");
    std::string all = log.text();
    EXPECT_FALSE(out.error);
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.pauses)) << c.provider;
    for (auto w : waits) EXPECT_EQ(w, std::chrono::seconds(10));
    for (int k = 1; k <= 3; ++k) {
      std::string line = "ContextManager: Adding 10s delay after chunk " + std::to_string(k) + " (Provider: cerebras)...";
      EXPECT_EQ(all.find(line) != std::string::npos, c.pauses > 0) << line;
    }
    // Looks for the shorter text as well, so a delay line naming some other provider would also be
    // noticed in the cases without pauses.
    EXPECT_EQ(all.find("Adding 10s delay") != std::string::npos, c.pauses > 0);
  }
  EXPECT_EQ(ContextManager::kChunkPause, std::chrono::seconds(10));
}

TEST(ContextManager, ModeOtherThanOneProcessesAllAtOnce) {
  auto m = NewContextManager(ChunkByParagraph);
  {
    LogCapture quiet;
    m->SetProcessingMode(2);
  }
  auto gen = std::make_shared<RecordingGenerator>(answerChunk);
  LogCapture log;
  auto out = m->ProcessLargePrompt(Context::background(), gen, "one\n\nthree", "Do:");
  auto lines = log.lines();
  EXPECT_FALSE(out.error);
  EXPECT_EQ(lines.front(), "ContextManager: Processing 2 chunks using sequential mode...");
  // The "Current Section" heading belongs to sequential prompts. Its absence here, with the
  // closing line below, shows that mode 2 takes the parallel path, whatever the opening log line
  // calls it.
  for (const auto& p : gen->prompts()) EXPECT_EQ(p.find("Current Section"), std::string::npos) << p;
  EXPECT_EQ(lines.back(), "ContextManager: Finished processing all chunks in parallel.");
}

TEST(ContextManager, OverridesLeaveTheManagersSettings) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkByTokenCount, {WithProcessingMode(SequentialProcessing)});
  auto gen = std::make_shared<RecordingGenerator>(answerChunk);
  {
    LogCapture log;
    auto out = m->ProcessLargePromptWithStrategy(Context::background(), "one\n\nthree", "Do:",
                                                 static_cast<ChunkingStrategy>(9), gen);
    auto lines = log.lines();
    EXPECT_FALSE(out.error);
    EXPECT_EQ(lines.front(), "[WARN] Unknown chunking strategy: 9. Falling back to paragraph.");
    EXPECT_EQ(out.text, "answer to one.\n\n---\n\nanswer to three.");
  }
  // An unknown strategy set on the manager is replaced for good, but one passed for a single call
  // leaves the stored strategy alone.
  EXPECT_EQ(m->GetChunkingStrategy(), ChunkByTokenCount);
  {
    auto plain = std::make_shared<RecordingGenerator>([](const std::string&, int) { return Result<std::string>("ok"); });
    LogCapture log;
    auto out = m->ProcessLargePromptWithMode(Context::background(), "one\n\nthree", "Do:", ParallelProcessing, plain);
    auto lines = log.lines();
    EXPECT_EQ(out.text, "ok");
    // The text stays one chunk because only the mode is overridden and the manager's token
    // counting still applies; a leftover paragraph strategy would have given two prompts.
    EXPECT_EQ(plain->prompts(), std::vector<std::string>{"Do:\n\n---\none\n\nthree\n---"});
    EXPECT_EQ(lines.front(), "ContextManager: Processing 1 chunks using parallel mode...");
  }
  EXPECT_EQ(m->GetProcessingMode(), SequentialProcessing);
}

TEST(ContextManager, SummaryKeepsTheLastSentencesThatFit) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = NewContextManager(ChunkByTokenCount);
  const std::string s1 = sentence(100), s2 = sentence(100), s3 = sentence(60);
  ASSERT_EQ(count(s1), 100);
  ASSERT_EQ(count(s3), 60);
  // From the end the sums run 61, 162, 263: the last two fit 250.
  EXPECT_EQ(m->summarizeForContext(s1 + " " + s2 + " " + s3, 250), s2 + " " + s3);
  struct Case {
    std::string answer;
    int budget;
    std::string extract;
  };
  // A run of marks shrinks to its first one, and text without a closing mark still counts as a
  // sentence. Zero and negative budgets give nothing. In the last case the final sentence costs
  // 251, and the search stops there although "Short one." would have fit.
  const std::vector<Case> cases = {
      {"Wait... What?! Yes", 1000, "Wait. What? Yes"},
      {"  One.\n\nTwo!  ", 1000, "One. Two!"},
      {"One. Two.", 0, ""},
      {"One. Two.", -5, ""},
      {"One. Two.", 2, ""},  // "Two." counts 2, plus 1
      {"One. Two.", 3, "Two."},
      {"", 250, ""},
      {"Short one. " + sentence(250), 250, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m->summarizeForContext(c.answer, c.budget), c.extract) << c.answer;
}

TEST(ContextManager, CallersContextReachesTheModelAndEndsTheRun) {
  auto m = NewContextManager(ChunkByParagraph, {WithProcessingMode(SequentialProcessing)});
  // Replaces the wait, so this test depends only on the context reaching the model.
  m->SetPauseFunction([](const Context&, std::chrono::nanoseconds) { return Error(); });
  auto model = std::make_shared<FakeModel>();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  LogCapture quiet;
  auto out = m->ProcessLargePrompt(ctx, std::make_shared<LLMAdapter>(model, "gemini"), "one\n\ntwo", "");
  EXPECT_TRUE(isError(out.error, contextCanceled())) << out.error.message();
  // The context is cancelled before the run starts, yet one prompt is recorded: the model is
  // called once and its context error ends the run.
  EXPECT_EQ(model->prompts.size(), 1u) << "the run stops at the first chunk";
  EXPECT_FALSE(model->sawBackground);
}

// The pause between chunks ends with the context: a run cancelled after its first answer
// ends at once with the context's error instead of sleeping out the 10 seconds.
TEST(ContextManager, CancelledContextCutsThePauseShort) {
  auto m = NewContextManager(ChunkByParagraph, {WithProcessingMode(SequentialProcessing)});
  auto model = std::make_shared<FakeModel>();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture gives the callback its own copy of cancel; naming a structured binding in a
  // plain capture is not allowed before C++20.
  model->onCall = [cancel = cancel] { cancel(); };
  LogCapture quiet;
  const auto start = std::chrono::steady_clock::now();
  auto out = m->ProcessLargePrompt(ctx, std::make_shared<LLMAdapter>(model, "gemini"), "one\n\ntwo", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(isError(out.error, contextCanceled())) << out.error.message();
  EXPECT_EQ(model->prompts.size(), 1u);
}

TEST(LLMAdapter, OneGenerateWithAPlainPrompt) {
  auto model = std::make_shared<FakeModel>();
  LLMAdapter adapter(model, "gemini");
  auto out = adapter.GenerateText(Context::background(), "Explain this.");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "reply to Explain this.");
  ASSERT_EQ(model->prompts.size(), 1u);
  const auto& p = model->prompts[0];
  EXPECT_EQ(p.Input, "Explain this.");
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0].Role, "user");
  EXPECT_EQ(p.Messages[0].Content, "Explain this.");
  EXPECT_EQ(p.SystemPrompt, "");
  EXPECT_TRUE(p.Tools.empty());
  // The adapter hands the context on as it is, adding neither a deadline nor a cancel of its own.
  EXPECT_TRUE(model->sawBackground);
  EXPECT_EQ(model->optionCount, 0u);

  // A sentinel can be recognised by identity, so the check below does not depend on the message
  // text.
  model->fail = Error::sentinel("provider failed");
  auto failed = adapter.GenerateText(Context::background(), "again");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(isError(failed.error(), model->fail)) << "the model's error comes back unchanged";

  // An adapter without a model can be built; the call then returns an error rather than using the
  // null pointer.
  LLMAdapter empty(nullptr, "x");
  EXPECT_FALSE(empty.GenerateText(Context::background(), "x").ok());
}

}  // namespace
}  // namespace orvane::inference
