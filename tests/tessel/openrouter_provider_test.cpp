// The OpenRouter provider: routing options, message caching, chat and text-completion
// answers, stream chunks, and its registration after the built-in providers.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/providers/openrouter.h"

namespace orvane::tessel::testing {
namespace {

using providers::OpenRouterProvider;
using types::Value;
using types::ValueMap;

std::unique_ptr<OpenRouterProvider> openrouter(const std::string& model = "openai/gpt-4o") {
  auto p = std::make_unique<OpenRouterProvider>("or-key", model, types::HeaderMap{});
  config::Config cfg;
  cfg.Temperature = 0.4;
  cfg.MaxTokens = 50;
  p->SetDefaultOptions(cfg);
  return p;
}

struct OpenRouterLoopback : ProviderLoopback {
  void SetUp() override {
    pointAt("LLM_OPENROUTER_ENDPOINT", "/api/v1/chat/completions");
    providers::registerBuiltinProviders();
  }
};

TEST_F(OpenRouterLoopback, GenerateWithRoutingOptions) {
  server.setHandler(LoopbackServer::fixed(
      200, R"({"id":"gen-1","model":"anthropic/claude","choices":[{"message":{"content":"Routed"},"finish_reason":"stop"}]})"));
  auto m = coreModel("openrouter", "openai/gpt-4o");
  m->SetOption("fallback_models", std::vector<std::string>{"anthropic/claude", "meta/llama"});
  m->SetOption("system_message", "sys");
  m->SetOption("provider_preferences", Value(ValueMap{{"order", std::vector<std::string>{"x"}}}));
  m->SetOption("enable_prompt_caching", true);
  auto text = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "Routed");
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/api/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer test-secret-key-0123456789");
  EXPECT_EQ(req.header("X-Title"), "Tessel Integration");
  EXPECT_EQ(req.header("HTTP-Referer"), providers::kOpenRouterDefaultReferer);
  EXPECT_EQ(req.body, R"({"max_tokens":64,"messages":[{"content":"sys","role":"system"},{"content":"Hi","role":"user"}],)"
                      R"("model":"openai/gpt-4o","models":["openai/gpt-4o","anthropic/claude","meta/llama"],)"
                      R"("provider":{"order":["x"]},"temperature":0.5})");

