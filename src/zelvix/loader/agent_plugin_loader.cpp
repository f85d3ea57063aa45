/*
 * Turns shared-object files into agent objects the runtime can call, and separately lists and
 * imports such files. A load passes through the name check, the file status, the cache comparison,
 * openObject, pluginObject, guardFor and Initialize, and a new agent enters loaded_ after the last
 * of these has succeeded. LoadPlugin and UnloadPlugin hold mutex_ exclusively, since openObject
 * and guardFor change opened_ and guards_ without locking. Discovery and import work on the folder
 * alone and take no lock; importing a file does not load it.
 */
#include "zelvix/loader/agent_plugin_loader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <exception>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata_guard.h"
#include "zelvix/loader/plugin_files.h"

namespace orvane::zelvix {

namespace {

constexpr const char* kNotAPlugin = "plugin does not implement AgentPluginInterface";

// Lets guarded choose its failure value at compile time: GetCapabilities and GetSchema return
// std::optional, which has no room for an error text.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Runs one call into a plug-in; an exception that escapes it becomes an error (or "none"
// for the operations that return no error).
template <class F>
auto guarded(const char* op, F&& f) -> decltype(f()) {
  using R = decltype(f());
  // Builds the failure in the return type of the call. Error and Result can both be made from an
  // Error, so one branch serves them; for std::optional the text is dropped. A Stop that throws
  // "boom" comes back as "plugin Stop raised an exception: boom".
  auto fail = [op](const std::string& what) -> R {
    if constexpr (IsOptional<R>::value) {
      return std::nullopt;
    } else {
      return R(Error(std::string("plugin ") + op + " raised an exception: " + what));
    }
  };
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

// The agent object of a plug-in as the runtime holds it: every call is guarded so that no
// exception crosses the library border.
class GuardedPlugin final : public AgentPluginInterface {
 public:
  // The pointer is borrowed: nothing here deletes the object, and its code stays mapped because no
  // handle is closed once openObject has returned it.
  explicit GuardedPlugin(AgentPluginInterface* raw) : raw_(raw) {}

  // Capturing by reference works because guarded runs the lambda before it returns. The name
  // passed first serves the error text alone, so it has to be kept in step with the method by
  // hand.
  Result<Json> CallTool(const Context& ctx, const std::string& toolName, const AnyMap& args) override {
    return guarded("CallTool", [&] { return raw_->CallTool(ctx, toolName, args); });
  }
  Error CloseTerminal(const std::string& id) override {
    return guarded("CloseTerminal", [&] { return raw_->CloseTerminal(id); });
  }
  Result<std::string> CreateTerminal(int rows, int cols) override {
    return guarded("CreateTerminal", [&] { return raw_->CreateTerminal(rows, cols); });
  }
  Result<AnyMap> GetCOTPlan(const std::string& planId) override {
    return guarded("GetCOTPlan", [&] { return raw_->GetCOTPlan(planId); });
  }
  std::optional<AgentCapabilities> GetCapabilities() override {
    return guarded("GetCapabilities", [&] { return raw_->GetCapabilities(); });
  }
  Result<AnyMap> GetContext(const std::string& key) override {
    return guarded("GetContext", [&] { return raw_->GetContext(key); });
  }
  Result<AnyMap> GetCredential(const std::string& key) override {
    return guarded("GetCredential", [&] { return raw_->GetCredential(key); });
  }
  Result<Json> GetMemory(const std::string& key) override {
    return guarded("GetMemory", [&] { return raw_->GetMemory(key); });
  }
  Result<AnyMap> GetRAGResult(const std::string& queryKey) override {
    return guarded("GetRAGResult", [&] { return raw_->GetRAGResult(queryKey); });
  }
  std::optional<AgentSchema> GetSchema() override {
    return guarded("GetSchema", [&] { return raw_->GetSchema(); });
  }
  Result<AnyMap> GetTEEInfo() override {
    return guarded("GetTEEInfo", [&] { return raw_->GetTEEInfo(); });
  }
  Result<Json> GetUserPreference(const std::string& userId, const std::string& key) override {
    return guarded("GetUserPreference", [&] { return raw_->GetUserPreference(userId, key); });
  }
  Result<AnyMap> GetUserPreferences(const std::string& userId) override {
    return guarded("GetUserPreferences", [&] { return raw_->GetUserPreferences(userId); });
  }
  Error Initialize(const AnyMap& config) override {
    return guarded("Initialize", [&] { return raw_->Initialize(config); });
  }
  Result<InferenceResponse> ProcessInference(const Context& ctx, const InferenceRequest& request) override {
    return guarded("ProcessInference", [&] { return raw_->ProcessInference(ctx, request); });
  }
  Result<std::string> ReadFromTerminal(const std::string& id) override {
    return guarded("ReadFromTerminal", [&] { return raw_->ReadFromTerminal(id); });
  }
  Error ResizeTerminal(const std::string& id, int rows, int cols) override {
    return guarded("ResizeTerminal", [&] { return raw_->ResizeTerminal(id, rows, cols); });
  }
  Error SetMemory(const std::string& key, const Json& value) override {
    return guarded("SetMemory", [&] { return raw_->SetMemory(key, value); });
  }
  Error Start() override {
    return guarded("Start", [&] { return raw_->Start(); });
  }
  Error Stop() override {
    return guarded("Stop", [&] { return raw_->Stop(); });
  }
  Error StoreCOTPlan(const std::string& planId, const AnyMap& plan) override {
    return guarded("StoreCOTPlan", [&] { return raw_->StoreCOTPlan(planId, plan); });
  }
  Error StoreContext(const std::string& key, const AnyMap& context) override {
    return guarded("StoreContext", [&] { return raw_->StoreContext(key, context); });
  }
  Error StoreCredential(const std::string& key, const AnyMap& credential) override {
    return guarded("StoreCredential", [&] { return raw_->StoreCredential(key, credential); });
  }
  Error StoreRAGResult(const std::string& queryKey, const AnyMap& result, int64_t ttlSeconds) override {
    return guarded("StoreRAGResult", [&] { return raw_->StoreRAGResult(queryKey, result, ttlSeconds); });
  }
  Error StoreUserPreference(const std::string& userId, const AnyMap& preferences) override {
    return guarded("StoreUserPreference", [&] { return raw_->StoreUserPreference(userId, preferences); });
  }
  Error TransferContext(const std::string& sourceKey, const std::string& targetKey) override {
    return guarded("TransferContext", [&] { return raw_->TransferContext(sourceKey, targetKey); });
  }
  Error WriteToTerminal(const std::string& id, const std::string& data) override {
    return guarded("WriteToTerminal", [&] { return raw_->WriteToTerminal(id, data); });
  }
  // guarded cannot be used here: it fails with an Error or std::nullopt, and neither converts to a
  // plain pointer. Null therefore also stands for a plug-in that threw.
  TerminalManager* terminalManager() override {
    try {
      return raw_->terminalManager();
    } catch (...) {
      return nullptr;
    }
  }

 private:
  AgentPluginInterface* const raw_;
};

// The agent object behind an opened shared object's "Plugin" record, or an error. The
// symbol must be a data object large enough for the record, carry the magic number and
// the ABI version of this program, and yield an object.
Result<AgentPluginInterface*> pluginObject(void* handle) {
  // Clears an error left by an earlier call, so that the text read after dlsym belongs to this
  // lookup.
  dlerror();
  void* sym = dlsym(handle, "Plugin");
  if (!sym) {
    const char* why = dlerror();
    return Error(kNotAPlugin, Error(std::string("failed to find Plugin symbol: ") + (why ? why : "symbol not found")));
  }
  Dl_info info{};
  void* extra = nullptr;
  // RTLD_DL_SYMENT asks for the ELF table entry of the symbol, which holds its type and size. Both
  // are tested before the record is read; otherwise a function named Plugin would be taken for a
  // record, and a shorter object would be read past its end.
  const bool found = dladdr1(sym, &info, &extra, RTLD_DL_SYMENT) != 0;
  const auto* entry = static_cast<const ElfW(Sym)*>(extra);
  if (!found || !entry ||
      ELF64_ST_TYPE(entry->st_info) != STT_OBJECT || entry->st_size < sizeof(PluginRecord)) {
    return Error(kNotAPlugin);
  }
  const auto* record = static_cast<const PluginRecord*>(sym);
  // The tests stop at the first mismatch, so `instance` is neither looked at nor called unless the
  // magic number and the ABI version agree with this program's.
  if (record->magic != kPluginMagic || record->abiVersion != kPluginAbiVersion || !record->instance) {
    return Error(kNotAPlugin);
  }
  AgentPluginInterface* agent = nullptr;
  try {
    agent = record->instance();
  } catch (const std::exception& e) {
    return Error(std::string("failed to initialize plugin: ") + e.what());
  } catch (...) {
    return Error("failed to initialize plugin: unknown exception");
  }
  if (!agent) return Error(kNotAPlugin);
  return agent;
}

Time modTime(const struct stat& st) {
  return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local();
}

Error osFailure(const char* step, const char* op, const std::string& path, int errnum) {
  return Error(std::string(step) + ": " + text::osError(op, path, errnum));
}

}  // namespace

// ---- JSON forms ----

OrderedJson toJson(const PluginInfo& v) {
  OrderedJson o = OrderedJson::object();
  o["filePath"] = v.FilePath;
  o["fileName"] = v.FileName;
  if (!v.AgentID.empty()) o["agentId"] = v.AgentID;
  if (!v.Version.empty()) o["version"] = v.Version;
  o["isRegistered"] = v.IsRegistered;
  o["size"] = v.Size;
  o["modTime"] = formatRFC3339Nano(v.ModTime);
  if (v.Metadata) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, val] : *v.Metadata) m[k] = OrderedJson(val);
    o["metadata"] = std::move(m);
  }
  if (!v.ErrorText.empty()) o["error"] = v.ErrorText;
  return o;
}

