/*
 * Turns a table of agent settings into a running plug-in. newAgent copies the settings into
 * storage of their own and wraps them, with the agent's step functions, in a BuiltAgent, which
 * adds prompts, resources, tools and model parameters around the calls of the base plug-in and
 * tells the steps how each inference or tool call ended. definedAgent does the same for a
 * definition linked into the plug-in. The event counts sit in one table behind a mutex, shared by
 * all agents that use this code, and come back through GetTEEInfo.
 */
#include "zelvix/plugin_parts.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "platform/core/context.h"
#include "platform/os/environment.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "zelvix/base_plugin.h"

namespace orvane::zelvix::plugin_parts {

std::vector<std::string> toStrings(List<Text> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (Text t : texts) out.push_back(toString(t));
  return out;
}

// The same object serves as the agent_profile resource at start and as the agent entry of
// GetTEEInfo.
Json profileJson(const AgentProfile& p, List<Text> subAgents) {
  Json profile = Json::object();
  profile["agent_id"] = toString(p.agentId);
  profile["name"] = toString(p.name);
  profile["description"] = toString(p.description);
  profile["version"] = toString(p.version);
  profile["agent_type"] = toString(p.agentType);
  profile["model"] = toString(p.model);
  profile["build_target"] = toString(p.buildTarget);
  profile["use_search"] = p.useSearch;
  profile["use_code_execution"] = p.useCodeExecution;
  profile["use_vertex_search"] = p.useVertexSearch;
  profile["vertex_datastore_id"] = toString(p.vertexDatastoreId);
  profile["max_iterations"] = p.maxIterations;
  profile["facts_url"] = toString(p.factsUrl);
  profile["private_facts_url"] = toString(p.privateFactsUrl);
  profile["adaptive_router_url"] = toString(p.adaptiveRouterUrl);
  profile["cache_ttl"] = p.cacheTtl;
  profile["signature"] = toString(p.signature);
  profile["sub_agents"] = toStrings(subAgents);
  return profile;
}

// The profile comes first, then the files in their given order; startConfiguration appends the
// caller's resources behind them.
Json resourceList(const Json& profile, List<AgentFile> files) {
  Json list = Json::array();
  auto add = [&list](const std::string& name, Json content) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["content"] = std::move(content);
    list.push_back(std::move(entry));
  };
  add("agent_profile", profile);
  for (const AgentFile& f : files) add(toString(f.name), toString(f.content));
  return list;
}

Json teeJson(const TeeSettings& t) {
  Json tee = Json::object();
  tee["isolationLevel"] = toString(t.isolationLevel);
  tee["memory"] = t.memoryLimitMB;
  tee["cpu"] = t.cpuCores;
  tee["workingDir"] = toString(t.workingDir);
  tee["timeoutSec"] = t.timeoutSec;
  tee["networkAccess"] = t.networkAccess;
  tee["fileSystemAccess"] = t.fileSystemAccess;
  return tee;
}

// Posts the arguments as JSON to the tool's endpoint by running curl. A reply that parses as JSON
// is returned as such, and other output as a plain string, so a tool may answer in free text.
Result<Json> callToolEndpoint(const std::string& name, const std::string& endpoint, const AnyMap& args,
                              int64_t timeoutSec, bool networkAccess) {
  if (!networkAccess) return Error("tool " + name + ": network access is disabled for this agent");
  // rfind with position 0 tests just the start of the string. The comparison is case-sensitive,
  // and other schemes that curl knows, such as ftp or file, are refused here.
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    return Error("tool " + name + ": endpoint is not an http or https address: " + endpoint);
  }
  ProcessOptions opts;
  // A time limit of 0 or less becomes 300 seconds. The body comes from standard input, which keeps
  // the arguments off the command line and free of its length limit. With --fail-with-body, curl
  // exits with an error for HTTP statuses from 400 up but still prints the reply.
  opts.argv = {"curl", "-sS", "--fail-with-body", "--max-time", std::to_string(timeoutSec > 0 ? timeoutSec : 300),
               "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-", "--url", endpoint};
  opts.env = environmentWithoutSecrets();
  opts.stdinData = json::write(Json(args));
  auto run = runProcess(Context::background(), opts);
  if (!run.ok()) return Error("tool " + name + " failed: " + run.error().message());
  // The output is added after curl's own message because it may hold the endpoint's explanation of
  // the failure.
  if (!run->success()) return Error("tool " + name + " failed: " + run->statusText() + ": " + run->err + run->out);
  auto parsed = json::parse(run->out);
  if (parsed.ok()) return *parsed;
  return Json(run->out);
}

