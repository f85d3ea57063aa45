// The language-model path of the agent inferencer, for sessions bound to a shared-object
// agent while a language-model service runs: the session's conversation and a system prompt
// that describes the plug-in go to the model (up to `attempts` tries, with pauses of 1, 2, ...
// seconds between them), and the tool calls the model writes into its answer as
// TOOL_CALL[name](key=value, ...) are run through the plug-in, in order. The tool results
// are not sent back to the model.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/interfaces.h"
#include "zelvix/memory.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

struct LLMInferenceSettings {
  std::shared_ptr<InferenceServiceInterface> service;
  std::shared_ptr<ConversationMemory> memory;  // may be absent
  int attempts = 3;
  std::chrono::milliseconds attemptTimeout{30000};
};

// Answers `request` (whose SessionID is set) for the plug-in bound under `agentId`. The
// context bounds every attempt, every pause and every tool call.
Result<InferenceResponse> processWithLLM(const Context& ctx, AgentPluginInterface& plugin, const InferenceRequest& request,
                                         const std::string& agentId, const LLMInferenceSettings& settings);

// The description of the plug-in that opens every prompt.
std::string buildSystemPrompt(const std::optional<AgentSchema>& schema, const std::optional<AgentCapabilities>& caps);
// The system prompt, the conversation (oldest first) and the user's input.
std::string buildFullPrompt(const std::string& systemPrompt, const std::vector<ConversationMessage>& messages,
                            const std::string& input);
// The tool calls written in a model answer, in their order, with the time of parsing.
std::vector<ToolCall> parseToolCalls(const std::string& text);

}  // namespace orvane::zelvix
