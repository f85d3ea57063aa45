// The Cerebras provider and the chat-completions wire format it shares with DeepSeek.
#include "inference/cerebras_provider.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/scoped_env.h"
#include "tessel/tessel_test_env.h"
#include "tessel/utils/jsonschema.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::ScopedEnv;
using tessel::testing::RecordingLogger;
using tessel::types::Value;
using tessel::types::ValueMap;

// The configuration the library gives the primary attempt with its default settings.
tessel::config::Config primaryConfig() {
  tessel::config::Config c;
  c.Model = "llama-4-scout-17b-16e-instruct";
  c.MaxTokens = 4000;
  c.Temperature = 0.7;
  c.TopP = 0.9;
  c.APIKeys = std::map<std::string, std::string>{{"cerebras", "csk-from-config-0123456789"}};
  return c;
}

std::shared_ptr<CerebrasProvider> provider(const std::string& key = "csk-key-0123456789abcdef") {
  auto p = std::make_shared<CerebrasProvider>(key, "llama-4-scout-17b-16e-instruct", HeaderMap{});
  p->SetDefaultOptions(primaryConfig());
  return p;
}

std::string body(CerebrasProvider& p, const std::string& prompt, ValueMap options = {}) {
  auto b = p.PrepareRequest(prompt, options);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? *b : "";
}

TEST(CerebrasProvider, PrimaryBodyWithLibraryDefaults) {
  auto p = provider();
  EXPECT_EQ(body(*p, "Hi <you> & me"),
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Hi \u003cyou\u003e \u0026 me"}],"max_tokens":4000,"temperature":0.7})");
  auto s = p->settings();
  EXPECT_EQ(s.apiKey, "csk-key-0123456789abcdef");  // a key of its own wins over the configuration's
  EXPECT_FALSE(s.topP);
  EXPECT_FALSE(s.seed);
}

TEST(CerebrasProvider, ModelFromConstructorEnvironmentOrDefault) {
  ScopedEnv env;
  env.unset("CEREBRAS_MODEL_NAME");
  EXPECT_EQ(CerebrasProvider("k", "", {}).settings().model, "llama-4-scout-17b-16e-instruct");
  env.set("CEREBRAS_MODEL_NAME", "llama-other");
  EXPECT_EQ(CerebrasProvider("k", "", {}).settings().model, "llama-other");
  EXPECT_EQ(CerebrasProvider("k", "given", {}).settings().model, "given");
  EXPECT_EQ(CerebrasProvider("k", "", {}).settings().maxTokens, 1000);
}

TEST(CerebrasProvider, OptionsReadByKind) {
  struct Case {
    const char* name;
    ValueMap options;
    std::string expectedTail;  // the body after the messages
  };
  const std::vector<Case> cases = {
      {"no options", {}, R"("max_tokens":4000,"temperature":0.7})"},
      {"integer temperature ignored", {{"temperature", Value(1)}}, R"("max_tokens":4000,"temperature":0.7})"},
      {"float temperature 0 sent", {{"temperature", Value(0.0)}}, R"("max_tokens":4000,"temperature":0})"},
      {"float32 temperature ignored", {{"temperature", Value(0.2f)}}, R"("max_tokens":4000,"temperature":0.7})"},
      {"max_tokens 0.5 leaves the key out", {{"max_tokens", Value(0.5)}}, R"("temperature":0.7})"},
      {"max_tokens -3 keeps the provider's", {{"max_tokens", Value(-3)}}, R"("max_tokens":4000,"temperature":0.7})"},
      {"max_tokens 12.9 cut", {{"max_tokens", Value(12.9)}}, R"("max_tokens":12,"temperature":0.7})"},
      {"stop as one text ignored", {{"stop", Value("END")}}, R"("max_tokens":4000,"temperature":0.7})"},
      {"stop as a list", {{"stop", Value(std::vector<std::string>{"a", "b"})}},
       R"("max_tokens":4000,"stop":["a","b"],"temperature":0.7})"},
      {"seed as int64", {{"seed", Value(int64_t{42})}}, R"("max_tokens":4000,"seed":42,"temperature":0.7})"},
      {"seed as float", {{"seed", Value(7.8)}}, R"("max_tokens":4000,"seed":7,"temperature":0.7})"},
      {"top_p float", {{"top_p", Value(0.5)}}, R"("max_tokens":4000,"temperature":0.7,"top_p":0.5})"},
      {"stream true", {{"stream", Value(true)}}, R"("max_tokens":4000,"stream":true,"temperature":0.7})"},
      {"stream false", {{"stream", Value(false)}}, R"("max_tokens":4000,"temperature":0.7})"},
      {"tool_choice AUTO", {{"tool_choice", Value("AUTO")}}, R"("max_tokens":4000,"temperature":0.7,"tool_choice":"auto"})"},
      {"tool_choice required", {{"tool_choice", Value("Required")}},
       R"("max_tokens":4000,"temperature":0.7,"tool_choice":"required"})"},
      {"tool_choice function name", {{"tool_choice", Value("get_weather")}},
       R"("max_tokens":4000,"temperature":0.7,"tool_choice":"auto"})"},
      {"tool_choice number", {{"tool_choice", Value(3)}}, R"("max_tokens":4000,"temperature":0.7,"tool_choice":"auto"})"},
      {"tool_choice null", {{"tool_choice", Value()}}, R"("max_tokens":4000,"temperature":0.7,"tool_choice":"auto"})"},
      {"tool_choice function map",
       {{"tool_choice", Value(ValueMap{{"type", "function"}, {"function", Value(ValueMap{{"name", "f"}})}})}},
       R"("max_tokens":4000,"temperature":0.7,"tool_choice":"auto"})"},
      {"unknown keys ignored", {{"system_prompt", Value("x")}, {"frequency", Value(1.0)}},
       R"("max_tokens":4000,"temperature":0.7})"},
  };
  auto p = provider();
  const std::string head = R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Q"}],)";
  for (const auto& c : cases) {
    EXPECT_EQ(body(*p, "Q", c.options), head + c.expectedTail) << c.name;
  }
  EXPECT_EQ(body(*p, "Q", {{"model", Value("other")}}),
            R"({"model":"other","messages":[{"role":"user","content":"Q"}],"max_tokens":4000,"temperature":0.7})");
  EXPECT_EQ(body(*p, "Q", {{"model", Value("")}}), head + R"("max_tokens":4000,"temperature":0.7})");
}

