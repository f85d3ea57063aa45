// The provider contract and the registry through which models find their providers.
//
// A provider is the vendor-specific half of a model: it turns a prompt text or a message list
// plus an option map into the vendor's request body, names the endpoint and the headers, and
// turns the vendor's response body back into text. Sending and retrying belong to the core.
//
// The process-wide registry (`GetDefaultRegistry`) is made on its first use with the built-in
// constructors, in this order: "openai", "anthropic", "groq", "ollama", "mistral", "cohere",
// "deepseek". Program start then calls `registerBuiltinProviders()` (adds "openrouter")
// before any model is built; other libraries register theirs after it. A registration under
// an existing name replaces the constructor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/types/types.h"
#include "tessel/types/value.h"
#include "tessel/utils/logging.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::providers {

using types::HeaderMap;
using types::ValueMap;

class Provider {
 public:
  virtual ~Provider() = default;

  // The full URL each request is posted to.
  virtual std::string Endpoint() = 0;
  // The function calls written in a response text, as a JSON array.
  virtual Result<std::string> HandleFunctionCalls(const std::string& body) = 0;
  // Every request header, authentication and content type included, extra headers merged in.
  virtual HeaderMap Headers() = 0;
  virtual std::string Name() = 0;
  // The generated text of a status-200 body.
  virtual Result<std::string> ParseResponse(const std::string& body) = 0;
  // The text of one token from the data of one server-sent event; see the streaming code for
  // the "skip token" and end-of-stream errors.
  virtual Result<std::string> ParseStreamResponse(const std::string& data) = 0;
  // Request bodies. The option map is the caller's per-call map; a builder may add entries
  // to it where its provider says so, and never keeps it.
  virtual Result<std::string> PrepareRequest(const std::string& prompt, ValueMap& options) = 0;
  virtual Result<std::string> PrepareRequestWithMessages(
      const std::vector<types::MemoryMessage>& messages, ValueMap& options) = 0;
  virtual Result<std::string> PrepareRequestWithSchema(const std::string& prompt, ValueMap& options,
                                                       const types::Value& schema) = 0;
  virtual Result<std::string> PrepareStreamRequest(const std::string& prompt, ValueMap& options) = 0;
  // Called once, right after construction, by the core.
  virtual void SetDefaultOptions(const config::Config& config) = 0;
  virtual void SetExtraHeaders(const HeaderMap& headers) = 0;
  virtual void SetLogger(std::shared_ptr<utils::Logger> logger) = 0;
  virtual void SetOption(const std::string& key, const types::Value& value) = 0;
  virtual bool SupportsJSONSchema() = 0;
  virtual bool SupportsStreaming() = 0;
};

// The optional operation of providers whose address can be changed after construction
// (asked for with dynamic_cast).
class EndpointSetter {
 public:
  virtual ~EndpointSetter() = default;
  virtual void SetEndpoint(const std::string& endpoint) = 0;
};

// Makes a new, independent provider instance; cannot fail.
using ProviderConstructor = std::function<std::shared_ptr<Provider>(
    const std::string& apiKey, const std::string& model, const HeaderMap& extraHeaders)>;

// The wire family: "openai", "anthropic" or "custom".
using ProviderType = std::string;

struct ProviderConfig {
  std::string Name;
  ProviderType Type;
  std::string Endpoint;
  std::string AuthHeader;
  std::string AuthPrefix;
  HeaderMap RequiredHeaders;
  std::map<std::string, std::string> EndpointParams;
  std::string ResponseFormat;
  bool SupportsSchema = false;
  bool SupportsStreaming = false;
};

class ProviderRegistry {
 public:
  // Files the constructor under the name, replacing one of the same name.
  void Register(const std::string& name, ProviderConstructor constructor);
  // A new provider from the constructor filed under `name` (run outside the lock), or
  // "unknown provider: <name>".
  Result<std::shared_ptr<Provider>> Get(const std::string& name, const std::string& apiKey,
                                        const std::string& model, const HeaderMap& extraHeaders);
  // A copy of the description filed under `name`.
  std::optional<ProviderConfig> GetProviderConfig(const std::string& name) const;
  void RegisterProviderConfig(const std::string& name, ProviderConfig config);

  // Registered constructor names, ascending.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ProviderConstructor> providers;
  std::map<std::string, ProviderConfig> configs;
  mutable std::shared_mutex mutex;
  friend std::shared_ptr<ProviderRegistry> NewProviderRegistry(const std::vector<std::string>&);
};

// A registry holding the built-in constructors (all seven, or only the given names that the
// built-in table holds; other names are passed over) and the six provider descriptions.
std::shared_ptr<ProviderRegistry> NewProviderRegistry(const std::vector<std::string>& names = {});
// The process-wide registry, made on the first call.
std::shared_ptr<ProviderRegistry> GetDefaultRegistry();
// The library's registrations at program start: "openrouter" into the default registry.
// Called once at the top of main, before any model is built.
void registerBuiltinProviders();

// The value of the environment variable, or `fallback` when it is unset or empty. Provider
// addresses are settings read when a provider is built.
std::string endpointFromEnv(const char* variable, std::string_view fallback);

// Built-in constructors.
std::shared_ptr<Provider> NewOpenAIProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewAnthropicProvider(const std::string& apiKey, const std::string& model,
                                               const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewGroqProvider(const std::string& apiKey, const std::string& model,
                                          const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewOllamaProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewMistralProvider(const std::string& apiKey, const std::string& model,
                                             const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewCohereProvider(const std::string& apiKey, const std::string& model,
                                            const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewDeepSeekProvider(const std::string& apiKey, const std::string& model,
                                              const HeaderMap& extraHeaders);
std::shared_ptr<Provider> NewOpenRouterProvider(const std::string& apiKey, const std::string& model,
                                                const HeaderMap& extraHeaders);

// The mark that replaces secret values in log entries.
inline constexpr const char* kRedactedMark = "[REDACTED]";
// A copy of the header map with the values of "Authorization" and of every header whose
// name ends in "key" (any letter case) replaced by the mark.
HeaderMap redactHeaderMap(const HeaderMap& headers);

}  // namespace orvane::tessel::providers
