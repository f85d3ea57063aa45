// The core of the agent runtime: binds client sessions to activated agents (shared-object
// plug-ins and WebAssembly agents of the plug-ins folder) and routes every per-session
// operation to the session's agent.
//
// Agents are kept per agent id, one running plug-in and one running WebAssembly agent at
// most, and counted: an agent starts when its first session binds it and is stopped and
// removed when its last session lets it go. Sessions that bind the same agent id share it.
//
// Locking: one reader-writer lock guards the tables, held only while they are read or
// changed, never while an agent's code runs. Activation and deactivation run loading,
// starting and stopping under a gate of the agent id (one mutex per agent id), so that an
// agent starts once for its sessions and stops when the last goes, while every other agent
// and every other operation carries on: a looping or slow agent holds up only its own agent
// id. Every other operation looks the session up under the read lock and calls the agent
// after releasing it. Order: an agent id's gate, the tables' lock, then a loader, then the
// agent and its execution environment.
//
// Each bound session has a conversation of its own at the language-model service (carried
// in the context of its model calls), which ends with the binding.
//
// Inference of a shared-object agent goes through the language-model path
// (llm_agent_inference.h) whenever a language-model service is set and running; the
// request's context reaches the model call, so a caller that goes away stops it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "inference/conversation_memory.h"
#include "platform/core/error.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/loader/agent_plugin_loader.h"
#include "zelvix/terminal/terminal_owners.h"
#include "zelvix/wasm/agent_wasm_loader.h"
#include "zelvix/interfaces.h"
#include "zelvix/memory.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

// One agent file of the plug-ins folder: its name without "agent_" and the ending
// ("<id>_<version>"), and its kind, read from the ending.
struct DiscoveredAgent {
  std::string name;
  bool wasm = false;
};

class AgentInferencer {
 public:
  AgentInferencer(std::shared_ptr<AgentPluginLoader> pluginLoader, std::shared_ptr<AgentWASMLoader> wasmLoader,
                  std::shared_ptr<ConversationMemory> conversationMemory);

  void SetInferenceService(std::shared_ptr<InferenceServiceInterface> service);
  void SetConversationMemory(std::shared_ptr<ConversationMemory> memory);
  // Adds or replaces a provider; the first one added becomes the default.
  void AddLLMProvider(const std::string& name, std::shared_ptr<LLMProvider> provider);
  Error SetDefaultLLMProvider(const std::string& name);
  Result<std::shared_ptr<LLMProvider>> GetLLMProvider(const std::string& name);

  // Binds the session to the agent (its WebAssembly module first, else its plug-in). A
  // session already bound to the agent id succeeds at once; one bound to another agent is
  // released first.
  Error ActivateAgent(const Context& ctx, const std::string& agentId, const std::string& version,
                      const std::string& sessionId, const std::optional<AnyMap>& config);
  // Releases the session's binding; an unbound session is no error. The terminals opened
  // through the session are closed (their shells ended, their places freed).
  Error DeactivateAgent(const Context& ctx, const std::string& sessionId);
  // Binds the session to a plug-in of the embedding code's own, untyped and not started.
  void SetActiveAgent(const std::string& sessionId, const std::string& agentId,
                      std::shared_ptr<AgentPluginInterface> agent);

  Result<InferenceResponse> ProcessInference(const Context& ctx, const std::string& sessionId,
                                             InferenceRequest request);
  Result<std::optional<AgentCapabilities>> GetAgentCapabilities(const Context& ctx, const std::string& sessionId);

