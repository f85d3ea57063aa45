// The inference service against loopback peers of the three vendors: start-up from the
// environment, the exact request bodies, the attempt order, named models, chunking, one
// chain-of-thought through the mixture of agents, and the shared history.
#include "inference/inference_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inference/inference_service_adapter.h"
#include "inference_test_env.h"
#include "log_capture.h"
#include "platform/text/json.h"
#include "support/tokenizer_tables.h"

namespace orvane::inference {
namespace {

using orvane::testing::kFakeCerebrasKey;
using orvane::testing::kFakeDeepseekKey;
using orvane::testing::kFakeGeminiKey;
using orvane::testing::LogCapture;
using testing::InferenceTestEnv;
using testing::sentContent;
using testing::sentText;

// Runs the service against loopback peers and checks which vendor is asked, with what body, and
// what the caller gets back. A test first builds an InferenceTestEnv, since keys and peer
// addresses must be set before the service starts, then scripts the peers, starts a service, often
// through this helper, and reads the recorded requests. A peer left without an answer acts as a
// failing vendor. The delegator's history carries over from call to call within one service, so
// tests that count turns or requests depend on the order of their calls. With expectOk false the
// start error goes unchecked.
std::shared_ptr<InferenceService> started(bool expectOk = true) {
  auto s = NewInferenceService(nullptr);
  EXPECT_TRUE(s.ok());
  auto err = (*s)->Start();
  if (expectOk) {
    EXPECT_FALSE(err) << err.message();
  }
  return *s;
}

TEST(InferenceServiceStart, KeysDecideTheAttempts) {
  struct Case {
    // Bits of InferenceTestEnv::Keys; a vendor whose bit is clear has no key variable at all.
    unsigned keys;
    // Empty means that Start must succeed; otherwise it is the full error text.
    std::string error;
    std::vector<std::string> primary;
    std::vector<std::string> fallback;
  };
  // A start needs at least one primary and one fallback attempt. The last two rows fail for lack
  // of one kind, yet still expect the other kind's models to be listed, so the lists show what was
  // configured even when the service does not run.
  const std::vector<Case> cases = {
      {InferenceTestEnv::All, "", {"llama-4-scout-17b-16e-instruct"}, {"gemini-1.5-flash-latest", "deepseek-chat"}},
      {InferenceTestEnv::Cerebras | InferenceTestEnv::Gemini, "", {"llama-4-scout-17b-16e-instruct"},
       {"gemini-1.5-flash-latest"}},
      {InferenceTestEnv::Cerebras | InferenceTestEnv::Deepseek, "", {"llama-4-scout-17b-16e-instruct"}, {"deepseek-chat"}},
      {InferenceTestEnv::Cerebras,
       "inference service configuration error: no fallback LLM attempts were successfully initialized",
       {"llama-4-scout-17b-16e-instruct"},
       {}},
      {InferenceTestEnv::Gemini | InferenceTestEnv::Deepseek,
       "inference service configuration error: no primary LLM attempts were successfully initialized",
       {},
       {"gemini-1.5-flash-latest", "deepseek-chat"}},
  };
  for (const auto& c : cases) {
    // A new environment for each row, so that keys from the row before cannot leak into this one.
    InferenceTestEnv env(c.keys);
    auto service = *NewInferenceService(nullptr);
    auto err = service->Start();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(service->IsRunning(), c.error.empty());
    EXPECT_EQ(service->GetPrimaryModels(), c.primary);
    EXPECT_EQ(service->GetFallbackModels(), c.fallback);
    // A failed start must leave both ways of generating closed, and each has its own error text.
    if (!c.error.empty()) {
      auto r = service->GenerateText(Context::background(), "", "hi", "");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "inference service is not running or delegator not configured");
      EXPECT_EQ(service->GenerateTextWithCoT(Context::background(), "hi").error().message(), "service not running");
    } else {
      EXPECT_EQ(service->GetProxyModel(), "llama-4-scout-17b-16e-instruct");
      // The base model is the last fallback configured: deepseek-chat with all keys, but
      // gemini-1.5-flash-latest when only the Cerebras and Gemini keys are set.
      EXPECT_EQ(service->GetBaseModel(), c.fallback.back());
    }
  }
}

TEST(InferenceServiceStart, EmptyKeyCountsAsMissingAndNoKeyIsLogged) {
  InferenceTestEnv env;
  // Overrides the fake keys that the environment has just set, and so has to come before the
  // service is created and started.
  env.env.set("GEMINI_API_KEY", "");
  env.env.set("DEEPSEEK_API_KEY", "short-key");  // refused by the library's check
  LogCapture log;
  auto service = *NewInferenceService(nullptr);
  auto err = service->Start();
  auto text = log.text();
  // The Cerebras attempt is still configured, but both fallbacks drop out, one for an empty key
  // and one for a refused key, which leaves the fallback list empty.
  EXPECT_EQ(err.message(), "inference service configuration error: no fallback LLM attempts were successfully initialized");
  // A missing key is a warning and a skipped attempt, while a key that the library refuses is
  // logged as an error. Neither stops the configuration by itself.
  EXPECT_NE(text.find("[WARN] InferenceService: API Key from env var 'GEMINI_API_KEY' not found for model "
                      "'gemini-1.5-flash-latest'. Skipping this attempt."),
            std::string::npos);
  EXPECT_NE(text.find("[ERROR] InferenceService: Failed to create LLM instance for model 'deepseek-chat': invalid "
                      "configuration"),
            std::string::npos);
  EXPECT_EQ(text.find(kFakeCerebrasKey), std::string::npos);
  // The refused key must stay out of the log too, although its failure is reported there.
  EXPECT_EQ(text.find("short-key"), std::string::npos);
}

TEST(InferenceServiceStart, StartLinesAndRestart) {
  InferenceTestEnv env;
  auto service = *NewInferenceService(nullptr);
  {
    // The inner block ends this capture before the next one opens, so the lines of the first start
    // are checked apart from those of the second.
    LogCapture log;
    ASSERT_FALSE(service->Start());
    auto text = log.text();
    for (const char* line : {
             "InferenceService: Starting...",
             "InferenceService: Configuring LLM attempt: Provider=cerebras, Model=llama-4-scout-17b-16e-instruct, "
             "Primary=true",
             "InferenceService: Successfully configured LLM instance for model 'deepseek-chat'",
             "InferenceService: MOA instance created/recreated successfully (Primary: llama-4-scout-17b-16e-instruct, "
             "Fallback: deepseek-chat).",
             "InferenceService: DelegatorService created.",
             "InferenceService: Started successfully.",
         }) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    for (const char* key : {kFakeCerebrasKey, kFakeGeminiKey, kFakeDeepseekKey}) {
      EXPECT_EQ(text.find(key), std::string::npos);
    }
  }
  // Kept across the restart, to tell whether a start reuses or replaces the delegator and to read
  // the old history at the end.
  auto delegator = service->delegator();
  LogCapture again;
  // Starting a running service succeeds and changes nothing: the delegator, and with it the
  // history, stays the same.
  EXPECT_FALSE(service->Start());
  EXPECT_NE(again.text().find("InferenceService: Already started, skipping initialization"), std::string::npos);
  EXPECT_EQ(service->delegator(), delegator);

  env.peers.cerebras.answer("a");
  // Puts one prompt and one answer into the old delegator's history, which makes the two entries
  // counted at the end.
  ASSERT_TRUE(service->GenerateText(Context::background(), "", "remember me", "").ok());
  EXPECT_FALSE(service->Stop());
  EXPECT_FALSE(service->IsRunning());
  EXPECT_EQ(service->GenerateText(Context::background(), "", "x", "").error().message(),
            "inference service is not running or delegator not configured");
  // A start after a stop builds a new delegator, so a restart loses the shared conversation.
  ASSERT_FALSE(service->Start());
  EXPECT_NE(service->delegator(), delegator);
  EXPECT_TRUE(service->delegator()->memory()->GetHistory().empty());
  // The old delegator keeps its own history; the new one starts empty.
  ASSERT_EQ(delegator->memory()->GetHistory().size(), 2u);
}

// Stop may be called without a start before it: it reports success and writes no line.
TEST(InferenceServiceStart, StopOnANeverStartedServiceIsSilent) {
  InferenceTestEnv env;
  auto service = *NewInferenceService(nullptr);
  LogCapture log;
  EXPECT_FALSE(service->Stop());
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(service->GetName(), "InferenceService(Delegator+MOA)");
}

TEST(InferenceService, PrimaryRequestIsExactlyTheCerebrasBody) {
  InferenceTestEnv env;
  env.peers.cerebras.answer("Hello back");
  auto service = started();
  auto r = service->GenerateText(Context::background(), "", "Hello", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Hello back");
  // Held in a local because req below refers to an element of it.
  auto requests = env.peers.cerebras.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  // The whole body is compared as text, so the order of the fields and the number format count as
  // well. The prompt appears twice, once as the formatted list and once under "Messages:", just as
  // sentText builds it.
  EXPECT_EQ(req.body,
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"[user]: Hello\nMessages:\nuser: [user]: Hello\n"}],"max_tokens":4000,"temperature":0.7})");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kFakeCerebrasKey);
  EXPECT_EQ(req.header("User-Agent"), "Pellin/1.0 (via Tessel Provider)");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The first answer ends the walk through the attempts, so no fallback is contacted.
  EXPECT_EQ(env.peers.gemini.requestCount() + env.peers.deepseek.requestCount(), 0u);
}

