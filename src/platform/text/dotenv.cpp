/*
 * Turns assignments in a text into name and value pairs and puts them into the process
 * environment. `load` reads the whole file into memory, hands it to `parse`, and touches the
 * environment only once parsing has succeeded. `parse` walks the text by byte offset rather than
 * over a list of lines, because a quoted value can cross line ends; its line counter moves along
 * with the offset so that errors name the right line. `setenv` changes state shared by the whole
 * process, so `load` belongs before other threads read the environment.
 */
#include "platform/text/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/text/text.h"

namespace orvane::dotenv {

namespace {

// Carriage return counts as blank, so trimming also removes the one left by a CRLF line end.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return rtrim(ltrim(s)); }

Error lineError(int line, const std::string& what) {
  return Error("line " + std::to_string(line) + ": " + what);
}

// A name as an error message shows it: control bytes as \xNN.
std::string shownName(std::string_view name) {
  std::string out;
  // Unsigned, so bytes from 0x80 up (UTF-8) are neither taken for control bytes nor give a
  // negative digit index.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += text::kHexDigits[c >> 4];
      out += text::kHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `parse` trims the name first, so a blank found here lies inside it, as in `A B=1`.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Control bytes (binary data) are no part of a name.
    if (isBlank(c) || c == '=' || c == '"' || c == '\'' || c == '#' || static_cast<unsigned char>(c) < 0x20 ||
        c == 0x7f) {
      return false;
    }
  }
  return true;
}

// An unquoted value: up to the end of the line, a blank followed by "#" starting a comment.
std::string unquoted(std::string_view v) {
  // In `a#b # c` the first "#" follows a letter and stays; the second follows a blank, so the cut
  // leaves `a#b ` and trimming gives `a#b`.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && isBlank(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(trim(v));
}

}  // namespace

Result<Entries> parse(std::string_view text) {
  Entries out;
  size_t pos = 0;
  int lineNo = 0;
  const size_t n = text.size();
  while (pos < n) {
    ++lineNo;
    size_t nl = text.find('\n', pos);
    size_t lineEnd = nl == std::string_view::npos ? n : nl;
    std::string_view line = text.substr(pos, lineEnd - pos);
    size_t next = nl == std::string_view::npos ? n : nl + 1;

    std::string_view t = ltrim(line);
    if (trim(t).empty() || t.front() == '#') {
      pos = next;
      continue;
    }
    // The blank after the word is required: `export=1` sets a variable named `export`.
    if (t.size() > 7 && t.substr(0, 6) == "export" && isBlank(t[6])) t = ltrim(t.substr(7));

    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return lineError(lineNo, "expected NAME=value");
    std::string_view name = trim(t.substr(0, eq));
    if (!validName(name)) {
      return lineError(lineNo, "invalid variable name \"" + shownName(name) + "\"");
    }
    std::string_view rest = ltrim(t.substr(eq + 1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
      // The environment cannot hold a NUL byte: the value would be cut short.
      if (rest.find('\0') != std::string_view::npos) return lineError(lineNo, "NUL byte in value");
      out.emplace_back(std::string(name), unquoted(rest));
      pos = next;
      continue;
    }

    // A quoted value, which may run past this line.
    const char quote = rest.front();
    const int startLine = lineNo;
    // `rest` is a view into `text`, so the pointer difference is its offset there; for `A="x"`
    // that is 2, and scanning starts at 3, past the quote.
    size_t i = static_cast<size_t>(rest.data() - text.data()) + 1;
    std::string value;
    bool closed = false;
    while (i < n) {
      char c = text[i];
      if (c == quote) {
        closed = true;
        ++i;
        break;
      }
      if (c == '\n') ++lineNo;
      // Only the carriage return is skipped; the next round appends the line feed and counts the
      // line.
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (quote == '"' && c == '\\' && i + 1 < n) {
        char e = text[i + 1];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          case '$': value += '$'; break;
          // This line feed is consumed with its backslash, bypassing the count above.
          default: value += '\\'; value += e; if (e == '\n') ++lineNo; break;
        }
        i += 2;
        continue;
      }
      value += c;
      ++i;
    }
    if (!closed) return lineError(startLine, "unterminated quoted value");
    if (value.find('\0') != std::string::npos) return lineError(startLine, "NUL byte in value");
    size_t tailEnd = text.find('\n', i);
    if (tailEnd == std::string_view::npos) tailEnd = n;
    std::string_view tail = ltrim(text.substr(i, tailEnd - i));
    if (!trim(tail).empty() && tail.front() != '#') {
      return lineError(lineNo, "unexpected text after the closing quote");
    }
    out.emplace_back(std::string(name), std::move(value));
    pos = tailEnd == n ? n : tailEnd + 1;
  }
  return out;
}

Error load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(text::osError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, since `close` may overwrite `errno`.
      int e = errno;
      ::close(fd);
      return Error(text::osError("read", path, e));
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);

  auto entries = parse(data);
  if (!entries.ok()) return entries.error();
  // The last assignment of a name wins; only names absent before loading are set.
  std::vector<std::pair<std::string, std::string>> toSet;
  for (auto& [name, value] : *entries) {
    bool seen = false;
    for (auto& item : toSet) {
      if (item.first == name) {
        item.second = value;
        seen = true;
      }
    }
    // The environment is still unchanged here, which lets a later duplicate win: with `A=1` then
    // `A=2`, setting at once would make the second look already present.
    if (!seen && std::getenv(name.c_str()) == nullptr) toSet.emplace_back(name, value);
  }
  for (auto& [name, value] : toSet) ::setenv(name.c_str(), value.c_str(), 1);
  return Error();
}

}  // namespace orvane::dotenv
