// What the three kinds of execution environment share: the command check, the alert check,
// the demonstration figures, host figures, and one command run with both streams captured.
// Internal to the environments.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/os/process.h"
#include "zelvix/environments/execution_environment.h"

namespace orvane::zelvix::tee {

// Bytes in a megabyte, as the usage figures count them.
inline constexpr double kMB = 1048576.0;

// How a kind words and widens the shared checks.
struct KindRules {
  std::vector<std::string> networkCommands;
  const char* networkMessage;  // "%s": the command
  std::vector<std::string> fileWriteCommands;  // empty: no file-write step
  const char* fileWriteMessage;
  std::vector<std::string> alwaysRefused;  // "dangerous command '%s' is not allowed in VM TEE"
  // Alert message heads: memory, cpu, disk, processes ("Memory usage", "Container CPU usage").
  const char* alertLabels[4];
  const char* alertLog;  // "TEE Resource Alert: %s - %s"
  const char* usageError;  // "failed to get resource usage"
};
const KindRules& processRules();
const KindRules& containerRules();
const KindRules& vmRules();

Error validateCommand(const SecurityPolicy& policy, const std::string& command, const KindRules& rules);

// The limits and warning levels one alert check uses; `skipNonPositive` leaves out a
// resource whose limit is 0 or less (the process environment).
struct AlertLimits {
  double limits[4];  // memory MB, cores, disk MB, processes
  double levels[3];  // warning fractions of memory, cpu, disk (processes: 0.8)
  bool skipNonPositive = false;
};
// The limits of the container and virtual-machine checks: a limit or level of exactly 0
// replaced by the kind's default.
AlertLimits withDefaults(const ResourceLimits& l, double memoryMB, double cores, double diskMB, double processes);
// Steps 2 to 6 of the alert check over a sample already taken (logs one line per alert).
std::vector<ResourceAlert> checkAlerts(const ResourceUsage& usage, const AlertLimits& limits, const KindRules& rules);
// The whole alert check: a sample (its failure is the check's error), then the limits in
// force (each taken under the environment's lock by the callers' functions).
template <class Sample, class Limits>
Result<std::vector<ResourceAlert>> alertCheck(Sample&& sample, Limits&& limits, const KindRules& rules) {
  ResourceUsage usage;
  if (Error err = sample(usage)) return Error::wrap(rules.usageError, err);
  return checkAlerts(usage, limits(), rules);
}

// True when ORVANE_DEMO_MODE is exactly "true" now.
bool demoMode();
ResourceUsage fixedUsage(double memoryMB, double cpuPercent, double diskMB, double networkMB, int64_t processes);

// Host memory, processor, disk (of the file system holding `workingDir`, or of our own
// working folder when it is empty) and network figures into `u`; `Processes` is left alone.
Error hostUsage(ResourceUsage& u, const std::string& workingDir);
// The host's network total in megabytes, 0 when it cannot be read.
double networkMB();

// A refusal before the run: empty texts, exit code 1.
ExecResult refused(Error err);
// Runs one child to its end (or until `ctx` ends, when it, or its whole group, is killed)
// with empty standard input, both streams captured whole up to the output limit (a child
// that writes more is killed, with its group). `pid` receives the child's id
// once it has started.
ExecResult runCommand(const Context& ctx, const ProcessOptions& opts, pid_t* pid = nullptr);
// "environment variable not allowed: %s" for the first configured name that a child may not
// be given (`isAllowedChildVariable`, platform/os/environment.h).
Error checkVariables(const std::map<std::string, std::string>& env);
// The failure of an outside tool's run (docker, virsh, VBoxManage) with the tool's own
// message: "exit status 1: <first line of its standard error>"; the run's error unchanged
// when the tool wrote nothing there (or never started). Empty for a run that succeeded.
Error toolError(const ExecResult& r);
// The options of an environment's command: our environment without secrets, the
// configured variables on top (a configured name wins).
ProcessOptions commandOptions(std::vector<std::string> argv, const std::string& dir,
                              const std::map<std::string, std::string>& env);
// Makes sure the working folder exists (0755 and its parents): "failed to create working
// directory: %v".
Error ensureWorkingDir(const std::string& dir);

// The configured variables as a JSON object (GetInfo's "env").
Json envJson(const std::map<std::string, std::string>& env);

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvane::zelvix::tee

namespace orvane::zelvix::tee {

// The common part of the container and virtual-machine environments: the configuration
// (whose limits and policy the setters replace), the id that `Start` gives, one lock.
class IdentifiedTEE : public TEE {
 public:
  struct Traits {
    const char* noun;        // "container", "VM" (in the setters' log lines)
    const char* notStarted;  // "container not started"
    const KindRules* rules;
    double defaults[4];  // the alert check's limits in place of zeros
  };
  IdentifiedTEE(TEEConfig config, Traits traits) : config_(std::move(config)), traits_(traits) {}

  Result<std::vector<ResourceAlert>> CheckResourceAlerts() override;
  Error SetResourceLimits(const ResourceLimits& limits) override;
  Error SetSecurityPolicy(const SecurityPolicy& policy) override;
  Error ValidateCommand(const std::string& command, const std::vector<std::string>& args) override;

 protected:
  // The common start of a command run, under the lock: refused when there is no id or the
  // policy refuses the command; else nothing.
  std::optional<ExecResult> refusal(const std::string& command);

  TEEConfig config_;
  std::string id_;  // empty: not started
  std::mutex mu_;
  const Traits traits_;
};

}  // namespace orvane::zelvix::tee
