/*
 * Gives the execution environments their common ground: JSON forms of limits, policies, usage and
 * alerts, the command rules of each kind of environment, alert checks, and a child-process runner.
 * An environment derived from `IdentifiedTEE` first asks `refusal`, which needs a non-empty `id_`
 * and a command that passes `validateCommand`. It then builds options with `commandOptions`, hands
 * them to `runCommand`, and can turn a failure into readable text with `toolError`. For alerts,
 * `CheckResourceAlerts` supplies the usage, the limits completed by `withDefaults`, and the kind's
 * rule table. `id_` and `config_` are shared between these calls and guarded by `mu_`.
 */
#include "zelvix/environments/execution_environment.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/os/environment.h"
#include "platform/os/fs.h"
#include "platform/os/host_metrics.h"
#include "platform/text/text.h"
#include "zelvix/environments/tee_common.h"

namespace orvane::zelvix {

namespace {

// Keeps an unset list apart from an empty one: unset becomes null, empty becomes [].
OrderedJson stringList(const std::optional<std::vector<std::string>>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// ---- JSON forms

OrderedJson toJson(const ResourceLimits& v) {
  OrderedJson o = OrderedJson::object();
  o["memory_mb"] = v.MemoryMB;
  o["cpu_cores"] = v.CPUCores;
  o["disk_space_mb"] = v.DiskSpaceMB;
  o["network_bandwidth_mbps"] = v.NetworkBandwidthMBps;
  o["max_processes"] = v.MaxProcesses;
  // A bare tick count in the duration's own unit; the output does not name the unit.
  o["execution_timeout"] = v.ExecutionTimeout.count();
  o["memory_alert_threshold"] = v.MemoryAlertThreshold;
  o["cpu_alert_threshold"] = v.CPUAlertThreshold;
  o["disk_alert_threshold"] = v.DiskAlertThreshold;
  return o;
}

OrderedJson toJson(const SecurityPolicy& v) {
  OrderedJson o = OrderedJson::object();
  o["allow_network_access"] = v.AllowNetworkAccess;
  o["allow_filesystem_write"] = v.AllowFileSystemWrite;
  o["allowed_commands"] = stringList(v.AllowedCommands);
  o["blocked_commands"] = stringList(v.BlockedCommands);
  o["require_signature"] = v.RequireSignature;
  o["max_execution_time"] = v.MaxExecutionTime.count();
  return o;
}

OrderedJson toJson(const ResourceUsage& v) {
  OrderedJson o = OrderedJson::object();
  o["memory_mb"] = v.MemoryMB;
  o["cpu_percent"] = v.CPUPercent;
  o["disk_usage_mb"] = v.DiskUsageMB;
  o["network_mb"] = v.NetworkMB;
  o["processes"] = v.Processes;
  o["timestamp"] = formatRFC3339Nano(v.Timestamp);
  return o;
}

OrderedJson toJson(const ResourceAlert& v) {
  OrderedJson o = OrderedJson::object();
  o["resource_type"] = v.ResourceType;
  o["current_value"] = v.CurrentValue;
  o["threshold"] = v.Threshold;
  o["limit"] = v.Limit;
  o["severity"] = v.Severity;
  o["message"] = v.Message;
  o["timestamp"] = formatRFC3339Nano(v.Timestamp);
  return o;
}

OrderedJson toJson(const TEESecurityProfile& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["security_level"] = v.SecurityLevel;
  o["resource_limits"] = toJson(v.Limits);
  o["security_policy"] = toJson(v.Policy);
  o["recommended_for"] = v.RecommendedFor;
  return o;
}

namespace tee {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

const std::vector<std::string> kNetworkCommands = {"curl", "wget", "nc", "netcat", "ssh", "scp", "rsync"};
const std::vector<std::string> kFileWriteCommands = {"rm", "rmdir", "mv", "cp", "dd", "tee"};

}  // namespace

// Formats twice: the first pass only measures, the second writes. A `va_list` cannot be reused
// once consumed, so the measuring pass works on a copy. An encoding error or empty result gives an
// empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed includes the terminator, which lands on the string's own closing null; without
  // the extra 1 the last character would be cut off.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

// Built at first use (never destroyed), so no static initialisation order matters.
const KindRules& processRules() {
  // The write-command and always-refused lists are empty here, so for this kind
  // `AllowFileSystemWrite` has no effect on `validateCommand`.
  static const KindRules* r = new KindRules{
      kNetworkCommands,
      "network command '%s' is not allowed by security policy",
      {},
      "",
      {},
      {"Memory usage", "CPU usage", "Disk usage", "Process count"},
      "TEE Resource Alert: %s - %s",
      "failed to get resource usage"};
  return *r;
}

const KindRules& containerRules() {
  static const KindRules* r = new KindRules{
      kNetworkCommands,
      "network command '%s' is not allowed by security policy",
      kFileWriteCommands,
      "file write command '%s' is not allowed by security policy",
      {},
      {"Container memory usage", "Container CPU usage", "Container disk usage", "Container process count"},
      "Container TEE Resource Alert: %s - %s",
      "failed to get container resource usage"};
  return *r;
}

const KindRules& vmRules() {
  // Extends copies of the common lists, leaving the other kinds unchanged. This is the only table
  // of the three with commands that are refused whatever the policy says.
  static const KindRules* r = [] {
    auto network = kNetworkCommands;
    network.insert(network.end(), {"ping", "telnet", "ftp"});
    auto fileWrite = kFileWriteCommands;
    fileWrite.insert(fileWrite.end(), {"touch", "mkdir", "chmod", "chown"});
    return new KindRules{network,
                         "network command '%s' is not allowed by VM security policy",
                         fileWrite,
                         "file write command '%s' is not allowed by VM security policy",
                         {"sudo", "su", "mount", "umount", "fdisk", "mkfs", "format"},
                         {"VM memory usage", "VM CPU usage", "VM disk usage", "VM process count"},
                         "VM TEE Resource Alert: %s - %s",
                         "failed to get VM resource usage"};
  }();
  return *r;
}

// The first matching rule decides, and the block list comes first, so a command on both lists is
// refused. Apart from the allow list, rules match the command as given or its last path element:
// with network access off, "/usr/bin/curl" is refused through "curl", and the message quotes the
// full path. Only the command name is examined, not its arguments.
Error validateCommand(const SecurityPolicy& policy, const std::string& command, const KindRules& rules) {
  const std::string base = command.find('/') != std::string::npos ? fs::baseName(command) : command;
  auto listed = [&](const std::vector<std::string>& list) { return contains(list, command) || contains(list, base); };
  const char* c = command.c_str();
  if (policy.BlockedCommands && listed(*policy.BlockedCommands)) {
    return Error(format("command '%s' is blocked by security policy", c));
  }
  // An unset or empty allow list admits everything. Otherwise the match is on the exact text: an
  // entry "git" does not admit "/usr/bin/git".
  if (policy.AllowedCommands && !policy.AllowedCommands->empty() && !contains(*policy.AllowedCommands, command)) {
    return Error(format("command '%s' is not in allowed commands list", c));
  }
  if (!policy.AllowNetworkAccess && listed(rules.networkCommands)) return Error(format(rules.networkMessage, c));
  if (!policy.AllowFileSystemWrite && !rules.fileWriteCommands.empty() && listed(rules.fileWriteCommands)) {
    return Error(format(rules.fileWriteMessage, c));
  }
  if (listed(rules.alwaysRefused)) return Error(format("dangerous command '%s' is not allowed in VM TEE", c));
  return Error();
}

// Zero means "not set" and takes the default; a negative value is kept as it is. The order memory,
// cores, disk, processes is the index order that `checkAlerts` relies on. There is no level for
// processes, as `checkAlerts` has a fixed one.
AlertLimits withDefaults(const ResourceLimits& l, double memoryMB, double cores, double diskMB, double processes) {
  auto orDefault = [](double v, double d) { return v == 0 ? d : v; };
  AlertLimits a{};
  a.limits[0] = orDefault(static_cast<double>(l.MemoryMB), memoryMB);
  a.limits[1] = orDefault(l.CPUCores, cores);
  a.limits[2] = orDefault(static_cast<double>(l.DiskSpaceMB), diskMB);
  a.limits[3] = orDefault(static_cast<double>(l.MaxProcesses), processes);
  a.levels[0] = orDefault(l.MemoryAlertThreshold, 0.8);
  a.levels[1] = orDefault(l.CPUAlertThreshold, 0.9);
  a.levels[2] = orDefault(l.DiskAlertThreshold, 0.7);
  return a;
}

std::vector<ResourceAlert> checkAlerts(const ResourceUsage& usage, const AlertLimits& limits, const KindRules& rules) {
  static const char* const kTypes[4] = {"memory", "cpu", "disk", "processes"};
  static const char* const kUnits[3] = {"MB", "cores", "MB"};
  const Time now = Time::now();
  // CPU percent is turned into cores to match its limit: 150% is 1.5 cores, which against a limit
  // of 2 gives a ratio of 0.75.
  const double figures[4] = {usage.MemoryMB, usage.CPUPercent / 100, usage.DiskUsageMB,
                             static_cast<double>(usage.Processes)};
  std::vector<ResourceAlert> alerts;
  for (int i = 0; i < 4; ++i) {
    const double limit = limits.limits[i];
    // Without the flag a zero limit is still divided by: usage above zero gives infinity and so a
    // critical alert, while zero usage gives NaN, which fails both comparisons and raises nothing.
    if (limits.skipNonPositive && limit <= 0) continue;
    const double ratio = figures[i] / limit;
    const double level = i < 3 ? limits.levels[i] : 0.8;
    ResourceAlert a;
    // Critical is tested before the configurable level, so a level of 0.9 or more yields no
    // warnings; the default CPU level is 0.9. With a memory limit of 1000 and level 0.8, usage of
    // 850 is a warning with threshold 800, and 920 is critical with threshold 900.
    if (ratio >= 0.9) {
      a.Severity = "critical";
      a.Threshold = 0.9 * limit;
    } else if (ratio >= level) {
      a.Severity = "warning";
      a.Threshold = level * limit;
    } else {
      continue;
    }
    const char* word = a.Severity == "critical" ? "critical" : "high";
    a.ResourceType = kTypes[i];
    a.CurrentValue = figures[i];
    a.Limit = limit;
    a.Timestamp = now;
    a.Message = i < 3 ? format("%s %s: %.2f %s (%.1f%% of limit)", rules.alertLabels[i], word, figures[i], kUnits[i],
                               ratio * 100)
                      : format("%s %s: %lld (%.1f%% of limit)", rules.alertLabels[i], word,
                               static_cast<long long>(usage.Processes), ratio * 100);
    alerts.push_back(std::move(a));
  }
  // `alertLog` is used as a format string, so each rule table's text must take exactly two
  // strings: severity, then message.
  for (const auto& a : alerts) log::logLine(format(rules.alertLog, a.Severity.c_str(), a.Message.c_str()));
  return alerts;
}

// Read anew on each call, and only the exact lower-case "true" switches it on.
bool demoMode() {
  const char* v = std::getenv("ORVANE_DEMO_MODE");
  return v && std::string_view(v) == "true";
}

ResourceUsage fixedUsage(double memoryMB, double cpuPercent, double diskMB, double networkMB, int64_t processes) {
  return ResourceUsage{memoryMB, cpuPercent, diskMB, networkMB, processes, Time::now()};
}

// A failed reading counts as 0, so callers cannot tell it from no traffic.
double networkMB() {
  auto total = hostmetrics::networkBytesTotal();
  return total.ok() ? static_cast<double>(*total) / kMB : 0;
}

// A memory or CPU failure ends the reading with `u` partly filled. A disk failure is only logged
// and leaves the caller's `DiskUsageMB` in place. `Timestamp` is not touched, so the caller has to
// set it.
Error hostUsage(ResourceUsage& u, const std::string& workingDir) {
  auto mem = hostmetrics::memoryUsedBytes();
  if (!mem.ok()) return Error::wrap("failed to get memory info", mem.error());
  u.MemoryMB = static_cast<double>(*mem) / kMB;
  auto cpu = hostmetrics::cpuPercent();
  if (!cpu.ok()) return Error::wrap("failed to get CPU usage", cpu.error());
  u.CPUPercent = *cpu;
  std::string path = workingDir;
  // With no working folder configured, the disk figure is that of the process's current directory.
  if (path.empty()) {
    char cwd[4096];
    path = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  auto disk = hostmetrics::diskUsedBytes(path);
  if (disk.ok()) {
    u.DiskUsageMB = static_cast<double>(*disk) / kMB;
  } else {
    log::logLine("Warning: failed to get disk usage: " + disk.error().message());
  }
  u.NetworkMB = networkMB();
  return Error();
}

// Exit code 1 here comes with no process having been run; the error tells it apart from a command
// that itself ended with 1.
ExecResult refused(Error err) { return ExecResult{"", "", 1, std::move(err)}; }

namespace {

// The most a command's result keeps of each of its output streams; a command that writes
// more is ended (the sizes are looked at every `kOutputCheck` while it runs).
constexpr size_t kOutputLimit = 32u << 20;
// This is also about how long a cancelled context can go unnoticed while a command runs.
constexpr auto kOutputCheck = std::chrono::milliseconds(10);

size_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The content of a memory file written by a child, up to the output limit.
std::string readAll(int fd) {
  std::string data;
  // The size is taken once, so a background process that is still writing cannot make the read go
  // on without end.
  data.resize(std::min(sizeOf(fd), kOutputLimit));
  size_t done = 0;
  while (done < data.size()) {
    // `pread` leaves the file offset alone; the child's descriptor may share that offset, and
    // moving it would misplace later output.
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

// Owns one descriptor, hence no copying: two owners would close it twice. Creation can fail and
// leave `fd` at -1, which the user must check. Close-on-exec keeps this descriptor itself out of
// executed programs.
struct OutputFile {
  int fd;
  explicit OutputFile(const char* name) : fd(::memfd_create(name, MFD_CLOEXEC)) {}
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
};

}  // namespace

// Runs one command to its end, or kills it when the context is done or an output stream grows past
// the limit. Output gathered so far is returned even when the run fails.
ExecResult runCommand(const Context& ctx, const ProcessOptions& opts, pid_t* pid) {
  ExecResult r;
  if (Error err = ctx.err()) {
    r.Err = err;
    return r;
  }
  // The streams go to memory files rather than pipes: nothing has to read them while the
  // child runs, and a background process that keeps them open does not hold the run.
  OutputFile out("stdout"), err("stderr");
  if (out.fd < 0 || err.fd < 0) {
    r.Err = Error(text::osError("memfd_create", "", errno));
    return r;
  }
  auto started = ChildProcess::start(opts, {.outFd = out.fd, .errFd = err.fd});
  if (!started.ok()) {
    r.Err = started.error();
    return r;
  }
  ChildProcess& child = **started;
  // Set before the wait begins, so the caller's variable holds the id while the command is still
  // running.
  if (pid) *pid = child.pid();
  auto overLimit = [&] { return sizeOf(out.fd) > kOutputLimit || sizeOf(err.fd) > kOutputLimit; };
  std::optional<ProcessResult> ended;
  // The child is asked first, so one that has ended is reported by its own status even if the
  // context was cancelled meanwhile.
  while (!(ended = child.waitFor(kOutputCheck)) && !ctx.done() && !overLimit()) {
  }
  Result<ProcessResult> waited = ended ? Result<ProcessResult>(*ended) : [&child] {
    (void)child.signal(SIGKILL);  // the whole group, when it has one of its own
    return child.wait();
  }();
  // Measured again after the end, because a fast command can pass the limit and exit between two
  // checks. One that writes 40 MiB and exits at once still gets the limit error, with its output
  // cut to 32 MiB.
  const bool limited = overLimit();
  r.Stdout = readAll(out.fd);
  r.Stderr = readAll(err.fd);
  if (!waited.ok()) {
    r.Err = waited.error();
    return r;
  }
  // Comes before the exit status is judged, so that a run with truncated output fails even when
  // the command exited with 0.
  if (limited) {
    r.ExitCode = waited->exitCode();
    r.Err = Error(outputLimitText(kOutputLimit));
    return r;
  }
  if (waited->exited()) {
    r.ExitCode = waited->exitCode();
    if (r.ExitCode != 0) r.Err = Error(waited->statusText());
  } else {
    // Ended by a signal, so there is no exit code to pass on. A run killed on cancellation is
    // reported this way too, since the context's own error is returned only before the start.
    r.ExitCode = -1;
    r.Err = Error(waited->statusText());
  }
  return r;
}

// Looks at names, not values, and reports the first refused one in the map's sorted order.
Error checkVariables(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (!isAllowedChildVariable(name)) return Error("environment variable not allowed: " + name);
  }
  return Error();
}

// Adds the first non-blank line of standard error to the message and keeps the original error as
// the cause. With error "E" and stderr "\n  no such image\nhint", the result reads "E: no such
// image". Success, or a silent failure, returns the error unchanged.
Error toolError(const ExecResult& r) {
  if (!r.Err) return r.Err;
  for (const auto& line : text::split(r.Stderr, "\n")) {
    const std::string said = text::trimSpace(line);
    if (!said.empty()) return Error(r.Err.message() + ": " + said, r.Err);
  }
  return r.Err;
}

ProcessOptions commandOptions(std::vector<std::string> argv, const std::string& dir,
                              const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.dir = dir;
  // The base environment comes from this filter rather than straight from the parent process;
  // configured variables are added separately below.
  o.env = environmentWithoutSecrets();
  for (const auto& [name, value] : env) o.extraEnv.push_back(name + "=" + value);
  return o;
}

Error ensureWorkingDir(const std::string& dir) {
  if (Error err = fs::makeDirs(dir, 0755)) return Error::wrap("failed to create working directory", err);
  return Error();
}

// ---- IdentifiedTEE

Result<std::vector<ResourceAlert>> IdentifiedTEE::CheckResourceAlerts() {
  // Each callable takes `mu_` when it is called, as `ContainerTEE::GetResourceUsage` does. Holding
  // the lock in this method as well would lock it twice on one thread.
  auto limits = [this] {
    std::lock_guard lock(mu_);
    const double* d = traits_.defaults;
    return withDefaults(config_.Limits, d[0], d[1], d[2], d[3]);
  };
  return alertCheck([this](ResourceUsage& u) { return GetResourceUsage(u); }, limits, *traits_.rules);
}

// Needs a started environment. The limits are only stored, for later alert checks to use; nothing
// is passed on to the running environment here.
Error IdentifiedTEE::SetResourceLimits(const ResourceLimits& limits) {
  std::lock_guard lock(mu_);
  if (id_.empty()) return Error(traits_.notStarted);
  log::logLine(format("TEE: Updated resource limits for %s %s: Memory=%lldMB, CPU=%.1f cores", traits_.noun,
                      id_.c_str(), static_cast<long long>(limits.MemoryMB), limits.CPUCores));
  config_.Limits = limits;
  return Error();
}

// Unlike the limits, a policy can be set before the start, in which case the logged id is empty.
// It applies from the next command check on.
Error IdentifiedTEE::SetSecurityPolicy(const SecurityPolicy& policy) {
  std::lock_guard lock(mu_);
  log::logLine(format("TEE: Updated security policy for %s %s: NetworkAccess=%s, FileSystemWrite=%s", traits_.noun,
                      id_.c_str(), policy.AllowNetworkAccess ? "true" : "false",
                      policy.AllowFileSystemWrite ? "true" : "false"));
  config_.Policy = policy;
  return Error();
}

Error IdentifiedTEE::ValidateCommand(const std::string& command, const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  return validateCommand(config_.Policy, command, *traits_.rules);
}

// The caller must already hold `mu_`, as `ContainerTEE::Execute` does; keeping it through the run
// means the policy and id cannot change between check and use. An empty result means the command
// may go ahead.
std::optional<ExecResult> IdentifiedTEE::refusal(const std::string& command) {
  if (id_.empty()) return refused(Error(traits_.notStarted));
  if (Error err = validateCommand(config_.Policy, command, *traits_.rules)) {
    return refused(Error::wrap("command validation failed", err));
  }
  return std::nullopt;
}

Json envJson(const std::map<std::string, std::string>& env) {
  // Starting from an object makes an empty map come out as {} instead of null.
  Json o = Json::object();
  for (const auto& [k, v] : env) o[k] = v;
  return o;
}

}  // namespace tee

}  // namespace orvane::zelvix
