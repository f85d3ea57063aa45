// The Cohere provider: unfiltered options, the single-message form, answers with tool calls.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/providers/cohere.h"

namespace orvane::tessel::testing {
namespace {

using providers::CohereProvider;
using types::Value;
using types::ValueMap;

std::unique_ptr<CohereProvider> cohere() {
  auto p = std::make_unique<CohereProvider>("co-key", "command-r", types::HeaderMap{});
  config::Config cfg;
  cfg.Temperature = 0.3;
  cfg.MaxTokens = 20;
  p->SetDefaultOptions(cfg);
  return p;
}

struct CohereLoopback : ProviderLoopback {
  void SetUp() override { pointAt("LLM_COHERE_ENDPOINT", "/v2/chat"); }
};

TEST_F(CohereLoopback, GenerateRequestAnswerAndErrorBody) {
  server.setHandler(LoopbackServer::fixed(
      200, R"({"message":{"role":"assistant","content":[{"type":"text","text":"It is "},{"type":"text","text":"sunny."}],)"
           R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"log","arguments":"{\"ok\":true}"}}]}})"));
  auto m = coreModel("cohere", "command-r");
  llm::Prompt prompt = m->NewPrompt("Weather?");
  prompt.SystemPrompt = "S";
  auto text = m->Generate(Context::background(), prompt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "It is sunny.\n<function_call>{\"arguments\":{\"ok\":true},\"name\":\"log\"}</function_call>");
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/v2/chat");
  EXPECT_EQ(req.header("Authorization"), "Bearer test-secret-key-0123456789");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"max_tokens":64,"messages":[{"content":"System: S\n\nWeather?","role":"user"}],)"
                      R"("model":"command-r","stream":false,"system_prompt":"S","temperature":0.5})");

  server.setHandler(LoopbackServer::fixed(429, R"({"message":"slow down"})"));
  auto failed = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to generate after 1 attempts");
}

TEST_F(CohereLoopback, StreamChunksCarryText) {
  server.setHandler(sseReply("data: {\"text\":\"Hi \"}\n\ndata: {\"is_finished\":false}\n\ndata: {\"text\":\"there\"}\n\n"
                             "data: not json\n\n"));
  auto m = coreModel("cohere", "command-r");
  auto d = streamAll(m, "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Hi there");
  ASSERT_EQ(d.tokens.size(), 3u);  // the chunk without text gives an empty token
  EXPECT_NE(server.requests()[0].body.find(R"("stream":true)"), std::string::npos);
}

TEST(CohereProvider, FixedValuesAndHeaders) {
  CleanLibraryEnv env;
  CohereProvider p("co-key", "command-r", {{"Content-type", "text/plain"}, {"X-Client", "t"}});
  EXPECT_EQ(p.Name(), "cohere");
  EXPECT_EQ(p.Endpoint(), "https://api.cohere.com/v2/chat");
  EXPECT_EQ(p.Headers(), (types::HeaderMap{{"Authorization", "Bearer co-key"}, {"Content-type", "text/plain"}, {"X-Client", "t"}}));
}

TEST(CohereProvider, OptionLogsKeepKeysOut) {
  auto p = cohere();
  auto log = std::make_shared<RecordingLogger>();
  p->SetLogger(log);
  p->SetOption("vendor_api_key", "very-secret-value");
  p->SetOption("top_k", 3);
  EXPECT_EQ(log->all().find("very-secret-value"), std::string::npos);
  EXPECT_EQ(log->matching("DEBUG: Setting option for Cohere [key top_k value 3]").size(), 1u);
}

