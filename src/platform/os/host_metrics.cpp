/*
 * Turns the kernel's text counters under /proc into figures for single processes and for the host;
 * disk space comes from statvfs instead. The /proc figures are read as whole files by `readProc`
 * and then picked out by column or by key, while process lists come from walking the numeric
 * folder names. A process may end at any moment, so its disappearance is kept apart from other
 * read errors. Only `cpuPercent` remembers figures between calls, under a mutex, so all its
 * callers share one measuring interval.
 */
#include "platform/os/host_metrics.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/text/text.h"

namespace orvane::hostmetrics {

namespace {

// A whole /proc file; a missing process directory gives `processNotFound`.
Result<std::string> readProc(const std::string& path, bool ofProcess) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    int e = errno;
    // ENOENT means the process folder was gone at the open; ESRCH can also come later, from a
    // read, when the process ends while its file is open.
    if (ofProcess && (e == ENOENT || e == ESRCH)) return processNotFound();
    return Error(text::osError("open", path, e));
  }
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int e = errno;
  std::fclose(f);
  if (failed) {
    if (ofProcess && e == ESRCH) return processNotFound();
    return Error(text::osError("read", path, e));
  }
  return data;
}

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

template <class T>
bool parseNumber(std::string_view s, T& out) {
  // from_chars stops at the first character that does not fit, so the end is checked too: "12x" is
  // refused, and so is empty text.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The blank-separated fields of /proc/<pid>/stat that follow the command name; index 0 is
// the state (field 3 of the manual page).
Result<std::vector<std::string>> statFields(pid_t pid) {
  auto data = readProc(procPath(pid, "stat"), true);
  if (!data.ok()) return data.error();
  // The command name stands in parentheses and may itself hold blanks or ")", so only the last ")"
  // ends it: "7 (a) b) S 1" leaves "S 1".
  auto close = data->rfind(')');
  if (close == std::string::npos) return Error("malformed " + procPath(pid, "stat"));
  std::vector<std::string> fields;
  std::istringstream in(data->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  // Callers index up to 19 (the start time) without checking, and rely on this minimum.
  if (fields.size() < 20) return Error("malformed " + procPath(pid, "stat"));
  return fields;
}

// "Name:   value unit" lines (/proc/meminfo, /proc/<pid>/io): the number after the name.
bool keyedNumber(std::string_view data, std::string_view key, uint64_t& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    // The key must start the line and be followed by the colon, so "write_bytes" does not match
    // "cancelled_write_bytes".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = text::trimBlanks(line.substr(key.size() + 1));
    auto blank = rest.find(' ');
    return parseNumber(rest.substr(0, blank), out);
  }
  return false;
}

bool isNumericName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Visits the process ids under /proc.
template <class Fn>
Error forEachPid(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return Error(text::osError("open", "/proc", errno));
  while (dirent* e = ::readdir(dir)) {
    if (isNumericName(e->d_name)) fn(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(dir);
  return Error();
}

}  // namespace

const Error& processNotFound() {
  static const Error e = Error::sentinel("process does not exist");
  return e;
}

// Only the folder's presence counts, so an ended process that its parent has not yet reaped still
// exists here.
bool processExists(pid_t pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

Result<uint64_t> processResidentBytes(pid_t pid) {
  auto data = readProc(procPath(pid, "statm"), true);
  if (!data.ok()) return data.error();
  std::istringstream in(*data);
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return Error("malformed " + procPath(pid, "statm"));
  // statm counts pages: 250 resident pages of 4096 bytes give 1024000.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

Result<double> processCpuPercent(pid_t pid) {
  auto fields = statFields(pid);
  if (!fields.ok()) return fields.error();
  uint64_t utime = 0, stime = 0, start = 0;
  // utime, stime and starttime are fields 14, 15 and 22.
  if (!parseNumber((*fields)[11], utime) || !parseNumber((*fields)[12], stime) ||
      !parseNumber((*fields)[19], start)) {
    return Error("malformed " + procPath(pid, "stat"));
  }
  auto uptimeText = readProc("/proc/uptime", false);
  if (!uptimeText.ok()) return uptimeText.error();
  double uptime = std::atof(uptimeText->c_str());
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The start time is in ticks since boot, as uptime is in seconds since boot. With 100 ticks a
  // second, uptime 1000 and start 90000 give 100 seconds lived; 5000 ticks used are then 50%.
  // Several busy threads can exceed 100.
  double lived = uptime - static_cast<double>(start) / ticks;
  if (lived <= 0) return 0.0;
  return static_cast<double>(utime + stime) / ticks / lived * 100.0;
}

Result<IOCounters> processIO(pid_t pid) {
  auto data = readProc(procPath(pid, "io"), true);
  if (!data.ok()) return data.error();
  IOCounters c;
  if (!keyedNumber(*data, "read_bytes", c.readBytes) || !keyedNumber(*data, "write_bytes", c.writeBytes)) {
    return Error("malformed " + procPath(pid, "io"));
  }
  return c;
}

Result<std::vector<pid_t>> processChildren(pid_t pid) {
  // Tells a missing process from one without children, which gives an empty list.
  if (!processExists(pid)) return processNotFound();
  std::vector<pid_t> children;
  auto err = forEachPid([&](pid_t p) {
    auto fields = statFields(p);  // a process that ended meanwhile is passed over
    long parent = 0;
    if (fields.ok() && parseNumber((*fields)[1], parent) && parent == pid) children.push_back(p);
  });
  if (err) return err;
  return children;
}

Result<uint64_t> memoryUsedBytes() {
  auto data = readProc("/proc/meminfo", false);
  if (!data.ok()) return data.error();
  uint64_t total = 0, available = 0;
  if (!keyedNumber(*data, "MemTotal", total) || !keyedNumber(*data, "MemAvailable", available)) {
    return Error("malformed /proc/meminfo");
  }
  // The file's figures are in units of 1024 bytes. The min keeps the unsigned subtraction from
  // wrapping.
  return (total - std::min(total, available)) * 1024;
}

Result<double> cpuPercent() {
  auto data = readProc("/proc/stat", false);
  if (!data.ok()) return data.error();
  std::istringstream in(data->substr(0, data->find('\n')));
  std::string label;
  in >> label;
  if (label != "cpu") return Error("malformed /proc/stat");
  // user nice system idle iowait irq softirq steal (guest time is inside user already)
  uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return Error("malformed /proc/stat");
  }
  uint64_t total = 0;
  for (auto x : v) total += x;
  // Waiting for input/output counts as idle, not busy.
  uint64_t idle = v[3] + v[4];

  static std::mutex mu;
  static uint64_t lastTotal = 0, lastIdle = 0;
  std::lock_guard lock(mu);
  // Totals 1000 to 1400 with idle 700 to 1000 give 400 and 300, so 25% busy. A counter below its
  // stored value, as when another thread stored a newer reading first, gives 0 instead of
  // wrapping.
  uint64_t dTotal = total - std::min(total, lastTotal), dIdle = idle - std::min(idle, lastIdle);
  lastTotal = total;
  lastIdle = idle;
  if (dTotal == 0) return 0.0;
  return static_cast<double>(dTotal - std::min(dTotal, dIdle)) / static_cast<double>(dTotal) * 100.0;
}

Result<uint64_t> networkBytesTotal() {
  auto data = readProc("/proc/net/dev", false);
  if (!data.ok()) return data.error();
  uint64_t sum = 0;
  std::istringstream in(*data);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[9] = {};
    bool ok = true;
    // After the first failure nothing more is read, and the line is left out of the sum. Eight
    // receive columns come before the sent bytes, hence index 8.
    for (auto& x : v) ok = ok && static_cast<bool>(fields >> x);
    if (ok) sum += v[0] + v[8];  // received bytes, sent bytes
  }
  return sum;
}

Result<size_t> processCount() {
  size_t n = 0;
  if (auto err = forEachPid([&](pid_t) { ++n; })) return err;
  return n;
}

Result<uint64_t> diskUsedBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error(text::errnoText(errno));
  // f_bfree includes blocks reserved for the superuser, so these do not count as used. Block
  // counts are in units of f_frsize.
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

}  // namespace orvane::hostmetrics
