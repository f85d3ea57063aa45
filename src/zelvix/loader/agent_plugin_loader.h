// Shared-object agent plug-ins: opening, initialising and caching them, listing the
// plug-ins folder and importing plug-in files into it.
//
// A plug-in file is "agent_<id>_<version>.so" directly in the plug-ins folder; it exports
// the record "Plugin" (agent_plugin.h). An opened shared object is never closed. A file is
// known by its identity (device, inode, size, modification and change times), not by its
// name: a new file at a plug-in's path (a rebuild renames one into place) is opened as an
// object of its own, while the same file is opened only once; earlier objects stay mapped.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "zelvix/agent_plugin.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

// One file of the plug-ins folder, as the plug-in discovery route shows it.
struct PluginInfo {
  std::string FilePath;  // the folder joined with the file name
  std::string FileName;
  std::string AgentID;  // "agentId", omitted when empty
  std::string Version;  // omitted when empty
  bool IsRegistered = false;
  int64_t Size = 0;
  Time ModTime;                   // written as RFC 3339 with the local offset
  std::optional<AnyMap> Metadata;  // omitted when absent
  std::string ErrorText;           // "error", omitted when empty
};
OrderedJson toJson(const PluginInfo& v);

// The body of the import route.
struct ImportPluginRequest {
  std::string FilePath;
  std::string AgentID;
  std::string Version;
};
OrderedJson toJson(const ImportPluginRequest& v);
Error fromJson(const Json& j, ImportPluginRequest& out);

class AgentPluginLoader {
 public:
  explicit AgentPluginLoader(std::string pluginsDir);

  // The agent of "agent_<id>_<version>.so", opened and initialised at its first load and
  // cached after; a cached agent is returned as it is (the configuration is then ignored)
  // while the file at the path is the one it came from. A different file there (rebuilt,
  // replaced) is opened and initialised anew and replaces the cached agent; the earlier
  // agent is neither stopped nor unloaded here.
  // Initialize receives "agentID" and "version", overridden by the caller's entries. The
  // caller starts the agent. Exceptions thrown by the plug-in become errors.
  Result<std::shared_ptr<AgentPluginInterface>> LoadPlugin(const std::string& agentId, const std::string& version,
                                                           const std::optional<AnyMap>& config = std::nullopt);
  // Stops a cached agent and forgets it (kept when Stop fails).
  Error UnloadPlugin(const std::string& agentId, const std::string& version);
  // The cache keys ("<id>_<version>"), in no particular order.
  std::vector<std::string> ListLoadedPlugins();
  // "<id>_<version>" of every "agent_*.so" of the folder, in ascending order of the names.
  Result<std::vector<std::string>> DiscoverPlugins();
  // Every "*.so" of the folder, described from its name and status.
  Result<std::vector<PluginInfo>> DiscoverAllPlugins();
  // Copies a plug-in file into the folder under the naming rule, mode 0600: a shared object
  // as "agent_<id>_<version>.so", a WebAssembly module as "agent_<id>_<version>.wasm". Only a
  // regular file that starts with the ELF or WebAssembly magic and lies outside the
  // application-data folder is taken; any other source is "source plugin file is not an
  // importable plugin: <path>". An agent id and version that either file holds already is
  // "plugin with ID '<id>' and version '<version>' already exists".
  Error ImportPlugin(const ImportPluginRequest& request);

  const std::string& pluginsDir() const { return dir_; }

 private:
  // What tells one file from another at the same path.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;
    auto operator<=>(const FileIdentity&) const = default;
  };
  struct Loaded {
    std::string path;
    void* handle = nullptr;
    std::shared_ptr<AgentPluginInterface> agent;
    FileIdentity file;
  };
  struct Opened {
    void* handle = nullptr;
    FileIdentity file;
  };
  // The shared object of the file at `path` now, with that file's identity: opened once per
  // identity, through a descriptor that stays open for the life of the process (as the
  // object stays loaded).
  Result<Opened> openObject(const std::string& path);
  Result<PluginInfo> analyzePluginFile(const std::string& path, const std::string& ending);
  std::shared_ptr<AgentPluginInterface> guardFor(AgentPluginInterface* raw);

  const std::string dir_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Loaded> loaded_;
  // One guard per agent object, so that a reload after an unload yields the same object.
  std::unordered_map<AgentPluginInterface*, std::shared_ptr<AgentPluginInterface>> guards_;
  // Every file identity opened, with its object.
  std::map<FileIdentity, void*> opened_;
};

// The descriptive metadata of every examined plug-in file (built from nothing but its name).
AnyMap extractPluginMetadata(const std::string& path);

}  // namespace orvane::zelvix
