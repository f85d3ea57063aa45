/*
 * Builds the language-model settings from environment variables. LoadConfig binds each field
 * through Binder, which takes the variable's text or a built-in default, runs it through a parser
 * and gathers the failures, so that one error names every field that did not parse. Only when all
 * have parsed does loadAPIKeys scan the whole environment for keys. The Set functions return
 * closures that change a Config when they are applied; SetAPIKey files its key under the provider
 * held at that moment, so a SetProvider meant for it has to be applied first.
 */
#include "tessel/config/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/text/text.h"

// POSIX leaves this declaration to the program. loadAPIKeys walks the array because getenv can
// look up a known name but cannot list names.
extern char** environ;

namespace orvane::tessel::config {

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Number errors are worded like those of Go's strconv package, with fn as the function named in
// them.
Error syntaxError(const char* fn, std::string_view value) {
  return Error(std::string("strconv.") + fn + ": parsing " + quoted(value) + ": invalid syntax");
}
Error rangeError(const char* fn, std::string_view value) {
  return Error(std::string("strconv.") + fn + ": parsing " + quoted(value) + ": value out of range");
}

// Takes an optional sign and decimal digits, nothing else: empty text, a lone sign or a space is a
// syntax error. The result must fit 32 bits.
Result<int> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return syntaxError("ParseInt", s);
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return syntaxError("ParseInt", s);
    if (!overflow) {
      v = v * 10 + (s[i] - '0');
      // Past 2^40 the value stops growing, which keeps v far from overflowing. The loop still runs
      // on, so a later bad character wins over the range error: "99999999999999x" is invalid
      // syntax.
      if (v > int64_t{1} << 40) overflow = true;
    }
  }
  if (neg) v = -v;
  if (overflow || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return rangeError("ParseInt", s);
  }
  return static_cast<int>(v);
}

// Checks the shape of the text before strtod sees it, since strtod alone would also take leading
// spaces, hexadecimal numbers and trailing text. The lower-case copy serves only these checks.
Result<double> parseFloat(std::string_view s) {
  std::string lower = text::toLower(s);
  std::string_view body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Decimal form: digits, an optional fraction, an optional exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." does not.
  if (digits == 0) return syntaxError("ParseFloat", s);
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return syntaxError("ParseFloat", s);
  }
  if (i != body.size()) return syntaxError("ParseFloat", s);
  // strtod needs a terminating null, which a string_view does not promise.
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // ERANGE is also set for results too close to zero. Only overflow is refused, so "1e400" fails
  // while "1e-400" gives the tiny or zero value strtod returns.
  if (errno == ERANGE && std::isinf(v)) return rangeError("ParseFloat", s);
  return v;
}

// Matches these spellings exactly; "tRUE" or "yes" is a syntax error.
Result<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return syntaxError("ParseBool", s);
}

// One or more decimal numbers, each with a unit: "ns", "us" ("µs", "μs"), "ms", "s", "m", "h".
// Whole numbers are counted in exact integer nanoseconds; only a fraction goes through a
// floating-point step, as (fraction digits) * (unit / 10^digits), so "0.001s" is exactly 1ms.
Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + quoted(orig)); };
  // 2^63 is the magnitude of the smallest int64 and one more than the largest. The size is summed
  // unsigned up to this limit and the sign applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    size_t i = 0;
    uint64_t whole = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 cannot wrap around.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t fracStart = i;
      bool overflow = false;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        // Digits that no longer fit are skipped without raising scale, so excess precision is
        // dropped instead of failing the parse.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > fracStart;
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which splits "1h30m" into "1h" and "30m". A
    // space counts as part of the unit, so "1h 30m" fails on the unknown unit "h ".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return Error("time: missing unit in duration " + quoted(orig));
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ULL * 1000000000;
    else if (unitText == "h") unit = 3600ULL * 1000000000;
    else return Error("time: unknown unit " + quoted(unitText) + " in duration " + quoted(orig));
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the
      // whole hour, 5.4e12 ns in all.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
    s.remove_prefix(u);
  }
  // Unsigned negation lets a total of exactly 2^63 become the smallest int64. The same total
  // without a minus sign does not fit and is refused next.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Collects parse failures over a run of bind calls, so the caller checks error() once at the end.
