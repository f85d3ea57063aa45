// The contract of a shared-object agent plug-in, and the one symbol a plug-in exports.
//
// A plug-in is a shared object that exports the C symbol "Plugin": a constant
// `PluginRecord` holding a magic number, the ABI version it was built for and a function
// that returns the plug-in's single agent object. Write it with the macro:
//
//   class MyAgent : public orvane::zelvix::AgentPluginInterface { ... };
//   ORVANE_AGENT_PLUGIN(new MyAgent())
//
// The expression runs once, at the first request for the agent object; the object lives
// as long as the process (plug-ins are never unloaded).
//
// Plug-ins are compiled with the same compiler and JSON library as the program, against
// the agent SDK's headers and static library, link the C++ library shared and keep the
// SDK's symbols hidden (only "Plugin" is exported). No exception may leave an operation:
// failures are returned as `Error` values.
//
// Part of the agent SDK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "zelvix/plugin_record.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

class TerminalManager;  // a plug-in's pseudo-terminal sessions

// One plug-in object may serve several sessions at once: every operation must be safe to
// call from several threads at the same time.
class AgentPluginInterface {
 public:
  virtual ~AgentPluginInterface() = default;

  // Runs a tool of the plug-in; the language-model path shows an error as the call's output.
  virtual Result<Json> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& args) = 0;
  virtual Error CloseTerminal(const std::string& terminalId) = 0;
  // Opens a terminal; the id names it in the other terminal operations.
  virtual Result<std::string> CreateTerminal(int rows, int cols) = 0;
  virtual Result<AnyMap> GetCOTPlan(const std::string& planId) = 0;
  // None leaves the capability section out of the language-model path's system prompt.
  virtual std::optional<AgentCapabilities> GetCapabilities() = 0;
  virtual Result<AnyMap> GetContext(const std::string& contextKey) = 0;
  virtual Result<AnyMap> GetCredential(const std::string& credentialKey) = 0;
  virtual Result<Json> GetMemory(const std::string& key) = 0;
  virtual Result<AnyMap> GetRAGResult(const std::string& queryKey) = 0;
  // None leaves the tool and resource sections out of the system prompt.
  virtual std::optional<AgentSchema> GetSchema() = 0;
  // A description of the agent's execution environment.
  virtual Result<AnyMap> GetTEEInfo() = 0;
  virtual Result<Json> GetUserPreference(const std::string& userId, const std::string& key) = 0;
  virtual Result<AnyMap> GetUserPreferences(const std::string& userId) = 0;
  // Called once by the loader before the agent is used; the configuration holds
  // "agentID" and "version" besides the caller's entries. An error makes loading fail.
  virtual Error Initialize(const AnyMap& config) = 0;
  // The plug-in's own answer, used when the language-model service is absent or stopped.
  virtual Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) = 0;
  // The bytes the terminal produced since the last read.
  virtual Result<std::string> ReadFromTerminal(const std::string& terminalId) = 0;
  virtual Error ResizeTerminal(const std::string& terminalId, int rows, int cols) = 0;
  virtual Error SetMemory(const std::string& key, const Json& value) = 0;
  // Called at every activation for a session, also while the plug-in runs for another one.
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error StoreCOTPlan(const std::string& planId, const AnyMap& plan) = 0;
  virtual Error StoreContext(const std::string& contextKey, const AnyMap& context) = 0;
  virtual Error StoreCredential(const std::string& credentialKey, const AnyMap& credential) = 0;
  virtual Error StoreRAGResult(const std::string& queryKey, const AnyMap& result, int64_t ttlSeconds) = 0;
  virtual Error StoreUserPreference(const std::string& userId, const AnyMap& preferences) = 0;
  virtual Error TransferContext(const std::string& sourceKey, const std::string& targetKey) = 0;
  virtual Error WriteToTerminal(const std::string& terminalId, const std::string& data) = 0;

  // The plug-in's terminal manager, when it keeps one (the runtime reaches it only
  // through this accessor, never by casting across the library border).
  virtual TerminalManager* terminalManager() { return nullptr; }
};

}  // namespace orvane::zelvix
