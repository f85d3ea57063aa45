/*
 * Keeps a table of sessions and two tables of counted agents, and passes each session's calls on
 * to its agent. Activation loads an agent, starts it if need be, counts the session and binds it;
 * release undoes the binding and stops an agent left without sessions. Dispatch copies what it
 * needs under the read lock and calls the agent afterwards, so the copied shared pointer keeps the
 * agent object alive even if it is released meanwhile. Methods that lock mutex_ themselves must
 * not be called with it held, as it is not recursive.
 */
#include "zelvix/agent_inferencer.h"

#include <mutex>

#include "inference/delegator_service.h"
#include "platform/core/log.h"
#include "platform/text/text.h"
#include "zelvix/llm_agent_inference.h"
#include "zelvix/loader/plugin_files.h"

namespace orvane::zelvix {

namespace {

constexpr int kConversationLimit = 1000;

Error noSession(const std::string& sessionId) { return Error("no agent active for session " + sessionId); }

// Takes one session off a counted agent entry; when it was the last, the entry goes and its
// agent is handed back for the caller to stop once the tables' lock is given up.
template <class Table>
auto releaseOne(Table& table, const std::string& agentId) -> decltype(table.begin()->second.agent) {
  auto it = table.find(agentId);
  if (it == table.end()) return nullptr;
  // With two sessions the count goes from 2 to 1 and the agent stays. The next release brings it
  // to 0, falls through and removes the entry.
  if (--it->second.sessions > 0) return nullptr;
  // Moved out before erase destroys the entry; the pointer handed back keeps the agent alive until
  // the caller has stopped it.
  auto agent = std::move(it->second.agent);
  table.erase(it);
  return agent;
}

// Counts one more session on the agent id's entry. A different instance replaces the one
// there (it serves every session of the agent id from now on); the replaced one, which then
// serves nobody, is handed back to be stopped.
template <class Table, class Agent>
auto countOne(Table& table, const std::string& agentId, const std::shared_ptr<Agent>& agent)
    -> decltype(table.begin()->second.agent) {
  // The first session of an agent id creates the entry here with no agent and a count of 0, so it
  // leaves with a count of 1.
  auto& entry = table[agentId];
  decltype(table.begin()->second.agent) replaced;
  // The count carries over to the new instance: with two sessions on the old one, this call leaves
  // three on the new one. The same instance bound again is not handed back, since the caller would
  // then stop an agent that is in use.
  if (entry.agent && entry.agent != agent) replaced = std::move(entry.agent);
  entry.agent = agent;
  ++entry.sessions;
  return replaced;
}

// Null when no agent runs under the id. The tables' lock must be held during the call; the
// returned pointer shares ownership and stays usable after the lock is dropped.
template <class Table>
auto runningAgent(const Table& table, const std::string& agentId) -> decltype(table.begin()->second.agent) {
  auto it = table.find(agentId);
  return it == table.end() ? nullptr : it->second.agent;
}

}  // namespace

AgentInferencer::AgentInferencer(std::shared_ptr<AgentPluginLoader> pluginLoader,
                                 std::shared_ptr<AgentWASMLoader> wasmLoader,
                                 std::shared_ptr<ConversationMemory> conversationMemory)
    : pluginLoader_(std::move(pluginLoader)),
      wasmLoader_(std::move(wasmLoader)),
      conversationMemory_(std::move(conversationMemory)) {}

std::shared_ptr<AgentInferencer> NewAgentInferencer(const std::string& pluginsDir) {
  // Both loaders get the same folder, so one agent id may turn up as a module, as a plug-in or as
  // both; ActivateAgent settles which one serves.
  auto memory = std::make_shared<PersistentConversationMemory>(std::make_shared<PersistentMemoryManager>(),
                                                               kConversationLimit);
  return std::make_shared<AgentInferencer>(std::make_shared<AgentPluginLoader>(pluginsDir),
                                           std::make_shared<AgentWASMLoader>(pluginsDir), std::move(memory));
}

// ---- settings ----

void AgentInferencer::SetInferenceService(std::shared_ptr<InferenceServiceInterface> service) {
  std::unique_lock lock(mutex_);
  // ProcessInference copies this pointer under the lock, so a request that is past that point
  // finishes with the service it began with.
  inferenceService_ = std::move(service);
}

void AgentInferencer::SetConversationMemory(std::shared_ptr<ConversationMemory> memory) {
  std::unique_lock lock(mutex_);
  conversationMemory_ = std::move(memory);
}

void AgentInferencer::setRequestTimeout(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  requestTimeout_ = d;
}

void AgentInferencer::AddLLMProvider(const std::string& name, std::shared_ptr<LLMProvider> provider) {
  std::unique_lock lock(mutex_);
  llmProviders_[name] = std::move(provider);
  // Adding "a" and then "b" leaves "a" as the default. Replacing the provider stored under "a"
  // keeps the default name too, which then leads to the new object.
  if (defaultProvider_.empty()) defaultProvider_ = name;
}

Error AgentInferencer::SetDefaultLLMProvider(const std::string& name) {
  std::unique_lock lock(mutex_);
  // An unknown name leaves the earlier default in place, so the default is not set to a name
  // without a provider here.
  if (!llmProviders_.count(name)) return Error("LLM provider " + name + " not found");
  defaultProvider_ = name;
  return {};
}

Result<std::shared_ptr<LLMProvider>> AgentInferencer::GetLLMProvider(const std::string& name) {
  std::shared_lock lock(mutex_);
  auto it = llmProviders_.find(name);
  if (it == llmProviders_.end()) return Error("LLM provider " + name + " not found");
  return it->second;
}

// ---- activation ----

void AgentInferencer::Stops::run() {
  for (auto& p : plugins) (void)p->Stop();  // a failing Stop changes nothing
  for (auto& m : modules) (void)m->Stop();
  // Emptying the lists drops these references to the agents and makes a second run do nothing.
  plugins.clear();
  modules.clear();
}

void AgentInferencer::releaseLocked(const std::string& sessionId, Stops& stops) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  // A copy, because erase destroys the binding while its agent id and kind are still needed below.
  const Binding binding = it->second;
  sessions_.erase(it);
  auto plugin = [&] {
    if (auto agent = releaseOne(activeAgents_, binding.agentId)) stops.plugins.push_back(std::move(agent));
  };
  auto module = [&] {
    if (auto agent = releaseOne(activeWASMAgents_, binding.agentId)) stops.modules.push_back(std::move(agent));
  };
  switch (binding.kind) {
    case Kind::Wasm:
      module();
      break;
    case Kind::Plugin:
      plugin();
      break;
    case Kind::Untyped:
      // Counted on the plug-in when there was one at binding time, else on the module.
      if (activeAgents_.count(binding.agentId)) {
        plugin();
      } else {
        module();
      }
      break;
  }
}

