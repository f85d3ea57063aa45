// Tests that need the tokenizer's rank tables skip, with the reason, in a build configured
// without them (-DORVANE_TOKENIZER_TABLES=OFF):
//
//   TEST(Tokens, CountsWithTheTables) {
//     ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES();
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include "platform/text/tokenizer.h"

namespace orvane::testing {

inline constexpr const char* kNoTokenizerTables =
    "built without the tokenizer rank tables (-DORVANE_TOKENIZER_TABLES=OFF)";

inline bool haveTokenizerTables() {
  return bpe::detail::embeddedTable("cl100k_base").has_value() && bpe::detail::embeddedTable("o200k_base").has_value();
}

}  // namespace orvane::testing

#define ORVANE_SKIP_WITHOUT_TOKENIZER_TABLES() \
  if (!::orvane::testing::haveTokenizerTables()) GTEST_SKIP() << ::orvane::testing::kNoTokenizerTables
