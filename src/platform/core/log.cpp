#include "platform/core/log.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/core/no_wait.h"
#include "platform/core/time.h"

namespace orvane::log {

namespace {

std::mutex& lineLock() {
  // Never destroyed: lines may still be written while the process ends.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Writes all of `data` to `fd`, going on after interruptions and short writes.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Lines kept back while one thread's step runs beside the others (see holdLines); under
// lineLock.
struct Held {
  bool active = false;
  bool owned = false;
  std::thread::id owner;
  std::vector<std::pair<int, std::string>> lines;  // stream, line with its newline
};

Held& held() {
  static Held* h = new Held();  // never destroyed, as the lock
  return *h;
}

std::condition_variable& releasedCv() {
  static auto* cv = new std::condition_variable();
  return *cv;
}

void writeNow(int fd, const std::string& line) {
  // Anything the standard streams still hold goes out first, so lines keep their order.
  std::fflush(fd == 2 ? stderr : stdout);
  writeAll(fd, line);
}

void writeLine(int fd, std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> lk(lineLock());
  Held& h = held();
  if (h.active && !(h.owned && h.owner == std::this_thread::get_id())) {
    h.lines.emplace_back(fd, std::move(line));
    return;
  }
  writeNow(fd, line);
}

// The last line of a process that ends: lines kept back go first, unless this thread's own
// step is what kept them (its failure ends the process before their steps would have run).
void writeFinalLine(int fd, std::string line) {
  line += '\n';
  std::unique_lock<std::mutex> lk(lineLock());
  Held& h = held();
  if (!(h.owned && h.owner == std::this_thread::get_id())) {
    releasedCv().wait(lk, [&] { return !h.active; });
  }
  writeNow(fd, line);
}

constexpr std::string_view kRedacted = "[REDACTED]";

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

// The end of a JSON Web Token starting at `at` ("eyJ", then three dot-separated base64url
// parts, the last one possibly empty), or `at` when there is none.
size_t jwtEnd(std::string_view s, size_t at) {
  if (s.compare(at, 3, "eyJ") != 0 || (at > 0 && tokenChar(s[at - 1]))) return at;
  size_t i = at;
  for (int part = 0; part < 3; ++part) {
    const size_t from = i;
    while (i < s.size() && tokenChar(s[i])) ++i;
    if (part < 2 && i == from) return at;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return at;
      ++i;
    }
  }
  return i;
}

// Whether a JSON member of this name holds a secret.
bool secretName(std::string_view name) {
  std::string n;
  for (char c : name) n += lower(c);
  for (const char* word : {"token", "secret", "password", "authorization"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
}

// The end of a JSON string whose opening quote is at `at` (past its closing quote), or
// npos when it does not close.
size_t stringEnd(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string redactTokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t end = jwtEnd(s, i); end != i) {
      out += kRedacted;
      i = end;
      continue;
    }
    if (startsWithNoCase(s, i, "bearer ") && (i == 0 || !tokenChar(s[i - 1]))) {
      size_t v = i + 7;
      while (v < s.size() && s[v] == ' ') ++v;
      size_t end = v;
      while (end < s.size() && s[end] != ' ' && s[end] != '"' && s[end] != ',' && static_cast<unsigned char>(s[end]) > 0x20) ++end;
      out.append(s.substr(i, v - i));
      if (end > v) out += kRedacted;
      i = end;
      continue;
    }
    if (s[i] == '"') {
      const size_t nameEnd = stringEnd(s, i);
      if (nameEnd == std::string_view::npos) {
        out.append(s.substr(i));
        break;
      }
      out.append(s.substr(i, nameEnd - i));
      size_t j = nameEnd;
      while (j < s.size() && s[j] == ' ') ++j;
      if (j < s.size() && s[j] == ':' && secretName(s.substr(i + 1, nameEnd - i - 2))) {
        ++j;
        while (j < s.size() && s[j] == ' ') ++j;
        if (j < s.size() && s[j] == '"') {
          const size_t valueEnd = stringEnd(s, j);
          out.append(s.substr(nameEnd, j + 1 - nameEnd));
          out += kRedacted;
          out += '"';
          i = valueEnd == std::string_view::npos ? s.size() : valueEnd;
          continue;
        }
      }
      i = nameEnd;
      continue;
    }
    out += s[i++];
  }
  return out;
}

void escapeControls(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      const auto d = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Whether neither the redaction nor the escaping above would change `s`: it holds no quote,
// no control character, none of the lead bytes of the escaped UTF-8 controls and separators,
// no "eyJ" and no "bearer " in any letter case. Most lines are such, and are copied as they
// are.
bool plainLine(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == 0xc2 || c == 0xe2) return false;
    if (c == 'e' && s.compare(i, 3, "eyJ") == 0) return false;
    if ((c | 0x20) == 'b' && startsWithNoCase(s, i, "bearer ")) return false;
  }
  return true;
}

}  // namespace

std::string cleanLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (plainLine(message)) return std::string(message);
  std::string out;
  escapeControls(redactTokens(message), out);
  return out;
}

void logLine(std::string_view message) {
  // Work that refused to wait is done again where it may wait, and logs there.
  if (attemptDropped()) return;
  std::string line = formatLogStamp(Time::now());
  line += ' ';
  line += cleanLine(message);
  writeLine(2, std::move(line));
}

void outLine(std::string_view message) {
  if (attemptDropped()) return;
  writeLine(1, cleanLine(message));
}

void fatal(std::string_view message) {
  writeFinalLine(2, formatLogStamp(Time::now()) + " " + cleanLine(message));
  flushAll();
  std::_Exit(1);
}

void exitNow(int status) {
  {
    std::unique_lock<std::mutex> lk(lineLock());  // let a line being written finish
    // Lines kept back are written first.
    releasedCv().wait(lk, [] { return !held().active; });
    flushAll();
  }
  std::_Exit(status);
}

void holdLines() {
  std::lock_guard<std::mutex> lk(lineLock());
  Held& h = held();
  h.active = true;
  h.owned = false;
}

void ownHeldLines() {
  std::lock_guard<std::mutex> lk(lineLock());
  Held& h = held();
  h.owned = true;
  h.owner = std::this_thread::get_id();
}

void releaseLines() {
  std::lock_guard<std::mutex> lk(lineLock());
  Held& h = held();
  if (!h.active) return;
  for (const auto& [fd, line] : h.lines) writeNow(fd, line);
  h.lines.clear();
  h.lines.shrink_to_fit();
  h.active = h.owned = false;
  releasedCv().notify_all();
}

}  // namespace orvane::log
