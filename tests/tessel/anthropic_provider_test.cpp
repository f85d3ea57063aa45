// The Anthropic provider: system blocks and cache points, tools, answers with tool use, and
// the messages stream.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/providers/anthropic.h"

namespace orvane::tessel::testing {
namespace {

using providers::AnthropicProvider;
using providers::splitSystemPrompt;
using types::Value;
using types::ValueMap;

utils::Tool tool(const std::string& name) {
  return utils::Tool{"function", utils::Function{name, "does " + name, ValueMap{{"type", "object"}}}};
}

std::unique_ptr<AnthropicProvider> anthropic(bool defaults = true) {
  auto p = std::make_unique<AnthropicProvider>("sk-ant-key", "claude-x", types::HeaderMap{{"X-Extra", "1"}});
  if (defaults) {
    config::Config cfg;
    cfg.MaxTokens = 100;
    p->SetDefaultOptions(cfg);
  }
  return p;
}

const json::Json kCache = json::Json{{"type", "ephemeral"}};

struct AnthropicLoopback : ProviderLoopback {
  void SetUp() override { pointAt("LLM_ANTHROPIC_ENDPOINT", "/v1/messages"); }
};

TEST_F(AnthropicLoopback, GenerateRequestAndAnswer) {
  server.setHandler(LoopbackServer::fixed(
      200, R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","stop_reason":"tool_use",)"
           R"("content":[{"type":"text","text":"Let me"},{"type":"text","text":"check."},)"
           R"({"type":"tool_use","id":"t1","name":"get_weather","input":{"city":"Oslo"}}],)"
           R"("usage":{"input_tokens":5,"output_tokens":7}})"));
  auto m = coreModel("anthropic", "claude-x");
  m->SetOption("system_prompt", "Rules.\n\nMore rules.");
  m->SetOption("enable_caching", true);
  llm::Prompt prompt = m->NewPrompt("Weather?");
  prompt.Tools = {tool("get_weather")};
  auto text = m->Generate(Context::background(), prompt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "Let me check.\n<function_call>{\"arguments\":{\"city\":\"Oslo\"},\"name\":\"get_weather\"}</function_call>");

  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "test-secret-key-0123456789");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_EQ(req.body,
            R"({"max_tokens":64,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"Weather?",)"
            R"("type":"text"}],"role":"user"}],"model":"claude-x","system":[{"text":"Rules.","type":"text"},)"
            R"({"cache_control":{"type":"ephemeral"},"text":"More rules.","type":"text"}],"tool_choice":{"type":"auto"},)"
            R"("tools":[{"description":"does get_weather","input_schema":{"type":"object"},"name":"get_weather"}]})");
}

TEST_F(AnthropicLoopback, ErrorBodyFailsTheTry) {
  server.setHandler(LoopbackServer::fixed(400, R"({"type":"error","error":{"type":"invalid_request_error"}})"));
  auto m = coreModel("anthropic", "claude-x");
  auto text = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 1 attempts");
}

TEST_F(AnthropicLoopback, StreamStopsAtMessageStop) {
  std::string events =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"never\"}}\n\n";
  server.setHandler(sseReply(events));
  auto m = coreModel("anthropic", "claude-x");
  m->SetOption("system_prompt", "S");
  m->SetOption("temperature", 0.25);
  m->SetOption("top_k", 5);
  auto d = streamAll(m, "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Hello");
  ASSERT_EQ(d.tokens.size(), 2u);
  EXPECT_EQ(d.tokens[0].Type, "content_block_delta");
  auto req = server.requests()[0];
  EXPECT_EQ(req.body, R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"claude-x",)"
                      R"("stream":true,"system":"S","temperature":0.25,"top_k":5})");
}

TEST(AnthropicProvider, FixedValues) {
  CleanLibraryEnv env;
  auto p = anthropic();
  EXPECT_EQ(p->Name(), "anthropic");
  EXPECT_EQ(p->Endpoint(), "https://api.anthropic.com/v1/messages");
  // Exactly the four fixed headers; stored extra headers are not sent.
  EXPECT_EQ(p->Headers(), (types::HeaderMap{{"Content-Type", "application/json"},
                                            {"anthropic-beta", "prompt-caching-2024-07-31"},
                                            {"anthropic-version", "2023-06-01"},
                                            {"x-api-key", "sk-ant-key"}}));
}

