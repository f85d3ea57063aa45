/*
 * Runs commands as child processes of the host and measures them. A run needs a successful Start;
 * it passes the policy and variable checks, then goes to the shared runner, whose child id is
 * remembered for later samples. A sample takes the figures of that child and falls back to the
 * host's when the child is gone. One mutex, which is not recursive, guards the state, so methods
 * that build on other locking methods must not hold it while calling them.
 */
#include <sys/stat.h>

#include <mutex>

#include "platform/core/log.h"
#include "platform/os/fs.h"
#include "platform/os/host_metrics.h"
#include "platform/text/text.h"
#include "zelvix/environments/tee_common.h"

namespace orvane::zelvix {

namespace {

// Replaces exact zeros only, so a negative value passes through. MemoryMB 0 with CPUCores 2
// becomes 512 and 2. DiskSpaceMB and MaxProcesses have no default: left at 0, they are skipped by
// the alert check.
ResourceLimits withDefaults(ResourceLimits l) {
  if (l.MemoryMB == 0) l.MemoryMB = 512;
  if (l.CPUCores == 0) l.CPUCores = 1;
  if (l.ExecutionTimeout.count() == 0) l.ExecutionTimeout = std::chrono::seconds(30);
  if (l.MemoryAlertThreshold == 0) l.MemoryAlertThreshold = 0.8;
  if (l.CPUAlertThreshold == 0) l.CPUAlertThreshold = 0.9;
  if (l.DiskAlertThreshold == 0) l.DiskAlertThreshold = 0.7;
  return l;
}

// A configuration that leaves the maximum out gets 60 s and so passes the positive check in Start;
// a negative one is kept and makes Start fail.
SecurityPolicy withDefaults(SecurityPolicy p) {
  if (p.MaxExecutionTime.count() == 0) p.MaxExecutionTime = std::chrono::seconds(60);
  return p;
}

// Both lists set: the first allowed command that is also blocked; then a positive maximum.
Error validateSecurityPolicy(const SecurityPolicy& p) {
  // An absent or empty list allows or blocks nothing by name, so there can be no conflict; the
  // presence tests must come before the lists are dereferenced.
  if (p.AllowedCommands && p.BlockedCommands && !p.AllowedCommands->empty() && !p.BlockedCommands->empty()) {
    for (const auto& c : *p.AllowedCommands) {
      for (const auto& b : *p.BlockedCommands) {
        if (c == b) return Error(tee::format("command '%s' cannot be both allowed and blocked", c.c_str()));
      }
    }
  }
  if (p.MaxExecutionTime.count() <= 0) return Error("max execution time must be positive");
  return Error();
}

// The process environment: each command a child process on the host, leading a process
// group of its own, killed with the whole group at the time limit.
class ProcessTEE : public TEE {
 public:
  // Stopped; zero limits and levels take the defaults (512 MB, 1 core, 30 s, 0.8, 0.9,
  // 0.7; a maximum execution time of 60 s).
  explicit ProcessTEE(TEEConfig config);

  Result<std::vector<ResourceAlert>> CheckResourceAlerts() override;
  ExecResult Execute(const std::string& command, const std::vector<std::string>& args) override;
  ExecResult ExecuteWithContext(const Context& ctx, const std::string& command,
                                const std::vector<std::string>& args) override;
  AnyMap GetInfo() override;
  Error GetResourceUsage(ResourceUsage& out) override;
  Error SetResourceLimits(const ResourceLimits& limits) override;
  Error SetSecurityPolicy(const SecurityPolicy& policy) override;
  Error Start() override;
  Error Stop() override;
  Error ValidateCommand(const std::string& command, const std::vector<std::string>& args) override;

