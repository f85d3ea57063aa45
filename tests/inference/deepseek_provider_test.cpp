// The DeepSeek provider: where it differs from the Cerebras provider, and that the registry
// hands it out in place of the library's own.
#include "inference/deepseek_provider.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "inference/inference_service.h"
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

tessel::config::Config deepseekConfig() {
  tessel::config::Config c;
  c.Model = "deepseek-chat";
  c.MaxTokens = 8000;
  c.Temperature = 0.7;
  c.TopP = 0.9;
  return c;
}

std::string body(DeepseekProvider& p, const std::string& prompt, ValueMap options = {}) {
  auto b = p.PrepareRequest(prompt, options);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return b.ok() ? *b : "";
}

TEST(DeepseekProvider, RegistryHandsOutThisProvider) {
  registerInferenceProviders();
  auto p = tessel::providers::GetDefaultRegistry()->Get("deepseek", "sk-key-0123456789abcdefgh", "", {});
  ASSERT_TRUE(p.ok());
  ASSERT_NE(std::dynamic_pointer_cast<DeepseekProvider>(*p), nullptr);
  EXPECT_EQ((*p)->Name(), "deepseek");
  EXPECT_EQ((*p)->Headers(), (HeaderMap{{"Accept", "application/json"},
                                        {"Authorization", "Bearer sk-key-0123456789abcdefgh"},
                                        {"Content-Type", "application/json"},
                                        {"User-Agent", "Calder/1.0 (via Tessel Provider)"}}));
  auto cerebras = tessel::providers::GetDefaultRegistry()->Get("cerebras", "k", "", {});
  ASSERT_TRUE(cerebras.ok());
  EXPECT_EQ((*cerebras)->Name(), "cerebras");
  auto gemini = tessel::providers::GetDefaultRegistry()->Get("gemini", "k", "", {});
  ASSERT_TRUE(gemini.ok());
  EXPECT_EQ((*gemini)->Name(), "gemini");
}

TEST(DeepseekProvider, AttemptBodyCarriesTopP) {
  DeepseekProvider p("sk-key", "deepseek-chat", {});
  p.SetDefaultOptions(deepseekConfig());
  EXPECT_EQ(body(p, "Hello"),
            R"({"model":"deepseek-chat","messages":[{"role":"user","content":"Hello"}],"max_tokens":8000,"temperature":0.7,"top_p":0.9})");
  // The built-in default of 2048 gives way to the configuration; a value set before stays.
  DeepseekProvider q("sk-key", "deepseek-chat", {});
  q.SetOption("max_tokens", Value(300));
  q.SetOption("top_p", Value(0.3));
  q.SetDefaultOptions(deepseekConfig());
  EXPECT_EQ(q.settings().maxTokens, 300);
  EXPECT_EQ(q.settings().topP, 0.3);
}

TEST(DeepseekProvider, SchemaRequestAsksForJsonObject) {
  DeepseekProvider p("sk-key", "deepseek-chat", {});
  auto type = tessel::utils::SchemaType::object("R", {{"n", tessel::utils::SchemaType::integer(), "", true, std::nullopt}});
  Value schema(tessel::utils::SchemaGenerator{}.Reflect(*type));
  ValueMap options;
  auto b = p.PrepareRequestWithSchema("Q", options, schema);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->find(R"("response_format":{"type":"json_object","json_schema":{"name":"structured_output","schema":)" +
                    schema.asSchema().bytes() + "}}"),
            std::string::npos)
      << *b;
}

TEST(DeepseekProvider, FunctionToolChoiceWarnsOnlyForPrompts) {
  DeepseekProvider p("sk-key", "deepseek-chat", {});
  ValueMap prompt{{"tool_choice", Value("lookup")}};
  ValueMap messages{{"tool_choice", Value("lookup")}};
  LogCapture log;
  auto a = p.PrepareRequest("Q", prompt);
  tessel::types::MemoryMessage m;
  m.Role = "user";
  m.Content = "Q";
  auto b = p.PrepareRequestWithMessages({m}, messages);
  auto lines = log.lines();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->find(R"("tool_choice":"auto")"), std::string::npos);
  EXPECT_NE(b->find(R"("tool_choice":"auto")"), std::string::npos);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Interpreting tool_choice string 'lookup' as specific function request.");
  EXPECT_EQ(lines[1], "Warning: Unsupported tool_choice map provided for Deepseek, assigning 'auto'.");
  EXPECT_EQ(lines[2], "Interpreting tool_choice string 'lookup' as specific function request.");
}

TEST(DeepseekProvider, ParserErrorsNameCerebras) {
  DeepseekProvider p("sk-key", "deepseek-chat", {});
  auto notJson = p.ParseResponse("<html>");
  ASSERT_FALSE(notJson.ok());
  EXPECT_EQ(notJson.error().message().rfind("failed to unmarshal Cerebras response: ", 0), 0u);
  auto empty = p.ParseResponse("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no response choices returned from Cerebras");
  auto text = p.ParseResponse(R"({"choices":[{"message":{"content":"fine"}}]})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "fine");
}

TEST(DeepseekProvider, ModelAndEndpointSettings) {
  ScopedEnv env;
  env.set("DEEPSEEK_MODEL_NAME", "deepseek-reasoner");
  env.unset("DEEPSEEK_BASE_URL");
  EXPECT_EQ(DeepseekProvider("k", "", {}).settings().model, "deepseek-reasoner");
  EXPECT_EQ(DeepseekProvider("k", "deepseek-chat", {}).settings().model, "deepseek-chat");
  EXPECT_EQ(DeepseekProvider("k", "", {}).settings().maxTokens, 2048);
  DeepseekProvider p("k", "deepseek-chat", {});
  EXPECT_EQ(p.Endpoint(), "https://api.deepseek.com/v1/chat/completions");
  env.set("DEEPSEEK_BASE_URL", "http://127.0.0.1:9/chat/completions");
  LogCapture log;
  EXPECT_EQ(p.Endpoint(), "http://127.0.0.1:9/chat/completions");
  EXPECT_EQ(log.lines().at(0), "Using Deepseek endpoint from environment: http://127.0.0.1:9/chat/completions");
}

TEST(DeepseekProvider, OwnLogTexts) {
  DeepseekProvider p("", "deepseek-chat", {});
  auto logger = std::make_shared<RecordingLogger>();
  p.SetLogger(logger);
  p.SetOption("colour", Value("x"));
  EXPECT_FALSE(p.Headers().count("Authorization"));
  body(p, "Q");
  EXPECT_EQ(logger->matching("DEBUG: Logger configured for Deepseek provider").size(), 1u) << logger->all();
  EXPECT_EQ(logger->matching("DEBUG: Deepseek setting option [key colour]").size(), 1u) << logger->all();
  EXPECT_EQ(logger->matching("WARN: Attempted to set unknown option for DeepseekProvider").size(), 1u);
  EXPECT_EQ(logger->matching("WARN: Deepseek API key is missing when generating headers").size(), 1u);
  EXPECT_EQ(logger->matching("WARN: API key is not set for Deepseek provider").size(), 1u);
  EXPECT_EQ(logger->matching("DEBUG: Preparing Deepseek request [provider deepseek model deepseek-chat streaming false]")
                .size(),
            1u)
      << logger->all();
}

}  // namespace
}  // namespace orvane::inference
