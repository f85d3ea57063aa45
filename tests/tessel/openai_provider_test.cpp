// The OpenAI and built-in DeepSeek providers: request bodies, headers and answer parsing.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "tessel/llm/errors.h"
#include "tessel/providers/deepseek.h"
#include "tessel/providers/openai.h"
#include "tessel_test_env.h"

namespace orvane::tessel::providers {
namespace {

using testing::CleanLibraryEnv;
using testing::RecordingLogger;
using types::Value;

// Pins the exact request JSON, headers, log text and parsed answers of the two providers without
// sending anything. Most tests build a provider, put a temperature of 0.7 and a limit of 100
// tokens through SetDefaultOptions, and compare the whole serialized body, so key order and
// escaping are part of what is checked. The parsing tests feed raw response or chunk text and
// compare the resulting text or error message. The model name matters throughout, because it
// decides which key the token limit is stored and sent under.
config::Config defaults() {
  config::Config c;
  c.Temperature = 0.7;
  c.MaxTokens = 100;
  return c;
}

// The defaults are applied before the caller gets the provider, so a body built from it carries
// temperature 0.7 and a limit of 100 unless the call's own options replace them.
std::shared_ptr<OpenAIProvider> openai(const std::string& model, HeaderMap extra = {}) {
  auto p = std::make_shared<OpenAIProvider>("sk-secret-key-value", model, extra);
  p->SetDefaultOptions(defaults());
  return p;
}

utils::Tool weatherTool() {
  types::ValueMap params{{"type", "object"},
                         {"properties", Value(types::ValueMap{{"city", Value(types::ValueMap{{"type", "string"}})}})}};
  return utils::Tool{"function", utils::Function{"get_weather", "Weather <now>", params}};
}

// The rule is case-sensitive and not tied to the start of the name: o1-mini matches but O1-mini
// does not, chatgpt-o3 matches on its ending, and O-4o still matches through the lower-case 4o it
// shares with gpt-4o.
TEST(OpenAIModelRule, MaxTokenKeyByModelName) {
  struct Case {
    const char* model;
    bool completion;
  };
  for (const auto& tc : std::vector<Case>{{"o1-mini", true},
                                          {"gpt-4o", true},
                                          {"gpt-4o-mini", true},
                                          {"chatgpt-o3", true},
                                          {"gpt-4-turbo", false},
                                          {"gpt-3.5-turbo", false},
                                          {"O1-mini", false},
                                          {"O-4o", true},
                                          {"deepseek-chat", false}}) {
    OpenAIProvider p("k", tc.model, {});
    EXPECT_EQ(p.needsMaxCompletionTokens(), tc.completion) << tc.model;
  }
}

// The token limit lives under one of two keys, never both, so a request cannot carry two competing
// limits.
TEST(OpenAIDefaults, StoredUnderTheModelsKey) {
  auto p = openai("gpt-4o");
  EXPECT_EQ(p->options().count("max_tokens"), 0u);
  EXPECT_EQ(p->options().at("max_completion_tokens"), Value(100));
  auto q = openai("gpt-4-turbo");
  EXPECT_EQ(q->options().at("max_tokens"), Value(100));
  // Setting either key removes the other, even when the new key is not the model's usual one: 7
  // replaces the default 100 under the other name, then 9 moves the limit back to max_tokens.
  q->SetOption("max_completion_tokens", 7);
  EXPECT_EQ(q->options().count("max_tokens"), 0u);
  q->SetOption("max_tokens", 9);
  EXPECT_EQ(q->options().count("max_completion_tokens"), 0u);
  EXPECT_EQ(q->options().at("max_tokens"), Value(9));

  // The seed is optional. The expected bodies in the next test come from defaults without a seed
  // and have no seed member, so an unset seed must not be stored as zero.
  config::Config withSeed = defaults();
  withSeed.Seed = 5;
  OpenAIProvider s("k", "gpt-4-turbo", {});
  s.SetDefaultOptions(withSeed);
  EXPECT_EQ(s.options().at("seed"), Value(5));
}

TEST(OpenAIBodies, Goldens) {
  struct Case {
    const char* name;
    std::string model;
    // The options are passed as a mutable reference because the builders take them that way; the
    // wrapper lets one table drive the plain, message-list and streaming builders.
    std::function<Result<std::string>(OpenAIProvider&, types::ValueMap&)> build;
    types::ValueMap options;
    std::string want;
  };
  // The first message carries a 3 and a cache mark, and neither reaches the expected body. The
  // second one's map is merged over the message: it adds the name bot, and its role tool replaces
  // assistant.
  std::vector<types::MemoryMessage> msgs = {
      {"user", "hi", 3, "ephemeral", {}},
      {"assistant", "hello", 0, "", {{"name", "bot"}, {"role", "tool"}}},
  };
  // Call options win over stored defaults, as with the limit of 50 that replaces 100 and is
  // renamed for gpt-4o. A system prompt becomes a developer message in the plain builder but a
  // system message in the message-list builder, and structured_messages is consumed without being
  // sent. The plain builder drops a tool choice that is not text and tools that are not a tool
  // list, while an unrelated option such as top_p passes through. The streaming builder sends
  // "stream":true even when the caller asked for false.
  const std::vector<Case> cases = {
      {"plain with system prompt", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P <&>", o); },
       {{"system_prompt", "S"}},
       R"({"max_tokens":100,"messages":[{"content":"S","role":"developer"},{"content":"P \u003c\u0026\u003e","role":"user"}],"model":"gpt-4-turbo","temperature":0.7})"},
      {"empty system prompt adds no message", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P", o); },
       {{"system_prompt", ""}},
       R"({"max_tokens":100,"messages":[{"content":"P","role":"user"}],"model":"gpt-4-turbo","temperature":0.7})"},
      {"caller max_tokens renamed for gpt-4o", "gpt-4o",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P", o); },
       {{"max_tokens", 50}},
       R"({"max_completion_tokens":50,"messages":[{"content":"P","role":"user"}],"model":"gpt-4o","temperature":0.7})"},
      {"tools and a text tool choice", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P", o); },
       {{"tools", Value(std::vector<utils::Tool>{weatherTool()})}, {"tool_choice", "auto"}},
       R"({"max_tokens":100,"messages":[{"content":"P","role":"user"}],"model":"gpt-4-turbo","temperature":0.7,)"
       R"("tool_choice":"auto","tools":[{"function":{"description":"Weather \u003cnow\u003e","name":"get_weather",)"
       R"("parameters":{"properties":{"city":{"type":"string"}},"type":"object"}},"strict":true,"type":"function"}]})"},
      {"map tool choice and wrong-kind tools are left out", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P", o); },
       {{"tools", "not tools"}, {"tool_choice", Value(types::ValueMap{{"type", "auto"}})}, {"top_p", 0.5}},
       R"({"max_tokens":100,"messages":[{"content":"P","role":"user"}],"model":"gpt-4-turbo","temperature":0.7,"top_p":0.5})"},
      {"caller messages replace the builder's", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequest("P", o); },
       {{"messages", "x"}, {"temperature", 0.2}},
       R"({"max_tokens":100,"messages":"x","model":"gpt-4-turbo","temperature":0.2})"},
      {"message list", "gpt-4-turbo",
       [msgs](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareRequestWithMessages(msgs, o); },
       {{"system_prompt", "S"}, {"structured_messages", Value(msgs)}},
       R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"},)"
       R"({"content":"hello","name":"bot","role":"tool"}],"model":"gpt-4-turbo","temperature":0.7})"},
      {"stream", "gpt-4-turbo",
       [](OpenAIProvider& p, types::ValueMap& o) { return p.PrepareStreamRequest("P", o); },
       {{"stream", false}, {"system_prompt", "S"}},
       R"({"max_tokens":100,"messages":[{"content":"P","role":"user"}],"model":"gpt-4-turbo","stream":true,)"
       R"("system_prompt":"S","temperature":0.7})"},
  };
  for (const auto& tc : cases) {
    // A new provider for each case keeps options stored by one case out of the next body.
    auto p = openai(tc.model);
    // The builder gets a copy, since the table is const; comparing the copy with the table entry
    // afterwards shows whether the builder changed the caller's map.
    types::ValueMap options = tc.options;
    auto body = tc.build(*p, options);
    ASSERT_TRUE(body.ok()) << tc.name << ": " << body.error().message();
    EXPECT_EQ(*body, tc.want) << tc.name;
    EXPECT_EQ(options, tc.options) << tc.name << ": the caller's map is left as it was";
  }
}

// Covers the response_format wrapper together with the schema cleaning. A tool choice given as a
// map is kept here, although the plain builder leaves it out.
TEST(OpenAIBodies, SchemaRequest) {
  auto p = openai("gpt-4o");
  types::ValueMap options{{"system_prompt", "S"}, {"tool_choice", Value(types::ValueMap{{"type", "auto"}})}};
  // The nested object and the array items show that cleaning is recursive: inner gains
  // "additionalProperties":false although it has no properties, tags loses the enum inside its
  // items, and name loses its description and minLength. The required list survives unchanged.
  const std::string schema =
      R"({"type":"object","description":"d","required":["name"],"properties":{"name":{"type":"string",)"
      R"("description":"n","minLength":1},"inner":{"type":"object","properties":{}},"tags":{"type":"array",)"
      R"("items":{"type":"string","enum":["a"]}}}})";
  auto body = p->PrepareRequestWithSchema("P", options, Value(schema));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body,
            R"({"max_completion_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"P","role":"user"}],)"
            R"("model":"gpt-4o","response_format":{"json_schema":{"name":"structured_response","schema":)"
            R"({"additionalProperties":false,"properties":{"inner":{"additionalProperties":false,"properties":{},)"
            R"("type":"object"},"name":{"type":"string"},"tags":{"items":{"type":"string"},"type":"array"}},)"
            R"("required":["name"],"type":"object"},"strict":true},"type":"json_schema"},"temperature":0.7,)"
            R"("tool_choice":{"type":"auto"}})");

  // The same schema as a map, as bytes and as a generator object give the same kind of body.
  types::ValueMap m{{"type", "string"}};
  auto fromMap = p->PrepareRequestWithSchema("P", options, Value(m));
  // Bytes are parsed as JSON text while the map is already structured, yet both must end in the
  // same body. The schema is a plain string type, so no additionalProperties is added to it.
  auto fromBytes = p->PrepareRequestWithSchema("P", options, Value::bytes(R"({"type":"string"})"));
  ASSERT_TRUE(fromMap.ok());
  ASSERT_TRUE(fromBytes.ok());
  EXPECT_EQ(*fromMap, *fromBytes);
  // Equality alone would also hold if both bodies had lost the schema, so its presence is checked
  // separately.
  EXPECT_NE(fromMap->find(R"("schema":{"type":"string"})"), std::string::npos);

  auto bad = p->PrepareRequestWithSchema("P", options, Value("{oops"));
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The parser's own wording after the prefix is left open.
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal schema string: ", 0), 0u);
  // The same broken text gives a different prefix as bytes than as a string, so the message tells
  // the caller which input form failed.
  auto badBytes = p->PrepareRequestWithSchema("P", options, Value::bytes("{oops"));
  EXPECT_EQ(badBytes.error().message().rfind("failed to unmarshal schema bytes: ", 0), 0u);
  // A number is neither text nor bytes, so it has to be encoded first, and NaN fails at that step
  // because JSON has no form for it.
  auto nan = p->PrepareRequestWithSchema("P", options, Value(std::nan("")));
  EXPECT_EQ(nan.error().message(), "failed to marshal schema: json: unsupported value: NaN");
}

