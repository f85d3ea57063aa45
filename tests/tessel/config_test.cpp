// Library configuration: environment binding, key scan and options.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/config/config.h"
#include "tessel_test_env.h"

namespace orvane::tessel::config {
namespace {

using namespace std::chrono_literals;
using testing::CleanLibraryEnv;

// Constructing the environment guard comes before LoadConfig, because the expected values hold
// only when no library setting is present in the process environment.
TEST(LoadConfig, DefaultsWithoutSettings) {
  CleanLibraryEnv env;
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Provider, "anthropic");
  EXPECT_EQ(c->Model, "claude-3-5-haiku-latest");
  EXPECT_EQ(c->OllamaEndpoint, "http://127.0.0.1:11434");
  EXPECT_DOUBLE_EQ(c->Temperature, 0.7);
  EXPECT_EQ(c->MaxTokens, 100);
  EXPECT_DOUBLE_EQ(c->TopP, 0.9);
  EXPECT_DOUBLE_EQ(c->FrequencyPenalty, 0.0);
  EXPECT_DOUBLE_EQ(c->PresencePenalty, 0.0);
  EXPECT_EQ(c->Timeout, 30s);
  EXPECT_EQ(c->MaxRetries, 3);
  EXPECT_EQ(c->RetryDelay, 2s);
  EXPECT_EQ(c->LogLevel, utils::LogLevel::Warn);
  EXPECT_FALSE(c->Seed.has_value());
  EXPECT_EQ(c->MinP, 0.05);
  EXPECT_EQ(c->RepeatPenalty, 1.1);
  EXPECT_EQ(c->RepeatLastN, 64);
  EXPECT_EQ(c->Mirostat, 0);
  EXPECT_EQ(c->MirostatEta, 0.1);
  EXPECT_EQ(c->MirostatTau, 5.0);
  EXPECT_EQ(c->TfsZ, 1.0);
  EXPECT_FALSE(c->EnableCaching);
  EXPECT_FALSE(c->EnableStreaming);
  // An absent key map and an empty one are different results: with no keys in the environment the
  // map exists and has no entries, while the extra headers stay unset. The assertion must come
  // first because the next line dereferences the optional.
  ASSERT_TRUE(c->APIKeys.has_value());
  EXPECT_TRUE(c->APIKeys->empty());
  EXPECT_FALSE(c->ExtraHeaders.has_value());
  EXPECT_FALSE(c->MemoryOption.has_value());
}

// A variable that is set to an empty string counts as not set. For a number this means the default
// 0.7 rather than a parse error on empty text.
TEST(LoadConfig, EmptyValueTakesTheDefault) {
  CleanLibraryEnv env;
  env.set("LLM_TEMPERATURE", "");
  env.set("LLM_PROVIDER", "");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_DOUBLE_EQ(c->Temperature, 0.7);
  EXPECT_EQ(c->Provider, "anthropic");
}

// One accepted spelling per kind of value. Durations may combine units, so 1m30s is 60 + 30 = 90
// seconds, and may carry a fraction, so 1.5ms is 1500 microseconds. Booleans take T and 1,
// integers an explicit plus sign, floats an exponent. A negative retry count is loaded unchanged.
TEST(LoadConfig, ValueForms) {
  CleanLibraryEnv env;
  env.set("LLM_PROVIDER", "openai");
  env.set("LLM_TIMEOUT", "1m30s");
  env.set("LLM_RETRY_DELAY", "1.5ms");
  env.set("LLM_MAX_RETRIES", "-2");
  env.set("LLM_LOG_LEVEL", "debug");
  env.set("LLM_ENABLE_CACHING", "T");
  env.set("LLM_ENABLE_STREAMING", "1");
  env.set("LLM_SEED", "+42");
  env.set("LLM_TEMPERATURE", "1.5");
  env.set("LLM_TOP_P", "-0.1");
  env.set("LLM_MIN_P", "1e-2");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Provider, "openai");
  EXPECT_EQ(c->Timeout, 90s);
  EXPECT_EQ(c->RetryDelay, 1500us);
  EXPECT_EQ(c->MaxRetries, -2);
  EXPECT_EQ(c->LogLevel, utils::LogLevel::Debug);
  EXPECT_TRUE(c->EnableCaching);
  EXPECT_TRUE(c->EnableStreaming);
  // Seed is optional, and an empty optional never equals a plain value, so this line checks both
  // that the seed was set and that it is 42.
  EXPECT_EQ(c->Seed, 42);
  // Out-of-range sampling values load; the facade's check refuses them.
  EXPECT_DOUBLE_EQ(c->Temperature, 1.5);
  EXPECT_DOUBLE_EQ(c->TopP, -0.1);
  EXPECT_EQ(c->MinP, 0.01);
}

