/*
 * Checks the JSON form of the wire types in both directions. A table sends text through decode and
 * encode and compares the exact result, so member order, omitted members and escaping all count.
 * Further tests look at the decoded value itself, for what the written text cannot show, and at
 * the error wording for input of the wrong kind. What fromJson returns tests false on success,
 * while a decode result must pass ok() before it is used.
 */
#include <gtest/gtest.h>

#include "zelvix/types.h"

namespace orvane::zelvix {
namespace {

// Decodes `in` as T and writes it again.
template <class T>
std::string roundTrip(const std::string& in) {
  // A failed decode is recorded without ending the test, and the empty string returned then also
  // fails the table comparison, because no row expects empty output.
  auto v = decode<T>(in);
  EXPECT_TRUE(v.ok()) << in << ": " << v.error().message();
  return v.ok() ? encode(*v) : "";
}

TEST(WireTypes, RoundTrips) {
  struct Case {
    std::string in, out;
    // Holding the instantiated roundTrip as a function pointer lets rows for different types share
    // one table.
    std::string (*trip)(const std::string&);
  };
  // Where in and out differ, the row pins a writing rule. InferenceRequest writes an empty
  // sessionId but drops an empty history, and the free-form keys use_cot, n, z come back sorted as
  // n, use_cot, z. AgentSchema keeps an empty list as [] and writes a missing one as null.
  const Case cases[] = {
      {R"({"input":"hi"})", R"({"input":"hi","sessionId":""})", roundTrip<InferenceRequest>},
      {R"({"input":"hi","history":[],"sessionId":"s","parameters":{}})", R"({"input":"hi","sessionId":"s"})",
       roundTrip<InferenceRequest>},
      {R"({"input":"a","history":[{"role":"user","content":"x","timestamp":5}],"sessionId":"s","parameters":{"use_cot":true,"n":1,"z":[2.5]}})",
       R"({"input":"a","history":[{"role":"user","content":"x","timestamp":5}],"sessionId":"s","parameters":{"n":1,"use_cot":true,"z":[2.5]}})",
       roundTrip<InferenceRequest>},
      {R"({"output":"o"})", R"({"output":"o"})", roundTrip<InferenceResponse>},
      {R"({"output":"o","toolCalls":[],"reasoning":"","metadata":{}})", R"({"output":"o"})",
       roundTrip<InferenceResponse>},
      {R"({"output":"o","toolCalls":[{"name":"t","input":{"a":"<b>"},"output":3,"timestamp":9}],"metadata":{"k":"v"}})",
       R"({"output":"o","toolCalls":[{"name":"t","input":{"a":"\u003cb\u003e"},"output":3,"timestamp":9}],"metadata":{"k":"v"}})",
       roundTrip<InferenceResponse>},
      {R"({"name":"t"})", R"({"name":"t","input":null,"output":null,"timestamp":0})", roundTrip<ToolCall>},
      {R"({"type":"string"})", R"({"type":"string","description":"","required":false})", roundTrip<ParameterSchema>},
      {R"({"type":"n","defaultValue":0})", R"({"type":"n","description":"","required":false,"defaultValue":0})",
       roundTrip<ParameterSchema>},
      {R"({})", R"({})", roundTrip<GenerationOptions>},
      {R"({"temperature":0.7,"max_tokens":10,"top_p":1,"top_k":3,"stop_sequences":["x"],"stream":true})",
       R"({"temperature":0.7,"max_tokens":10,"top_p":1,"top_k":3,"stop_sequences":["x"],"stream":true})",
       roundTrip<GenerationOptions>},
      {R"({"supportsToolCalls":true,"maxContextLength":4096})",
       R"({"supportsStreaming":false,"supportsToolCalls":true,"supportsReasoning":false,"maxContextLength":4096,"supportedParameters":null})",
       roundTrip<AgentCapabilities>},
      {R"({"tools":[],"resources":[],"prompts":[]})", R"({"tools":[],"resources":[],"prompts":[]})",
       roundTrip<AgentSchema>},
      {R"({})", R"({"tools":null,"resources":null,"prompts":null})", roundTrip<AgentSchema>},
      {R"({"tools":[{"name":"t","parameters":{"b":{"type":"x","required":true},"a":{}}}],"prompts":[{"name":"p","variables":["v"]}]})",
       R"({"tools":[{"name":"t","description":"","parameters":{"a":{"type":"","description":"","required":false},"b":{"type":"x","description":"","required":true}},"returnType":""}],"resources":null,"prompts":[{"name":"p","description":"","variables":["v"]}]})",
       roundTrip<AgentSchema>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.in), c.out) << c.in;
}

// An empty history is dropped on writing, so the round trips cannot tell it from an absent one.
// Only the decoded optional shows the difference, and null counts as absent.
TEST(WireTypes, AbsentAndEmptyHistoryStayApart) {
  auto absent = decode<InferenceRequest>(R"({"input":"x"})");
  auto empty = decode<InferenceRequest>(R"({"input":"x","history":[]})");
  auto nul = decode<InferenceRequest>(R"({"input":"x","history":null})");
  ASSERT_TRUE(absent.ok() && empty.ok() && nul.ok());
  EXPECT_FALSE(absent->History.has_value());
  ASSERT_TRUE(empty->History.has_value());
  EXPECT_TRUE(empty->History->empty());
  EXPECT_FALSE(nul->History.has_value());
}

TEST(WireTypes, FreeFormNumbersReadAsDoubles) {
  auto r = decode<InferenceRequest>(R"({"parameters":{"n":1,"deep":{"m":[2]}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Parameters.at("n").is_number_float());
  EXPECT_TRUE(r->Parameters.at("deep")["m"][0].is_number_float());
  // The same literal 7 becomes a double in the free-form Output and an integer in the typed
  // Timestamp.
  auto t = decode<ToolCall>(R"({"output":7,"timestamp":7})");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Output.is_number_float());
  EXPECT_EQ(t->Timestamp, 7);
}

TEST(WireTypes, AbsentCapabilitiesAndSchema) {
  // Starts with a value, so the check proves that null clears it.
  std::optional<AgentCapabilities> caps = AgentCapabilities{};
  ASSERT_FALSE(fromJson(Json(nullptr), caps));
  EXPECT_FALSE(caps.has_value());
  EXPECT_EQ(json::write(toJson(caps)), "null");
  std::optional<AgentSchema> schema;
  ASSERT_FALSE(fromJson(*json::parse(R"({"tools":[]})"), schema));
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(schema->Tools.has_value());
  EXPECT_EQ(json::write(toJson(std::optional<AgentSchema>())), "null");
}

TEST(WireTypes, WrongKindsAreErrors) {
  // The message names the innermost field without its path: a bad timestamp inside history reads
  // as field timestamp. A wrong list element is reported under the list's field but with the
  // element type, and a wrong top-level kind has no field to name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input":5})", "json: cannot unmarshal number 5 into field input of type string"},
      {R"({"history":{}})", "json: cannot unmarshal object into field history of type []zelvix.ConversationMessage"},
      {R"({"history":[1]})", "json: cannot unmarshal number 1 into field history of type zelvix.ConversationMessage"},
      {R"({"history":[{"timestamp":1.5}]})", "json: cannot unmarshal number 1.5 into field timestamp of type int64"},
      {R"({"parameters":[]})", "json: cannot unmarshal array into field parameters of type map[string]interface {}"},
      {R"([])", "json: cannot unmarshal array into Go value of type zelvix.InferenceRequest"},
  };
  for (const auto& [in, want] : cases) {
    auto r = decode<InferenceRequest>(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  // Unknown members are ignored; null leaves a field as it is.
  InferenceRequest keep;
  // A non-empty start value tells an untouched field from one reset to its default.
  keep.Input = "kept";
  ASSERT_FALSE(fromJson(*json::parse(R"({"input":null,"other":[1,2]})"), keep));
  EXPECT_EQ(keep.Input, "kept");
}

}  // namespace
}  // namespace orvane::zelvix
