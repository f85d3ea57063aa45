#include "platform/os/environment.h"

extern char** environ;

namespace orvane {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

bool isSecretVariable(std::string_view name) {
  return name == "JWT_SECRET" || name == "DEFAULT_ADMIN_PASSWORD" || name.ends_with("_API_KEY");
}

std::vector<std::string> environmentWithoutSecrets() {
  std::vector<std::string> kept;
  for (auto& entry : currentEnvironment()) {
    if (!isSecretVariable(std::string_view(entry).substr(0, entry.find('=')))) kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace orvane
