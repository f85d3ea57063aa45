// The contracts that other code fulfils for the agent runtime: the language-model service,
// the agent registry, WebAssembly agents and added language-model providers. The contract
// of shared-object plug-ins is in agent_plugin.h (part of the agent SDK).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inference/inference_service_interface.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

// What the runtime needs of the language-model service (one interface, the inference
// service's own).
using InferenceServiceInterface = inference::InferenceServiceInterface;

// What the runtime needs of the agent registry.
class AgentRegistryInterface {
 public:
  virtual ~AgentRegistryInterface() = default;
  virtual Result<AnyMap> GetAgent(const std::string& agentId) = 0;
  // Stores or replaces the record under the id.
  virtual Error RegisterAgent(const std::string& agentId, const AnyMap& record) = 0;
};

// A loaded WebAssembly agent.
class WASMAgentInterface {
 public:
  virtual ~WASMAgentInterface() = default;
  virtual Result<std::string> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& input) = 0;
  virtual Error CloseTerminal(const std::string& terminalId) = 0;
  virtual Result<std::string> CreateTerminal(int rows, int cols) = 0;
  virtual AgentCapabilities GetCapabilities() = 0;
  virtual Result<Json> GetMemory(const std::string& key) = 0;
  virtual AgentSchema GetSchema() = 0;
  virtual Error Initialize(const AnyMap& config) = 0;
  virtual Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) = 0;
  virtual Result<std::string> ReadFromTerminal(const std::string& terminalId) = 0;
  virtual Error ResizeTerminal(const std::string& terminalId, int rows, int cols) = 0;
  virtual Error SetMemory(const std::string& key, const Json& value) = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error WriteToTerminal(const std::string& terminalId, const std::string& data) = 0;
};

// A language-model provider that can be added to the runtime's provider table.
class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  virtual Result<Json> GenerateStructuredOutput(const Context& ctx, const std::string& prompt,
                                                const std::string& schema) = 0;
  virtual Result<std::string> GenerateText(const Context& ctx, const std::string& prompt,
                                           const GenerationOptions& options) = 0;
  virtual Result<std::string> GenerateTextWithCoT(const Context& ctx, const std::string& prompt) = 0;
  virtual std::string GetProviderName() = 0;
  virtual std::vector<std::string> GetSupportedModels() = 0;
  virtual bool IsAvailable() = 0;
};

}  // namespace orvane::zelvix
