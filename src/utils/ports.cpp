/*
 * Reads the API and GUI ports from a key=value file. ReadPortConfig reads blocks, cuts them into
 * lines, carries an unfinished line over to the next block and hands complete lines to applyLine,
 * which skips what it cannot use. The result starts from the defaults, so a key without a valid
 * value keeps its default.
 */
#include "utils/ports.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text/text.h"

namespace orvane::utils {

namespace {

constexpr size_t kMaxLine = 65535;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying that the next value fits in 64 bits: 1844674407370955161 may take
    // a 5 as its next digit, but not a 6.
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // accepted. Negating as an unsigned number avoids signed overflow for it.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

void applyLine(std::string_view raw, PortConfig& cfg) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // Only the first "=" splits the line, and both sides are trimmed: "API_PORT = 9000" sets 9000,
  // while "API_PORT=1=2" leaves "1=2", which is no integer.
  std::string_view key = trim(line.substr(0, eq));
  std::string_view value = trim(line.substr(eq + 1));
  int64_t* target = nullptr;
  if (key == "API_PORT") target = &cfg.APIPort;
  else if (key == "GUI_PORT") target = &cfg.GUIPort;
  if (!target) return;
  // An invalid value leaves the target as it was, be it the default or the value of an earlier
  // line.
  if (auto v = parseInt(value)) *target = *v;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<PortConfig> ReadPortConfig(const std::string& path) {
  PortConfig cfg;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return cfg;
    return Error("failed to open ports config file: " + text::osError("open", path, e));
  }
  // Closes the descriptor on every return below, errors included.
  FdCloser closer{fd};
  struct stat st {};
  // Opening a folder for reading succeeds on Linux and only the read would fail, so the folder is
  // reported here as an open failure.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error("failed to open ports config file: " + text::osError("open", path, EISDIR));
  }

  std::string pending;  // the current line so far
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("error reading ports config file: " + text::osError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a line feed nl is npos and the segment is the rest of the chunk, which waits in
      // pending for the next read.
      std::string_view segment = chunk.substr(0, nl);
      // Tested before appending, so pending never grows past the limit even when a line spans many
      // reads.
      if (pending.size() + segment.size() > kMaxLine) {
        return Error("error reading ports config file: line too long (more than 65535 bytes)");
      }
      pending.append(segment);
      if (nl == std::string_view::npos) break;
      applyLine(pending, cfg);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed and would otherwise be lost.
  if (!pending.empty()) applyLine(pending, cfg);
  return cfg;
}

}  // namespace orvane::utils