std::shared_ptr<std::mutex> AgentInferencer::gateFor(const std::string& agentId) {
  std::unique_lock lock(mutex_);
  // Needs the write lock even when the gate exists, as operator[] may insert. Handing out a shared
  // pointer lets the caller lock the gate after mutex_ is given up; waiting for a gate with mutex_
  // held would stall every session behind one slow agent.
  auto& gate = gates_[agentId];
  if (!gate) gate = std::make_shared<std::mutex>();
  return gate;
}

// Works in two passes, because the gate to take depends on the session's agent and a gate must be
// locked before the tables. The first pass only reads the agent id; the second, under the gate,
// looks the session up again and does the work.
void AgentInferencer::release(const std::string& sessionId) {
  std::string agentId;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    agentId = it->second.agentId;
  }
  auto gate = gateFor(agentId);
  std::lock_guard releasing(*gate);
  Stops stops;
  std::shared_ptr<AgentPluginInterface> plugin;
  std::vector<std::string> terminals;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || it->second.agentId != agentId) return;  // released or rebound meanwhile
    // Fetched before releaseLocked, which may remove the entry; the terminals still have to be
    // closed through this plug-in.
    plugin = runningAgent(activeAgents_, agentId);
    releaseLocked(sessionId, stops);
    // Taken in the same locked section as the unbinding. CreateTerminal records a terminal first
    // and checks the session afterwards, so either the record is found here or that check sees the
    // session gone.
    terminals = terminalOwners_.takeSession(sessionId);
  }
  // The session's terminals end with it: their shells are ended and their places freed.
  if (plugin) {
    // When other sessions share the plug-in it goes on running, so these shells have to be closed
    // one by one. When this was the last session, they are closed before stops.run() stops the
    // plug-in.
    for (const auto& id : terminals) (void)plugin->CloseTerminal(id);
  }
  stops.run();  // under the agent id's gate, so no activation of it starts it meanwhile
}

