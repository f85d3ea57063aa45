/*
 * Gates an agent inferencer behind a running flag and adds one-off text generation on top of it.
 * Each forwarded operation first asks requireRunning, which reads isRunning_ under a shared lock
 * and releases it, and only then calls the inferencer, so mutex_ is not held during agent work.
 * GenerateText and Generate pass the same gate once, then hand over to generateOnce, which
 * activates a session, runs one inference and deactivates the session. The HTTP API is handed the
 * inferencer itself, not this service.
 */
#include "zelvix/agent_inferencer_service.h"

#include <mutex>

#include "platform/core/id.h"
#include "platform/core/log.h"

namespace orvane::zelvix {

// httpAPI_ is built from inferencer_, which works because members are initialised in declaration
// order and the class declares inferencer_ first. Swapping the two declarations would pass an
// unset pointer to the API.
AgentInferencerService::AgentInferencerService(const std::string& pluginsDir)
    : inferencer_(NewAgentInferencer(pluginsDir)), httpAPI_(NewAgentHTTPAPI(inferencer_)) {}

std::shared_ptr<AgentInferencerService> NewAgentInferencerService(const std::string& pluginsDir) {
  return std::make_shared<AgentInferencerService>(pluginsDir);
}

// The test and the change of the flag share one exclusive lock, so of several concurrent calls
// just one flips it and logs; the others see true and return an empty Error, which means success.
Error AgentInferencerService::Start() {
  std::unique_lock lock(mutex_);
  if (isRunning_) return {};
  log::logLine("Starting Agent Inferencer Service...");
  isRunning_ = true;
  log::logLine("Agent Inferencer Service started");
  return {};
}

Error AgentInferencerService::Stop() {
  std::unique_lock lock(mutex_);
  if (!isRunning_) return {};
  log::logLine("Stopping Agent Inferencer Service...");
  isRunning_ = false;
  log::logLine("Agent Inferencer Service stopped");
  return {};
}

// The shared lock lets many operations test the flag at once; only Start and Stop shut them out.
bool AgentInferencerService::IsRunning() {
  std::shared_lock lock(mutex_);
  return isRunning_;
}

// Turns the flag into an Error that converts to true when it holds a failure, hence the early
// return at the top of the operations. It locks mutex_ through IsRunning, so it must not be called
// with mutex_ held: std::shared_mutex is not recursive.
Error AgentInferencerService::requireRunning() {
  if (!IsRunning()) return Error("service not running");
  return {};
}

// ---- forwarding ----

Error AgentInferencerService::ActivateAgent(const Context& ctx, const std::string& agentId, const std::string& version,
                                            const std::string& sessionId, const std::optional<AnyMap>& config) {
  if (auto err = requireRunning()) return err;
  return inferencer_->ActivateAgent(ctx, agentId, version, sessionId, config);
}

// The gate applies to releasing as well: a session still active at Stop can be given up through
// this method only after the next Start.
Error AgentInferencerService::DeactivateAgent(const Context& ctx, const std::string& sessionId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->DeactivateAgent(ctx, sessionId);
}

Result<InferenceResponse> AgentInferencerService::ProcessInference(
    const Context& ctx, const std::string& sessionId, const std::string& input,
    const std::optional<std::vector<ConversationMessage>>& history, const AnyMap& parameters) {
  if (auto err = requireRunning()) return err;
  // The session id goes both into the request and into the call, with the same value. An absent
  // history stays absent instead of becoming an empty list, a difference that BaseAgentPlugin acts
  // on when it decides whether to add a system prompt.
  InferenceRequest request;
  request.Input = input;
  request.History = history;
  request.SessionID = sessionId;
  request.Parameters = parameters;
  return inferencer_->ProcessInference(ctx, sessionId, std::move(request));
}

Result<std::vector<std::string>> AgentInferencerService::ListAvailableAgents(const Context& ctx) {
  if (auto err = requireRunning()) return err;
  return inferencer_->ListAvailableAgents(ctx);
}

// The result has two layers: an error when the service is stopped or the inferencer fails, and
// otherwise an optional that may still be empty.
Result<std::optional<AgentCapabilities>> AgentInferencerService::GetAgentCapabilities(const Context& ctx,
                                                                                      const std::string& sessionId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->GetAgentCapabilities(ctx, sessionId);
}

Result<std::optional<AgentSchema>> AgentInferencerService::GetAgentSchema(const Context& ctx,
                                                                          const std::string& sessionId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->GetAgentSchema(ctx, sessionId);
}

Result<Json> AgentInferencerService::GetAgentMemory(const Context& ctx, const std::string& sessionId,
                                                    const std::string& key) {
  if (auto err = requireRunning()) return err;
  return inferencer_->GetAgentMemory(ctx, sessionId, key);
}

Error AgentInferencerService::SetAgentMemory(const Context& ctx, const std::string& sessionId, const std::string& key,
                                             const Json& value) {
  if (auto err = requireRunning()) return err;
  return inferencer_->SetAgentMemory(ctx, sessionId, key, value);
}

Result<AnyMap> AgentInferencerService::GetTEEInfo(const Context& ctx, const std::string& sessionId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->GetTEEInfo(ctx, sessionId);
}

Result<std::string> AgentInferencerService::CreateTerminal(const Context& ctx, const std::string& sessionId, int rows,
                                                           int cols) {
  if (auto err = requireRunning()) return err;
  return inferencer_->CreateTerminal(ctx, sessionId, rows, cols);
}

Error AgentInferencerService::ResizeTerminal(const Context& ctx, const std::string& sessionId,
                                             const std::string& terminalId, int rows, int cols) {
  if (auto err = requireRunning()) return err;
  return inferencer_->ResizeTerminal(ctx, sessionId, terminalId, rows, cols);
}

Error AgentInferencerService::WriteToTerminal(const Context& ctx, const std::string& sessionId,
                                              const std::string& terminalId, const std::string& data) {
  if (auto err = requireRunning()) return err;
  return inferencer_->WriteToTerminal(ctx, sessionId, terminalId, data);
}

Result<std::string> AgentInferencerService::ReadFromTerminal(const Context& ctx, const std::string& sessionId,
                                                             const std::string& terminalId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->ReadFromTerminal(ctx, sessionId, terminalId);
}

Error AgentInferencerService::CloseTerminal(const Context& ctx, const std::string& sessionId,
                                            const std::string& terminalId) {
  if (auto err = requireRunning()) return err;
  return inferencer_->CloseTerminal(ctx, sessionId, terminalId);
}

// ---- one-off generation ----

Result<std::string> AgentInferencerService::generateOnce(const Context& ctx, const std::string& sessionId,
                                                         const std::string& agentId, const std::string& version,
                                                         const std::optional<AnyMap>& config,
                                                         const std::string& prompt, const char* activationFailure) {
  // Calls inferencer_ directly instead of the gated methods, so a Stop during the run cannot
  // refuse the deactivation below. A failed activation returns here, with no deactivation.
  if (auto err = inferencer_->ActivateAgent(ctx, agentId, version, sessionId, config)) {
    return Error(std::string(activationFailure) + err.message(), err);
  }
  InferenceRequest request;
  request.Input = prompt;
  request.SessionID = sessionId;
  if (config) request.Parameters = *config;
  auto response = inferencer_->ProcessInference(ctx, sessionId, std::move(request));
  // Whatever the answer, the session goes (its agent stops when no other session holds it).
  (void)inferencer_->DeactivateAgent(ctx, sessionId);
  // Checked only after the session has been released, so a failed inference gives it up too. The
  // cause is kept inside the new error.
  if (!response.ok()) return Error("failed to process inference: " + response.error().message(), response.error());
  return response->Output;
}

Result<std::string> AgentInferencerService::GenerateText(const std::string& prompt) {
  if (auto err = requireRunning()) return err;
  const std::string sessionId = "generate-text-" + std::to_string(id::uniqueNanos());
  return generateOnce(Context::background(), sessionId, "default", "latest", std::nullopt, prompt,
                      "failed to activate default agent: ");
}

Result<std::string> AgentInferencerService::Generate(const Context& ctx, const std::string& prompt,
                                                     const std::vector<Json>& options) {
  if (auto err = requireRunning()) return err;
  const std::string sessionId = "generate-" + std::to_string(id::uniqueNanos());
  std::string agentId, version;
  AnyMap parameters;
  // For example, the options "", "coder", {"temperature": 0.2}, "v2", "x", {"temperature": 0.7}
  // give agent "coder", version "v2" and temperature 0.7; the empty string takes no slot and "x"
  // finds both taken.
  for (const auto& option : options) {
    if (option.is_string()) {
      const auto& s = option.get_ref<const std::string&>();
      if (s.empty()) continue;
      if (agentId.empty()) {
        agentId = s;
      } else if (version.empty()) {
        version = s;
      }
    } else if (option.is_object()) {
      for (const auto& [key, value] : option.items()) parameters[key] = value;
    }
  }
  // Defaults come after the loop because the loop reads an empty agentId or version as not yet
  // chosen.
  if (agentId.empty()) agentId = "default";
  if (version.empty()) version = "latest";
  return generateOnce(ctx, sessionId, agentId, version, parameters, prompt, "failed to activate agent: ");
}

}  // namespace orvane::zelvix
