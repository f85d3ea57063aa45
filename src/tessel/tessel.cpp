/*
 * Builds a ready model from settings and wraps it in a facade that adds logging, prompt checks and
 * a few accessors. NewLLM runs in a fixed order: load, apply options, adjust for the provider,
 * validate, then build the logger, core, provider and optional memory wrapper. The resulting
 * facade forwards generation, streaming and option changes to the inner model. It also holds a
 * provider of its own from the registry, along with copies of the model name and configuration,
 * from which it answers some getters directly.
 */
#include "tessel/tessel.h"

#include "platform/text/text.h"
#include "tessel/llm/validate.h"

namespace orvane::tessel {

namespace {

std::string describe(const Context& ctx) {
  // Logs the time left, not the absolute deadline; a context without a deadline gets the plain
  // name.
  if (auto left = ctx.remaining()) {
    return "context.WithDeadline(" + text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*left)) +
           ")";
  }
  return "context.Context";
}

// The test is on the end of the lower-cased name, so "api_key" and "APIKey" are masked while
// "keyword" is logged as it stands.
types::Value loggable(const std::string& key, const types::Value& value) {
  if (text::endsWith(text::toLower(key), "key")) return types::Value(providers::kRedactedMark);
  return value;
}

}  // namespace

FacadeLLM::FacadeLLM(std::shared_ptr<llm::LLM> inner, std::shared_ptr<providers::Provider> provider_,
                 std::shared_ptr<utils::Logger> logger_, std::string model_, config::Config config_)
    : LLM_(std::move(inner)),
      provider(std::move(provider_)),
      logger(std::move(logger_)),
      model(std::move(model_)),
      config(std::move(config_)) {}

Result<std::shared_ptr<LLM>> NewLLM(const std::vector<config::ConfigOption>& options) {
  auto loaded = LoadConfig();
  if (!loaded.ok()) return orvane::Error::wrap("failed to load config", loaded.error());
  config::Config cfg = std::move(*loaded);
  // Options run after loading, so they override the loaded settings, and a later option wins over
  // an earlier one on the same field. Empty options are skipped.
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  // Fills in a placeholder key before validation, so the check sees a non-empty entry for this
  // provider. A key the caller has set is kept, and the optional map must exist before it is
  // indexed.
  if (cfg.Provider == "ollama") {
    if (!cfg.APIKeys) cfg.APIKeys.emplace();
    auto& key = (*cfg.APIKeys)["ollama"];
    if (key.empty()) key = "daemon-nokey";
  }
  if (auto err = llm::ValidateConfig(cfg)) return orvane::Error::wrap("invalid configuration", err);

  std::shared_ptr<utils::Logger> logger = utils::NewLogger(cfg.LogLevel);

  // Must happen before the core and the provider are built, because both take their extra headers
  // from this configuration. A caller's own value under the same header name is replaced.
  if (cfg.Provider == "anthropic" && cfg.EnableCaching) {
    if (!cfg.ExtraHeaders) cfg.ExtraHeaders.emplace();
    (*cfg.ExtraHeaders)["anthropic-beta"] = "prompt-caching-2024-07-31";
  }

  auto registry = providers::GetDefaultRegistry();
  auto core = llm::NewLLM(cfg, logger, registry);
  if (!core.ok()) {
    logger->Error("Failed to create internal LLM", {"error", core.error()});
    return orvane::Error::wrap("failed to create internal LLM", core.error());
  }

  // A provider without an entry in the key map is constructed with an empty key instead of failing
  // here.
  std::string key;
  if (cfg.APIKeys) {
    auto it = cfg.APIKeys->find(cfg.Provider);
    if (it != cfg.APIKeys->end()) key = it->second;
  }
  auto provider = registry->Get(cfg.Provider, key, cfg.Model, cfg.ExtraHeaders.value_or(types::HeaderMap{}));
  if (!provider.ok()) return orvane::Error::wrap("failed to get provider", provider.error());

  std::shared_ptr<llm::LLM> inner = *core;
  if (cfg.MemoryOption) {
    // The wrapper replaces the bare core as the inner model, so each forwarded call passes through
    // the memory first.
    auto wrapped = llm::NewLLMWithMemory(inner, cfg.MemoryOption->MaxTokens, cfg.Model);
    if (!wrapped.ok()) {
      logger->Error("Failed to create LLM with memory", {"error", wrapped.error()});
      return orvane::Error::wrap("failed to create LLM with memory", wrapped.error());
    }
    inner = *wrapped;
  }
  // Copied out beforehand because the configuration is moved in the same call below; reading the
  // name there would depend on the order in which the arguments are consumed.
  std::string model = cfg.Model;
  return std::shared_ptr<LLM>(
      std::make_shared<FacadeLLM>(std::move(inner), *provider, std::move(logger), std::move(model), std::move(cfg)));
}