// The NaN given with the call replaces the finite default of 0.7, so the encoder meets it and the
// whole request fails instead of going out with a null or a missing temperature.
TEST(OpenAIBodies, NonFiniteOptionFailsTheEncoding) {
  auto p = openai("gpt-4-turbo");
  types::ValueMap options{{"temperature", std::nan("")}};
  auto body = p->PrepareRequest("P", options);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "json: unsupported value: NaN");
}

// Dropping keywords goes together with adding one: description, minLength and $defs disappear,
// while the object gains "additionalProperties":false.
TEST(CleanSchemaForOpenAI, KeepsTheStrictSubset) {
  auto in = json::parse(R"({"type":"object","description":"x","required":["a"],"properties":{"a":{"type":"string",)"
                        R"("description":"y","minLength":2}},"$defs":{}})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(json::write(cleanSchemaForOpenAI(*in)),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})");
  // A value that is not an object has no keywords to filter and comes back unchanged.
  EXPECT_EQ(json::write(cleanSchemaForOpenAI(json::Json("text"))), R"("text")");
  // Properties of the wrong kind become an empty object instead of being copied or left out, so an
  // object schema still has a properties member.
  auto oddProps = json::parse(R"({"type":"object","properties":[1]})");
  EXPECT_EQ(json::write(cleanSchemaForOpenAI(*oddProps)),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(OpenAIHeaders, ExtraHeadersMergedAndSecretsRedactedInTheLog) {
  auto p = std::make_shared<OpenAIProvider>(
      "sk-top-secret", "gpt-4o", HeaderMap{{"X-Trace", "t1"}, {"x-goog-api-key", "hidden-1"}, {"Content-Type", "text/x"}});
  auto log = std::make_shared<RecordingLogger>();
  // The logger has to be attached before Headers is called, or the log checks below would have
  // nothing to inspect.
  p->SetLogger(log);
  HeaderMap h = p->Headers();
  // Redaction concerns the log alone; the returned map must hold the real key and the real extra
  // values, since it is what a request would use. The extra Content-Type appears with the value
  // the caller gave.
  EXPECT_EQ(h, (HeaderMap{{"Authorization", "Bearer sk-top-secret"},
                          {"Content-Type", "text/x"},
                          {"X-Trace", "t1"},
                          {"x-goog-api-key", "hidden-1"}}));
  // Extra headers can also be set after construction, and the next Headers call has to pick them
  // up.
  p->SetExtraHeaders({{"Api-Key", "hidden-2"}});
  EXPECT_EQ(p->Headers().at("Api-Key"), "hidden-2");
  // The log is copied after both Headers calls, so the checks cover the constructor's headers as
  // well as the later ones.
  const std::string all = log->all();
  EXPECT_EQ(all.find("sk-top-secret"), std::string::npos) << all;
  // The shared start "hidden-" catches both hidden-1 and hidden-2 in one search.
  EXPECT_EQ(all.find("hidden-"), std::string::npos) << all;
  // An empty log would satisfy the two absence checks, so these lines prove that the headers were
  // logged: the secret one by name with its value masked, the harmless one in full.
  EXPECT_NE(all.find("Authorization:[REDACTED]"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Trace:t1"), std::string::npos) << all;
}

// Masking depends on the option's key: api_key is logged with its value replaced, while
// temperature stays readable as 0.5. Checking both guards against masking too little and too much.
TEST(OpenAIOptions, KeyValuedOptionsNeverReachTheLog) {
  auto p = std::make_shared<OpenAIProvider>("sk-top-secret", "gpt-4o", HeaderMap{});
  auto log = std::make_shared<RecordingLogger>();
  p->SetLogger(log);
  p->SetOption("api_key", types::Value(std::string("sk-option-secret")));
  p->SetOption("temperature", types::Value(0.5));
  const std::string all = log->all();
  EXPECT_EQ(all.find("sk-option-secret"), std::string::npos) << all;
  EXPECT_NE(all.find("Option set [key api_key value [REDACTED]]"), std::string::npos) << all;
  EXPECT_NE(all.find("Option set [key temperature value 0.5]"), std::string::npos) << all;
}

TEST(OpenAIParseResponse, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // An empty string here means that parsing is expected to succeed and want is compared instead.
    std::string error;  // prefix
  };
  // Text comes from the first choice, and non-empty content hides any tool calls. Otherwise each
  // call becomes one tagged line with sorted keys: arguments sent as a string, such as
  // "{\"city\":\"Paris\"}", are decoded into an object, and arguments sent as an object are used
  // as they are. Missing arguments are an error, whereas an explicit null is rendered as null.
  const std::vector<Case> cases = {
      {"content", R"({"choices":[{"message":{"content":"Hi"}},{"message":{"content":"second"}}]})", "Hi", ""},
      {"content wins over tool calls",
       R"({"choices":[{"message":{"content":"Hi","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})", "Hi",
       ""},
      {"tool calls rendered on lines",
       R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f",)"
       R"("arguments":"{\"city\":\"Paris\"}"}},{"function":{"name":"g","arguments":{"n":1}}}]}}]})",
       "<function_call>{\"arguments\":{\"city\":\"Paris\"},\"name\":\"f\"}</function_call>\n"
       "<function_call>{\"arguments\":{\"n\":1},\"name\":\"g\"}</function_call>",
       ""},
      {"no choices", R"({"choices":[]})", "", "empty response from API"},
      {"nothing at all", R"({"choices":[{"message":{"content":""}}]})", "", "no content or tool calls in response"},
      {"arguments missing", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})", "",
       "error parsing function arguments: "},
      {"arguments null", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":null}}]}}]})",
       "<function_call>{\"arguments\":null,\"name\":\"f\"}</function_call>", ""},
      {"content of the wrong kind", R"({"choices":[{"message":{"content":7}}]})", "",
       "json: cannot unmarshal number into Go struct field Response.choices.message.content of type string"},
      {"tool call of the wrong kind", R"({"choices":[{"message":{"tool_calls":["f"]}}]})", "",
       "json: cannot unmarshal string into Go struct field Response.choices.message.tool_calls of type struct"},
      {"function name of the wrong kind",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":[],"arguments":"{}"}}]}}]})", "",
       "json: cannot unmarshal array into Go struct field Response.choices.message.tool_calls.function.name of type "
       "string"},
      {"not json", "<html>", "", ""},
  };
  auto p = openai("gpt-4o");
  for (const auto& tc : cases) {
    auto text = p->ParseResponse(tc.body);
    // This case fails with a message the table does not fix. Its error field is empty, so without
    // the early exit it would be treated as an expected success.
    if (std::string(tc.name) == "not json") {
      EXPECT_FALSE(text.ok());
      continue;
    }
    if (!tc.error.empty()) {
      ASSERT_FALSE(text.ok()) << tc.name;
      EXPECT_EQ(text.error().message().rfind(tc.error, 0), 0u) << tc.name << ": " << text.error().message();
      continue;
    }
    ASSERT_TRUE(text.ok()) << tc.name << ": " << text.error().message();
    EXPECT_EQ(*text, tc.want) << tc.name;
  }
}

