// Loopback stand-ins for the three model services of the inference service, each speaking
// its vendor's wire format: Cerebras and DeepSeek the chat-completions form, Gemini the
// generate-content form. A test scripts each peer's answers and reads the raw requests.
//
//   ModelPeers peers;
//   peers.cerebras.answer("Hello back");          // every request: 200 with that content
//   peers.gemini.fail(500);                        // every request: 500
//   env.set("CEREBRAS_BASE_URL", peers.cerebrasAddress());
//   ...
//   EXPECT_EQ(peers.cerebras.requests()[0].body, R"({"model":...})");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace orvane::testing {

// A chat-completions reply whose first choice carries `content`.
std::string chatCompletionReply(std::string_view content);
// A generate-content reply whose first candidate's first part is `text`.
std::string geminiReply(std::string_view text);

// One vendor's peer. Answers are given as a function of the request's number (counted from 1)
// and the request, so a test can vary them call by call.
class ModelPeer {
 public:
  enum class Wire { ChatCompletions, Gemini };
  using Script = std::function<void(int n, const RecordedRequest& req, Reply& reply)>;

  explicit ModelPeer(Wire wire);

  // Every request: 200 with the text in the vendor's form.
  void answer(std::string text);
  // Every request: 200 with "<prefix><n>" (n counted from 1).
  void answerNumbered(std::string prefix);
  // Every request: this status with a small error body.
  void fail(int status);
  void script(Script script);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  size_t requestCount() const { return server_.requestCount(); }
  // True when some chat-completions request so far holds `text` in a message's content.
  bool sawInMessages(std::string_view text) const;
  std::string url() const { return server_.url(); }
  // The reply body of the vendor's form for `text`.
  std::string reply(std::string_view text) const;

 private:
  Wire wire_;
  std::atomic<int> count_{0};
  LoopbackServer server_;
};

class ModelPeers {
 public:
  ModelPeers();
  ModelPeer cerebras;
  ModelPeer gemini;
  ModelPeer deepseek;

  // The values of CEREBRAS_BASE_URL, DEEPSEEK_BASE_URL (whole request addresses) and
  // GEMINI_API_ENDPOINT (the base the model path is added to).
  std::string cerebrasAddress() const { return cerebras.url() + "/v1/chat/completions"; }
  std::string deepseekAddress() const { return deepseek.url() + "/chat/completions"; }
  std::string geminiBase() const { return gemini.url() + "/v1beta/"; }
};

// Keys longer than 20 characters, as the library's configuration check requires.
inline constexpr const char* kFakeCerebrasKey = "csk-test-cerebras-key-0123456789";
inline constexpr const char* kFakeGeminiKey = "gem-test-gemini-key-0123456789";
inline constexpr const char* kFakeDeepseekKey = "sk-test-deepseek-key-0123456789";

}  // namespace orvane::testing
