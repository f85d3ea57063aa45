// The delegator against loopback model peers: attempt order, requested models, the final
// errors, what enters the shared history, the reasoning modes without a mixture of agents,
// and the history's limit.
#include "inference/delegator_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/token_estimation.h"
#include "inference_test_env.h"
#include "log_capture.h"
#include "platform/text/json.h"
#include "support/tokenizer_tables.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;
using testing::InferenceTestEnv;
using testing::sentContent;
using testing::sentText;

std::vector<std::pair<std::string, std::string>> roles(const std::vector<MemoryMessage>& history) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : history) out.emplace_back(m.Role, m.Content);
  return out;
}

class DelegatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<DelegatorService> make(std::shared_ptr<ContextManager> manager = nullptr, int threshold = 4000) {
    return NewDelegatorService({testing::cerebrasAttempt()}, {testing::geminiAttempt(), testing::deepseekAttempt()},
                               threshold, "llama-4-scout-17b-16e-instruct", nullptr, std::move(manager));
  }
  InferenceTestEnv env;
};

TEST_F(DelegatorTest, EmptyAttemptListGivesNoDelegator) {
  LogCapture log;
  auto d = NewDelegatorService({testing::cerebrasAttempt()}, {}, 4000, "m", nullptr, nullptr);
  EXPECT_EQ(d, nullptr);
  auto text = log.text();
  EXPECT_NE(text.find("CRITICAL: NewDelegatorService called with empty primary or fallback attempts"), std::string::npos);
  EXPECT_EQ(text.find("[WARN] NewDelegatorService"), std::string::npos);
}

TEST_F(DelegatorTest, ConstructionWarnsAboutMissingParts) {
  LogCapture log;
  auto d = make();
  auto text = log.text();
  ASSERT_NE(d, nullptr);
  EXPECT_NE(text.find("[WARN] NewDelegatorService: MOA instance is nil. MOA features will be disabled."),
            std::string::npos);
  EXPECT_NE(text.find("[WARN] NewDelegatorService: ContextManager instance is nil. Chunking fallback will be disabled."),
            std::string::npos);
}

TEST_F(DelegatorTest, EverythingFailsWithTheLastAttemptsError) {
  auto d = make();
  auto r = d->GenerateSimple(Context::background(), "", "question", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Simple failed after all attempts, last error: LLM.Generate error: failed to generate after 1 attempts");
  EXPECT_EQ(env.peers.cerebras.requestCount(), 1u);
  EXPECT_EQ(env.peers.gemini.requestCount(), 1u);
  EXPECT_EQ(env.peers.deepseek.requestCount(), 1u);
  EXPECT_EQ(roles(d->memory()->GetHistory()), (std::vector<std::pair<std::string, std::string>>{{"user", "question"}}));
}

TEST_F(DelegatorTest, InstructionFramesTheRequestAndStaysOutOfTheHistory) {
  env.peers.cerebras.answer("ok");
  auto d = make();
  auto r = d->GenerateSimple(Context::background(), "", "question", "Be brief");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string text = "Instructions:\nBe brief\n\n---\n\n[user]: question";
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body), sentText(text));
  EXPECT_EQ(roles(d->memory()->GetHistory()),
            (std::vector<std::pair<std::string, std::string>>{{"user", "question"}, {"assistant", "ok"}}));
}

TEST_F(DelegatorTest, AttemptLoopLogLines) {
  env.peers.gemini.answer("from gemini");
  auto d = make();
  LogCapture log;
  auto r = d->GenerateSimple(Context::background(), "", "q", "");
  auto lines = log.text();
  ASSERT_TRUE(r.ok());
  for (const char* expected : {
           "DelegatorService (Simple): Trying Primary Attempt 1/1 (Model: llama-4-scout-17b-16e-instruct)",
           "DelegatorService (Simple): Attempt with Primary Attempt 1/1 (Model: llama-4-scout-17b-16e-instruct) failed: "
           "LLM.Generate error: failed to generate after 1 attempts",
           "DelegatorService (Simple): Error is retryable. Continuing to next attempt...",
           "DelegatorService: Evaluating error for fallback: LLM.Generate error: failed to generate after 1 attempts",
           "DelegatorService: Decision: Allowing Fallback (Default Error)",
           "DelegatorService (Simple): Primary attempts failed with fallback-allowed error: LLM.Generate error: failed "
           "to generate after 1 attempts. Switching to fallback attempts.",
           "DelegatorService (Simple): Trying Fallback Attempt 1/2 (Model: gemini-1.5-flash-latest)",
           "DelegatorService (Simple): Generation successful with Fallback Attempt 1/2 (Model: gemini-1.5-flash-latest).",
       }) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(lines.find("Fallback Attempt 2/2"), std::string::npos);
  EXPECT_EQ(env.peers.deepseek.requestCount(), 0u);
}

