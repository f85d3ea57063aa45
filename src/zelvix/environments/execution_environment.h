// Execution environments: where an agent's commands run, under a security policy, with
// resource samples and alerts against limits.
//
// Three kinds implement `TEE`: `ProcessTEE` (a child process on the host, in a process
// group of its own and under a time limit), `ContainerTEE` (one long-running container
// driven through the `docker` command) and `VMTEE` (commands on the host, figures from
// `virsh` or `VBoxManage` when they know its machine). Each environment has one exclusive
// lock, held through a whole command run: one environment runs one command at a time.
//
// Sizes in all figures count megabytes of 1,048,576 bytes. With ORVANE_DEMO_MODE set to
// exactly "true" at the moment of a sample, every kind reports fixed demonstration figures.
//
// Part of the agent SDK.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "zelvix/types.h"

namespace orvane::zelvix {

using Duration = std::chrono::nanoseconds;

struct ResourceLimits {
  int64_t MemoryMB = 0;
  double CPUCores = 0;
  int64_t DiskSpaceMB = 0;
  int64_t NetworkBandwidthMBps = 0;  // carried and reported; no check reads it
  int64_t MaxProcesses = 0;
  Duration ExecutionTimeout{0};  // the time limit of one Execute (process environment)
  double MemoryAlertThreshold = 0;  // fractions of the limits that raise a warning
  double CPUAlertThreshold = 0;
  double DiskAlertThreshold = 0;
};

struct SecurityPolicy {
  bool AllowNetworkAccess = false;
  bool AllowFileSystemWrite = false;
  // When not empty, only these commands may run. Absent and empty are told apart in JSON
  // (null and []); both allow every command.
  std::optional<std::vector<std::string>> AllowedCommands{};
  std::optional<std::vector<std::string>> BlockedCommands{};
  bool RequireSignature = false;  // carried and reported; nothing checks signatures
  Duration MaxExecutionTime{0};   // longest accepted run (process environment)
};

struct TEEConfig {
  std::string WorkingDir{};  // empty: none
  std::map<std::string, std::string> Env{};  // extra variables of the commands
  std::string Image{};  // container image; reported only for a virtual machine
  std::string Tag{};
  int64_t Memory = 0;  // nominal, reported only
  int64_t CPU = 0;     // nominal, reported only
  ResourceLimits Limits{};
  SecurityPolicy Policy{};
};

struct ResourceUsage {
  double MemoryMB = 0;
  double CPUPercent = 0;  // the alert check reads CPUPercent / 100 as cores in use
  double DiskUsageMB = 0;
  double NetworkMB = 0;
  int64_t Processes = 0;
  Time Timestamp{};
};

struct ResourceAlert {
  std::string ResourceType{};  // "memory", "cpu", "disk" or "processes"
  double CurrentValue = 0;
  double Threshold = 0;
  double Limit = 0;
  std::string Severity{};  // "critical" or "warning"
  std::string Message{};
  Time Timestamp{};
};

using TEESecurityLevel = int;  // higher is stricter

struct TEESecurityProfile {
  std::string Name{};
  std::string Description{};
  TEESecurityLevel SecurityLevel = 0;
  ResourceLimits Limits{};
  SecurityPolicy Policy{};
  std::vector<std::string> RecommendedFor{};
};

// The result of one command run. A refusal before the run: empty texts, exit code 1 and
// the error. Otherwise both streams whole up to 32 MiB each; the exit code is the program's
// status, -1 when a signal ended it, 0 when it could not start (the error says why); a
// non-zero status or a signal comes with an error naming it ("exit status 3", "signal:
// killed"). A command that writes more is ended: its streams' first 32 MiB and the error
// "output exceeds the limit of 33554432 bytes".
struct ExecResult {
  std::string Stdout{};
  std::string Stderr{};
  int64_t ExitCode = 0;
  Error Err{};
};

class TEE {
 public:
  virtual ~TEE() = default;
  // One sample checked against the limits; a failed sample is the only error.
  virtual Result<std::vector<ResourceAlert>> CheckResourceAlerts() = 0;
  virtual ExecResult Execute(const std::string& command, const std::vector<std::string>& args) = 0;
  virtual ExecResult ExecuteWithContext(const Context& ctx, const std::string& command,
                                        const std::vector<std::string>& args) = 0;
  virtual AnyMap GetInfo() = 0;
  // Fills `out` (with what was measured so far when it fails) and gives the error.
  virtual Error GetResourceUsage(ResourceUsage& out) = 0;
  virtual Error SetResourceLimits(const ResourceLimits& limits) = 0;
  virtual Error SetSecurityPolicy(const SecurityPolicy& policy) = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  // Empty when the command may run; the arguments are never examined.
  virtual Error ValidateCommand(const std::string& command, const std::vector<std::string>& args) = 0;
};

// The three kinds, each stopped and never failing to be made. The configuration is kept as
// given; the process environment puts its defaults into the limits and policy in force.
std::unique_ptr<TEE> NewProcessTEE(TEEConfig config);
std::unique_ptr<TEE> NewContainerTEE(TEEConfig config);
std::unique_ptr<TEE> NewVMTEE(TEEConfig config);

// ---- JSON forms (snake_case keys; durations in whole nanoseconds, times in RFC 3339)

OrderedJson toJson(const ResourceLimits& v);
OrderedJson toJson(const SecurityPolicy& v);
OrderedJson toJson(const ResourceUsage& v);
OrderedJson toJson(const ResourceAlert& v);
OrderedJson toJson(const TEESecurityProfile& v);

}  // namespace orvane::zelvix