namespace {

// The provider of a model name, and the variable its key is read from.
std::pair<std::string, std::string> providerOf(const std::string& model) {
  // Matching is by substring and case-sensitive, and the first hit below wins: a name with both
  // "gpt" and "llama" gives openai, while "GPT" in capitals matches nothing and gives two empty
  // strings.
  auto has = [&model](const char* part) { return model.find(part) != std::string::npos; };
  if (has("gpt")) return {"openai", "OPENAI_API_KEY"};
  if (has("claude")) return {"claude", "CLAUDE_API_KEY"};
  if (has("gemini")) return {"gemini", "GEMINI_API_KEY"};
  if (has("deepseek")) return {"deepseek", "DEEPSEEK_API_KEY"};
  if (has("llama")) return {"cerebras", "CEREBRAS_API_KEY"};
  return {"", ""};
}

}  // namespace

AnyMap modelParameters(const ModelSettings& s) {
  const std::string model = toString(s.model);
  const auto [provider, keyVariable] = providerOf(model);
  // The environment is read at each call. What goes into the parameters is the variable's name and
  // whether it holds a value, not the key itself.
  const char* key = keyVariable.empty() ? nullptr : std::getenv(keyVariable.c_str());
  AnyMap params;
  params["model"] = model;
  params["provider"] = provider;
  params["api_key_variable"] = keyVariable;
  // The null test must come first, since getenv returns null for an unset variable. A variable set
  // to an empty text counts as absent.
  params["api_key_present"] = key != nullptr && *key != '\0';
  params["use_search"] = s.useSearch;
  params["use_code_execution"] = s.useCodeExecution;
  params["use_vertex_search"] = s.useVertexSearch;
  params["vertex_datastore_id"] = toString(s.vertexDatastoreId);
  params["max_iterations"] = s.maxIterations;
  params["adaptive_router_url"] = toString(s.adaptiveRouterUrl);
  return params;
}

InferenceRequest withModelParameters(const InferenceRequest& request, const AnyMap& parameters) {
  InferenceRequest out = request;
  // emplace leaves an existing entry alone: a request with max_iterations 3 keeps it when the
  // settings say 10.
  for (const auto& [key, value] : parameters) out.Parameters.emplace(key, value);
  return out;
}

// Starts from a copy of the caller's configuration, so keys not handled here pass through
// unchanged. Prompts and resources are joined, the agent's part first.
AnyMap startConfiguration(const AnyMap& config, const std::string& instruction, Json resources, const Json& tee) {
  AnyMap merged = config;
  Json prompts = Json::array();
  if (!instruction.empty()) {
    Json system = Json::object();
    system["name"] = "system";
    system["content"] = instruction;
    prompts.push_back(system);
  }
  // A "prompts" entry that is not an array contributes nothing and is overwritten below by the
  // agent's own list; "resources" is treated the same way.
  if (auto it = config.find("prompts"); it != config.end() && it->second.is_array()) {
    for (const auto& p : it->second) prompts.push_back(p);
  }
  if (auto it = config.find("resources"); it != config.end() && it->second.is_array()) {
    for (const auto& r : it->second) resources.push_back(r);
  }
  merged["prompts"] = prompts;
  merged["resources"] = resources;
  // The caller's tee replaces the agent's as a whole. If it holds just a memory value, the agent's
  // other tee settings are not filled in.
  if (!merged.count("tee")) merged["tee"] = tee;
  return merged;
}

void setTexts(AnyMap& map, std::initializer_list<std::pair<const char*, Text>> texts) {
  for (const auto& [key, text] : texts) map[key] = toString(text);
}

void addAgentInfo(AnyMap& info, const Json& profile, const Json& monitoring, List<Text> subAgents) {
  info["agent"] = profile;
  info["monitoring"] = monitoring;
  info["sub_agents"] = Json(toStrings(subAgents));
}

Result<Json> embeddingTool(const AnyMap& args, void (*embed)(Text, Embedding&)) {
  auto it = args.find("text");
  // The type is checked before get_ref, which needs the value to be a string. The text is then
  // passed as a view of the argument, without a copy.
  if (it == args.end() || !it->second.is_string()) return Error("deterministic_embedding needs a text argument");
  const std::string& text = it->second.get_ref<const std::string&>();
  Embedding embedding{};
  embed(Text(text.data(), text.size()), embedding);
  Json out = Json::array();
  for (double v : embedding.values) out.push_back(v);
  return out;
}