TEST(InferenceService, FallbacksInOrderCerebrasGeminiDeepseek) {
  InferenceTestEnv env;
  env.peers.cerebras.fail(500);
  env.peers.gemini.fail(503);
  env.peers.deepseek.answer("from deepseek");
  auto service = started();
  // Opened after the start, so that the log holds the lines of this one generation and the order
  // check is not mixed up with configuration lines.
  LogCapture log;
  auto r = service->GenerateText(Context::background(), "", "Hi", "");
  auto text = log.text();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "from deepseek");
  EXPECT_EQ(env.peers.cerebras.requestCount(), 1u);
  auto gemini = env.peers.gemini.requests();
  ASSERT_EQ(gemini.size(), 1u);
  EXPECT_EQ(gemini[0].path, "/v1beta/models/gemini-1.5-flash-latest:generateContent");
  // Gemini takes its key in the query string, where the other two take a bearer header. A log line
  // that printed the address would therefore reveal it, which the key check at the end would
  // catch.
  EXPECT_EQ(gemini[0].query, std::string("key=") + kFakeGeminiKey);
  // Gemini's generationConfig is empty: unlike the other two bodies, it carries neither a token
  // limit nor a temperature.
  EXPECT_EQ(gemini[0].body,
            R"({"contents":[{"role":"user","parts":[{"text":"[user]: Hi\nMessages:\nuser: [user]: Hi\n"}]}],"generationConfig":{}})");
  EXPECT_EQ(gemini[0].header("User-Agent"), "Calder/1.0");
  auto deepseek = env.peers.deepseek.requests();
  ASSERT_EQ(deepseek.size(), 1u);
  EXPECT_EQ(deepseek[0].path, "/chat/completions");
  EXPECT_EQ(deepseek[0].body,
            R"({"model":"deepseek-chat","messages":[{"role":"user","content":"[user]: Hi\nMessages:\nuser: [user]: Hi\n"}],"max_tokens":8000,"temperature":0.7,"top_p":0.9})");
  EXPECT_EQ(deepseek[0].header("Authorization"), std::string("Bearer ") + kFakeDeepseekKey);
  EXPECT_EQ(deepseek[0].header("Accept"), "application/json");
  // The order of the tries, and no key in any line.
  auto c = text.find("Trying Primary Attempt 1/1 (Model: llama-4-scout-17b-16e-instruct)");
  // Fallbacks are numbered from 1 within their own list, so the second try overall is "Fallback
  // Attempt 1/2".
  auto g = text.find("Trying Fallback Attempt 1/2 (Model: gemini-1.5-flash-latest)");
  auto d = text.find("Trying Fallback Attempt 2/2 (Model: deepseek-chat)");
  // All three must be found before they are compared. npos is the largest size_t, so a missing
  // last line would otherwise pass as coming after the others.
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(g, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(c, g);
  EXPECT_LT(g, d);
  for (const char* key : {kFakeCerebrasKey, kFakeGeminiKey, kFakeDeepseekKey}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST(InferenceService, GeminiAnswersWhenCerebrasFails) {
  InferenceTestEnv env;
  // A rate-limit status moves on to the next attempt just as a server error does.
  env.peers.cerebras.fail(429);
  env.peers.gemini.answer("from gemini");
  auto service = started();
  auto r = service->GenerateText(Context::background(), "", "Hi", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "from gemini");
  EXPECT_EQ(env.peers.deepseek.requestCount(), 0u);
}

// A model name picks one attempt and switches fallback off. The request counts prove it: a wrong
// fallback would show up as a count on another peer, even where the result text happened to match.
TEST(InferenceService, NamedModelRunsOnlyItsOwnAttempt) {
  struct Case {
    std::string model;
    bool cerebrasAnswers;
    std::string result;  // answer, or error text
    // Requests expected at each peer, in the order in which the attempts run.
    size_t cerebras, gemini, deepseek;
  };
  const std::string allFailed =
      "Simple failed after all attempts, last error: LLM.Generate error: failed to generate after 1 attempts";
  // Names are matched with their case, so "Deepseek-Chat" is refused before any request goes out.
  // The texts "No models available" and "Service unavailable" are not taken as model names but run
  // the normal order: with Cerebras and Gemini failing, the first gives counts 1, 1, 1 and
  // DeepSeek's answer.
  const std::vector<Case> cases = {
      {"llama-4-scout-17b-16e-instruct", false, allFailed, 1, 0, 0},
      {"llama-4-scout-17b-16e-instruct", true, "from cerebras", 1, 0, 0},
      {"gemini-1.5-flash-latest", false, allFailed, 0, 1, 0},
      {"deepseek-chat", false, "from deepseek", 0, 0, 1},
      {"Deepseek-Chat", false, "delegator service (Simple): requested model 'Deepseek-Chat' not found in configured attempts",
       0, 0, 0},
      {"No models available", false, "from deepseek", 1, 1, 1},
      {"Service unavailable", true, "from cerebras", 1, 0, 0},
  };
  for (const auto& c : cases) {
    // New peers and a new service for each row, so the counts start at zero and the first history
    // entry is this row's prompt.
    InferenceTestEnv env;
    if (c.cerebrasAnswers) env.peers.cerebras.answer("from cerebras");
    // DeepSeek can answer in every row and Gemini in none, so a row that expects allFailed would
    // get "from deepseek" if the service fell back.
    env.peers.deepseek.answer("from deepseek");
    auto service = started();
    auto r = service->GenerateText(Context::background(), c.model, "Hi", "");
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result) << c.model;
    EXPECT_EQ(env.peers.cerebras.requestCount(), c.cerebras) << c.model;
    EXPECT_EQ(env.peers.gemini.requestCount(), c.gemini) << c.model;
    EXPECT_EQ(env.peers.deepseek.requestCount(), c.deepseek) << c.model;
    // The prompt stays in the history whatever happened.
    EXPECT_EQ(service->delegator()->memory()->GetHistory().front().Content, "Hi");
  }
}

TEST(InferenceService, OverLongPromptIsAnsweredInChunks) {
  // The chunk boundaries depend on token counts, so the test is skipped where the tokenizer tables
  // are not available.
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  InferenceTestEnv env;
  env.peers.cerebras.answerNumbered("chunk answer ");
  auto service = *NewInferenceService(nullptr);
  int pauses = 0;
  // Replaces the wait between chunks by a counter that returns at once. Five pauses of ten seconds
  // would otherwise add 50 seconds to the test. The empty Error lets the work go on.
  service->contextManager()->SetPauseFunction([&](const Context&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(10));
    ++pauses;
    return Error();
  });
  ASSERT_FALSE(service->Start());
  std::string prompt;
  // Five paragraphs of 900 tokens, about 4500 in all, split by blank lines. Each paragraph becomes
  // one chunk, hence the five requests below.
  for (int i = 0; i < 5; ++i) prompt += (i ? "\n\n" : "") + testing::tokens(900);
  auto r = service->GenerateText(Context::background(), "", prompt, "Summarise");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The answers are joined in chunk order with a ruled separator, and no further model call merges
  // them.
  EXPECT_EQ(*r,
            "chunk answer 1\n\n---\n\nchunk answer 2\n\n---\n\nchunk answer 3\n\n---\n\nchunk answer 4\n\n---\n\nchunk "
            "answer 5");
  EXPECT_EQ(env.peers.cerebras.requestCount(), 5u);
  // One pause for each chunk, the last one included, so there are as many pauses as requests.
  EXPECT_EQ(pauses, 5);
  for (const auto& req : env.peers.cerebras.requests()) {
    const std::string content = sentContent(req.body);
    // A result of 0 from rfind with start position 0 means that the content begins with this text.
    EXPECT_EQ(content.rfind("Process the following section of text:", 0), 0u);
    // The caller's instruction is not sent with the chunks; the section heading stands in its
    // place.
    EXPECT_EQ(content.find("Summarise"), std::string::npos);
  }
}

