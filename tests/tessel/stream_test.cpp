// Token streams over a loopback peer: decoding as the reply arrives, clean ends, broken
// transfers, refused requests, the retry strategy and cancellation.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_loopback.h"
#include "tessel/llm/stream_body.h"
#include "tessel/providers/compatible_chat.h"

namespace orvane::tessel::testing {
namespace {

using namespace std::chrono_literals;

std::string chunk(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

struct GroqStream : ::testing::Test {
  CleanLibraryEnv env;
  LoopbackServer server;
  void SetUp() override { env.set("LLM_GROQ_ENDPOINT", server.url() + "/openai/v1/chat/completions"); }
  std::shared_ptr<llm::LLM> model(const std::function<void(config::Config&)>& edit = {}) {
    return coreModel("groq", "llama-3", nullptr, edit);
  }
};

TEST_F(GroqStream, TokensArriveInOrderFromAwkwardSlices) {
  // A multi-byte character split across slices, a keep-alive comment, CRLF line ends.
  std::string body = ": ping\n\n" + chunk("Hel") + chunk("lo, w\xc3\xb6") + "event: note\r\n" +
                     "data: {\"choices\":[{\"delta\":{\"content\":\"rld\"}}]}\r\n\r\n" + "data: [DONE]\n\n";
  std::vector<size_t> cuts = awkwardCuts(body);
  cuts.push_back(body.find("\xc3") + 1);
  server.setHandler([&](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    std::sort(cuts.begin(), cuts.end());
    writeInSlices(reply, body, cuts);
    reply.close();
  });
  auto d = streamAll(model(), "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "Hello, w\xc3\xb6rld");
  ASSERT_EQ(d.tokens.size(), 3u);
  EXPECT_EQ(d.tokens[0].Type, "");
  EXPECT_EQ(d.tokens[2].Type, "note");
  for (const auto& t : d.tokens) {
    EXPECT_EQ(t.Index, 0);
    EXPECT_FALSE(t.Metadata.has_value());
  }

  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/openai/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer test-secret-key-0123456789");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"max_tokens":64,"messages":[{"content":"Hi","role":"user"}],"model":"llama-3","stream":true,)"
            R"("temperature":0.5})");
}

TEST_F(GroqStream, EndOfBodyIsAStickyCleanEnd) {
  server.setHandler(sseReply(chunk("a")));
  auto m = model();
  auto stream = m->Stream(Context::background(), m->NewPrompt("Hi"));
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->Next(Context::background()).ok());
  for (int i = 0; i < 3; ++i) {
    auto next = (*stream)->Next(Context::background());
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(isError(next.error(), llm::EndOfStream()));
  }
  EXPECT_FALSE((*stream)->Close());
}

TEST_F(GroqStream, LastEventWithoutBlankLineIsDropped) {
  server.setHandler(sseReply(chunk("kept") + "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}\n"));
  auto d = streamAll(model(), "Hi");
  EXPECT_TRUE(d.clean());
  EXPECT_EQ(d.text(), "kept");
}

TEST_F(GroqStream, OverlongLineStopsTheStreamWithAnError) {
  server.setHandler(sseReply(chunk("ok") + "data: " + std::string(70000, 'x') + "\n\n" + chunk("never")));
  auto d = streamAll(model(), "Hi");
  EXPECT_EQ(d.text(), "ok");
  EXPECT_TRUE(isError(d.end, llm::lineTooLong())) << d.end.message();
}

TEST_F(GroqStream, ConnectionResetIsAnErrorNotAnEnd) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    reply.write(chunk("one"));
    reply.write("data: {\"choices\":[{\"de");
    reply.sleep(30ms);
    reply.reset();
  });
  auto d = streamAll(model(), "Hi");
  EXPECT_EQ(d.text(), "one");
  ASSERT_TRUE(d.end);
  EXPECT_FALSE(d.clean()) << d.end.message();
}

TEST_F(GroqStream, ChunkedBodyCutShortIsAnErrorNotAnEnd) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.beginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.writeChunk(chunk("one"));
    reply.writeChunk(chunk("two"));
    reply.sleep(20ms);
    reply.close();  // no last chunk
  });
  auto d = streamAll(model(), "Hi");
  EXPECT_EQ(d.text(), "onetwo");
  ASSERT_TRUE(d.end);
  EXPECT_FALSE(d.clean()) << d.end.message();
}

TEST_F(GroqStream, CompleteChunkedBodyEndsCleanly) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.beginChunked(200, {{"Content-Type", "text/event-stream"}});
    reply.writeChunk(chunk("one"));
    reply.writeChunk("data: {\"choices\":[{\"delta\":{\"con");
    reply.writeChunk("tent\":\"two\"}}]}\n");
    reply.writeChunk("\n");
    reply.endChunked();
  });
  auto d = streamAll(model(), "Hi");
  EXPECT_TRUE(d.clean()) << d.end.message();
  EXPECT_EQ(d.text(), "onetwo");
}

TEST_F(GroqStream, StatusOtherThan200RefusesTheStream) {
  for (int status : {201, 429, 503}) {
    server.setHandler(LoopbackServer::fixed(status, R"({"error":{"message":"busy"}})"));
    auto m = model();
    auto stream = m->Stream(Context::background(), m->NewPrompt("Hi"));
    ASSERT_FALSE(stream.ok());
    auto* rec = llmError(stream.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Type, llm::ErrorType::APIError);
    EXPECT_EQ(rec->Message, "API error: status code " + std::to_string(status));
    EXPECT_FALSE(rec->Err);
  }
}