namespace {

// A failed call counts in both fields: 5 calls with 2 failures mean 3 successes.
struct Counts {
  int64_t calls = 0;
  int64_t failures = 0;
};

std::mutex& eventsMutex() {
  static std::mutex mu;
  return mu;
}

// The reference may be used just while eventsMutex is held.
std::map<std::string, Counts>& events() {
  static auto* counts = new std::map<std::string, Counts>();  // never destroyed: plug-ins stay loaded
  return *counts;
}

}  // namespace

// Kind and name are joined without a separator, so kind "tool:" and name "search" count under
// "tool:search". The key is built before locking to keep the locked part short.
void recordEvent(Text kind, Text name, bool ok) {
  std::string key = toString(kind);
  key.append(name.data(), name.size());
  std::lock_guard<std::mutex> lock(eventsMutex());
  Counts& c = events()[key];
  ++c.calls;
  if (!ok) ++c.failures;
}

// The id merely labels the result; the counts are those of the whole table, whichever agent caused
// them.
Json eventCounts(const std::string& agentId) {
  std::lock_guard<std::mutex> lock(eventsMutex());
  Json out = Json::object();
  for (const auto& [kind, c] : events()) {
    Json entry = Json::object();
    entry["calls"] = c.calls;
    entry["failures"] = c.failures;
    out[kind] = entry;
  }
  out["agent_id"] = agentId;
  return out;
}

void resetEvents() {
  std::lock_guard<std::mutex> lock(eventsMutex());
  events().clear();
}

struct Status::Message {
  std::string text;
};

// A status owns its message on the heap, and a null pointer stands for success.
Status::Status(Text message) : message_(new Message{toString(message)}) {}

// The prefix is stored first and the cause's text appended, giving for example "agent self-test
// failed: the agent has no id".
Status::Status(Text prefix, const Status& cause) : Status(prefix) {
  const Text more = cause.message();
  message_->text.append(more.data(), more.size());
}

Status& Status::operator=(Status&& other) noexcept {
  // Without this test, assigning a status to itself would delete the message it is about to keep.
  if (this != &other) {
    delete message_;
    message_ = other.message_;
    other.message_ = nullptr;
  }
  return *this;
}

Status::~Status() { delete message_; }

// The view points into this status, so it ends with the status or its next assignment; errorOf
// copies the text for that reason.
Text Status::message() const { return message_ ? Text(message_->text.data(), message_->text.size()) : Text(); }

namespace {

// The settings with every text and list copied into storage of their own, so that they do
// not depend on what the caller of newAgent keeps.
class OwnedSettings {
 public:
  explicit OwnedSettings(const AgentSettings& from) : settings_(from) {
    AgentProfile& p = settings_.profile;
    TeeSettings& t = settings_.tee;
    ModelSettings& m = settings_.model;
    // The struct copy above still points at the caller's characters; this loop redirects each text
    // to a kept copy. A text field added to the settings must be listed here too, or it will
    // dangle once the caller's storage goes.
    for (Text* text : {&p.agentId, &p.name, &p.description, &p.version, &p.agentType, &p.model, &p.buildTarget,
                       &p.vertexDatastoreId, &p.factsUrl, &p.privateFactsUrl, &p.adaptiveRouterUrl, &p.signature,
                       &settings_.instruction, &t.isolationLevel, &t.workingDir, &m.model, &m.vertexDatastoreId,
                       &m.adaptiveRouterUrl}) {
      *text = keep(*text);
    }
    for (const CustomTool& tool : from.tools) tools_.push_back({keep(tool.name), keep(tool.description), keep(tool.endpoint)});
    for (Text id : from.subAgents) subAgents_.push_back(keep(id));
    for (const AgentFile& file : from.files) files_.push_back({keep(file.name), keep(file.content)});
    // The lists are set after the vectors are complete, because a growing vector may move its
    // elements and leave a list pointing at freed memory.
    settings_.tools = List<CustomTool>(tools_.data(), tools_.size());
    settings_.subAgents = List<Text>(subAgents_.data(), subAgents_.size());
    settings_.files = List<AgentFile>(files_.data(), files_.size());
  }
  // A copy would hold views into the storage of the object it was copied from.
  OwnedSettings(const OwnedSettings&) = delete;
  OwnedSettings& operator=(const OwnedSettings&) = delete;

