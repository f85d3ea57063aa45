/*
 * Implements an agent plug-in that is driven by its configuration and runs its work through a TEE
 * object. Initialize picks the TEE and fills the tool, resource and prompt maps; Start then starts
 * the TEE, and inference and terminal calls are refused until both have succeeded. Inference and
 * configured tools pass JSON as a command argument to a program the TEE executes and decode what
 * it prints. The typed stores share one key-value memory, kept apart by key prefixes. A shared
 * mutex guards this state, and tool and inference calls copy what they need and release it before
 * executing anything.
 */
#include "zelvix/base_plugin.h"

#include <cstdlib>
#include <mutex>

#include "platform/os/fs.h"
#include "utils/appdata.h"

namespace orvane::zelvix {

namespace {

// The fixed inference script: the payload is its first argument, never part of its text.
constexpr const char* kScript =
    "import json, sys\n"
    "from google_zid import Agent\n"
    "payload = json.loads(sys.argv[1])\n"
    "agent = Agent()\n"
    "print(json.dumps(agent.process(payload)))\n";

// Returns a pointer into the map, or null for a missing key; the helpers that take a pointer
// accept null as absent. The pointer holds only while the map lives and keeps that entry.
const Json* member(const AnyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string textOr(const Json* v, const std::string& fallback) {
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::string textOr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number written as 2.0 is a float to the JSON library, so it yields the fallback as well.
int64_t integerOr(const Json* v, int64_t fallback) {
  return v && v->is_number_integer() ? v->get<int64_t>() : fallback;
}

// A map of texts only; anything else counts as absent (empty).
std::map<std::string, std::string> envOf(const Json* v) {
  std::map<std::string, std::string> env;
  if (!v || !v->is_object()) return env;
  for (const auto& [k, value] : v->items()) {
    // One value that is not text drops the entries already copied too: {"A": "1", "B": 2} gives an
    // empty environment, not A alone.
    if (!value.is_string()) return {};
    env[k] = value.get<std::string>();
  }
  return env;
}

// Expects path to be absolute and already cleaned; only root is cleaned here. The character after
// the prefix must be a slash, so /tmp/a is within /tmp but /tmpfile is not. A root of / is exempt
// because its own slash already ends the prefix.
bool within(const std::string& path, const std::string& root) {
  if (root.empty() || root[0] != '/') return false;
  const std::string r = fs::cleanPath(root);
  return path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 &&
                       (r == "/" || path[r.size()] == '/'));
}

// A working folder that the configuration may choose: one inside the application-data
// plug-in data folder or the system's temporary area. Any other counts as absent, since an
// activation's configuration may come from an HTTP client.
std::string workingDirOf(const Json* v) {
  const std::string fallback = "/tmp";
  if (!v || !v->is_string()) return fallback;
  const std::string dir = v->get<std::string>();
  if (dir.empty() || dir[0] != '/') return fallback;
  // The cleaned form is both what is compared and what is returned, so the folder tested is the
  // folder used.
  const std::string clean = fs::cleanPath(dir);
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> roots{"/tmp"};
  if (tmpdir && *tmpdir) roots.emplace_back(tmpdir);
  // When the data folder cannot be determined, it is left out of the roots and the temporary ones
  // still apply.
  if (auto data = utils::GetPluginDataDir(); data.ok()) roots.push_back(*data);
  for (const auto& root : roots) {
    if (within(clean, root)) return clean;
  }
  return fallback;
}

std::shared_ptr<TEE> environmentFor(const AnyMap& config) {
  const Json* teeValue = member(config, "tee");
  // Without a tee object the level is "process". A tee object with an unknown level, or none,
  // matches no branch and reaches the last return: a process environment in /tmp, with its
  // workingDir and env entries ignored.
  const AnyMap tee = teeValue && teeValue->is_object() ? teeValue->get<AnyMap>() : AnyMap{{"isolationLevel", "process"}};
  const std::string level = textOr(member(tee, "isolationLevel"), "");
  TEEConfig c;
  c.WorkingDir = "/tmp";
  if (level == "process") {
    c.WorkingDir = workingDirOf(member(tee, "workingDir"));
    c.Env = envOf(member(tee, "env"));
    return NewProcessTEE(std::move(c));
  }
  if (level == "container" || level == "vm") {
    c.Image = textOr(member(tee, "image"), "ubuntu:latest");
    c.WorkingDir = workingDirOf(member(tee, "workingDir"));
    c.Env = envOf(member(tee, "env"));
    // The tag is read only for a container, memory and cpu only for a VM.
    if (level == "container") {
      c.Tag = textOr(member(tee, "tag"), "latest");
      return NewContainerTEE(std::move(c));
    }
    c.Memory = integerOr(member(tee, "memory"), 1024);
    c.CPU = integerOr(member(tee, "cpu"), 1);
    return NewVMTEE(std::move(c));
  }
  return NewProcessTEE(std::move(c));
}

// A run that ended by itself with a non-zero status (its error only names that status);
// its standard error says more than the status does.
bool exitedNonZero(const ExecResult& r) {
  // Exit code 2 with the error "exit status 2" matches. An error with other text does not, and the
  // callers then report that error instead of the standard error output.
  return r.ExitCode > 0 && r.Err.message() == "exit status " + std::to_string(r.ExitCode);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Meant for objects, which the callers check first; on an array, items() would give the indices as
// keys.
AnyMap asAnyMap(const Json& v) {
  AnyMap m;
  for (const auto& [k, value] : v.items()) m[k] = value;
  return m;
}

}  // namespace

const char* const BaseAgentPlugin::kInferenceScript = kScript;

// Lists the names written as {{name}}, in order of appearance and with repeats kept. Blanks are
// allowed inside the braces, but a name holds only ASCII letters, digits and underscores, so
// {{a-b}} is skipped.
std::vector<std::string> promptVariables(const std::string& text) {
  std::vector<std::string> names;
  const size_t n = text.size();
  // Written as i + 1 < n because n - 1 would wrap around for an empty text.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (text[i] != '{' || text[i + 1] != '{') continue;
    size_t j = i + 2;
    while (j < n && isSpace(text[j])) ++j;
    const size_t start = j;
    while (j < n && isWord(text[j])) ++j;
    // Moves on by one character only, so in "{{{x}}" the try at 0 fails on the third brace and the
    // try at 1 finds x.
    if (j == start) continue;
    const size_t end = j;
    while (j < n && isSpace(text[j])) ++j;
    if (j + 1 < n && text[j] == '}' && text[j + 1] == '}') {
      names.push_back(text.substr(start, end - start));
      // Leaves i on the last closing brace, and the loop's increment steps past it. In "{{ name
      // }}" the name spans 3 to 6, j stops at 8 and i becomes 9.
      i = j + 1;
    }
  }
  return names;
}

BaseAgentPlugin::BaseAgentPlugin() = default;
BaseAgentPlugin::~BaseAgentPlugin() = default;

Error BaseAgentPlugin::Initialize(const AnyMap& config) {
  std::unique_lock lock(mutex_);
  // A second call succeeds but ignores its configuration; the first one stays in force.
  if (initialized_) return {};
  config_ = config;
  tee_ = environmentFor(config);

  if (const Json* tools = member(config, "tools"); tools && tools->is_array()) {
    for (const auto& entry : *tools) {
      if (!entry.is_object()) continue;
      const std::string implementation = textOr(entry, "implementation");
      // Captures this, so the stored function must not outlive the plug-in. It locks mutex_ when
      // run, which is why CallTool releases the lock before calling it. Of several entries with
      // one name, the last wins.
      tools_[textOr(entry, "name")] = [this, implementation](const Context&, const AnyMap& args) {
        return runConfiguredTool(implementation, args);
      };
    }
  }
  if (const Json* resources = member(config, "resources"); resources && resources->is_array()) {
    for (const auto& entry : *resources) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) continue;
      auto content = entry.find("content");
      // A resource without content is kept with a null value; one without a text name was skipped
      // above.
      resources_[name->get<std::string>()] = content == entry.end() ? Json() : *content;
    }
  }
  if (const Json* prompts = member(config, "prompts"); prompts && prompts->is_array()) {
    for (const auto& entry : *prompts) {
      // The prompt named "system" has a special role: ProcessInference uses it in place of the
      // built-in system prompt.
      if (entry.is_object()) prompts_[textOr(entry, "name")] = textOr(entry, "content");
    }
  }
  initialized_ = true;
  return {};
}

