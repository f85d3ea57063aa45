// The library's front door.
//
//   auto model = tessel::NewLLM({config::SetProvider("openai"), config::SetAPIKey(key),
//                                config::SetModel("gpt-4o"), config::SetMaxTokens(4000)});
//   if (!model.ok()) ...
//   auto text = (*model)->Generate(ctx, llm::NewPrompt("Hello"));
//
// `NewLLM` loads the environment settings, applies the options in order, checks the result,
// builds the logger (at LLM_LOG_LEVEL, standard error) and the core, and wraps the core in
// token-limited memory when the configuration asks for it. Every step's error is wrapped
// ("invalid configuration: ...") and stays testable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/llm/llm.h"
#include "tessel/llm/prompt.h"
#include "tessel/providers/provider.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel {

// The facade interface: the core's ten operations and eight of its own.
class LLM : public llm::LLM {
 public:
  virtual void Debug(std::string_view message, const utils::LogFields& kv = {}) = 0;
  virtual utils::LogLevel GetLogLevel() = 0;
  virtual std::string GetModel() = 0;
  virtual Result<std::string> GetPromptJSONSchema(const std::vector<utils::SchemaOption>& options = {}) = 0;
  virtual std::string GetProvider() = 0;
  virtual orvane::Error SetOllamaEndpoint(const std::string& endpoint) = 0;
  virtual void SetSystemPrompt(const std::string& systemPrompt, const llm::CacheType& cacheType = {}) = 0;
  virtual void UpdateLogLevel(utils::LogLevel level) = 0;
};

// The model NewLLM returns: the facade's operations over a core model (or the memory wrapper
// around one).
class FacadeLLM : public LLM {
 public:
  FacadeLLM(std::shared_ptr<llm::LLM> inner, std::shared_ptr<providers::Provider> provider,
          std::shared_ptr<utils::Logger> logger, std::string model, config::Config config);

  void Debug(std::string_view message, const utils::LogFields& kv = {}) override;
  Result<std::string> Generate(const Context& ctx, const llm::Prompt& prompt,
                               const std::vector<llm::GenerateOption>& options = {}) override;
  Result<std::string> GenerateWithSchema(const Context& ctx, const llm::Prompt& prompt,
                                         const types::Value& schema,
                                         const std::vector<llm::GenerateOption>& options = {}) override;
  utils::LogLevel GetLogLevel() override;
  std::shared_ptr<utils::Logger> GetLogger() override;
  std::string GetModel() override;
  Result<std::string> GetPromptJSONSchema(const std::vector<utils::SchemaOption>& options = {}) override;
  std::string GetProvider() override;
  llm::Prompt NewPrompt(const std::string& input) override;
  void SetEndpoint(const std::string& endpoint) override;
  void SetLogLevel(utils::LogLevel level) override;
  orvane::Error SetOllamaEndpoint(const std::string& endpoint) override;
  void SetOption(const std::string& key, const types::Value& value) override;
  void SetSystemPrompt(const std::string& systemPrompt, const llm::CacheType& cacheType = {}) override;
  Result<std::shared_ptr<llm::TokenStream>> Stream(const Context& ctx, const llm::Prompt& prompt,
                                                   const std::vector<llm::StreamOption>& options = {}) override;
  bool SupportsJSONSchema() override;
  bool SupportsStreaming() override;
  void UpdateLogLevel(utils::LogLevel level) override;

  // The inner model (the core, or the memory wrapper around it).
  const std::shared_ptr<llm::LLM>& inner() const { return LLM_; }
  const config::Config& configuration() const { return config; }

 private:
  std::shared_ptr<llm::LLM> LLM_;
  std::shared_ptr<providers::Provider> provider;
  std::shared_ptr<utils::Logger> logger;
  std::string model;
  config::Config config;
};

// Library-level values that NewLLM and SetSystemPrompt call through; a program may replace them.
inline Result<config::Config> (*LoadConfig)() = &config::LoadConfig;
inline llm::Prompt (*NewPrompt)(const std::string&, const std::vector<llm::PromptOption>&) = &llm::NewPrompt;
inline llm::PromptOption (*WithSystemPrompt)(std::string, llm::CacheType) = &llm::WithSystemPrompt;

// A ready model, or the error of the step that failed:
// "failed to load config: ...", "invalid configuration: ...", "failed to create internal LLM: ...",
// "failed to get provider: ...", "failed to create LLM with memory: ...".
Result<std::shared_ptr<LLM>> NewLLM(const std::vector<config::ConfigOption>& options = {});

}  // namespace orvane::tessel
