/*
 * Loads agents from WebAssembly files and runs them behind the agent interface. The loader looks
 * for a live agent of the same id and version, else reads the file, builds a `WASMAgent` and
 * initializes it, which compiles the module, notes its known exports and runs "agentInitialize".
 * Guest functions are reached through `callWASMFunction`, which answers some names with fixed
 * values and runs the guest for the others. `Initialize` must succeed before `Start` or inference.
 * The loader keeps only weak references, so an agent lives as long as its users hold it.
 */
#include "zelvix/wasm/agent_wasm_loader.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/os/fs.h"
#include "zelvix/loader/plugin_files.h"
#include "zelvix/wasm/wasm_host.h"

namespace orvane::zelvix {

namespace {

// The exports the host looks up; all others are ignored.
const char* const kAgentExports[] = {"agentInitialize",       "agentStart",           "agentStop",
                                     "agentProcessInference", "agentGetCapabilities", "agentCreateTerminal"};

// The host's fixed answers.
constexpr const char* kCapabilitiesText = R"({"supportsStreaming":true,"supportsToolCalls":true,"maxContextLength":4096})";
// Has to stay readable as an `InferenceResponse`, or each inference answered with it ends in a
// parse error.
constexpr const char* kInferenceText =
    R"({"output":"WASM agent response","reasoning":"Processed through WebAssembly runtime"})";

// The instruction limit of guest calls: the setting when it is a positive whole number,
// else the default.
uint64_t instructionLimit() {
  // An unset or empty setting takes the default silently; only an unusable value is worth a
  // warning.
  const char* v = std::getenv(wasm::kInstructionLimitSetting);
  if (!v || !*v) return wasm::kDefaultInstructionLimit;
  uint64_t n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  // The whole text must be digits: "5000x" parses as 5000 but stops before the x, so the default
  // applies. A sign, a leading space, zero or a number beyond 64 bits ends here too.
  if (ec != std::errc() || p != end || n == 0) {
    log::outLine(std::string("Warning: ") + wasm::kInstructionLimitSetting + " is not a positive whole number: " + v +
                 "; using " + std::to_string(wasm::kDefaultInstructionLimit));
    return wasm::kDefaultInstructionLimit;
  }
  return n;
}

}  // namespace

WASMRuntime::WASMRuntime() = default;
WASMRuntime::~WASMRuntime() = default;

// Only stores its arguments; compiling waits for `Initialize`, where a failure can be returned as
// an error.
WASMAgent::WASMAgent(std::string agentId, std::string modulePath, std::string moduleBytes, uint64_t instructionLimit)
    : agentId_(std::move(agentId)),
      modulePath_(std::move(modulePath)),
      moduleBytes_(std::move(moduleBytes)),
      instructionLimit_(instructionLimit) {}

Error WASMAgent::initializeWASMRuntime() {
  // Built in a local and moved into `runtime_` at the end, so a module that fails to compile or
  // instantiate leaves the previous state untouched.
  auto instance = std::make_unique<wasm::ModuleInstance>(instructionLimit_);
  std::string why;
  if (!instance->compile(moduleBytes_, why)) return Error("failed to compile WASM module: " + why);
  if (!instance->instantiate(why)) return Error("failed to instantiate WASM module: " + why);
  // Names from an earlier instance must not survive, since `callWASMFunction` trusts this set.
  runtime_.exports.clear();
  for (const char* name : kAgentExports) {
    if (instance->hasFunction(name)) runtime_.exports.insert(name);
  }
  runtime_.instance = std::move(instance);
  runtime_.initialized = true;
  return {};
}

// Takes no lock, since `Initialize`, `Start`, `Stop` and the inference path call it with `mutex_`
// already held. The export test comes first, so even a fixed answer needs a module that exports
// the name.
Result<Json> WASMAgent::callWASMFunction(const std::string& name) {
  if (!runtime_.initialized) return Error("WASM runtime not initialized");
  if (!runtime_.exports.count(name)) return Error("function " + name + " not found in WASM module");
  // The JSON goes back as one string value, not as an object; callers take the string out and
  // decode it.
  if (name == "agentGetCapabilities") return Json(kCapabilitiesText);
  if (name == "agentProcessInference") return Json(kInferenceText);
  if (name == "agentCreateTerminal") return Json{{"terminalId", "wasm_terminal_" + std::to_string(id::uniqueNanos())}};
  std::string why;
  // The guest gets no arguments, and success is all that is reported of its run.
  if (!runtime_.instance->call(name, why)) return Error("failed to call " + name + ": " + why);
  return Json{{"success", true}};
}

// Separates a guest cut off at its instruction limit from a missing or failing function. Ask it
// right after a failed call, under the same lock.
bool WASMAgent::stoppedAtLimit() const { return runtime_.instance && runtime_.instance->limitReached(); }

Error WASMAgent::Initialize(const AnyMap& config) {
  // Held exclusively while the guest runs, so other methods that take `mutex_` wait for the whole
  // initialization.
  std::unique_lock lock(mutex_);
  config_ = config;
  if (auto err = initializeWASMRuntime()) return Error::wrap("failed to initialize WASM runtime", err);
  if (auto r = callWASMFunction("agentInitialize"); !r.ok()) {
    // A guest stopped at its limit is no agent any more; other failures are only told.
    if (stoppedAtLimit()) return r.error();
    log::outLine("WASM agent initialize function not found or failed: " + r.error().message());
  }
  // Also reached when the module has no "agentInitialize". After a first `Initialize` stopped at
  // the limit it stays false, and `Start` and `ProcessInference` refuse.
  initialized_ = true;
  return {};
}

Result<InferenceResponse> WASMAgent::ProcessInference(const Context&, const InferenceRequest&) {
  // Shared, so requests can overlap: this path runs no guest code, only the host's fixed text.
  std::shared_lock lock(mutex_);
  if (!initialized_) return Error("WASM agent not initialized");
  auto answer = callWASMFunction("agentProcessInference");
  // With the agent initialized, the one way to fail here is a missing export, and that yields a
  // marked fallback response, not an error.
  if (!answer.ok()) {
    log::outLine("WASM agent process inference function not found: " + answer.error().message());
    InferenceResponse fallback;
    fallback.Output = "WASM agent response (fallback)";
    fallback.Reasoning = "WASM agent processed request using fallback method";
    fallback.Metadata = {{"agent_type", "wasm"}, {"fallback", true}};
    return fallback;
  }
  auto response = decode<InferenceResponse>(answer->get<std::string>());
  if (!response.ok()) return Error::wrap("failed to parse WASM agent response", response.error());
  return response;
}

AgentCapabilities WASMAgent::GetCapabilities() {
  std::shared_lock lock(mutex_);
  AgentCapabilities caps;
  // Before initialization, without the export or on unreadable text, the caller gets the defaults:
  // everything false, length 0 and no parameter list.
  if (!initialized_) return caps;
  auto text = callWASMFunction("agentGetCapabilities");
  if (!text.ok()) return caps;
  if (auto parsed = decode<AgentCapabilities>(text->get<std::string>()); parsed.ok()) caps = *parsed;
  return caps;
}

AgentSchema WASMAgent::GetSchema() {
  AgentSchema schema;
  // Makes the lists present but empty, so they are written as `[]` and not as null.
  schema.Tools.emplace();
  schema.Resources.emplace();
  schema.Prompts.emplace();
  return schema;
}

Result<Json> WASMAgent::GetMemory(const std::string&) {
  return Error("memory management not yet implemented for WASM agents");
}

Error WASMAgent::SetMemory(const std::string&, const Json&) {
  return Error("memory management not yet implemented for WASM agents");
}

Result<std::string> WASMAgent::CreateTerminal(int, int) {
  auto r = callWASMFunction("agentCreateTerminal");
  if (!r.ok()) return r.error();
  return (*r)["terminalId"].get<std::string>();
}

// This name is not in `kAgentExports`, so the call ends in an error even when the module exports
// the function; `error()` is therefore always there to take. The write, read, close and tool calls
// below work alike.
Error WASMAgent::ResizeTerminal(const std::string&, int, int) { return callWASMFunction("agentResizeTerminal").error(); }

Error WASMAgent::WriteToTerminal(const std::string&, const std::string&) {
  return callWASMFunction("agentWriteToTerminal").error();
}

Result<std::string> WASMAgent::ReadFromTerminal(const std::string&) {
  return callWASMFunction("agentReadFromTerminal").error();
}

Error WASMAgent::CloseTerminal(const std::string&) { return callWASMFunction("agentCloseTerminal").error(); }

Result<std::string> WASMAgent::CallTool(const Context&, const std::string&, const AnyMap&) {
  return callWASMFunction("agentCallTool").error();
}

Error WASMAgent::Start() {
  std::unique_lock lock(mutex_);
  if (!initialized_) return Error("WASM agent not initialized");
  if (auto r = callWASMFunction("agentStart"); !r.ok()) {
    // Returns before `running_` is set; a merely missing "agentStart" is logged and the agent
    // counts as running.
    if (stoppedAtLimit()) return r.error();
    log::outLine("WASM agent start function not found or failed: " + r.error().message());
  }
  running_ = true;
  return {};
}

Error WASMAgent::Stop() {
  std::unique_lock lock(mutex_);
  // An agent that is not running is already stopped: success, without calling the guest.
  if (!running_) return {};
  if (auto r = callWASMFunction("agentStop"); !r.ok()) {
    // An ordinary failure, a missing "agentStop" included, leaves `running_` set, so a later
    // `Stop` tries again.
    if (!stoppedAtLimit()) return r.error();
    running_ = false;  // it can run nothing more: stopped all the same
    return r.error();
  }
  running_ = false;
  return {};
}

bool WASMAgent::running() {
  std::shared_lock lock(mutex_);
  return running_;
}

std::string WASMAgent::guestOutput() {
  std::shared_lock lock(mutex_);
  return runtime_.instance ? runtime_.instance->output() : std::string();
}

// ---- the loader ----

AgentWASMLoader::AgentWASMLoader(std::string folder) : folder_(std::move(folder)) {}

Result<std::shared_ptr<WASMAgentInterface>> AgentWASMLoader::LoadWASMAgent(const std::string& agentId,
                                                                           const std::string& version,
                                                                           const std::optional<AnyMap>& config) {
  const std::string key = agentId + "_" + version;
  {
    std::shared_lock lock(mutex_);
    if (auto it = loaded_.find(key); it != loaded_.end()) {
      // The weak reference may have expired, in which case the agent is loaded again from its
      // file.
      if (auto agent = it->second.lock()) return std::shared_ptr<WASMAgentInterface>(agent);
    }
  }
  // Must come before the path is built, because both parts go into the file name.
  if (auto err = checkAgentFileParts(agentId, version)) return err;
  const std::string path = fs::join(folder_, agentFileName(agentId, version, ".wasm"));
  struct stat st {};
  // Only a missing file gets its own message; other stat failures fall through to `readFile`,
  // which reports the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error("WASM file not found: " + path);
  auto bytes = fs::readFile(path);
  if (!bytes.ok()) return Error::wrap("failed to read WASM file", bytes.error());
  // Prepared without the loader's lock: the guest runs here (its start code and
  // "agentInitialize"), and other agents load meanwhile.
  auto agent = std::make_shared<WASMAgent>(agentId, path, std::move(*bytes), instructionLimit());
  // On failure the agent was never entered in `loaded_`, so the next load starts afresh from the
  // file.
  if (auto err = agent->Initialize(agentInitConfig(agentId, version, config))) {
    return Error::wrap("failed to initialize WASM agent", err);
  }
  std::unique_lock lock(mutex_);
  auto& slot = loaded_[key];
  // Two threads may prepare the same key at once. The first to get here fills the slot; the second
  // drops its own agent and returns the first, so both callers share one.
  if (auto first = slot.lock()) return std::shared_ptr<WASMAgentInterface>(first);  // prepared meanwhile
  slot = agent;
  return std::shared_ptr<WASMAgentInterface>(agent);
}

Error AgentWASMLoader::UnloadWASMAgent(const std::string& agentId, const std::string& version) {
  std::shared_ptr<WASMAgent> agent;
  {
    std::unique_lock lock(mutex_);
    auto it = loaded_.find(agentId + "_" + version);
    if (it == loaded_.end()) return {};
    agent = it->second.lock();
    // Nobody holds the agent any more, so there is nothing to stop and only the stale entry goes.
    if (!agent) {
      loaded_.erase(it);
      return {};
    }
  }
  // Runs without the loader's lock, as the guest may take long; the local `agent` keeps it alive.
  // If stopping fails, the entry stays and a later load returns this same agent.
  if (auto err = agent->Stop()) return Error::wrap("failed to stop WASM agent", err);
  std::unique_lock lock(mutex_);
  // Looked up again because the lock was released: another thread may have removed the entry or
  // put a new agent there, which must stay.
  if (auto it = loaded_.find(agentId + "_" + version); it != loaded_.end() && it->second.lock() == agent) {
    loaded_.erase(it);
  }
  return {};
}

Result<std::vector<std::string>> AgentWASMLoader::DiscoverWASMAgents() { return discoverAgentFiles(folder_, ".wasm"); }

}  // namespace orvane::zelvix