Result<Json> BaseAgentPlugin::runConfiguredTool(const std::string& implementation, const AnyMap& args) {
  // Copies the shared pointer under the lock and executes without it, so a slow tool does not hold
  // up methods that need the exclusive lock.
  std::shared_ptr<TEE> tee;
  {
    std::shared_lock lock(mutex_);
    tee = tee_;
  }
  const std::string argsJson = json::write(Json(args));
  ExecResult r = tee->Execute("go", {"run", "-e", implementation, argsJson});
  // A plain non-zero exit passes this line so that the next one can report the tool's standard
  // error.
  if (r.Err && !exitedNonZero(r)) return r.Err;
  if (r.ExitCode != 0) return Error("tool execution failed: " + r.Stderr);
  auto decoded = json::parse(r.Stdout);
  // Output that is not JSON is still a success and is returned as a text value.
  if (!decoded.ok()) return Json(r.Stdout);
  return json::numbersAsDoubles(*decoded);
}

// Replaces a tool of the same name, including one that came from the configuration.
void BaseAgentPlugin::RegisterTool(const std::string& name, ToolFunc fn) {
  std::unique_lock lock(mutex_);
  tools_[name] = std::move(fn);
}

Result<Json> BaseAgentPlugin::CallTool(const Context& ctx, const std::string& toolName, const AnyMap& args) {
  ToolFunc fn;
  {
    std::shared_lock lock(mutex_);
    auto it = tools_.find(toolName);
    if (it == tools_.end()) return Error("tool not found: " + toolName);
    // The function is copied because another thread may replace the map entry once the lock is
    // gone, and it is called unlocked because it may lock mutex_ itself.
    fn = it->second;
  }
  return fn(ctx, args);
}

