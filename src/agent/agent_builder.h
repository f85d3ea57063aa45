// The agent builder: turns an agent configuration into a loadable agent plug-in (a shared
// object, or a WebAssembly module for the "wasm" target) and records the configuration in
// the agent registry.
//
// A build validates the configuration and the template files, renders the templates into a
// fresh temporary folder, compiles it into the plug-ins folder and, only after a successful
// compile, stores the configuration with the plug-in's path in the registry. Every build
// keeps a progress record in memory (the status table), printed to standard output as it
// moves.
//
// The class is implemented in three files: agent_builder.cpp (construction, configuration
// checks, look-ups, the status table, build and rebuild), agent_templates.cpp (template
// discovery, validation, the data map and rendering) and agent_compile.cpp (the compiler
// run, the output checks and the metadata file).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_registry.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/text/json.h"

namespace orvane::agent {

// One custom tool of an agent.
struct Tool {
  std::string Name;                     // "name"
  std::string Description;              // "description"
  std::string Endpoint;                 // "endpoint"
  std::optional<AnyMap> Parameters;     // "parameters"; absent writes null
};

// The configuration of one agent.
struct AgentConfig {
  std::string AgentID;                  // "agent_id", omitted when empty
  std::string AgentType;                // "agent_type"
  std::string Name;                     // "name"
  std::string Model;                    // "model", omitted when empty
  std::string Instruction;              // "instruction", omitted when empty
  std::string Description;              // "description", omitted when empty
  bool UseSearch = false;               // "use_search", omitted when false
  bool UseCodeExecution = false;        // "use_code_execution", omitted when false
  bool UseVertexSearch = false;         // "use_vertex_search", omitted when false
  std::string VertexDatastoreID;        // "vertex_datastore_id", omitted when empty
  std::vector<Tool> CustomTools;        // "custom_tools", omitted when empty
  std::vector<std::string> SubAgents;   // "sub_agents", omitted when empty
  int64_t MaxIterations = 0;            // "max_iterations", omitted when 0
  std::string BuildTarget;              // "build_target": "wasm", else a shared object
  AnyMap ExtraParams;                   // "extra_params", omitted when empty
};

// The progress record of one build.
struct BuildStatus {
  std::string AgentID;                  // "agent_id"
  std::string Status;                   // "pending", "building", "completed", "failed"
  int64_t Progress = 0;                 // "progress", 0 to 100
  std::string Message;                  // "message"
  std::string ErrorText;                // "error", omitted when empty
  Time StartedAt;                       // "started_at"
  Time CompletedAt;                     // "completed_at", the zero time until the end
  std::vector<std::string> LogOutput;   // "log_output"
};

// One problem found in a configuration or a template.
struct TemplateValidationError {
  std::string TemplateName;             // "template_name"
  std::string Error;                    // "error"
  int64_t Line = 0;                     // "line", omitted when 0
  int64_t Column = 0;                   // "column", omitted when 0
};

// The API keys that a build's extra parameters may carry for rendering; they never enter
// the registry record.
extern const std::vector<std::string> kRenderOnlyExtraParams;

class AgentBuilder {
 public:
  // Opens the registry on `registryFolder` ("failed to create agent registry: ..."), applies
  // the defaults ("agent/templates", "plugins") and creates the output folder with its
  // parents ("failed to create output directory: ...").
  static Result<std::shared_ptr<AgentBuilder>> create(const std::string& registryFolder,
                                                      std::string templatesPath, std::string outputPath);

  // --- agent_builder.cpp ---
  // Runs one build from end to end on the caller's thread; returns the agent id. A build is
  // the builder's work, not its caller's: it runs to its end even when the caller (a request
  // whose client went away) is gone, and only the builder's `Close` ends it early.
  Result<std::string> BuildAgent(AgentConfig config);
  Error RebuildAgent(const std::string& agentId);
  // The stored configuration ("failed to get agent: ..."), the build target included (the
  // record's "build_target"); every member of the record that no field of the configuration
  // gives is one of its extra parameters.
  Result<AgentConfig> GetAgent(const std::string& agentId);
  Result<std::string> GetPluginPath(const std::string& agentId);
  // A copy of the agent's latest status ("build status not found for agent <id>").
  Result<BuildStatus> GetBuildStatus(const std::string& agentId) const;
  std::vector<TemplateValidationError> ValidateAgentConfig(const AgentConfig& config) const;
  Error DeleteAgent(const std::string& agentId) { return registry_->DeleteAgent(agentId); }
  Result<std::vector<std::string>> ListAgents() { return registry_->ListAgents(); }
  std::shared_ptr<AgentRegistry> GetRegistry() const { return registry_; }
  // Ends the builds under way (their compilers are killed, they fail) and waits until each
  // has returned; builds asked for afterwards fail at their compile step. Idempotent.
  Error Close();

