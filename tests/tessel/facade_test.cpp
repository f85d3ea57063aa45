// The library facade: NewLLM's steps and errors, and whole requests of the OpenAI and DeepSeek
// providers as a loopback peer sees them.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "tessel/llm/validate.h"
#include "tessel/tessel.h"
#include "tessel_test_env.h"

namespace orvane::tessel {
namespace {

using orvane::testing::DeadPort;
using orvane::testing::LoopbackServer;
using testing::CleanLibraryEnv;
using types::Value;

const std::string kOpenAIKey = "sk-0123456789abcdefghijklmnop";
const std::string kDeepSeekKey = "ds-0123456789abcdefghijklmnop";

std::string chatReply(const std::string& content) {
  return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":")" + content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})";
}

utils::Tool weatherTool() {
  types::ValueMap params{{"type", "object"},
                         {"properties", Value(types::ValueMap{{"city", Value(types::ValueMap{{"type", "string"}})}})},
                         {"required", Value(std::vector<std::string>{"city"})}};
  return utils::Tool{"function", utils::Function{"get_weather", "Current weather", params}};
}

struct WireFixture : ::testing::Test {
  CleanLibraryEnv env;
  LoopbackServer server{LoopbackServer::fixed(200, chatReply("Hi"), {{"Content-Type", "application/json"}})};
  void SetUp() override {
    env.set("LLM_OPENAI_ENDPOINT", server.url() + "/v1/chat/completions");
    env.set("LLM_DEEPSEEK_ENDPOINT", server.url() + "/chat/completions");
    env.set("LLM_MAX_RETRIES", "0");
    env.set("LLM_LOG_LEVEL", "off");
  }
  std::shared_ptr<LLM> make(const std::string& provider, const std::string& key, const std::string& model) {
    auto m = NewLLM({config::SetProvider(provider), config::SetAPIKey(key), config::SetModel(model),
                     config::SetMaxTokens(4000)});
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }
};

TEST_F(WireFixture, OpenAIPlainPromptWithTools) {
  auto model = make("openai", kOpenAIKey, "gpt-4o");
  ASSERT_TRUE(model);
  llm::Prompt prompt = llm::NewPrompt("Weather in <Paris>?");
  prompt.Tools.push_back(weatherTool());
  prompt.ToolChoice = {{"type", "function"}};
  auto text = model->Generate(Context::background(), prompt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "Hi");
  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kOpenAIKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"max_completion_tokens":4000,"messages":[{"content":"Weather in \u003cParis\u003e?\nMessages:\n)"
            R"(user: Weather in \u003cParis\u003e?\n","role":"user"}],"model":"gpt-4o","temperature":0.7,)"
            R"("tools":[{"function":{"description":"Current weather","name":"get_weather","parameters":{"properties":)"
            R"({"city":{"type":"string"}},"required":["city"],"type":"object"}},"strict":true,"type":"function"}]})");
}

TEST_F(WireFixture, OpenAISystemPromptAndMessageList) {
  auto model = make("openai", kOpenAIKey, "gpt-4-turbo");
  ASSERT_TRUE(model);
  model->SetSystemPrompt("Be brief", "ephemeral");
  ASSERT_TRUE(model->Generate(Context::background(), model->NewPrompt("Q")).ok());
  model->SetOption("structured_messages",
                   Value(std::vector<types::MemoryMessage>{{"user", "hi", 1, "", {}}, {"assistant", "hello", 1, "", {}}}));
  ASSERT_TRUE(model->Generate(Context::background(), model->NewPrompt("")).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":4000,"messages":[{"content":"Be brief","role":"developer"},{"content":"Q","role":"user"}],)"
            R"("model":"gpt-4-turbo","temperature":0.7})");
  EXPECT_EQ(reqs[1].body,
            R"({"max_tokens":4000,"messages":[{"content":"Be brief","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"hello","role":"assistant"}],"model":"gpt-4-turbo","temperature":0.7})");
}

TEST_F(WireFixture, OpenAISchemaRequest) {
  server.setHandler(LoopbackServer::fixed(200, chatReply(R"({\"city\":\"Paris\"})")));
  auto model = make("openai", kOpenAIKey, "gpt-4o");
  ASSERT_TRUE(model);
  auto text = model->GenerateWithSchema(
      Context::background(), llm::NewPrompt("Where?"),
      Value(R"({"type":"object","properties":{"city":{"type":"string","description":"x"}},"required":["city"]})"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"city":"Paris"})");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"max_completion_tokens":4000,"messages":[{"content":"Where?\nMessages:\nuser: Where?\n","role":"user"}],)"
            R"("model":"gpt-4o","response_format":{"json_schema":{"name":"structured_response","schema":)"
            R"({"additionalProperties":false,"properties":{"city":{"type":"string"}},"required":["city"],)"
            R"("type":"object"},"strict":true},"type":"json_schema"},"temperature":0.7})");
}

TEST_F(WireFixture, DeepSeekSendsTheOpenAIBodyToItsOwnAddress) {
  auto model = make("deepseek", kDeepSeekKey, "deepseek-chat");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetProvider(), "deepseek");
  llm::Prompt prompt = llm::NewPrompt("Hi & bye", {llm::WithSystemPrompt("S")});
  prompt.Tools.push_back(weatherTool());
  ASSERT_TRUE(model->Generate(Context::background(), prompt).ok());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.path, "/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + kDeepSeekKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"max_tokens":4000,"messages":[{"content":"S","role":"developer"},{"content":"System: S\n\nHi \u0026 bye\n)"
            R"(Messages:\nuser: Hi \u0026 bye\n","role":"user"}],"model":"deepseek-chat","temperature":0.7,)"
            R"("tools":[{"function":{"description":"Current weather","name":"get_weather","parameters":{"properties":)"
            R"({"city":{"type":"string"}},"required":["city"],"type":"object"}},"strict":true,"type":"function"}]})");
}

