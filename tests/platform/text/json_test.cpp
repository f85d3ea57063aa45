/*
 * Fixes the exact text and error messages of the JSON layer in both directions. Output tests cover
 * dump, a readable form with no quoting, and the wire form made by write, writeIndented, reply and
 * quote, which have to agree on escapes and number format. Input tests cover parse, parseOrdered
 * and parseFirst, then readField, which copies members of a parsed body into typed variables. The
 * returned errors test false on success, and their messages name Go types such as float64,
 * whatever the C++ target is called.
 */
#include "platform/text/json.h"
#include "platform/text/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvane::json {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

TEST(JsonDump, Values) {
  nlohmann::json m = nlohmann::json::object();
  m["b"] = nlohmann::json::array({"x", "y"});
  m["a"] = 1;
  m["c"] = nullptr;
  m["d"] = nlohmann::json::object({{"z", true}, {"e", 2.5}});
  m["f"] = nlohmann::json::object();
  // Strings appear without quotes and null as <nil>, so this form cannot be parsed back: the
  // string "1" and the number 1 would look the same.
  EXPECT_EQ(dump(m), "map[a:1 b:[x y] c:<nil> d:map[e:2.5 z:true] f:map[]]");

  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["z"] = 1;
  o["a"] = "two words";
  EXPECT_EQ(dump(o), "map[a:two words z:1]");  // keys sorted even for records

  struct Case {
    nlohmann::json v;
    const char* text;
  };
  // Doubles switch to an exponent much earlier here than in the wire form: 100000.0 stays plain,
  // 1000000.0 becomes 1e+06, and the exponent has at least two digits. Integers are printed in
  // full whatever their size.
  const Case cases[] = {
      {nullptr, "<nil>"},
      {false, "false"},
      {"", ""},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::array({1, nlohmann::json::array({2, 3})}), "[1 [2 3]]"},
      {95.0, "95"},
      {1000000.0, "1e+06"},
      {100000.0, "100000"},
      {123456789.0, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {200.0 / 3.0, "66.66666666666667"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {int64_t{-7}, "-7"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.v), c.text);
}

TEST(JsonWrite, DoublesInWireForm) {
  // The plain form reaches further than in dump: 1e20 is written out as 21 digits and 0.000001
  // stays plain, while 1e21 and 1e-7 take an exponent, without a padding zero. Digits are the
  // fewest that read back as the same double, so 0.1 needs one and 0.1 + 0.2 needs 17. Whole
  // values lose their point, and negative zero keeps its sign.
  const DoubleCase cases[] = {
      {95.0, "95"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3.0, "-3"},
      {200.0 / 3.0, "66.66666666666667"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1.2345e25, "1.2345e+25"},
      {-1e-10, "-1e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789.0, "123456789"},
      {0.5, "0.5"},
  };
  for (const auto& c : cases) {
    // The bare formatter and the tree writer are checked on the same table, so neither can drift
    // from the other.
    EXPECT_EQ(formatDouble(c.value), c.text) << c.text;
    EXPECT_EQ(write(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
  // JSON has no spelling for NaN or the infinities. The kind is lost once written, whereas dump
  // still shows NaN, +Inf and -Inf.
  EXPECT_EQ(write(Json(std::nan(""))), "null");
  EXPECT_EQ(write(Json::array({std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})),
            "[null,null]");
}

TEST(JsonWrite, IntegersStayIntegers) {
  // The smallest int64 is spelled as a subtraction because 9223372036854775808 does not fit in a
  // long long. Both extremes need more than the 53 bits of precision a double has, so a detour
  // through double would change their digits.
  EXPECT_EQ(write(Json(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
  EXPECT_EQ(write(Json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(write(Json(42)), "42");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                       // cut-off sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // each byte on its own
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // over-long form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string got;
    // The library's own dump() throws on invalid UTF-8 by default; write must replace the bad
    // bytes instead.
    EXPECT_NO_THROW(got = write(Json(c.in)));
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

// A literal written inside another in one pass is what escaping the plain literal again gives.
TEST(JsonWrite, StringInStringIsTheLiteralEscapedTwice) {
  const std::string texts[] = {"",
                               "plain words",
                               "<b>&amp;</b>",
                               "a\"b\\c/d",
                               "\\\"",
                               "\n\r\t",
                               std::string("\x00\x01\x08\x0c\x1f\x7f", 6),
                               "line\xe2\x80\xa8sep\xe2\x80\xa9",
                               "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
                               "a\xffz\xc3",
                               "\xe2\x82\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
                               "\\u0041 is not an escape"};
  for (const std::string& t : texts) {
    const std::string twice = quote(quote(t));
    // The buffer starts with text to show that a Writer appends to what is there and leaves it
    // unescaped.
    std::string once = "[";
    Writer(once).jsonText([&](Writer& inner) { inner.string(t); });
    EXPECT_EQ(once, "[" + twice) << t;
  }
  std::string one;
  Writer(one).jsonText([](Writer& inner) { inner.string("q\"<\n"); });
  EXPECT_EQ(one, R"("\"q\\\"\\u003c\\n\"")");
}

TEST(JsonWrite, InvalidUtf8InKeysNeverThrows) {
  Json v = Json::object();
  // The tree stores both strings as raw bytes; names need the same cleaning as values, and it
  // happens on writing.
  v["k\xfe"] = "v\xff";
  EXPECT_EQ(write(v), R"({"k\ufffd":"v\ufffd"})");
  EXPECT_EQ(writeIndented(v), "{\n  \"k\\ufffd\": \"v\\ufffd\"\n}");
}

TEST(JsonWrite, MapsSortRecordsKeepOrder) {
  Json map = Json::object();
  map["zeta"] = 1;
  map["Alpha"] = 2;
  map["alpha"] = 3;
  map["\xc3\xa9"] = 4;  // beyond ASCII sorts last (byte order)
  map["a b"] = 5;
  // Names sort by byte value: "A" (0x41) comes before "a" (0x61), and "a b" before "alpha" because
  // a space (0x20) is below "l".
  EXPECT_EQ(write(map), R"({"Alpha":2,"a b":5,"alpha":3,"zeta":1,"é":4})");

  OrderedJson rec = OrderedJson::object();
  rec["zeta"] = 1;
  // The nested record must keep y before x too, so order holds at every level and not just at the
  // top.
  rec["alpha"] = OrderedJson::object({{"y", 1}, {"x", 2}});
  rec["mid"] = nullptr;
  EXPECT_EQ(write(rec), R"({"zeta":1,"alpha":{"y":1,"x":2},"mid":null})");
}

TEST(JsonWrite, CompactReplyAndIndentedForms) {
  OrderedJson v = OrderedJson::object();
  v["name"] = "a<b";
  v["list"] = OrderedJson::array({1, 2.5, true, nullptr});
  v["empty"] = OrderedJson::object();
  v["none"] = OrderedJson::array();
  v["nested"] = OrderedJson::object({{"k", OrderedJson::array({OrderedJson::object({{"x", 1}})})}});
  EXPECT_EQ(write(v),
            R"({"name":"a\u003cb","list":[1,2.5,true,null],"empty":{},"none":[],"nested":{"k":[{"x":1}]}})");
  EXPECT_EQ(reply(v), write(v) + "\n");
  // Two spaces per level, and one space after the colon. Empty containers stay closed on one line
  // as {} and [], and the escapes match those of the compact form.
  const char* indented =
      "{\n"
      "  \"name\": \"a\\u003cb\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    true,\n"
      "    null\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"none\": [],\n"
      "  \"nested\": {\n"
      "    \"k\": [\n"
      "      {\n"
      "        \"x\": 1\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(writeIndented(v), indented);
  EXPECT_EQ(writeIndented(Json::array()), "[]");
  EXPECT_EQ(writeIndented(Json("x")), "\"x\"");
}

TEST(JsonParse, ValuesAndRoundTrip) {
  auto r = parse(R"( {"b":[1,-2,3.5,1e2,18446744073709551615,true,false,null],"a":"x\u00e9\ud83d\ude00\n"} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Json& v = *r;
  EXPECT_TRUE(v["b"][0].is_number_integer());
  EXPECT_EQ(v["b"][1].get<int64_t>(), -2);
  EXPECT_TRUE(v["b"][2].is_number_float());
  // The kind follows the spelling: 1e2 has an exponent and so is a float although its value is
  // whole. Once written it is 100, so reading that text again would give an integer.
  EXPECT_TRUE(v["b"][3].is_number_float());
  // Above the int64 range but within uint64, so it must stay an exact unsigned integer.
  EXPECT_TRUE(v["b"][4].is_number_unsigned());
  EXPECT_EQ(v["a"].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(write(v), R"({"a":"xé😀\n","b":[1,-2,3.5,100,18446744073709551615,true,false,null]})");
}

TEST(JsonParse, OrderedKeepsMemberOrderAndLastRepeatWins) {
  auto r = parseOrdered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(r.ok());
  // A repeated name takes the last value but keeps the place of its first appearance, so z stays
  // ahead of a.
  EXPECT_EQ(write(*r), R"({"z":3,"a":2})");
  auto m = parse(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(write(*m), R"({"a":2,"z":3})");
}

TEST(JsonParse, StringsAreCleaned) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\/\b\f")", "/\b\f"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.out) << c.in;
  }
}

TEST(JsonParse, Errors) {
  struct Case {
    const char* in;
    const char* whole;  // parse
    const char* first;  // parseFirst
  };
  // A null third column means parseFirst reports the same text as parse. They differ only when
  // input runs out: parseFirst says "EOF" if no value had begun and "unexpected EOF" if one was
  // cut short. The last row is valid syntax, but its value is too large for a double, so it gets a
  // type error instead of a syntax error.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {"  \n", "unexpected end of JSON input", "EOF"},
      {"{\"a\":", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,]", "invalid character ']' looking for beginning of value", nullptr},
      {"{\"a\" 1}", "invalid character '1' after object key", nullptr},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", nullptr},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", nullptr},
      {"[1 2]", "invalid character '2' after array element", nullptr},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", nullptr},
      {"nil", "invalid character 'i' in literal null (expecting 'u')", nullptr},
      {"\"a\nb\"", "invalid character '\\n' in string literal", nullptr},
      {"\"\\x\"", "invalid character 'x' in string escape code", nullptr},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", nullptr},
      {"-x", "invalid character 'x' in numeric literal", nullptr},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", nullptr},
      {"1ex", "invalid character 'x' in exponent of numeric literal", nullptr},
      {"'a'", "invalid character '\\'' looking for beginning of value", nullptr},
      {"1e999", "json: cannot unmarshal number 1e999 into Go value of type float64", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.whole) << c.in;
    auto f = parseFirst(c.in);
    ASSERT_FALSE(f.ok()) << c.in;
    EXPECT_EQ(f.error().message(), c.first ? c.first : c.whole) << c.in;
  }
}

TEST(JsonParse, TrailingTextWholeVersusFirst) {
  const char* cases[] = {R"({"a":1}{"b":2})", R"({"a":1} x)", R"({"a":1}])"};
  for (const char* text : cases) {
    auto whole = parse(text);
    ASSERT_FALSE(whole.ok()) << text;
    // Only part of the message is compared, since the offending character differs between the
    // cases.
    EXPECT_NE(whole.error().message().find("after top-level value"), std::string::npos);
    // parseFirst stops at the end of the first value and ignores the rest, even text that is no
    // JSON, such as a stray bracket.
    auto first = parseFirst(text);
    ASSERT_TRUE(first.ok()) << text;
    EXPECT_EQ(write(*first), R"({"a":1})");
  }
  auto blanks = parse("{\"a\":1} \r\n\t");
  EXPECT_TRUE(blanks.ok());
}

TEST(JsonParse, TinyNumbersUnderflowToZero) {
  // Values too small for a double are accepted as zero, whereas too large ones such as 1e999 are
  // errors.
  auto r = parse("[1e-400, -0.0000e-999]");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].get<double>(), 0.0);
}

TEST(JsonParse, NestingIsBounded) {
  // A depth of 1000 is the last one accepted; the next opening bracket is refused.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_TRUE(parse(deep).ok());
  const std::string tooDeep = std::string(1001, '[') + std::string(1001, ']');
  auto r = parse(tooDeep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
  // 600 arrays leave room for 400 objects, so the 401st brace is level 1001 and is named in the
  // error. Nothing is closed here: if objects were not counted, the message would be about the end
  // of input instead.
  std::string mixed(600, '[');
  for (int i = 0; i < 500; ++i) mixed += "{\"a\":";
  auto objects = parse(mixed);  // objects count too
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().message(), "invalid character '{' exceeded max depth");
  // Far deeper input fails the same way rather than exhausting the stack.
  EXPECT_FALSE(parse(std::string(1000000, '[')).ok());
}

TEST(JsonReadField, StrictKinds) {
  auto body = parse(R"({"name":"n","flag":true,"count":7,"big":9007199254740993,"ratio":0.5,
    "tags":["a",null,"c"],"meta":{"k":1,"l":[2]},"nul":null,"frac":1.5,"whole":3.0,"neg":-4})");
  ASSERT_TRUE(body.ok());
  const Json& b = *body;

  std::string s = "keep";
  EXPECT_FALSE(readField(b, "name", s));
  EXPECT_EQ(s, "n");
  // A missing member and an explicit null are both successes that leave the target alone, so a
  // caller can set a default beforehand.
  s = "keep";
  EXPECT_FALSE(readField(b, "missing", s));
  EXPECT_FALSE(readField(b, "nul", s));
  EXPECT_EQ(s, "keep");

  bool flag = false;
  EXPECT_FALSE(readField(b, "flag", flag));
  EXPECT_TRUE(flag);

  // 9007199254740993 is 2^53 + 1, which no double can hold; an exact result proves the integer is
  // not read through a double.
  int64_t i64 = 0;
  EXPECT_FALSE(readField(b, "big", i64));
  EXPECT_EQ(i64, 9007199254740993LL);
  int i = 0;
  EXPECT_FALSE(readField(b, "neg", i));
  EXPECT_EQ(i, -4);

  // A double target takes an integer, but the reverse is refused below even for 3.0.
  double d = 0;
  EXPECT_FALSE(readField(b, "count", d));
  EXPECT_EQ(d, 7.0);

  // The list replaces the old content rather than adding to it, and a null element becomes an
  // empty string in its place instead of being dropped.
  std::vector<std::string> tags{"old"};
  EXPECT_FALSE(readField(b, "tags", tags));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));

  Json meta;
  // Reading into a Json target turns integers into doubles at every depth, while the typed targets
  // above keep them exact.
  EXPECT_FALSE(readField(b, "meta", meta));
  EXPECT_TRUE(meta["k"].is_number_float());
  EXPECT_TRUE(meta["l"][0].is_number_float());

  struct Bad {
    Error err;
    const char* text;
  };
  std::vector<std::string> list;
  // The integer rows show two separate checks. "whole" holds 3.0 and is refused because of its
  // kind, though the message prints it as 3; "big" is an integer that fits int64 but is out of
  // range for int.
  const Bad bad[] = {
      {readField(b, "name", flag), "json: cannot unmarshal string into field name of type bool"},
      {readField(b, "flag", s), "json: cannot unmarshal bool into field flag of type string"},
      {readField(b, "frac", i), "json: cannot unmarshal number 1.5 into field frac of type int"},
      {readField(b, "whole", i64), "json: cannot unmarshal number 3 into field whole of type int64"},
      {readField(b, "big", i), "json: cannot unmarshal number 9007199254740993 into field big of type int"},
      {readField(b, "meta", d), "json: cannot unmarshal object into field meta of type float64"},
      {readField(b, "tags", s), "json: cannot unmarshal array into field tags of type string"},
      {readField(b, "name", list), "json: cannot unmarshal string into field name of type []string"},
      {readField(b, "meta", list), "json: cannot unmarshal object into field meta of type []string"},
  };
  for (const auto& c : bad) EXPECT_EQ(c.err.message(), c.text);
  EXPECT_TRUE(list.empty());

  auto mixed = parse(R"({"tags":["a",1]})");
  tags = {"old"};
  // The error is about the element, so it says "number 1" and "type string", not []string as when
  // the member itself has the wrong kind.
  EXPECT_EQ(readField(*mixed, "tags", tags).message(), "json: cannot unmarshal number 1 into field tags of type string");
  EXPECT_EQ(tags, std::vector<std::string>{"old"});  // unchanged on error
}

TEST(JsonReadField, FreeFormMap) {
  auto body = parse(R"({"m":{"n":1,"s":"x"},"a":[1],"nul":null})");
  std::map<std::string, Json> m{{"old", 1}};
  EXPECT_FALSE(readField(*body, "nul", m));
  EXPECT_EQ(m.count("old"), 1u);
  EXPECT_FALSE(readField(*body, "m", m));
  // Two entries and not three: a member object replaces the map, so "old" is gone, whereas the
  // null above left it in place.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["n"].is_number_float());
  EXPECT_EQ(readField(*body, "a", m).message(),
            "json: cannot unmarshal array into field a of type map[string]interface {}");
  EXPECT_EQ(fieldTypeError(Json(2.5), "x.y", "string").message(),
            "json: cannot unmarshal number 2.5 into field x.y of type string");
  EXPECT_EQ(valueTypeError(Json::array(), "zelvix.ToolCall").message(),
            "json: cannot unmarshal array into Go value of type zelvix.ToolCall");
}

TEST(JsonNumbersAsDoubles, ConvertsEveryNumber) {
  Json v = {{"a", 1}, {"b", Json::array({2, uint64_t{3}, "4"})}};
  Json d = numbersAsDoubles(v);
  // The kinds are checked directly because the text written at the end would be the same for
  // integers: a whole double prints without a point.
  EXPECT_TRUE(d["a"].is_number_float());
  EXPECT_TRUE(d["b"][0].is_number_float());
  EXPECT_TRUE(d["b"][1].is_number_float());
  EXPECT_TRUE(d["b"][2].is_string());
  EXPECT_EQ(write(d), R"({"a":1,"b":[2,3,"4"]})");
}

}  // namespace
}  // namespace orvane::json