  // The record a build or rebuild stores for the configuration and its plug-in: the
  // configuration's fields, "build_target", "plugin_path", then the extra parameters except
  // the API keys and except "agent_id", "plugin_path" and "build_target", which stay the
  // build's own.
  static AnyMap registryRecord(const AgentConfig& config, const std::string& pluginPath);

  // Status table steps: both do nothing for an id without a record.
  void updateBuildStatus(const std::string& agentId, const std::string& status,
                         const std::string& message, int64_t progress);
  void addBuildLog(const std::string& agentId, const std::string& line);

  // --- agent_templates.cpp ---
  // Base names of the "*.template" files of the templates folder, sorted.
  Result<std::vector<std::string>> DiscoverTemplates() const;
  Error ValidateTemplate(const std::string& templatePath) const;
  Error validateAllTemplates() const;
  // The data map the templates are rendered with (always the same keys).
  json::Json createTemplateData(const AgentConfig& config) const;
  // Renders into a fresh temporary folder (removed on every way out) and compiles it.
  Result<std::string> buildPluginFromTemplates(const AgentConfig& config,
                                               const Context& ctx = Context::background());
  Error processTemplateFiles(const json::Json& data, const std::string& outputDir) const;
  Error processTemplateFile(const std::string& templatePath, const json::Json& data,
                            const std::string& outputDir) const;

  // --- agent_compile.cpp ---
  // Compiles a folder of rendered sources into the plug-ins folder; returns the plug-in path.
  // Builds of the same agent id are serialised.
  Result<std::string> compilePluginWithConfig(const std::string& sourceDir, const AgentConfig& config,
                                              const Context& ctx = Context::background());
  Result<std::string> compilePlugin(const std::string& agentId, const std::string& sourceDir);
  Error validateCompiledPlugin(const std::string& pluginPath) const;
  Error createPluginMetadata(const AgentConfig& config, const std::string& pluginPath) const;
  Result<AnyMap> GetPluginMetadata(const std::string& agentId);

  const std::string& templatesPath() const { return templatesPath_; }
  const std::string& outputPath() const { return outputPath_; }

  struct Key {};
  AgentBuilder(Key, std::shared_ptr<AgentRegistry> registry, std::string templatesPath, std::string outputPath)
      : registry_(std::move(registry)), templatesPath_(std::move(templatesPath)), outputPath_(std::move(outputPath)) {}

 private:
  std::shared_ptr<AgentRegistry> registry_;
  const std::string templatesPath_;
  const std::string outputPath_;

  mutable std::mutex statusMu_;
  std::map<std::string, BuildStatus> buildStatuses_;

  // One lock per agent id, held while that agent's plug-in is compiled and moved into place.
  std::mutex buildLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> buildLocks_;

  // The builder's own life: the context its builds compile under, and the builds under way
  // (counted while they run, so that `Close` can wait for them).
  struct BuildScope;
  const std::pair<Context, Context::CancelFunc> life_ = Context::withCancel(Context::background());
  std::mutex runningMu_;
  std::condition_variable runningDone_;
  int running_ = 0;
};

// The temporary folders of builds: "agent_build_<agent id>XXXXXX" in $TMPDIR (else /tmp),
// each holding the file ".orvane-build" that names the plug-ins folder it builds for.
inline constexpr const char* kBuildFolderPrefix = "agent_build_";
inline constexpr const char* kBuildFolderMark = ".orvane-build";

// Removes what killed builds for `pluginsDir` left: the compilers' temporary outputs in the
// folder (".agent_<id>_<version>.so.tmp.*", ".agent_<id>_<version>.wasm.tmp.*") and the
// temporary build folders of this user whose mark names the folder. Only for a caller that
// alone builds into the folder (start-up, holding the data-folder lock). Returns the paths
// removed.
std::vector<std::string> RemoveLeftOverBuildOutputs(const std::string& pluginsDir);

Result<std::shared_ptr<AgentBuilder>> NewAgentBuilder(const std::string& registryFolder,
                                                      const std::string& templatesPath,
                                                      const std::string& outputPath);

// The folder the template files are copied from at start: "agent/templates" of the working
// folder when there is one, else "agent/templates" beside the program (where the build and
// the installation lay them), else the first (whose absence the copy reports).
std::string shippedTemplatesDir();

// A list of configuration problems as messages print it: "[{config agent type is required 0 0}]"
// (each problem as "{<template> <error> <line> <column>}", separated by one blank).
std::string formatValidationErrors(const std::vector<TemplateValidationError>& errors);

// JSON forms (declaration order, omitted members as noted above).
json::OrderedJson toJson(const Tool& tool);
json::OrderedJson toJson(const AgentConfig& config);
json::OrderedJson toJson(const BuildStatus& status);
json::OrderedJson toJson(const TemplateValidationError& error);

}  // namespace orvane::agent