TEST(InferenceService, ChainOfThoughtMakesFiveModelCallsThroughTheMixture) {
  InferenceTestEnv env;
  // Numbered answers show which call produced which text, so the flow through the mixture can be
  // read from the later requests.
  env.peers.cerebras.answerNumbered("cerebras-");
  env.peers.deepseek.answerNumbered("deepseek-");
  auto service = started();
  auto r = service->GenerateTextWithCoT(Context::background(), "Why is the sky blue?");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The path is: the question gives cerebras-1, which DeepSeek turns into deepseek-1; the same
  // question gives cerebras-2, then deepseek-2; the last DeepSeek call merges both into
  // deepseek-3. That makes two Cerebras and three DeepSeek calls.
  EXPECT_EQ(*r, "deepseek-3");
  auto c = env.peers.cerebras.requests();
  auto d = env.peers.deepseek.requests();
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(env.peers.gemini.requestCount(), 0u);
  const std::string filled = "Think step-by-step to answer the following question:\nWhy is the sky blue?\n\nReasoning steps:";
  // The mixture's models start from empty settings: the options alone decide their bodies.
  EXPECT_EQ(c[0].body, R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":)" +
                           json::quote(sentText(filled)) + R"(}],"max_tokens":4000})");
  // The second round gets the same question as the first and nothing of the first round's answer.
  EXPECT_EQ(sentContent(c[1].body), sentText(filled));
  EXPECT_EQ(sentContent(d[0].body), sentText("cerebras-1\n---\n"));
  EXPECT_EQ(sentContent(d[1].body), sentText("cerebras-2\n---\n"));
  // The merging prompt holds both DeepSeek answers in order; the Cerebras texts have served their
  // purpose and do not appear.
  EXPECT_EQ(sentContent(d[2].body),
            sentText("Synthesise these responses into a single, high-quality response:\n\n"
                     "deepseek-1\n---\n\n---\ndeepseek-2\n---\n\n---\n"));
  auto history = service->delegator()->memory()->GetHistory();
  // The history records the caller's bare question and the final answer, neither the filled
  // template nor the four texts in between.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Content, "Why is the sky blue?");
  EXPECT_EQ(history[1].Content, "deepseek-3");
}

