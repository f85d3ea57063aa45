// The environment of the inference service's tests: three loopback model peers, the
// service's providers registered, every model setting of the environment cleared for the
// test's life, fake keys, and one try per attempt with a short pause so that failing
// attempts cost no time.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inference/inference_service.h"
#include "platform/text/json.h"
#include "tessel/tessel.h"
#include "support/model_peers.h"
#include "support/scoped_env.h"

extern char** environ;

namespace orvane::inference::testing {

using orvane::testing::ModelPeers;

class InferenceTestEnv {
 public:
  enum Keys : unsigned { None = 0, Cerebras = 1, Gemini = 2, Deepseek = 4, All = 7 };

  explicit InferenceTestEnv(unsigned keys = All) {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (isModelSetting(name)) names.push_back(name);
    }
    for (const auto& n : names) env.unset(n);
    env.set("LLM_MAX_RETRIES", "0");
    env.set("LLM_RETRY_DELAY", "1ms");
    env.set("LLM_TIMEOUT", "20s");
    env.set("CEREBRAS_BASE_URL", peers.cerebrasAddress());
    env.set("DEEPSEEK_BASE_URL", peers.deepseekAddress());
    env.set("GEMINI_API_ENDPOINT", peers.geminiBase());
    if (keys & Cerebras) env.set("CEREBRAS_API_KEY", orvane::testing::kFakeCerebrasKey);
    if (keys & Gemini) env.set("GEMINI_API_KEY", orvane::testing::kFakeGeminiKey);
    if (keys & Deepseek) env.set("DEEPSEEK_API_KEY", orvane::testing::kFakeDeepseekKey);
    registerInferenceProviders();
  }

  orvane::testing::ScopedEnv env;
  ModelPeers peers;

 private:
  static bool isModelSetting(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto endsWith = [&](const std::string& s) {
      return upper.size() >= s.size() && upper.compare(upper.size() - s.size(), s.size(), s) == 0;
    };
    return upper.rfind("LLM_", 0) == 0 || endsWith("_API_KEY") || upper.rfind("CEREBRAS_", 0) == 0 ||
           upper.rfind("DEEPSEEK_", 0) == 0 || upper.rfind("GEMINI_", 0) == 0 || upper == "OLLAMA_ENDPOINT";
  }
};

// An attempt built the way the service builds one, for a row of its table.
inline LLMAttempt buildAttempt(const LLMAttemptConfig& row, const std::string& key) {
  std::vector<tessel::config::ConfigOption> opts = {
      tessel::config::SetProvider(row.ProviderName), tessel::config::SetAPIKey(key),
      tessel::config::SetModel(row.ModelName), tessel::config::SetMaxTokens(static_cast<int>(row.MaxTokens))};
  auto model = tessel::NewLLM(opts);
  EXPECT_TRUE(model.ok()) << model.error().message();
  return LLMAttempt{model.ok() ? std::shared_ptr<tessel::llm::LLM>(*model) : nullptr, row, opts};
}

inline LLMAttempt cerebrasAttempt() { return buildAttempt(attemptTable()[0], orvane::testing::kFakeCerebrasKey); }
inline LLMAttempt geminiAttempt() { return buildAttempt(attemptTable()[1], orvane::testing::kFakeGeminiKey); }
inline LLMAttempt deepseekAttempt() { return buildAttempt(attemptTable()[2], orvane::testing::kFakeDeepseekKey); }

// "hello" and then " hello" n - 1 times: n tokens.
inline std::string tokens(int n) {
  std::string s = "hello";
  for (int i = 1; i < n; ++i) s += " hello";
  return s;
}

// The text the provider receives for a message list sent without instruction: the formatted
// list, then the prompt's "Messages:" section repeating it.
inline std::string sentText(const std::string& formatted) {
  return formatted + "\nMessages:\nuser: " + formatted + "\n";
}

// The content of the first message of a chat-completions body.
inline std::string sentContent(const std::string& body) {
  auto j = json::parse(body);
  EXPECT_TRUE(j.ok()) << body;
  return j.ok() ? (*j)["messages"][0]["content"].get<std::string>() : "";
}

}  // namespace orvane::inference::testing
