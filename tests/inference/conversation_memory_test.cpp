#include "inference/conversation_memory.h"

#include <thread>

#include <gtest/gtest.h>

#include "inference/token_estimation.h"
#include "log_capture.h"
#include "support/tokenizer_tables.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;

MemoryMessage msg(std::string role, std::string content) {
  MemoryMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// "hello" then " hello" n - 1 times: n tokens under both encodings.
std::string tokens(int n) {
  std::string s = "hello";
  for (int i = 1; i < n; ++i) s += " hello";
  return s;
}

// The model names that count without warning lines.
constexpr const char* kModel = "gpt-4";

TEST(SimpleWindowMemory, EmptyHistory) {
  SimpleWindowMemory memory(kModel);
  LogCapture log;
  EXPECT_TRUE(memory.GetMessagesForContext(4000, "").empty());
  EXPECT_TRUE(memory.GetHistory().empty());
  EXPECT_EQ(log.text(), "");
}

TEST(SimpleWindowMemory, WindowBoundaries) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  ASSERT_EQ(estimateTokens(tokens(1500), kModel), 1500);
  struct Case {
    std::vector<int> sizes;  // oldest first
    int budget;
    std::vector<int> window;
    std::string line;  // "" when every message fits
  };
  const std::vector<Case> cases = {
      {{1500, 2000, 1000}, 4000, {2000, 1000}, "SimpleWindowMemory: Token limit (4000) reached. Returning 2 messages (3000 tokens)."},
      {{10, 4001}, 4000, {}, "SimpleWindowMemory: Token limit (4000) reached. Returning 0 messages (0 tokens)."},
      {{1500, 1500, 1000}, 4000, {1500, 1500, 1000}, ""},
      // The walk stops at the first message that does not fit, short older ones included.
      {{5, 3000, 1000}, 3999, {1000}, "SimpleWindowMemory: Token limit (3999) reached. Returning 1 messages (1000 tokens)."},
      {{7}, 0, {}, "SimpleWindowMemory: Token limit (0) reached. Returning 0 messages (0 tokens)."},
  };
  for (const auto& c : cases) {
    SimpleWindowMemory memory(kModel);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) memory.AddMessage(msg(i % 2 ? "assistant" : "user", tokens(c.sizes[i])));
    LogCapture log;
    auto window = memory.GetMessagesForContext(c.budget, "");
    auto lines = log.lines();
    std::vector<int> got;
    for (const auto& m : window) got.push_back(estimateTokens(m.Content, kModel));
    EXPECT_EQ(got, c.window);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    // Chronological order: the window is the tail of the history.
    auto history = memory.GetHistory();
    ASSERT_LE(window.size(), history.size());
    EXPECT_TRUE(std::equal(window.begin(), window.end(), history.end() - static_cast<long>(window.size())));
  }
}

TEST(SimpleWindowMemory, ModelNameForCounting) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  // A text that counts differently under the two encodings.
  const std::string text = "Приветствую всех участников конференции";
  const int cl = estimateTokens(text, "gpt-4");
  const int o2 = estimateTokens(text, "gpt-4o");
  ASSERT_GT(cl, o2);
  SimpleWindowMemory memory("gpt-4o");
  memory.AddMessage(msg("user", text));
  EXPECT_EQ(memory.GetMessagesForContext(o2, "").size(), 1u) << "empty name: the default model counts";
  {
    LogCapture log;
    EXPECT_EQ(memory.GetMessagesForContext(o2, "gpt-4").size(), 0u);
  }
  EXPECT_EQ(memory.GetMessagesForContext(cl, "gpt-4").size(), 1u);
}

TEST(SimpleWindowMemory, UnsupportedModelWarnsPerExaminedMessage) {
  SimpleWindowMemory memory("llama-4-scout-17b-16e-instruct");
  for (int i = 0; i < 3; ++i) memory.AddMessage(msg("user", "hi"));
  LogCapture log;
  EXPECT_EQ(memory.GetMessagesForContext(4000, "").size(), 3u);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(SimpleWindowMemory, AddClearAndCopies) {
  SimpleWindowMemory memory(kModel);
  {
    LogCapture log;
    memory.AddMessage(msg("user", "one"));
    memory.AddMessage(msg("assistant", "two"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"SimpleWindowMemory: Added message (Role: user). Total messages: 1",
                                                     "SimpleWindowMemory: Added message (Role: assistant). Total messages: 2"}));
  }
  auto history = memory.GetHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Content, "one");
  EXPECT_EQ(history[1].Role, "assistant");
  history.push_back(msg("user", "three"));
  history[0].Content = "changed";
  EXPECT_EQ(memory.GetHistory().size(), 2u);
  EXPECT_EQ(memory.GetHistory()[0].Content, "one");
  auto window = memory.GetMessagesForContext(100, "");
  window[0].Content = "changed";
  EXPECT_EQ(memory.GetHistory()[0].Content, "one");

  LogCapture log;
  memory.Clear();
  EXPECT_TRUE(memory.GetHistory().empty());
  memory.AddMessage(msg("user", "again"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"SimpleWindowMemory: History cleared.",
                                                   "SimpleWindowMemory: Added message (Role: user). Total messages: 1"}));
}

TEST(SimpleWindowMemory, ManyThreads) {
  SimpleWindowMemory memory(kModel);
  LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memory, t] {
      for (int i = 0; i < 50; ++i) {
        memory.AddMessage(msg(t % 2 ? "assistant" : "user", "message"));
        auto window = memory.GetMessagesForContext(30, "");
        EXPECT_LE(window.size(), 30u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(memory.GetHistory().size(), 400u);
}

}  // namespace
}  // namespace orvane::inference
