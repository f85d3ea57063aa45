// Token-limited conversation memory: the budget rule, counting, and the model wrapper in
// both of its modes against a loopback model.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/llm/memory.h"
#include "tessel/tessel.h"
#include "support/tokenizer_tables.h"

namespace orvane::tessel::testing {
namespace {

using llm::LLMWithMemory;
using llm::Memory;
using types::MemoryMessage;

std::shared_ptr<Memory> memory(int budget, std::shared_ptr<RecordingLogger> log = nullptr) {
  auto m = llm::NewMemory(budget, "gpt-4", log ? log : std::make_shared<RecordingLogger>());
  EXPECT_TRUE(m.ok()) << m.error().message();
  return *m;
}

MemoryMessage counted(const std::string& content, int tokens) { return MemoryMessage{"user", content, tokens, "", {}}; }

TEST(Memory, BudgetTable) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  struct Case {
    const char* name;
    int budget;
    std::vector<int> tokens;           // added in order, contents "m0", "m1", ...
    std::vector<std::string> kept;     // oldest first
    int total;
  };
  for (const auto& c : std::vector<Case>{
           {"oldest dropped", 10, {4, 4, 4}, {"m1", "m2"}, 8},
           {"fits exactly", 12, {4, 4, 4}, {"m0", "m1", "m2"}, 12},
           {"budget zero keeps the newest", 0, {3, 1, 2}, {"m2"}, 2},
           {"newest over budget stays alone", 5, {2, 2, 9}, {"m2"}, 9},
           {"several dropped at once", 10, {3, 3, 3, 8}, {"m3"}, 8},
           {"dropping stops once it fits", 7, {2, 3, 4}, {"m1", "m2"}, 7},
       }) {
    auto mem = memory(c.budget);
    for (size_t i = 0; i < c.tokens.size(); ++i) mem->AddStructured(counted("m" + std::to_string(i), c.tokens[i]));
    std::vector<std::string> kept;
    for (const auto& m : mem->GetMessages()) kept.push_back(m.Content);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(mem->totalTokens(), c.total) << c.name;
  }
}

TEST(Memory, CountsWithTheModelsEncoding) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto log = std::make_shared<RecordingLogger>();
  auto mem = memory(100, log);
  mem->Add("user", "hello world");
  mem->AddStructured(MemoryMessage{"assistant", "whatever it says", 7, "ephemeral", {}});
  mem->AddStructured(MemoryMessage{"assistant", "", 0, "", {}});
  mem->AddStructured(MemoryMessage{"user", "hello world", 0, "", {{"k", 1}}});
  auto msgs = mem->GetMessages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Tokens, 2);
  EXPECT_EQ(msgs[1].Tokens, 7);
  EXPECT_EQ(msgs[1].CacheControl, "ephemeral");
  EXPECT_EQ(msgs[2].Tokens, 0);
  EXPECT_EQ(msgs[3].Tokens, 2);
  EXPECT_EQ(msgs[3].Metadata.at("k"), types::Value(1));
  EXPECT_EQ(mem->totalTokens(), 11);
  EXPECT_EQ(log->matching("DEBUG: Added message [role user tokens 2 total_tokens 2]").size(), 1u);
  EXPECT_EQ(log->matching("DEBUG: Added structured message [role assistant tokens 7 cache_control ephemeral total_tokens 9]").size(),
            1u);

  // Special-token markers count as ordinary text.
  mem->Clear();
  mem->Add("user", "<|endoftext|>");
  EXPECT_GT(mem->GetMessages()[0].Tokens, 1);
}

TEST(Memory, PromptTextAndClear) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto log = std::make_shared<RecordingLogger>();
  auto mem = memory(100, log);
  EXPECT_EQ(mem->GetPrompt(), "");
  mem->Add("user", "hi");
  mem->Add("assistant", "hello");
  EXPECT_EQ(mem->GetPrompt(), "user: hi\nassistant: hello\n");
  auto copy = mem->GetMessages();
  copy.clear();
  EXPECT_EQ(mem->GetMessages().size(), 2u);
  mem->Clear();
  EXPECT_TRUE(mem->GetMessages().empty());
  EXPECT_EQ(mem->totalTokens(), 0);
  EXPECT_EQ(log->matching("DEBUG: Cleared memory").size(), 1u);
}

TEST(Memory, UnknownModelFallsBackAfterOneWarning) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto log = std::make_shared<RecordingLogger>();
  auto mem = llm::NewMemory(50, "llama-4-scout-17b-16e-instruct", log);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(log->matching("WARN: Failed to get encoding for model, defaulting to gpt-4o [model llama-4-scout").size(), 1u);
  (*mem)->Add("user", "hello world");
  EXPECT_EQ((*mem)->totalTokens(), 2);
}

TEST(Memory, NoTablesMeansNoMemory) {
  bpe::Tokenizer bare([](std::string_view) { return std::optional<std::string_view>(); });
  auto mem = llm::NewMemory(50, "gpt-4", std::make_shared<RecordingLogger>(), bare);
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error().message().rfind("failed to get default encoding: ", 0), 0u) << mem.error().message();
}