Error BaseAgentPlugin::requireRunning() {
  std::shared_lock lock(mutex_);
  if (!initialized_ || !running_) return Error("agent not initialized or not running");
  return {};
}

Result<InferenceResponse> BaseAgentPlugin::ProcessInference(const Context&, const InferenceRequest& request) {
  std::shared_ptr<TEE> tee;
  std::string systemPrompt = "You are a helpful AI assistant.";
  {
    std::shared_lock lock(mutex_);
    // Repeats the test of requireRunning so that the state check and the copies of the TEE and
    // prompt happen under one lock.
    if (!initialized_ || !running_) return Error("agent not initialized or not running");
    tee = tee_;
    if (auto it = prompts_.find("system"); it != prompts_.end()) systemPrompt = it->second;
  }
  std::vector<ConversationMessage> messages;
  // A given history is taken as it stands, even an empty one, and the system prompt is then not
  // added. Only an absent history gets it.
  if (request.History) {
    messages = *request.History;
  } else {
    messages.push_back({"system", systemPrompt, unixNow()});
  }
  messages.push_back({"user", request.Input, unixNow()});

  Json list = Json::array();
  for (const auto& m : messages) list.push_back(Json(toJson(m)));
  Json payload = Json::object();
  payload["messages"] = std::move(list);
  payload["tools"] = Json(getToolsForLLM());
  // Parameters are written last, so one named "messages" or "tools" replaces the value built
  // above.
  for (const auto& [k, v] : request.Parameters) payload[k] = v;

  // With -c, Python puts the next argument in sys.argv[1], where the script reads the payload.
  ExecResult r = tee->Execute("python", {"-c", kScript, json::write(payload)});
  if (r.Err && !exitedNonZero(r)) return Error("inference execution failed: " + r.Err.message(), r.Err);
  if (r.ExitCode != 0) return Error("inference execution failed: " + r.Stderr);
  auto response = decode<InferenceResponse>(r.Stdout);
  if (!response.ok()) return Error::wrap("failed to parse inference response", response.error());
  return *response;
}

std::vector<Json> BaseAgentPlugin::getToolsForLLM() {
  std::vector<ToolSchema> tools;
  {
    std::shared_lock lock(mutex_);
    // schemaLocked fills in Tools even when there are no tools, so the dereference has a value.
    // The list is copied, and the conversion below runs without the lock.
    tools = *schemaLocked().Tools;
  }
  std::vector<Json> out;
  for (const auto& tool : tools) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& [name, p] : tool.Parameters.value_or(std::map<std::string, ParameterSchema>{})) {
      properties[name] = Json{{"type", p.Type}, {"description", p.Description}};
      if (p.Required) required.push_back(name);
    }
    out.push_back(Json{{"name", tool.Name},
                       {"description", tool.Description},
                       {"parameters", Json{{"type", "object"}, {"properties", properties}, {"required", required}}}});
  }
  return out;
}