TEST(OpenAIParseStreamResponse, Events) {
  auto p = openai("gpt-4o");
  EXPECT_EQ(p->ParseStreamResponse(R"({"choices":[{"delta":{"content":"tok"}}]})").value(), "tok");
  // An empty delta is a valid token with empty text, whereas the next line's delta, which holds a
  // role and no content, is reported as a chunk to skip.
  EXPECT_EQ(p->ParseStreamResponse(R"({"choices":[{"delta":{}}]})").value(), "");
  EXPECT_EQ(p->ParseStreamResponse(R"({"choices":[{"delta":{"role":"assistant"}}]})").error().message(), "skip token");
  // The surrounding space and line feed are trimmed before the end marker is compared.
  EXPECT_TRUE(isError(p->ParseStreamResponse(" [DONE]\n").error(), llm::EndOfStream()));
  // A finish reason ends the stream even when the same chunk has content, so the caller gets the
  // end signal and not "x".
  EXPECT_TRUE(isError(p->ParseStreamResponse(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})").error(),
                      llm::EndOfStream()));
  EXPECT_EQ(p->ParseStreamResponse("  \n").error().message(), "empty chunk");
  EXPECT_EQ(p->ParseStreamResponse(R"({"choices":[]})").error().message(), "no choices in response");
  EXPECT_EQ(p->ParseStreamResponse("{bad").error().message().rfind("malformed response: ", 0), 0u);
  // A bare null is valid JSON and reads as a record without choices, so it gives the same error as
  // an empty list and not the malformed one.
  EXPECT_EQ(p->ParseStreamResponse("null").error().message(), "no choices in response");
}

