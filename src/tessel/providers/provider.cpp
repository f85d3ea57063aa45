/*
 * Keeps two separate tables under one reader-writer lock: constructors that make providers, and
 * plain descriptions of vendor endpoints and headers. A name may stand in one table and not the
 * other: "mistral" and "cohere" start with a constructor only, "azure-openai" with a description
 * only. Lookups copy what they find while holding the lock, so callers never keep a reference into
 * the maps. The default registry is filled with the built-ins on first use, and later
 * registrations add to it or replace entries.
 */
#include "tessel/providers/provider.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/http/client.h"

namespace orvane::tessel::providers {

namespace {

struct Builtin {
  const char* name;
  std::shared_ptr<Provider> (*make)(const std::string&, const std::string&, const HeaderMap&);
};

// In registration order.
const Builtin kBuiltins[] = {
    {"openai", &NewOpenAIProvider},   {"anthropic", &NewAnthropicProvider}, {"groq", &NewGroqProvider},
    {"ollama", &NewOllamaProvider},   {"mistral", &NewMistralProvider},     {"cohere", &NewCohereProvider},
    {"deepseek", &NewDeepSeekProvider},
};

// The content type goes in after `extra` has been moved into place; set earlier, it would be lost
// when the whole map is assigned. Streaming is marked as supported for each description built
// here.
ProviderConfig description(std::string name, ProviderType type, std::string endpoint, std::string authHeader,
                           std::string authPrefix, HeaderMap extra, bool schema) {
  ProviderConfig c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Endpoint = std::move(endpoint);
  c.AuthHeader = std::move(authHeader);
  c.AuthPrefix = std::move(authPrefix);
  c.RequiredHeaders = std::move(extra);
  c.RequiredHeaders["Content-Type"] = "application/json";
  c.SupportsSchema = schema;
  c.SupportsStreaming = true;
  return c;
}

// The environment is read while the table is built, so a variable changed afterwards does not
// alter the descriptions of an existing registry.
std::map<std::string, ProviderConfig> descriptions() {
  std::map<std::string, ProviderConfig> d;
  d["openai"] = description("openai", "openai",
                            endpointFromEnv("LLM_OPENAI_ENDPOINT", "https://api.openai.com/v1/chat/completions"),
                            "Authorization", "Bearer ", {}, true);
  // The endpoint is left empty because this entry has no default address, and the key travels bare
  // in "api-key" without a "Bearer " prefix.
  d["azure-openai"] = description("azure-openai", "openai", "", "api-key", "", {}, true);
  d["anthropic"] = description("anthropic", "anthropic",
                               endpointFromEnv("LLM_ANTHROPIC_ENDPOINT", "https://api.anthropic.com/v1/messages"),
                               "x-api-key", "", {{"anthropic-version", "2023-06-01"}}, true);
  d["groq"] = description("groq", "openai",
                          endpointFromEnv("LLM_GROQ_ENDPOINT", "https://api.groq.com/openai/v1/chat/completions"),
                          "Authorization", "Bearer ", {}, true);
  d["ollama"] = description(
      "ollama", "custom", endpointFromEnv("OLLAMA_ENDPOINT", config::kDefaultOllamaEndpoint) + "/api/generate", "",
      "", {}, false);
  d["deepseek"] = description("deepseek", "openai",
                              endpointFromEnv("LLM_DEEPSEEK_ENDPOINT", "https://api.deepseek.com/chat/completions"),
                              "Authorization", "Bearer ", {}, true);
  return d;
}

}  // namespace

std::string endpointFromEnv(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  if (v && *v) return v;
  return std::string(fallback);
}

HeaderMap redactHeaderMap(const HeaderMap& headers) {
  HeaderMap out = headers;
  for (auto& [k, v] : out) {
    if (http::isSecretHeader(k)) v = kRedactedMark;
  }
  return out;
}

void ProviderRegistry::Register(const std::string& name, ProviderConstructor constructor) {
  std::unique_lock lock(mutex);
  providers[name] = std::move(constructor);
}

Result<std::shared_ptr<Provider>> ProviderRegistry::Get(const std::string& name, const std::string& apiKey,
                                                        const std::string& model, const HeaderMap& extraHeaders) {
  ProviderConstructor constructor;
  {
    std::shared_lock lock(mutex);
    auto it = providers.find(name);
    if (it == providers.end()) return Error("unknown provider: " + name);
    // Copying the constructor lets it run after the lock is released, so a slow constructor blocks
    // nobody and one that calls Register does not deadlock. A concurrent replacement leaves this
    // copy intact.
    constructor = it->second;
  }
  auto provider = constructor(apiKey, model, extraHeaders);
  if (!provider) return Error("provider constructor made no provider: " + name);
  return provider;
}

std::optional<ProviderConfig> ProviderRegistry::GetProviderConfig(const std::string& name) const {
  std::shared_lock lock(mutex);
  auto it = configs.find(name);
  if (it == configs.end()) return std::nullopt;
  return it->second;
}

void ProviderRegistry::RegisterProviderConfig(const std::string& name, ProviderConfig config) {
  std::unique_lock lock(mutex);
  configs[name] = std::move(config);
}

std::vector<std::string> ProviderRegistry::names() const {
  std::shared_lock lock(mutex);
  std::vector<std::string> out;
  for (const auto& [name, _] : providers) out.push_back(name);
  return out;
}

std::shared_ptr<ProviderRegistry> NewProviderRegistry(const std::vector<std::string>& names) {
  auto registry = std::make_shared<ProviderRegistry>();
  for (const auto& b : kBuiltins) {
    // An empty list selects the whole table; {"groq", "other"} selects just "groq". The maps are
    // filled without locking because no other thread can see this registry yet.
    bool wanted = names.empty();
    for (const auto& n : names) wanted = wanted || n == b.name;
    if (wanted) registry->providers[b.name] = b.make;
  }
  registry->configs = descriptions();
  return registry;
}

std::shared_ptr<ProviderRegistry> GetDefaultRegistry() {
  static std::once_flag once;
  // Keeping the pointer on the heap without a delete means that code running during static
  // destruction can still use the registry.
  static std::shared_ptr<ProviderRegistry>* registry = nullptr;  // never destroyed
  std::call_once(once, [] { registry = new std::shared_ptr<ProviderRegistry>(NewProviderRegistry()); });
  return *registry;
}

void registerBuiltinProviders() { GetDefaultRegistry()->Register("openrouter", &NewOpenRouterProvider); }

}  // namespace orvane::tessel::providers
