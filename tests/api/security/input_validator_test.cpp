/*
 * Checks the filter that searches request text for blocked patterns, first on single strings and
 * then on whole requests, where size, method, path, query values and header values are looked at.
 * A failure is an error whose message names the offending place and the source text of the
 * pattern, and an empty message means the input passed. The last test compares the validator with
 * a plain run of each pattern over many generated texts, which guards the shortcut it takes for
 * harmless input.
 */
#include "api/security/input_validator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "api/security/security_request.h"

namespace orvane::api {
namespace {

using testing::makeRequest;

// A few MiB of varied bytes without a blocked pattern.
// `text` with `tail` after it. Kept out of line: inlined, GCC 12 takes the copy of a
// multi-megabyte text into the case list for an overflow of the list and warns.
[[gnu::noinline]] std::string followedBy(std::string text, const char* tail) {
  text += tail;
  return text;
}

// Fills a little over 3 MiB from a generator with a fixed seed, so the text, and with it the
// outcome, is the same on each run.
std::string longMixedText() {
  std::string out;
  uint32_t x = 12345;
  while (out.size() < (3 << 20)) {
    x = x * 1103515245 + 12345;
    // Adding 0 to 89 to the space character gives printable ASCII from ' ' up to 'y', so no
    // control character or NUL byte can arise here.
    char c = static_cast<char>(' ' + (x >> 16) % 90);
    // Each of these characters is required by one of the patterns: the dot by "../", the equals
    // sign by the handler pattern, the colon by "javascript:" and the angle bracket by the script
    // tag. Without them those four cannot match.
    if (c == '.' || c == '=' || c == ':' || c == '<') c = '_';
    out += c;
    if ((x >> 8) % 64 == 0) out += "\xe2\x82\xac";  // a multi-byte character now and then
  }
  return out;
}

// blockedBy holds the pattern's source exactly as the validator prints it, so editing a pattern
// means editing these rows too.
struct InputCase {
  std::string text;
  std::string blockedBy;  // "" when the text passes
};

TEST(InputValidatorTest, BlockedPatterns) {
  // The handler pattern has no word boundary, so "region_code=5" is caught by its "on_code=" and
  // "sessionid=abc" by its "onid=", while "one two" passes for want of an equals sign.
  // "unionselect" passes because the pattern asks for at least one blank. The text with a NUL byte
  // is built with an explicit length, since a plain literal would end at that byte.
  const std::vector<InputCase> cases = {
      {"hello world", ""},
      {"<script>alert(1)</script>", R"((?i)<script[^>]*>.*?</script>)"},
      {"x <SCRIPT src=a>b</ScRiPt> y", R"((?i)<script[^>]*>.*?</script>)"},
      {"<script>\nalert(1)</script>", ""},  // "." does not cross a line break
      {"JavaScript:alert(1)", R"((?i)javascript:)"},
      {"<img onerror = x>", R"((?i)on\w+\s*=)"},
      {"region_code=5", R"((?i)on\w+\s*=)"},
      {"sessionid=abc", R"((?i)on\w+\s*=)"},
      {"one two", ""},
      {"1 UnIoN   SeLeCt 2", R"((?i)union\s+select)"},
      {"union\tselect", R"((?i)union\s+select)"},
      {"unionselect", ""},
      {"DROP TABLE users", R"((?i)drop\s+table)"},
      {"insert  into t", R"((?i)insert\s+into)"},
      {"delete from t", R"((?i)delete\s+from)"},
      {"a/../b", R"(\.\./)"},
      {"a/..b", ""},
      {std::string("a\0b", 3), R"(\x00)"},
      // The first pattern in order names the failure.
      {"javascript: union select", R"((?i)javascript:)"},
      {"caf\xc3\xa9 \xff\xfe", ""},
      // Long texts are scanned whole.
      {followedBy(std::string(4 << 20, 'o'), "nx="), R"((?i)on\w+\s*=)"},
      {followedBy(longMixedText(), "<script>x</script>"), R"((?i)<script[^>]*>.*?</script>)"},
      {longMixedText(), ""},
  };
  InputValidator validator;
  for (const auto& c : cases) {
    Error err = validator.validateInput(c.text);
    if (c.blockedBy.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), "blocked pattern detected: " + c.blockedBy) << c.text;
    }
  }
}