class Binder {
 public:
  // The variable's value, or the default when it is unset or empty; nullopt when neither.
  static std::optional<std::string> value(const char* variable, const char* fallback) {
    std::string v = envValue(variable);
    if (!v.empty()) return v;
    if (fallback) return std::string(fallback);
    return std::nullopt;
  }

  // Defaults pass through the same parser as values from the environment. With neither, or after a
  // failed parse, out keeps what it held; only the failed parse is recorded. The names of field
  // and type serve the message alone.
  template <class T, class Parse>
  void bind(T& out, const char* field, const char* typeName, const char* variable, const char* fallback,
            Parse parse) {
    auto v = value(variable, fallback);
    if (!v) return;
    auto parsed = parse(*v);
    if (!parsed.ok()) {
      items_.push_back("parse error on field " + quoted(field) + " of type " + quoted(typeName) + ": " +
                       parsed.error().message());
      return;
    }
    out = *parsed;
  }

  // Two failures a and b read "env: a; b". With none, the result is the empty Error, which tests
  // as false.
  Error error() const {
    if (items_.empty()) return {};
    std::string msg = "env:";
    for (size_t i = 0; i < items_.size(); ++i) {
      msg += " " + items_[i];
      if (i + 1 < items_.size()) msg += ";";
    }
    return Error(msg);
  }

 private:
  std::vector<std::string> items_;
};

// Lets text fields go through bind like the parsed ones; it never fails.
Result<std::string> asText(const std::string& s) { return s; }

}  // namespace

Result<Config> LoadConfig() {
  Config c;
  c.APIKeys.emplace();
  Binder b;
  b.bind(c.Provider, "Provider", "string", "LLM_PROVIDER", "anthropic", asText);
  b.bind(c.Model, "Model", "string", "LLM_MODEL", "claude-3-5-haiku-latest", asText);
  b.bind(c.OllamaEndpoint, "OllamaEndpoint", "string", "OLLAMA_ENDPOINT", kDefaultOllamaEndpoint, asText);
  b.bind(c.Temperature, "Temperature", "float64", "LLM_TEMPERATURE", "0.7", parseFloat);
  b.bind(c.MaxTokens, "MaxTokens", "int", "LLM_MAX_TOKENS", "100", parseInt);
  b.bind(c.TopP, "TopP", "float64", "LLM_TOP_P", "0.9", parseFloat);
  b.bind(c.FrequencyPenalty, "FrequencyPenalty", "float64", "LLM_FREQUENCY_PENALTY", "0.0", parseFloat);
  b.bind(c.PresencePenalty, "PresencePenalty", "float64", "LLM_PRESENCE_PENALTY", "0.0", parseFloat);
  b.bind(c.Timeout, "Timeout", "time.Duration", "LLM_TIMEOUT", "30s", parseDuration);
  b.bind(c.MaxRetries, "MaxRetries", "int", "LLM_MAX_RETRIES", "3", parseInt);
  b.bind(c.RetryDelay, "RetryDelay", "time.Duration", "LLM_RETRY_DELAY", "2s", parseDuration);
  b.bind(c.LogLevel, "LogLevel", "utils.LogLevel", "LLM_LOG_LEVEL", "WARN",
         [](const std::string& s) -> Result<utils::LogLevel> {
           // A starting value only: it is returned just when UnmarshalText reports no error.
           utils::LogLevel l = utils::LogLevel::Off;
           if (auto err = utils::UnmarshalText(l, s)) return err;
           return l;
         });
  // Wraps parseInt for fields that may be absent, so that an unset value stays distinct from zero.
  auto optInt = [](const std::string& s) -> Result<std::optional<int>> {
    auto v = parseInt(s);
    if (!v.ok()) return v.error();
    return std::optional<int>(*v);
  };
  auto optFloat = [](const std::string& s) -> Result<std::optional<double>> {
    auto v = parseFloat(s);
    if (!v.ok()) return v.error();
    return std::optional<double>(*v);
  };
  // The one binding without a default: when LLM_SEED is unset or empty, Seed stays as Config
  // created it.
  b.bind(c.Seed, "Seed", "*int", "LLM_SEED", nullptr, optInt);
  b.bind(c.MinP, "MinP", "*float64", "LLM_MIN_P", "0.05", optFloat);
  b.bind(c.RepeatPenalty, "RepeatPenalty", "*float64", "LLM_REPEAT_PENALTY", "1.1", optFloat);
  b.bind(c.RepeatLastN, "RepeatLastN", "*int", "LLM_REPEAT_LAST_N", "64", optInt);
  b.bind(c.Mirostat, "Mirostat", "*int", "LLM_MIROSTAT", "0", optInt);
  b.bind(c.MirostatEta, "MirostatEta", "*float64", "LLM_MIROSTAT_ETA", "0.1", optFloat);
  b.bind(c.MirostatTau, "MirostatTau", "*float64", "LLM_MIROSTAT_TAU", "5.0", optFloat);
  b.bind(c.TfsZ, "TfsZ", "*float64", "LLM_TFS_Z", "1", optFloat);
  b.bind(c.EnableCaching, "EnableCaching", "bool", "LLM_ENABLE_CACHING", "false", parseBool);
  b.bind(c.EnableStreaming, "EnableStreaming", "bool", "LLM_ENABLE_STREAMING", "false", parseBool);
  // Any failure discards the whole Config, before the keys are read.
  if (auto err = b.error()) return err;
  loadAPIKeys(c);
  return c;
}

