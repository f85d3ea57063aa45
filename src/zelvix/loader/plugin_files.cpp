/*
 * Builds agent file names from an id and a version, finds such files in a folder and cuts the
 * names open again. The functions share no state, but agentFileName joins its parts unchecked, so
 * a caller has to run checkAgentFileParts before using the name in a path.
 */
#include "zelvix/loader/plugin_files.h"

#include "platform/core/id.h"
#include "platform/os/fs.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace orvane::zelvix {

Error checkAgentFileParts(const std::string& agentId, const std::string& version) {
  if (!fs::isSafeIdentifier(agentId)) return Error("invalid agent id: " + json::quote(agentId));
  if (!fs::isSafeIdentifier(version)) return Error("invalid version: " + json::quote(version));
  return {};
}

std::string agentFileName(const std::string& agentId, const std::string& version, std::string_view ending) {
  std::string name(kAgentPrefix);
  name += agentId;
  name += '_';
  name += version;
  name += ending;
  return name;
}

std::vector<std::string> listEntries(const std::string& folder, std::string_view prefix, std::string_view ending) {
  std::vector<std::string> out;
  auto names = fs::listDir(folder);
  if (!names.ok()) return out;
  for (auto& n : *names) {
    // Both affixes must fit without overlapping ("agent_.so" is no agent file).
    if (n.size() >= prefix.size() + ending.size() && text::startsWith(n, prefix) && text::endsWith(n, ending)) {
      out.push_back(std::move(n));
    }
  }
  return out;
}

// The length test comes first and keeps the unsigned subtraction below from wrapping.
// "agent_my_agent_2.1.so" has 21 characters, less 6 and 3, which leaves the 12 of "my_agent_2.1".
std::optional<std::string> agentFileMiddle(std::string_view name, std::string_view ending) {
  if (name.size() < kAgentPrefix.size() + ending.size() || !text::startsWith(name, kAgentPrefix) ||
      !text::endsWith(name, ending)) {
    return std::nullopt;
  }
  return std::string(name.substr(kAgentPrefix.size(), name.size() - kAgentPrefix.size() - ending.size()));
}

std::vector<std::string> discoverAgentFiles(const std::string& folder, std::string_view ending) {
  std::vector<std::string> out;
  // The result can be dereferenced unchecked because listEntries has already applied the same
  // length, prefix and ending tests.
  for (const auto& n : listEntries(folder, kAgentPrefix, ending)) out.push_back(*agentFileMiddle(n, ending));
  return out;
}

AnyMap agentInitConfig(const std::string& agentId, const std::string& version, const std::optional<AnyMap>& config) {
  AnyMap out{{"agentID", agentId}, {"version", version}};
  if (config) {
    for (const auto& [k, v] : *config) out[k] = v;
  }
  return out;
}

}  // namespace orvane::zelvix
