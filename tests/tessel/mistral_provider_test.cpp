// The Mistral provider: request bytes, answers with tool calls, schema requests and streams.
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

std::unique_ptr<CompatibleChatProvider> mistral() {
  auto p = std::make_unique<CompatibleChatProvider>(providers::kMistralTraits, "m-key", "mistral-small", types::HeaderMap{});
  config::Config cfg;
  cfg.Temperature = 0.2;
  cfg.MaxTokens = 32;
  p->SetDefaultOptions(cfg);
  return p;
}

struct MistralLoopback : ProviderLoopback {
  void SetUp() override { pointAt("LLM_MISTRAL_ENDPOINT", "/v1/chat/completions"); }
};

TEST_F(MistralLoopback, SchemaRequestCarriesOnlyTheCallersOptions) {
  server.setHandler(LoopbackServer::fixed(200, R"({"choices":[{"message":{"content":"{\"name\":\"Ada\"}"}}]})"));
  auto m = coreModel("mistral", "mistral-small");
  m->SetOption("strict", true);
  Value schema(ValueMap{{"type", "object"},
                        {"properties", Value(ValueMap{{"name", Value(ValueMap{{"type", "string"}})}})},
                        {"required", Value(std::vector<std::string>{"name"})}});
  auto text = m->GenerateWithSchema(Context::background(), m->NewPrompt("Who?"), schema);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"name":"Ada"})");
  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer test-secret-key-0123456789");
  EXPECT_EQ(req.body, R"({"messages":[{"content":"Who?","role":"user"}],"model":"mistral-small",)"
                      R"("response_format":{"schema":{"properties":{"name":{"type":"string"}},"required":["name"],)"
                      R"("type":"object"},"strict":true,"type":"json_schema"},"strict":true})");
}

TEST_F(MistralLoopback, ErrorBodyAndStream) {
  server.setHandler(LoopbackServer::fixed(422, R"({"message":"bad model"})"));
  auto m = coreModel("mistral", "mistral-small");
  auto failed = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to generate after 1 attempts");

  server.setHandler(sseReply("data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"jour\"}}]}\n\n"
                             "data: [DONE]\n\n"));
  auto d = streamAll(m, "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Bonjour");
  auto req = server.requests().back();
  EXPECT_EQ(req.body, R"({"max_tokens":64,"messages":[{"content":"Hi","role":"user"}],"model":"mistral-small",)"
                      R"("stream":true,"temperature":0.5})");
}

TEST(MistralProvider, FixedValues) {
  CleanLibraryEnv env;
  auto p = mistral();
  EXPECT_EQ(p->Name(), "mistral");
  EXPECT_EQ(p->Endpoint(), "https://api.mistral.ai/v1/chat/completions");
  EXPECT_TRUE(p->SupportsJSONSchema());
  EXPECT_TRUE(p->SupportsStreaming());
}

TEST(MistralProvider, MessageListLeavesTheProviderSystemPromptOut) {
  auto p = mistral();
  p->SetOption("system_prompt", "provider S");
  std::vector<types::MemoryMessage> messages = {{"user", "q", 0, "", {{"name", "x"}}}};
  ValueMap none;
  auto body = p->PrepareRequestWithMessages(messages, none);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"max_tokens":32,"messages":[{"content":"q","role":"user"}],"model":"mistral-small",)"
                   R"("temperature":0.2})");
  ValueMap caller{{"system_prompt", "S"}, {"max_completion_tokens", 5}};
  body = p->PrepareRequestWithMessages(messages, caller);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"max_completion_tokens":5,"max_tokens":32,"messages":[{"content":"S","role":"system"},)"
                   R"({"content":"q","role":"user"}],"model":"mistral-small","temperature":0.2})");
}

TEST(MistralProvider, StrictOnlyWhenTheCallerSaysTrue) {
  auto p = mistral();
  for (const auto& [strict, inside] : std::vector<std::pair<Value, bool>>{{true, true}, {false, false}, {"true", false}}) {
    ValueMap options{{"strict", strict}};
    auto body = p->PrepareRequestWithSchema("P", options, Value(ValueMap{{"type", "string"}}));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->find(R"("strict":true,"type":"json_schema")") != std::string::npos, inside) << *body;
    EXPECT_EQ(body->find("temperature"), std::string::npos);
  }
  // A caller's own "response_format" that is no object gets nothing added.
  ValueMap replaced{{"strict", true}, {"response_format", "json"}};
  auto body = p->PrepareRequestWithSchema("P", replaced, Value(ValueMap{{"type", "string"}}));
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find(R"("response_format":"json")"), std::string::npos);
}

TEST(MistralProvider, AnswersWithToolCalls) {
  auto p = mistral();
  auto withCall = p->ParseResponse(
      R"({"choices":[{"message":{"content":"Sure","tool_calls":[{"function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"function":{"name":"noop","arguments":{"a":[1,2]}}}]}}]})");
  ASSERT_TRUE(withCall.ok()) << withCall.error().message();
  EXPECT_EQ(*withCall,
            "Sure\n<function_call>{\"arguments\":{\"city\":\"Paris\"},\"name\":\"get_weather\"}</function_call>"
            "\n<function_call>{\"arguments\":{\"a\":[1,2]},\"name\":\"noop\"}</function_call>");

  auto onlyCall = p->ParseResponse(R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})");
  ASSERT_FALSE(onlyCall.ok());
  EXPECT_EQ(onlyCall.error().message(), "empty response from API");

  auto badArgs = p->ParseResponse(R"({"choices":[{"message":{"content":"x","tool_calls":[{"function":{"name":"f"}}]}}]})");
  ASSERT_FALSE(badArgs.ok());
  EXPECT_EQ(badArgs.error().message().rfind("error parsing function arguments: ", 0), 0u);

  auto broken = p->ParseResponse("{");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("error parsing response: ", 0), 0u);
}

TEST(MistralProvider, StreamChunks) {
  auto p = mistral();
  EXPECT_EQ(*p->ParseStreamResponse(R"({"choices":[{"delta":{"content":"a"}}]})"), "a");
  EXPECT_EQ(*p->ParseStreamResponse(R"({"choices":[]})"), "");
  EXPECT_FALSE(p->ParseStreamResponse("[DONE]").ok());
  EXPECT_FALSE(p->ParseStreamResponse(R"({"choices":[{"delta":{"content":5}}]})").ok());
}

}  // namespace
}  // namespace orvane::tessel::testing