  const AgentSettings* operator->() const { return &settings_; }
  const AgentSettings& get() const { return settings_; }

 private:
  // The view is taken from the string in its final place. Short strings may keep their characters
  // inside the object itself, so a view of a string that is moved later would not hold.
  Text keep(Text text) {
    const std::string& kept = texts_.emplace_back(text.data(), text.size());
    return Text(kept.data(), kept.size());
  }

  std::deque<std::string> texts_;  // a deque never moves what it holds
  std::vector<CustomTool> tools_;
  std::vector<Text> subAgents_;
  std::vector<AgentFile> files_;
  AgentSettings settings_;
};

// A status that tests true carries a failure; success becomes an empty Error.
Error errorOf(const Status& status) { return status ? Error(toString(status.message())) : Error(); }

// The reference base with a builder-made agent's settings and steps.
class BuiltAgent final : public BaseAgentPlugin {
 public:
  BuiltAgent(const AgentSettings& settings, std::unique_ptr<AgentSteps> steps)
      : settings_(settings), steps_(std::move(steps)) {}

  // The agent's own settings first; what the loader's caller gives comes after them and so
  // replaces a prompt or resource of the same name.
  Error Initialize(const AnyMap& config) override {
    // The agent's own step runs before the base is started; if it fails, the base is left alone
    // and no tool is registered.
    if (auto err = errorOf(steps_->Initialize())) return err;
    const AnyMap merged = startConfiguration(config, toString(settings_->instruction),
                                             resourceList(profile(), settings_->files), teeJson(settings_->tee));
    if (auto err = BaseAgentPlugin::Initialize(merged)) return err;
    const int64_t timeoutSec = settings_->tee.timeoutSec;
    const bool networkAccess = settings_->tee.networkAccess;
    for (const CustomTool& tool : settings_->tools) {
      // The handler captures its own copies of the name, endpoint and limits, so it does not refer
      // back to the loop variable.
      RegisterTool(toString(tool.name), [name = toString(tool.name), endpoint = toString(tool.endpoint), timeoutSec,
                                         networkAccess](const Context&, const AnyMap& args) {
        return callToolEndpoint(name, endpoint, args, timeoutSec, networkAccess);
      });
    }
    RegisterTool("deterministic_embedding", [embed = settings_->embed](const Context&, const AnyMap& args) {
      return embeddingTool(args, embed);
    });
    return {};
  }

  // The agent's model settings reach the inference script; the request's own win.
  Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) override {
    const InferenceRequest withSettings = withModelParameters(request, modelParameters(settings_->model));
    auto response = BaseAgentPlugin::ProcessInference(ctx, withSettings);
    // The step hears of failures too, so it runs before the early return; the agent's metadata is
    // added to successful responses.
    steps_->ProcessInference(response.ok());
    if (!response.ok()) return response;
    const AgentProfile& p = settings_->profile;
    setTexts(response->Metadata, {{"agent_id", p.agentId}, {"agent_name", p.name}, {"agent_version", p.version}});
    return response;
  }

  Result<Json> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& args) override {
    auto result = BaseAgentPlugin::CallTool(ctx, toolName, args);
    steps_->CallTool(Text(toolName.data(), toolName.size()), result.ok());
    return result;
  }

  Result<AnyMap> GetTEEInfo() override {
    auto info = BaseAgentPlugin::GetTEEInfo();
    if (!info.ok()) return info;
    addAgentInfo(*info, profile(), eventCounts(toString(settings_->profile.agentId)), settings_->subAgents);
    return info;
  }

  // Undoes Initialize in reverse: the base stops first, and the agent's terminate step runs once
  // that has succeeded.
  Error Stop() override {
    if (auto err = BaseAgentPlugin::Stop()) return err;
    return errorOf(steps_->Terminate());
  }

  // The settings as the agent keeps them.
  const AgentSettings& settings() const { return settings_.get(); }

 private:
  Json profile() const { return profileJson(settings_->profile, settings_->subAgents); }

  const OwnedSettings settings_;
  const std::unique_ptr<AgentSteps> steps_;
};

}  // namespace

// The agent takes ownership of the steps and deletes them with itself. The settings are copied, so
// the caller may drop them after the call.
AgentPluginInterface* newAgent(const AgentSettings& settings, AgentSteps* steps) {
  return new BuiltAgent(settings, std::unique_ptr<AgentSteps>(steps));
}

