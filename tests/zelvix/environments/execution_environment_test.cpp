// The execution-environment contract: the preset profiles, the command check of each kind,
// the alert check and the demonstration figures.
#include <gtest/gtest.h>

#include "platform/text/json.h"
#include "support/scoped_env.h"
#include "zelvix/environments/execution_environment.h"
#include "zelvix/environments/security_profiles.h"
#include "zelvix/environments/tee_common.h"

namespace orvane::zelvix {
namespace {

using std::chrono::seconds;

// The figures here are the preset data itself, so changing a profile on purpose means changing
// this test too. An optional list can be unset or present and empty, and the two are kept apart
// down to the JSON text checked at the end.
TEST(SecurityProfilesTest, FourPresetsWithTheirLists) {
  const auto& p = DefaultSecurityProfiles();
  ASSERT_EQ(p.size(), 4u);
  const auto& dev = p.at("development");
  EXPECT_EQ(dev.Name, "Development");
  EXPECT_EQ(dev.SecurityLevel, 0);
  ASSERT_TRUE(dev.Policy.AllowedCommands.has_value());  // present and empty
  EXPECT_TRUE(dev.Policy.AllowedCommands->empty());
  // The two times are separate limits. In the process tests the execution timeout kills the child,
  // while passing the policy maximum yields an error and drops the output. With 60 s against 120 s
  // the timeout is reached first.
  EXPECT_EQ(dev.Limits.ExecutionTimeout, seconds(60));
  EXPECT_EQ(dev.Policy.MaxExecutionTime, seconds(120));

  const auto& high = p.at("high_security");
  const auto& sandbox = p.at("sandbox");
  // The sizes are asserted, not just expected, because the lines below read the last entry and
  // step three back from the end, which needs a list that long. Of the sandbox's 25 entries the
  // last three are cat, ls and ps, leaving 22 before them.
  ASSERT_EQ(high.Policy.BlockedCommands->size(), 22u);
  ASSERT_EQ(sandbox.Policy.BlockedCommands->size(), 25u);
  EXPECT_EQ(high.Policy.BlockedCommands->back(), "tee");
  EXPECT_EQ(std::vector<std::string>(sandbox.Policy.BlockedCommands->end() - 3, sandbox.Policy.BlockedCommands->end()),
            (std::vector<std::string>{"cat", "ls", "ps"}));
  EXPECT_EQ(high.Limits.CPUCores, 0.5);
  EXPECT_EQ(p.at("production").Policy.AllowedCommands->size(), 6u);

  // Comparing the whole text pins the order of the keys as well as the values. Durations are
  // written as whole nanoseconds, so the 10 s timeout appears as 10000000000, and alert thresholds
  // the profile leaves unset appear as 0.
  EXPECT_EQ(json::write(toJson(sandbox)),
            "{\"name\":\"Sandbox\",\"description\":\"Isolated sandbox for untrusted code\",\"security_level\":2,"
            "\"resource_limits\":{\"memory_mb\":128,\"cpu_cores\":0.25,\"disk_space_mb\":50,"
            "\"network_bandwidth_mbps\":0,\"max_processes\":2,\"execution_timeout\":10000000000,"
            "\"memory_alert_threshold\":0,\"cpu_alert_threshold\":0,\"disk_alert_threshold\":0},"
            "\"security_policy\":{\"allow_network_access\":false,\"allow_filesystem_write\":false,"
            "\"allowed_commands\":[\"python\",\"node\",\"echo\"],\"blocked_commands\":[\"rm\",\"rmdir\",\"mv\","
            "\"cp\",\"dd\",\"sudo\",\"su\",\"mount\",\"umount\",\"curl\",\"wget\",\"nc\",\"netcat\",\"ssh\",\"scp\","
            "\"rsync\",\"ping\",\"chmod\",\"chown\",\"mkdir\",\"touch\",\"tee\",\"cat\",\"ls\",\"ps\"],"
            "\"require_signature\":true,\"max_execution_time\":15000000000},"
            "\"recommended_for\":[\"untrusted_code\",\"user_uploads\",\"experimental\"]}");
  EXPECT_EQ(json::write(toJson(dev.Policy)).find("\"allowed_commands\":[]") != std::string::npos, true);
  // A policy built with no lists writes null, where the development profile just above writes an
  // empty array. Readers of the JSON can therefore tell "no list" from "a list with nothing in
  // it".
  EXPECT_EQ(json::write(toJson(SecurityPolicy{})).find("\"allowed_commands\":null") != std::string::npos, true);
}

struct ValidationCase {
  const char* kind;
  SecurityPolicy policy;
  const char* command;
  const char* want;  // "" when allowed
};

// Any name other than the first two gives the VM kind, so a misspelt kind in the case table would
// quietly run against the VM rules.
std::unique_ptr<TEE> makeKind(const std::string& kind) {
  if (kind == "process") return NewProcessTEE({});
  if (kind == "container") return NewContainerTEE({});
  return NewVMTEE({});
}

// Runs one command per case through a fresh environment that is never started, which shows that
// the check needs only the policy. The expected text names the rule that refused, so a case fails
// if the rules change order even when the command is still refused.
TEST(CommandCheckTest, EachKindInItsOrder) {
  SecurityPolicy empty;
  SecurityPolicy pythonOnly;
  pythonOnly.AllowedCommands = std::vector<std::string>{"python", "sudo"};
  SecurityPolicy blocked;
  blocked.BlockedCommands = std::vector<std::string>{"rm"};
  blocked.AllowedCommands = std::vector<std::string>{"rm"};  // the block list is checked first
  SecurityPolicy open;
  // Opening network and file writes takes those two rules out of the way. What remains shows that
  // the VM kind refuses sudo even when the allowed list names it.
  open.AllowNetworkAccess = open.AllowFileSystemWrite = true;
  open.AllowedCommands = std::vector<std::string>{"sudo"};
  // Paths are treated differently by each rule. The network and block rules recognise
  // /usr/bin/curl and /bin/rm by their last part, but the allowed list compares the command as
  // written, so an entry "python" does not admit /usr/bin/python. Messages quote the command as it
  // was given.
  const ValidationCase cases[] = {
      {"process", empty, "curl", "network command 'curl' is not allowed by security policy"},
      {"container", empty, "curl", "network command 'curl' is not allowed by security policy"},
      {"vm", empty, "curl", "network command 'curl' is not allowed by VM security policy"},
      {"process", empty, "/usr/bin/curl", "network command '/usr/bin/curl' is not allowed by security policy"},
      {"process", empty, "rm", ""},
      {"container", empty, "rm", "file write command 'rm' is not allowed by security policy"},
      {"vm", empty, "rm", "file write command 'rm' is not allowed by VM security policy"},
      {"vm", empty, "touch", "file write command 'touch' is not allowed by VM security policy"},
      {"container", empty, "touch", ""},
      {"process", empty, "go", ""},
      {"container", empty, "python", ""},
      {"vm", empty, "python", ""},
      {"process", empty, "ping", ""},
      {"vm", empty, "ping", "network command 'ping' is not allowed by VM security policy"},
      {"process", pythonOnly, "python", ""},
      {"process", pythonOnly, "/usr/bin/python", "command '/usr/bin/python' is not in allowed commands list"},
      {"container", blocked, "/bin/rm", "command '/bin/rm' is blocked by security policy"},
      {"vm", open, "sudo", "dangerous command 'sudo' is not allowed in VM TEE"},
      {"vm", open, "/usr/bin/mkfs", "command '/usr/bin/mkfs' is not in allowed commands list"},
  };
  for (const auto& c : cases) {
    auto env = makeKind(c.kind);
    ASSERT_FALSE(env->SetSecurityPolicy(c.policy));
    // The arguments hold "rm" in every case, yet commands such as python still pass in the
    // container and VM kinds: only the command itself is judged.
    Error err = env->ValidateCommand(c.command, {"--anything", "rm"});
    EXPECT_EQ(err.message(), c.want) << c.kind << " " << c.command;
  }
}

struct AlertCase {
  const tee::KindRules* rules;
  // CPU is given in percent of one core, while its limit is in cores. A figure of 190 is therefore
  // reported as 1.90 cores, which is 95.0% of a limit of 2.
  double figures[4];  // memory MB, cpu percent, disk MB, processes
  tee::AlertLimits limits;
  std::vector<std::string> want;  // "severity|message"
};

TEST(AlertCheckTest, LevelsAndTexts) {
  // The first group holds the limits in the order memory, cores, disk, processes; the second holds
  // the warning levels for memory, CPU and disk. Processes have no level of their own here: with a
  // limit of 10, seven raise nothing, eight warn and nine are critical.
  const tee::AlertLimits tenProcesses{{0, 0, 0, 10}, {0.8, 0.9, 0.7}, true};
  const tee::AlertLimits memory1000{{1000, 0, 0, 0}, {0.8, 0.9, 0.7}, true};
  // The percentages follow from use divided by limit: 900 of 1024 MB is 87.9%, 8000 of 10240 MB is
  // 78.1% and 2000 of 2048 MB is 97.7%. Under the process rules a resource whose limit is 0 is
  // skipped, which is why a zero-level case with only memory and CPU limits gives two alerts.
  const AlertCase cases[] = {
      {&tee::processRules(), {0, 0, 0, 9}, tenProcesses, {"critical|Process count critical: 9 (90.0% of limit)"}},
      {&tee::processRules(), {0, 0, 0, 8}, tenProcesses, {"warning|Process count high: 8 (80.0% of limit)"}},
      {&tee::processRules(), {0, 0, 0, 7}, tenProcesses, {}},
      {&tee::processRules(), {900, 0, 0, 0}, memory1000, {"critical|Memory usage critical: 900.00 MB (90.0% of limit)"}},
      {&tee::processRules(), {850, 0, 0, 0}, memory1000, {"warning|Memory usage high: 850.00 MB (85.0% of limit)"}},
      // A warning level of 0: every checked resource warns, even at zero use.
      {&tee::processRules(), {0, 0, 0, 0}, {{512, 1, 0, 0}, {0, 0, 0}, true},
       {"warning|Memory usage high: 0.00 MB (0.0% of limit)", "warning|CPU usage high: 0.00 cores (0.0% of limit)"}},
      // The container replaces zero limits and levels with its defaults.
      {&tee::containerRules(), {900, 190, 8000, 45},
       tee::withDefaults(ResourceLimits{}, 1024, 2, 10240, 50),
       {"warning|Container memory usage high: 900.00 MB (87.9% of limit)",
        "critical|Container CPU usage critical: 1.90 cores (95.0% of limit)",
        "warning|Container disk usage high: 8000.00 MB (78.1% of limit)",
        "critical|Container process count critical: 45 (90.0% of limit)"}},
      // A negative limit gives a negative ratio and no alert.
      {&tee::vmRules(), {100, 0, 0, 0}, tee::withDefaults(ResourceLimits{-5, 0, 0, 0, 0, {}, 0, 0, 0}, 2048, 2, 20480, 100),
       {}},
      {&tee::vmRules(), {2000, 0, 0, 0}, tee::withDefaults(ResourceLimits{}, 2048, 2, 20480, 100),
       {"critical|VM memory usage critical: 2000.00 MB (97.7% of limit)"}},
  };
  for (const auto& c : cases) {
    ResourceUsage u;
    u.MemoryMB = c.figures[0];
    u.CPUPercent = c.figures[1];
    u.DiskUsageMB = c.figures[2];
    u.Processes = static_cast<int64_t>(c.figures[3]);
    ::testing::internal::CaptureStderr();
    auto alerts = tee::checkAlerts(u, c.limits, *c.rules);
    std::string logged = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    for (const auto& a : alerts) got.push_back(a.Severity + "|" + a.Message);
    // Comparing whole vectors checks the order as well: memory, CPU, disk, then processes.
    EXPECT_EQ(got, c.want);
    for (const auto& a : alerts) {
      // The log prefix is chosen by comparing addresses, so each rules function has to return the
      // same object on every call.
      EXPECT_NE(logged.find(std::string(c.rules == &tee::processRules() ? "" : c.rules == &tee::vmRules() ? "VM " : "Container ") +
                            "TEE Resource Alert: " + a.Severity + " - " + a.Message),
                std::string::npos)
          << logged;
    }
  }
  // Threshold and limit in the alert's own unit.
  ResourceUsage u;
  u.Processes = 9;
  auto alerts = tee::checkAlerts(u, tenProcesses, tee::processRules());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].ResourceType, "processes");
  // The threshold is converted from a share into the unit of the resource: the critical share 0.9
  // of 10 processes is 9.
  EXPECT_DOUBLE_EQ(alerts[0].Threshold, 9);
  EXPECT_EQ(alerts[0].Limit, 10);
  EXPECT_EQ(alerts[0].CurrentValue, 9);
}

