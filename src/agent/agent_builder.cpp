// The agent builder's construction, configuration checks, look-ups, status table, build and
// rebuild. Template handling lives in agent_templates.cpp, the compiler run in
// agent_compile.cpp.
#include "agent/agent_builder.h"

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/os/fs.h"
#include "platform/text/json_number.h"
#include "platform/text/text.h"

namespace orvane::agent {

// Turns an agent configuration into a plug-in and a registry record, and reads such records back
// for look-ups and rebuilds. BuildAgent checks the configuration, then the templates, builds the
// plug-in and registers it, noting each stage in a status table guarded by statusMu_.
// registryRecord and GetAgent are two halves of one mapping: a field added to one must be added to
// the other and to kRecordFields. Builds and rebuilds hold a BuildScope, whose count under
// runningMu_ lets Close wait for them. The toJson functions give the outward form, which differs
// from the stored record.
const std::vector<std::string> kRenderOnlyExtraParams = {
    "api_keys", "openai_api_key", "claude_api_key", "gemini_api_key", "deepseek_api_key", "cerebras_api_key",
};

namespace {

const std::vector<std::string> kSupportedModels = {
    "llama-4-scout-17b-16e-instruct", "gpt-4", "claude-3-sonnet", "gemini-1.5-flash-latest",
    "deepseek-chat", "gemini-1.5-pro-latest",
};

// Provider keys serve the rendering alone: the listed names, and any other "*_api_key".
bool isRenderOnly(const std::string& key) {
  // Of the listed names only "api_keys" needs this loop, since its final "s" escapes the suffix
  // test below; the others would match either way.
  for (const auto& name : kRenderOnlyExtraParams) {
    if (key == name) return true;
  }
  return text::endsWith(key, "_api_key");
}

// Compares against ASCII ranges, so the result does not depend on the locale and each byte of a
// non-ASCII UTF-8 letter is refused.
bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A missing member and one of another type both give the empty string, so callers cannot tell them
// from a stored empty string.
std::string stringAt(const AnyMap& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

std::string stringAt(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The members a registry record gives from the configuration's own fields; every other
// member is one of the build's extra parameters.
const std::vector<std::string> kRecordFields = {
    "agent_id", "agent_type", "name", "model", "instruction", "description", "use_search",
    "use_code_execution", "use_vertex_search", "vertex_datastore_id", "custom_tools", "sub_agents",
    "max_iterations", "plugin_path", "build_target",
};

bool isRecordField(const std::string& key) {
  for (const auto& name : kRecordFields) {
    if (key == name) return true;
  }
  return false;
}

// Only a JSON true counts: a missing member, the number 1 or the string "true" all read as false.
bool boolAt(const AnyMap& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->second.is_boolean() && it->second.get<bool>();
}

Json toolRecord(const Tool& tool) {
  // Unset parameters are stored as null. GetAgent takes only an object for this member, so null
  // comes back as unset and not as an empty map.
  Json parameters = tool.Parameters ? Json(*tool.Parameters) : Json(nullptr);
  return Json{{"name", tool.Name},
              {"description", tool.Description},
              {"endpoint", tool.Endpoint},
              {"parameters", std::move(parameters)}};
}

}  // namespace

// Joins the errors with single spaces inside brackets: one missing name gives "[{config agent name
// is required 0 0}]", and no errors give "[]".
std::string formatValidationErrors(const std::vector<TemplateValidationError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    const auto& e = errors[i];
    if (i > 0) out += " ";
    out += "{" + e.TemplateName + " " + e.Error + " " + std::to_string(e.Line) + " " + std::to_string(e.Column) + "}";
  }
  return out + "]";
}

// The registry is opened before the output folder is made, so a registry failure leaves no new
// folder behind. Empty template and output paths get relative defaults, which resolve against the
// working directory; the registry folder is passed on as given.
Result<std::shared_ptr<AgentBuilder>> AgentBuilder::create(const std::string& registryFolder,
                                                           std::string templatesPath, std::string outputPath) {
  auto registry = NewAgentRegistry(registryFolder);
  if (!registry.ok()) return Error::wrap("failed to create agent registry", registry.error());
  if (templatesPath.empty()) templatesPath = "agent/templates";
  if (outputPath.empty()) outputPath = "plugins";
  if (auto err = fs::makeDirs(outputPath, 0755)) return Error::wrap("failed to create output directory", err);
  return std::make_shared<AgentBuilder>(Key{}, std::move(*registry), std::move(templatesPath), std::move(outputPath));
}

Result<std::shared_ptr<AgentBuilder>> NewAgentBuilder(const std::string& registryFolder,
                                                      const std::string& templatesPath,
                                                      const std::string& outputPath) {
  return AgentBuilder::create(registryFolder, templatesPath, outputPath);
}

// Gathers all problems instead of stopping at the first, so one call can report a bad name, model
// and tool together. An empty result means the configuration passed.
std::vector<TemplateValidationError> AgentBuilder::ValidateAgentConfig(const AgentConfig& config) const {
  std::vector<TemplateValidationError> errors;
  auto add = [&errors](std::string message) { errors.push_back({"config", std::move(message), 0, 0}); };
  if (config.Name.empty()) add("agent name is required");
  if (config.AgentType.empty()) add("agent type is required");
  for (char c : config.Name) {
    if (!isNameCharacter(c)) {
      add("agent name must contain only alphanumeric characters and underscores");
      // One message covers the whole name: "my-agent-1" has two bad characters but adds one error.
      // An empty name never enters the loop and gets only the "required" message.
      break;
    }
  }
  // An empty model is accepted; a given one must equal a listed name exactly, including case.
  if (!config.Model.empty()) {
    bool supported = false;
    for (const auto& m : kSupportedModels) supported = supported || m == config.Model;
    if (!supported) add("unsupported model: " + config.Model);
  }
  // Tools are numbered from zero in the messages, and one lacking both name and endpoint adds two
  // errors.
  for (size_t i = 0; i < config.CustomTools.size(); ++i) {
    const auto& tool = config.CustomTools[i];
    if (tool.Name.empty()) add("custom tool " + std::to_string(i) + ": name is required");
    if (tool.Endpoint.empty()) add("custom tool " + std::to_string(i) + ": endpoint is required");
  }
  return errors;
}

// Flattens the configuration into the map the registry stores, with extra parameters beside the
// ordinary fields rather than nested. GetAgent relies on this layout to separate them again.
AnyMap AgentBuilder::registryRecord(const AgentConfig& config, const std::string& pluginPath) {
  AnyMap record;
  record["agent_id"] = config.AgentID;
  record["agent_type"] = config.AgentType;
  record["name"] = config.Name;
  record["model"] = config.Model;
  record["instruction"] = config.Instruction;
  record["description"] = config.Description;
  record["use_search"] = config.UseSearch;
  record["use_code_execution"] = config.UseCodeExecution;
  record["use_vertex_search"] = config.UseVertexSearch;
  record["vertex_datastore_id"] = config.VertexDatastoreID;
  // An empty list is stored as null, here and for sub_agents; GetAgent accepts only arrays and so
  // returns an empty list for either.
  Json tools(nullptr);
  if (!config.CustomTools.empty()) {
    tools = Json::array();
    for (const auto& tool : config.CustomTools) tools.push_back(toolRecord(tool));
  }
  record["custom_tools"] = std::move(tools);
  record["sub_agents"] = config.SubAgents.empty() ? Json(nullptr) : Json(config.SubAgents);
  record["max_iterations"] = config.MaxIterations;
  record["plugin_path"] = pluginPath;
  // Kept so that a rebuild makes the same kind of plug-in again.
  record["build_target"] = config.BuildTarget;
  // The extra parameters come last and replace fields of the same name, except the three
  // that say which plug-in this record is: its id, its file and its kind.
  for (const auto& [key, value] : config.ExtraParams) {
    // Keeps provider keys out of the stored record: extra parameters "version" and
    // "openai_api_key" leave only "version". The three identity names are skipped because the loop
    // runs after they are set and would otherwise overwrite them.
    if (isRenderOnly(key) || key == "agent_id" || key == "plugin_path" || key == "build_target") continue;
    record[key] = value;
  }
  return record;
}

// Reads the record leniently: a member that is missing or of the wrong type leaves its field
// empty, false or at its default, without an error. Only a failed registry look-up fails the call.
Result<AgentConfig> AgentBuilder::GetAgent(const std::string& agentId) {
  auto record = registry_->GetAgent(agentId);
  if (!record.ok()) return Error::wrap("failed to get agent", record.error());
  const AnyMap& r = *record;
  AgentConfig config;
  config.AgentID = stringAt(r, "agent_id");
  config.AgentType = stringAt(r, "agent_type");
  config.Name = stringAt(r, "name");
  config.Model = stringAt(r, "model");
  config.Instruction = stringAt(r, "instruction");
  config.Description = stringAt(r, "description");
  config.VertexDatastoreID = stringAt(r, "vertex_datastore_id");
  config.UseSearch = boolAt(r, "use_search");
  config.UseCodeExecution = boolAt(r, "use_code_execution");
  config.UseVertexSearch = boolAt(r, "use_vertex_search");
  config.BuildTarget = stringAt(r, "build_target");
  // Any JSON number is accepted, not integers alone, so a value stored in floating-point form is
  // still read.
  if (auto it = r.find("max_iterations"); it != r.end() && it->second.is_number()) {
    config.MaxIterations = json::truncatedInt(it->second);
  }
  if (auto it = r.find("sub_agents"); it != r.end() && it->second.is_array()) {
    for (const auto& v : it->second) {
      // Elements of another type are dropped and the rest keep their order: ["a", 3, "b"] gives
      // "a" and "b".
      if (v.is_string()) config.SubAgents.push_back(v.get<std::string>());
    }
  }
  if (auto it = r.find("custom_tools"); it != r.end() && it->second.is_array()) {
    for (const auto& v : it->second) {
      if (!v.is_object()) continue;
      Tool tool;
      tool.Name = stringAt(v, "name");
      tool.Description = stringAt(v, "description");
      tool.Endpoint = stringAt(v, "endpoint");
      if (auto p = v.find("parameters"); p != v.end() && p->is_object()) tool.Parameters = p->get<AnyMap>();
      config.CustomTools.push_back(std::move(tool));
    }
  }
  // The build's extra parameters ("tee", "version", ...) come back as they were stored, so
  // that a rebuild makes the same plug-in as the build it repeats.
  for (const auto& [key, value] : r) {
    // Known fields must stay out of ExtraParams, because registryRecord applies the extra
    // parameters last and these copies would overwrite the typed fields when the record is written
    // again.
    if (!isRecordField(key)) config.ExtraParams[key] = value;
  }
  return config;
}

// Fails both when the agent cannot be read and when its record has no string path. The file itself
// is not looked for.
Result<std::string> AgentBuilder::GetPluginPath(const std::string& agentId) {
  auto record = registry_->GetAgent(agentId);
  if (!record.ok()) return Error::wrap("failed to get agent", record.error());
  auto it = record->find("plugin_path");
  if (it == record->end() || !it->second.is_string()) return Error("plugin path not found for agent " + agentId);
  return it->second.get<std::string>();
}

// Returns a copy taken under the lock, so the caller holds a consistent snapshot that later
// updates do not change.
Result<BuildStatus> AgentBuilder::GetBuildStatus(const std::string& agentId) const {
  std::lock_guard<std::mutex> lock(statusMu_);
  auto it = buildStatuses_.find(agentId);
  if (it == buildStatuses_.end()) return Error("build status not found for agent " + agentId);
  return it->second;
}

// Changes an existing row only. An unknown id is ignored without an error, which is why BuildAgent
// must insert its row before the first call. Callers must not hold statusMu_, as it is taken here.
void AgentBuilder::updateBuildStatus(const std::string& agentId, const std::string& status,
                                     const std::string& message, int64_t progress) {
  std::lock_guard<std::mutex> lock(statusMu_);
  auto it = buildStatuses_.find(agentId);
  if (it == buildStatuses_.end()) return;
  BuildStatus& s = it->second;
  s.Status = status;
  s.Message = message;
  s.Progress = progress;
  // Only the two final states stamp the end time; intermediate stages leave it as it was.
  if (status == "completed" || status == "failed") s.CompletedAt = Time::now();
  log::outf("Agent {} build status: {} ({}%) - {}", agentId, status, progress, message);
}

void AgentBuilder::addBuildLog(const std::string& agentId, const std::string& line) {
  std::lock_guard<std::mutex> lock(statusMu_);
  auto it = buildStatuses_.find(agentId);
  if (it == buildStatuses_.end()) return;
  // Lines accumulate in call order until a new build under the same id replaces the row.
  it->second.LogOutput.push_back(line);
  log::outf("Agent {} build log: {}", agentId, line);
}

// Counts one build as under way for as long as it lives.
struct AgentBuilder::BuildScope {
  // Counts the build before any of its work starts, so a Close that takes the lock afterwards
  // waits for it.
  explicit BuildScope(AgentBuilder& b) : builder(b) {
    std::lock_guard<std::mutex> lock(builder.runningMu_);
    ++builder.running_;
  }
  ~BuildScope() {
    std::lock_guard<std::mutex> lock(builder.runningMu_);
    // Notifying with the lock still held keeps Close from returning, and the builder from going
    // away behind it, before notify_all has finished.
    if (--builder.running_ == 0) builder.runningDone_.notify_all();
  }
  // A copy would lower the count a second time without having raised it, so copying is ruled out.
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;
  const Context& context() const { return builder.life_.first; }
  AgentBuilder& builder;
};

// Signals through life_ first, then blocks until no BuildScope is left. It must not be called from
// inside a build: that build's own scope would keep the count above zero and the wait would never
// end.
Error AgentBuilder::Close() {
  life_.second();
  std::unique_lock<std::mutex> lock(runningMu_);
  // The wait gives up the lock while sleeping, which lets ending scopes lower the count. The
  // predicate covers spurious wake-ups and the case where nothing is running.
  runningDone_.wait(lock, [this] { return running_ == 0; });
  return {};
}

// Takes the configuration by value because it may fill in the id. Progress moves through 10, 20,
// 30, 80 and 100; a failing stage sets it back to 0, marks the row "failed" and returns an error.
// On success the result is the agent's id, which a caller who gave none needs for later look-ups.
Result<std::string> AgentBuilder::BuildAgent(AgentConfig config) {
  // Declared first so that it is destroyed last, on every return path, after all the work that
  // uses the context.
  const BuildScope scope(*this);
  const Context& ctx = scope.context();
  if (config.AgentID.empty()) config.AgentID = id::newUUID();
  const std::string agentId = config.AgentID;
  {
    BuildStatus status;
    status.AgentID = agentId;
    status.Status = "pending";
    status.Progress = 0;
    status.Message = "Initializing build process";
    status.StartedAt = Time::now();
    // The lock ends with this block, before updateBuildStatus takes the same mutex again.
    std::lock_guard<std::mutex> lock(statusMu_);
    // Replaces any row from an earlier build of this id, so its log lines and end time do not
    // carry over.
    buildStatuses_[agentId] = std::move(status);
  }

  updateBuildStatus(agentId, "building", "Validating configuration", 10);
  if (auto problems = ValidateAgentConfig(config); !problems.empty()) {
    // The status row gets just the number of problems; the returned error carries their full text.
    updateBuildStatus(agentId, "failed",
                      "Configuration validation failed: " + std::to_string(problems.size()) + " errors", 0);
    return Error("configuration validation failed: " + formatValidationErrors(problems));
  }

  updateBuildStatus(agentId, "building", "Validating templates", 20);
  if (auto err = validateAllTemplates()) {
    updateBuildStatus(agentId, "failed", "Template validation failed", 0);
    return Error::wrap("template validation failed", err);
  }

  updateBuildStatus(agentId, "building", "Building plugin from templates", 30);
  auto pluginPath = buildPluginFromTemplates(config, ctx);
  if (!pluginPath.ok()) {
    updateBuildStatus(agentId, "failed", "Plugin build failed", 0);
    return Error::wrap("failed to build plugin", pluginPath.error());
  }

  updateBuildStatus(agentId, "building", "Registering agent configuration", 80);
  // Registration has to follow the build because the record stores the path the build returned. A
  // build that fails earlier does not reach the registry here.
  if (auto err = registry_->RegisterAgent(agentId, registryRecord(config, *pluginPath))) {
    updateBuildStatus(agentId, "failed", "Failed to register agent", 0);
    return Error::wrap("failed to register agent", err);
  }

  // Set after registration, so "completed" means the record has been accepted by the registry.
  updateBuildStatus(agentId, "completed", "Agent build completed successfully", 100);
  addBuildLog(agentId, "Agent " + config.Name + " built successfully at " + *pluginPath);
  return agentId;
}

// Repeats the build from the stored record. Unlike BuildAgent it adds no status row and skips the
// configuration and template checks made there, so the returned error is what reports a failure.
// If the build fails, this method leaves the registry record as it was.
Error AgentBuilder::RebuildAgent(const std::string& agentId) {
  const BuildScope scope(*this);
  const Context& ctx = scope.context();
  auto config = GetAgent(agentId);
  if (!config.ok()) return Error::wrap("failed to get agent configuration", config.error());
  // The plug-in rebuilt is the one of the id the record is stored by.
  config->AgentID = agentId;
  auto pluginPath = buildPluginFromTemplates(*config, ctx);
  if (!pluginPath.ok()) return Error::wrap("failed to rebuild plugin", pluginPath.error());
  // Writes a fresh record with the path just returned; the old path is not carried along, since
  // GetAgent leaves "plugin_path" out of the configuration.
  if (auto err = registry_->RegisterAgent(agentId, registryRecord(*config, *pluginPath))) {
    return Error::wrap("failed to update agent registry", err);
  }
  return {};
}

json::OrderedJson toJson(const Tool& tool) {
  json::OrderedJson o = json::OrderedJson::object();
  o["name"] = tool.Name;
  o["description"] = tool.Description;
  o["endpoint"] = tool.Endpoint;
  o["parameters"] = tool.Parameters ? json::OrderedJson(Json(*tool.Parameters)) : json::OrderedJson(nullptr);
  return o;
}

// Type and name are always written, even when empty; other fields appear only when they differ
// from empty, false or zero. A reader must therefore take a missing "use_search" as false.
json::OrderedJson toJson(const AgentConfig& c) {
  json::OrderedJson o = json::OrderedJson::object();
  if (!c.AgentID.empty()) o["agent_id"] = c.AgentID;
  o["agent_type"] = c.AgentType;
  o["name"] = c.Name;
  if (!c.Model.empty()) o["model"] = c.Model;
  if (!c.Instruction.empty()) o["instruction"] = c.Instruction;
  if (!c.Description.empty()) o["description"] = c.Description;
  if (c.UseSearch) o["use_search"] = true;
  if (c.UseCodeExecution) o["use_code_execution"] = true;
  if (c.UseVertexSearch) o["use_vertex_search"] = true;
  if (!c.VertexDatastoreID.empty()) o["vertex_datastore_id"] = c.VertexDatastoreID;
  if (!c.CustomTools.empty()) {
    json::OrderedJson tools = json::OrderedJson::array();
    for (const auto& t : c.CustomTools) tools.push_back(toJson(t));
    o["custom_tools"] = std::move(tools);
  }
  if (!c.SubAgents.empty()) o["sub_agents"] = c.SubAgents;
  // Zero counts as unset and is left out, while any other value, negative ones included, is
  // written.
  if (c.MaxIterations != 0) o["max_iterations"] = c.MaxIterations;
  if (!c.BuildTarget.empty()) o["build_target"] = c.BuildTarget;
  // Extra parameters stay nested under one member here, whereas registryRecord spreads them among
  // the other fields.
  if (!c.ExtraParams.empty()) o["extra_params"] = json::OrderedJson(Json(c.ExtraParams));
  return o;
}

// "completed_at" is written for unfinished builds too, with whatever the field holds before a
// final state sets it, so readers should judge completion by "status". "log_output" is always an
// array, empty when there are no lines.
json::OrderedJson toJson(const BuildStatus& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["agent_id"] = s.AgentID;
  o["status"] = s.Status;
  o["progress"] = s.Progress;
  o["message"] = s.Message;
  if (!s.ErrorText.empty()) o["error"] = s.ErrorText;
  o["started_at"] = formatRFC3339Nano(s.StartedAt);
  o["completed_at"] = formatRFC3339Nano(s.CompletedAt);
  json::OrderedJson log = json::OrderedJson::array();
  for (const auto& line : s.LogOutput) log.push_back(line);
  o["log_output"] = std::move(log);
  return o;
}

json::OrderedJson toJson(const TemplateValidationError& e) {
  json::OrderedJson o = json::OrderedJson::object();
  o["template_name"] = e.TemplateName;
  o["error"] = e.Error;
  // Zero means no position: configuration errors carry 0 for both line and column and so show only
  // the template name and the error.
  if (e.Line != 0) o["line"] = e.Line;
  if (e.Column != 0) o["column"] = e.Column;
  return o;
}

}  // namespace orvane::agent
