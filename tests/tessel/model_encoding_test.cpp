// The model table: which encoding counts a model's texts.
#include "tessel/utils/model_encoding.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include "support/tokenizer_tables.h"

namespace orvane::tessel::utils {
namespace {

TEST(ModelEncoding, PublishedTable) {
  ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
  struct Case {
    const char* model;
    const char* encoding;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},
      {"gpt-4o-2024-08-06", "o200k_base"},
      {"gpt-4", "cl100k_base"},
      {"gpt-4-turbo", "cl100k_base"},
      {"gpt-4-32k-0613", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-3.5-turbo-16k", "cl100k_base"},
      {"gpt-3.5", nullptr},
      {"gpt-4o2", nullptr},
      {"GPT-4", nullptr},
      {"my-gpt-4", nullptr},
      {"gemini-1.5-flash-latest", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto name = encodingNameForModel(c.model);
    if (c.encoding) {
      ASSERT_TRUE(name.ok()) << c.model;
      EXPECT_EQ(*name, c.encoding) << c.model;
      auto e = encodingForModel(c.model);
      ASSERT_TRUE(e.ok()) << c.model;
      EXPECT_EQ((*e)->name(), c.encoding);
    } else {
      ASSERT_FALSE(name.ok()) << c.model;
      EXPECT_EQ(name.error().message(), std::string("no encoding for model ") + c.model);
      EXPECT_FALSE(encodingForModel(c.model).ok());
    }
  }
}

TEST(ModelEncoding, LoadingErrorsOfTheTokenizerComeBack) {
  bpe::Tokenizer empty([](std::string_view) -> std::optional<std::string_view> { return std::nullopt; });
  auto e = encodingForModel("gpt-4o", empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "encoding o200k_base: rank table not available");
}

}  // namespace
}  // namespace orvane::tessel::utils
