/*
 * Checks how token counts are estimated from a text and a model name. The name selects an
 * encoding, a name without its own encoding falls back to cl100k_base with a warning, and when no
 * encoding can be had the count comes from the byte length instead. Tests that need real rank
 * tables skip themselves when those are absent, while noData() supplies a tokenizer that has none,
 * so the failure paths run anywhere. LogCapture pairs a count with the lines it logged.
 */
#include "inference/token_estimation.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/tokenizer_tables.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;

// Aborts after recording the failure, because a function returning a reference has nothing to
// return without an encoding.
const bpe::Encoding& encoding(const char* name) {
  auto e = bpe::Tokenizer::shared().getEncoding(name);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().message();
    std::abort();
  }
  return **e;
}

MemoryMessage msg(std::string role, std::string content) {
  MemoryMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A text whose count differs between the two encodings.
const std::string kText = "Приветствую всех участников конференции, 東京で会いましょう!";

// The loader answers every table request with nullopt, so asking for an encoding fails. The object
// is allocated once and not deleted, so it stays usable until the process ends.
bpe::Tokenizer& noData() {
  static auto* t = new bpe::Tokenizer([](std::string_view) -> std::optional<std::string_view> { return std::nullopt; });
  return *t;
}

TEST(TokenEstimation, EncodingByModelName) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  const int cl = static_cast<int>(encoding("cl100k_base").count(kText));
  const int o2 = static_cast<int>(encoding("o200k_base").count(kText));
  // With equal counts the cases below could not tell which encoding was chosen.
  ASSERT_NE(cl, o2);
  // The fallback works on bytes, not characters: size() / 4 rounded down, plus 5.
  const int fallback = static_cast<int>(kText.size() / 4 + 5);
  struct Case {
    std::string model;
    int count;
    std::vector<std::string> lines;
  };
  auto unsupported = [](const std::string& m) {
    return "Warning: Unsupported model '" + m + "' for token estimation, using cl100k_base encoding.";
  };
  auto fallbackLine = [](const std::string& m) {
    return "Warning: Using character-based fallback for token estimation (model: " + m + ")";
  };
  const std::vector<Case> cases = {
      {"llama-4-scout-17b-16e-instruct", cl, {unsupported("llama-4-scout-17b-16e-instruct")}},
      {"deepseek-chat", cl, {unsupported("deepseek-chat")}},
      {"gemini-1.5-flash-latest", cl, {}},
      {"cerebras-llama", cl, {}},
      {"gpt-4", cl, {}},
      {"gpt-4-turbo", cl, {}},
      {"gpt-3.5-turbo", cl, {}},
      {"gpt-4o", o2, {}},
      {"gpt-4o-mini", o2, {}},
      {"gpt-3.5", fallback, {fallbackLine("gpt-3.5")}},
      // Both "gemini" and "gpt-4": the model table decides.
      {"gpt-4o-gemini", o2, {}},
      {"gemini-gpt-4", fallback, {fallbackLine("gemini-gpt-4")}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps the lines of one model apart from the next. lines() ends the
    // capture, so the estimate has to run before it.
    LogCapture log;
    EXPECT_EQ(estimateTokens(kText, c.model), c.count) << c.model;
    EXPECT_EQ(log.lines(), c.lines) << c.model;
  }
}

// One warning per call, with no suppression of repeats for the same model. The total is 2 with or
// without rank tables, since either the unsupported-model line or the fallback line is logged once
// per call.
TEST(TokenEstimation, WarningOnEveryCount) {
  LogCapture log;
  estimateTokens("one", "deepseek-chat");
  estimateTokens("two", "deepseek-chat");
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(TokenEstimation, FallbackWithoutEncodingData) {
  struct Case {
    std::string text;
    int count;
  };
  // Traced by bytes / 4 + 5: 10 / 4 = 2 gives 7, 3 / 4 = 0 gives 5, and 400 / 4 = 100 gives 105.
  const Case cases[] = {
      {"0123456789", 7},      // 10 bytes
      {"", 5},                // empty
      {"ééééé", 7},           // 5 characters, 10 bytes
      {"abc", 5},             // remainder dropped
      {std::string(400, 'x'), 105},
  };
  for (const char* model : {"gpt-4", "gpt-4o", "gemini-pro", "llama-4-scout-17b-16e-instruct"}) {
    for (const auto& c : cases) {
      LogCapture log;
      EXPECT_EQ(estimateTokens(c.text, model, noData()), c.count) << model;
      // Exactly one line is expected, even for the llama model: the unsupported-model warning is
      // not logged when the default encoding fails too.
      EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("Warning: Using character-based fallback for "
                                                                  "token estimation (model: ") +
                                                      model + ")"});
    }
  }
}