template <class Table, class Agent>
Error AgentInferencer::bind(Table& table, Kind kind, const std::string& agentId, const std::string& sessionId,
                            const std::shared_ptr<Agent>& agent, const char* kindName) {
  bool fresh = false;
  {
    std::shared_lock lock(mutex_);
    auto it = table.find(agentId);
    // Compares instances and not just ids: a loader may hand over another object for an agent id
    // that already runs, and that object has to be started before it takes over.
    fresh = it == table.end() || it->second.agent != agent;
  }
  // An agent that does not yet run for the agent id is started first; one that runs already
  // is not.
  if (fresh) {
    // Start runs without mutex_ and before any table is changed, so a failed start leaves no count
    // and no binding to undo.
    if (auto err = agent->Start()) return Error(std::string("failed to start ") + kindName + " agent: " + err.message(), err);
  }
  decltype(table.begin()->second.agent) replaced;
  std::string boundTo;
  {
    std::unique_lock lock(mutex_);
    // Two activations of one session for different agents hold different gates, so both can get
    // this far. The first to write the session wins; the other leaves the tables as they are and
    // learns the winner's id through boundTo.
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
      boundTo = it->second.agentId;
    } else {
      replaced = countOne(table, agentId, agent);
      sessions_[sessionId] = Binding{agentId, kind, inference::NewConversationHistory()};
    }
  }
  // The table already holds the new instance, so look-ups from here on no longer find the one
  // being stopped.
  if (replaced) (void)replaced->Stop();
  // An empty boundTo means that this call made the binding. In the conflict below, the agent is
  // stopped only if this call started it, since one that ran before has other sessions on it.
  if (boundTo.empty() || boundTo == agentId) return {};
  // Another activation bound the session to another agent meanwhile: this one gives way.
  if (fresh) (void)agent->Stop();
  return Error("session " + sessionId + " was bound to agent " + boundTo + " meanwhile");
}

Error AgentInferencer::ActivateAgent(const Context&, const std::string& agentId, const std::string& version,
                                     const std::string& sessionId, const std::optional<AnyMap>& config) {
  {
    std::shared_lock lock(mutex_);
    // Version and config are not compared: asking for another version of the agent id already
    // bound succeeds and changes nothing. To switch versions, the session has to be deactivated
    // first.
    if (auto it = sessions_.find(sessionId); it != sessions_.end() && it->second.agentId == agentId) return {};
  }
  // The old binding is gone even if loading fails below, which leaves the session with no agent.
  // The call comes before this agent's gate is locked, because release locks a gate itself:
  // holding two at once could deadlock two sessions that swap agents.
  release(sessionId);  // the session's earlier agent
  // Loading and starting run the agent's own code (a module's guest code within its limit)
  // without the tables' lock, so that other sessions carry on meanwhile; the agent id's gate
  // keeps activations and releases of this one agent in order.
  auto gate = gateFor(agentId);
  std::lock_guard activating(*gate);
  auto wasm = wasmLoader_->LoadWASMAgent(agentId, version, config);
  // Once the module has loaded, its outcome is final: a failed start is returned as it is, and the
  // plug-in is tried only when loading the module failed.
  if (wasm.ok()) return bind(activeWASMAgents_, Kind::Wasm, agentId, sessionId, *wasm, "WASM");
  auto plugin = pluginLoader_->LoadPlugin(agentId, version, config);
  if (!plugin.ok()) {
    return Error("failed to load agent (WASM error: " + wasm.error().message() +
                 ", Plugin error: " + plugin.error().message() + ")");
  }
  return bind(activeAgents_, Kind::Plugin, agentId, sessionId, *plugin, "plugin");
}

Error AgentInferencer::DeactivateAgent(const Context&, const std::string& sessionId) {
  release(sessionId);
  return {};
}