// Adds to the keys already in config; an entry for the same provider is overwritten.
void loadAPIKeys(Config& config) {
  if (!config.APIKeys) config.APIKeys.emplace();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so a key that contains "=" itself stays whole.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Upper-casing makes the suffix match in any case, and the provider is then stored in lower
    // case: "Foo_Api_Key=abc" gives "foo" the key "abc". A variable with an empty value still
    // makes an entry, an empty one.
    std::string name = text::toUpper(entry.substr(0, eq));
    constexpr std::string_view kSuffix = "_API_KEY";
    if (!text::endsWith(name, kSuffix)) continue;
    std::string provider = text::toLower(std::string_view(name).substr(0, name.size() - kSuffix.size()));
    (*config.APIKeys)[provider] = std::string(entry.substr(eq + 1));
  }
}

// The closure owns its copy of the text, so it may outlive the caller's string and be applied to
// several Configs.
ConfigOption SetProvider(std::string provider) {
  return [provider = std::move(provider)](Config& c) { c.Provider = provider; };
}

ConfigOption SetModel(std::string model) {
  return [model = std::move(model)](Config& c) { c.Model = model; };
}

ConfigOption SetAPIKey(std::string key) {
  return [key = std::move(key)](Config& c) {
    if (!c.APIKeys) c.APIKeys.emplace();
    // The captured key is const inside the closure, so the substitution below works on a copy.
    std::string k = key;
    // An empty key for "ollama" becomes a placeholder; for other providers it is stored empty.
    if (c.Provider == "ollama" && k.empty()) k = "daemon-nokey";
    (*c.APIKeys)[c.Provider] = k;
  };
}

// Zero and negative limits become 1, so -5 gives 1.
ConfigOption SetMaxTokens(int maxTokens) {
  return [maxTokens](Config& c) { c.MaxTokens = maxTokens <= 0 ? 1 : maxTokens; };
}

}  // namespace orvane::tessel::config