OrderedJson toJson(const ImportPluginRequest& v) {
  OrderedJson o = OrderedJson::object();
  o["filePath"] = v.FilePath;
  o["agentId"] = v.AgentID;
  o["version"] = v.Version;
  return o;
}

// Reading stops at the first field that fails, so `out` may already hold the fields before it.
Error fromJson(const Json& j, ImportPluginRequest& out) {
  return readRecord(j, "zelvix.ImportPluginRequest", [&]() -> Error {
    if (auto err = json::readField(j, "filePath", out.FilePath)) return err;
    if (auto err = json::readField(j, "agentId", out.AgentID)) return err;
    return json::readField(j, "version", out.Version);
  });
}

AnyMap extractPluginMetadata(const std::string&) {
  return AnyMap{
      {"hasPluginInterface", false},
      {"validationStatus", "pending"},
      {"note", "Plugin validation requires loading - will be validated during import"},
      {"fileType", "shared_library"},
      {"potentialPlugin", true},
  };
}

// ---- the loader ----

AgentPluginLoader::AgentPluginLoader(std::string pluginsDir) : dir_(std::move(pluginsDir)) {}

// The lookup inserts an empty pointer for an object not met before, which is then filled. Entries
// are never removed, so a guard outlives an unload, and loading the same object again hands out
// the same guard. The caller must hold mutex_ exclusively.
std::shared_ptr<AgentPluginInterface> AgentPluginLoader::guardFor(AgentPluginInterface* raw) {
  auto& g = guards_[raw];
  if (!g) g = std::make_shared<GuardedPlugin>(raw);
  return g;
}

