/*
 * Turns JSON text into nlohmann values, turns values back into text, and copies single members of
 * a parsed object into typed variables. The parse functions run one recursive-descent Parser,
 * which stops at the first syntax error but remembers a number too large for a double and reports
 * it only when the rest is sound. Output takes two paths: dump walks a value itself, while write,
 * reply, quote and writeIndented go through Writer. Both number forms share one digit layout and
 * differ in when they switch to an exponent. The readField overloads find the member, check its
 * kind and assign the output last, so a failed read leaves it untouched.
 */
#include "platform/text/json.h"
#include "platform/text/json_number.h"
#include "platform/text/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace orvane::json {

namespace {

// The shortest round-trip digits of a finite, non-zero |d| and the position of the decimal
// point relative to them (value = 0.DIGITS * 10^dp).
void shortestDigits(double d, std::string& digits, int& dp) {
  // Without its sign a double's shortest scientific form takes at most 23 characters, so the
  // conversion always fits. 1500 comes out as "1.5e+03".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  digits.clear();
  for (size_t k = 0; k < e; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so "+03" has to become "03" first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Scientific form has one digit before the point and 0.DIGITS has none, hence the extra one:
  // 1500 is 1.5e3 and also 0.15 * 10^4, so dp is 4.
  dp = exp + 1;
}

// A finite, non-zero double from its shortest digits, in exponent form ("1.5e+21") when
// `useExponent` says so for its exponent, else plain ("0.001", "1500", "1.25"). The
// exponent has two digits at least, a negative one too when `padNegative`.
template <class UseExponent>
std::string layoutDouble(double d, UseExponent useExponent, bool padNegative) {
  std::string digits;
  int dp;
  shortestDigits(d, digits, dp);
  std::string out;
  if (std::signbit(d)) out += '-';
  // Back to the scientific exponent, the scale that `useExponent` and the printed exponent work
  // in.
  const int exp = dp - 1;
  const int nd = static_cast<int>(digits.size());
  if (useExponent(exp)) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ae = exp < 0 ? -exp : exp;
    // A lone exponent digit gets a leading zero: 1e6 gives "e+06", while 1e-7 gives "e-07" or
    // "e-7" depending on `padNegative`.
    if (ae < 10 && (exp >= 0 || padNegative)) out += '0';
    out += std::to_string(ae);
  } else if (dp <= 0) {
    // The point lies before all digits: 0.001 has digits "1" and dp -2, so two zeros follow "0.".
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // The point lies at or after the last digit: 1500 has digits "15" and dp 4, so two zeros are
    // added and no point is written.
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    // The point falls among the digits: 1.25 has digits "125" and dp 1, which splits into "1" and
    // "25".
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

// A double as a plain value print shows it: %g with the shortest digits, exponent form when
// the exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "0.0001", "123456").
std::string formatG(double d) {
  // NaN, infinities and zero must leave here, because the digit search below needs a finite,
  // non-zero number.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  return layoutDouble(d, [](int exp) { return exp < -4 || exp >= 6; }, true);
}

// Appends to one string while recursing, so nothing is joined afterwards. The recursion goes as
// deep as the value nests, which for parsed values is at most kMaxDepth.
template <class J>
void dumpValue(std::string& out, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "<nil>";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case T::number_float:
      out += formatG(v.template get<double>());
      return;
    case T::string:
      // No quotes and no escapes, so the string "1" and the number 1 look the same in a dump. The
      // text is meant for reading and cannot be parsed back.
      out += v.template get_ref<const std::string&>();
      return;
    case T::binary: {
      out += '[';
      bool first = true;
      // Bytes print as decimal numbers: 0x01 and 0xFF give "[1 255]".
      for (auto b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        dumpValue(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Keys in ascending byte order, whatever order the value keeps.
      std::vector<std::pair<std::string_view, const J*>> items;
      // Only views of the names and pointers to the members are collected, so no subtree is
      // copied; they hold as long as `v` is not changed.
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (auto& [k, e] : items) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        dumpValue(out, *e);
      }
      out += ']';
      return;
    }
  }
}

// ---- reading ----------------------------------------------------------------------------

// Deep enough for any real document, shallow enough that the recursive readers and writers
// (here and in the JSON library) stay far from the end of a thread's stack.
constexpr int kMaxDepth = 1000;

// Shows one byte as a quoted character for error texts. A byte above 0x7F is taken as the code
// point of the same number, not as part of a UTF-8 sequence, so 0xC3 shows as U+00C3 even when it
// starts a longer character.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += text::kHexDigits[c >> 4];
        s += text::kHexDigits[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        s += "\\u00";
        s += text::kHexDigits[c >> 4];
        s += text::kHexDigits[c & 0xF];
      } else {
        utf8::append(s, c);
      }
  }
  s += '\'';
  return s;
}

// The four blanks JSON allows. std::isspace would also take vertical tab and form feed, and it
// depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives -1 for anything that is no hex digit, which hex4 turns into a syntax error.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each reader starts with `i_` on the first byte of its construct and leaves it just past the last
// one when it succeeds. On failure it returns false with `err_` set, and callers pass the false
// straight up. Nothing resets the state, so an instance serves for one run.
template <class J>
class Parser {
 public:
  // Keeps a view, not a copy: the text must outlive the call to run.
  Parser(std::string_view text, bool stream) : s_(text), stream_(stream) {}

