/*
 * Formats log entries and passes those within the current level to a sink. Arguments become text
 * when a LogArg is built, so that cost is paid even for entries the level then drops. The four
 * level methods share write(), which filters first and builds the line only if a sink is set.
 */
#include "tessel/utils/logging.h"

#include "platform/core/log.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace orvane::tessel::utils {

std::string String(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "UNKNOWN";
}

// Ignores case by comparing the upper-cased text with String(), so "warn" gives Warn. An empty
// error means success; on failure level keeps its old value. A new level must be added to this
// list as well as to String().
orvane::Error UnmarshalText(LogLevel& level, std::string_view text) {
  std::string upper = text::toUpper(text);
  for (LogLevel l : {LogLevel::Off, LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
    if (upper == String(l)) {
      level = l;
      return {};
    }
  }
  return orvane::Error("invalid log level: " + std::string(text));
}

// Goes through Value so that numbers, maps and lists look the same in logs as in Value::dump().
LogArg::LogArg(double d) : text_(types::Value(d).dump()) {}
LogArg::LogArg(const orvane::Error& e) : text_(e ? e.message() : "<nil>") {}
LogArg::LogArg(const types::Value& v) : text_(v.dump()) {}
LogArg::LogArg(const types::ValueMap& m) : text_(types::Value(m).dump()) {}
LogArg::LogArg(const types::HeaderMap& m) : text_(types::Value(m).dump()) {}
LogArg::LogArg(const std::vector<std::string>& v) : text_(types::Value(v).dump()) {}
// A JSON string is logged as its bare text; dumping it would add quotes and escapes.
LogArg::LogArg(const json::Json& j) : text_(j.is_string() ? j.get<std::string>() : json::dump(j)) {}
LogArg::LogArg(const json::OrderedJson& j)
    : text_(j.is_string() ? j.get<std::string>() : json::dump(j)) {}
LogArg::LogArg(LogLevel level) : text_(String(level)) {}
LogArg::LogArg(std::chrono::nanoseconds d, int) : text_(text::duration(d)) {}

DefaultLogger::DefaultLogger(LogLevel level, Sink sink)
    : logger_(std::move(sink)), level_(static_cast<int>(level)) {}

void DefaultLogger::Debug(std::string_view msg, const LogFields& kv) { write(LogLevel::Debug, msg, kv); }
void DefaultLogger::Error(std::string_view msg, const LogFields& kv) { write(LogLevel::Error, msg, kv); }
void DefaultLogger::Info(std::string_view msg, const LogFields& kv) { write(LogLevel::Info, msg, kv); }
void DefaultLogger::Warn(std::string_view msg, const LogFields& kv) { write(LogLevel::Warn, msg, kv); }
void DefaultLogger::SetLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
LogLevel DefaultLogger::level() const { return static_cast<LogLevel>(level_.load()); }

// Fields are joined by single spaces without pairing names and values: "started" with fields
// "port" and 80 gives "INFO: started [port 80]", and no fields give an empty "[]".
std::string DefaultLogger::formatEntry(LogLevel level, std::string_view msg, const LogFields& kv) {
  std::string line = String(level);
  line += ": ";
  line += msg;
  line += " [";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i) line += ' ';
    line += kv[i].text();
  }
  line += ']';
  return line;
}

void DefaultLogger::write(LogLevel level, std::string_view msg, const LogFields& kv) {
  // Compares the enum's numbers, so LogLevel must be numbered from quietest to most verbose for
  // the filter to work.
  if (static_cast<int>(level) > level_.load()) return;
  // An empty sink is allowed and drops the entry.
  if (logger_) logger_(formatEntry(level, msg, kv));
}

std::shared_ptr<DefaultLogger> NewLogger(LogLevel level) {
  return std::make_shared<DefaultLogger>(level, [](std::string_view line) { log::logLine(line); });
}

}  // namespace orvane::tessel::utils
