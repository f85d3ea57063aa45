// The Gemini provider: addresses, bodies, answers and settings.
#include "inference/gemini_provider.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/scoped_env.h"
#include "tessel/tessel_test_env.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::ScopedEnv;
using tessel::testing::RecordingLogger;
using tessel::types::Value;
using tessel::types::ValueMap;

class GeminiProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("GEMINI_MODEL_NAME");
    env.unset("GEMINI_API_ENDPOINT");
  }
  ScopedEnv env;
};

TEST_F(GeminiProviderTest, EndpointJoinsBaseModelAndKey) {
  struct Case {
    std::string base;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9/v1beta", "http://127.0.0.1:9/v1beta/models/gemini-1.5-flash-latest:generateContent?key=gk"},
           {"http://127.0.0.1:9/v1beta/", "http://127.0.0.1:9/v1beta/models/gemini-1.5-flash-latest:generateContent?key=gk"},
       }) {
    env.set("GEMINI_API_ENDPOINT", c.base);
    GeminiProvider p("gk", "gemini-1.5-flash-latest", {});
    EXPECT_EQ(p.Endpoint(), c.expected);
  }
  env.unset("GEMINI_API_ENDPOINT");
  GeminiProvider def("gk", "", {});
  EXPECT_EQ(def.Endpoint(),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-1.5-flash-latest:generateContent?key=gk");
}

TEST_F(GeminiProviderTest, EmptyKeyGivesEndpointEndingInKeyAndAnErrorLine) {
  GeminiProvider p("", "m", {});
  auto logger = std::make_shared<RecordingLogger>();
  p.SetLogger(logger);
  EXPECT_EQ(p.Endpoint().substr(p.Endpoint().size() - 4), "key=");
  EXPECT_EQ(logger->matching("ERROR: Gemini API key is missing when constructing endpoint URL").size(), 2u);
}

TEST_F(GeminiProviderTest, ConstructorLines) {
  env.set("GEMINI_API_ENDPOINT", "http://127.0.0.1:9/v1beta/");
  LogCapture log;
  GeminiProvider p("gem-secret-key-0123456789", "", {});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[DEBUG] NewGeminiProvider called! apiKey: true, model: ");
  EXPECT_EQ(lines[1], "Gemini model defaulting to gemini-1.5-flash-latest");
  EXPECT_EQ(lines[2], "GeminiProvider: Using endpoint from GEMINI_API_ENDPOINT: http://127.0.0.1:9/v1beta/");
  EXPECT_EQ(lines[3], "NewGeminiProvider created: model=gemini-1.5-flash-latest");
  env.set("GEMINI_MODEL_NAME", "gemini-pro");
  EXPECT_EQ(GeminiProvider("k", "", {}).settings().model, "gemini-pro");
  EXPECT_EQ(GeminiProvider("k", "given", {}).settings().model, "given");
}

TEST_F(GeminiProviderTest, BodiesCarryNoOptions) {
  GeminiProvider p("k", "gemini-1.5-flash-latest", {});
  ValueMap options{{"temperature", Value(0.5)}, {"max_tokens", Value(int64_t{5})}};
  auto b = p.PrepareRequest("Hello", options);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, R"({"contents":[{"role":"user","parts":[{"text":"Hello"}]}],"generationConfig":{}})");
  p.SetOption("temperature", Value(0.5));
  auto again = p.PrepareRequest("Hello", options);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *b);
  auto schema = p.PrepareRequestWithSchema("Hello", options, Value("ignored"));
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(*schema, *b);
  EXPECT_FALSE(p.SupportsJSONSchema());
}

TEST_F(GeminiProviderTest, MessageRoles) {
  GeminiProvider p("k", "m", {});
  std::vector<tessel::types::MemoryMessage> messages;
  for (const char* role : {"System", "USER", "Assistant", "ai", "model", "tool"}) {
    tessel::types::MemoryMessage m;
    m.Role = role;
    m.Content = role;
    messages.push_back(m);
  }
  messages.push_back({});
  ValueMap none;
  auto b = p.PrepareRequestWithMessages(messages, none);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, R"({"contents":[{"role":"user","parts":[{"text":"System"}]},{"role":"user","parts":[{"text":"USER"}]},)"
                R"({"role":"model","parts":[{"text":"Assistant"}]},{"role":"model","parts":[{"text":"ai"}]},)"
                R"({"role":"model","parts":[{"text":"model"}]},{"role":"user","parts":[{"text":"tool"}]},)"
                R"({"role":"user","parts":[{"text":""}]}]})");
  auto empty = p.PrepareRequestWithMessages({}, none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"contents":[]})");
}

