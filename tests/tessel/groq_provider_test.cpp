// The Groq provider: request bytes, answers, error bodies and stream chunks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_loopback.h"
#include "tessel/providers/compatible_chat.h"

namespace orvane::tessel::testing {
namespace {

using providers::CompatibleChatProvider;
using types::Value;
using types::ValueMap;

utils::Tool weatherTool() {
  ValueMap params{{"type", "object"}, {"properties", Value(ValueMap{{"city", Value(ValueMap{{"type", "string"}})}})}};
  return utils::Tool{"function", utils::Function{"get_weather", "Weather now", params}};
}

std::unique_ptr<CompatibleChatProvider> groq() {
  auto p = std::make_unique<CompatibleChatProvider>(providers::kGroqTraits, "gsk-key", "llama-3", types::HeaderMap{{"X-Extra", "1"}});
  config::Config cfg;
  cfg.Temperature = 0.5;
  cfg.MaxTokens = 64;
  cfg.Seed = 7;
  p->SetDefaultOptions(cfg);
  return p;
}

struct GroqLoopback : ProviderLoopback {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  void SetUp() override { pointAt("LLM_GROQ_ENDPOINT", "/openai/v1/chat/completions"); }
};

TEST_F(GroqLoopback, GenerateSendsOptionsAsMembersAndReadsTheText) {
  server.setHandler(LoopbackServer::fixed(200, R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})"));
  auto m = coreModel("groq", "llama-3", log);
  llm::Prompt prompt = m->NewPrompt("Hi <you>");
  prompt.SystemPrompt = "Be brief";
  prompt.Tools = {weatherTool()};
  auto text = m->Generate(Context::background(), prompt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "Hello");

  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/openai/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer test-secret-key-0123456789");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // No system message and no tool conversion: both travel as members of their own (the prompt
  // text carries the system prompt too, as every prompt's text does).
  EXPECT_EQ(req.body,
            R"({"max_tokens":64,"messages":[{"content":"System: Be brief\n\nHi \u003cyou\u003e","role":"user"}],)"
            R"("model":"llama-3",)"
            R"("system_prompt":"Be brief","temperature":0.5,"tools":[{"type":"function","function":{"name":"get_weather",)"
            R"("description":"Weather now","parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}}]})");
  EXPECT_EQ(log->all().find("test-secret-key-0123456789"), std::string::npos);
}

TEST_F(GroqLoopback, ErrorBodyFailsTheTryAndReachesOnlyTheLog) {
  server.setHandler(LoopbackServer::fixed(401, R"({"error":{"message":"Invalid API Key"}})"));
  auto m = coreModel("groq", "llama-3", log);
  auto text = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 1 attempts");
  auto errors = log->matching("ERROR: API error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Invalid API Key"), std::string::npos);
}

TEST(GroqProvider, FixedValuesAndHeaders) {
  CleanLibraryEnv env;
  auto p = groq();
  EXPECT_EQ(p->Name(), "groq");
  EXPECT_EQ(p->Endpoint(), "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_FALSE(p->SupportsJSONSchema());
  EXPECT_TRUE(p->SupportsStreaming());
  EXPECT_EQ(p->Headers(), (types::HeaderMap{{"Authorization", "Bearer gsk-key"},
                                            {"Content-Type", "application/json"},
                                            {"X-Extra", "1"}}));
}

TEST(GroqProvider, RequestBodies) {
  auto p = groq();
  ValueMap options{{"max_completion_tokens", 9}, {"messages", "replaced"}};
  auto plain = p->PrepareRequest("P", options);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"max_completion_tokens":9,"max_tokens":64,"messages":"replaced","model":"llama-3",)"
                    R"("seed":7,"temperature":0.5})");

  std::vector<types::MemoryMessage> messages = {{"user", "u1", 3, "ephemeral", {{"x", 1}}}, {"assistant", "a1", 0, "", {}}};
  ValueMap caller{{"system_prompt", "S"}, {"structured_messages", Value(messages)}, {"top_p", 0.9}};
  p->SetOption("system_prompt", "provider system");
  auto list = p->PrepareRequestWithMessages(messages, caller);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, R"({"max_tokens":64,"messages":[{"content":"S","role":"system"},{"content":"u1","role":"user"},)"
                   R"({"content":"a1","role":"assistant"}],"model":"llama-3","seed":7,)"
                   R"("system_prompt":"provider system","temperature":0.5,"top_p":0.9})");

  ValueMap schemaOptions{{"strict", true}};
  auto schema = p->PrepareRequestWithSchema("P", schemaOptions, Value(ValueMap{{"type", "object"}}));
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, R"({"messages":[{"content":"P","role":"user"}],"model":"llama-3",)"
                     R"("response_format":{"schema":{"type":"object"},"strict":true,"type":"json_schema"},"strict":true})");

  ValueMap streamOptions;
  auto stream = p->PrepareStreamRequest("P", streamOptions);
  ASSERT_TRUE(stream.ok());
  EXPECT_NE(stream->find(R"("stream":true)"), std::string::npos);
  EXPECT_TRUE(streamOptions.at("stream").asBool());
}

TEST(GroqProvider, Answers) {
  auto p = groq();
  struct Case {
    const char* body;
    const char* text;   // expected text, or nullptr
    const char* error;  // expected error prefix
  };
  for (const auto& c : std::vector<Case>{
           {R"({"choices":[{"message":{"content":"A"}},{"message":{"content":"B"}}]})", "A", nullptr},
           {R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f"}}]}}]})", nullptr,
            "empty response from API"},
           {R"({"choices":[]})", nullptr, "empty response from API"},
           {R"({"choices":"x"})", nullptr, "error parsing response: json: cannot unmarshal string"},
           {R"(not json)", nullptr, "error parsing response: "},
       }) {
    auto r = p->ParseResponse(c.body);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
}

TEST(GroqProvider, StreamChunks) {
  auto p = groq();
  auto text = p->ParseStreamResponse(R"({"choices":[{"delta":{"content":"tok"}}]})" "\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "tok");
  auto none = p->ParseStreamResponse(R"({"id":"x"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto done = p->ParseStreamResponse("[DONE]\n");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message(), llm::kSkipToken);
}

TEST(GroqProvider, FunctionCallsInText) {
  auto p = groq();
  auto none = p->HandleFunctionCalls("plain text");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto one = p->HandleFunctionCalls(R"(x <function_call>{"name":"f","arguments":"{\"a\":1}"}</function_call>)");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, R"([{"arguments":{"a":1},"name":"f"}])");
  auto bad = p->HandleFunctionCalls("<function_call>{bad}</function_call>");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("error extracting function calls: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::tessel::testing