// Hashes the bytes with factor 31, wrapping at 64 bits, then fills the values with a rising ramp.
// For "ab" the hash is 97 * 31 + 98 = 3105, so the values start 0.105, 0.106. The cast to unsigned
// char gives bytes above 127 the same result whether or not char is signed.
void deterministicEmbedding(Text text, Embedding& out) {
  uint64_t h = 0;
  for (size_t i = 0; i < text.size(); ++i) h = h * 31 + static_cast<unsigned char>(text.data()[i]);
  for (size_t k = 0; k < kEmbeddingSize; ++k) out.values[k] = static_cast<double>((k + h) % 1000) / 1000.0;
}

Status selfTest(const AgentSettings& settings) {
  // The checks sit in a lambda so that each early return passes through the one place that adds
  // the prefix.
  Status failure = [&settings]() -> Status {
    if (settings.profile.agentId.empty()) return Status("the agent has no id");
    const TeeSettings& tee = settings.tee;
    if (tee.memoryLimitMB < 0 || tee.cpuCores < 0 || tee.timeoutSec < 0) return Status("negative resource limits");
    Embedding first, second;
    settings.embed(settings.profile.name, first);
    settings.embed(settings.profile.name, second);
    for (size_t k = 0; k < kEmbeddingSize; ++k) {
      if (first.values[k] != second.values[k]) return Status("embeddings are not deterministic");
    }
    return {};
  }();
  if (failure) return Status("agent self-test failed: ", failure);
  return {};
}

void countInference(bool ok) { recordEvent("inference", {}, ok); }

void countToolCall(Text toolName, bool ok) { recordEvent("tool:", toolName, ok); }

Status resetCounts() {
  resetEvents();
  return {};
}

// Plug-ins not made of a definition have none: the SDK refers to it weakly.
extern const AgentDefinition agentDefinition __attribute__((weak, visibility("hidden")));

namespace {

// The steps of a definition; `settings` are the agent's own, set once the agent is made.
class DefinedSteps final : public AgentSteps {
 public:
  explicit DefinedSteps(const StepFunctions& functions) : functions_(functions) {}

  // A step without a function counts as success. With one, settings must already be set, as it is
  // dereferenced here.
  Status Initialize() override { return functions_.initialize ? functions_.initialize(*settings) : Status(); }
  void ProcessInference(bool ok) override {
    if (functions_.processInference) functions_.processInference(ok);
  }
  void CallTool(Text toolName, bool ok) override {
    if (functions_.callTool) functions_.callTool(toolName, ok);
  }
  Status Terminate() override { return functions_.terminate ? functions_.terminate() : Status(); }

  // Points into the agent that owns these steps, so it stays valid as long as they do.
  const AgentSettings* settings = nullptr;

 private:
  const StepFunctions functions_;
};

// The settings a definition points to; a missing part is empty.
AgentSettings settingsOf(const AgentDefinition& d) {
  // Copies views, not characters: the texts still belong to the definition until BuiltAgent makes
  // its own copies.
  AgentSettings s;
  if (d.profile) s.profile = *d.profile;
  s.instruction = d.instruction;
  if (d.tee) s.tee = *d.tee;
  if (d.model) s.model = *d.model;
  s.tools = d.tools;
  if (d.subAgents) s.subAgents = *d.subAgents;
  if (d.files) s.files = *d.files;
  s.embed = d.embed;
  return s;
}

}  // namespace

AgentPluginInterface* newAgent(const AgentDefinition& definition) {
  // Steps and agent need each other: the agent is built with the steps, and the steps need the
  // settings the agent keeps. The raw pointer stays usable after ownership passes on, and the
  // settings are filled in before the agent is returned, so before its Initialize can run.
  auto* steps = new DefinedSteps(definition.steps);
  auto* agent = new BuiltAgent(settingsOf(definition), std::unique_ptr<AgentSteps>(steps));
  steps->settings = &agent->settings();
  return agent;
}

AgentPluginInterface* definedAgent() {
  if (&agentDefinition == nullptr) return nullptr;  // a plug-in without one is no plug-in
  // Made on the first call and then shared: later calls return the same agent, and it is not
  // deleted here. The language makes this initialisation run once even when threads race.
  static AgentPluginInterface* const agent = newAgent(agentDefinition);
  return agent;
}

}  // namespace orvane::zelvix::plugin_parts