// A chunk whose members have the wrong kind is malformed, never an empty token; the built-in
// DeepSeek provider reads chunks the same way.
TEST(OpenAIParseStreamResponse, MembersOfTheWrongKindAreMalformed) {
  // Each cause names the path of the offending member and the kind found there. The whole chunk is
  // checked, not just the part that gives the token: a bad role fails although the content is
  // fine, and a bad second choice fails although the first one reads "ok".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"choices":[{"delta":{"content":5}}]})",
       "json: cannot unmarshal number into Go struct field StreamResponse.choices.delta.content of type string"},
      {R"({"choices":[{"delta":{"role":true,"content":"x"}}]})",
       "json: cannot unmarshal bool into Go struct field StreamResponse.choices.delta.role of type string"},
      {R"({"choices":[{"delta":"text"}]})",
       "json: cannot unmarshal string into Go struct field StreamResponse.choices.delta of type struct"},
      {R"({"choices":[{"delta":{"content":"x"},"finish_reason":1}]})",
       "json: cannot unmarshal number into Go struct field StreamResponse.choices.finish_reason of type string"},
      {R"({"choices":[["x"]]})",
       "json: cannot unmarshal array into Go struct field StreamResponse.choices of type struct"},
      {R"({"choices":[{"delta":{"content":"ok"}},{"delta":{"content":2}}]})",
       "json: cannot unmarshal number into Go struct field StreamResponse.choices.delta.content of type string"},
      {R"({"choices":{"delta":{}}})",
       "json: cannot unmarshal object into Go struct field StreamResponse.choices of type []struct"},
      {R"("chunk")", "json: cannot unmarshal string into Go value of type openai.StreamResponse"},
  };
  auto p = openai("gpt-4o");
  DeepSeekProvider d("k", "deepseek-chat", {});
  for (const auto& [data, cause] : cases) {
    // Calling through the base pointer runs both providers over the same table, so any difference
    // in their chunk reading or error text shows up here.
    for (Provider* provider : {static_cast<Provider*>(p.get()), static_cast<Provider*>(&d)}) {
      auto r = provider->ParseStreamResponse(data);
      // The token is read only when the assertion fails, which is when the result holds a value.
      ASSERT_FALSE(r.ok()) << data << " gave the token '" << *r << "'";
      EXPECT_EQ(r.error().message(), std::string("malformed response: ") + cause) << data;
    }
  }
}

