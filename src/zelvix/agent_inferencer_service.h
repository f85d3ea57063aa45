// The agent runtime packaged as a service: an agent inferencer of its own (its own loaders
// and conversation memory, no language-model service, so plug-in agents answer with their own
// inference), a running flag that gates every operation, one-off text generation that
// activates an agent for a session of its own, and the agent runtime's HTTP API over that
// inferencer, which nothing serves until a caller registers it on a router.
//
// Start and Stop only set the flag and log; stopping deactivates nothing, and sessions
// are in use again after the next Start. The lock guards the flag only: an operation that
// passed the check finishes after a Stop.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "zelvix/http_api/agent_http_api.h"
#include "zelvix/agent_inferencer.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

class AgentInferencerService {
 public:
  // Over the plug-ins folder; not running. Cannot fail.
  explicit AgentInferencerService(const std::string& pluginsDir);

  // Idempotent; always succeed.
  Error Start();
  Error Stop();
  bool IsRunning();
  std::string GetName() const { return "AgentInferencerService"; }
  std::shared_ptr<AgentHTTPAPI> GetHTTPAPI() const { return httpAPI_; }
  // The service's own inferencer (for tests that look behind the service).
  std::shared_ptr<AgentInferencer> inferencer() const { return inferencer_; }

  // The inferencer's operations, refused with "service not running" while stopped.
  Error ActivateAgent(const Context& ctx, const std::string& agentId, const std::string& version,
                      const std::string& sessionId, const std::optional<AnyMap>& config);
  Error DeactivateAgent(const Context& ctx, const std::string& sessionId);
  Result<InferenceResponse> ProcessInference(const Context& ctx, const std::string& sessionId, const std::string& input,
                                             const std::optional<std::vector<ConversationMessage>>& history,
                                             const AnyMap& parameters);
  Result<std::vector<std::string>> ListAvailableAgents(const Context& ctx);
  Result<std::optional<AgentCapabilities>> GetAgentCapabilities(const Context& ctx, const std::string& sessionId);
  Result<std::optional<AgentSchema>> GetAgentSchema(const Context& ctx, const std::string& sessionId);
  Result<Json> GetAgentMemory(const Context& ctx, const std::string& sessionId, const std::string& key);
  Error SetAgentMemory(const Context& ctx, const std::string& sessionId, const std::string& key, const Json& value);
  Result<AnyMap> GetTEEInfo(const Context& ctx, const std::string& sessionId);
  Result<std::string> CreateTerminal(const Context& ctx, const std::string& sessionId, int rows, int cols);
  Error ResizeTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId, int rows,
                       int cols);
  Error WriteToTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId,
                        const std::string& data);
  Result<std::string> ReadFromTerminal(const Context& ctx, const std::string& sessionId,
                                       const std::string& terminalId);
  Error CloseTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId);

  // The output of agent "default", version "latest", for the prompt, in a session of its own
  // ("generate-text-<Unix nanoseconds>") that is released on every way out.
  Result<std::string> GenerateText(const std::string& prompt);
  // The same with the caller's context; the options choose the agent: the first non-empty
  // string is the agent id, the next one the version (else "default" and "latest"); the
  // entries of every object option, later ones winning, are the agent's configuration and
  // the request's parameters. Other options are ignored. Session "generate-<Unix nanoseconds>".
  Result<std::string> Generate(const Context& ctx, const std::string& prompt, const std::vector<Json>& options);

 private:
  Error requireRunning();
  Result<std::string> generateOnce(const Context& ctx, const std::string& sessionId, const std::string& agentId,
                                   const std::string& version, const std::optional<AnyMap>& config,
                                   const std::string& prompt, const char* activationFailure);

  const std::shared_ptr<AgentInferencer> inferencer_;
  const std::shared_ptr<AgentHTTPAPI> httpAPI_;
  bool isRunning_ = false;
  std::shared_mutex mutex_;
};

std::shared_ptr<AgentInferencerService> NewAgentInferencerService(const std::string& pluginsDir);

}  // namespace orvane::zelvix
