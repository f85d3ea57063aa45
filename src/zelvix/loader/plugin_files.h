// The naming rule of agent files in the plug-ins folder, shared by the shared-object and
// the WebAssembly loaders: "agent_" + agent id + "_" + version + ending (".so", ".wasm"),
// directly inside the folder. A name is read back by cutting the part between "agent_"
// and the ending at its last underscore, so ids may hold underscores and versions not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

inline constexpr std::string_view kAgentPrefix = "agent_";

// Refuses an agent id or version that may not become part of a path (the identifier rule:
// [A-Za-z0-9_.-]{1,128}, not "." or "..").
Error checkAgentFileParts(const std::string& agentId, const std::string& version);

// "agent_<id>_<version><ending>".
std::string agentFileName(const std::string& agentId, const std::string& version, std::string_view ending);

// The part of an agent file name between "agent_" and `ending` ("my_agent_2.1" for
// "agent_my_agent_2.1.so"), or nothing when the name has not that form.
std::optional<std::string> agentFileMiddle(std::string_view name, std::string_view ending);

// The names of the folder's entries that begin with `prefix` and end with `ending`, in
// ascending byte order; a folder that is missing or unreadable gives an empty list.
std::vector<std::string> listEntries(const std::string& folder, std::string_view prefix, std::string_view ending);

// The middle part of each agent file of the folder with the ending ("my_agent_2.1" for
// "agent_my_agent_2.1.so"), in ascending byte order of the file names.
std::vector<std::string> discoverAgentFiles(const std::string& folder, std::string_view ending);

// The configuration an agent's Initialize receives: "agentID" and "version" first, then
// every entry of the caller's map over them.
AnyMap agentInitConfig(const std::string& agentId, const std::string& version, const std::optional<AnyMap>& config);

}  // namespace orvane::zelvix
