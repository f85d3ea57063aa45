// The library's levelled logger.
//
// An entry at level L is written when L is not above the threshold, as one line:
//   2025/01/02 15:04:05 WARN: Generation attempt failed [error <text> attempt 2]
// the message followed by its key-value pairs, each in its plain text form, separated by
// blanks inside square brackets ("[]" without pairs). Calls pass the pairs as a braced list:
//   logger->Debug("Option set", {"key", key, "value", value});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "tessel/types/value.h"

namespace orvane::tessel::utils {

enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "OFF", "ERROR", "WARN", "INFO", "DEBUG" (other values: "UNKNOWN").
std::string String(LogLevel level);
// Upper-cases `text` and sets the level of that name; any other text fails with
// "invalid log level: <text as given>".
orvane::Error UnmarshalText(LogLevel& level, std::string_view text);

// One key or value of a log entry, in its plain text form.
class LogArg {
 public:
  LogArg(const char* s) : text_(s ? s : "<nil>") {}            // NOLINT
  LogArg(std::string s) : text_(std::move(s)) {}               // NOLINT
  LogArg(std::string_view s) : text_(s) {}                     // NOLINT
  LogArg(bool b) : text_(b ? "true" : "false") {}              // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogArg(T i) : text_(std::to_string(i)) {}                    // NOLINT
  LogArg(double d);                                            // NOLINT
  LogArg(float f) : LogArg(static_cast<double>(f)) {}          // NOLINT
  LogArg(const orvane::Error& e);                              // NOLINT  "<nil>" when empty
  LogArg(const types::Value& v);                               // NOLINT
  LogArg(const types::ValueMap& m);                            // NOLINT
  LogArg(const types::HeaderMap& m);                           // NOLINT  map[k:v ...]
  LogArg(const std::vector<std::string>& v);                   // NOLINT  [a b]
  LogArg(const json::Json& j);                                 // NOLINT
  LogArg(const json::OrderedJson& j);                          // NOLINT
  LogArg(LogLevel level);                                      // NOLINT
  template <class Rep, class Period>
  LogArg(std::chrono::duration<Rep, Period> d)                 // NOLINT  "2s", "1m30s"
      : LogArg(std::chrono::duration_cast<std::chrono::nanoseconds>(d), 0) {}

  const std::string& text() const { return text_; }

 private:
  LogArg(std::chrono::nanoseconds d, int);
  std::string text_;
};

using LogFields = std::vector<LogArg>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const LogFields& kv = {}) = 0;
  virtual void Error(std::string_view msg, const LogFields& kv = {}) = 0;
  virtual void Info(std::string_view msg, const LogFields& kv = {}) = 0;
  virtual void SetLevel(LogLevel level) = 0;
  virtual void Warn(std::string_view msg, const LogFields& kv = {}) = 0;
};

class DefaultLogger : public Logger {
 public:
  // `sink` receives one line without its date-and-time opening (which it adds itself) and
  // without the line end; NewLogger binds it to the process's standard-error line writer.
  using Sink = std::function<void(std::string_view line)>;
  DefaultLogger(LogLevel level, Sink sink);

  void Debug(std::string_view msg, const LogFields& kv = {}) override;
  void Error(std::string_view msg, const LogFields& kv = {}) override;
  void Info(std::string_view msg, const LogFields& kv = {}) override;
  void SetLevel(LogLevel level) override;
  void Warn(std::string_view msg, const LogFields& kv = {}) override;

  LogLevel level() const;

  // "LEVEL: message [pairs]", the text after the date and time.
  static std::string formatEntry(LogLevel level, std::string_view msg, const LogFields& kv);

 private:
  void write(LogLevel level, std::string_view msg, const LogFields& kv);
  Sink logger_;
  std::atomic<int> level_;
};

// A DefaultLogger writing to standard error, each line opened by the local date and time.
std::shared_ptr<DefaultLogger> NewLogger(LogLevel level);

}  // namespace orvane::tessel::utils
