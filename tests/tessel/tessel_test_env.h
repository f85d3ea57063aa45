// Helpers for the provider library's tests: a clean library environment and a logger that
// keeps its lines.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessel/utils/logging.h"

extern char** environ;

namespace orvane::tessel::testing {

// Clears every library setting (LLM_*, *_API_KEY, OLLAMA_ENDPOINT) for the test's life and
// restores the earlier environment afterwards.
class CleanLibraryEnv {
 public:
  CleanLibraryEnv() {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (isLibrarySetting(name)) saved_[name] = entry.substr(eq + 1);
    }
    for (const auto& [name, _] : saved_) unsetenv(name.c_str());
  }
  ~CleanLibraryEnv() {
    for (const auto& name : touched_) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  CleanLibraryEnv(const CleanLibraryEnv&) = delete;
  CleanLibraryEnv& operator=(const CleanLibraryEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    touched_.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static bool isLibrarySetting(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto endsWith = [&](const std::string& s) {
      return upper.size() >= s.size() && upper.compare(upper.size() - s.size(), s.size(), s) == 0;
    };
    return upper.rfind("LLM_", 0) == 0 || endsWith("_API_KEY") || upper == "OLLAMA_ENDPOINT";
  }
  std::map<std::string, std::string> saved_;
  std::vector<std::string> touched_;
};

// A logger that keeps "LEVEL: message [pairs]" lines.
class RecordingLogger : public utils::Logger {
 public:
  explicit RecordingLogger(utils::LogLevel level = utils::LogLevel::Debug) : level_(level) {}
  void Debug(std::string_view msg, const utils::LogFields& kv = {}) override { add(utils::LogLevel::Debug, msg, kv); }
  void Error(std::string_view msg, const utils::LogFields& kv = {}) override { add(utils::LogLevel::Error, msg, kv); }
  void Info(std::string_view msg, const utils::LogFields& kv = {}) override { add(utils::LogLevel::Info, msg, kv); }
  void Warn(std::string_view msg, const utils::LogFields& kv = {}) override { add(utils::LogLevel::Warn, msg, kv); }
  void SetLevel(utils::LogLevel level) override {
    std::lock_guard<std::mutex> lock(mu_);
    level_ = level;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that start with the prefix ("WARN: Generation attempt failed").
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  void add(utils::LogLevel level, std::string_view msg, const utils::LogFields& kv) {
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<int>(level) > static_cast<int>(level_)) return;
    lines_.push_back(utils::DefaultLogger::formatEntry(level, msg, kv));
  }
  mutable std::mutex mu_;
  utils::LogLevel level_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::tessel::testing