  Result<J> run() {
    skipSpace();
    if (i_ >= s_.size()) return Error(stream_ ? "EOF" : "unexpected end of JSON input");
    J v;
    // Depth counts the containers already open, so an outermost object or array is level 1.
    if (!value(v, 0)) return err_;
    // In stream mode whatever follows the first value is not looked at: `1 x` gives 1 there, but
    // is an error about 'x' for a whole text.
    if (!stream_) {
      skipSpace();
      if (i_ < s_.size()) return syntax("after top-level value");
    }
    // Checked last so that a syntax error wins: "[1e999" reports the cut-off text, not the number.
    if (typeErr_) return typeErr_;
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  bool stream_;
  Error err_;
  Error typeErr_;  // first value that does not fit (reported when the syntax is sound)

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  // Returns false so that a reader can report the end of the text and leave in one statement.
  bool eof() {
    err_ = Error(stream_ ? "unexpected EOF" : "unexpected end of JSON input");
    return false;
  }
  // Names the byte at `i_`, so callers must have checked that `i_` is still inside the text.
  Error syntax(const std::string& context) {
    return Error("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + context);
  }
  bool fail(const std::string& context) {
    err_ = syntax(context);
    return false;
  }

  // Picks the reader from the first byte alone. It does not skip blanks; each caller does that
  // before calling.
  bool value(J& out, int depth) {
    if (i_ >= s_.size()) return eof();
    const char c = s_[i_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return literal("true", out, J(true));
      case 'f': return literal("false", out, J(false));
      case 'n': return literal("null", out, J(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("looking for beginning of value");
    }
  }

  // Compares byte by byte so the error can name the first wrong one: "trux" complains about 'x'
  // and expects 'e', while "tru" is a cut-off text. What follows the word is left to the caller.
  bool literal(std::string_view word, J& out, J v) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != word[k]) {
        return fail("in literal " + std::string(word) + " (expecting " +
                    quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  bool object(J& out, int depth) {
    // Tested before `i_` moves, so the error names the bracket that went too deep. The 1000th
    // level is still accepted.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++i_;  // '{'
    out = J::object();
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return eof();
      // A comma leads back here, so a trailing one as in `{"a":1,}` fails on the closing brace.
      if (s_[i_] != '"') return fail("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != ':') return fail("after object key");
      ++i_;
      skipSpace();
      J member;
      if (!value(member, depth)) return false;
      // In an ordered object a repeated name keeps its first place: a, b, a again gives the new a,
      // then b.
      out[key] = std::move(member);  // a repeated name: the last one counts
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("after object key:value pair");
    }
  }

  bool array(J& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    ++i_;  // '['
    out = J::array();
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      J element;
      // After a comma another element is required: in `[1,]` the value reader meets the closing
      // bracket and fails.
      if (!value(element, depth)) return false;
      out.push_back(std::move(element));
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("after array element");
    }
  }

  // Takes exactly four digits starting at `i_` and leaves `i_` behind them; "00e9" gives 0xE9.
  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      const int h = hexVal(s_[i_]);
      if (h < 0) return fail("in \\u hexadecimal character escape");
      out = out * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  // Appends the decoded text as UTF-8. When it fails, `out` may hold the part read so far, which
  // the callers throw away.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return eof();
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Control characters must come as escapes, so a raw newline or tab inside a string is an
      // error.
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return eof();
        const char e = s_[i_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            ++i_;
            unsigned u;
            if (!hex4(u)) return false;
            char32_t cp = u;
            if (u >= 0xD800 && u <= 0xDBFF) {
              // A high surrogate pairs only with an escaped low surrogate right after it.
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                const size_t save = i_;
                i_ += 2;
                unsigned lo;
                if (!hex4(lo)) return false;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400
                  // + 0x200 = 0x1F600.
                  cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  cp = utf8::kReplacement;
                  i_ = save;  // the second escape stands on its own
                }
              } else {
                cp = utf8::kReplacement;
              }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              // A low surrogate with no high one before it is no character.
              cp = utf8::kReplacement;
            }
            utf8::append(out, cp);
            continue;  // i_ already past the escape
          }
          default:
            return fail("in string escape code");
        }
        // The one-letter escapes leave `i_` on their letter, so it is stepped over here.
        ++i_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      char32_t cp;
      // ASCII was handled above, so a length of 1 can only mean a byte that starts no valid
      // sequence. Each such byte becomes one U+FFFD, while valid sequences are copied unchanged.
      const size_t n = utf8::decode(s_, i_, cp);
      if (n == 1) {
        utf8::append(out, utf8::kReplacement);
      } else {
        out.append(s_.data() + i_, n);
      }
      i_ += n;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar by hand before converting, because from_chars alone would accept forms
  // such as "01" or "inf".
  bool number(J& out) {
    const size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit(s_[i_])) return fail("in numeric literal");
    }
    // Nothing but a point or an exponent may extend a leading zero: in `[012]` the number ends
    // after 0 and the array reader rejects the '1'.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit(s_[i_])) return fail("after decimal point in numeric literal");
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (i_ >= s_.size()) return eof();
      }
      if (!digit(s_[i_])) return fail("in exponent of numeric literal");
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    // A number at the very end of a stream is complete; inside a document the next
    // character decides, which the caller checks.
    const std::string_view lit = s_.substr(start, i_ - start);
    const char* b = lit.data();
    const char* e = lit.data() + lit.size();
    // Tries int64 first, then uint64, then double. So 5 is stored signed, 18446744073709551615
    // unsigned, and one more than that becomes a double.
    if (integral) {
      int64_t iv;
      auto r = std::from_chars(b, e, iv);
      if (r.ec == std::errc() && r.ptr == e) {
        out = iv;
        return true;
      }
      if (lit[0] != '-') {
        uint64_t uv;
        auto ru = std::from_chars(b, e, uv);
        if (ru.ec == std::errc() && ru.ptr == e) {
          out = uv;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // from_chars gives this same code for numbers too large and too small and leaves `d` alone, so
    // the literal itself has to tell which it was.
    if (r.ec == std::errc::result_out_of_range) {
      if (underflows(lit)) {
        // A tiny number rounds to zero and keeps its sign: -1e-999 gives -0.0.
        d = lit[0] == '-' ? -0.0 : 0.0;
      } else {
        // Only the first such number is kept. Parsing goes on with 0 in its place, since run
        // discards the value once `typeErr_` is set.
        if (!typeErr_) {
          typeErr_ = Error("json: cannot unmarshal number " + std::string(lit) +
                           " into Go value of type float64");
        }
        d = 0;
      }
    }
    out = d;
    return true;
  }

  // True when a literal that does not fit a double is tiny rather than huge.
  static bool underflows(std::string_view lit) {
    // Finds the decimal magnitude from the text: "0.001e-400" counts -2 for the zeros after the
    // point and reaches -402, so it is tiny; "123e400" reaches 3 + 400 = 403, so it is huge.
    size_t k = lit[0] == '-' ? 1 : 0;
    long mag = 0;  // decimal exponent of the leading significant digit, plus one
    bool seen = false;
    for (; k < lit.size() && digit(lit[k]); ++k) {
      if (lit[k] != '0') seen = true;
      if (seen) ++mag;
    }
    if (k < lit.size() && lit[k] == '.') {
      for (++k; k < lit.size() && digit(lit[k]); ++k) {
        // Digits after the first significant one no longer change the magnitude, but the loop must
        // still run on to reach the exponent.
        if (seen) continue;
        if (lit[k] == '0') {
          --mag;
        } else {
          seen = true;
        }
      }
    }
    if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
      ++k;
      bool neg = false;
      // The number reader has already made sure that a digit follows the exponent mark and its
      // sign, so these reads stay inside the literal.
      if (lit[k] == '+' || lit[k] == '-') neg = lit[k++] == '-';
      long ev = 0;
      for (; k < lit.size() && digit(lit[k]); ++k) {
        // Stops adding digits once the exponent is enormous, so `ev` stays below 10^9 and fits
        // even a 32-bit long. The remaining digits are still consumed.
        if (ev < 100000000) ev = ev * 10 + (lit[k] - '0');
      }
      mag += neg ? -ev : ev;
    }
    // Literals that reach this test lie far from 1 on either side, so below 1 means too small.
    return mag <= 0;
  }
};

// ---- strict member readers ----------------------------------------------------------------

std::string kindOf(const Json& v) {
  // Integers and doubles are one kind here, and kinds without a case of their own, such as binary,
  // count as "null".
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// is_number_integer is true for unsigned values too, so those are taken first; reading them as
// int64 would spoil values above its maximum.
std::string numberText(const Json& v) {
  if (v.is_number_integer() && v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return formatDouble(v.get<double>());
}

Error mismatch(const Json& v, std::string_view key, std::string_view type) {
  std::string kind = kindOf(v);
  if (kind == "number") kind += " " + numberText(v);
  return Error("json: cannot unmarshal " + kind + " into field " + std::string(key) + " of type " + std::string(type));
}

// The member under `key`, or nullptr when it is absent, null, or `obj` is no object.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj`, so it holds only while `obj` is left unchanged.
  return &*it;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const double a = std::fabs(d);
  // Decides by magnitude and ignores the exponent passed in: 1e-6 prints as "0.000001" and 1e-7 as
  // "1e-7", 1e20 as a 1 with twenty zeros and 1e21 as "1e+21".
  return layoutDouble(d, [a](int) { return a < 1e-6 || a >= 1e21; }, false);
}

std::string dump(const Json& v) {
  std::string out;
  dumpValue(out, v);
  return out;
}

std::string dump(const OrderedJson& v) {
  std::string out;
  dumpValue(out, v);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  Writer(out).string(s);
  return out;
}

std::string write(const Json& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}
std::string write(const OrderedJson& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}
std::string reply(const Json& v) { return write(v) + "\n"; }
std::string reply(const OrderedJson& v) { return write(v) + "\n"; }
std::string writeIndented(const Json& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}
std::string writeIndented(const OrderedJson& v) {
  std::string out;
  Writer(out, true).value(v);
  return out;
}

Result<Json> parse(std::string_view text) { return Parser<Json>(text, false).run(); }
Result<OrderedJson> parseOrdered(std::string_view text) { return Parser<OrderedJson>(text, false).run(); }
Result<Json> parseFirst(std::string_view text) { return Parser<Json>(text, true).run(); }

// An empty Error means success. A caller can put a default into `out` beforehand, and it stays
// when the member is absent or null.
Error readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Error readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Error readField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // Unsigned values need their own range check, because converting one above the int64 maximum
  // would turn it negative.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return mismatch(*v, key, "int64");
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // The parser stores anything with a point or an exponent as a double, so 1.0 and 1e3 are refused
  // here although they are whole.
  if (!v->is_number_integer()) return mismatch(*v, key, "int64");
  out = v->get<int64_t>();
  return {};
}

Error readField(const Json& obj, std::string_view key, int& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // True for signed and unsigned integers alike; the branches below then compare each in its own
  // type, before anything is narrowed.
  if (!v->is_number_integer()) return mismatch(*v, key, "int");
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return mismatch(*v, key, "int");
    }
  } else {
    const int64_t i = v->get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      return mismatch(*v, key, "int");
    }
  }
  out = static_cast<int>(v->get<int64_t>());
  return {};
}

