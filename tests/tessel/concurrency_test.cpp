// One model shared by many callers at once: every request is built from the caller's own
// prompt, system prompt and conversation, never from what another call is changing.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/llm/memory.h"
#include "support/tokenizer_tables.h"

namespace orvane::tessel::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kCalls = 100;

std::string tag(int thread, int call) { return std::to_string(thread) + "-" + std::to_string(call); }

// A chat-completions peer that answers "reply to <content of the last message>".
void echoLastMessage(const RecordedRequest& req, Reply& reply) {
  auto body = json::parse(req.body);
  std::string last = "?";
  if (body.ok() && body->contains("messages") && !(*body)["messages"].empty()) {
    last = (*body)["messages"].back().value("content", "?");
  }
  json::Json answer = {{"choices", json::Json::array({{{"message", {{"content", "reply to " + last}}}}})}};
  reply.send(200, {{"Content-Type", "application/json"}}, answer.dump());
}

struct SharedModel : ProviderLoopback {
  void SetUp() override {
    pointAt("LLM_GROQ_ENDPOINT", "/openai/v1/chat/completions");
    server.setHandler(echoLastMessage);
  }
  std::vector<json::Json> bodies() {
    std::vector<json::Json> out;
    for (const auto& r : server.requests()) out.push_back(*json::parse(r.body));
    return out;
  }
};

// Even threads give every prompt its own system prompt, odd threads none: each call with one
// sends exactly its own, whatever the others set meanwhile; it also stays on the model.
TEST_F(SharedModel, EachCallSendsItsOwnSystemPrompt) {
  auto model = coreModel("groq", "llama3-8b-8192", std::make_shared<RecordingLogger>(utils::LogLevel::Error));
  ASSERT_NE(model, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        llm::Prompt p = llm::NewPrompt("question " + tag(t, i));
        if (t % 2 == 0) p.SystemPrompt = "system " + tag(t, i);
        EXPECT_TRUE(model->Generate(Context::background(), p).ok());
      }
    });
  }
  for (auto& th : threads) th.join();

  auto all = bodies();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
  int withOwn = 0;
  for (const auto& b : all) {
    const auto& messages = b["messages"];
    ASSERT_FALSE(messages.empty()) << b.dump();
    const std::string question = messages.back()["content"].get<std::string>();
    const auto at = question.find("question ");
    ASSERT_NE(at, std::string::npos) << question;
    const std::string id = question.substr(at + 9, question.find('\n', at) - at - 9);
    const int thread = std::stoi(id);
    if (thread % 2 != 0) continue;
    ++withOwn;
    EXPECT_EQ(b.value("system_prompt", ""), "system " + id) << "a call sent another caller's system prompt";
    EXPECT_EQ(question.rfind("System: system " + id + "\n\n", 0), 0u) << question;
  }
  EXPECT_EQ(withOwn, kThreads / 2 * kCalls);

  // A later call without a system prompt still sends one that an earlier call left.
  ASSERT_TRUE(model->Generate(Context::background(), llm::NewPrompt("plain")).ok());
  auto last = bodies().back();
  EXPECT_EQ(last.value("system_prompt", "").rfind("system ", 0), 0u) << last.dump();
}

// Several conversations over one shared model, side by side: every request carries exactly
// its own conversation so far, and every conversation records its own answers.
TEST_F(SharedModel, ConversationsSideBySideKeepTheirOwnHistory) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto inner = coreModel("groq", "gpt-4", std::make_shared<RecordingLogger>(utils::LogLevel::Error));
  ASSERT_NE(inner, nullptr);
  constexpr int kTurns = 15;
  std::vector<std::shared_ptr<llm::LLMWithMemory>> chats;
  for (int t = 0; t < kThreads; ++t) {
    auto w = llm::NewLLMWithMemory(inner, 100000, "gpt-4");
    ASSERT_TRUE(w.ok());
    chats.push_back(std::dynamic_pointer_cast<llm::LLMWithMemory>(*w));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        auto answer = chats[t]->Generate(Context::background(), llm::NewPrompt("q" + tag(t, i)));
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(*answer, "reply to q" + tag(t, i));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto all = bodies();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kTurns));
  for (const auto& b : all) {
    const auto& messages = b["messages"];
    ASSERT_FALSE(messages.empty()) << b.dump();
    const std::string question = messages.back()["content"].get<std::string>();
    ASSERT_EQ(question[0], 'q') << b.dump();
    const std::string id = question.substr(1);
    const int t = std::stoi(id);
    const int turn = std::stoi(id.substr(id.find('-') + 1));
    ASSERT_EQ(messages.size(), static_cast<size_t>(2 * turn + 1)) << "another conversation's history: " << b.dump();
    for (int j = 0; j < turn; ++j) {
      EXPECT_EQ(messages[2 * j]["content"], "q" + tag(t, j));
      EXPECT_EQ(messages[2 * j + 1]["content"], "reply to q" + tag(t, j));
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(chats[t]->GetMemory().size(), static_cast<size_t>(2 * kTurns));
}

}  // namespace
}  // namespace orvane::tessel::testing