void AgentInferencer::SetActiveAgent(const std::string& sessionId, const std::string& agentId,
                                     std::shared_ptr<AgentPluginInterface> agent) {
  release(sessionId);
  auto gate = gateFor(agentId);
  std::lock_guard binding(*gate);
  Stops stops;
  {
    std::unique_lock lock(mutex_);
    releaseLocked(sessionId, stops);  // bound meanwhile
    // The agent is not started here, yet it is counted like the others, so it is stopped when its
    // last session goes or another instance takes its place.
    if (auto replaced = countOne(activeAgents_, agentId, agent)) stops.plugins.push_back(std::move(replaced));
    sessions_[sessionId] = Binding{agentId, Kind::Untyped, inference::NewConversationHistory()};
  }
  stops.run();
}

// ---- dispatch ----

Result<AgentInferencer::Lookup> AgentInferencer::lookup(const std::string& sessionId) {
  // Copies all that dispatch needs so that callers work without the lock. Both tables are read
  // whatever the kind, because an untyped binding leaves the choice to the caller: the plug-in
  // first, then the module. Either pointer may be null.
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return noSession(sessionId);
  Lookup l;
  l.agentId = it->second.agentId;
  l.kind = it->second.kind;
  l.conversation = it->second.conversation;
  l.plugin = runningAgent(activeAgents_, l.agentId);
  l.wasm = runningAgent(activeWASMAgents_, l.agentId);
  return l;
}

Result<InferenceResponse> AgentInferencer::ProcessInference(const Context& ctx, const std::string& sessionId,
                                                            InferenceRequest request) {
  LLMInferenceSettings llm;
  Lookup l;
  {
    auto found = lookup(sessionId);
    if (!found.ok()) return found.error();
    l = std::move(*found);
    // lookup has given up its own read lock by now; locking a shared_mutex again in the thread
    // that holds it is undefined behaviour. The block ends before the agent is called, so a long
    // model call holds up no activation.
    std::shared_lock lock(mutex_);
    llm = LLMInferenceSettings{inferenceService_, conversationMemory_, retryAttempts_, requestTimeout_};
  }
  // The id the session was looked up by replaces whatever the caller put into the request.
  request.SessionID = sessionId;

  auto viaPlugin = [&]() -> Result<InferenceResponse> {
    // Without a service, or with one that is not running, the plug-in answers by itself and the
    // session's conversation is not used.
    if (llm.service && llm.service->IsRunning()) {
      // The session's own conversation at the model: no other session's text enters its window.
      return processWithLLM(inference::withConversation(ctx, l.conversation), *l.plugin, request, l.agentId, llm);
    }
    return l.plugin->ProcessInference(ctx, request);
  };
  switch (l.kind) {
    case Kind::Wasm:
      if (!l.wasm) return Error("WASM agent " + l.agentId + " not found");
      return l.wasm->ProcessInference(ctx, request);
    case Kind::Plugin:
      if (!l.plugin) return Error("plugin agent " + l.agentId + " not found");
      return viaPlugin();
    case Kind::Untyped:
      if (l.plugin) return viaPlugin();
      if (l.wasm) return l.wasm->ProcessInference(ctx, request);
      return Error("no agent found for session " + sessionId);
  }
  return Error("no agent found for session " + sessionId);
}

Result<std::optional<AgentCapabilities>> AgentInferencer::GetAgentCapabilities(const Context&,
                                                                               const std::string& sessionId) {
  auto found = lookup(sessionId);
  if (!found.ok()) return found.error();
  const Lookup& l = *found;
  using Caps = std::optional<AgentCapabilities>;
  // The kind is settled as in ProcessInference, so the capabilities are those of the agent that
  // would answer. A module's plain value is wrapped in the optional; a plug-in's result is passed
  // on unchanged.
  switch (l.kind) {
    case Kind::Wasm:
      if (!l.wasm) return Error("WASM agent " + l.agentId + " not found");
      return Caps(l.wasm->GetCapabilities());
    case Kind::Plugin:
      if (!l.plugin) return Error("plugin agent " + l.agentId + " not found");
      return l.plugin->GetCapabilities();
    case Kind::Untyped:
      if (l.plugin) return l.plugin->GetCapabilities();
      if (l.wasm) return Caps(l.wasm->GetCapabilities());
      return Error("no agent found for session " + sessionId);
  }
  return Error("no agent found for session " + sessionId);
}