TEST(InferenceService, ChainOfThoughtFallsBackWhenTheMixtureFails) {
  InferenceTestEnv env;
  // Cerebras gets no answer, so the mixture breaks at its first call and DeepSeek, its second
  // step, is not reached.
  env.peers.gemini.answer("gemini steps");
  auto service = started();
  auto r = service->GenerateTextWithCoT(Context::background(), "Why?");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "gemini steps");
  // The mixture's first call failed; then the attempt loop: Cerebras, then Gemini.
  EXPECT_EQ(env.peers.cerebras.requestCount(), 2u);
  // Gemini comes before DeepSeek in the fallback order and answers, so DeepSeek is left out of the
  // attempt loop as well.
  EXPECT_EQ(env.peers.deepseek.requestCount(), 0u);
  auto gemini = env.peers.gemini.requests();
  ASSERT_EQ(gemini.size(), 1u);
  auto body = json::parse(gemini[0].body);
  ASSERT_TRUE(body.ok());
  // On the fallback path the filled template passes through the message formatting and gains the
  // "[user]: " prefix, which it lacks when the mixture sends it.
  EXPECT_EQ((*body)["contents"][0]["parts"][0]["text"].get<std::string>(),
            sentText("[user]: Think step-by-step to answer the following question:\nWhy?\n\nReasoning steps:"));
}

