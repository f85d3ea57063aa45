// The caller's context reaches the model call: a cancelled or expired context, or a stopped
// service, ends a generation at once, however long the peer stays silent and however many
// retries remain.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "inference/inference_service.h"
#include "inference/inference_service_adapter.h"
#include "inference_test_env.h"
#include "log_capture.h"

namespace orvane::inference {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::RecordedRequest;
using orvane::testing::Reply;
using testing::InferenceTestEnv;

using Clock = std::chrono::steady_clock;

// Polls until the condition holds or ten seconds have passed.
bool waitFor(const std::function<bool()>& condition) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Peers that take every request and never answer; the library's defaults of three retries
// with two seconds between them, and a time limit far beyond the test's patience.
class SilentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    env.env.set("LLM_MAX_RETRIES", "3");
    env.env.set("LLM_RETRY_DELAY", "2s");
    env.env.set("LLM_TIMEOUT", "60s");
    auto silent = [](int, const RecordedRequest&, Reply& reply) { reply.sleep(std::chrono::seconds(60)); };
    env.peers.cerebras.script(silent);
    env.peers.gemini.script(silent);
    env.peers.deepseek.script(silent);
    service = *NewInferenceService(nullptr);
    ASSERT_FALSE(service->Start());
  }

  size_t requestCount() const {
    return env.peers.cerebras.requestCount() + env.peers.gemini.requestCount() + env.peers.deepseek.requestCount();
  }

  InferenceTestEnv env;
  std::shared_ptr<InferenceService> service;
  LogCapture quiet;
};

TEST_F(SilentPeers, CancelledContextEndsEveryOperationAtOnce) {
  InferenceServiceAdapter adapter(service);
  using Call = std::function<Result<std::string>(const Context&)>;
  const std::pair<const char*, Call> calls[] = {
      {"GenerateText", [&](const Context& c) { return adapter.GenerateText(c, "hello", ""); }},
      {"GenerateStructuredOutput", [&](const Context& c) { return adapter.GenerateStructuredOutput(c, "p", "{}"); }},
      {"GenerateTextWithCoT", [&](const Context& c) { return adapter.GenerateTextWithCoT(c, "why"); }},
      {"GenerateTextWithReflection", [&](const Context& c) { return service->GenerateTextWithReflection(c, "x"); }},
      {"GenerateTextWithProvider",
       [&](const Context& c) { return service->GenerateTextWithProvider(c, "cerebras", "x"); }},
      {"GenerateTextWithContextManager",
       [&](const Context& c) { return service->GenerateTextWithContextManager(c, "x", "", "deepseek"); }},
  };
  for (const auto& [name, call] : calls) {
    const size_t before = requestCount();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&, cancel = cancel] {
      // Cancel once the first request of this call has reached a peer.
      waitFor([&] { return requestCount() > before; });
      cancel();
    });
    const auto start = Clock::now();
    auto r = call(ctx);
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(isError(r.error(), contextCanceled())) << name << ": " << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(2)) << name << ": a retry pause or a silent peer was waited out";
  }
}

TEST_F(SilentPeers, DeadlineEndsTheCallWithItsError) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  const auto start = Clock::now();
  auto r = service->GenerateText(ctx, "", "hello", "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), deadlineExceeded())) << r.error().message();
  EXPECT_EQ(env.peers.gemini.requestCount() + env.peers.deepseek.requestCount(), 0u)
      << "no fallback after the caller gave up";
}

TEST_F(SilentPeers, StopEndsGenerationsUnderWay) {
  Result<std::string> r = std::string();
  std::thread caller([&] { r = service->GenerateText(Context::background(), "", "hello", ""); });
  ASSERT_TRUE(waitFor([&] { return env.peers.cerebras.requestCount() > 0; }));
  const auto start = Clock::now();
  ASSERT_FALSE(service->Stop());
  caller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), contextCanceled())) << r.error().message();
}

}  // namespace
}  // namespace orvane::inference