  // Plug-in agents only: a session bound to a WebAssembly agent gets "agent %s not found".
  Result<std::optional<AgentSchema>> GetAgentSchema(const Context& ctx, const std::string& sessionId);
  Result<Json> GetAgentMemory(const Context& ctx, const std::string& sessionId, const std::string& key);
  Error SetAgentMemory(const Context& ctx, const std::string& sessionId, const std::string& key, const Json& value);
  Result<AnyMap> GetTEEInfo(const Context& ctx, const std::string& sessionId);
  // Terminals: when the context names an owner (`withTerminalOwner`, terminal_owners.h) the
  // terminal created is that owner's; another owner gets "terminal session not found: %s"
  // for it, and an owner holds at most 32 at once.
  Result<std::string> CreateTerminal(const Context& ctx, const std::string& sessionId, int rows, int cols);
  Error ResizeTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId, int rows,
                       int cols);
  Error WriteToTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId,
                        const std::string& data);
  Result<std::string> ReadFromTerminal(const Context& ctx, const std::string& sessionId,
                                       const std::string& terminalId);
  Error CloseTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId);
  // No error when the owner the context names holds the terminal (or it names none):
  // "terminal session not found: %s" otherwise.
  Error CheckTerminalOwner(const Context& ctx, const std::string& sessionId, const std::string& terminalId);
  // The running plug-in that serves the session, for callers that reach it directly (a
  // terminal's output stream): "no agent active for session %s", "agent %s not found" (also
  // for a WebAssembly agent), or the context's error when it ends before or during the look-up.
  Result<std::shared_ptr<AgentPluginInterface>> SessionPlugin(const Context& ctx, const std::string& sessionId);

  // "<id>_<version>" of every plug-in file, then of every WebAssembly module, each group in
  // file-name order. Never fails.
  Result<std::vector<std::string>> ListAvailableAgents(const Context& ctx);
  // The same agents with their kinds (plug-in or WebAssembly module), in the same order.
  std::vector<DiscoveredAgent> ListDiscoveredAgents(const Context&) { return discoverAgents(); }
  Result<std::vector<PluginInfo>> DiscoverAllPlugins(const Context& ctx);
  Error ImportPlugin(const Context& ctx, const ImportPluginRequest& request);
  // Registers every discovered agent whose name holds a "_" in the registry; failures are
  // warnings on standard output.
  Error SyncDiscoveredAgentsToRegistry(const Context& ctx, AgentRegistryInterface& registry);

  // Attempts of the language-model path and the time limit of each (3 and 30 seconds).
  int retryAttempts() const { return retryAttempts_; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
  // For tests: shorter attempts.
  void setRequestTimeout(std::chrono::milliseconds d);

 private:
  template <class A>
  struct Running {
    std::shared_ptr<A> agent;
    int sessions = 0;  // sessions bound to it
  };
  enum class Kind { Untyped, Plugin, Wasm };
  struct Binding {
    std::string agentId;
    Kind kind = Kind::Untyped;
    // The session's own conversation at the language-model service.
    std::shared_ptr<inference::ConversationMemory> conversation;
  };
  // Agents let go of, to be stopped once the tables' lock is given up.
  struct Stops {
    std::vector<std::shared_ptr<AgentPluginInterface>> plugins;
    std::vector<std::shared_ptr<WASMAgentInterface>> modules;
    void run();
  };
  // What the dispatch reads under the read lock.
  struct Lookup {
    std::string agentId;
    Kind kind = Kind::Untyped;
    std::shared_ptr<AgentPluginInterface> plugin;
    std::shared_ptr<WASMAgentInterface> wasm;
    std::shared_ptr<inference::ConversationMemory> conversation;
  };

  // Write lock held: unbinds the session; the agents it leaves without sessions go to `stops`.
  void releaseLocked(const std::string& sessionId, Stops& stops);
  // Unbinds the session and stops what it leaves without sessions, under the agent's gate.
  void release(const std::string& sessionId);
  // The one gate of an agent id (made on first use, kept).
  std::shared_ptr<std::mutex> gateFor(const std::string& agentId);
  // With the agent id's gate held: starts the loaded agent unless it runs for the agent id
  // already, then counts the session on it and binds the session.
  template <class Table, class Agent>
  Error bind(Table& table, Kind kind, const std::string& agentId, const std::string& sessionId,
             const std::shared_ptr<Agent>& agent, const char* kindName);
  Result<Lookup> lookup(const std::string& sessionId);
  Result<std::shared_ptr<AgentPluginInterface>> pluginFor(const std::string& sessionId);
  std::vector<DiscoveredAgent> discoverAgents();
  // The session's plug-in for an operation on one of its terminals, once the owner the
  // context names (if any) holds it.
  Result<std::shared_ptr<AgentPluginInterface>> terminalPlugin(const Context& ctx, const std::string& sessionId,
                                                               const std::string& terminalId);

  const std::shared_ptr<AgentPluginLoader> pluginLoader_;
  const std::shared_ptr<AgentWASMLoader> wasmLoader_;
  std::map<std::string, Running<AgentPluginInterface>> activeAgents_;
  std::map<std::string, Running<WASMAgentInterface>> activeWASMAgents_;
  std::map<std::string, Binding> sessions_;
  std::map<std::string, std::shared_ptr<std::mutex>> gates_;
  std::shared_ptr<InferenceServiceInterface> inferenceService_;
  std::map<std::string, std::shared_ptr<LLMProvider>> llmProviders_;
  std::shared_ptr<ConversationMemory> conversationMemory_;
  TerminalOwners terminalOwners_;
  std::string defaultProvider_;
  int retryAttempts_ = 3;
  std::chrono::milliseconds requestTimeout_{30000};
  std::shared_mutex mutex_;
};

// The inferencer start-up builds: both loaders over the plug-ins folder and a conversation
// memory of at most 1000 messages per session over a fresh key/value store.
std::shared_ptr<AgentInferencer> NewAgentInferencer(const std::string& pluginsDir);

}  // namespace orvane::zelvix