TEST(CerebrasProvider, ToolChoiceProcessLogLines) {
  auto p = provider();
  LogCapture log;
  body(*p, "Q", {{"tool_choice", Value("get_weather")}});
  body(*p, "Q", {{"tool_choice", Value(3)}});
  body(*p, "Q", {{"tool_choice", Value()}});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Interpreting tool_choice string 'get_weather' as specific function request.");
  EXPECT_EQ(lines[1], "Warning: Specific tool_choice map provided, assigning 'auto' for now.");
  EXPECT_EQ(lines[2], "Warning: Unsupported tool_choice type: int. Defaulting to 'auto'.");
}

TEST(CerebrasProvider, EmptyPromptAndMessageLists) {
  auto p = provider();
  EXPECT_EQ(body(*p, ""),
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user"}],"max_tokens":4000,"temperature":0.7})");
  ValueMap none;
  auto empty = p->PrepareRequestWithMessages({}, none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"model":"llama-4-scout-17b-16e-instruct","messages":[],"max_tokens":4000,"temperature":0.7})");
}

TEST(CerebrasProvider, RolesMapped) {
  auto p = provider();
  std::vector<tessel::types::MemoryMessage> messages;
  for (const char* role : {"AI", "System", "Assistant", "TOOL", "model", "function", ""}) {
    tessel::types::MemoryMessage m;
    m.Role = role;
    m.Content = "c";
    m.Tokens = 5;
    m.Metadata = {{"x", Value(1)}};
    messages.push_back(m);
  }
  messages.back().Content = "";
  ValueMap none;
  auto b = p->PrepareRequestWithMessages(messages, none);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b,
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"assistant","content":"c"},{"role":"system","content":"c"},)"
            R"({"role":"assistant","content":"c"},{"role":"tool","content":"c"},{"role":"user","content":"c"},)"
            R"({"role":"user","content":"c"},{"role":"user"}],"max_tokens":4000,"temperature":0.7})");
}

TEST(CerebrasProvider, ToolsConverted) {
  ValueMap params{{"type", "object"},
                  {"properties", Value(ValueMap{{"city", Value(ValueMap{{"type", "string"}})}})},
                  {"required", Value(std::vector<std::string>{"city"})}};
  std::vector<tessel::utils::Tool> tools = {
      {"function", {"get_weather", "Weather now", params}},
      {"retrieval", {"skip_me", "", {}}},
      {"function", {"ping", "", {}}},
  };
  auto p = provider();
  LogCapture log;
  auto b = body(*p, "Q", {{"tools", Value(tools)}});
  EXPECT_EQ(b,
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Q"}],"max_tokens":4000,"temperature":0.7,)"
            R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather now",)"
            R"("parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"ping","parameters":{"type":"object","properties":{}}}}]})");
  EXPECT_EQ(log.lines().at(0), "Warning: Skipping non-function tool type 'retrieval'");
  // Only non-function tools: "tools" left out.
  EXPECT_EQ(body(*p, "Q", {{"tools", Value(std::vector<tessel::utils::Tool>{tools[1]})}}),
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Q"}],"max_tokens":4000,"temperature":0.7})");
}