TEST(AnthropicProvider, SplitSystemPrompt) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitSystemPrompt("one", 3), V{"one"});
  EXPECT_EQ(splitSystemPrompt("a\n\nb", 3), (V{"a", "b"}));
  EXPECT_EQ(splitSystemPrompt("1\n\n2\n\n3\n\n4\n\n5\n\n6\n\n7", 3), (V{"1\n\n2\n\n3", "4\n\n5", "6\n\n7"}));
  EXPECT_EQ(splitSystemPrompt("a\n\n", 3), (V{"a", ""}));
  EXPECT_EQ(splitSystemPrompt("a\n\nb", 1), V{"a\n\nb"});
}

TEST(AnthropicProvider, SystemBlocksAndTools) {
  auto p = anthropic();
  const std::string instruction = providers::kAnthropicMultiToolInstruction;
  struct Case {
    const char* name;
    ValueMap options;
    json::Json system;
  };
  std::vector<Case> cases = {
      {"one paragraph", {{"system_prompt", "S"}}, json::Json::array({{{"type", "text"}, {"text", "S"}}})},
      {"ends with a blank line",
       {{"system_prompt", "S\n\n"}},
       json::Json::array({{{"type", "text"}, {"text", "S"}}, {{"type", "text"}, {"text", ""}, {"cache_control", kCache}}})},
      {"two tools, one paragraph",
       {{"system_prompt", "S"}, {"tools", Value(std::vector<utils::Tool>{tool("a"), tool("b")})}},
       json::Json::array({{{"type", "text"}, {"text", instruction}},
                          {{"type", "text"}, {"text", "S"}, {"cache_control", kCache}}})},
      {"two tools, three paragraphs",
       {{"system_prompt", "P1\n\nP2\n\nP3"}, {"tools", Value(std::vector<utils::Tool>{tool("a"), tool("b")})}},
       json::Json::array({{{"type", "text"}, {"text", instruction + "\n\nP1"}},
                          {{"type", "text"}, {"text", "P2"}, {"cache_control", kCache}},
                          {{"type", "text"}, {"text", "P3"}, {"cache_control", kCache}}})},
      {"two tools, no system text",
       {{"tools", Value(std::vector<utils::Tool>{tool("a"), tool("b")})}},
       json::Json::array({{{"type", "text"}, {"text", instruction}}})},
      {"one tool adds no instruction",
       {{"tools", Value(std::vector<utils::Tool>{tool("a")})}},
       json::Json::array()},
      {"system prompt not text", {{"system_prompt", 5}}, json::Json::array()},
  };
  for (auto& c : cases) {
    auto b = body(p->PrepareRequest("P", c.options));
    EXPECT_EQ(b["system"], c.system) << c.name;
    EXPECT_FALSE(b.contains("system_prompt")) << c.name;
  }

  ValueMap withChoice{{"tools", Value(std::vector<utils::Tool>{tool("a")})}, {"tool_choice", Value(ValueMap{{"type", "any"}})}};
  EXPECT_EQ(body(p->PrepareRequest("P", withChoice))["tool_choice"], (json::Json{{"type", "auto"}}));
  ValueMap textChoice{{"tools", Value(std::vector<utils::Tool>{tool("a")})}, {"tool_choice", "any"}};
  EXPECT_EQ(body(p->PrepareRequest("P", textChoice))["tool_choice"], (json::Json{{"type", "any"}}));
  ValueMap noTools{{"tool_choice", "any"}};
  auto plain = body(p->PrepareRequest("P", noTools));
  EXPECT_FALSE(plain.contains("tools"));
  EXPECT_FALSE(plain.contains("tool_choice"));
  EXPECT_EQ(plain["system"], json::Json::array());
  EXPECT_EQ(plain["messages"][0]["content"][0], (json::Json{{"type", "text"}, {"text", "P"}}));

  ValueMap none;
  EXPECT_TRUE(body(anthropic(false)->PrepareRequest("P", none))["max_tokens"].is_null());
  ValueMap override{{"max_tokens", 5}, {"model", "other"}};
  auto b = body(p->PrepareRequest("P", override));
  EXPECT_EQ(b["max_tokens"], 100);  // the caller's key is ignored here
  EXPECT_EQ(b["model"], "other");
}

TEST(AnthropicProvider, MessageListCachePoints) {
  auto p = anthropic();
  std::vector<types::MemoryMessage> messages = {{"user", "q1", 0, "", {}}, {"assistant", "a1", 0, "persistent", {}}};
  ValueMap options{{"enable_caching", true},
                   {"system_prompt", "S"},
                   {"structured_messages", Value(messages)},
                   {"tools", Value(std::vector<utils::Tool>{tool("a"), tool("b")})}};
  auto b = body(p->PrepareRequestWithMessages(messages, options));
  EXPECT_EQ(b["messages"], json::Json::array({
                               {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "q1"}, {"cache_control", kCache}}}}},
                               {{"role", "assistant"},
                                {"content", {{{"type", "text"}, {"text", "a1"}, {"cache_control", {{"type", "persistent"}}}}}}},
                           }));
  EXPECT_EQ(b["system"], json::Json::array({{{"type", "text"}, {"text", "S"}},
                                            {{"type", "text"}, {"text", providers::kAnthropicMultiToolInstruction}}}));
  EXPECT_FALSE(b.contains("structured_messages"));
  EXPECT_FALSE(b.contains("enable_caching"));
  EXPECT_EQ(b["max_tokens"], 100);
}

