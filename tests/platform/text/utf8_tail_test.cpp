// Holding back the start of a character that a chunk boundary cut, and checking whole texts
// (the ASCII runs are skipped eight bytes at a time).
#include <gtest/gtest.h>

#include "platform/text/text.h"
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
  for (const auto& c : cases) EXPECT_EQ(utf8::incompleteTail(c.text), c.tail) << ::testing::PrintToString(c.text);
}

TEST(Utf8TailTest, WholeTextsAreCheckedWhereverTheFaultLies) {
  const std::string run(19, 'a');  // longer than two words, not a multiple of eight
  const struct {
    std::string text;
    bool valid;
    size_t ascii;
  } cases[] = {
      {"", true, 0},
      {run, true, 19},
      {run + "\xe2\x82\xac" + run, true, 19},
      {"\xe2\x82\xac" + run + "\xc3\xa9", true, 0},
      {run + "\xff", false, 19},
      {"abcdefg\x80" + run, false, 7},
      {run + "\xe2\x82\xac" + run + "\xed\xa0\x80", false, 19},  // a surrogate after a valid run
      {run + "\xe2\x82", false, 19},                                 // cut short at the end
      {"\xc0\xaf", false, 0},                                       // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(utf8::valid(c.text), c.valid);
    EXPECT_EQ(utf8::asciiPrefix(c.text), c.ascii);
    // Cleaning changes exactly the texts that are not valid.
    EXPECT_EQ(text::sanitizeUtf8(c.text) == c.text, c.valid);
  }
}

}  // namespace
}  // namespace orvane