TEST(CerebrasProvider, SchemaRequest) {
  auto p = provider();
  tessel::utils::SchemaGenerator gen;
  auto schemaType = tessel::utils::SchemaType::object(
      "Answer", {{"city", tessel::utils::SchemaType::string(), "", true, std::nullopt}});
  Value schema(gen.Reflect(*schemaType));
  ValueMap options;
  auto b = p->PrepareRequestWithSchema("Q", options, schema);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const std::string doc = schema.asSchema().bytes();
  EXPECT_EQ(*b, R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Q"}],"max_tokens":4000,)"
                R"("response_format":{"type":"json_schema","json_schema":{"name":"structured_output","schema":)" +
                    doc + R"(}},"temperature":0.7})");
  EXPECT_TRUE(options.count("_schema_internal"));  // the caller's map keeps the entry

  auto none = p->PrepareRequestWithSchema("Q", options, Value());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("no JSON schema could be derived"), std::string::npos);

  // A schema option that is not a schema object is left out, with an error line.
  auto logger = std::make_shared<RecordingLogger>();
  p->SetLogger(logger);
  EXPECT_EQ(body(*p, "Q", {{"_schema_internal", Value("{}")}}),
            R"({"model":"llama-4-scout-17b-16e-instruct","messages":[{"role":"user","content":"Q"}],"max_tokens":4000,"temperature":0.7})");
  EXPECT_EQ(logger->matching("ERROR: Schema in options").size(), 1u) << logger->all();
}

TEST(CerebrasProvider, StreamRequestMarksStream) {
  auto p = provider();
  ValueMap options;
  auto b = p->PrepareStreamRequest("Q", options);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->find(R"("stream":true)"), std::string::npos);
  EXPECT_TRUE(options.at("stream").asBool());
}

TEST(CerebrasProvider, NonFiniteTemperatureFails) {
  auto p = provider();
  ValueMap options{{"temperature", Value(std::numeric_limits<double>::quiet_NaN())}};
  auto b = p->PrepareRequest("Q", options);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "json: unsupported value: NaN");
}

TEST(CerebrasProvider, ParseResponse) {
  struct Case {
    std::string body;
    std::string text;   // when no error
    std::string error;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"A"},"finish_reason":"stop"},{"message":{"content":"B"}}]})",
       "A", ""},
      {R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":3}})", "", ""},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       "", ""},
      {"{}", "", "no response choices returned from Cerebras"},
      {"null", "", "no response choices returned from Cerebras"},
      {R"({"error":{"message":"bad key","code":401}})", "", "cerebras API error: map[code:401 message:bad key]"},
      {R"({"error":"quota"})", "", "cerebras API error: quota"},
      {"not json", "", "failed to unmarshal Cerebras response: invalid character"},
      {R"({"choices":[{"message":{"content":5}}]})", "",
       "failed to unmarshal Cerebras response: json: cannot unmarshal number into Go struct field "
       "ChatCompletionResponse.choices.message.content of type string"},
      {R"({"created":1.5,"choices":[]})", "", "failed to unmarshal Cerebras response: json: cannot unmarshal number 1.5"},
  };
  auto p = provider();
  for (const auto& c : cases) {
    auto r = p->ParseResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.text) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.body << " -> " << r.error().message();
    }
  }
}

TEST(CerebrasProvider, ParseStreamResponse) {
  struct Case {
    std::string data;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[DONE]", "", ""},
      {"  [DONE] \n", "", ""},
      {"", "", ""},
      {R"({"choices":[{"index":0,"delta":{"content":"tok"}}]})", "tok", ""},
      {R"({"choices":[{"delta":{"content":"end"},"finish_reason":"stop"}]})", "end", ""},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})", "", ""},
      {R"({"choices":[]})", "", ""},
      {R"({"error":{"message":"overloaded"}})", "", ""},  // reads as a chunk without choices
      {R"({"error":{"message":"overloaded"},"choices":"x"})", "", "streaming API error: overloaded"},
      {R"({"error":7,"choices":"x"})", "", "received unknown error structure in stream: map[choices:x error:7]"},
      {R"(data: {"choices":[]})", "", "failed to unmarshal stream chunk: "},
  };
  auto p = provider();
  for (const auto& c : cases) {
    auto r = p->ParseStreamResponse(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.data << ": " << r.error().message();
      EXPECT_EQ(*r, c.text) << c.data;
    } else {
      ASSERT_FALSE(r.ok()) << c.data;
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
    }
  }
}