// Fractions such as 1.1 and 0.3 have no exact binary form, so the comparison is on whole
// nanoseconds with no tolerance. For example 0.3h must be exactly 0.3 * 60 = 18 minutes, and
// 1h0.5m is one hour plus 30 seconds.
TEST(LoadConfig, DurationsAreExactToTheNanosecond) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // The table also covers digits on just one side of the point, a sign, a zero that needs no unit,
  // and the largest count a signed 64-bit nanosecond value can hold.
  for (const auto& c : std::vector<Case>{
           {"0.001s", 1ms},
           {"0.001ms", 1us},
           {"0.001us", 1ns},
           {"1.1s", 1100ms},
           {"0.3h", 18min},
           {"1h0.5m", 1h + 30s},
           {".5s", 500ms},
           {"5.s", 5s},
           {"-1.5s", -1500ms},
           {"+0", 0ns},
           {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
       }) {
    CleanLibraryEnv env;
    env.set("LLM_TIMEOUT", c.text);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Timeout, c.want) << c.text;
  }
  // Overflow and bad syntax give the same message. The first text is one nanosecond above the
  // 64-bit maximum; 2562048 hours is 9223372800 seconds, about 0.76 seconds above it. The last two
  // have no digits at all.
  for (const char* text : {"9223372036854775808ns", "2562048h", ".s", "-"}) {
    CleanLibraryEnv env;
    env.set("LLM_TIMEOUT", text);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(cfg.error().message(), std::string("env: parse error on field \"Timeout\" of type \"time.Duration\": "
                                                 "time: invalid duration \"") +
                                         text + "\"");
  }
}

// The variables of one case are set together before a single load, and the error is the complete
// message, compared for equality.
struct EnvErrorCase {
  std::vector<std::pair<std::string, std::string>> vars;
  std::string error;
};

// Each message names the field, its type and the parser's complaint. 3000000000 is well formed but
// above the 32-bit maximum 2147483647, so it is reported as out of range and not as invalid
// syntax. When two fields fail, both complaints are joined by a semicolon under a single "env: "
// prefix, with Temperature before MaxTokens.
TEST(LoadConfig, BinderErrors) {
  const std::vector<EnvErrorCase> cases = {
      {{{"LLM_TEMPERATURE", "warm"}},
       "env: parse error on field \"Temperature\" of type \"float64\": strconv.ParseFloat: parsing \"warm\": invalid syntax"},
      {{{"LLM_MAX_TOKENS", "3000000000"}},
       "env: parse error on field \"MaxTokens\" of type \"int\": strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {{{"LLM_MAX_RETRIES", "2.5"}},
       "env: parse error on field \"MaxRetries\" of type \"int\": strconv.ParseInt: parsing \"2.5\": invalid syntax"},
      {{{"LLM_TIMEOUT", "30"}},
       "env: parse error on field \"Timeout\" of type \"time.Duration\": time: missing unit in duration \"30\""},
      {{{"LLM_RETRY_DELAY", "2x"}},
       "env: parse error on field \"RetryDelay\" of type \"time.Duration\": time: unknown unit \"x\" in duration \"2x\""},
      {{{"LLM_TIMEOUT", "fast"}},
       "env: parse error on field \"Timeout\" of type \"time.Duration\": time: invalid duration \"fast\""},
      {{{"LLM_ENABLE_CACHING", "yes"}},
       "env: parse error on field \"EnableCaching\" of type \"bool\": strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{{"LLM_LOG_LEVEL", "trace"}},
       "env: parse error on field \"LogLevel\" of type \"utils.LogLevel\": invalid log level: trace"},
      {{{"LLM_SEED", "abc"}},
       "env: parse error on field \"Seed\" of type \"*int\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"LLM_MIN_P", "low"}},
       "env: parse error on field \"MinP\" of type \"*float64\": strconv.ParseFloat: parsing \"low\": invalid syntax"},
      {{{"LLM_TEMPERATURE", "warm"}, {"LLM_MAX_TOKENS", "many"}},
       "env: parse error on field \"Temperature\" of type \"float64\": strconv.ParseFloat: parsing \"warm\": invalid "
       "syntax; parse error on field \"MaxTokens\" of type \"int\": strconv.ParseInt: parsing \"many\": invalid syntax"},
  };
  for (const auto& tc : cases) {
    // Each case needs its own environment: since failures are collected across fields, a bad value
    // left by an earlier case would add its complaint to this message.
    CleanLibraryEnv env;
    for (const auto& [k, v] : tc.vars) env.set(k, v);
    auto c = LoadConfig();
    ASSERT_FALSE(c.ok()) << tc.error;
    EXPECT_EQ(c.error().message(), tc.error);
  }
}