TEST(InferenceService, HistoryIsSharedAcrossCallers) {
  InferenceTestEnv env;
  env.peers.cerebras.answerNumbered("A");
  auto service = started();
  InferenceServiceAdapter adapter(service);
  ASSERT_TRUE(service->GenerateText(Context::background(), "", "first question", "").ok());
  ASSERT_TRUE(adapter.GenerateText(Context::background(), "second question", "").ok());
  // A call from another thread must see the same history, so the history cannot be kept per
  // thread. The join makes the third request complete before the requests are read.
  std::thread other([&] { EXPECT_TRUE(service->GenerateText(Context::background(), "", "third question", "").ok()); });
  other.join();
  auto requests = env.peers.cerebras.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Each request repeats all earlier turns: the adapter's call already carries the question and
  // answer of the direct call before it.
  EXPECT_EQ(sentContent(requests[1].body),
            sentText("[user]: first question\n[assistant]: A1\n[user]: second question"));
  EXPECT_EQ(sentContent(requests[2].body), sentText("[user]: first question\n[assistant]: A1\n[user]: second "
                                                    "question\n[assistant]: A2\n[user]: third question"));
  // Clearing empties the history for all callers that share it, and needs a running service.
  EXPECT_FALSE(service->ClearConversationHistory());
  EXPECT_TRUE(service->delegator()->memory()->GetHistory().empty());
}