TEST_F(DelegatorTest, FallbackDecisionTexts) {
  auto d = make();
  struct Case {
    std::string error;
    std::string decision;
  };
  for (const auto& c : std::vector<Case>{{"context_length_exceeded", "Context Length Exceeded"},
                                         {"over the token limit", "Context Length Exceeded"},
                                         {"API error: status code 502", "Transient Error"},
                                         {"dial tcp: connection refused", "Transient Error"},
                                         {"Token Limit", "Default Error"}}) {
    LogCapture log;
    EXPECT_TRUE(d->shouldFallbackOnError(Error(c.error)));
    EXPECT_NE(log.text().find("DelegatorService: Decision: Allowing Fallback (" + c.decision + ")"), std::string::npos)
        << c.error;
  }
  LogCapture quiet;
  EXPECT_FALSE(d->shouldFallbackOnError(Error()));
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(DelegatorTest, EmptyMessageListIsRefused) {
  auto d = make();
  auto r = d->executeGenerationWithRetry(Context::background(), "", {}, "", "Label");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "delegator service (Label): cannot generate with empty messages");
}

TEST_F(DelegatorTest, OverLongRequestIsChunkedOverTheFirstPrimaryModel) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  env.peers.cerebras.answerNumbered("part-");
  auto manager = NewContextManager(ChunkByTokenCount, {WithProcessingMode(SequentialProcessing)});
  std::vector<std::chrono::nanoseconds> pauses;
  manager->SetPauseFunction([&](const Context&, std::chrono::nanoseconds d) {
    pauses.push_back(d);
    return Error();
  });
  auto d = make(manager);
  std::string prompt;
  for (int i = 0; i < 6; ++i) prompt += (i ? "\n\n" : "") + testing::tokens(800);
  ASSERT_GT(estimateTokens(prompt, "llama-4-scout-17b-16e-instruct"), 4000);

  // A model name that no attempt has: chunking answers before the name is looked up.
  auto r = d->GenerateSimple(Context::background(), "no-such-model", prompt, "caller's instruction");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "part-1\n\n---\n\npart-2\n\n---\n\npart-3\n\n---\n\npart-4\n\n---\n\npart-5\n\n---\n\npart-6");
  auto requests = env.peers.cerebras.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(env.peers.gemini.requestCount() + env.peers.deepseek.requestCount(), 0u);
  const std::string first = sentContent(requests[0].body);
  EXPECT_EQ(first.rfind("Process the following section of text:\n\n---\nCurrent Section:\n[user]: hello hello", 0), 0u)
      << first.substr(0, 200);
  EXPECT_EQ(first.find("caller's instruction"), std::string::npos);
  EXPECT_NE(sentContent(requests[1].body).find("Context from previous section:\npart-1\n\n---\nCurrent Section:\n"),
            std::string::npos);
  EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(6, std::chrono::seconds(10)));
  auto history = d->memory()->GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Role, "assistant");
  EXPECT_EQ(history[1].Content, *r);
}

TEST_F(DelegatorTest, FailedChunkingFallsBackToTheAttempts) {
  env.peers.deepseek.answer("whole answer");
  auto manager = NewContextManager(ChunkByTokenCount, {WithProcessingMode(SequentialProcessing)});
  manager->SetPauseFunction([](const Context&, std::chrono::nanoseconds) { return Error(); });
  auto d = make(manager);
  auto r = d->GenerateSimple(Context::background(), "", testing::tokens(4100), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "whole answer");
  // The first chunk failed on Cerebras; then each attempt got the full request once.
  EXPECT_EQ(env.peers.cerebras.requestCount(), 2u);
  EXPECT_EQ(env.peers.gemini.requestCount(), 1u);
  EXPECT_EQ(env.peers.deepseek.requestCount(), 1u);
}

TEST_F(DelegatorTest, ReflectionWithoutMixtureRunsTheAttemptsTwice) {
  env.peers.cerebras.answerNumbered("answer-");
  auto d = make();
  auto r = d->GenerateWithReflection(Context::background(), "What is 2+2?");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "answer-2");
  const std::string review = reflectionPrompt("What is 2+2?", "answer-1");
  EXPECT_EQ(roles(d->memory()->GetHistory()), (std::vector<std::pair<std::string, std::string>>{
                                                  {"user", "What is 2+2?"},
                                                  {"assistant", "answer-1"},
                                                  {"user", review},
                                                  {"assistant", "answer-2"}}));
  auto requests = env.peers.cerebras.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sentContent(requests[1].body),
            sentText("[user]: What is 2+2?\n[assistant]: answer-1\n[user]: " + review));
  EXPECT_EQ(review,
            "Original prompt: What is 2+2?\n\nInitial response: answer-1\n\nPlease review the initial response for "
            "accuracy, completeness, and clarity. Provide a revised and improved response based on your review.");
}

