// The one JSON writer: objects, arrays and values written straight into a text, in the byte
// form of the wire (platform/text/json.h tells the rules: no blanks, `<` `>` `&` and
// U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd, integers as integers, doubles in
// their shortest round-trip form, ...). Records are written member by member in declaration
// order; trees (`Json`, `OrderedJson`) go through the same writer, so both have one form.
//
//   json::Writer w(out);
//   w.beginObject().key("id").number(7).key("name").string(name).endObject();
//
// The writer puts the commas, the caller the order; it does not check that the calls make
// one well-formed value. `jsonText` writes a string whose text is itself JSON (a record's
// config, say) in one pass: the inner value is escaped as a string literal while it is
// written, with the same bytes as writing it alone and then quoting the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/json.h"

namespace orvane::json {

class Writer {
 public:
  // Appends to `out`; `indent` writes the form of files (two spaces per level, ": ").
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }
  // The name of the next member.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& number(int64_t n);
  Writer& number(uint64_t n);
  Writer& number(double d);  // NaN and infinities as null
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Writer& number(T n) {
    if constexpr (std::is_signed_v<T>) return number(static_cast<int64_t>(n));
    else return number(static_cast<uint64_t>(n));
  }
  Writer& boolean(bool b);
  Writer& null();
  // A tree, in its members' order (`Json`: ascending byte order of names).
  Writer& value(const Json& v);
  Writer& value(const OrderedJson& v);
  // A value already in the wire form, written as it stands.
  Writer& raw(std::string_view encoded);
  // A string whose text is the JSON value `write` writes through the writer it is given.
  template <class F>
  Writer& jsonText(F&& write) {
    if (nested_) {  // a text inside a text: written alone, then quoted as a string
      std::string text;
      Writer plain(text);
      write(plain);
      return string(text);
    }
    beginText();
    Writer inner(out_, false, true);
    write(inner);
    return endText();
  }

  // Members: `key(name)` and then the value.
  Writer& member(std::string_view name, std::string_view s) { return key(name).string(s); }
  Writer& member(std::string_view name, const char* s) { return key(name).string(s); }
  Writer& member(std::string_view name, const std::string& s) { return key(name).string(s); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Writer& member(std::string_view name, T n) {
    return key(name).number(n);
  }
  Writer& member(std::string_view name, double d) { return key(name).number(d); }
  Writer& member(std::string_view name, bool b) { return key(name).boolean(b); }

 private:
  Writer(std::string& out, bool indent, bool nested) : out_(out), indent_(indent), nested_(nested) {}
  Writer& open(char c);
  Writer& close(char c);
  // Before a value: the comma (and line) that separates it from the one before.
  void separate();
  void beginText();
  Writer& endText();
  template <class J>
  void tree(const J& v);

  std::string& out_;
  const bool indent_;
  const bool nested_ = false;  // the output stands inside a string literal (see `jsonText`)
  bool needComma_ = false;     // a value stands before, at this level
  bool afterKey_ = false;      // the next value is a member's
  bool opened_ = false;        // nothing yet in the container just begun
  int depth_ = 0;
};

}  // namespace orvane::json