// A Groq model on a loopback peer that answers "reply N" to the N-th request.
struct MemoryLoopback : ::testing::Test {
  CleanLibraryEnv env;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  int served = 0;
  LoopbackServer server;
  void SetUp() override {
    env.set("LLM_GROQ_ENDPOINT", server.url() + "/openai/v1/chat/completions");
    server.setHandler([this](const RecordedRequest&, Reply& reply) {
      ++served;
      reply.send(200, {}, R"({"choices":[{"message":{"content":"reply )" + std::to_string(served) + R"("}}]})");
    });
  }
  std::shared_ptr<LLMWithMemory> wrapped(int budget = 1000) {
    auto inner = coreModel("groq", "gpt-4", log);
    auto w = llm::NewLLMWithMemory(inner, budget, "gpt-4");
    EXPECT_TRUE(w.ok());
    return std::dynamic_pointer_cast<LLMWithMemory>(*w);
  }
  json::Json lastBody() { return *json::parse(server.requests().back().body); }
};

TEST_F(MemoryLoopback, StructuredModeSendsTheMessageList) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = wrapped();
  llm::Prompt first = llm::NewPrompt("Q1");
  first.Context = "left behind";
  auto a1 = m->Generate(Context::background(), first);
  ASSERT_TRUE(a1.ok()) << a1.error().message();
  EXPECT_EQ(*a1, "reply 1");
  auto a2 = m->Generate(Context::background(), llm::NewPrompt("Q2", {llm::WithSystemPrompt("Be brief")}));
  ASSERT_TRUE(a2.ok());
  auto body = lastBody();
  EXPECT_EQ(body["messages"], json::Json::array({{{"content", "Be brief"}, {"role", "system"}},
                                                 {{"content", "Q1"}, {"role", "user"}},
                                                 {{"content", "reply 1"}, {"role", "assistant"}},
                                                 {{"content", "Q2"}, {"role", "user"}}}));
  EXPECT_FALSE(body.contains("structured_messages"));
  EXPECT_EQ(log->matching("DEBUG: Using structured messages API [message_count 3]").size(), 1u);
  ASSERT_EQ(m->GetMemory().size(), 4u);
  EXPECT_EQ(m->GetMemory()[3].Content, "reply 2");

  // After the call the option stays, without a value.
  auto plain = m->inner()->Generate(Context::background(), m->inner()->NewPrompt("direct"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(log->matching("WARN: Invalid structured_messages format").size(), 1u);
}

TEST_F(MemoryLoopback, TextModeSendsTheTranscript) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = wrapped();
  m->SetUseStructuredMessages(false);
  ASSERT_TRUE(m->Generate(Context::background(), llm::NewPrompt("Q1")).ok());
  ASSERT_TRUE(m->Generate(Context::background(), llm::NewPrompt("Q2")).ok());
  EXPECT_EQ(lastBody()["messages"],
            json::Json::array({{{"content", "user: Q1\nassistant: reply 1\nuser: Q2\n"}, {"role", "user"}}}));

  auto schema = m->GenerateWithSchema(Context::background(), llm::NewPrompt("Q3"), types::Value(types::ValueMap{{"type", "string"}}));
  EXPECT_FALSE(schema.ok());  // "reply 3" is no JSON text
  EXPECT_NE(lastBody()["messages"][0]["content"].get<std::string>().find("assistant: reply 2\nuser: Q3\n"),
            std::string::npos);
  EXPECT_EQ(m->GetMemory().back().Content, "Q3");  // no reply recorded
}

TEST_F(MemoryLoopback, FailedGenerationKeepsTheQuestionOnly) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  server.setHandler(LoopbackServer::fixed(500, "down"));
  auto m = wrapped();
  auto out = m->Generate(Context::background(), llm::NewPrompt("Q1"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "failed to generate after 1 attempts");
  ASSERT_EQ(m->GetMemory().size(), 1u);
  EXPECT_EQ(m->GetMemory()[0].Role, "user");
}

TEST_F(MemoryLoopback, BudgetAppliesAcrossTurns) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto m = wrapped(3);
  ASSERT_TRUE(m->Generate(Context::background(), llm::NewPrompt("hello world")).ok());  // 2 + "reply 1" (3)
  auto msgs = m->GetMemory();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Content, "reply 1");
  m->AddStructuredMessage("user", "hello world", "ephemeral");
  EXPECT_EQ(m->GetMemory().size(), 1u);
  EXPECT_EQ(m->GetMemory()[0].CacheControl, "ephemeral");
  m->ClearMemory();
  EXPECT_TRUE(m->GetMemory().empty());
}

TEST_F(MemoryLoopback, FacadeWrapsTheModelWhenAskedTo) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto model = tessel::NewLLM({config::SetProvider("groq"), config::SetAPIKey("gsk-long-enough-key-0123456789"),
                               config::SetModel("gpt-4"), [](config::Config& c) {
                                 c.MemoryOption = config::MemoryOption{100};
                                 c.MaxRetries = 0;
                               }});
  ASSERT_TRUE(model.ok()) << model.error().message();
  auto* facade = dynamic_cast<tessel::FacadeLLM*>(model->get());
  ASSERT_NE(facade, nullptr);
  auto* wrapper = dynamic_cast<LLMWithMemory*>(facade->inner().get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_TRUE((*model)->Generate(Context::background(), llm::NewPrompt("Q1")).ok());
  EXPECT_EQ(wrapper->GetMemory().size(), 2u);
}

}  // namespace
}  // namespace orvane::tessel::testing