// Puts the bytes in after the request is built and leaves its headers alone, so the declared
// length and the real one can differ.
http::ServerRequest withBody(http::ServerRequest req, size_t size) {
  req.body.assign(size, 'x');
  return req;
}

struct RequestCase {
  std::string name;
  http::ServerRequest req;
  std::string error;  // "" when the request passes
};

TEST(InputValidatorTest, RequestChecksInOrder) {
  const std::string scriptPattern = R"((?i)<script[^>]*>.*?</script>)";
  // The limit 10485760 is 10 times 1048576, and 11u << 20 is 11534336. Query values are decoded
  // before the scan: "1+UNION%20%20select+2" becomes "1 UNION  select 2", and "..%2Fetc" becomes
  // "../etc". The path rule is stricter than the pattern, as two dots inside a segment are enough.
  // A header written "cookie" is reported as "Cookie".
  const std::vector<RequestCase> cases = {
      {"plain GET", makeRequest("GET", "/api/v1/agents?limit=5"), ""},
      {"declared length at the maximum",
       makeRequest("POST", "/x", {{"Content-Length", "10485760"}}), ""},
      {"declared length one over",
       makeRequest("POST", "/x", {{"Content-Length", "10485761"}}),
       "request size 10485761 exceeds maximum 10485760"},
      {"size before method", makeRequest("TRACE", "/x", {{"content-length", "20000000"}}),
       "request size 20000000 exceeds maximum 10485760"},
      {"no declared length", makeRequest("POST", "/x", {{"Transfer-Encoding", "chunked"}}), ""},
      // The bytes read count, whatever the request declared.
      {"chunked body at the maximum", withBody(makeRequest("POST", "/x", {{"Transfer-Encoding", "chunked"}}), 10485760), ""},
      {"chunked body one byte over",
       withBody(makeRequest("POST", "/x", {{"Transfer-Encoding", "chunked"}}), 10485761),
       "request size 10485761 exceeds maximum 10485760"},
      {"a body longer than declared", withBody(makeRequest("POST", "/x", {{"Content-Length", "10"}}), 11u << 20),
       "request size 11534336 exceeds maximum 10485760"},
      {"HEAD", makeRequest("HEAD", "/x"), "HTTP method HEAD not allowed"},
      {"CONNECT", makeRequest("CONNECT", "/x"), "HTTP method CONNECT not allowed"},
      {"TRACE", makeRequest("TRACE", "/x"), "HTTP method TRACE not allowed"},
      {"lower-case get", makeRequest("get", "/x"), "HTTP method get not allowed"},
      {"PATCH", makeRequest("PATCH", "/x"), ""},
      {"OPTIONS", makeRequest("OPTIONS", "/x"), ""},
      {"dots inside a segment", makeRequest("GET", "/api/v1/agents/my..agent"),
       "invalid path: path traversal detected"},
      {"encoded NUL in the path", makeRequest("GET", "/a%00b"), "invalid path: null byte detected"},
      {"decoded query value", makeRequest("GET", "/x?q=1+UNION%20%20select+2"),
       R"(invalid query parameter q: blocked pattern detected: (?i)union\s+select)"},
      {"second value of a parameter", makeRequest("GET", "/x?q=fine&q=..%2Fetc"),
       R"(invalid query parameter q: blocked pattern detected: \.\./)"},
      {"names are not checked", makeRequest("GET", "/x?union+select=harmless"), ""},
      {"script in a query", makeRequest("GET", "/x?c=%3Cscript%3Ex%3C%2Fscript%3E"),
       "invalid query parameter c: blocked pattern detected: " + scriptPattern},
      {"cookie named region_code", makeRequest("GET", "/x", {{"cookie", "region_code=eu"}}),
       R"(invalid header Cookie: blocked pattern detected: (?i)on\w+\s*=)"},
      {"authorization is checked too",
       makeRequest("GET", "/x", {{"Authorization", "Bearer javascript:1"}}),
       "invalid header Authorization: blocked pattern detected: (?i)javascript:"},
      {"header names are not checked", makeRequest("GET", "/x", {{"X-Drop-Table", "fine"}}), ""},
  };
  InputValidator validator;
  for (const auto& c : cases) {
    EXPECT_EQ(validator.ValidateRequest(c.req).message(), c.error) << c.name;
  }
}

