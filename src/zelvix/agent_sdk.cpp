/*
 * Finds the agent SDK folder, checks that its parts exist and assembles the compiler's argument
 * vector for a plug-in, without running the compiler.
 */
#include "zelvix/agent_sdk.h"

#include <cstdlib>

#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::zelvix {

Result<std::string> agentSdkDir() {
  // An empty setting counts as unset.
  if (const char* dir = std::getenv(kAgentSdkDirSetting); dir && *dir) return std::string(dir);
  auto exe = fs::executablePath();
  if (!exe.ok()) return Error::wrap("failed to find the agent SDK", exe.error());
  return fs::join(fs::dirName(*exe), "agent-sdk");
}

Error checkAgentSdk(const std::string& sdkDir) {
  for (const char* part : {"include/zelvix/agent_plugin.h", kAgentSdkLibrary, "plugin.flags"}) {
    const std::string path = fs::join(sdkDir, part);
    if (!fs::exists(path)) return Error("agent SDK incomplete: " + path + " is missing");
  }
  return {};
}

Result<std::vector<std::string>> pluginBuildCommand(const std::string& sdkDir, const std::vector<std::string>& sources,
                                                    const std::string& output) {
  auto flags = fs::readFile(fs::join(sdkDir, "plugin.flags"));
  if (!flags.ok()) return Error::wrap("failed to read the agent SDK's flags", flags.error());
  const char* cxx = std::getenv("ORVANE_CXX");
  std::vector<std::string> argv{cxx && *cxx ? cxx : "c++", "-std=c++20", "-shared", "-fPIC", "-O2"};
  // Sources precede the SDK's flags because a linker normally takes from a static library only
  // what earlier inputs still need.
  argv.insert(argv.end(), sources.begin(), sources.end());
  argv.push_back("-o");
  argv.push_back(output);
  for (const auto& line : text::split(*flags, "\n")) {
    const std::string arg = text::trimSpace(line);
    // Each line stays one argument, even with spaces inside. With the SDK in /opt/sdk,
    // "-I{sdk}/include" becomes "-I/opt/sdk/include".
    if (!arg.empty()) argv.push_back(text::replaceAll(arg, "{sdk}", sdkDir));
  }
  return argv;
}

}  // namespace orvane::zelvix
