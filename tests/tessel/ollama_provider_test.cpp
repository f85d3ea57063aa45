// The Ollama provider: generate requests, answers of several JSON values, JSON-lines
// streams, the one-shot Generate with the provider's own options.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/providers/ollama.h"

namespace orvane::tessel::testing {
namespace {

using providers::OllamaProvider;
using types::Value;
using types::ValueMap;

struct OllamaLoopback : ProviderLoopback {
  std::shared_ptr<llm::LLM> model() {
    return coreModel("ollama", "llama3", nullptr, [&](config::Config& c) { c.OllamaEndpoint = server.url(); });
  }
};

TEST_F(OllamaLoopback, GenerateJoinsTheAnswerLinesUpToDone) {
  server.setHandler(LoopbackServer::fixed(200,
                                          "{\"model\":\"llama3\",\"response\":\"Hel\",\"done\":false}\n"
                                          "{\"model\":\"llama3\",\"response\":\"lo\",\"done\":true}\n"
                                          "{\"response\":\" not read\",\"done\":false}\n",
                                          {{"Content-Type", "application/x-ndjson"}}));
  auto m = model();
  llm::Prompt prompt = m->NewPrompt("Hi");
  prompt.SystemPrompt = "S";
  auto text = m->Generate(Context::background(), prompt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "Hello");
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/api/generate");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The caller's options at the top level, none of the provider's sampling settings.
  EXPECT_EQ(req.body, R"({"model":"llama3","prompt":"System: S\n\nHi","system_prompt":"S"})");
}

TEST_F(OllamaLoopback, ErrorBodyFailsTheTry) {
  server.setHandler(LoopbackServer::fixed(404, R"({"error":"model 'llama3' not found"})"));
  auto m = model();
  auto text = m->Generate(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to generate after 1 attempts");
}

TEST_F(OllamaLoopback, StreamReadsJSONLinesSplitAnywhere) {
  std::string lines =
      "{\"response\":\"Hel\",\"done\":false}\n{\"response\":\"lo \\u00e9\",\"done\":false}\n\n"
      "{\"response\":\"!\",\"done\":true,\"total_duration\":5}\n";
  server.setHandler([&](const RecordedRequest&, Reply& reply) {
    reply.beginChunked(200, {{"Content-Type", "application/x-ndjson"}});
    for (size_t from = 0; from < lines.size(); from += 7) {
      reply.writeChunk(lines.substr(from, 7));
      reply.sleep(std::chrono::milliseconds(2));
    }
    reply.endChunked();
  });
  auto d = streamAll(model(), "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Hello \xc3\xa9!");
  EXPECT_EQ(d.tokens.size(), 3u);
  EXPECT_EQ(server.requests()[0].body, R"({"model":"llama3","prompt":"Hi","stream":true})");
}

TEST(OllamaProvider, FixedValuesAndEndpoint) {
  CleanLibraryEnv env;
  OllamaProvider p("ignored", "llama3", {{"X-Extra", "1"}});
  EXPECT_EQ(p.Name(), "ollama");
  EXPECT_EQ(p.Endpoint(), "http://127.0.0.1:11434/api/generate");
  EXPECT_EQ(p.Headers(), (types::HeaderMap{{"Content-Type", "application/json"}}));
  EXPECT_FALSE(p.SupportsJSONSchema());
  EXPECT_TRUE(p.SupportsStreaming());

  env.set("OLLAMA_ENDPOINT", "http://127.0.0.1:9999");
  OllamaProvider fromSetting("", "llama3", {});
  EXPECT_EQ(fromSetting.Endpoint(), "http://127.0.0.1:9999/api/generate");
  config::Config empty;
  fromSetting.SetDefaultOptions(empty);  // an empty OllamaEndpoint keeps the address
  EXPECT_EQ(fromSetting.Endpoint(), "http://127.0.0.1:9999/api/generate");
  fromSetting.SetEndpoint("http://127.0.0.1:1");
  EXPECT_EQ(fromSetting.Endpoint(), "http://127.0.0.1:1/api/generate");
}

TEST(OllamaProvider, MessageListIsOnePromptText) {
  OllamaProvider p("", "llama3", {});
  std::vector<types::MemoryMessage> messages = {{"user", "hi", 0, "", {}}, {"assistant", "hello", 0, "", {}}};
  ValueMap options{{"system_prompt", "Be kind"}, {"structured_messages", Value(messages)}};
  auto body = p.PrepareRequestWithMessages(messages, options);
  ASSERT_TRUE(body.ok());
  auto b = *json::parse(*body);
  EXPECT_EQ(b["prompt"], "System: Be kind\n\nuser: hi\n\nassistant: hello\n\n");
  EXPECT_EQ(b["system_prompt"], "Be kind");
  EXPECT_TRUE(b.contains("structured_messages"));
  ValueMap none;
  auto schema = p.PrepareRequestWithSchema("P", none, Value(ValueMap{{"type", "object"}}));
  EXPECT_EQ(*schema, R"({"model":"llama3","prompt":"P"})");
}

TEST(OllamaProvider, AnswerValues) {
  OllamaProvider p("", "llama3", {});
  struct Case {
    std::string body;
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", ""},
           {"  \n ", "", ""},
           {R"({"response":"one","done":true})", "one", ""},
           {R"({"response":"a"} {"response":"b"}{"response":"c","done":true}{"response":"d"})", "abc", ""},
           {R"({"response":"a","done":false})" "\n" R"({"response":"{}\"]","done":false})", "a{}\"]", ""},
           {R"({"response":"a"}])", "a", ""},
           {R"([{"response":"a"}])", "", "error parsing Ollama response: "},
           {R"({"response":5})", "", "error parsing Ollama response: "},
           {R"({"response":"a"} {"respo)", "", "error parsing Ollama response: "},
           {R"({"response":"a"}, {"response":"b"})", "", "error parsing Ollama response: "},
       }) {
    auto r = p.ParseResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.text) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
  EXPECT_EQ(*p.ParseStreamResponse(R"({"done":true})"), "");
  EXPECT_FALSE(p.ParseStreamResponse("[DONE]").ok());
}

