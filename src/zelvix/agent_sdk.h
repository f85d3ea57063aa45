// Where the agent SDK lies and how a plug-in is compiled against it.
//
// The SDK is a folder: "include" (the public headers), "lib/liborvane_agent_sdk.a" (one
// position-independent static library) and "plugin.flags" (the compiler and linker
// arguments a plug-in build adds, one a line, "{sdk}" standing for the folder). The build
// lays it beside the program ("agent-sdk"); the setting ORVANE_AGENT_SDK_DIR points
// elsewhere.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace orvane::zelvix {

inline constexpr const char* kAgentSdkDirSetting = "ORVANE_AGENT_SDK_DIR";
inline constexpr const char* kAgentSdkLibrary = "lib/liborvane_agent_sdk.a";
// The library's share that a plug-in of the builder's templates links (what
// plugin_settings.h declares, and all it needs), as one member; put before the SDK's flags,
// it spares the link the search of the whole library.
inline constexpr const char* kAgentSdkPartsLibrary = "lib/liborvane_agent_parts.a";

// ORVANE_AGENT_SDK_DIR when set and not empty, else "agent-sdk" beside the program.
Result<std::string> agentSdkDir();
// Fails when the folder lacks the headers, the library or the flags file.
Error checkAgentSdk(const std::string& sdkDir);
// The argument vector of one plug-in build: ${ORVANE_CXX:-c++} -std=c++20 -shared -fPIC
// -O2, the sources, -o output, then the SDK's flags.
Result<std::vector<std::string>> pluginBuildCommand(const std::string& sdkDir, const std::vector<std::string>& sources,
                                                    const std::string& output);

}  // namespace orvane::zelvix
