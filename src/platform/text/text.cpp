/*
 * Turns durations, file modes, OS errors and wait statuses into short message texts, and holds
 * general string helpers: counting, trimming, case mapping, splitting, replacing and
 * percent-decoding. The functions keep no state between calls, apart from one locale created on
 * the first case mapping. Those that work by character step through the text with utf8::decode,
 * which yields a length and a code point. A length of 1 together with U+FFFD marks an invalid
 * byte, because a real U+FFFD takes three bytes.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "platform/text/utf8.h"

namespace orvane::text {

namespace {

// Writes the fraction of v / 10^prec (".25") before `w` in buf, dropping trailing zeros and
// the point itself when the fraction is zero; returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, so `print` stays false through the trailing zeros and then keeps
  // the zeros further left: v = 1050 with prec 3 skips 0, writes 5, 0 and the point, which gives
  // ".05" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v so that it ends just before w and returns the new start. Zero has its own branch
// because the loop would write no digit for it.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Returns nullptr for a number without a name here, such as a real-time signal; signalText then
// falls back to the number. An alias that shares its number with a listed signal would be a
// duplicate case and fail to compile.
const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

std::string signalText(int sig) {
  if (const char* n = signalName(sig)) return n;
  return "signal " + std::to_string(sig);
}

// Unicode case mapping through the C.UTF-8 locale when it is there; ASCII otherwise.
locale_t utf8Locale() {
  // A static local is initialised once even when several threads arrive together. The locale is
  // kept for the life of the process, and a null result is kept too, so a failed lookup is not
  // repeated.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// ASCII bytes go through `ascii` and need no locale; other characters are decoded, mapped and
// encoded again. The result can differ in length from the input, as a mapped character may need
// more or fewer bytes, so the reserved size is only a first guess.
template <class F>
std::string mapCase(std::string_view s, F ascii, bool upper) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ascii(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = utf8::decode(s, i, cp);
    if ((n == 1 && cp == utf8::kReplacement) || !loc) {
      out.append(s.data() + i, n);  // invalid bytes and unmapped text stay as they are
    } else {
      const wint_t m = upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
      utf8::append(out, static_cast<char32_t>(m));
    }
    i += n;
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero width space U+200B lies just outside
      // the range and does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// Fills buf from its end, so units are written smallest first and no length has to be known
// beforehand. The longest result, "-2562047h47m16.854775808s", has 25 characters and fits the 32
// bytes.
std::string duration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64 value, whose magnitude int64
  // cannot hold.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit prefix that the branches below fill in; for zero
    // it takes the digit itself.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes: 0xC2 0xB5.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90.5 s: the nine fraction digits become ".5" and u becomes 90, then 90 % 60 writes 30 and 90
    // / 60 leaves one minute, giving "1m30.5s". Once a larger unit appears the smaller ones are
    // written even when zero, as in "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string fileMode(mode_t mode) {
  std::string out;
  const mode_t type = mode & S_IFMT;
  // Type and special bits in a fixed order: d a l T L D p S u g c t ?
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // The dash stands in only when no type or special letter was written, so a plain file with 0755
  // is "-rwxr-xr-x" but with 04755 is "urwxr-xr-x".
  if (out.empty()) out += '-';
  const char rwx[] = "rwxrwxrwx";
  // i = 0 tests bit 8, the owner's read bit, and i = 8 tests bit 0, execute for others.
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

std::string errnoText(int errnum) {
  char buf[256];
  std::string s = strerror_r(errnum, buf, sizeof buf);  // GNU form returns the text
  // Two capitals in a row mark an acronym and are left alone; "No such file or directory" has a
  // lower-case second letter, so its N is lowered.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The error number is a parameter, so the caller can save errno before other calls change it.
std::string osError(std::string_view op, std::string_view path, int errnum) {
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += errnoText(errnum);
  return out;
}

// Decodes a status as waitpid fills it in, not a plain exit code. A status that fits none of the
// four forms gives an empty text.
std::string processStatus(int status) {
  std::string res;
  if (WIFEXITED(status)) {
    res = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res = "signal: " + signalText(WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    res = "stop signal: " + signalText(WSTOPSIG(status));
  } else if (WIFCONTINUED(status)) {
    res = "continued";
  }
  // The core flag has a meaning only for a process ended by a signal, hence the second WIFSIGNALED
  // test.
  if (WIFSIGNALED(status) && WCOREDUMP(status)) res += " (core dumped)";
  return res;
}

std::string executableNotFound(std::string_view name) {
  return "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
}

std::string maskUrlPassword(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view authority = text.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "***" + std::string(text.substr(start + at));
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    i += utf8::decode(s, i, cp);
  }
  return n;
}

// Only whole decode steps are taken, so the cut does not fall inside a well-formed character. When
// n exceeds the number of characters the full text comes back.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    i += utf8::decode(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

std::string sanitizeUtf8(std::string_view s) {
  // Pure ASCII text is copied at once; otherwise decoding starts after the ASCII prefix. Each
  // invalid byte grows from one byte to the three of U+FFFD, so the result may outgrow the
  // reserved size.
  size_t i = utf8::asciiPrefix(s);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.data(), i);
  while (i < s.size()) {
    char32_t cp;
    const size_t n = utf8::decode(s, i, cp);
    if (n == 1 && cp == utf8::kReplacement) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

std::string toLower(std::string_view s) {
  return mapCase(s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }, false);
}

std::string toUpper(std::string_view s) {
  return mapCase(s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }, true);
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    const size_t n = utf8::decode(s, start, cp);
    if (!(n > 1 || cp != utf8::kReplacement) || !isUnicodeSpace(cp)) break;
    start += n;
  }
  // Going backwards, k steps over at most three continuation bytes to a possible lead byte. For
  // 'a' followed by U+3000 (E3 80 80), end = 4 leads to k = 1; three bytes decode up to end, so
  // the space is dropped and end becomes 1.
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    size_t n = utf8::decode(s, k, cp);
    if (k + n != end) {  // not one whole character: the last byte stands alone
      k = end - 1;
      n = utf8::decode(s, k, cp);
    }
    if (!isUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// The result is a view into the caller's text and stays valid only as long as that text does.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Both pointers must have n readable bytes. Only A to Z are folded, so bytes of non-ASCII
// characters have to match exactly.
bool equalFoldSameLength(const char* a, const char* b, size_t n) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// substr shortens itself to the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoded bytes are not read again, so "%2541" becomes
      // "%41", and the result may hold NUL or invalid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Empty parts are kept, so "a,,b" gives "a", "", "b" and "a," ends with an empty part. With an
// empty separator an empty text gives no parts at all.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // Each character on its own.
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      const size_t n = utf8::decode(s, i, cp);
      parts.emplace_back(s.substr(i, n));
      i += n;
    }
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `start` each time without moving on, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.data() + start, at - start);
    out += to;
    // Searching resumes after the match in the source, so inserted text is not searched again and
    // matches do not overlap: "aaa" with "aa" to "b" gives "ba".
    start = at + from.size();
  }
  out.append(s.data() + start, s.size() - start);
  return out;
}

}  // namespace orvane::text
