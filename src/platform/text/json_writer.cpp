/*
 * Builds JSON text token by token at the end of a string, and writes whole nlohmann values through
 * the same token calls. Each name or value first passes through separate, which uses the state
 * left by the token before it to choose a comma, an indented new line or nothing. Object members
 * therefore need a key call before their value, and every open needs its close. In nested mode
 * names, strings and raw pieces are escaped once more, because the result stands inside another
 * string literal.
 */
#include "platform/text/json_writer.h"

#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace orvane::json {

namespace {

// Appends the string literal of `s` (`Quotes`: with its quote marks). `Nested` writes that
// literal as it stands inside another string literal (every escape's backslash and both
// quotes escaped once more), in one pass: what quoting the plain literal would write
// between its own quotes.
template <bool Nested, bool Quotes = true>
void appendQuotedAs(std::string& out, std::string_view s) {
  // The escapes of the plain literal start with one backslash, of the nested one with two.
  constexpr std::string_view slash = Nested ? "\\\\" : "\\";
  // For the text a"b the plain literal is "a\"b" and the nested one is \"a\\\"b\".
  constexpr std::string_view quoteMark = Nested ? "\\\"" : "\"";
  auto escape = [&](std::string_view rest) {
    out += slash;
    out += rest;
  };
  if constexpr (Quotes) out += quoteMark;
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Unescaped runs are copied in one piece. Every branch that writes an escape must flush first
  // and then move `start` past the character it replaced, or text would be lost or doubled.
  auto flush = [&](size_t upTo) { out.append(s.data() + start, upTo - start); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += slash; out += quoteMark; break;
        case '\\': out += slash; out += slash; break;
        case '\n': escape("n"); break;
        case '\r': escape("r"); break;
        case '\t': escape("t"); break;
        default: {
          const char hex[] = {'u', '0', '0', text::kHexDigits[c >> 4], text::kHexDigits[c & 0xF]};
          escape(std::string_view(hex, sizeof hex));
        }
      }
      ++i;
      start = i;
      continue;
    }
    char32_t cp;
    const size_t n = utf8::decode(s, i, cp);
    if (n == 1) {  // invalid byte
      flush(i);
      escape("ufffd");
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      escape(cp == 0x2028 ? "u2028" : "u2029");
      i += n;
      start = i;
      continue;
    }
    // A valid multi-byte character just joins the pending run and is copied unchanged.
    i += n;
  }
  flush(s.size());
  if constexpr (Quotes) out += quoteMark;
}

template <class N>
void appendInteger(std::string& out, N n) {
  // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The string literal of `s`, written as it stands inside another one when `nested`.
void appendQuoted(std::string& out, std::string_view s, bool nested) {
  if (nested) {
    appendQuotedAs<true>(out, s);
  } else {
    appendQuotedAs<false>(out, s);
  }
}

}  // namespace

void Writer::separate() {
  opened_ = false;
  // A value stays on its key's line, and its comma was already written before the key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_) out_ += ',';
  // At depth 0 there is no line to break from, so the output does not start with a newline.
  if (indent_ && depth_ > 0) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
}

Writer& Writer::open(char c) {
  separate();
  out_ += c;
  ++depth_;
  needComma_ = false;
  opened_ = true;
  return *this;
}

Writer& Writer::close(char c) {
  // Lowered first, so that the closing bracket lines up with the line that opened it.
  --depth_;
  // `opened_` still being set means nothing was written since the opening bracket, which keeps
  // empty containers as {} and [].
  if (indent_ && !opened_) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  out_ += c;
  // The closed container is itself a finished value, so its next sibling needs a comma.
  needComma_ = true;
  opened_ = false;
  afterKey_ = false;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name, nested_);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s, nested_);
  needComma_ = true;
  return *this;
}

Writer& Writer::number(int64_t n) {
  separate();
  appendInteger(out_, n);
  needComma_ = true;
  return *this;
}

Writer& Writer::number(uint64_t n) {
  separate();
  appendInteger(out_, n);
  needComma_ = true;
  return *this;
}

Writer& Writer::number(double d) { return raw(formatDouble(d)); }

Writer& Writer::boolean(bool b) { return raw(b ? "true" : "false"); }

Writer& Writer::null() { return raw("null"); }

Writer& Writer::raw(std::string_view encoded) {
  separate();
  if (nested_) {
    // The piece already carries its own quotes and escapes, so one plain round of escaping without
    // outer quotes is enough: {"a":1} becomes {\"a\":1}.
    appendQuotedAs<false, false>(out_, encoded);
  } else {
    out_ += encoded;
  }
  needComma_ = true;
  return *this;
}

// Opens a string whose content is added piecewise before endText; the separator is settled here,
// once for the whole string.
void Writer::beginText() {
  separate();
  out_ += '"';
}

Writer& Writer::endText() {
  out_ += '"';
  needComma_ = true;
  return *this;
}

// Recurses once per nesting level and keeps the value's own member order: sorted for Json,
// insertion order for OrderedJson.
template <class J>
void Writer::tree(const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      return;
    case T::boolean:
      boolean(v.template get<bool>());
      return;
    case T::number_integer:
      number(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      number(v.template get<uint64_t>());
      return;
    case T::number_float:
      number(v.template get<double>());
      return;
    case T::string:
      string(v.template get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& bin = v.get_binary();
      string(crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      return;
    }
    case T::array:
      beginArray();
      for (const auto& e : v) tree(e);
      endArray();
      return;
    case T::object:
      beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        tree(it.value());
      }
      endObject();
      return;
  }
}

Writer& Writer::value(const Json& v) {
  tree(v);
  return *this;
}

Writer& Writer::value(const OrderedJson& v) {
  tree(v);
  return *this;
}

}  // namespace orvane::json