// Fixed values, the same whatever the configuration says.
std::optional<AgentCapabilities> BaseAgentPlugin::GetCapabilities() {
  AgentCapabilities c;
  c.SupportsStreaming = true;
  c.SupportsToolCalls = true;
  c.SupportsReasoning = true;
  c.MaxContextLength = 16384;
  c.SupportedParameters = std::vector<std::string>{"temperature", "top_p", "max_tokens"};
  return c;
}

std::optional<AgentSchema> BaseAgentPlugin::GetSchema() {
  std::shared_lock lock(mutex_);
  return schemaLocked();
}

// The caller must hold mutex_, shared or exclusive. It is not taken here because GetSchema and
// getToolsForLLM already hold it and it cannot be locked twice by one thread.
AgentSchema BaseAgentPlugin::schemaLocked() {
  AgentSchema s;
  // Gives empty lists rather than absent ones when nothing is registered.
  s.Tools.emplace();
  s.Resources.emplace();
  s.Prompts.emplace();
  for (const auto& [name, fn] : tools_) {
    s.Tools->push_back({name, "Tool for " + name, std::map<std::string, ParameterSchema>{}, "object"});
  }
  for (const auto& [name, content] : resources_) {
    s.Resources->push_back({name, "object", "Resource for " + name});
  }
  for (const auto& [name, text] : prompts_) {
    PromptSchema p{name, "Prompt for " + name, std::nullopt};
    // Variables stays absent when the prompt text has none, instead of becoming an empty list.
    if (auto vars = promptVariables(text); !vars.empty()) p.Variables = std::move(vars);
    s.Prompts->push_back(std::move(p));
  }
  return s;
}

Result<Json> BaseAgentPlugin::GetMemory(const std::string& key) {
  std::shared_lock lock(mutex_);
  if (memoryManager_) {
    // Any failure of the manager, not only a missing key, falls through to the local map.
    if (auto v = memoryManager_->Get(key); v.ok()) return *v;
  }
  auto it = memory_.find(key);
  if (it == memory_.end()) return Error("key not found in memory: " + key);
  return it->second;
}

Error BaseAgentPlugin::SetMemory(const std::string& key, const Json& value) {
  std::unique_lock lock(mutex_);
  // Set returns an Error that is true on failure, so the local map is written when there is no
  // manager or when the manager refuses the value. GetMemory's fallback finds it there, and the
  // caller sees success either way.
  if (!memoryManager_ || memoryManager_->Set(key, value)) memory_[key] = value;
  return {};
}

std::shared_ptr<MemoryManager> BaseAgentPlugin::GetMemoryManager() {
  std::shared_lock lock(mutex_);
  return memoryManager_;
}

Error BaseAgentPlugin::Start() {
  std::unique_lock lock(mutex_);
  if (!initialized_) return Error("agent not initialized");
  if (running_) return {};
  // tee_ exists here because Initialize sets it before initialized_. On failure running_ stays
  // false, so Start can be tried again.
  if (Error err = tee_->Start()) return Error::wrap("failed to start TEE", err);
  running_ = true;
  return {};
}

Error BaseAgentPlugin::Stop() {
  std::unique_lock lock(mutex_);
  if (!running_) return {};
  // A failed stop leaves running_ true, so the plug-in still counts as running and Stop can be
  // repeated.
  if (Error err = tee_->Stop()) return Error::wrap("failed to stop TEE", err);
  running_ = false;
  return {};
}

Result<AnyMap> BaseAgentPlugin::GetTEEInfo() {
  std::shared_lock lock(mutex_);
  // Answers before Initialize too, with a status entry instead of an error.
  if (!tee_) return AnyMap{{"status", "not_initialized"}};
  return tee_->GetInfo();
}

Result<std::string> BaseAgentPlugin::CreateTerminal(int rows, int cols) {
  if (Error err = requireRunning()) return err;
  // mutex_ is free again at this point, so code that reaches the plug-in through this pointer can
  // call its locking methods.
  auto session = terminals_.NewTerminalSession(this, rows, cols);
  if (!session.ok()) return session.error();
  return (*session)->ID;
}

Error BaseAgentPlugin::ResizeTerminal(const std::string& terminalId, int rows, int cols) {
  if (Error err = requireRunning()) return err;
  return terminals_.ResizeTerminal(terminalId, rows, cols);
}

