// UTF-8 decoding shared by the JSON writer and the text helpers.
//
// A sequence is valid when it is the shortest form of a code point up to U+10FFFF that is
// not a surrogate. Anything else is invalid one byte at a time: each byte that does not
// start a valid sequence counts as one character (shown as U+FFFD where text is cleaned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvane::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `s[i]` (i < s.size()). Returns its length in bytes and sets `cp`;
// an invalid byte gives length 1 and `cp` = U+FFFD.
inline size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  auto cont = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && cont(b(1))) {
      cp = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
      return 2;
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left >= 3) {
      unsigned lo = 0x80, hi = 0xBF;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
      const unsigned c1 = b(1);
      if (c1 >= lo && c1 <= hi && cont(b(2))) {
        cp = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
      }
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left >= 4) {
      unsigned lo = 0x80, hi = 0xBF;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
      const unsigned c1 = b(1);
      if (c1 >= lo && c1 <= hi && cont(b(2)) && cont(b(3))) {
        cp = ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
      }
    }
  }
  cp = kReplacement;
  return 1;
}

// The length of the leading run of ASCII bytes of `s`, eight bytes at a time.
inline size_t asciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// True when the whole of `s` is valid UTF-8.
inline bool valid(std::string_view s) {
  for (size_t i = asciiPrefix(s); i < s.size();) {
    char32_t cp;
    const size_t n = decode(s, i, cp);
    if (n == 1 && cp == kReplacement) return false;
    i += n;
    if (n > 1) i += asciiPrefix(s.substr(i));
  }
  return true;
}

// True when the byte at `s[i]` starts a valid sequence.
inline bool validAt(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = decode(s, i, cp);
  return cp != kReplacement || n == 3;  // a real U+FFFD is three bytes
}

// Appends the UTF-8 form of `cp` (surrogates and values above U+10FFFF become U+FFFD).
inline void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The number of bytes at the end of `s` that begin a valid sequence still missing its last
// bytes (0 to 3): what a stream cut into chunks holds back until the next chunk, so that a
// character is never split. Bytes that can never become valid are not held back.
inline size_t incompleteTail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: its lead lies further back
    const size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (want <= back) return 0;  // complete, or no lead byte at all
    if (back >= 2) {
      // Leads whose second byte has a narrower range (no overlong forms, no surrogates).
      const auto c1 = static_cast<unsigned char>(s[n - back + 1]);
      const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      if (c1 < lo || c1 > hi) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace orvane::utf8