TEST_F(WireFixture, RetriesAndDelayComeFromTheEnvironment) {
  env.set("LLM_MAX_RETRIES", "1");
  env.set("LLM_RETRY_DELAY", "5ms");
  server.setHandler(LoopbackServer::fixed(503, R"({"error":"busy"})"));
  auto model = make("openai", kOpenAIKey, "gpt-4o");
  ASSERT_TRUE(model);
  auto text = model->Generate(Context::background(), llm::NewPrompt("x"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "LLM.Generate error: failed to generate after 2 attempts");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(WireFixture, PromptCheckOnlyWhenAsked) {
  auto model = make("openai", kOpenAIKey, "gpt-4o");
  ASSERT_TRUE(model);
  auto text = model->Generate(Context::background(), llm::NewPrompt(""), {llm::WithJSONSchemaValidation()});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(),
            "invalid prompt: Key: 'Prompt.Input' Error:Field validation for 'Input' failed on the 'required' tag");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(model->Generate(Context::background(), llm::NewPrompt("")).ok());
}

TEST_F(WireFixture, LevelsProviderModelAndEndpointSetter) {
  auto model = make("openai", kOpenAIKey, "gpt-4o");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetProvider(), "openai");
  EXPECT_EQ(model->GetModel(), "gpt-4o");
  EXPECT_EQ(model->GetLogLevel(), utils::LogLevel::Off);
  model->SetLogLevel(utils::LogLevel::Error);
  EXPECT_EQ(model->GetLogLevel(), utils::LogLevel::Off);
  model->UpdateLogLevel(utils::LogLevel::Error);
  EXPECT_EQ(model->GetLogLevel(), utils::LogLevel::Error);
  EXPECT_EQ(model->SetOllamaEndpoint("http://127.0.0.1:1").message(),
            "current provider does not support setting custom endpoint");
  EXPECT_TRUE(model->SupportsJSONSchema());
  EXPECT_TRUE(model->SupportsStreaming());
  auto schema = model->GetPromptJSONSchema();
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, *llm::GenerateJSONSchema());
}

TEST(NewLLM, StepErrors) {
  CleanLibraryEnv env;
  {
    env.set("LLM_TEMPERATURE", "warm");
    auto m = NewLLM({config::SetProvider("cerebras"), config::SetAPIKey(std::string(25, 'k'))});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(),
              "failed to load config: env: parse error on field \"Temperature\" of type \"float64\": "
              "strconv.ParseFloat: parsing \"warm\": invalid syntax");
    env.set("LLM_TEMPERATURE", "");
  }
  {
    auto m = NewLLM({config::SetProvider("cerebras"), config::SetAPIKey(std::string(20, 'k')), config::SetModel("m"),
                     config::SetMaxTokens(4000)});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(),
              "invalid configuration: Key: 'Config.APIKeys' Error:Field validation for 'APIKeys' failed on the "
              "'apikey' tag");
    EXPECT_NE(asError<llm::ValidationErrors>(m.error()), nullptr);
  }
  {
    auto m = NewLLM({config::SetProvider("cerebras"), config::SetAPIKey(std::string(21, 'k'))});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "failed to create internal LLM: unknown provider: cerebras");
  }
  {
    env.set("LLM_TOP_P", "1.5");
    auto m = NewLLM({config::SetProvider("openai"), config::SetAPIKey(kOpenAIKey)});
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(),
              "invalid configuration: Key: 'Config.TopP' Error:Field validation for 'TopP' failed on the 'lte' tag");
  }
}

TEST(NewLLM, LoadConfigIsReplaceable) {
  CleanLibraryEnv env;
  auto saved = LoadConfig;
  LoadConfig = [] { return Result<config::Config>(Error("no settings here")); };
  auto m = NewLLM();
  LoadConfig = saved;
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "failed to load config: no settings here");
}

TEST(NewLLM, OllamaNeedsNoKeyButAReachableServer) {
  CleanLibraryEnv env;
  LoopbackServer ollama(LoopbackServer::fixed(200, ""));
  env.set("OLLAMA_ENDPOINT", ollama.url());
  env.set("LLM_LOG_LEVEL", "off");
  auto m = NewLLM({config::SetProvider("ollama"), config::SetModel("llama3")});
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto* impl = dynamic_cast<FacadeLLM*>(m->get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->configuration().APIKeys->at("ollama"), "daemon-nokey");
  EXPECT_EQ(ollama.requests().at(0).method, "HEAD");
  EXPECT_FALSE((*m)->SetOllamaEndpoint(ollama.url()));

  DeadPort dead;
  env.set("OLLAMA_ENDPOINT", dead.url());
  auto refused = NewLLM({config::SetProvider("ollama"), config::SetModel("llama3")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid configuration: Key: 'Config.APIKeys' Error:Field validation for 'APIKeys' failed on the "
            "'apikey' tag");
}

}  // namespace
}  // namespace orvane::tessel
