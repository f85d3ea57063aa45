// Shared helpers of the provider and streaming tests: a core model pointed at a loopback peer,
// replies written in awkward slices, and draining a token stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "support/loopback_server.h"
#include "tessel/llm/errors.h"
#include "tessel/llm/llm.h"
#include "tessel/llm/stream.h"
#include "tessel_test_env.h"

namespace orvane::tessel::testing {

using orvane::testing::HeaderList;
using orvane::testing::LoopbackServer;
using orvane::testing::RecordedRequest;
using orvane::testing::Reply;

// A core model of the named provider from a configuration that tries once, with a key.
inline std::shared_ptr<llm::LLM> coreModel(const std::string& provider, const std::string& model,
                                           std::shared_ptr<utils::Logger> logger = nullptr,
                                           const std::function<void(config::Config&)>& edit = {}) {
  config::Config cfg;
  cfg.Provider = provider;
  cfg.Model = model;
  cfg.APIKeys = std::map<std::string, std::string>{{provider, "test-secret-key-0123456789"}};
  cfg.Temperature = 0.5;
  cfg.MaxTokens = 64;
  cfg.Timeout = std::chrono::seconds(10);
  cfg.MaxRetries = 0;
  if (edit) edit(cfg);
  if (!logger) logger = std::make_shared<RecordingLogger>();
  auto m = llm::NewLLM(cfg, logger, providers::GetDefaultRegistry());
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : nullptr;
}

// A clean library environment and a loopback peer; `pointAt` aims a provider's address
// setting at a path on the peer.
struct ProviderLoopback : ::testing::Test {
  CleanLibraryEnv env;
  LoopbackServer server;
  void pointAt(const std::string& setting, const std::string& path) { env.set(setting, server.url() + path); }
};

// A prepared request body as JSON (null, and a test failure, when it could not be made).
inline json::Json body(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *json::parse(*r) : json::Json();
}

// Writes `bytes` in the slices that the cut positions make, pausing between them so that they
// tend to arrive one by one (the result never depends on whether they do).
inline void writeInSlices(Reply& reply, std::string_view bytes, std::vector<size_t> cuts) {
  size_t from = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    if (cut <= from || cut > bytes.size()) continue;
    reply.write(bytes.substr(from, cut - from));
    reply.sleep(std::chrono::milliseconds(3));
    from = cut;
  }
}

// Cut positions inside every event: just after "da", just before each "\n\n" and between
// its two line feeds.
inline std::vector<size_t> awkwardCuts(std::string_view bytes) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes.substr(i, 2) == "da") cuts.push_back(i + 2);
    if (bytes.substr(i, 2) == "\n\n") {
      cuts.push_back(i);
      cuts.push_back(i + 1);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// A handler that answers with a server-sent-event body written in awkward slices and then
// closes the connection (a close-delimited body).
inline LoopbackServer::Handler sseReply(std::string body, std::string contentType = "text/event-stream") {
  return [body = std::move(body), contentType](const RecordedRequest&, Reply& reply) {
    reply.writeHead(200, {{"Content-Type", contentType}});
    writeInSlices(reply, body, awkwardCuts(body));
    reply.close();
  };
}

struct Drained {
  std::vector<llm::StreamToken> tokens;
  orvane::Error end;  // EndOfStream() for a clean end

  std::string text() const {
    std::string out;
    for (const auto& t : tokens) out += t.Text;
    return out;
  }
  bool clean() const { return isError(end, llm::EndOfStream()); }
};

// Reads the stream until it ends (at most 1000 tokens) and closes it.
inline Drained drain(const std::shared_ptr<llm::TokenStream>& stream, const Context& ctx = Context::background()) {
  Drained d;
  for (int i = 0; i < 1000; ++i) {
    auto tok = stream->Next(ctx);
    if (!tok.ok()) {
      d.end = tok.error();
      break;
    }
    d.tokens.push_back(*tok);
  }
  stream->Close();
  return d;
}

// Streams the prompt (its input alone) through the model and drains the stream.
inline Drained streamAll(const std::shared_ptr<llm::LLM>& model, const std::string& prompt,
                         const std::vector<llm::StreamOption>& options = {}) {
  llm::Prompt p;
  p.Input = prompt;
  auto stream = model->Stream(Context::background(), p, options);
  EXPECT_TRUE(stream.ok()) << stream.error().message();
  if (!stream.ok()) return Drained{{}, stream.error()};
  return drain(*stream);
}

inline const llm::LLMError* llmError(const orvane::Error& err) { return asError<llm::LLMError>(err); }

}  // namespace orvane::tessel::testing