TEST(OpenAIHandleFunctionCalls, ListAsJSON) {
  auto p = openai("gpt-4o");
  // Text outside the tags is ignored, the arguments string is decoded into an object, and even a
  // single call comes back inside a list.
  auto calls = p->HandleFunctionCalls(R"(x <function_call>{"name":"f","arguments":"{\"a\":1}"}</function_call>)");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(*calls, R"([{"arguments":{"a":1},"name":"f"}])");
  // Finding no calls is an error, not an empty list, so callers have to handle it apart from
  // success.
  EXPECT_EQ(p->HandleFunctionCalls("none").error().message(), "no function calls found in response");
  EXPECT_EQ(p->HandleFunctionCalls("<function_call>{x}</function_call>").error().message().rfind(
                "error extracting function calls: error unmarshaling function call: ", 0),
            0u);
}

TEST(DeepSeekProvider, OpenAIUnderAnotherNameAndAddress) {
  // The environment is put in a known state first, because the endpoint settings used at the end
  // of this test would otherwise change the default addresses checked below.
  CleanLibraryEnv env;
  DeepSeekProvider d("k", "deepseek-chat", {});
  OpenAIProvider o("k", "deepseek-chat", {});
  EXPECT_EQ(d.Name(), "deepseek");
  EXPECT_EQ(d.Endpoint(), "https://api.deepseek.com/chat/completions");
  EXPECT_EQ(o.Endpoint(), "https://api.openai.com/v1/chat/completions");
  config::Config c = defaults();
  c.Seed = 3;
  d.SetDefaultOptions(c);
  o.SetDefaultOptions(c);
  // Each provider gets its own copy of the options, since the builders take a mutable reference
  // and a change made by one must not influence the other's body.
  types::ValueMap a{{"system_prompt", "S"}, {"tools", Value(std::vector<utils::Tool>{weatherTool()})}};
  types::ValueMap b = a;
  EXPECT_EQ(d.PrepareRequest("P", a).value(), o.PrepareRequest("P", b).value());
  // Two equal bodies could both lack a default, so the token limit and the seed are looked for
  // explicitly. The model name deepseek-chat selects max_tokens.
  EXPECT_NE(d.PrepareRequest("P", a).value().find(R"("max_tokens":100)"), std::string::npos);
  EXPECT_NE(d.PrepareRequest("P", a).value().find(R"("seed":3)"), std::string::npos);
  EXPECT_EQ(d.PrepareRequestWithSchema("P", a, Value(R"({"type":"string"})")).value(),
            o.PrepareRequestWithSchema("P", b, Value(R"({"type":"string"})")).value());

  // New providers are built after the variables are set, so the checks hold whether an address is
  // read at construction or on each Endpoint call. The setting replaces the whole address, path
  // included.
  env.set("LLM_DEEPSEEK_ENDPOINT", "http://127.0.0.1:9/chat/completions");
  env.set("LLM_OPENAI_ENDPOINT", "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(DeepSeekProvider("k", "m", {}).Endpoint(), "http://127.0.0.1:9/chat/completions");
  EXPECT_EQ(OpenAIProvider("k", "m", {}).Endpoint(), "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace
}  // namespace orvane::tessel::providers