TEST(TokenEstimation, EncodingErrors) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  auto e = getEncodingForModel("llama-4-scout-17b-16e-instruct", noData());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "unsupported model and failed to get default encoding: llama-4-scout-17b-16e-instruct");
  // The tokenizer's own errors come back unchanged.
  EXPECT_EQ(getEncodingForModel("gpt-4", noData()).error().message(),
            "encoding cl100k_base: rank table not available");
  EXPECT_EQ(getEncodingForModel("gemini-pro", noData()).error().message(),
            "encoding cl100k_base: rank table not available");
  // This call uses the default tokenizer, so the error comes from the model name and not from
  // absent data.
  EXPECT_EQ(getEncodingForModel("gpt-3.5").error().message(), "no encoding for model gpt-3.5");
  auto ok = getEncodingForModel("gpt-4o-mini");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->name(), "o200k_base");
}

// A real encoding gives 0 for empty text, unlike the fallback, whose constant part makes it 5.
TEST(TokenEstimation, EmptyTextCountsZero) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  EXPECT_EQ(estimateTokens("", "gpt-4"), 0);
  EXPECT_EQ(estimateTokens("", "gpt-4o"), 0);
}

TEST(TokenEstimation, SpecialMarkersCountAsText) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  const int n = estimateTokens("<|endoftext|>", "gpt-4");
  // Read as a special token the marker would count as 1; more than 1 shows that it was split like
  // ordinary text.
  EXPECT_GT(n, 1);
  EXPECT_EQ(n, static_cast<int>(encoding("cl100k_base").count("<|endoftext|>")));
}

TEST(TokenEstimation, UpToStopsAboveTheLimit) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  const std::string longText(200000, 'z');
  const int full = estimateTokens(longText, "gpt-4");
  // A limit equal to the full count is not exceeded, so the result is still exact.
  EXPECT_EQ(estimateTokensUpTo(longText, "gpt-4", full), full);
  int bounded = estimateTokensUpTo(longText, "gpt-4", 10);
  // Past the limit the result only has to exceed it; how far counting went before stopping is left
  // open.
  EXPECT_GT(bounded, 10);
  EXPECT_LE(bounded, full);
  // The text has 2 tokens. Limit 0 is already exceeded after the first, giving 1, while limit 5 is
  // not reached and gives the true 2.
  EXPECT_EQ(estimateTokensUpTo("hello world", "gpt-4", 0), 1);
  EXPECT_EQ(estimateTokensUpTo("hello world", "gpt-4", 5), 2);
  LogCapture log;
  // The fallback ignores the limit of 1 and returns its whole estimate, 10 / 4 + 5 = 7.
  EXPECT_EQ(estimateTokensUpTo("0123456789", "gpt-4", 1, noData()), 7);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(TokenEstimation, TotalOfMessages) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  // "hello" and then " hello" are one token each.
  const std::vector<MemoryMessage> two = {msg("user", "hello hello hello hello"),
                                          msg("assistant", "hello hello hello hello hello hello")};
  ASSERT_EQ(estimateTokens(two[0].Content, "gpt-4"), 4);
  ASSERT_EQ(estimateTokens(two[1].Content, "gpt-4"), 6);
  // Each message adds 3 to the tokens of its content: (4 + 3) + (6 + 3) = 16. The role is not
  // counted, as the long role name with empty content below still gives 3.
  EXPECT_EQ(estimateTotalTokens(two, "gpt-4"), 16);
  EXPECT_EQ(estimateTotalTokens({}, "gpt-4"), 0);
  EXPECT_EQ(estimateTotalTokens({msg("a-very-long-role-name", "")}, "gpt-4"), 3);
}

TEST(TokenEstimation, FormatMessages) {
  struct Case {
    std::vector<MemoryMessage> messages;
    std::string text;
  };
  // The newline goes between messages and not after the last one. A newline that ends the content
  // is kept, and empty content leaves the role prefix with its trailing space.
  const std::vector<Case> cases = {
      {{}, ""},
      {{msg("user", "hi")}, "[user]: hi"},
      {{msg("user", "hi"), msg("assistant", "yo")}, "[user]: hi\n[assistant]: yo"},
      {{msg("user", "hi"), msg("assistant", "yo\n")}, "[user]: hi\n[assistant]: yo\n"},
      {{msg("user", "")}, "[user]: "},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessagesToPrompt(c.messages), c.text);
}

}  // namespace
}  // namespace orvane::inference