TEST(InferenceService, DirectOperations) {
  // Gemini has no key here, so the lookups below can show how a known but unconfigured vendor is
  // refused.
  InferenceTestEnv env(InferenceTestEnv::Cerebras | InferenceTestEnv::Deepseek);
  env.peers.cerebras.answer("direct");
  auto service = started();
  auto direct = service->GenerateTextWithProvider(Context::background(), "cerebras", "Hi");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "direct");
  // The direct call sends the prompt without the "[user]: " prefix and leaves the shared history
  // untouched.
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body), sentText("Hi"));
  EXPECT_TRUE(service->delegator()->memory()->GetHistory().empty());
  EXPECT_EQ(service->GenerateTextWithProvider(Context::background(), "gemini", "Hi").error().message(),
            "provider 'gemini' not found or not configured");
  // Provider names are matched with their case, as model names are.
  EXPECT_EQ(service->GenerateTextWithProvider(Context::background(), "Cerebras", "Hi").error().message(),
            "provider 'Cerebras' not found or not configured");
  EXPECT_EQ(service->GenerateTextWithContextManager(Context::background(), "x", "", "gemini").error().message(),
            "LLM provider 'gemini' not found or configured");
  // This model is configured, but as a fallback. Each setter searches only its own list, so being
  // configured in the other role is not enough.
  EXPECT_EQ(service->SetMOAPrimaryModel("deepseek-chat").message(),
            "model 'deepseek-chat' not found in the configured primary attempts");
  EXPECT_EQ(service->SetMOAFallbackModel("gemini-1.5-flash-latest").message(),
            "model 'gemini-1.5-flash-latest' not found in the configured fallback attempts");
  EXPECT_FALSE(service->SetMOAFallbackModel("deepseek-chat"));
  EXPECT_EQ(service->GetBaseModel(), "deepseek-chat");
}

TEST(InferenceService, MixtureWithoutInstructionGetsThePromptAlone) {
  InferenceTestEnv env;
  env.peers.cerebras.answer("c");
  env.peers.deepseek.answer("d");
  auto service = started();
  // The empty instruction adds no "Instructions:" block, and no "[user]: " prefix appears, since
  // the mixture does not format the prompt as a conversation.
  ASSERT_TRUE(service->GenerateTextWithMOA(Context::background(), "plain prompt", "").ok());
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body), sentText("plain prompt"));
  ASSERT_TRUE(service->GenerateTextWithMOA(Context::background(), "p", "do it").ok());
  // Index 2 is the first request of this second call, because the first call already made two
  // requests to Cerebras, at 0 and 1.
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(2).body), sentText("Instructions:\ndo it\n\n---\n\np"));
  EXPECT_TRUE(service->delegator()->memory()->GetHistory().empty());

  // Cerebras still answers, so the failure arises in the mixture's second step. This direct
  // operation then returns the error instead of trying the fallback attempts.
  env.peers.deepseek.fail(500);
  auto failed = service->GenerateTextWithMOA(Context::background(), "p", "");
  ASSERT_FALSE(failed.ok());
  // Only the start of the message is fixed; what follows depends on the error underneath.
  EXPECT_EQ(failed.error().message().rfind("MOA generation failed: error processing layer: ", 0), 0u)
      << failed.error().message();
}

