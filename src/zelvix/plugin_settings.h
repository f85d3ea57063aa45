// What an agent plug-in made by the agent builder consists of, in plain values: its settings
// as the rendered sources spell them out, and its own steps around the reference base's
// operations. The SDK's library turns them into the plug-in's agent object (the reference
// base with the agent's prompts, resources, tools and environment), so the rendered sources
// need nothing but this header, which the SDK also ships precompiled ("plugin_settings.h.gch"
// beside it, made with the flags of a plug-in build; a compiler that cannot use it reads this
// header instead).
//
// Part of the agent SDK. (An include guard rather than "#pragma once", which the precompiling
// run would warn about.)
#ifndef ORVANE_ZELVIX_PLUGIN_SETTINGS_H
#define ORVANE_ZELVIX_PLUGIN_SETTINGS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "zelvix/plugin_record.h"

namespace orvane::zelvix::plugin_parts {

// The agent's profile, as its TEE information and its resources show it.
struct AgentProfile {
  std::string agentId;
  std::string name;
  std::string description;
  std::string version;
  std::string agentType;
  std::string model;
  std::string buildTarget;
  bool useSearch = false;
  bool useCodeExecution = false;
  bool useVertexSearch = false;
  std::string vertexDatastoreId;
  int64_t maxIterations = 0;
  std::string factsUrl;
  std::string privateFactsUrl;
  std::string adaptiveRouterUrl;
  int64_t cacheTtl = 0;
  std::string signature;
};

// The settings the base chooses the agent's execution environment from.
struct TeeSettings {
  std::string isolationLevel;
  int64_t memoryLimitMB = 0;
  int64_t cpuCores = 0;
  std::string workingDir;
  int64_t timeoutSec = 0;
  bool networkAccess = false;
  bool fileSystemAccess = false;
};

// The agent's model settings, handed to the inference script with every request.
struct ModelSettings {
  std::string model;
  bool useSearch = false;
  bool useCodeExecution = false;
  bool useVertexSearch = false;
  std::string vertexDatastoreId;
  int64_t maxIterations = 0;
  std::string adaptiveRouterUrl;
};

// A custom tool: its arguments are posted as JSON to its endpoint.
struct CustomTool {
  std::string name;
  std::string description;
  std::string endpoint;
};

struct AgentSettings {
  AgentProfile profile;
  std::string instruction;  // the "system" prompt, when not empty
  TeeSettings tee;
  ModelSettings model;
  std::vector<CustomTool> tools;
  std::vector<std::string> subAgents;
  // The files the agent carries, as resources after its profile: (name, content).
  std::vector<std::pair<std::string, std::string>> files;
  // The "deterministic_embedding" tool's embedding.
  std::vector<double> (*embed)(std::string_view text) = nullptr;
};

// The agent's own steps. The agent object calls them around the base's operations:
// `Initialize` first (an error ends the initialisation with it), `ProcessInference` and
// `CallTool` after each inference and tool call with whether it succeeded, `Terminate`
// after the base has stopped (its error is the stop's).
class AgentSteps {
 public:
  virtual ~AgentSteps() = default;
  virtual Error Initialize() = 0;
  virtual void ProcessInference(bool ok) = 0;
  virtual void CallTool(const std::string& toolName, bool ok) = 0;
  virtual Error Terminate() = 0;
};

// The plug-in's agent object, made once by ORVANE_AGENT_PLUGIN and kept for the life of
// the process.
AgentPluginInterface* newAgent(AgentSettings settings, std::unique_ptr<AgentSteps> steps);

// Counts of the agent's inferences and tool calls, each with its failures, since the last
// reset. One set per plug-in (the SDK's symbols are the plug-in's own).
void recordEvent(const std::string& kind, bool ok);
void resetEvents();

}  // namespace orvane::zelvix::plugin_parts

#endif  // ORVANE_ZELVIX_PLUGIN_SETTINGS_H
