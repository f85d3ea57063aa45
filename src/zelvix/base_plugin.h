// The reference agent plug-in: the base on which a shared-object agent is built.
//
// `BaseAgentPlugin` keeps the tools, resources and prompts of the configuration it is
// initialised with, runs its commands in the execution environment that the configuration's
// "tee" map asks for, answers inference by handing the conversation to an outside `python`
// script, keeps a key/value memory with typed stores (contexts, credentials, retrieval
// results, plans, user preferences) and opens pseudo-terminals through its own manager.
//
//   class MyAgent : public orvane::zelvix::BaseAgentPlugin {};
//   ORVANE_AGENT_PLUGIN(new MyAgent())
//
// Configured tools run `go run -e <implementation> <JSON arguments>`; inference runs
// `python -c <fixed script> <JSON payload>`, whose script hands the payload to `Agent` of
// the module `google_zid` and prints its answer as JSON. Both run in the environment, never
// under the plug-in's lock.
//
// Part of the agent SDK.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zelvix/agent_plugin.h"
#include "zelvix/environments/execution_environment.h"
#include "zelvix/memory.h"
#include "zelvix/terminal/terminal.h"

namespace orvane::zelvix {

// A tool of a plug-in: the request context and the arguments in, any value or an error out.
using ToolFunc = std::function<Result<Json>(const Context& ctx, const AnyMap& args)>;

class BaseAgentPlugin : public AgentPluginInterface {
 public:
  // Out of line, so that a plug-in does not compile the members' set-up and tear-down.
  BaseAgentPlugin();
  ~BaseAgentPlugin() override;

  Result<Json> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& args) override;
  Error CloseTerminal(const std::string& terminalId) override;
  Result<std::string> CreateTerminal(int rows, int cols) override;
  Result<AnyMap> GetCOTPlan(const std::string& planId) override;
  std::optional<AgentCapabilities> GetCapabilities() override;
  Result<AnyMap> GetContext(const std::string& contextKey) override;
  Result<AnyMap> GetCredential(const std::string& credentialKey) override;
  Result<Json> GetMemory(const std::string& key) override;
  Result<AnyMap> GetRAGResult(const std::string& queryKey) override;
  std::optional<AgentSchema> GetSchema() override;
  Result<AnyMap> GetTEEInfo() override;
  Result<Json> GetUserPreference(const std::string& userId, const std::string& key) override;
  Result<AnyMap> GetUserPreferences(const std::string& userId) override;
  // Once; a later call changes nothing. Never fails.
  Error Initialize(const AnyMap& config) override;
  Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) override;
  Result<std::string> ReadFromTerminal(const std::string& terminalId) override;
  Error ResizeTerminal(const std::string& terminalId, int rows, int cols) override;
  Error SetMemory(const std::string& key, const Json& value) override;
  Error Start() override;
  Error Stop() override;
  Error StoreCOTPlan(const std::string& planId, const AnyMap& plan) override;
  Error StoreContext(const std::string& contextKey, const AnyMap& context) override;
  Error StoreCredential(const std::string& credentialKey, const AnyMap& credential) override;
  Error StoreRAGResult(const std::string& queryKey, const AnyMap& result, int64_t ttlSeconds) override;
  Error StoreUserPreference(const std::string& userId, const AnyMap& preferences) override;
  // Accepts any ids and does nothing.
  Error TransferContext(const std::string& sourceKey, const std::string& targetKey) override;
  Error WriteToTerminal(const std::string& terminalId, const std::string& data) override;
  TerminalManager* terminalManager() override { return &terminals_; }

  // Adds or replaces a tool.
  void RegisterTool(const std::string& name, ToolFunc fn);
  // None: the memory lives in the plug-in's own table.
  std::shared_ptr<MemoryManager> GetMemoryManager();
  // The tool descriptions handed to the inference script.
  std::vector<Json> getToolsForLLM();

  // The script that `python -c` runs; it reads the payload from its first argument.
  static const char* const kInferenceScript;

 private:
  Result<Json> runConfiguredTool(const std::string& implementation, const AnyMap& args);
  Error requireRunning();
  AgentSchema schemaLocked();
  Result<AnyMap> typedMap(const std::string& prefix, const std::string& id, const char* kind);

  mutable std::shared_mutex mutex_;  // every field below but the terminal manager
  AnyMap config_;
  std::map<std::string, ToolFunc> tools_;
  AnyMap resources_;
  std::map<std::string, std::string> prompts_;
  AnyMap memory_;
  std::shared_ptr<MemoryManager> memoryManager_;
  std::shared_ptr<TEE> tee_;
  bool initialized_ = false;
  bool running_ = false;
  TerminalManager terminals_;
};

// The names of the `{{ name }}` placeholders of a prompt text, in order, repeats kept.
std::vector<std::string> promptVariables(const std::string& text);

}  // namespace orvane::zelvix