TEST(AnthropicProvider, SchemaRequest) {
  auto p = anthropic();
  ValueMap options{{"system_prompt", "ignored"}, {"max_tokens", 50}};
  auto b = body(p->PrepareRequestWithSchema("Give JSON", options, Value(ValueMap{{"type", "object"}})));
  EXPECT_EQ(b["system"],
            "You must respond with a JSON object that strictly adheres to this schema:\n{\n  \"type\": \"object\"\n}\n"
            "Do not include any explanatory text, only output valid JSON.");
  EXPECT_EQ(b["messages"], json::Json::array({{{"role", "user"}, {"content", "Give JSON"}}}));
  EXPECT_EQ(b["max_tokens"], 50);
  ValueMap none;
  EXPECT_FALSE(body(p->PrepareRequestWithSchema("P", none, Value(ValueMap{})))["max_tokens"].is_number());
  EXPECT_FALSE(body(p->PrepareRequestWithSchema("P", none, Value(ValueMap{}))).contains("max_tokens"));
}

TEST(AnthropicProvider, StreamRequestTakesItsOptionsOut) {
  auto p = anthropic();
  ValueMap options{{"system_prompt", "S"}, {"max_tokens", 10}, {"temperature", 0.5}, {"stream", false}, {"x", 1}};
  auto b = body(p->PrepareStreamRequest("P", options));
  EXPECT_EQ(b["system"], "S");
  EXPECT_EQ(b["max_tokens"], 10);
  EXPECT_EQ(b["temperature"], 0.5);
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["x"], 1);
  EXPECT_EQ(options.size(), 2u);  // "stream" and "x" stay with the caller
  ValueMap odd{{"max_tokens", 10.5}, {"system_prompt", ""}};
  auto b2 = body(p->PrepareStreamRequest("P", odd));
  EXPECT_EQ(b2["max_tokens"], 10.5);
  EXPECT_EQ(b2["system_prompt"], "");
  EXPECT_FALSE(b2.contains("system"));
}

TEST(AnthropicProvider, Answers) {
  auto p = anthropic();
  auto call = [](const std::string& name, const std::string& args) {
    return "<function_call>{\"arguments\":" + args + ",\"name\":\"" + name + "\"}</function_call>";
  };
  struct Case {
    std::string body;
    std::string text;
    std::string error;  // prefix; empty when the answer parses
  };
  std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a b", ""},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","name":"f","input":{}},)"
       R"({"type":"text","text":"c"}]})",
       "a b\nc\n" + call("f", "{}"), ""},
      {R"({"content":[{"type":"tool_use","name":"f","input":{"x":1}}]})", call("f", R"({"x":1})"), ""},
      {R"({"content":[{"type":"tool_calls","name":"g","input":null}]})", call("g", "null"), ""},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})", "ab", ""},
      {R"({"content":[{"type":"tool_use","name":"f"}]})", "", "error parsing tool input: "},
      {R"({"content":[]})", "", "empty response from LLM"},
      {R"({"content":"x"})", "", "error parsing response: "},
      {"[1]", "", "error parsing response: "},
  };
  for (const auto& c : cases) {
    auto r = p->ParseResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.text) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
}

TEST(AnthropicProvider, StreamEvents) {
  auto p = anthropic();
  auto isEnd = [&](const std::string& data) {
    auto r = p->ParseStreamResponse(data);
    return !r.ok() && isError(r.error(), llm::EndOfStream());
  };
  auto isSkip = [&](const std::string& data) {
    auto r = p->ParseStreamResponse(data);
    return !r.ok() && r.error().message() == llm::kSkipToken;
  };
  EXPECT_TRUE(isEnd("  [DONE]\n"));
  EXPECT_TRUE(isEnd(R"({"type":"message_stop"})"));
  EXPECT_TRUE(isSkip(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})"));
  EXPECT_TRUE(isSkip(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}})"));
  EXPECT_TRUE(isSkip(R"({"type":"ping"})"));
  auto text = p->ParseStreamResponse(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"t"}})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "t");
  auto empty = p->ParseStreamResponse(" \n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty chunk");
  auto bad = p->ParseStreamResponse("{oops");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("malformed event: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::tessel::testing