namespace {

// The cast comes before the multiplication to make the product 64 bits wide: 2 s and 5 ns give
// 2000000005.
int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// The identity comes from the open descriptor and not from the path, so it describes the file that
// gets mapped even if another is renamed into place meanwhile. The caller must hold mutex_
// exclusively, as opened_ is searched and extended here.
Result<AgentPluginLoader::Opened> AgentPluginLoader::openObject(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Error("failed to load plugin: " + text::osError("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error("failed to load plugin: " + text::osError("fstat", path, e));
  }
  const FileIdentity id{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  if (auto it = opened_.find(id); it != opened_.end()) {
    ::close(fd);
    return Opened{it->second, id};
  }
  // Opened under a name of its own: the dynamic loader hands out the object it already has
  // for a name it has seen, so the plug-in's path would keep yielding its first file. The
  // descriptor's name is unique while the descriptor stays open, which it does from here
  // on, as the object stays loaded. The loader still recognises a file it has mapped by its
  // device and inode.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes an unresolved function fail here and not at some later call; RTLD_LOCAL keeps
  // the symbols of this object from resolving references in objects loaded after it.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    ::close(fd);
    return Error("failed to load plugin: " + text::replaceAll(why ? why : "unknown error", name, path));
  }
  // Two identities can lead to one handle, when dlopen recognises a file whose times have changed;
  // LoadPlugin compares handles for that case.
  opened_.emplace(id, handle);
  return Opened{handle, id};
}

Result<std::shared_ptr<AgentPluginInterface>> AgentPluginLoader::LoadPlugin(const std::string& agentId,
                                                                            const std::string& version,
                                                                            const std::optional<AnyMap>& config) {
  // Held through opening and Initialize: of two callers asking for the same agent at once, the
  // second waits and finds the entry the first has made. A slow Initialize therefore holds up
  // other loads, unloads and listings.
  std::unique_lock lock(mutex_);
  const std::string key = agentId + "_" + version;
  if (auto err = checkAgentFileParts(agentId, version)) return err;
  const std::string path = fs::join(dir_, agentFileName(agentId, version, ".so"));
  struct stat st {};
  // Only a missing file is answered here; after any other failure openObject makes its own attempt
  // on the path.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error("plugin file not found: " + path);
  auto cached = loaded_.find(key);
  if (cached != loaded_.end() &&
      cached->second.file == FileIdentity{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)}) {
    return cached->second.agent;
  }

  auto opened = openObject(path);
  if (!opened.ok()) return opened.error();
  // After a chmod, for example, the change time differs and openObject opens the file again, but
  // dlopen returns the handle it already had. Only the stored identity is refreshed, as going on
  // would initialise a live agent a second time. `cached` is still valid because nothing has
  // touched loaded_ since the lookup.
  if (cached != loaded_.end() && cached->second.handle == opened->handle) {
    cached->second.file = opened->file;  // the same object (only the file's times changed)
    return cached->second.agent;
  }
  auto raw = pluginObject(opened->handle);
  if (!raw.ok()) return raw.error();

  auto agent = guardFor(*raw);
  // Called through the guard, so an exception comes back as an error. On failure loaded_ stays as
  // it was, with any earlier agent under this key, while the object remains in opened_; a later
  // load finds it there and tries Initialize again.
  if (auto err = agent->Initialize(agentInitConfig(agentId, version, config))) {
    return Error::wrap("failed to initialize plugin", err);
  }
  loaded_[key] = Loaded{path, opened->handle, agent, opened->file};
  return agent;
}

Error AgentPluginLoader::UnloadPlugin(const std::string& agentId, const std::string& version) {
  std::unique_lock lock(mutex_);
  const std::string key = agentId + "_" + version;
  auto it = loaded_.find(key);
  if (it == loaded_.end()) return Error("plugin not loaded: " + key);
  // Stop runs with the lock held, so no load can fetch the agent from the cache between its
  // stopping and its removal.
  if (auto err = it->second.agent->Stop()) return Error::wrap("failed to stop plugin", err);
  // The shared object stays open: loading the file again finds it in the process.
  loaded_.erase(it);
  return {};
}

std::vector<std::string> AgentPluginLoader::ListLoadedPlugins() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(loaded_.size());
  for (const auto& [k, _] : loaded_) keys.push_back(k);
  return keys;
}

