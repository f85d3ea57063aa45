// WebAssembly agents: WASI preview 1 modules "agent_<id>_<version>.wasm" in the plug-ins
// folder, each prepared in a runtime of its own and cached while it is in use.
//
// The host runs the module's "_start" while loading and calls its exported
// "agentInitialize", "agentStart" and "agentStop" without arguments. For inference,
// capabilities and terminal creation it only checks that the module exports
// "agentProcessInference", "agentGetCapabilities" or "agentCreateTerminal" and answers
// with fixed values of its own; memory, tools and terminal input and output are not
// supported. The module is entered only under the agent's write lock, so never on two
// threads at once, and never under a lock of the loader. Every guest call runs within the
// instruction limit of wasm_host.h (setting ORVANE_WASM_INSTRUCTION_LIMIT): a guest stopped
// there fails its initialisation or start with the limit's error, and runs nothing more.
#pragma once

#include <atomic>
#include <set>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/error.h"
#include "zelvix/interfaces.h"
#include "zelvix/types.h"
#include "zelvix/wasm/wasm_host.h"

namespace orvane::zelvix {

// One agent's runtime: the module instance and the table of the six exports it has.
struct WASMRuntime {
  WASMRuntime();
  ~WASMRuntime();
  std::unique_ptr<wasm::ModuleInstance> instance;
  std::set<std::string> exports;
  std::atomic<bool> initialized{false};
};

class WASMAgent : public WASMAgentInterface {
 public:
  WASMAgent(std::string agentId, std::string modulePath, std::string moduleBytes,
            uint64_t instructionLimit = wasm::kDefaultInstructionLimit);

  Result<std::string> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& input) override;
  Error CloseTerminal(const std::string& terminalId) override;
  Result<std::string> CreateTerminal(int rows, int cols) override;
  AgentCapabilities GetCapabilities() override;
  Result<Json> GetMemory(const std::string& key) override;
  AgentSchema GetSchema() override;
  Error Initialize(const AnyMap& config) override;
  Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) override;
  Result<std::string> ReadFromTerminal(const std::string& terminalId) override;
  Error ResizeTerminal(const std::string& terminalId, int rows, int cols) override;
  Error SetMemory(const std::string& key, const Json& value) override;
  Error Start() override;
  Error Stop() override;
  Error WriteToTerminal(const std::string& terminalId, const std::string& data) override;

  const std::string& agentId() const { return agentId_; }
  bool running();
  // What the module wrote to standard output and error (discarded; kept briefly for tests).
  std::string guestOutput();

 private:
  Error initializeWASMRuntime();
  Result<Json> callWASMFunction(const std::string& name);
  // True once a guest call has been stopped at the instruction limit.
  bool stoppedAtLimit() const;

  const std::string agentId_;
  const std::string modulePath_;
  const std::string moduleBytes_;
  const uint64_t instructionLimit_;
  AnyMap config_;
  WASMRuntime runtime_;
  bool initialized_ = false;
  bool running_ = false;
  std::shared_mutex mutex_;
};

class AgentWASMLoader {
 public:
  explicit AgentWASMLoader(std::string folder);

  // The agent of "agent_<id>_<version>.wasm", read, prepared and initialised at its first
  // load; while anyone holds it, a later load returns it as it is. Once the last holder lets
  // it go, it is gone with its memory, and the next load reads the file anew. The caller
  // starts it.
  Result<std::shared_ptr<WASMAgentInterface>> LoadWASMAgent(const std::string& agentId, const std::string& version,
                                                            const std::optional<AnyMap>& config = std::nullopt);
  // Stops a cached agent and forgets it (kept when Stop fails); an unknown key is no error.
  Error UnloadWASMAgent(const std::string& agentId, const std::string& version);
  // "<id>_<version>" of every "agent_*.wasm" of the folder, in ascending order of the names.
  Result<std::vector<std::string>> DiscoverWASMAgents();

 private:
  const std::string folder_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<WASMAgent>> loaded_;
};

}  // namespace orvane::zelvix
