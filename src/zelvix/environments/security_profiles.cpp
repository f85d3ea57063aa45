/*
 * Holds four preset profiles, from level 0 for development to level 2 for high security and
 * sandbox, and hands them out as one read-only table. A helper turns each row of positional values
 * into limits and a policy, and the two strictest rows start from the same block list.
 */
#include "zelvix/environments/security_profiles.h"

namespace orvane::zelvix {

namespace {

using std::chrono::seconds;

// The names that the strict presets never run.
std::vector<std::string> strictBlockList() {
  return {"rm",   "rmdir", "mv",  "cp",     "dd",  "sudo", "su",    "mount", "umount", "curl",  "wget",
          "nc",   "netcat", "ssh", "scp",    "rsync", "ping", "chmod", "chown", "mkdir",  "touch", "tee"};
}

// The arguments are told apart by position alone: swapping two neighbours of one type, such as the
// two flags or the two command lists, still compiles. The alert thresholds are not set and stay 0,
// which the process environment turns into its defaults when it is made.
TEESecurityProfile profile(std::string name, std::string description, TEESecurityLevel level, int64_t memoryMB,
                           double cores, int64_t diskMB, int64_t bandwidth, int64_t processes, seconds timeout,
                           bool network, bool write, std::vector<std::string> allowed,
                           std::vector<std::string> blocked, bool signature, seconds maxTime,
                           std::vector<std::string> recommendedFor) {
  TEESecurityProfile p;
  p.Name = std::move(name);
  p.Description = std::move(description);
  p.SecurityLevel = level;
  p.Limits.MemoryMB = memoryMB;
  p.Limits.CPUCores = cores;
  p.Limits.DiskSpaceMB = diskMB;
  p.Limits.NetworkBandwidthMBps = bandwidth;
  p.Limits.MaxProcesses = processes;
  // Seconds widen to nanoseconds without loss: 15 s is stored as 15000000000.
  p.Limits.ExecutionTimeout = timeout;
  p.Policy.AllowNetworkAccess = network;
  p.Policy.AllowFileSystemWrite = write;
  // Always present, even when empty: development's `{}` becomes an empty list, which JSON shows as
  // [] and which allows every command.
  p.Policy.AllowedCommands = std::move(allowed);
  p.Policy.BlockedCommands = std::move(blocked);
  p.Policy.RequireSignature = signature;
  p.Policy.MaxExecutionTime = maxTime;
  p.RecommendedFor = std::move(recommendedFor);
  return p;
}

std::map<std::string, TEESecurityProfile>* buildProfiles() {
  auto sandboxBlocked = strictBlockList();
  // Only the sandbox's copy grows, from 22 names to 25. "cat" must stay out of the shared list,
  // because high_security allows it and the process environment's Start refuses a command that is
  // both allowed and blocked.
  sandboxBlocked.insert(sandboxBlocked.end(), {"cat", "ls", "ps"});
  auto* m = new std::map<std::string, TEESecurityProfile>();
  (*m)["development"] = profile("Development", "Relaxed security for development and testing", 0, 1024, 2, 500, 100,
                                10, seconds(60), true, true, {}, {"rm", "rmdir", "format", "fdisk"}, false,
                                seconds(120), {"development", "testing", "debugging"});
  (*m)["production"] = profile("Production", "Balanced security for production environments", 1, 512, 1, 200, 50, 5,
                               seconds(30), true, false, {"python", "node", "java", "go", "curl", "wget"},
                               {"rm", "rmdir", "mv", "cp", "dd", "sudo", "su", "mount"}, true, seconds(60),
                               {"production", "staging", "user-facing"});
  (*m)["high_security"] = profile("High Security", "Maximum security for sensitive operations", 2, 256, 0.5, 100, 10,
                                  3, seconds(15), false, false, {"python", "node", "echo", "cat"}, strictBlockList(),
                                  true, seconds(30), {"financial", "healthcare", "government", "sensitive_data"});
  (*m)["sandbox"] = profile("Sandbox", "Isolated sandbox for untrusted code", 2, 128, 0.25, 50, 0, 2, seconds(10),
                            false, false, {"python", "node", "echo"}, std::move(sandboxBlocked), true, seconds(15),
                            {"untrusted_code", "user_uploads", "experimental"});
  return m;
}

}  // namespace

// The language runs a local static's initialisation once even when several threads arrive
// together. The table is never freed, so the reference stays valid during shutdown too.
const std::map<std::string, TEESecurityProfile>& DefaultSecurityProfiles() {
  // Built once, on first use, and kept for the life of the process.
  static const std::map<std::string, TEESecurityProfile>* const profiles = buildProfiles();
  return *profiles;
}

}  // namespace orvane::zelvix