Result<std::shared_ptr<AgentPluginInterface>> AgentInferencer::pluginFor(const std::string& sessionId) {
  // Looks up with a background context, so the operations built on this are not turned away when
  // their caller's own context has ended.
  return SessionPlugin(Context::background(), sessionId);
}

Result<std::shared_ptr<AgentPluginInterface>> AgentInferencer::SessionPlugin(const Context& ctx,
                                                                             const std::string& sessionId) {
  if (auto err = ctx.err()) return err;
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return noSession(sessionId);
  // Asked a second time because the context may have ended while this thread waited for the lock.
  if (auto err = ctx.err()) return err;
  auto plugin = runningAgent(activeAgents_, it->second.agentId);
  if (!plugin) return Error("agent " + it->second.agentId + " not found");
  return plugin;
}

Result<std::optional<AgentSchema>> AgentInferencer::GetAgentSchema(const Context&, const std::string& sessionId) {
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  // pluginFor has dropped the tables' lock before the agent is called, here and in the memory and
  // TEE calls below, so a slow answer keeps no other session from the tables.
  return (*plugin)->GetSchema();
}

Result<Json> AgentInferencer::GetAgentMemory(const Context&, const std::string& sessionId, const std::string& key) {
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->GetMemory(key);
}

Error AgentInferencer::SetAgentMemory(const Context&, const std::string& sessionId, const std::string& key,
                                      const Json& value) {
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->SetMemory(key, value);
}

Result<AnyMap> AgentInferencer::GetTEEInfo(const Context&, const std::string& sessionId) {
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->GetTEEInfo();
}

Result<std::string> AgentInferencer::CreateTerminal(const Context& ctx, const std::string& sessionId, int rows,
                                                    int cols) {
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  const auto owner = terminalOwnerFrom(ctx);
  if (owner) {
    // The place is reserved before the shell starts, so that several calls running at once cannot
    // each see the last free place and go over the owner's limit.
    if (Error err = terminalOwners_.reserve(*owner)) return err;
  }
  auto id = (*plugin)->CreateTerminal(rows, cols);
  if (!id.ok()) {
    // No terminal came into being, so the reserved place is given back; otherwise failed attempts
    // would use up the owner's places.
    if (owner) terminalOwners_.release(*owner);
    return id;
  }
  // Has to come before the check below. Checked first, a session could be released between the
  // check and this line, and its terminal would be recorded with nobody left to close it.
  terminalOwners_.add(sessionId, *id, owner);
  // A session released (or bound to another agent) while the shell started took its other
  // terminals with it; this one ends here rather than outlive the binding.
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it != sessions_.end() && runningAgent(activeAgents_, it->second.agentId) == *plugin) return id;
  }
  terminalOwners_.remove(sessionId, *id);
  (void)(*plugin)->CloseTerminal(*id);
  return noSession(sessionId);
}

Error AgentInferencer::CheckTerminalOwner(const Context& ctx, const std::string& sessionId,
                                         const std::string& terminalId) {
  const auto owner = terminalOwnerFrom(ctx);
  // A terminal of another owner gets the same message as one that does not exist, so the reply
  // does not tell a caller that the id is in use. A context without an owner passes unchecked.
  if (owner && !terminalOwners_.owns(sessionId, terminalId, *owner)) {
    return Error("terminal session not found: " + terminalId);
  }
  return Error();
}

Result<std::shared_ptr<AgentPluginInterface>> AgentInferencer::terminalPlugin(const Context& ctx,
                                                                              const std::string& sessionId,
                                                                              const std::string& terminalId) {
  // The session is looked up before the owner is checked, so an unbound session gets "no agent
  // active" and not a message about the terminal.
  auto plugin = pluginFor(sessionId);
  if (!plugin.ok()) return plugin.error();
  if (Error err = CheckTerminalOwner(ctx, sessionId, terminalId)) return err;
  return plugin;
}