TEST(CohereProvider, PromptAndSchemaRequests) {
  auto p = cohere();
  ValueMap options{{"system_prompt", "S"}, {"temperature", 0.9}, {"tools", Value(std::vector<utils::Tool>{})}};
  auto b = body(p->PrepareRequest("P", options));
  EXPECT_EQ(b["system_prompt"], "S");
  EXPECT_EQ(b["temperature"], 0.9);
  EXPECT_EQ(b["max_tokens"], 20);
  EXPECT_EQ(b["stream"], false);
  EXPECT_EQ(b["tools"], json::Json::array());

  ValueMap none;
  auto schema = body(p->PrepareRequestWithSchema("P", none, Value(ValueMap{{"type", "object"}})));
  EXPECT_EQ(schema["response_format"], (json::Json{{"type", "json_object"}, {"json_schema", {{"type", "object"}}}}));
  ValueMap replaced{{"response_format", "text"}};
  EXPECT_EQ(body(p->PrepareRequestWithSchema("P", replaced, Value()))["response_format"], "text");

  ValueMap streamOptions;
  EXPECT_EQ(body(p->PrepareStreamRequest("P", streamOptions))["stream"], true);
  EXPECT_TRUE(streamOptions.at("stream").asBool());
}

TEST(CohereProvider, SingleMessageForm) {
  auto p = cohere();
  using M = types::MemoryMessage;
  struct Case {
    const char* name;
    std::vector<M> messages;
    const char* message;
    json::Json history;
  };
  std::vector<Case> cases = {
      {"last user becomes the message",
       {{"system", "s", 0, "", {}}, {"user", "u1", 0, "", {}}, {"assistant", "a1", 0, "", {}}, {"user", "u2", 0, "", {}}},
       "u2",
       json::Json::array({{{"role", "system"}, {"message", "s"}},
                          {{"role", "user"}, {"message", "u1"}},
                          {{"role", "assistant"}, {"message", "a1"}}})},
      {"ends with assistant",
       {{"user", "u1", 0, "", {}}, {"assistant", "a1", 0, "", {}}},
       "",
       json::Json::array({{{"role", "user"}, {"message", "u1"}}, {{"role", "assistant"}, {"message", "a1"}}})},
      {"capital User is history", {{"User", "u", 0, "", {}}}, "", json::Json::array({{{"role", "User"}, {"message", "u"}}})},
      {"empty list", {}, "", json::Json::array()},
  };
  for (auto& c : cases) {
    ValueMap options{{"system_prompt", "S"}, {"structured_messages", Value(c.messages)}, {"message", "x"}};
    auto b = body(p->PrepareRequestWithMessages(c.messages, options));
    EXPECT_EQ(b["message"], c.message) << c.name;
    EXPECT_EQ(b["chat_history"], c.history) << c.name;
    EXPECT_EQ(b["preamble"], "S") << c.name;
    EXPECT_FALSE(b.contains("system_prompt")) << c.name;
    EXPECT_FALSE(b.contains("structured_messages")) << c.name;
    EXPECT_EQ(b["temperature"], 0.3) << c.name;
  }
}

TEST(CohereProvider, Answers) {
  auto p = cohere();
  struct Case {
    const char* body;
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"message":{"content":[{"type":"text","text":"a"},{"type":"thinking","text":"x"},{"type":"text","text":"b"}]}})", "ab",
            nullptr},
           {R"({"message":{"content":[],"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}})", nullptr,
            "empty response from API"},
           {R"({"message":{"content":[{"type":"text","text":""}],"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}})",
            "<function_call>{\"arguments\":{},\"name\":\"f\"}</function_call>", nullptr},
           {R"({"message":{"content":[{"type":"text","text":"a"}],"tool_calls":[{"function":{"name":"f","arguments":""}}]}})",
            nullptr, "error parsing function arguments: "},
           {R"({"message":{"content":"text"}})", nullptr, "error parsing response: "},
           {"nope", nullptr, "error parsing response: "},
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
  EXPECT_EQ(*p->ParseStreamResponse(R"({"type":"x"})"), "");
  EXPECT_FALSE(p->ParseStreamResponse(R"({"text":1})").ok());
}

}  // namespace
}  // namespace orvane::tessel::testing
