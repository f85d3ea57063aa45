/*
 * Turns the command line into a Flags value, or into a help or error outcome. Parsing walks the
 * arguments from left to right, looks each name up in one table, converts the value by the flag's
 * kind and stores it; the usage text is built from the same table. The parser itself neither
 * prints nor exits, which is left to parseCommandLine. A repeated flag keeps its last value.
 */
#include <cstdio>
#include <optional>

#include "platform/core/log.h"
#include "startup/startup.h"

namespace orvane::startup {

namespace {

enum class Kind { Bool, Int };

// The default here is only text for the usage output; the value in force is the initializer in
// Flags, so the two must be changed together.
struct FlagDef {
  const char* name;
  Kind kind;
  const char* defaultText;
  const char* help;
};

// Sorted by name, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"clean-db", Kind::Bool, "false", "Clean the database directory before starting"},
    {"gui-port", Kind::Int, "8080", "Port for GUI server"},
    {"production", Kind::Bool, "false", "Run in production mode (serve static files)"},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// A double-quoted form of `s` with quotes, backslashes and control bytes escaped.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  // Taking the bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged, while byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Only these spellings count: "yes", "tRUE" and the empty value of "-production=" give nothing,
// which the caller reports as a parse error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// An integer in decimal, or with a 0x, 0o, 0b or 0 prefix; "_" may separate digits after a
// prefix. Sets `outOfRange` when the value does not fit 64 bits.
std::optional<int64_t> parseInt(std::string_view s, bool& outOfRange) {
  outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds upper case to lower, so "0X1F" reads like "0x1f". A zero followed by
    // anything else means octal: "017" is 15, and "08" fails because 8 is no octal digit.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  uint64_t v = 0;
  bool anyDigit = false;
  bool lastUnderscore = false;  // "_" only after a prefix or a digit, never doubled or last
  for (char c : s) {
    if (c == '_') {
      // "0x_ff" is 255, but "1_000" is refused because it has no prefix.
      if (!prefixed || lastUnderscore) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with v =
    // 1844674407370955161, a digit 5 still fits (it gives UINT64_MAX) and a digit 6 does not.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      outOfRange = true;
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    anyDigit = true;
  }
  if (lastUnderscore) return std::nullopt;
  if (!anyDigit && base != 8) return std::nullopt;  // "0" alone is octal zero
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed here. Negating while still unsigned avoids the signed overflow that this value
    // would cause.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) {
      outOfRange = true;
      return std::nullopt;
    }
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    outOfRange = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// Dispatches by name, so a new table entry also needs a branch here; without one the flag would be
// accepted and its value dropped.
void apply(Flags& flags, const FlagDef& def, bool b, int64_t i) {
  std::string_view name = def.name;
  if (name == "production") flags.production = b;
  else if (name == "clean-db") flags.cleanDB = b;
  else if (name == "gui-port") flags.guiPort = i;
}

}  // namespace

FlagParse parseFlagArgs(const std::vector<std::string>& args) {
  FlagParse out;
  auto fail = [&](std::string message) {
    out.outcome = FlagParse::Outcome::Error;
    out.error = std::move(message);
    return out;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    // The search may start at 1 because a leading "=" was refused above. Only the first "="
    // splits, so a value may contain more of them.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      if (name == "h" || name == "help") {
        out.outcome = FlagParse::Outcome::Help;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: "-production false" sets it to true, and the word
    // "false" then ends the parsing.
    if (def->kind == Kind::Bool) {
      bool v = true;
      if (hasValue) {
        auto parsed = parseBool(value);
        if (!parsed) return fail("invalid boolean value " + quotedText(value) + " for -" + name + ": parse error");
        v = *parsed;
      }
      apply(out.flags, *def, v, 0);
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even when it begins with a dash, so "-gui-port -production"
      // fails on the value "-production" instead of setting two flags.
      value = args[i++];
    }
    bool outOfRange = false;
    auto parsed = parseInt(value, outOfRange);
    if (!parsed) {
      return fail("invalid value " + quotedText(value) + " for flag -" + name + ": " +
                  (outOfRange ? "value out of range" : "parse error"));
    }
    apply(out.flags, *def, false, *parsed);
  }
  return out;
}

std::string usageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    text += "  -";
    text += f.name;
    if (f.kind == Kind::Int) text += " int";
    text += "\n    \t";
    text += f.help;
    text += " (default ";
    text += f.defaultText;
    text += ")\n";
  }
  return text;
}

Flags parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = argc > 0 && argv[0] ? argv[0] : "orvane";
  FlagParse parsed = parseFlagArgs(args);
  switch (parsed.outcome) {
    case FlagParse::Outcome::Ok:
      return parsed.flags;
    case FlagParse::Outcome::Help:
      std::fputs(usageText(program).c_str(), stderr);
      // No break is needed because exitNow ends the process; if it returned, help would run on
      // into the error case.
      log::exitNow(0);
    case FlagParse::Outcome::Error:
      std::fputs((parsed.error + "\n" + usageText(program)).c_str(), stderr);
      log::exitNow(2);
  }
  return parsed.flags;
}

}  // namespace orvane::startup
