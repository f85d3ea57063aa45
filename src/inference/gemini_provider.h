// The Gemini generate-content provider: the inference service's first fallback.
//
// Registered under "gemini" at program start. The address is the base (`GEMINI_API_ENDPOINT`
// when set, else the public API's "/v1beta/" address) followed by
// "models/<model>:generateContent?key=<key>"; the key travels as a query parameter, so a log
// line never shows that address with its key. A body holds one content per message:
//   {"contents":[{"role":"user","parts":[{"text":"Hello"}]}],"generationConfig":{}}
// No option and no sampling setting reaches the body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/providers/provider.h"

namespace orvane::inference {

using tessel::types::HeaderMap;
using tessel::types::ValueMap;

inline constexpr const char* kGeminiDefaultBase = "https://generativelanguage.googleapis.com/v1beta/";
inline constexpr const char* kGeminiDefaultModel = "gemini-1.5-flash-latest";

// A closable queue of values with a fixed room (0: a sender waits until a receiver takes it).
template <class T>
class Channel {
 public:
  explicit Channel(size_t room) : room_(room) {}
  // False when the channel was closed.
  bool send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = ++sent_;
    items_.push_back(std::move(value));
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ + room_ >= ticket; });
    return !closed_ || taken_ >= ticket;
  }
  // The next value; nullopt once the channel is closed and empty. Waits at most `timeout`.
  std::optional<T> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t room_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

struct GeminiStream {
  std::shared_ptr<Channel<std::string>> text;
  std::shared_ptr<Channel<orvane::Error>> errors;
};

// The settings of one provider, as a copy.
struct GeminiSettings {
  std::string apiKey;
  std::string model;
  int64_t maxTokens = 0;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<int32_t> topK;
  std::string baseEndpoint;
  HeaderMap extraHeaders;
};

class GeminiProvider : public tessel::providers::Provider {
 public:
  GeminiProvider(const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders);

  std::string Endpoint() override;
  Result<std::string> HandleFunctionCalls(const std::string& body) override { return body; }
  HeaderMap Headers() override;
  std::string Name() override { return "gemini"; }
  Result<std::string> ParseResponse(const std::string& body) override;
  Result<std::string> ParseStreamResponse(const std::string& data) override { return data; }
  Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) override;
  Result<std::string> PrepareRequestWithMessages(const std::vector<tessel::types::MemoryMessage>& messages,
                                                 ValueMap& options) override;
  // As PrepareRequest; the schema is not used.
  Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                               const tessel::types::Value& schema) override;
  Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) override;
  void SetDefaultOptions(const tessel::config::Config& config) override;
  void SetExtraHeaders(const HeaderMap& headers) override;
  void SetLogger(std::shared_ptr<tessel::utils::Logger> logger) override;
  void SetOption(const std::string& key, const tessel::types::Value& value) override;
  bool SupportsJSONSchema() override { return false; }
  bool SupportsStreaming() override { return true; }

  // Direct calls outside the library's flow: each checks its set-up and declines with an
  // error; nothing is sent.
  Result<std::string> GenerateContent(const Context& ctx, const std::string& prompt);
  Result<std::string> GenerateContentFromMessages(const Context& ctx,
                                                  const std::vector<tessel::types::MemoryMessage>& messages);
  // Delivers one "not implemented" error, then closes both queues.
  GeminiStream StreamContent(const Context& ctx, const std::string& prompt);

  GeminiSettings settings() const;

 private:
  struct ClientSettings {
    std::chrono::seconds timeout;
  };
  std::string endpointOf(const std::string& base, const std::string& model, const std::string& key);
  // The set-up a direct call checks, read under the lock: "gemini API key not set" without a key,
  // "http client not initialized" without a client.
  struct DirectCall {
    std::string model, key, base;
  };
  Result<DirectCall> directCallSetup();
  std::shared_ptr<tessel::utils::Logger> currentLogger() const;

  mutable std::mutex mutex_;
  GeminiSettings s_;
  std::optional<ClientSettings> client_;
  std::shared_ptr<tessel::utils::Logger> logger_;
};

// The registry's constructor form; cannot fail.
std::shared_ptr<tessel::providers::Provider> NewGeminiProvider(const std::string& apiKey, const std::string& model,
                                                               const HeaderMap& extraHeaders);

}  // namespace orvane::inference
