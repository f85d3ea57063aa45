// The mixture of agents with loopback models: the chain, the aggregator's prompt, call order
// and count, a member that fails and a member that runs out of time.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "provider_loopback.h"
#include "tessel/moa.h"

namespace orvane::tessel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHeading = "Synthesise these responses into a single, high-quality response:\n\n";

// The input text of a prompt made by the library's NewPrompt (its text repeats the input
// after "\nMessages:\n").
std::string inputOf(const std::string& promptText) { return promptText.substr(0, promptText.find("\nMessages:\n")); }

struct Call {
  std::string model, input;
};

// A loopback chat service in which model M answers the input I with "M(I)"; models named
// in `failing` answer 500 and models named in `slow` take longer than any test waits.
struct Models : ::testing::Test {
  CleanLibraryEnv env;
  std::mutex mu;
  std::vector<Call> calls;
  std::set<std::string> failing, slow;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  LoopbackServer server;  // last: stopped before the members its handler reads go away

  void SetUp() override {
    env.set("LLM_GROQ_ENDPOINT", server.url() + "/openai/v1/chat/completions");
    server.setHandler([this](const RecordedRequest& req, Reply& reply) {
      int now = ++inFlight;
      for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
      }
      auto body = json::parse(req.body);
      std::string model = body.ok() ? (*body)["model"].get<std::string>() : "?";
      std::string input = body.ok() ? inputOf((*body)["messages"][0]["content"].get<std::string>()) : "?";
      {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back({model, input});
      }
      reply.sleep(15ms);  // gives calls of one layer the chance to overlap
      if (slow.count(model)) reply.sleep(20s);
      --inFlight;
      if (failing.count(model)) {
        reply.send(500, {}, R"({"error":"down"})");
        return;
      }
      json::Json answer = {{"choices", {{{"message", {{"content", model + "(" + input + ")"}}}}}}};
      reply.send(200, {{"Content-Type", "application/json"}}, json::write(answer));
    });
  }

  static config::ConfigOption model(const std::string& name, bool withKey = true) {
    return [name, withKey](config::Config& c) {
      config::SetProvider("groq")(c);
      if (withKey) config::SetAPIKey("gsk-test-key-for-loopback")(c);
      config::SetModel(name)(c);
    };
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.model);
    return out;
  }
};

TEST_F(Models, ChainPerIterationThenAggregator) {
  MOAConfig cfg;
  cfg.Iterations = 2;
  cfg.Models = {model("A"), model("B"), model("C")};
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok()) << moa.error().message();
  ASSERT_EQ((*moa)->Layers.size(), 3u);
  EXPECT_EQ((*moa)->Config.Iterations, 2);

  auto out = (*moa)->Generate(Context::background(), "Q");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "B", "C", "A", "B", "C", "AGG"}));

  const std::string sep = "\n---\n";
  std::string a = "A(Q)" + sep;
  std::string b = "B(" + a + ")" + sep;
  std::string iteration = "C(" + b + ")" + sep;
  std::string aggregatorInput = kHeading + iteration + sep + iteration + sep;
  EXPECT_EQ(calls[1].input, a);
  EXPECT_EQ(calls[2].input, b);
  EXPECT_EQ(calls[3].input, "Q");  // every iteration starts from the caller's input
  EXPECT_EQ(calls[6].input, aggregatorInput);
  EXPECT_EQ(*out, "AGG(" + aggregatorInput + ")");
}

TEST_F(Models, AFailingMemberEndsTheRunWithoutTheAggregator) {
  failing = {"B"};
  MOAConfig cfg;
  cfg.Iterations = 3;
  cfg.Models = {model("A"), model("B"), model("C")};
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok());
  auto out = (*moa)->Generate(Context::background(), "Q");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "error processing layer: error in layer processing: failed to generate after 1 attempts");
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Models, AMemberThatRunsOutOfTimeFailsTheLayer) {
  slow = {"B"};
  MOAConfig cfg;
  cfg.Iterations = 1;
  cfg.Models = {model("A"), model("B"), model("C")};
  cfg.AgentTimeout = 150ms;
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok());
  auto start = std::chrono::steady_clock::now();
  auto out = (*moa)->Generate(Context::background(), "Q");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "error processing layer: error in layer processing: failed to generate after 1 attempts");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Models, AnAggregatorThatRunsOutOfTimeEndsTheRun) {
  slow = {"AGG"};
  MOAConfig cfg;
  cfg.Iterations = 1;
  cfg.Models = {model("A")};
  cfg.AgentTimeout = 150ms;
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok());
  auto start = std::chrono::steady_clock::now();
  auto out = (*moa)->Generate(Context::background(), "Q");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "failed to generate after 1 attempts");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "AGG"}));
}

TEST_F(Models, NoIterationsAsksOnlyTheAggregator) {
  MOAConfig cfg;
  cfg.Iterations = 0;
  cfg.Models = {model("A")};
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok());
  auto out = (*moa)->Generate(Context::background(), "Q");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(order(), std::vector<std::string>{"AGG"});
  EXPECT_EQ(calls[0].input, kHeading);
}

TEST_F(Models, LayerOfSeveralModelsKeepsModelOrderUnderTheLimit) {
  MOAConfig cfg;
  cfg.Iterations = 1;
  cfg.MaxParallel = 1;
  cfg.Models = {model("A"), model("B"), model("C")};
  auto moa = NewMOA(cfg, {model("AGG")});
  ASSERT_TRUE(moa.ok());
  MOALayer wide;
  for (const auto& layer : (*moa)->Layers) wide.Models.push_back(layer.Models[0]);
  auto out = (*moa)->processLayer(Context::background(), wide, "Q");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "A(Q)\n---\nB(Q)\n---\nC(Q)\n---\n");
  EXPECT_EQ(maxInFlight.load(), 1);

  // The error of the lowest position wins, whichever call failed first.
  failing = {"B", "C"};
  auto failed = (*moa)->processLayer(Context::background(), wide, "Q");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "error in layer processing: failed to generate after 1 attempts");
}

TEST_F(Models, ConstructionErrors) {
  MOAConfig empty;
  auto none = NewMOA(empty, {model("AGG")});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "invalid model configuration: at least one model must be specified");

  MOAConfig noKey;
  noKey.Models = {model("A"), model("B", false)};
  auto keyless = NewMOA(noKey, {model("AGG")});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().message(), "failed to create LLM for model 1: AuthenticationError: empty API key");
  EXPECT_NE(llmError(keyless.error()), nullptr);

  MOAConfig ok;
  ok.Models = {model("A")};
  auto badAggregator = NewMOA(ok, {model("AGG", false)});
  ASSERT_FALSE(badAggregator.ok());
  EXPECT_EQ(badAggregator.error().message(), "failed to create aggregator LLM: AuthenticationError: empty API key");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(MOACombine, EveryTextFollowedByTheSeparator) {
  MOA moa;
  EXPECT_EQ(moa.combineResults({}), "");
  EXPECT_EQ(moa.combineResults({"x"}), "x\n---\n");
  EXPECT_EQ(moa.combineResults({"x", ""}), "x\n---\n\n---\n");
}

}  // namespace
}  // namespace orvane::tessel::testing
