// The agent runtime's adapter over the inference service.
#include "inference/inference_service_adapter.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "inference_test_env.h"
#include "platform/text/json.h"

namespace orvane::inference {
namespace {

using testing::InferenceTestEnv;
using testing::sentContent;
using testing::sentText;

// Calls the adapter over a started inference service and compares both what the caller gets and
// what the loopback peers received. The environment comes up with the fixture, so its addresses
// and keys are in place when SetUp creates and starts the service. Each test then scripts the
// peers, wraps the shared service in an adapter of its own and makes its calls. An Error that
// converts to false means success, hence the ASSERT_FALSE around Start and Stop.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = *NewInferenceService(nullptr);
    ASSERT_FALSE(service->Start());
  }
  // Declared before the service so that it is destroyed after it: the peers and variables outlast
  // the fixture's hold on the service.
  InferenceTestEnv env;
  std::shared_ptr<InferenceService> service;
};

TEST_F(AdapterTest, StructuredOutputIsPlainGenerationOfTheFixedModel) {
  // The answer is not valid JSON as a whole, yet it must come back unchanged: the adapter neither
  // parses nor trims it.
  env.peers.cerebras.answer("{\"a\":1} and some words");
  InferenceServiceAdapter adapter(service);
  EXPECT_EQ(adapter.defaultModel(), "llama-4-scout-17b-16e-instruct");
  // The percent sign and line break in the schema must reach the model as they are, so the schema
  // cannot serve as a format string.
  auto r = adapter.GenerateStructuredOutput(Context::background(), "p", "100% s\nline");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "{\"a\":1} and some words");
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body),
            sentText("Instructions:\nGenerate structured JSON output\n\n---\n\n[user]: Generate structured output for: "
                     "p\nSchema: 100% s\nline"));
}

TEST_F(AdapterTest, NamedModelNeverFallsBack) {
  // Both fallbacks are ready to answer, so their zero counts below mean they were not asked, not
  // that they failed.
  env.peers.gemini.answer("gemini would answer");
  env.peers.deepseek.answer("deepseek would answer");
  InferenceServiceAdapter adapter(service);
  auto r = adapter.GenerateText(Context::background(), "hello", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Simple failed after all attempts, last error: LLM.Generate error: failed to generate after 1 attempts");
  EXPECT_EQ(env.peers.cerebras.requestCount(), 1u);
  EXPECT_EQ(env.peers.gemini.requestCount() + env.peers.deepseek.requestCount(), 0u);
  // An empty instruction stays empty: no "Instructions:" block.
  EXPECT_EQ(sentContent(env.peers.cerebras.requests().at(0).body), sentText("[user]: hello"));
}

TEST_F(AdapterTest, ChainOfThoughtNamesNoModel) {
  // Gemini is a fallback, so its answer can arrive only if the call is not tied to the failing
  // Cerebras model.
  env.peers.cerebras.fail(500);
  env.peers.gemini.answer("thought through");
  InferenceServiceAdapter adapter(service);
  auto r = adapter.GenerateTextWithCoT(Context::background(), "why");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "thought through");
}

TEST_F(AdapterTest, StoppedServiceErrorsPassThrough) {
  InferenceServiceAdapter adapter(service);
  EXPECT_TRUE(adapter.IsRunning());
  ASSERT_FALSE(service->Stop());
  EXPECT_FALSE(adapter.IsRunning());
  EXPECT_EQ(adapter.GenerateText(Context::background(), "x", "y").error().message(),
            "inference service is not running or delegator not configured");
  EXPECT_EQ(adapter.GenerateStructuredOutput(Context::background(), "x", "y").error().message(),
            "inference service is not running or delegator not configured");
  EXPECT_EQ(adapter.GenerateTextWithCoT(Context::background(), "x").error().message(), "service not running");
}

}  // namespace
}  // namespace orvane::inference