Error AgentInferencer::ResizeTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId,
                                      int rows, int cols) {
  auto plugin = terminalPlugin(ctx, sessionId, terminalId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->ResizeTerminal(terminalId, rows, cols);
}

Error AgentInferencer::WriteToTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId,
                                       const std::string& data) {
  auto plugin = terminalPlugin(ctx, sessionId, terminalId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->WriteToTerminal(terminalId, data);
}

Result<std::string> AgentInferencer::ReadFromTerminal(const Context& ctx, const std::string& sessionId,
                                                      const std::string& terminalId) {
  auto plugin = terminalPlugin(ctx, sessionId, terminalId);
  if (!plugin.ok()) return plugin.error();
  return (*plugin)->ReadFromTerminal(terminalId);
}

Error AgentInferencer::CloseTerminal(const Context& ctx, const std::string& sessionId, const std::string& terminalId) {
  auto plugin = terminalPlugin(ctx, sessionId, terminalId);
  if (!plugin.ok()) return plugin.error();
  // If this fails with any other message, the record stays: the terminal goes on counting against
  // its owner, who can try to close it again. The test below goes by the text of the error, so the
  // wording a plug-in uses matters.
  Error err = (*plugin)->CloseTerminal(terminalId);
  // A terminal that is gone (closed, or not found in its agent) no longer takes a place.
  if (!err || text::startsWith(err.message(), "terminal session not found")) terminalOwners_.remove(sessionId, terminalId);
  return err;
}

// ---- the plug-ins folder ----

std::vector<DiscoveredAgent> AgentInferencer::discoverAgents() {
  std::vector<DiscoveredAgent> out;
  // The two searches are independent: when one fails, a warning is logged and the other's agents
  // are still listed. Callers therefore see a shorter list and not an error.
  auto plugins = pluginLoader_->DiscoverPlugins();
  if (!plugins.ok()) {
    log::outLine("Warning: Failed to discover plugin agents: " + plugins.error().message());
  } else {
    for (auto& n : *plugins) out.push_back({std::move(n), false});
  }
  auto modules = wasmLoader_->DiscoverWASMAgents();
  if (!modules.ok()) {
    log::outLine("Warning: Failed to discover WASM agents: " + modules.error().message());
  } else {
    for (auto& n : *modules) out.push_back({std::move(n), true});
  }
  return out;
}

Result<std::vector<std::string>> AgentInferencer::ListAvailableAgents(const Context&) {
  std::vector<std::string> names;
  for (auto& a : discoverAgents()) names.push_back(std::move(a.name));
  return names;
}

Result<std::vector<PluginInfo>> AgentInferencer::DiscoverAllPlugins(const Context&) {
  return pluginLoader_->DiscoverAllPlugins();
}

Error AgentInferencer::ImportPlugin(const Context&, const ImportPluginRequest& request) {
  return pluginLoader_->ImportPlugin(request);
}

Error AgentInferencer::SyncDiscoveredAgentsToRegistry(const Context&, AgentRegistryInterface& registry) {
  for (const auto& agent : discoverAgents()) {
    // Splits at the last underscore, so the name part may hold some itself: "my_agent_1.0" gives
    // the name "my_agent" and the version "1.0", while agent_id keeps the whole text. A name
    // without an underscore has no version to split off and is skipped.
    const auto cut = agent.name.rfind('_');
    if (cut == std::string::npos) continue;
    AnyMap record{
        {"agent_id", agent.name},
        {"name", agent.name.substr(0, cut)},
        {"version", agent.name.substr(cut + 1)},
        {"agent_type", "discovered"},
        {"build_target", agent.wasm ? "wasm" : "plugin"},
        {"capabilities", Json::array({"General Purpose"})},
        {"target_types", Json::array({"application"})},
        {"discovered", true},
        {"file_type", agent.wasm ? ".wasm" : ".so"},
    };
    // One refused agent does not end the loop; the rest are still offered to the registry.
    if (auto err = registry.RegisterAgent(agent.name, record)) {
      log::outLine("Warning: Failed to register discovered agent " + agent.name + ": " + err.message());
    }
  }
  // Success even when registrations failed, so the logged warnings are the only sign of them.
  return {};
}

}  // namespace orvane::zelvix
