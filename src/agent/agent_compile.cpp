// The agent builder's compile step: one compiler run over the rendered sources, the output
// checks, the move into the plug-ins folder and the metadata file beside the plug-in.
//
// A shared object is built by ${ORVANE_CXX:-c++} -std=c++20 -shared -fPIC -O2 with the agent
// SDK's flags, from the folder's ".cpp" files taken as one translation unit; a WebAssembly
// module by ${ORVANE_WASM_CC:-clang} --target=wasm32-wasi -O2, the sources read as C. The
// compiler writes a temporary file in the plug-ins folder, which is checked and then renamed
// into place, so a plug-in that a process has loaded is never rewritten.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "agent/agent_builder.h"
#include "platform/os/environment.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "zelvix/agent_sdk.h"

namespace orvane::agent {

namespace {

constexpr const char* kPluginVersion = "1.0";

// "plugin" -> "Plugin": the first letter of every word in upper case.
std::string titleCase(const std::string& s) {
  std::string out = s;
  bool start = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (start && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
    start = !(std::isalnum(u) || c == '_' || c == '\'' || u >= 0x80);
  }
  return out;
}

std::string absolutePath(const std::string& path) {
  if (text::startsWith(path, "/")) return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return fs::cleanPath(fs::join(buf, path));
}

// The names of the folder's files with the ending, sorted.
std::vector<std::string> sourcesIn(const std::string& dir, std::string_view ending) {
  std::vector<std::string> out;
  auto names = fs::listDir(dir);
  if (!names.ok()) return out;
  for (const auto& name : *names) {
    if (text::endsWith(name, ending)) out.push_back(name);
  }
  return out;
}

// The one translation unit of a shared-object build, read by the compiler from its
// standard input in the source folder: the SDK's header of the templates first, then every
// source. One unit reads the headers once instead of once per source.
Result<std::string> translationUnit(const std::vector<std::string>& sources) {
  std::string unit = "#include \"zelvix/plugin_settings.h\"\n";
  for (const auto& name : sources) {
    if (!fs::isSafeIdentifier(name)) return Error("unsupported source file name: " + json::quote(name));
    unit += "#include \"" + name + "\"\n";
  }
  return unit;
}

std::string compilerName(const char* setting, const char* fallback) {
  const char* v = std::getenv(setting);
  return v && *v ? v : fallback;
}

// Up to the first four bytes of a file (missing bytes are zero).
Result<std::array<unsigned char, 4>> fileHeader(const std::string& path) {
  std::array<unsigned char, 4> head{};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error("cannot open plugin file: " + text::osError("open", path, errno));
  const size_t got = std::fread(head.data(), 1, head.size(), f);
  const bool failed = got < head.size() && std::ferror(f);
  const int e = errno;
  std::fclose(f);
  if (failed) return Error("cannot read plugin header: " + text::osError("read", path, e));
  return head;
}

Error validateWasmModule(const std::string& path) {
  auto head = fileHeader(path);
  if (!head.ok()) return head.error();
  if (std::memcmp(head->data(), "\0asm", 4) != 0) {
    return Error("plugin file does not appear to be a valid WebAssembly module");
  }
  return {};
}

// A fresh, unused name for the compiler's output in the plug-ins folder; it begins with "."
// so that no discovery ever lists it.
Result<std::string> reserveOutputName(const std::string& dir, const std::string& fileName) {
  std::string tmpl = fs::join(dir, "." + fileName + ".tmp.XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return Error(text::osError("open", tmpl, errno));
  ::close(fd);
  return std::string(buf.data());
}

}  // namespace

Result<std::string> AgentBuilder::compilePluginWithConfig(const std::string& sourceDir, const AgentConfig& config,
                                                          const Context& ctx) {
  const std::string& id = config.AgentID;
  const std::string target = config.BuildTarget.empty() ? "plugin" : config.BuildTarget;
  const bool wasm = config.BuildTarget == "wasm";
  auto log = [&](const std::string& line) { addBuildLog(id, line); };

  log("Starting " + target + " compilation");
  updateBuildStatus(id, "building", "Compiling " + target, 50);
  if (!fs::isSafeIdentifier(id)) {
    log("ERROR: invalid agent id");
    return Error("invalid agent id: " + json::quote(id));
  }
  if (!fs::exists(fs::join(sourceDir, "main.cpp"))) {
    log("ERROR: main.cpp not found in source directory");
    return Error("main.cpp not found in source directory");
  }

  // The compiler (and, for a shared object, the agent SDK) must be there.
  updateBuildStatus(id, "building", "Checking C++ compiler and agent SDK", 60);
  std::string sdkDir;
  auto toolchain = [&]() -> Error {
    if (!wasm) {
      auto dir = zelvix::agentSdkDir();
      if (!dir.ok()) return dir.error();
      sdkDir = *dir;
      if (auto err = zelvix::checkAgentSdk(sdkDir)) return err;
    }
    auto found = lookPath(wasm ? compilerName("ORVANE_WASM_CC", "clang") : compilerName("ORVANE_CXX", "c++"));
    return found.ok() ? Error() : found.error();
  }();
  if (toolchain) {
    log("ERROR: Failed to check C++ toolchain: " + toolchain.message());
    return Error::wrap("failed to check C++ toolchain", toolchain);
  }

  const std::string fileName = "agent_" + id + "_" + kPluginVersion + (wasm ? ".wasm" : ".so");
  const std::string pluginPath = fs::join(outputPath_, fileName);
  const std::string outputDir = absolutePath(outputPath_);

  // One build of an agent at a time, from the compiler run to the metadata file.
  std::shared_ptr<std::mutex> agentLock;
  {
    std::lock_guard<std::mutex> guard(buildLocksMu_);
    auto& slot = buildLocks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    agentLock = slot;
  }
  std::lock_guard<std::mutex> building(*agentLock);

  auto tmp = reserveOutputName(outputDir, fileName);
  if (!tmp.ok()) {
    log("ERROR: Failed to create output file: " + tmp.error().message());
    return Error::wrap("failed to create output file", tmp.error());
  }
  struct TempRemover {
    std::string path;
    ~TempRemover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } tempFile{*tmp};

  const std::vector<std::string> sources = sourcesIn(sourceDir, ".cpp");
  ProcessOptions opts;
  opts.dir = sourceDir;
  opts.newProcessGroup = true;  // the compiler's own children end with it
  opts.endWithParent = true;    // and all of them with the program, however it ends
  opts.env = environmentWithoutSecrets();
  if (wasm) {
    updateBuildStatus(id, "building", "Compiling WebAssembly", 70);
    log("Running WASM build command");
    opts.argv = {compilerName("ORVANE_WASM_CC", "clang"), "--target=wasm32-wasi", "-O2", "-x", "c"};
    for (const auto& name : sources) opts.argv.push_back("./" + name);  // never taken as an option
    opts.argv.insert(opts.argv.end(), {"-o", *tmp});
  } else {
    updateBuildStatus(id, "building", "Compiling C++ plugin", 70);
    log("Running plugin build command");
    auto unit = translationUnit(sources);
    std::vector<std::string> inputs{"-x", "c++", "-", "-x", "none"};
    // The SDK's share of the templates' plug-ins, where the SDK has it; the SDK's library
    // after it still serves whatever else the sources call.
    if (const std::string parts = fs::join(sdkDir, zelvix::kAgentSdkPartsLibrary); fs::exists(parts)) {
      inputs.push_back(parts);
    }
    auto argv = unit.ok() ? zelvix::pluginBuildCommand(sdkDir, inputs, *tmp)
                          : Result<std::vector<std::string>>(unit.error());
    if (!argv.ok()) {
      log("Compilation failed: " + argv.error().message() + "\nOutput: ");
      return Error("failed to compile " + target + ": " + argv.error().message() + "\nOutput: ", argv.error());
    }
    opts.argv = std::move(*argv);
    opts.stdinData = std::move(*unit);
  }

  auto run = runProcess(ctx, opts);
  std::string output;
  if (run.ok()) output = run->out + run->err;
  Error failure;
  if (!run.ok()) failure = run.error();
  else if (!run->success()) failure = Error(run->statusText());
  if (failure) {
    log("Compilation failed: " + failure.message() + "\nOutput: " + output);
    return Error("failed to compile " + target + ": " + failure.message() + "\nOutput: " + output, failure);
  }
  if (!output.empty()) log("Compilation output: " + output);

  struct stat st {};
  if (::stat(tmp->c_str(), &st) != 0 || st.st_size == 0) {
    // The reserved name exists from the start: an empty file is no output.
    log("ERROR: Output file was not created at " + pluginPath);
    return Error("output file was not created: " + pluginPath);
  }
  if (auto err = wasm ? validateWasmModule(*tmp) : validateCompiledPlugin(*tmp)) {
    log("ERROR: Plugin validation failed: " + err.message());
    return Error::wrap("plugin validation failed", err);
  }
  // A plug-in that a process has loaded is replaced, never rewritten.
  if (::chmod(tmp->c_str(), 0755) != 0 || ::rename(tmp->c_str(), fs::join(outputDir, fileName).c_str()) != 0) {
    const Error err(text::osError("rename", *tmp, errno));
    log("ERROR: Failed to move plugin into place: " + err.message());
    return Error::wrap("failed to move plugin into place", err);
  }
  tempFile.path.clear();

  if (auto err = createPluginMetadata(config, pluginPath)) log("WARNING: Failed to create metadata: " + err.message());
  log(titleCase(target) + " compiled successfully: " + pluginPath);
  return pluginPath;
}

Result<std::string> AgentBuilder::compilePlugin(const std::string& agentId, const std::string& sourceDir) {
  auto config = GetAgent(agentId);
  if (!config.ok()) return Error::wrap("failed to get agent config", config.error());
  return compilePluginWithConfig(sourceDir, *config);
}

Error AgentBuilder::validateCompiledPlugin(const std::string& pluginPath) const {
  struct stat st {};
  if (::stat(pluginPath.c_str(), &st) != 0) {
    return Error("plugin file not accessible: " + text::osError("stat", pluginPath, errno));
  }
  if (st.st_size == 0) return Error("plugin file is empty");
  if ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) return Error("plugin file is not readable");
  auto head = fileHeader(pluginPath);
  if (!head.ok()) return head.error();
  if (std::memcmp(head->data(), "\x7f" "ELF", 4) != 0) {
    return Error("plugin file does not appear to be a valid shared library");
  }
  return {};
}

Error AgentBuilder::createPluginMetadata(const AgentConfig& config, const std::string& pluginPath) const {
  struct stat st {};
  if (::stat(pluginPath.c_str(), &st) != 0) {
    return Error("failed to stat plugin file: " + text::osError("stat", pluginPath, errno));
  }
  std::string version = kPluginVersion;
  if (auto it = config.ExtraParams.find("version");
      it != config.ExtraParams.end() && it->second.is_string() && !it->second.get<std::string>().empty()) {
    version = it->second.get<std::string>();
  }
  const Time now = Time::now();
  const json::Json meta{{"agent_id", config.AgentID},
                        {"agent_name", config.Name},
                        {"build_timestamp", now.unix()},
                        {"builder_version", "1.0"},
                        {"created_at", formatRFC3339(now)},
                        {"file_mode", text::fileMode(st.st_mode)},
                        {"file_size", static_cast<int64_t>(st.st_size)},
                        {"version", version}};
  const std::string metaPath = pluginPath + ".meta";
  // Replaced whole for its readers, not synced: it is no more durable than the plug-in it
  // describes, which the compiler wrote without a sync either.
  if (auto err = fs::writeFileAtomic(metaPath, json::writeIndented(meta), 0644, /*sync=*/false)) {
    return Error::wrap("failed to write metadata file", err);
  }
  ::chmod(metaPath.c_str(), 0644);  // whatever the creation mask
  return {};
}

Result<AnyMap> AgentBuilder::GetPluginMetadata(const std::string& agentId) {
  auto pluginPath = GetPluginPath(agentId);
  if (!pluginPath.ok()) return Error::wrap("failed to get plugin path", pluginPath.error());
  auto text = fs::readFile(*pluginPath + ".meta");
  if (!text.ok()) {
    struct stat st {};
    if (::stat(pluginPath->c_str(), &st) != 0) {
      return Error::wrap("failed to read metadata file and plugin file", text.error());
    }
    return AnyMap{{"agent_id", agentId},
                  {"created_at", formatRFC3339(Time::fromUnix(st.st_mtim.tv_sec).local())},
                  {"file_size", static_cast<int64_t>(st.st_size)},
                  {"version", kPluginVersion},
                  {"source", "file_stat"}};
  }
  auto parsed = json::parse(*text);
  if (!parsed.ok()) return Error::wrap("failed to parse metadata", parsed.error());
  if (!parsed->is_object()) return Error("failed to parse metadata: the metadata is not a JSON object");
  AnyMap meta = parsed->get<AnyMap>();
  meta["source"] = "metadata_file";
  return meta;
}

std::vector<std::string> RemoveLeftOverBuildOutputs(const std::string& pluginsDir) {
  std::vector<std::string> removed;
  const uid_t me = ::geteuid();
  // A regular file or folder of this user, never followed through a link.
  auto mine = [me](const std::string& path, bool folder) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == me && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  };

  if (auto names = fs::listDir(pluginsDir); names.ok()) {
    for (const auto& name : *names) {
      if (!text::startsWith(name, ".agent_")) continue;
      if (name.find(".so.tmp.") == std::string::npos && name.find(".wasm.tmp.") == std::string::npos) continue;
      const std::string path = fs::join(pluginsDir, name);
      if (mine(path, false) && ::unlink(path.c_str()) == 0) removed.push_back(path);
    }
  }

  const char* env = std::getenv("TMPDIR");
  const std::string tmp = (env && *env) ? env : "/tmp";
  if (auto names = fs::listDir(tmp); names.ok()) {
    for (const auto& name : *names) {
      if (!text::startsWith(name, kBuildFolderPrefix)) continue;
      const std::string dir = fs::join(tmp, name);
      const std::string mark = fs::join(dir, kBuildFolderMark);
      if (!mine(dir, true) || !mine(mark, false)) continue;
      auto owner = fs::readFile(mark);
      if (!owner.ok() || text::trimSpace(*owner) != pluginsDir) continue;
      if (!fs::removeAll(dir)) removed.push_back(dir);
    }
  }
  return removed;
}

}  // namespace orvane::agent