 private:
  // Its limits and policy are the ones first given; those in force are `limits_` and `policy_`.
  const TEEConfig config_;
  std::mutex mu_;  // every field below
  ResourceLimits limits_;
  SecurityPolicy policy_;
  // Gates command runs only; samples, alert checks and ValidateCommand work on a stopped
  // environment too.
  bool running_ = false;
  Time startTime_;
  pid_t processID_ = 0;  // the last command's child; 0: none remembered
};

}  // namespace

// Relies on `config_` being declared before the other two fields: members are initialised in
// declaration order, and the parameter has already been moved from.
ProcessTEE::ProcessTEE(TEEConfig config)
    : config_(std::move(config)), limits_(withDefaults(config_.Limits)), policy_(withDefaults(config_.Policy)) {}

std::unique_ptr<TEE> NewProcessTEE(TEEConfig config) { return std::make_unique<ProcessTEE>(std::move(config)); }

// A second Start succeeds without touching the start time. `running_` is set after the last check,
// so a failure leaves the environment stopped, though a folder made on the way stays.
Error ProcessTEE::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Error();
  const std::string& dir = config_.WorkingDir;
  if (!dir.empty()) {
    // Must be asked before ensureWorkingDir, after which the folder exists either way; a folder
    // that was there before keeps its mode.
    const bool existed = fs::exists(dir);
    if (Error err = tee::ensureWorkingDir(dir)) return err;
    // A folder made here is the environment's own: closed to others.
    if (!existed && ::chmod(dir.c_str(), 0750) != 0) {
      return Error("failed to set secure permissions on working directory: " + text::osError("chmod", dir, errno));
    }
  }
  if (Error err = validateSecurityPolicy(policy_)) return Error::wrap("security policy validation failed", err);
  running_ = true;
  startTime_ = Time::now();
  return Error();
}

// Waits for a running command, since that holds the lock. The limits, the policy and the
// remembered child stay, and a later Start sets a new start time.
Error ProcessTEE::Stop() {
  std::lock_guard lock(mu_);
  running_ = false;
  return Error();
}

ExecResult ProcessTEE::Execute(const std::string& command, const std::vector<std::string>& args) {
  Duration timeout;
  {
    // The lock is released before ExecuteWithContext takes it again; holding it across that call
    // would deadlock.
    std::lock_guard lock(mu_);
    timeout = limits_.ExecutionTimeout;
  }
  // The time limit runs from here: waiting for the lock behind another command counts.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
  ExecResult r = ExecuteWithContext(ctx, command, args);
  cancel();
  return r;
}

ExecResult ProcessTEE::ExecuteWithContext(const Context& ctx, const std::string& command,
                                          const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  // Tested under the same lock as the run, so Stop cannot come between the test and the child's
  // start.
  if (!running_) return tee::refused(Error("TEE is not running"));
  if (Error err = tee::validateCommand(policy_, command, tee::processRules())) {
    return tee::refused(Error::wrap("command validation failed", err));
  }
  if (Error err = tee::checkVariables(config_.Env)) return tee::refused(err);
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts = tee::commandOptions(std::move(argv), config_.WorkingDir, config_.Env);
  // Lets the runner kill the whole group when the context ends; otherwise processes started by the
  // command could outlive it.
  opts.newProcessGroup = true;

  pid_t pid = 0;
  // The steady clock is not moved by changes of the system time.
  const auto began = std::chrono::steady_clock::now();
  ExecResult r = tee::runCommand(ctx, opts, &pid);
  const auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
  // A child that never started leaves `pid` at 0, and the earlier child stays remembered.
  if (pid > 0) processID_ = pid;
  // Judged after the run has ended: the captured output is dropped and exit code 1 given instead.
  // With the defaults Execute's 30 s deadline comes first; a caller's own longer context can reach
  // 61 s and be refused here.
  if (elapsed > policy_.MaxExecutionTime) {
    return tee::refused(Error("execution time exceeded limit: " + text::duration(elapsed) + " > " +
                              text::duration(policy_.MaxExecutionTime)));
  }
  return r;
}

AnyMap ProcessTEE::GetInfo() {
  std::lock_guard lock(mu_);
  return AnyMap{
      {"type", "process"},
      {"workingDir", config_.WorkingDir},
      {"env", tee::envJson(config_.Env)},
      {"isRunning", running_},
      {"startTime", formatRFC3339Nano(startTime_)},
      {"resourceLimits", Json(toJson(limits_))},
      {"securityPolicy", Json(toJson(policy_))},
  };
}