TEST_F(GeminiProviderTest, ParseResponse) {
  struct Case {
    std::string body;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"B"}]}},{"content":{"parts":[{"text":"C"}]}}]})", "A", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})", "", ""},
      {R"({"candidates":[]})", "", "no valid content found in Gemini response"},
      {R"({"candidates":[{"content":{"parts":[]}}]})", "", "no valid content found in Gemini response"},
      {R"({"candidates":[{}]})", "", "no valid content found in Gemini response"},
      {R"({"error":{"message":"API key not valid"}})", "", "no valid content found in Gemini response"},
      {R"({"candidates":"x","error":{"message":"quota exceeded"}})", "", "gemini API error: quota exceeded"},
      {"not json", "", "failed to unmarshal Gemini response: invalid character"},
      {R"({"candidates":[{"content":{"parts":[{"text":3}]}}]})", "", "failed to unmarshal Gemini response: json: cannot unmarshal number"},
  };
  GeminiProvider p("k", "m", {});
  auto logger = std::make_shared<RecordingLogger>();
  p.SetLogger(logger);
  for (const auto& c : cases) {
    auto r = p.ParseResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
    }
  }
  EXPECT_EQ(logger->matching("WARN: Gemini response parsed but no valid content found").size(), 4u);
}

TEST_F(GeminiProviderTest, SetOptionTakesOnlyItsKinds) {
  GeminiProvider p("k", "m", {});
  p.SetOption("top_k", Value("40"));
  p.SetOption("max_tokens", Value::int32(50));
  p.SetOption("max_tokens", Value(60));
  EXPECT_FALSE(p.settings().topK);
  EXPECT_EQ(p.settings().maxTokens, 1024);
  p.SetOption("top_k", Value::int32(40));
  p.SetOption("max_tokens", Value(int64_t{2048}));
  p.SetOption("temperature", Value(0.25f));
  p.SetOption("model", Value("gemini-2"));
  auto s = p.settings();
  EXPECT_EQ(s.topK, 40);
  EXPECT_EQ(s.maxTokens, 2048);
  EXPECT_EQ(s.temperature, 0.25f);
  EXPECT_EQ(s.model, "gemini-2");
}

TEST_F(GeminiProviderTest, DefaultOptionsFillOnlyDefaults) {
  tessel::config::Config c;
  c.MaxTokens = 100000;
  c.Temperature = 0.7;
  c.TopP = 0.9;
  c.Model = "gemini-1.5-flash-latest";
  c.APIKeys = std::map<std::string, std::string>{{"gemini", "from-config"}};
  GeminiProvider fresh("", "gemini-1.5-flash-latest", {});
  auto logger = std::make_shared<RecordingLogger>();
  fresh.SetLogger(logger);
  fresh.SetDefaultOptions(c);
  auto s = fresh.settings();
  EXPECT_EQ(s.maxTokens, 100000);
  EXPECT_EQ(s.apiKey, "from-config");
  EXPECT_EQ(s.temperature, 0.7f);
  EXPECT_EQ(logger->matching("INFO: Applied global default temperature [temperature 0.7]").size(), 1u) << logger->all();
  EXPECT_EQ(logger->matching("INFO: Default options processing complete for Gemini [final_model gemini-1.5-flash-latest "
                             "final_maxTokens 100000]")
                .size(),
            1u)
      << logger->all();

  GeminiProvider set("k", "m", {});
  set.SetOption("max_tokens", Value(int64_t{2048}));
  set.SetDefaultOptions(c);
  EXPECT_EQ(set.settings().maxTokens, 2048);
  EXPECT_EQ(set.settings().model, "m");
}

TEST_F(GeminiProviderTest, DirectCallsDecline) {
  GeminiProvider p("k", "m", {});
  auto a = p.GenerateContent(Context::background(), "hi");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "direct call to GeminiProvider.GenerateContent is not the standard tessel flow");
  GeminiProvider keyless("", "m", {});
  auto b = keyless.GenerateContentFromMessages(Context::background(), {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "gemini API key not set");
}

TEST_F(GeminiProviderTest, StreamContentDeliversOneErrorThenCloses) {
  GeminiProvider p("k", "m", {});
  auto s = p.StreamContent(Context::background(), "hi");
  auto err = s.errors->receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "streaming not yet implemented for manual Gemini HTTP provider");
  EXPECT_FALSE(s.errors->receive().has_value());
  EXPECT_FALSE(s.text->receive().has_value());
  EXPECT_TRUE(s.text->closed());
}

TEST_F(GeminiProviderTest, HeadersAndPassThroughs) {
  GeminiProvider p("k", "m", {{"User-Agent", "mine"}, {"X-A", "1"}});
  EXPECT_EQ(p.Headers(), (HeaderMap{{"Content-Type", "application/json"}, {"User-Agent", "mine"}, {"X-A", "1"}}));
  p.SetExtraHeaders({{"X-B", "2"}});
  EXPECT_EQ(p.Headers(), (HeaderMap{{"Content-Type", "application/json"}, {"User-Agent", "Calder/1.0"}, {"X-B", "2"}}));
  EXPECT_EQ(*p.ParseStreamResponse("raw"), "raw");
  EXPECT_EQ(*p.HandleFunctionCalls("body"), "body");
}

}  // namespace
}  // namespace orvane::inference
