/*
 * Copies the process environment and filters the copy by variable name. Both filtered forms go
 * through environmentWithout, whose predicate argument alone decides which names are dropped.
 * isAllowedChildVariable stands apart: it judges a single name by its spelling and by its own
 * list, and does not consult the secret names.
 */
#include "platform/os/environment.h"

#include <algorithm>
#include <array>

#include "platform/text/text.h"

extern char** environ;

namespace orvane {

namespace {

// Without a '=', find gives npos and the whole entry is taken as the name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environmentWithout(bool (*drop)(std::string_view)) {
  std::vector<std::string> kept;
  for (auto& entry : currentEnvironment()) {
    if (!drop(nameOf(entry))) kept.push_back(std::move(entry));
  }
  return kept;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  // environ itself can be null, for instance after clearenv, so it is tested before the entry it
  // points to.
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

bool isProgramSecret(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kSecrets = {
      "JWT_SECRET",       "DEFAULT_ADMIN_PASSWORD", "AGENT_API_KEY",     "CEREBRAS_API_KEY", "GEMINI_API_KEY",
      "DEEPSEEK_API_KEY", "OPENAI_API_KEY",         "ANTHROPIC_API_KEY", "CLAUDE_API_KEY",   "GROQ_API_KEY",
      "MISTRAL_API_KEY",  "COHERE_API_KEY",         "OPENROUTER_API_KEY"};
  return std::find(kSecrets.begin(), kSecrets.end(), name) != kSecrets.end();
}

bool isSecretVariable(std::string_view name) { return isProgramSecret(name) || name.ends_with("_API_KEY"); }

std::vector<std::string> environmentWithoutProgramSecrets() { return environmentWithout(&isProgramSecret); }

std::vector<std::string> environmentWithoutSecrets() { return environmentWithout(&isSecretVariable); }

bool isAllowedChildVariable(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // A digit passes only after the first character: "A1" is accepted, "1A" is refused at i = 0.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  // These two prefixes match in any letter case, so "Ld_x" is refused; the names below are
  // compared exactly.
  if (startsWithFold(name, "LD_") || startsWithFold(name, "npm_config_")) return false;
  static constexpr std::array<std::string_view, 9> kInterpreterSettings = {
      "NODE_OPTIONS", "NODE_PATH", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "BASH_ENV", "ENV", "GCONV_PATH", "PATH"};
  return std::find(kInterpreterSettings.begin(), kInterpreterSettings.end(), name) == kInterpreterSettings.end();
}

}  // namespace orvane