Result<std::vector<std::string>> AgentPluginLoader::DiscoverPlugins() { return discoverAgentFiles(dir_, ".so"); }

Result<PluginInfo> AgentPluginLoader::analyzePluginFile(const std::string& path, const std::string& ending) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osFailure("failed to stat file", "stat", path, errno);
  PluginInfo info;
  info.FilePath = path;
  info.FileName = fs::baseName(path);
  info.Size = st.st_size;
  info.ModTime = modTime(st);
  // The name alone decides. "agent_my_agent_2.1.so" has the middle part "my_agent_2.1", cut at
  // index 8 into "my_agent" and "2.1". "agent_foo.so" leaves "foo" without an underscore, so the
  // id and version stay empty. IsRegistered thus tells that the name could be split, not that the
  // agent is loaded.
  if (auto middle = agentFileMiddle(info.FileName, ending)) {
    const auto cut = middle->rfind('_');
    if (cut != std::string::npos) {
      info.AgentID = middle->substr(0, cut);
      info.Version = middle->substr(cut + 1);
      info.IsRegistered = true;
    }
  }
  info.Metadata = extractPluginMetadata(path);
  return info;
}

Result<std::vector<PluginInfo>> AgentPluginLoader::DiscoverAllPlugins() {
  std::vector<PluginInfo> out;
  for (const auto& name : listEntries(dir_, "", ".so")) {
    const std::string path = fs::join(dir_, name);
    auto info = analyzePluginFile(path, ".so");
    if (info.ok()) {
      out.push_back(std::move(*info));
      continue;
    }
    // A file that cannot be described is still listed, with the reason. If the second stat fails
    // too, Size stays 0.
    PluginInfo failed;
    failed.FilePath = path;
    failed.FileName = name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      failed.Size = st.st_size;
      failed.ModTime = modTime(st);
    }
    failed.ErrorText = info.error().message();
    out.push_back(std::move(failed));
  }
  return out;
}

