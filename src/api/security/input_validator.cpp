#include "api/security/input_validator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "platform/text/text.h"

namespace orvane::api {

namespace {

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The declared body length, or -1 when the request declares none.
int64_t declaredLength(const http::ServerRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!text::equalFold(name, "Content-Length")) continue;
    std::string_view v = text::trimBlanks(value);
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
    return n;
  }
  return -1;
}

// RE2's "\s": the blanks the SQL patterns need between their two words.
bool isPatternBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// False only when no blocked pattern can match `text`, judged from the characters every
// match needs: "<" (script), ":" (javascript:), "=" (event handler), "/" (../), NUL, or a run
// of blanks between a letter that ends one of the SQL words (n, p, t, e) and one that begins
// the word after it (s, t, i, f). A byte beyond ASCII on either side counts as such a letter,
// since the patterns ignore case the Unicode way (the Kelvin sign is a "k").
bool mayMatchABlockedPattern(std::string_view text) {
  auto endsWord = [](unsigned char c) {
    c = static_cast<unsigned char>(c | 0x20);
    return c >= 0x80 || c == 'n' || c == 'p' || c == 't' || c == 'e';
  };
  auto beginsWord = [](unsigned char c) {
    c = static_cast<unsigned char>(c | 0x20);
    return c >= 0x80 || c == 's' || c == 't' || c == 'i' || c == 'f';
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '<':
      case ':':
      case '=':
      case '/':
      case '\0':
        return true;
      default:
        break;
    }
    if (isPatternBlank(c)) {
      size_t end = i + 1;
      while (end < n && isPatternBlank(static_cast<unsigned char>(text[end]))) ++end;
      if (i > 0 && end < n && endsWord(static_cast<unsigned char>(text[i - 1])) &&
          beginsWord(static_cast<unsigned char>(text[end]))) {
        return true;
      }
      i = end - 1;
    }
  }
  return false;
}

}  // namespace

// The set answers every check; the patterns one by one only when the set cannot (its
// automaton ran out of memory), so they are compiled the first time that happens rather
// than at every start.
struct InputValidator::Patterns {
  RE2::Options options;
  std::unique_ptr<RE2::Set> combined;
  std::once_flag eachCompiled;
  std::vector<std::unique_ptr<RE2>> each;

  const std::vector<std::unique_ptr<RE2>>& oneByOne() {
    std::call_once(eachCompiled, [this] {
      for (const auto& source : BlockedPatterns()) each.push_back(std::make_unique<RE2>(source, options));
    });
    return each;
  }
};

const std::vector<std::string>& InputValidator::BlockedPatterns() {
  static const std::vector<std::string> patterns = {
      R"((?i)<script[^>]*>.*?</script>)",
      R"((?i)javascript:)",
      R"((?i)on\w+\s*=)",
      R"((?i)union\s+select)",
      R"((?i)drop\s+table)",
      R"((?i)insert\s+into)",
      R"((?i)delete\s+from)",
      R"(\.\./)",
      R"(\x00)",
  };
  return patterns;
}

InputValidator::InputValidator() : allowedMethods_{"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"} {
  patterns_ = std::make_unique<Patterns>();
  patterns_->options.set_log_errors(false);
  patterns_->combined = std::make_unique<RE2::Set>(patterns_->options, RE2::UNANCHORED);
  for (const auto& source : BlockedPatterns()) patterns_->combined->Add(source, nullptr);
  patterns_->combined->Compile();
}

InputValidator::~InputValidator() = default;

Error InputValidator::ValidateRequest(const http::ServerRequest& req) const {
  // The body's size counts as it was read, whether declared or sent in chunks.
  const int64_t length = std::max(declaredLength(req), static_cast<int64_t>(req.body.size()));
  if (length > kMaxRequestSize) {
    return Error(fmt::format("request size {} exceeds maximum {}", length, kMaxRequestSize));
  }
  if (std::find(allowedMethods_.begin(), allowedMethods_.end(), req.method) == allowedMethods_.end()) {
    return Error(fmt::format("HTTP method {} not allowed", req.method));
  }
  if (auto err = validatePath(req.path)) return Error::wrap("invalid path", err);
  for (const auto& [name, value] : http::parseQuery(req.rawQuery)) {
    if (auto err = validateInput(value)) return Error::wrap("invalid query parameter " + name, err);
  }
  for (const auto& [name, value] : req.headers) {
    if (text::equalFold(name, "Host")) continue;
    if (auto err = validateInput(value)) return Error::wrap("invalid header " + canonicalHeaderName(name), err);
  }
  return Error();
}

Error InputValidator::validatePath(std::string_view path) const {
  if (path.find("..") != std::string_view::npos) return Error("path traversal detected");
  if (path.find('\0') != std::string_view::npos) return Error("null byte detected");
  return Error();
}

Error InputValidator::validateInput(std::string_view text) const {
  if (!mayMatchABlockedPattern(text)) return Error();
  re2::StringPiece piece(text.data(), text.size());
  std::vector<int> matched;
  RE2::Set::ErrorInfo info{};
  if (patterns_->combined->Match(piece, &matched, &info)) {
    return Error("blocked pattern detected: " + BlockedPatterns()[*std::min_element(matched.begin(), matched.end())]);
  }
  if (info.kind == RE2::Set::kNoError) return Error();
  const auto& each = patterns_->oneByOne();
  for (size_t i = 0; i < each.size(); ++i) {
    if (RE2::PartialMatch(piece, *each[i])) {
      return Error("blocked pattern detected: " + BlockedPatterns()[i]);
    }
  }
  return Error();
}

std::string canonicalHeaderName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace orvane::api