TEST(CerebrasProvider, HandleFunctionCalls) {
  auto p = provider();
  const std::string calls =
      R"({"choices":[{"message":{"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";
  auto r = p->HandleFunctionCalls(calls);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, R"([{"id":"c1","type":"function","function":{"name":"f","arguments":{"a":1}}},)"
                R"({"id":"c2","type":"function","function":{"name":"g","arguments":{}}}])");
  for (const std::string other : {R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})", "{}", "nope"}) {
    auto same = p->HandleFunctionCalls(other);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, other);
  }
}

TEST(CerebrasProvider, HeadersNeverWithoutTheirParts) {
  auto p = std::make_shared<CerebrasProvider>("csk-key-0123456789abcdef", "m", HeaderMap{{"X-Trace", "1"}});
  auto h = p->Headers();
  EXPECT_EQ(h, (HeaderMap{{"Authorization", "Bearer csk-key-0123456789abcdef"},
                          {"Content-Type", "application/json"},
                          {"User-Agent", "Pellin/1.0 (via Tessel Provider)"},
                          {"X-Trace", "1"}}));
  auto replaced = std::make_shared<CerebrasProvider>("k", "m", HeaderMap{{"User-Agent", "mine"}});
  EXPECT_EQ(replaced->Headers().at("User-Agent"), "mine");

  auto keyless = std::make_shared<CerebrasProvider>("", "m", HeaderMap{});
  auto logger = std::make_shared<RecordingLogger>();
  keyless->SetLogger(logger);
  EXPECT_FALSE(keyless->Headers().count("Authorization"));
  EXPECT_EQ(logger->matching("WARN: Cerebras API key is missing when generating headers").size(), 1u);
}

TEST(CerebrasProvider, EndpointFromEnvironmentAtEveryCall) {
  ScopedEnv env;
  env.unset("CEREBRAS_BASE_URL");
  CerebrasProvider p("k", "m", {});
  EXPECT_EQ(p.Endpoint(), "https://api.cerebras.ai/v1/chat/completions");
  env.set("CEREBRAS_BASE_URL", "http://127.0.0.1:9/anything");
  LogCapture log;
  EXPECT_EQ(p.Endpoint(), "http://127.0.0.1:9/anything");
  EXPECT_EQ(log.lines().at(0), "Using Cerebras endpoint from environment: http://127.0.0.1:9/anything");
}

TEST(CerebrasProvider, SettingsAndDefaults) {
  CerebrasProvider p("k", "llama-4-scout-17b-16e-instruct", {});
  auto logger = std::make_shared<RecordingLogger>();
  p.SetLogger(logger);
  p.SetOption("max_tokens", Value(2000));
  p.SetOption("model", Value("other-model"));
  p.SetOption("temperature", Value(1));  // wrong kind: nothing
  p.SetOption("colour", Value("blue"));
  p.SetDefaultOptions(primaryConfig());
  auto s = p.settings();
  EXPECT_EQ(s.maxTokens, 2000);
  EXPECT_EQ(s.model, "other-model");
  EXPECT_EQ(s.temperature, 0.7);
  EXPECT_EQ(s.apiKey, "k");
  EXPECT_EQ(logger->matching("WARN: Attempted to set unknown option for CerebrasProvider [key colour]").size(), 1u)
      << logger->all();
  EXPECT_EQ(logger->matching("INFO: Default options applied [model other-model maxTokens 2000]").size(), 1u);

  CerebrasProvider keyless("", "", {});
  keyless.SetDefaultOptions(primaryConfig());
  EXPECT_EQ(keyless.settings().apiKey, "csk-from-config-0123456789");
}

TEST(CerebrasProvider, ExtraHeadersNeverLogKeys) {
  CerebrasProvider p("k", "m", {});
  auto logger = std::make_shared<RecordingLogger>();
  p.SetLogger(logger);
  p.SetExtraHeaders({{"X-Api-Key", "secret-value"}, {"X-Other", "1"}});
  EXPECT_EQ(p.Headers().at("X-Api-Key"), "secret-value");
  EXPECT_EQ(logger->all().find("secret-value"), std::string::npos) << logger->all();
  EXPECT_NE(logger->all().find("Extra headers set"), std::string::npos);
}

TEST(CerebrasProvider, ConstructorLinesNeverShowTheKey) {
  ScopedEnv env;
  env.unset("CEREBRAS_MODEL_NAME");
  LogCapture log;
  CerebrasProvider p("csk-very-secret-0123456789", "", {});
  auto text = log.text();
  EXPECT_EQ(text.find("csk-very-secret"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] NewCerebrasProvider called! apiKey: true, model: "), std::string::npos);
  EXPECT_NE(text.find("Cerebras model defaulting to llama-4-scout-17b-16e-instruct"), std::string::npos);
  EXPECT_NE(text.find("NewCerebrasProvider created: model=llama-4-scout-17b-16e-instruct"), std::string::npos);
}

}  // namespace
}  // namespace orvane::inference