Error AgentPluginLoader::ImportPlugin(const ImportPluginRequest& request) {
  if (request.FilePath.empty() || request.AgentID.empty() || request.Version.empty()) {
    return Error("filePath, agentId, and version are required");
  }
  if (auto err = checkAgentFileParts(request.AgentID, request.Version)) return err;
  // An agent id and version name one agent, a shared object or a WebAssembly module: a file
  // of either kind means the agent is there already.
  const std::string exists =
      "plugin with ID '" + request.AgentID + "' and version '" + request.Version + "' already exists";
  struct stat st {};
  for (const char* ending : {".so", ".wasm"}) {
    // lstat does not follow links, so a dangling symbolic link counts as a name already taken.
    if (::lstat(fs::join(dir_, agentFileName(request.AgentID, request.Version, ending)).c_str(), &st) == 0) {
      return Error(exists);
    }
  }

  // Only a regular file that starts like a shared object or a WebAssembly module, from
  // outside the application-data folder, is taken. Every other source (missing, unreadable,
  // a folder, a device, a pipe, the program's own data, any other content) gets the same
  // answer, so an import tells nothing about the paths it is given.
  const Error refused("source plugin file is not an importable plugin: " + request.FilePath);
  if (utils::insideAppData(request.FilePath)) return refused;
  // Opened without waiting (a FIFO would block here).
  const int in = ::open(request.FilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return refused;
  // The file as opened, wherever links led, is checked again.
  char opened[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the length `n`.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(in)).c_str(), opened, sizeof opened - 1);
  unsigned char magic[4] = {0, 0, 0, 0};
  // The order matters: the file type is tested before anything is read, and n > 0 before `n`
  // becomes a length, since a failed readlink gives -1. pread leaves the file offset at 0, so the
  // copy below starts at the first byte. A file shorter than four bytes is refused.
  const bool readable = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && n > 0 &&
                        !utils::insideAppData(std::string(opened, static_cast<size_t>(n))) &&
                        ::pread(in, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic);
  // The literal is split because in "\x7fELF" the E would be read as another hex digit. memcmp
  // takes a fixed length, which the WebAssembly magic needs as it begins with a zero byte.
  const bool sharedObject = readable && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  const bool module = readable && std::memcmp(magic, "\0asm", 4) == 0;
  if (!sharedObject && !module) {
    ::close(in);
    return refused;
  }
  // Stored where the loader of its kind looks for it.
  const std::string target =
      fs::join(dir_, agentFileName(request.AgentID, request.Version, module ? ".wasm" : ".so"));
  // Created exclusively (a file that appeared since the check above is never overwritten)
  // and readable by the owner only.
  const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // errno is saved before close can change it. EEXIST gets the same answer as the lstat check
  // above.
  if (out < 0) {
    const int e = errno;
    ::close(in);
    if (e == EEXIST) return Error(exists);
    return osFailure("failed to create target file", "open", target, e);
  }
  Error copyErr;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = osFailure("failed to copy plugin file", "read", request.FilePath, errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may take less than it is given: if 40000 of 65536 bytes go out, the next round writes
    // the remaining 25536 from buf + 40000.
    while (done < n) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = osFailure("failed to copy plugin file", "write", target, errno);
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (copyErr) break;
  }
  ::close(in);
  // close can report a write failure that was held back until now, so its result counts. It stands
  // first in the condition to run even after a failed copy, and the earlier error is then kept.
  if (::close(out) != 0 && !copyErr) copyErr = osFailure("failed to copy plugin file", "close", target, errno);
  // A partial file left behind would be listed as a plug-in and would block the next import under
  // this name.
  if (copyErr) ::unlink(target.c_str());
  return copyErr;
}

}  // namespace orvane::zelvix