// The service is created but not started. The wording differs between operations, so code that
// compares these texts must use the one that belongs to the method it calls.
TEST(InferenceService, NotRunningErrors) {
  InferenceTestEnv env;
  auto service = *NewInferenceService(nullptr);
  EXPECT_EQ(service->GenerateTextWithReflection(Context::background(), "x").error().message(), "service not running");
  EXPECT_EQ(service->GenerateStructuredOutput(Context::background(), "x", "{}").error().message(), "service not running");
  EXPECT_EQ(service->GenerateTextWithProvider(Context::background(), "cerebras", "x").error().message(), "inference service is not running");
  EXPECT_EQ(service->GenerateTextWithMOA(Context::background(), "x", "").error().message(), "inference service is not running");
  EXPECT_EQ(service->GenerateTextWithContextManager(Context::background(), "x", "", "cerebras").error().message(),
            "service not running or context manager not configured");
  EXPECT_EQ(service->SetMOAPrimaryModel("x").message(), "service is not running");
  EXPECT_EQ(service->ClearConversationHistory().message(),
            "inference service is not running or delegator not configured");
}

// Callers that name a conversation of their own each have their own window of the history
// rules; callers that name none share one, as before. The model peer records every prompt:
// none carries another conversation's text.
TEST(InferenceService, ConversationsOfTheirOwnNeverMeetAtTheModel) {
  InferenceTestEnv env;
  env.peers.cerebras.answerNumbered("answer-");
  auto service = started();
  // The conversation travels in the context, so using the same context again continues the same
  // history.
  const Context alpha = withConversation(Context::background(), NewConversationHistory());
  const Context bravo = withConversation(Context::background(), NewConversationHistory());
  // This context names no conversation, so its turns go to the delegator's own history.
  const Context shared = Context::background();
  struct Turn {
    // Points at one of the three contexts above, so later turns of a caller run with the very same
    // context.
    const Context* ctx;
    std::string prompt;
    std::vector<std::string> seen, unseen;  // in the request that the turn sends
  };
  // The turns are interleaved so that each second turn comes after the other callers have spoken.
  // Answers are numbered across all callers: "alpha again" is the fourth request and must carry
  // answer-1, alpha's own, but neither answer-2 from bravo nor answer-3 from the shared history.
  const Turn turns[] = {
      {&alpha, "alpha asks about the red door", {"alpha asks about the red door"}, {}},
      {&bravo, "bravo asks about the blue key", {"bravo asks about the blue key"}, {"red door", "answer-1"}},
      {&shared, "anyone asks about the green lamp", {"green lamp"}, {"red door", "blue key", "answer-1", "answer-2"}},
      {&alpha, "alpha again", {"red door", "answer-1", "alpha again"}, {"blue key", "green lamp", "answer-2", "answer-3"}},
      {&bravo, "bravo again", {"blue key", "answer-2", "bravo again"}, {"red door", "green lamp", "answer-1", "answer-3", "answer-4"}},
      {&shared, "anyone again", {"green lamp", "answer-3", "anyone again"}, {"red door", "blue key", "alpha again", "answer-4", "answer-5"}},
  };
  for (size_t i = 0; i < std::size(turns); ++i) {
    const auto& t = turns[i];
    auto r = service->GenerateText(*t.ctx, "", t.prompt, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "answer-" + std::to_string(i + 1));
    auto requests = env.peers.cerebras.requests();
    // One request for each turn, so requests[i] is the one that this turn sent.
    ASSERT_EQ(requests.size(), i + 1);
    const std::string& body = requests[i].body;
    for (const auto& text : t.seen) EXPECT_NE(body.find(text), std::string::npos) << t.prompt << ": " << text;
    // The marker phrases occur in one caller's prompts each. With just six answers, "answer-1"
    // cannot match by accident inside a longer number such as "answer-10".
    for (const auto& text : t.unseen) EXPECT_EQ(body.find(text), std::string::npos) << t.prompt << ": " << text;
  }
  // Each conversation kept its own turns; the shared history only the unnamed callers'.
  EXPECT_EQ(conversationOf(alpha)->GetHistory().size(), 4u);
  EXPECT_EQ(conversationOf(bravo)->GetHistory().size(), 4u);
  const auto sharedHistory = service->delegator()->memory()->GetHistory();
  ASSERT_EQ(sharedHistory.size(), 4u);
  EXPECT_EQ(sharedHistory[0].Content, "anyone asks about the green lamp");
  // The last entry is the answer to the sixth turn, which shows that the history is kept in the
  // order of the calls.
  EXPECT_EQ(sharedHistory[3].Content, "answer-6");
  EXPECT_EQ(conversationOf(shared), nullptr);
}

}  // namespace
}  // namespace orvane::inference