Error readField(const Json& obj, std::string_view key, double& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // Integers are accepted as well; those beyond 2^53 may be rounded.
  if (!v->is_number()) return mismatch(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Error readField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return mismatch(*v, key, "[]string");
  // Collected apart from `out`, so a bad element late in the list does not leave a half-filled
  // result.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      // Reports the element's own kind under the list's name: 1 in a list `tags` reads "number 1
      // into field tags of type string".
      return mismatch(e, key, "string");
    }
  }
  out = std::move(items);
  return {};
}

Error readField(const Json& obj, std::string_view key, Json& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // Any kind of value is accepted, so this overload cannot fail.
  out = numbersAsDoubles(*v);
  return {};
}

Error readField(const Json& obj, std::string_view key, std::map<std::string, Json>& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_object()) return mismatch(*v, key, "map[string]interface {}");
  std::map<std::string, Json> items;
  // A null inside the map is kept as an entry, unlike a null in place of the whole map, which
  // counts as absent.
  for (auto it = v->begin(); it != v->end(); ++it) items.emplace(it.key(), numbersAsDoubles(it.value()));
  out = std::move(items);
  return {};
}

Error fieldTypeError(const Json& v, std::string_view key, std::string_view type) { return mismatch(v, key, type); }

// Unlike the field form, this one leaves a number's value out of the text.
Error valueTypeError(const Json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + kindOf(v) + " into Go value of type " + std::string(type));
}

// Unsigned is tested before integer because is_number_integer covers both, and only the unsigned
// branch saturates.
int64_t truncatedInt(const Json& number) {
  if (number.is_number_unsigned()) {
    const auto u = number.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (number.is_number_integer()) return number.get<int64_t>();
  if (!number.is_number_float()) return 0;
  const double d = std::trunc(number.get<double>());
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, one past the int64 maximum. Hence the >=: the
  // cast below is undefined for values outside the range, and infinities end in these two tests as
  // well.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Rebuilds arrays and objects level by level and copies other values as they are. Integers beyond
// 2^53 can lose their last digits: 9007199254740993 becomes 9007199254740992.
Json numbersAsDoubles(const Json& v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(numbersAsDoubles(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = numbersAsDoubles(it.value());
    return out;
  }
  return v;
}

}  // namespace orvane::json