TEST_F(GroqStream, TransportFailureIsAnAPIError) {
  orvane::testing::DeadPort dead;
  env.set("LLM_GROQ_ENDPOINT", dead.url() + "/openai/v1/chat/completions");
  auto m = model();
  auto stream = m->Stream(Context::background(), m->NewPrompt("Hi"));
  ASSERT_FALSE(stream.ok());
  auto* rec = llmError(stream.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Type, llm::ErrorType::APIError);
  EXPECT_EQ(rec->Message, "failed to make stream request");
  EXPECT_TRUE(rec->Err);
}

TEST_F(GroqStream, ProviderWithoutStreamingIsRefusedBeforeAnyRequest) {
  struct NoStream : providers::CompatibleChatProvider {
    NoStream(const std::string& k, const std::string& m, const types::HeaderMap& h)
        : CompatibleChatProvider(providers::kGroqTraits, k, m, h) {}
    bool SupportsStreaming() override { return false; }
  };
  auto registry = providers::NewProviderRegistry({"groq"});
  registry->Register("groq", [](const std::string& k, const std::string& m, const types::HeaderMap& h) {
    return std::make_shared<NoStream>(k, m, h);
  });
  config::Config cfg;
  cfg.Provider = "groq";
  cfg.Model = "llama-3";
  cfg.APIKeys = std::map<std::string, std::string>{{"groq", "k"}};
  auto m = llm::NewLLM(cfg, std::make_shared<RecordingLogger>(), registry);
  ASSERT_TRUE(m.ok());
  auto stream = (*m)->Stream(Context::background(), (*m)->NewPrompt("Hi"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "UnsupportedError: streaming not supported by provider");
  EXPECT_EQ(server.requestCount(), 0u);
}

// Counts how the stream consults its strategy.
struct CountingStrategy : llm::RetryStrategy {
  int shouldRetry = 0, delays = 0, limit = 2;
  std::chrono::nanoseconds NextDelay() override {
    ++delays;
    return 1ms;
  }
  void Reset() override {}
  bool ShouldRetry(const orvane::Error&) override { return ++shouldRetry <= limit; }
};

TEST_F(GroqStream, ReadFailureIsReportedAfterTheStrategyGivesUp) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    reply.write(chunk("x"));
    reply.sleep(20ms);
    reply.reset();
  });
  auto strategy = std::make_shared<CountingStrategy>();
  auto d = streamAll(model(), "Hi", {[&](llm::StreamConfig& c) { c.RetryStrategy = strategy; }});
  EXPECT_EQ(d.text(), "x");
  EXPECT_FALSE(d.clean());
  EXPECT_EQ(strategy->shouldRetry, 3);
  EXPECT_EQ(strategy->delays, 2);
}

TEST_F(GroqStream, DefaultStrategyComesFromTheModel) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    reply.sleep(10ms);
    reply.reset();
  });
  std::shared_ptr<llm::RetryStrategy> seen;
  auto d = streamAll(model([](config::Config& c) {
                       c.MaxRetries = 2;
                       c.RetryDelay = 1ms;
                     }),
                     "Hi", {[&](llm::StreamConfig& c) {
                       EXPECT_EQ(c.BufferSize, 100);
                       seen = c.RetryStrategy;
                     }});
  EXPECT_FALSE(d.clean());
  auto* def = dynamic_cast<llm::DefaultRetryStrategy*>(seen.get());
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->MaxRetries, 2);
  EXPECT_EQ(def->InitialWait, 1ms);
  EXPECT_EQ(def->MaxWait, 10ms);
  EXPECT_FALSE(def->ShouldRetry({}));  // both retries spent
}

TEST(DefaultRetryStrategy, DoublesUpToTheCap) {
  llm::DefaultRetryStrategy s(5, 2s, 20s);
  std::vector<std::chrono::nanoseconds> want = {2s, 4s, 8s, 16s, 20s, 20s};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.ShouldRetry({}), i < 5) << i;
    EXPECT_EQ(s.NextDelay(), want[i]) << i;
  }
  s.Reset();
  EXPECT_TRUE(s.ShouldRetry({}));
  EXPECT_EQ(s.NextDelay(), 2s);
}

TEST_F(GroqStream, NextHonoursItsContextAndCloseStopsTheTransfer) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    reply.write(chunk("first"));
    reply.sleep(20s);  // returns early when the server stops
  });
  auto m = model();
  auto stream = m->Stream(Context::background(), m->NewPrompt("Hi"));
  ASSERT_TRUE(stream.ok());
  auto first = (*stream)->Next(Context::background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Text, "first");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto next = (*stream)->Next(ctx);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(isError(next.error(), deadlineExceeded())) << next.error().message();
  EXPECT_FALSE((*stream)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel();
}

TEST_F(GroqStream, ContextOfTheRequestBoundsTheWholeTransfer) {
  server.setHandler([](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", "text/event-stream"}});
    reply.write(chunk("first"));
    reply.sleep(20s);
  });
  auto m = model();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto stream = m->Stream(ctx, m->NewPrompt("Hi"));
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->Next(Context::background()).ok());
  cancel();
  auto next = (*stream)->Next(Context::background());
  ASSERT_FALSE(next.ok());
  EXPECT_FALSE(isError(next.error(), llm::EndOfStream()));
  (*stream)->Close();
}

}  // namespace
}  // namespace orvane::tessel::testing