TEST_F(DelegatorTest, ReflectionFailureWrapsTheAttemptLoopsError) {
  auto d = make();
  auto r = d->GenerateWithReflection(Context::background(), "q");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "reflection initial generation failed: Reflection-Initial failed after all attempts, last error: "
            "LLM.Generate error: failed to generate after 1 attempts");
}

TEST_F(DelegatorTest, OverLongNewMessageFitsNoWindow) {
  auto d = make(nullptr, 50);
  auto r = d->GenerateStructuredOutput(Context::background(), testing::tokens(60), "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "structured output generation: No messages fit context window");
  auto reflection = d->GenerateWithReflection(Context::background(), testing::tokens(60));
  ASSERT_FALSE(reflection.ok());
  EXPECT_EQ(reflection.error().message(), "reflection initial generation: No messages fit context window");
  EXPECT_EQ(env.peers.cerebras.requestCount() + env.peers.gemini.requestCount() + env.peers.deepseek.requestCount(), 0u);
  EXPECT_EQ(d->memory()->GetHistory().size(), 2u);  // both user messages stay
}

TEST_F(DelegatorTest, StructuredOutputReturnsTheAnswerUnchecked) {
  env.peers.cerebras.answer("not json at all");
  auto d = make();
  auto r = d->GenerateStructuredOutput(Context::background(), "Paris is in France.", R"({"type":"object"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "not json at all");
  const std::string filled =
      "Analyze the following content:\n\n---\nParis is in France.\n---\n\nPlease extract the relevant information and "
      "respond ONLY with a valid JSON object strictly adhering to the following JSON schema:\n```json\n"
      R"({"type":"object"})"
      "\n```";
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body), sentText("[user]: " + filled));
}

TEST_F(DelegatorTest, ChainOfThoughtWithoutMixtureSendsOnlyTheTemplate) {
  env.peers.cerebras.answer("earlier");
  auto d = make();
  ASSERT_TRUE(d->GenerateSimple(Context::background(), "", "older question", "").ok());
  env.peers.cerebras.answer("steps");
  LogCapture log;
  auto r = d->GenerateWithCoT(Context::background(), "Why?");
  auto text = log.text();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "steps");
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(1).body),
            sentText("[user]: Think step-by-step to answer the following question:\nWhy?\n\nReasoning steps:"));
  EXPECT_NE(text.find("DelegatorService (CoT-Fallback): Trying Primary Attempt 1/1"), std::string::npos);
  auto history = roles(d->memory()->GetHistory());
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[2], (std::pair<std::string, std::string>{"user", "Why?"}));
  EXPECT_EQ(history[3], (std::pair<std::string, std::string>{"assistant", "steps"}));
}

TEST_F(DelegatorTest, UpdateMOAWithNothing) {
  auto d = make();
  LogCapture log;
  d->UpdateMOA(nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] DelegatorService.UpdateMOA: Received nil MOA instance.");
  EXPECT_EQ(lines[1], "DelegatorService: Internal MOA instance updated.");
  EXPECT_EQ(d->currentMOA(), nullptr);
}

TEST_F(DelegatorTest, HistoryKeepsTheNewestThousandMessages) {
  auto d = make();
  {
    LogCapture quiet;
    for (int i = 0; i < 1005; ++i) {
      MemoryMessage m;
      m.Role = i % 2 ? "assistant" : "user";
      m.Content = "m" + std::to_string(i);
      d->memory()->AddMessage(m);
    }
  }
  auto history = d->memory()->GetHistory();
  ASSERT_EQ(history.size(), kMaxHistoryMessages);
  EXPECT_EQ(history.front().Content, "m5");
  EXPECT_EQ(history.back().Content, "m1004");

  env.peers.cerebras.answer("still answering");
  LogCapture quiet;
  auto r = d->GenerateSimple(Context::background(), "", "newest", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  history = d->memory()->GetHistory();
  ASSERT_EQ(history.size(), kMaxHistoryMessages);
  EXPECT_EQ(history.front().Content, "m7");
  EXPECT_EQ(history[history.size() - 2].Content, "newest");
  EXPECT_EQ(history.back().Content, "still answering");
}

}  // namespace
}  // namespace orvane::inference