Error ProcessTEE::GetResourceUsage(ResourceUsage& u) {
  std::lock_guard lock(mu_);
  u = ResourceUsage{};
  u.Timestamp = Time::now();
  if (tee::demoMode()) {
    // Half the memory limit: 512 gives 256 MB.
    u = tee::fixedUsage(static_cast<double>(limits_.MemoryMB) / 2, 25, 10, 1, 1);
    return Error();
  }
  if (processID_ != 0) {
    const pid_t pid = processID_;
    auto resident = hostmetrics::processResidentBytes(pid);
    // A child that is gone is an ordinary end, so the sample goes on to the host figures; another
    // failure ends it with an error and keeps the id for the next try.
    if (!resident.ok() && isError(resident.error(), hostmetrics::processNotFound())) {
      log::logLine(tee::format("Warning: failed to get process info (PID %d): %s", static_cast<int>(pid),
                               resident.error().message().c_str()));
      // Forgotten, so that the warning comes once per child and later samples go straight to the
      // host.
      processID_ = 0;
    } else {
      if (!resident.ok()) return Error::wrap("failed to get memory info", resident.error());
      u.MemoryMB = static_cast<double>(*resident) / tee::kMB;
      auto cpu = hostmetrics::processCpuPercent(pid);
      if (!cpu.ok()) return Error::wrap("failed to get CPU usage", cpu.error());
      u.CPUPercent = *cpu;
      auto io = hostmetrics::processIO(pid);
      if (io.ok()) {
        // Bytes transferred, not space occupied: 3 MiB read and 1 MiB written give 4. Unreadable
        // counters leave 0 and do not fail the sample.
        u.DiskUsageMB = static_cast<double>(io->readBytes + io->writeBytes) / tee::kMB;
      } else {
        log::logLine("Warning: failed to get IO counters: " + io.error().message());
      }
      u.NetworkMB = tee::networkMB();
      auto children = hostmetrics::processChildren(pid);
      // The child itself plus its listed children: three children give 4, an unreadable list gives
      // 1.
      u.Processes = 1 + (children.ok() ? static_cast<int64_t>(children->size()) : 0);
      return Error();
    }
  }
  if (Error err = tee::hostUsage(u, config_.WorkingDir)) return err;
  auto count = hostmetrics::processCount();
  u.Processes = count.ok() ? static_cast<int64_t>(*count) : 1;
  return Error();
}

// Stored as given, without the constructor's defaults; a limit of 0 or less takes its resource out
// of the alert check.
Error ProcessTEE::SetResourceLimits(const ResourceLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  return Error();
}

// Conflicts between the lists are looked for in Start, not here. The next command to get the lock
// is judged by the new policy.
Error ProcessTEE::SetSecurityPolicy(const SecurityPolicy& policy) {
  std::lock_guard lock(mu_);
  policy_ = policy;
  return Error();
}

// The sample and the limits each take the lock for themselves, one after the other, so limits
// replaced in between already apply to that sample.
Result<std::vector<ResourceAlert>> ProcessTEE::CheckResourceAlerts() {
  auto limits = [this] {
    std::lock_guard lock(mu_);
    tee::AlertLimits a{};
    a.limits[0] = static_cast<double>(limits_.MemoryMB);
    a.limits[1] = limits_.CPUCores;
    a.limits[2] = static_cast<double>(limits_.DiskSpaceMB);
    a.limits[3] = static_cast<double>(limits_.MaxProcesses);
    a.levels[0] = limits_.MemoryAlertThreshold;
    a.levels[1] = limits_.CPUAlertThreshold;
    a.levels[2] = limits_.DiskAlertThreshold;
    a.skipNonPositive = true;
    return a;
  };
  return tee::alertCheck([this](ResourceUsage& u) { return GetResourceUsage(u); }, limits, tee::processRules());
}

Error ProcessTEE::ValidateCommand(const std::string& command, const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  return tee::validateCommand(policy_, command, tee::processRules());
}

}  // namespace orvane::zelvix