void FacadeLLM::Debug(std::string_view message, const utils::LogFields& kv) { logger->Debug(message, kv); }

// The options are applied twice: here to a scratch configuration, just to learn whether a JSON
// schema is wanted, and again by whatever the inner model does with the list. They should
// therefore be repeatable and free of side effects. With the schema flag set, an invalid prompt is
// rejected before the inner model is called.
Result<std::string> FacadeLLM::Generate(const Context& ctx, const llm::Prompt& prompt,
                                      const std::vector<llm::GenerateOption>& options) {
  logger->Debug("Starting Generate method", {"prompt_length", prompt.String().size(), "context", describe(ctx)});
  llm::GenerateConfig gc;
  for (const auto& opt : options) {
    if (opt) opt(gc);
  }
  if (gc.UseJSONSchema) {
    if (auto err = llm::ValidatePrompt(prompt)) return orvane::Error::wrap("invalid prompt", err);
  }
  auto result = LLM_->Generate(ctx, prompt, options);
  if (!result.ok()) return orvane::Error::wrap("LLM.Generate error", result.error());
  return result;
}

// Passes the inner model's error through unchanged, without the "LLM.Generate error" prefix that
// Generate adds.
Result<std::string> FacadeLLM::GenerateWithSchema(const Context& ctx, const llm::Prompt& prompt,
                                                const types::Value& schema,
                                                const std::vector<llm::GenerateOption>& options) {
  return LLM_->GenerateWithSchema(ctx, prompt, schema, options);
}

utils::LogLevel FacadeLLM::GetLogLevel() { return config.LogLevel; }
std::shared_ptr<utils::Logger> FacadeLLM::GetLogger() { return LLM_->GetLogger(); }
std::string FacadeLLM::GetModel() { return model; }

Result<std::string> FacadeLLM::GetPromptJSONSchema(const std::vector<utils::SchemaOption>& options) {
  return llm::GenerateJSONSchema(options);
}

std::string FacadeLLM::GetProvider() { return provider->Name(); }
llm::Prompt FacadeLLM::NewPrompt(const std::string& input) { return LLM_->NewPrompt(input); }
void FacadeLLM::SetEndpoint(const std::string& endpoint) { LLM_->SetEndpoint(endpoint); }
void FacadeLLM::SetLogLevel(utils::LogLevel level) { LLM_->SetLogLevel(level); }

orvane::Error FacadeLLM::SetOllamaEndpoint(const std::string& endpoint) {
  // A cast across to an interface that Provider does not derive from; it yields null unless the
  // concrete provider also implements EndpointSetter, and that case becomes the error below.
  auto* setter = dynamic_cast<providers::EndpointSetter*>(provider.get());
  if (!setter) return orvane::Error("current provider does not support setting custom endpoint");
  setter->SetEndpoint(endpoint);
  return {};
}

void FacadeLLM::SetOption(const std::string& key, const types::Value& value) {
  // Masking affects the log entry alone; the inner model receives the real value.
  logger->Debug("Setting option", {"key", key, "value", loggable(key, value)});
  LLM_->SetOption(key, value);
  logger->Debug("Option set successfully");
}

void FacadeLLM::SetSystemPrompt(const std::string& systemPrompt, const llm::CacheType& cacheType) {
  // A throwaway prompt with empty input serves to run the system-prompt option, and its resulting
  // text is then stored as an ordinary option. The namespace qualifier is needed because the
  // member NewPrompt would otherwise hide the replaceable function pointer.
  llm::Prompt carrier = tessel::NewPrompt("", {tessel::WithSystemPrompt(systemPrompt, cacheType)});
  SetOption("system_prompt", carrier.SystemPrompt);
}

Result<std::shared_ptr<llm::TokenStream>> FacadeLLM::Stream(const Context& ctx, const llm::Prompt& prompt,
                                                          const std::vector<llm::StreamOption>& options) {
  return LLM_->Stream(ctx, prompt, options);
}

bool FacadeLLM::SupportsJSONSchema() { return LLM_->SupportsJSONSchema(); }
bool FacadeLLM::SupportsStreaming() { return LLM_->SupportsStreaming(); }

// Three places have to agree: the stored configuration, which GetLogLevel reads, the facade's own
// logger, and the inner model.
void FacadeLLM::UpdateLogLevel(utils::LogLevel level) {
  config.LogLevel = level;
  logger->SetLevel(level);
  LLM_->SetLogLevel(level);
}

}  // namespace orvane::tessel
