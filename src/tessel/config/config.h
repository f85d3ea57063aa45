// The library configuration record, bound from the environment.
//
// `LoadConfig` fills a `Config` from the `LLM_` variables (defaults where a variable is unset
// or empty) and files every `*_API_KEY` variable under its lower-case prefix in `APIKeys`
// ("CEREBRAS_API_KEY" -> "cerebras"). Callers then edit the record with `ConfigOption`s, in
// the order given. Nothing here writes the environment.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "tessel/types/value.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel::config {

// Token budget of the conversation memory.
struct MemoryOption {
  int MaxTokens = 0;
};

struct Config {
  std::string Provider;                       // LLM_PROVIDER, "anthropic"
  std::string Model;                          // LLM_MODEL, "claude-3-5-haiku-latest"
  std::string OllamaEndpoint;                 // OLLAMA_ENDPOINT, "http://127.0.0.1:11434"
  double Temperature = 0;                     // LLM_TEMPERATURE, 0.7
  int MaxTokens = 0;                          // LLM_MAX_TOKENS, 100
  double TopP = 0;                            // LLM_TOP_P, 0.9
  double FrequencyPenalty = 0;                // LLM_FREQUENCY_PENALTY, 0.0
  double PresencePenalty = 0;                 // LLM_PRESENCE_PENALTY, 0.0
  std::chrono::nanoseconds Timeout{0};        // LLM_TIMEOUT, 30s
  int MaxRetries = 0;                         // LLM_MAX_RETRIES, 3
  std::chrono::nanoseconds RetryDelay{0};     // LLM_RETRY_DELAY, 2s
  // Provider name -> key; absent in a record that never had keys.
  std::optional<std::map<std::string, std::string>> APIKeys;
  utils::LogLevel LogLevel = utils::LogLevel::Off;  // LLM_LOG_LEVEL, WARN
  std::optional<int> Seed;                    // LLM_SEED, absent
  std::optional<double> MinP;                 // LLM_MIN_P, 0.05
  std::optional<double> RepeatPenalty;        // LLM_REPEAT_PENALTY, 1.1
  std::optional<int> RepeatLastN;             // LLM_REPEAT_LAST_N, 64
  std::optional<int> Mirostat;                // LLM_MIROSTAT, 0
  std::optional<double> MirostatEta;          // LLM_MIROSTAT_ETA, 0.1
  std::optional<double> MirostatTau;          // LLM_MIROSTAT_TAU, 5.0
  std::optional<double> TfsZ;                 // LLM_TFS_Z, 1
  std::string SystemPrompt;
  std::string SystemPromptCacheType;
  std::optional<types::HeaderMap> ExtraHeaders;
  bool EnableCaching = false;                 // LLM_ENABLE_CACHING, false
  bool EnableStreaming = false;               // LLM_ENABLE_STREAMING, false
  std::optional<config::MemoryOption> MemoryOption;
};

// An edit of the record being built.
using ConfigOption = std::function<void(Config&)>;

// A new record from the environment, or the binder's error:
//   env: parse error on field "Temperature" of type "float64": strconv.ParseFloat: parsing "warm": invalid syntax
// (one item per failed field, each after a blank, separated by ";").
Result<Config> LoadConfig();
// Fills `APIKeys` from every environment entry whose upper-cased name ends in "_API_KEY".
void loadAPIKeys(Config& config);

ConfigOption SetProvider(std::string provider);
ConfigOption SetModel(std::string model);
// Files the key under the provider in effect when the option runs ("daemon-nokey" for an
// empty key when that provider is "ollama").
ConfigOption SetAPIKey(std::string key);
// 0 or below gives 1.
ConfigOption SetMaxTokens(int maxTokens);

// The address of the local model server when `OLLAMA_ENDPOINT` is unset.
inline constexpr const char* kDefaultOllamaEndpoint = "http://127.0.0.1:11434";

}  // namespace orvane::tessel::config
