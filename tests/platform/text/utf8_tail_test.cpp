// Holding back the start of a character that a chunk boundary cut.
#include <gtest/gtest.h>

#include "platform/text/utf8.h"

namespace orvane {
namespace {

TEST(Utf8TailTest, OnlyTheStartOfAValidSequenceWaits) {
  const struct {
    std::string text;
    size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xe2\x82\xac", 0},      // complete euro sign
      {"a\xe2", 1},              // lead of three
      {"a\xe2\x82", 2},
      {"\xf0\x9f\x98", 3},       // three of four
      {"\xf0\x9f", 2},
      {"\xc3", 1},
      {"\xc3\xa9", 0},
      {"x\x82", 0},              // a stray continuation byte
      {"\x82\x82\x82", 0},
      {"\xc0", 0},               // never valid
      {"\xf5\x80", 0},
      {"\xe0\x80", 0},           // overlong: never valid
      {"\xed\xa0", 0},           // surrogate
      {"\xf4\x90", 0},           // above U+10FFFF
      {"\xe2\x41", 0},           // a lead followed by something else
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::incompleteTail(c.text), c.tail) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace orvane