Error BaseAgentPlugin::WriteToTerminal(const std::string& terminalId, const std::string& data) {
  if (Error err = requireRunning()) return err;
  return terminals_.WriteToTerminal(terminalId, data);
}

Result<std::string> BaseAgentPlugin::ReadFromTerminal(const std::string& terminalId) {
  if (Error err = requireRunning()) return err;
  return terminals_.ReadFromTerminal(terminalId);
}

Error BaseAgentPlugin::CloseTerminal(const std::string& terminalId) {
  if (Error err = requireRunning()) return err;
  return terminals_.CloseTerminalSession(terminalId);
}

// ---- typed stores ----

Result<AnyMap> BaseAgentPlugin::typedMap(const std::string& prefix, const std::string& id, const char* kind) {
  // Prefix and id form the key, so plan "7" lies under "cot:7" and cannot collide with context "7"
  // under "context:7". Error messages name the id without the prefix.
  auto v = GetMemory(prefix + id);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error(std::string("value is not a ") + kind + ": " + id);
  return asAnyMap(*v);
}

Error BaseAgentPlugin::StoreContext(const std::string& contextKey, const AnyMap& context) {
  return SetMemory("context:" + contextKey, Json(context));
}
Result<AnyMap> BaseAgentPlugin::GetContext(const std::string& contextKey) {
  return typedMap("context:", contextKey, "context");
}
Error BaseAgentPlugin::StoreCredential(const std::string& credentialKey, const AnyMap& credential) {
  return SetMemory("credential:" + credentialKey, Json(credential));
}
Result<AnyMap> BaseAgentPlugin::GetCredential(const std::string& credentialKey) {
  return typedMap("credential:", credentialKey, "credential");
}
Error BaseAgentPlugin::StoreCOTPlan(const std::string& planId, const AnyMap& plan) {
  return SetMemory("cot:" + planId, Json(plan));
}
Result<AnyMap> BaseAgentPlugin::GetCOTPlan(const std::string& planId) { return typedMap("cot:", planId, "COT plan"); }
// Stores the whole map under the user's key, so preferences missing from the new map are gone
// afterwards.
Error BaseAgentPlugin::StoreUserPreference(const std::string& userId, const AnyMap& preferences) {
  return SetMemory("user:" + userId, Json(preferences));
}
Result<AnyMap> BaseAgentPlugin::GetUserPreferences(const std::string& userId) {
  return typedMap("user:", userId, "user preference");
}

Result<Json> BaseAgentPlugin::GetUserPreference(const std::string& userId, const std::string& key) {
  auto prefs = GetUserPreferences(userId);
  if (!prefs.ok()) return prefs.error();
  auto it = prefs->find(key);
  if (it == prefs->end()) return Error("preference not found: " + key);
  return it->second;
}

Error BaseAgentPlugin::StoreRAGResult(const std::string& queryKey, const AnyMap& result, int64_t ttlSeconds) {
  // Wraps the result with its lifetime and the time of storing, which GetRAGResult needs to judge
  // its age.
  return SetMemory("rag:" + queryKey, Json{{"result", Json(result)}, {"ttl", ttlSeconds}, {"time", unixNow()}});
}

Result<AnyMap> BaseAgentPlugin::GetRAGResult(const std::string& queryKey) {
  const std::string key = "rag:" + queryKey;
  auto v = GetMemory(key);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error("value is not a RAG result: " + queryKey);
  auto integer = [&](const char* name) -> int64_t {
    auto it = v->find(name);
    return it != v->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  const int64_t ttl = integer("ttl"), stored = integer("time");
  // Expiry is checked only on reading. Stored at 1000 with a ttl of 60, a result is still returned
  // at 1060 and expired at 1061; a ttl of zero or less never expires. GetMemory has released its
  // shared lock by now, so the exclusive one can be taken.
  if (ttl > 0 && stored + ttl < unixNow()) {
    {
      std::unique_lock lock(mutex_);
      memory_.erase(key);
    }
    return Error("RAG result expired: " + queryKey);
  }
  auto result = v->find("result");
  if (result != v->end() && result->is_object()) return asAnyMap(*result);
  // An entry without a result object gives an empty map, not an error.
  return AnyMap{};
}

Error BaseAgentPlugin::TransferContext(const std::string&, const std::string&) { return {}; }

}  // namespace orvane::zelvix
