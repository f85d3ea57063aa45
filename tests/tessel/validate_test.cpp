// Record checks (with the "apikey" rule) and the JSON-schema check of answers.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "tessel/llm/validate.h"

namespace orvane::tessel::llm {
namespace {

using orvane::testing::DeadPort;
using orvane::testing::LoopbackServer;

config::Config base(const std::string& provider, const std::string& key) {
  config::Config c;
  c.Provider = provider;
  c.Model = "m";
  c.Temperature = 0.7;
  c.TopP = 0.9;
  c.APIKeys.emplace();
  (*c.APIKeys)[provider] = key;
  return c;
}

std::string line(const std::string& field, const std::string& tag) {
  return "Key: 'Config." + field + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(ValidateConfig, ReportLines) {
  const std::string k21(21, 'k');
  struct Case {
    const char* name;
    config::Config config;
    std::string want;  // empty: passes
  };
  std::vector<Case> cases;
  cases.push_back({"21 characters pass", base("cerebras", k21), ""});
  cases.push_back({"20 characters fail", base("cerebras", std::string(20, 'k')), line("APIKeys", "apikey")});
  cases.push_back({"missing key", base("cerebras", ""), line("APIKeys", "apikey")});
  cases.push_back({"openai needs its prefix", base("openai", k21), line("APIKeys", "apikey")});
  cases.push_back({"openai with prefix", base("openai", "sk-" + k21), ""});
  cases.push_back({"anthropic needs its prefix", base("anthropic", "sk-" + k21), line("APIKeys", "apikey")});
  cases.push_back({"anthropic with prefix", base("anthropic", "sk-ant-" + k21), ""});
  {
    auto c = base("cerebras", k21);
    c.Temperature = 0;
    c.TopP = 1;
    cases.push_back({"bounds inclusive", c, ""});
  }
  {
    auto c = base("cerebras", k21);
    c.Temperature = 1.01;
    cases.push_back({"temperature above", c, line("Temperature", "lte")});
  }
  {
    auto c = base("cerebras", k21);
    c.TopP = -0.1;
    cases.push_back({"top-p below", c, line("TopP", "gte")});
  }
  {
    config::Config c;
    c.Temperature = 2;
    cases.push_back({"everything wrong",
                     c,
                     line("Provider", "required") + "\n" + line("Model", "required") + "\n" +
                         line("Temperature", "lte") + "\n" + line("APIKeys", "required")});
  }
  {
    auto c = base("cerebras", k21);
    c.Provider = "Cerebras";  // names match exactly
    cases.push_back({"provider in capitals finds no key", c, line("APIKeys", "apikey")});
  }
  for (const auto& tc : cases) {
    auto err = ValidateConfig(tc.config);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << tc.name;
      EXPECT_EQ(err.message(), tc.want) << tc.name;
      EXPECT_NE(asError<ValidationErrors>(err), nullptr);
    }
  }
}

TEST(ValidateConfig, OllamaProbesTheServerInsteadOfAKey) {
  LoopbackServer up(LoopbackServer::fixed(200, ""));
  auto c = base("ollama", "");
  c.OllamaEndpoint = up.url();
  EXPECT_FALSE(ValidateConfig(c));
  ASSERT_TRUE(up.waitForRequests(1));
  EXPECT_EQ(up.requests()[0].method, "HEAD");
  EXPECT_EQ(up.requests()[0].target, "/api/tags");

  LoopbackServer failing(LoopbackServer::fixed(503, ""));
  c.OllamaEndpoint = failing.url();
  EXPECT_EQ(ValidateConfig(c).message(), line("APIKeys", "apikey"));

  DeadPort dead;
  c.OllamaEndpoint = dead.url();
  EXPECT_EQ(ValidateConfig(c).message(), line("APIKeys", "apikey"));
}

TEST(ValidateConfig, SilentOllamaServerFailsWithinTheProbeLimit) {
  LoopbackServer silent([](const orvane::testing::RecordedRequest&, orvane::testing::Reply& reply) {
    reply.sleep(std::chrono::seconds(30));
  });
  auto c = base("ollama", "");
  c.OllamaEndpoint = silent.url();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ValidateConfig(c).message(), line("APIKeys", "apikey"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, kApiKeyProbeTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, kApiKeyProbeTimeout + std::chrono::seconds(5));
}

TEST(ValidateAgainstSchema, Errors) {
  const std::string objA = R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})";
  struct Case {
    const char* name;
    std::string text;
    types::Value schema;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"matches", R"({"a":"x","extra":1})", types::Value(objA), ""},
      {"wrong member kind", R"({"a":1})", types::Value(objA),
       "response does not match schema: invalid field 'a': expected string, got float64"},
      {"missing required", R"({})", types::Value(objA), "response does not match schema: missing required field: a"},
      {"not an object", R"([1])", types::Value(objA),
       "response does not match schema: expected object, got []interface {}"},
      {"integer takes fractions", "3.5", types::Value(R"({"type":"integer"})"), ""},
      {"integer refuses text", R"("3")", types::Value(R"({"type":"integer"})"),
       "response does not match schema: expected integer, got string"},
      {"number", "true", types::Value(R"({"type":"number"})"),
       "response does not match schema: expected number, got bool"},
      {"boolean", "null", types::Value(R"({"type":"boolean"})"),
       "response does not match schema: expected boolean, got <nil>"},
      {"array item", R"(["a",2])", types::Value(R"({"type":"array","items":{"type":"string"}})"),
       "response does not match schema: invalid item at index 1: expected string, got float64"},
      {"array without items", "[]", types::Value(R"({"type":"array"})"),
       "response does not match schema: invalid 'items' in schema"},
      {"object without properties", "{}", types::Value(R"({"type":"object"})"),
       "response does not match schema: invalid 'properties' in schema"},
      {"type is a list", "{}", types::Value(R"({"type":["object"]})"),
       "response does not match schema: schema missing 'type' field"},
      {"unsupported type", "1", types::Value(R"({"type":"null"})"),
       "response does not match schema: unsupported schema type: null"},
      {"nested", R"({"o":{"l":[{"b":"no"}]}})",
       types::Value(R"({"type":"object","properties":{"o":{"type":"object","properties":{"l":{"type":"array",)"
                    R"("items":{"type":"object","properties":{"b":{"type":"boolean"}}}}}}}})"),
       "response does not match schema: invalid field 'o': invalid field 'l': invalid item at index 0: invalid field "
       "'b': expected boolean, got string"},
      {"schema as a map", R"({"a":1})",
       types::Value(types::ValueMap{
           {"type", "object"},
           {"properties", types::Value(types::ValueMap{{"a", types::Value(types::ValueMap{{"type", "string"}})}})}}),
       "response does not match schema: invalid field 'a': expected string, got float64"},
      {"schema as bytes", R"({"a":"x"})", types::Value::bytes(objA), ""},
  };
  for (const auto& tc : cases) {
    auto err = ValidateAgainstSchema(tc.text, tc.schema);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.want) << tc.name;
    }
  }
}

TEST(ValidateAgainstSchema, UnreadableInputs) {
  auto err = ValidateAgainstSchema("{oops", types::Value(R"({"type":"object"})"));
  EXPECT_EQ(err.message().rfind("failed to parse response JSON: ", 0), 0u) << err.message();
  err = ValidateAgainstSchema("{}", types::Value("{oops"));
  EXPECT_EQ(err.message().rfind("failed to parse schema JSON string: ", 0), 0u) << err.message();
  err = ValidateAgainstSchema("{}", types::Value::bytes("{oops"));
  EXPECT_EQ(err.message().rfind("failed to parse schema JSON bytes: ", 0), 0u) << err.message();
  err = ValidateAgainstSchema("{}", types::Value(std::nan("")));
  EXPECT_EQ(err.message(), "failed to marshal schema: json: unsupported value: NaN");
}

TEST(ValidateAgainstSchema, InnerErrorStaysTestable) {
  auto err = ValidateAgainstSchema(R"({"a":1})", types::Value(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  ASSERT_TRUE(err);
  auto inner = err.cause();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.message(), "invalid field 'a': expected string, got float64");
  EXPECT_EQ(inner.cause().message(), "expected string, got float64");
}

}  // namespace
}  // namespace orvane::tessel::llm
