/*
 * Checks the streaming Writer, which appends JSON to a string as its chained calls are made.
 * Callers only open and close containers and supply names and values; the commas, colons and line
 * breaks have to come out right without being asked for. The results are compared with fixed text
 * and also with write, writeIndented and quote, so that a streamed value and one built as a tree
 * give the same bytes.
 */
#include "platform/text/json_writer.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace orvane::json {
namespace {

// The text is returned right after fn with no finishing call, so a Writer must have appended
// everything by then. fn has to close whatever it opens.
std::string written(const std::function<void(Writer&)>& fn, bool indent = false) {
  std::string out;
  Writer w(out, indent);
  fn(w);
  return out;
}

TEST(JsonWriter, WritesRecordsInTheWireForm) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    const char* wire;
  };
  const Case cases[] = {
      {"members in the order written",
       [](Writer& w) { w.beginObject().member("z", 1).member("a", "x").member("m", true).endObject(); },
       R"({"z":1,"a":"x","m":true})"},
      {"empty containers and nesting",
       [](Writer& w) {
         w.beginArray().beginObject().endObject().beginArray().endArray().beginArray().null().endArray().endArray();
       },
       "[{},[],[null]]"},
      {"escapes in names and values",
       [](Writer& w) { w.beginObject().member("<k>", "a&b\xe2\x80\xa8\x01\xff\"\\").endObject(); },
       R"({"\u003ck\u003e":"a\u0026b\u2028\u0001\ufffd\"\\"})"},
      {"numbers",
       [](Writer& w) {
         // The overload chosen decides the form: integers keep all their digits, while doubles
         // follow the wire rules, so 100.0 is 100, 1.5e-6 is still plain and infinity becomes
         // null.
         w.beginArray().number(-7).number(uint64_t{18446744073709551615u}).number(1e-7).number(1e21).number(0.1);
         w.number(100.0).number(-0.0).number(1.5e-6).number(std::numeric_limits<double>::infinity()).endArray();
       },
       "[-7,18446744073709551615,1e-7,1e+21,0.1,100,-0,0.0000015,null]"},
      {"raw values and trees",
       [](Writer& w) {
         // raw copies its text unchanged yet counts as one value, so a comma follows it. The Json
         // tree comes out sorted and the OrderedJson one as inserted.
         w.beginObject().key("raw").raw("[1,2]").key("tree").value(Json{{"b", 1}, {"a", {1.5, "<"}}});
         w.key("ordered").value(OrderedJson{{"b", 1}, {"a", nullptr}}).endObject();
       },
       R"({"raw":[1,2],"tree":{"a":[1.5,"\u003c"],"b":1},"ordered":{"b":1,"a":null}})"},
      {"a JSON text inside a string",
       [](Writer& w) {
         // The inner Writer's output lands inside a string of the outer one, so its quotes, even
         // those given to raw, are escaped once more. A quote within an inner string is thus
         // escaped twice and ends up as \\\" in the result.
         w.beginObject().key("config").jsonText([](Writer& c) {
           c.beginObject().key("caps").beginArray().string("a\"<").endArray().member("n", 2).key("t");
           c.value(Json{{"k", "\n"}}).key("r").raw("\"q\"").endObject();
         });
         w.member("after", 1).endObject();
       },
       R"({"config":"{\"caps\":[\"a\\\"\\u003c\"],\"n\":2,\"t\":{\"k\":\"\\n\"},\"r\":\"q\"}","after":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.wire) << c.name;
}

// The text inside a string is the inner value written alone and then quoted, also when a
// JSON text holds another.
TEST(JsonWriter, JsonTextIsTheQuotedValue) {
  const OrderedJson inner = {{"x", {1, "é\xe2\x80\xa9<"}}, {"y", OrderedJson::object()}, {"z", 0.5}};
  const std::string alone = write(inner);
  EXPECT_EQ(written([&](Writer& w) { w.jsonText([&](Writer& i) { i.value(inner); }); }), quote(alone));
  // With two levels the innermost text must be escaped for both strings around it, which the
  // nested quote calls below spell out.
  const std::string twice = written([&](Writer& w) {
    w.jsonText([&](Writer& outer) {
      outer.beginArray().jsonText([&](Writer& i) { i.value(inner); }).endArray();
    });
  });
  EXPECT_EQ(twice, quote("[" + quote(alone) + "]"));
}

TEST(JsonWriter, IndentedFormOfFiles) {
  EXPECT_EQ(written([](Writer& w) {
              w.beginObject().key("a").beginArray().number(1).beginObject().endObject().endArray();
              w.key("b").beginObject().member("c", "d").endObject().endObject();
            }, true),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  }\n}");
  const Json tree = {{"list", {1, 2}}, {"empty", Json::array()}};
  // A tree passed to value must follow the Writer's indent setting all the way down.
  EXPECT_EQ(writeIndented(tree), written([&](Writer& w) { w.value(tree); }, true));
}

}  // namespace
}  // namespace orvane::json