TEST(InputValidatorTest, CanonicalHeaderNames) {
  // The first letter and each letter after a hyphen become upper case and the rest lower case. A
  // name with a blank in it comes back unchanged.
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("X-CSRF-TOKEN"), "X-Csrf-Token");
  EXPECT_EQ(canonicalHeaderName("user agent"), "user agent");
}

// Texts that no pattern can match skip the pattern scan; on texts made of the pieces that
// matter to the patterns (their words, blanks, signs, and letters that fold to ASCII ones)
// the outcome is the patterns' own, each tried by itself.
TEST(InputValidatorTest, QuickPassAgreesWithThePatterns) {
  InputValidator validator;
  std::vector<std::unique_ptr<RE2>> patterns;
  // RE2 objects cannot be copied, hence the pointers. Compiling once here keeps the loop below
  // from doing it for each text.
  for (const auto& source : InputValidator::BlockedPatterns()) patterns.push_back(std::make_unique<RE2>(source));
  // The reference answer: the patterns in their listed order, the first match naming the failure,
  // as the validator has to report it.
  auto expected = [&](const std::string& text) -> std::string {
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (RE2::PartialMatch(text, *patterns[i])) return "blocked pattern detected: " + patterns[i]->pattern();
    }
    return "";
  };
  // The literals split after "\xbf" have to stay split, because the "e" or "c" that follows is a
  // hex digit and would be read as part of the escape. Those two bytes are the long s, which
  // matches "s" when case is ignored. "\v" is there because RE2 does not count it among the blanks
  // of \s.
  const std::vector<std::string> pieces = {
      "union", "UNION", "select", "Select", "\xc5\xbf" "elect", " ", "  ", "\t", "\n", "\v", "\f", "\r", "drop",
      "DROP", "table", "insert", "into", "delete", "from", "FROM", "<script>", "</script>", "<", ">", "javascript",
      "java\xc5\xbf" "cript", ":", "on", "click", "=", "../", ".", "/", std::string(1, '\0'), "a", "\xc3\xa9",
      "\xe2\x84\xaa", "\xff", "Bearer", "eyJhbGciOi", "-", "_", "9"};
  uint32_t x = 2024;
  // Drops the low 16 bits, which repeat after short cycles in this kind of generator.
  auto next = [&x] {
    x = x * 1103515245 + 12345;
    return x >> 16;
  };
  int mismatches = 0;
  int blocked = 0;
  // Five mismatches end the run early, so a broken shortcut does not flood the log.
  for (int n = 0; n < 40000 && mismatches < 5; ++n) {
    std::string text;
    // Joins one to six pieces. The count is drawn once, in the loop's first clause, and not again
    // on each turn.
    for (uint32_t k = 0, count = 1 + next() % 6; k < count; ++k) text += pieces[next() % pieces.size()];
    Error err = validator.validateInput(text);
    const std::string want = expected(text);
    if (!want.empty()) ++blocked;
    if ((err ? err.message() : "") != want) {
      ++mismatches;
      ADD_FAILURE() << "text " << ::testing::PrintToString(text) << ": got \"" << (err ? err.message() : "")
                    << "\", want \"" << want << "\"";
    }
  }
  // Without this the comparison could succeed on texts that hardly ever match anything.
  EXPECT_GT(blocked, 1000);  // the mix reaches the patterns often
}

}  // namespace
}  // namespace orvane::api