TEST(DemoFiguresTest, OnlyTheExactValueSwitchesThem) {
  testing::ScopedEnv env;
  auto process = NewProcessTEE({});
  auto container = NewContainerTEE({});
  auto vm = NewVMTEE({});
  // Set after the three environments were built, so the switch has to be read when figures are
  // asked for and not in the constructor. None of them has been started.
  env.set("ORVANE_DEMO_MODE", "true");
  ResourceUsage u;
  ASSERT_FALSE(process->GetResourceUsage(u));
  EXPECT_EQ(u.MemoryMB, 256);  // half the default 512 MB limit
  EXPECT_EQ(u.CPUPercent, 25);
  EXPECT_EQ(u.Processes, 1);
  ASSERT_FALSE(container->GetResourceUsage(u));  // also without a container
  EXPECT_EQ(u.MemoryMB, 256);
  EXPECT_EQ(u.Processes, 3);
  ASSERT_FALSE(vm->GetResourceUsage(u));
  EXPECT_EQ(u.MemoryMB, 512);
  EXPECT_EQ(u.NetworkMB, 10);

  // The alert check over demonstration figures, against limits set on the process kind.
  ResourceLimits limits;
  // The memory figure follows the limit, so 300 MB gives 150 MB, exactly the 0.5 level, and
  // reaching a level is enough to warn. The 25% CPU figure is 0.25 cores, the full limit, and the
  // single process fills its limit of 1.
  limits.MemoryMB = 300;
  limits.MemoryAlertThreshold = 0.5;
  limits.CPUCores = 0.25;
  limits.CPUAlertThreshold = 0.9;
  limits.DiskSpaceMB = 1000;
  limits.DiskAlertThreshold = 0.7;
  limits.MaxProcesses = 1;
  ASSERT_FALSE(process->SetResourceLimits(limits));
  ::testing::internal::CaptureStderr();
  auto alerts = process->CheckResourceAlerts();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(alerts.ok());
  std::vector<std::string> got;
  for (const auto& a : *alerts) got.push_back(a.Message);
  EXPECT_EQ(got, (std::vector<std::string>{"Memory usage high: 150.00 MB (50.0% of limit)",
                                           "CPU usage critical: 0.25 cores (100.0% of limit)",
                                           "Process count critical: 1 (100.0% of limit)"}));

  // With a capital letter the switch is off, and the container and VM kinds are back to requiring
  // a start.
  env.set("ORVANE_DEMO_MODE", "True");
  EXPECT_EQ(container->GetResourceUsage(u).message(), "container not running");
  EXPECT_EQ(vm->GetResourceUsage(u).message(), "VM not running");
  auto failed = vm->CheckResourceAlerts();
  ASSERT_FALSE(failed.ok());
  // The alert check puts its own prefix before the error from the usage call, so the original
  // cause stays readable.
  EXPECT_EQ(failed.error().message(), "failed to get VM resource usage: VM not running");
}

}  // namespace
}  // namespace orvane::zelvix