// The suffix is matched without regard to case and cut off, and the rest is lower-cased:
// my_svc_api_key is filed under my_svc. A name that is nothing but the suffix leaves an empty
// prefix, which is still a valid map key. The final size check shows that LLM_MODEL added no
// entry.
TEST(LoadAPIKeys, EveryKeyVariableUnderItsLowerCasePrefix) {
  CleanLibraryEnv env;
  env.set("CEREBRAS_API_KEY", "c-key");
  env.set("my_svc_api_key", "svc-key");
  env.set("_API_KEY", "bare");
  env.set("LLM_MODEL", "m");  // not a key
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  const auto& keys = *c->APIKeys;
  EXPECT_EQ(keys.at("cerebras"), "c-key");
  EXPECT_EQ(keys.at("my_svc"), "svc-key");
  EXPECT_EQ(keys.at(""), "bare");
  EXPECT_EQ(keys.size(), 3u);
}

// Both names reduce to gemini, so they compete for one map entry. The result depends on the order
// in which the entries are scanned, and the test sets the lower-case name second.
TEST(LoadAPIKeys, LaterEntryWinsWhenNamesFoldTogether) {
  CleanLibraryEnv env;
  env.set("GEMINI_API_KEY", "first");
  env.set("gemini_api_key", "second");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->APIKeys->at("gemini"), "second");
}

// Options are functions applied one after another to the same Config, so their order matters. With
// ollama already chosen, an empty key is replaced by a fixed placeholder.
TEST(ConfigOptions, KeyIsFiledUnderTheProviderInEffect) {
  Config a;
  a.Provider = "anthropic";
  SetProvider("ollama")(a);
  SetAPIKey("")(a);
  ASSERT_TRUE(a.APIKeys.has_value());
  EXPECT_EQ(a.APIKeys->at("ollama"), "daemon-nokey");

  Config b;
  b.Provider = "anthropic";
  // In the opposite order the empty key is filed under anthropic as it is. Changing the provider
  // afterwards neither moves that entry nor creates one for ollama.
  SetAPIKey("")(b);
  SetProvider("ollama")(b);
  EXPECT_EQ(b.APIKeys->at("anthropic"), "");
  EXPECT_EQ(b.APIKeys->count("ollama"), 0u);
}

TEST(ConfigOptions, MaxTokensAtLeastOne) {
  // Values below 1 are raised to 1, so 0 and -5 both give 1, while 1 and 4000 pass through
  // unchanged.
  for (auto [given, want] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {1, 1}, {4000, 4000}}) {
    Config c;
    SetMaxTokens(given)(c);
    EXPECT_EQ(c.MaxTokens, want) << given;
  }
  Config c;
  SetModel("gpt-4o")(c);
  EXPECT_EQ(c.Model, "gpt-4o");
}

}  // namespace
}  // namespace orvane::tessel::config
