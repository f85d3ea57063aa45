// The text forms that messages embed: durations, file modes, OS errors and process results
// (value dumps of JSON values are in json.h). Width limits count characters (code points),
// not bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane::text {

// "0s", "500ms", "1.5s", "1m30s", "5m0s", "1h0m0s", "250µs", "42ns", "-1.5s".
std::string duration(std::chrono::nanoseconds d);

// A permission-and-type mode as "-rwxr-xr-x" / "drwx------".
std::string fileMode(mode_t mode);

// "open /p: no such file or directory": the operation, the path and errnoText. With an
// empty path: "op: cause".
std::string osError(std::string_view op, std::string_view path, int errnum);
// strerror's text with its first letter in lower case ("no such file or directory",
// "input/output error"); a leading acronym keeps its capitals.
std::string errnoText(int errnum);

// "exit status 3", "signal: killed", "signal: terminated" from a wait status; also
// "stop signal: stopped", "continued" and a " (core dumped)" suffix.
std::string processStatus(int waitStatus);
// exec: "foo": executable file not found in $PATH
std::string executableNotFound(std::string_view name);
// An address with the password of its user-info shown as "***" ("postgres://u:pw@h/db" ->
// "postgres://u:***@h/db"); any other text as it is.
std::string maskUrlPassword(std::string_view text);

// Number of characters (UTF-8 code points; each invalid byte counts as one).
size_t charCount(std::string_view s);
// The first `n` characters, bytes unchanged (invalid bytes count as one character each).
std::string firstChars(std::string_view s, size_t n);
// Replaces each invalid UTF-8 byte with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Unicode case mapping (one code point to one); invalid bytes stay as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Strips leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s);
// Strips leading and trailing blanks, tabs and line ends (the white space of protocol
// headers; Unicode spaces stay).
std::string_view trimBlanks(std::string_view s);
// True when both texts are equal once ASCII letters are folded to one case (header names,
// schemes, tokens of protocols); other bytes compare as they are. Texts of different
// lengths are told apart here, without a call.
bool equalFoldSameLength(const char* a, const char* b, size_t n);
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalFoldSameLength(a.data(), b.data(), a.size());
}
// The lower-case hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of a hexadecimal digit (either letter case), or -1.
int hexDigit(char c);
bool startsWith(std::string_view s, std::string_view prefix);
// Percent-decoding ("%2F" → "/"); with `plusIsSpace` (query parts) "+" becomes a space.
// Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits on every occurrence of `sep` (an empty text gives one empty part; an empty `sep`
// splits into characters).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace orvane::text