TEST(OllamaProvider, OneShotGenerateSendsTheProvidersOwnOptions) {
  CleanLibraryEnv env;
  LoopbackServer server(LoopbackServer::fixed(500, R"({"error":"boom"})"));
  OllamaProvider p("", "llama3", {});
  config::Config cfg;  // optional settings unset
  cfg.OllamaEndpoint = server.url();
  cfg.Temperature = 0.5;
  cfg.MaxTokens = 10;
  cfg.TopP = 0.75;
  p.SetDefaultOptions(cfg);
  auto gen = p.Generate(Context::background(), "Why?");
  ASSERT_TRUE(gen.ok()) << gen.error().message();
  EXPECT_EQ(gen->Text, "");  // no status check: an error object gives the empty text
  EXPECT_EQ(gen->Prompt, "Why?");
  auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/api/generate");
  EXPECT_EQ(req.body, R"({"min_p":null,"mirostat":null,"mirostat_eta":null,"mirostat_tau":null,"model":"llama3",)"
                      R"("num_predict":10,"prompt":"Why?","repeat_last_n":null,"repeat_penalty":null,"temperature":0.5,)"
                      R"("tfs_z":null,"top_p":0.75})");

  cfg.Seed = 3;
  cfg.MinP = 0.05;
  cfg.RepeatLastN = 64;
  p.SetDefaultOptions(cfg);
  server.setHandler(LoopbackServer::fixed(200, R"({"response":"Because.","done":true})"));
  gen = p.Generate(Context::background(), "Why?");
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(gen->Text, "Because.");
  auto b = *json::parse(server.requests()[1].body);
  EXPECT_EQ(b["seed"], 3);
  EXPECT_EQ(b["min_p"], 0.05);
  EXPECT_EQ(b["repeat_last_n"], 64);

  orvane::testing::DeadPort dead;
  p.SetEndpoint(dead.url());
  EXPECT_FALSE(p.Generate(Context::background(), "Why?").ok());
}

}  // namespace
}  // namespace orvane::tessel::testing