  server.setHandler(LoopbackServer::fixed(402, R"({"error":{"message":"no credits"}})"));
  auto failed = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to generate after 1 attempts");
}

TEST_F(OpenRouterLoopback, StreamSkipsCommentsAndTheClosingMarker) {
  server.setHandler(sseReply(": OPENROUTER PROCESSING\n\n"
                             "data: {\"id\":\"g\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\" you\"},\"finish_reason\":null}]}\n\n"
                             "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\n"
                             "data: [DONE]\n\n"));
  auto d = streamAll(coreModel("openrouter", "openai/gpt-4o"), "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Hi you");
}

TEST(OpenRouterProvider, RegisteredAfterTheBuiltIns) {
  providers::registerBuiltinProviders();
  auto p = providers::GetDefaultRegistry()->Get("openrouter", "k", "m", {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "openrouter");
  EXPECT_FALSE(providers::NewProviderRegistry()->Get("openrouter", "k", "m", {}).ok());
}

TEST(OpenRouterProvider, Addresses) {
  CleanLibraryEnv env;
  OpenRouterProvider p("k", "m", {{"X-Title", "Mine"}});
  EXPECT_EQ(p.Endpoint(), "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_EQ(p.CompletionsEndpoint(), "https://openrouter.ai/api/v1/completions");
  EXPECT_EQ(p.GenerationEndpoint("gen 1"), "https://openrouter.ai/api/v1/generation?id=gen 1");
  EXPECT_EQ(p.Headers().at("X-Title"), "Mine");
  env.set("LLM_OPENROUTER_ENDPOINT", "http://127.0.0.1:5/api/v1/chat/completions");
  OpenRouterProvider local("k", "m", {});
  EXPECT_EQ(local.CompletionsEndpoint(), "http://127.0.0.1:5/api/v1/completions");
}

TEST(OpenRouterProvider, OptionMerge) {
  auto p = openrouter();
  struct Case {
    const char* name;
    ValueMap options;
    std::vector<std::pair<std::string, json::Json>> want;  // member -> value (null: absent)
  };
  std::vector<Case> cases = {
      {"caller model ignored", {{"model", "x/y"}}, {{"model", "openai/gpt-4o"}}},
      {"auto route", {{"auto_route", true}}, {{"model", "openrouter/auto"}, {"auto_route", nullptr}}},
      {"auto route false stays", {{"auto_route", false}}, {{"model", "openai/gpt-4o"}, {"auto_route", false}}},
      {"fallbacks win over auto route",
       {{"auto_route", true}, {"fallback_models", std::vector<std::string>{"b"}}},
       {{"model", "openai/gpt-4o"}, {"models", {"openai/gpt-4o", "b"}}, {"auto_route", true}, {"fallback_models", nullptr}}},
      {"fallbacks not texts stay", {{"fallback_models", "b"}}, {{"fallback_models", "b"}, {"models", nullptr}}},
      {"provider temperature unless the caller's", {{"temperature", 0.9}}, {{"temperature", 0.9}, {"max_tokens", 50}}},
      {"empty system message", {{"system_message", ""}}, {{"messages", {{{"content", ""}, {"role", "system"}}, {{"content", "P"}, {"role", "user"}}}}}},
      {"caching false stays", {{"enable_prompt_caching", false}}, {{"enable_prompt_caching", false}}},
      {"caching true removed", {{"enable_prompt_caching", true}}, {{"enable_prompt_caching", nullptr}}},
      {"preferences not a map stay", {{"provider_preferences", "x"}}, {{"provider_preferences", "x"}, {"provider", nullptr}}},
      {"core options pass", {{"system_prompt", "S"}, {"custom", 1}}, {{"system_prompt", "S"}, {"custom", 1}}},
  };
  for (auto& c : cases) {
    auto b = body(p->PrepareRequest("P", c.options));
    for (const auto& [member, value] : c.want) {
      if (value.is_null()) {
        EXPECT_FALSE(b.contains(member)) << c.name << ": " << member;
      } else {
        EXPECT_EQ(b[member], value) << c.name << ": " << member;
      }
    }
  }
  ValueMap caller{{"x", 1}};
  ASSERT_TRUE(p->PrepareStreamRequest("P", caller).ok());
  EXPECT_EQ(caller.size(), 1u);  // the caller's map is left alone
  EXPECT_EQ(body(p->PrepareStreamRequest("P", caller))["stream"], true);

  ValueMap schemaOptions{{"response_format", "mine"}};
  EXPECT_EQ(body(p->PrepareRequestWithSchema("P", schemaOptions, Value(ValueMap{{"type", "object"}})))["response_format"],
            (json::Json{{"type", "json_object"}, {"schema", {{"type", "object"}}}}));

  ValueMap completion{{"prompt", "old"}, {"system_message", "s"}, {"provider_preferences", Value(ValueMap{{"a", 1}})}};
  auto c = body(p->PrepareCompletionRequest("P", completion));
  EXPECT_EQ(c["prompt"], "P");
  EXPECT_EQ(c["system_message"], "s");
  EXPECT_EQ(c["provider"], (json::Json{{"a", 1}}));
  EXPECT_FALSE(c.contains("messages"));
}

TEST(OpenRouterProvider, MessageCachingForLongUserMessagesOfAnthropicModels) {
  std::string exactly(1000, 'a'), longer(1001, 'b');
  std::vector<types::MemoryMessage> messages = {{"user", exactly, 0, "", {}},
                                                {"user", longer, 0, "", {}},
                                                {"assistant", longer, 0, "", {}},
                                                {"system", longer, 0, "", {}}};
  ValueMap on{{"enable_prompt_caching", true}, {"system_message", "kept"}};
  auto b = body(openrouter("anthropic/claude-3")->PrepareRequestWithMessages(messages, on));
  EXPECT_EQ(b["messages"][0]["content"], exactly);
  EXPECT_EQ(b["messages"][1]["content"],
            json::Json::array({{{"type", "text"}, {"text", longer}, {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_EQ(b["messages"][2]["content"], longer);
  EXPECT_EQ(b["messages"][3]["content"], longer);
  EXPECT_FALSE(b.contains("enable_prompt_caching"));
  EXPECT_EQ(b["system_message"], "kept");

  auto other = body(openrouter("openai/gpt-4o")->PrepareRequestWithMessages(messages, on));
  EXPECT_EQ(other["messages"][1]["content"], longer);
  ValueMap off{{"enable_prompt_caching", "yes"}};
  EXPECT_FALSE(body(openrouter("anthropic/x")->PrepareRequestWithMessages(messages, off)).contains("enable_prompt_caching"));
}

TEST(OpenRouterProvider, Answers) {
  auto p = openrouter();
  auto log = std::make_shared<RecordingLogger>();
  p->SetLogger(log);
  struct Case {
    const char* body;
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"choices":[{"message":{"content":"chat"}}]})", "chat", nullptr},
           {R"({"choices":[{"message":{"content":"chat"}}],"error":{"message":"late"}})", nullptr, "OpenRouter API error: late"},
           {R"({"error":{"message":"bad key"}})", nullptr, "OpenRouter API error: bad key"},
           {R"({"choices":[{"text":"completion"}]})", "completion", nullptr},
           {R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"1"}]}}]})", "", nullptr},
           {R"({"choices":[]})", nullptr, "no completion choices in OpenRouter response"},
           {R"({"choices":[{"text":5}]})", nullptr, "error parsing OpenRouter response: "},
           {"<html>", nullptr, "error parsing OpenRouter response: "},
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
  ASSERT_TRUE(p->ParseResponse(R"({"id":"g1","model":"meta/llama","choices":[{"message":{"content":"x"}}]})").ok());
  EXPECT_EQ(log->matching("INFO: Model used [requested openai/gpt-4o actual meta/llama]").size(), 1u);
  EXPECT_EQ(log->matching("DEBUG: Generation ID [id g1]").size(), 1u);
}

TEST(OpenRouterProvider, StreamChunksAndFunctionCalls) {
  auto p = openrouter();
  EXPECT_EQ(*p->ParseStreamResponse("[DONE]"), "");
  EXPECT_EQ(*p->ParseStreamResponse(""), "");
  auto withLineEnd = p->ParseStreamResponse("[DONE]\n");
  ASSERT_FALSE(withLineEnd.ok());
  EXPECT_EQ(withLineEnd.error().message().rfind("error parsing OpenRouter stream chunk: ", 0), 0u);
  auto err = p->ParseStreamResponse(R"({"error":{"message":"overloaded"}})");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "OpenRouter API streaming error: overloaded");
  EXPECT_EQ(*p->ParseStreamResponse(R"({"choices":[{"delta":{"content":"c","tool_calls":[{"id":"t"}]}}]})"), "c");
  EXPECT_EQ(*p->ParseStreamResponse(R"({"choices":[]})"), "");

  std::string withCalls = R"({"choices":[{"message":{"tool_calls":[{"id":"1","function":{"name":"f","arguments":"{}"}}]}}]})";
  EXPECT_EQ(*p->HandleFunctionCalls(withCalls), withCalls);
  std::string legacy = R"({"choices":[{"message":{"function_call":{"name":"f"}}}]})";
  EXPECT_EQ(*p->HandleFunctionCalls(legacy), legacy);
  EXPECT_EQ(*p->HandleFunctionCalls(R"({"choices":[{"message":{"content":"x","function_call":null}}]})"), "");
  auto bad = p->HandleFunctionCalls("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("error parsing OpenRouter function call response: ", 0), 0u);
}

TEST(OpenRouterProvider, ReasoningTransform) {
  OpenRouterProvider p("k", "m", {});
  p.SetOption("enable_reasoning", false);
  config::Config cfg;
  p.SetDefaultOptions(cfg);
  EXPECT_EQ(p.options().at("transforms"), Value(std::vector<std::string>{"reasoning"}));
  EXPECT_FALSE(openrouter()->options().count("transforms"));
}

}  // namespace
}  // namespace orvane::tessel::testing
