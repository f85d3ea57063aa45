// MCP installation, server processes and monitoring, with a stand-in `npx` first on PATH,
// and once with the real `npx` and a published reference server from the npm registry.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "api/mcp/mcp_lifecycle_http.h"
#include "api/mcp/mcp_monitoring_http.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// Installs print a usage line (or npm's 404 for "missing"); servers say they are ready,
// echo their input, and end when it does ("dies" ends at once, "stubborn" ignores SIGTERM).
const char* const kStandInNpx = R"(#!/bin/sh
if [ "$1" = "-y" ]; then
  case "$2" in
    *missing*) echo "npm error code E404" >&2; echo "npm error 404 Not Found - GET $2" >&2; exit 1;;
    *everything*) sleep 0.5;;
  esac
  echo "usage: $2 [--transport stdio]"
  exit 0
fi
case "$1" in
  *dies*) echo "giving up"; exit 3;;
  *stubborn*) trap '' TERM; echo "ready"; while :; do sleep 0.1; done;;
esac
echo "ready $* greeting=$GREETING secret=${JWT_SECRET:-none} brave=${BRAVE_API_KEY:-none} gemini=${GEMINI_API_KEY:-none}"
exec cat
)";

// Calls done about every 20 ms, so it must be cheap and repeatable. The last call after the
// deadline counts a condition that came true during the final sleep. The steady clock keeps the
// limit independent of changes to the system time.
template <class F>
bool waitFor(F done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Signal 0 delivers nothing and only asks whether the target exists; a negative id addresses the
// whole process group. ESRCH means that no member is left, while another error, such as missing
// permission, does not count as gone. Callers pass a server's PID, which works because the server
// leads its own group.
bool groupGone(int64_t pgid) { return ::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno == ESRCH; }

class MCPProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode makes the script executable; without it the search for npx would not accept the
    // file.
    ASSERT_FALSE(fs::writeFile(fs::join(bin_.path(), "npx"), kStandInNpx, 0755));
    // The system folders stay on the path because the script needs sleep and cat.
    env_.set("PATH", bin_.path() + ":/usr/bin:/bin");
    // This value and the next must not reach a server process, while BRAVE_API_KEY must. The
    // script prints all three, and InstallStartAndStop checks its "ready" line for them.
    env_.set("JWT_SECRET", "not-for-servers");
    env_.set("GEMINI_API_KEY", "not-for-servers-either");
    env_.set("BRAVE_API_KEY", "the-users-own");
    build();
  }
  // Can be called again by a test that needs other limits. It makes a new registry, so changes
  // made with updateServer and earlier installations are lost; call it before those.
  void build(MCPLifecycleOptions lifecycle = {}, std::chrono::milliseconds verifyLimit = std::chrono::minutes(5)) {
    // The old services go in the reverse order of their construction, since the later ones were
    // given the earlier ones.
    monitoring_.reset();
    lifecycle_.reset();
    installation_.reset();
    registry_ = std::make_shared<MCPRegistryService>(
        MCPCatalogueSettings{readme_.url() + "/README.md", "https://github.com/modelcontextprotocol/servers", "github.com"});
    ASSERT_FALSE(registry_->SyncWithGitHub(Context::background()));
    installation_ = std::make_shared<MCPInstallationService>(registry_, fs::join(data_.path(), "servers"), verifyLimit);
    // Replaces whatever log folder the caller passed, which is why tests can leave logDir empty.
    lifecycle.logDir = fs::join(data_.path(), "logs");
    lifecycle_ = std::make_shared<MCPLifecycleService>(registry_, installation_, lifecycle);
    monitoring_ = std::make_shared<MCPMonitoringService>(registry_, lifecycle_, fs::join(data_.path(), "events"));
  }
  // InstallServer returns while the work is still going on, so this polls until the record reaches
  // one of its two final states. A failed installation is returned like a good one, and a timeout
  // returns the unfinished record, so the caller must check Status.
  MCPInstallationStatus installed(const std::string& id, std::chrono::milliseconds timeout = 20s) {
    EXPECT_FALSE(installation_->InstallServer(Context::background(), id));
    EXPECT_TRUE(waitFor(
        [&] {
          auto s = installation_->GetInstallationStatus(id);
          return s.ok() && (s->Status == "installed" || s->Status == "failed");
        },
        timeout));
    return installation_->GetInstallationStatus(id).value();
  }
  // Needs an existing process record, so StartServer must have succeeded for this id before
  // process or reaches is used.
  MCPServerProcess process(const std::string& id) { return lifecycle_->GetServerProcess(id).value(); }
  bool reaches(const std::string& id, const std::string& status, std::chrono::milliseconds timeout = 10s) {
    return waitFor([&] { return process(id).Status == status; }, timeout);
  }
  std::string entryStatus(const std::string& id) { return registry_->GetServerByID(id)->Status; }

  // The page server, the folders and the environment are declared before the services and so
  // outlive them, while the services are still ending processes and writing logs.
  orvane::testing::LoopbackServer readme_{orvane::testing::LoopbackServer::fixed(200, orvane::testing::kMCPReadme)};
  orvane::testing::TempDir bin_, data_;
  orvane::testing::ScopedEnv env_;
  std::shared_ptr<MCPRegistryService> registry_;
  std::shared_ptr<MCPInstallationService> installation_;
  std::shared_ptr<MCPLifecycleService> lifecycle_;
  std::shared_ptr<MCPMonitoringService> monitoring_;
};

TEST_F(MCPProcesses, InstallStartAndStop) {
  EXPECT_EQ(lifecycle_->StartServer(Context::background(), "memory", {}).message(), "server is not installed");
  const auto rec = installed("memory");
  EXPECT_EQ(rec.Status, "installed");
  EXPECT_EQ(rec.Progress, 100);
  EXPECT_EQ(rec.Message, "Installation completed successfully");
  EXPECT_FALSE(rec.CompletedAt.isZero());
  const std::string log = text::join({rec.LogOutput.begin(), rec.LogOutput.end()}, "\n");
  // Log lines carry a prefix that ends in a bracket; the search starts at that bracket, so the
  // text must follow it directly.
  EXPECT_NE(log.find("] usage: @modelcontextprotocol/server-memory [--transport stdio]"), std::string::npos) << log;
  EXPECT_NE(log.find("] Verification output: usage: @modelcontextprotocol/server-memory"), std::string::npos) << log;
  EXPECT_TRUE(fs::isDir(fs::join(installation_->installDir(), "memory")));
  auto entry = registry_->GetServerByID("memory").value();
  EXPECT_EQ(entry.Status, "installed");
  ASSERT_TRUE(entry.Configuration);
  EXPECT_EQ(*entry.Configuration, (std::map<std::string, std::string>{{"capability_created", "true"},
                                                                      {"capability_id", "mcp-memory"},
                                                                      {"capability_name", "Memory"},
                                                                      {"capability_type", "system_tools"}}));

  // Loader and interpreter settings, and names that are no variable names, are refused,
  // naming the variable; nothing starts.
  for (const char* name : {"LD_PRELOAD", "ld_preload", "NODE_OPTIONS", "NODE_OPTIONS=--require", "NODE_PATH", "PATH",
                           "npm_config_registry", "GCONV_PATH", "PYTHONHOME", "BASH_ENV", "", "A B"}) {
    // The name is repeated exactly as given, so the empty name gives a message that ends after the
    // colon and space.
    EXPECT_EQ(lifecycle_->StartServer(Context::background(), "memory", {{name, "/tmp/evil.js"}}).message(),
              std::string("environment variable not allowed: ") + name);
  }
  // A refused start leaves no process record, so the lookup itself fails.
  EXPECT_FALSE(lifecycle_->GetServerProcess("memory").ok());

  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "memory", {{"GREETING", "hi"}}));
  ASSERT_TRUE(reaches("memory", "running"));
  EXPECT_EQ(entryStatus("memory"), "running");
  const auto running = lifecycle_->GetRunningServers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].Command, "npx");
  // The run command is split: its first word becomes Command and the rest become Arguments.
  EXPECT_EQ(running[0].Arguments, (std::vector<std::string>{"@modelcontextprotocol/server-memory", "--transport", "stdio"}));
  // Called with false, toJson leaves out the environment, although GREETING was set for this
  // process.
  EXPECT_EQ(running[0].toJson(false).count("environment"), 0u);
  // The entry now says "running" and no longer "installed", so a second start is refused with the
  // same message as one before installation.
  EXPECT_EQ(lifecycle_->StartServer(Context::background(), "memory", {}).message(), "server is not installed");

  // The server stays alive on its input, which reaches it through the pipe.
  const std::string logFile = process("memory").LogFile;
  EXPECT_EQ(logFile, fs::join(lifecycle_->logDir(), "memory.log"));
  // Taken while the server runs; it also serves as the group id after the stop.
  const int64_t pid = process("memory").PID;
  {
    // Opening descriptor 0 through /proc gives a second write end of the server's input pipe.
    // Closing it again does not end cat, which sees the end of its input only when the last write
    // end is closed.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ping\n", 5), 5);
    ::close(fd);
  }
  ASSERT_TRUE(waitFor([&] { return fs::readFile(logFile).valueOr("").find("ping\n") != std::string::npos; }, 5s));
  // The log must hold exactly the start line and the echoed input: GREETING and the user's own key
  // arrived, and the two withheld variables show as "none".
  EXPECT_EQ(fs::readFile(logFile).value(),
            "ready @modelcontextprotocol/server-memory --transport stdio greeting=hi secret=none brave=the-users-own "
            "gemini=none\nping\n");

  ASSERT_FALSE(lifecycle_->StopServer("memory"));
  // No polling is needed here: the process record is already final when StopServer returns. The
  // registry entry and the process group are given more time below.
  EXPECT_EQ(process("memory").Status, "stopped");
  EXPECT_EQ(process("memory").ErrorMsg, "signal: terminated");
  EXPECT_TRUE(waitFor([&] { return entryStatus("memory") == "installed"; }, 5s));
  EXPECT_TRUE(waitFor([&] { return groupGone(pid); }, 5s));
  EXPECT_TRUE(lifecycle_->GetRunningServers().empty());
  EXPECT_EQ(lifecycle_->StopServer("memory").message(), "server is not running");
  // A server that was not started gets the same answer as one already stopped.
  EXPECT_EQ(lifecycle_->StopServer("fetch").message(), "server is not running");
}

TEST_F(MCPProcesses, InstallationFailures) {
  EXPECT_EQ(installation_->InstallServer(Context::background(), "nope").message(),
            "server not found: server not found: nope");
  EXPECT_FALSE(installation_->GetInstallationStatus("nope").ok());

  // npm naming a missing package ends the installation.
  auto missing = installed("missing");
  EXPECT_EQ(missing.Status, "failed");
  // Progress goes back to 0 on failure instead of staying at the step reached.
  EXPECT_EQ(missing.Progress, 0);
  EXPECT_EQ(missing.ErrorText, "Installation failed: npm could not fetch package @modelcontextprotocol/server-missing (E404)");
  EXPECT_EQ(entryStatus("missing"), "available");

  auto relative = installed("relative");  // no install command
  EXPECT_EQ(relative.ErrorText, "Installation failed: could not extract package name from install command");
  // Message keeps the last step that was reached, while ErrorText holds the reason for the
  // failure.
  EXPECT_EQ(relative.Message, "npx found, proceeding with installation...");

  // A queued or running installation is busy.
  ASSERT_FALSE(installation_->InstallServer(Context::background(), "everything"));
  EXPECT_EQ(installation_->InstallServer(Context::background(), "everything").message(),
            "server is already being installed");
  // The first run must finish before the repeat below, or that request would be refused as busy
  // too.
  EXPECT_TRUE(waitFor([&] { return installation_->GetInstallationStatus("everything")->Status == "installed"; }, 20s));
  EXPECT_EQ(installed("everything").Status, "installed") << "a finished one may be installed again";

  // The package name is one argument of the runner: nothing that reads as more.
  registry_->updateServer("fetch", [](MCPServer& s) { s.InstallCommand = "npx -y evil;touch"; });
  EXPECT_EQ(installed("fetch").ErrorText, "Installation failed: invalid package name: \"evil;touch\"");

  // Without npx on the search path.
  env_.set("PATH", data_.path());
  auto noTool = installed("fetch");
  // The install command of "fetch" still has the bad package name from above, yet the missing tool
  // is reported: npx is looked up before the name is checked.
  EXPECT_EQ(noTool.ErrorText, "Installation failed: npx not found: exec: \"npx\": executable file not found in $PATH");
}

TEST_F(MCPProcesses, VerificationRunsAreLimited) {
  build({}, 100ms);
  const auto started = std::chrono::steady_clock::now();
  auto rec = installed("everything");  // its stand-in takes longer than the limit
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Running out of time does not fail the installation; it is accepted with a note in the log that
  // the package will be verified at runtime.
  EXPECT_EQ(rec.Status, "installed");
  const std::string log = text::join({rec.LogOutput.begin(), rec.LogOutput.end()}, "\n");
  EXPECT_NE(log.find("Package @modelcontextprotocol/server-everything will be verified at runtime"), std::string::npos)
      << log;
}

TEST_F(MCPProcesses, EndsKillsAndLiveness) {
  // Short times keep the test quick: a health pass every 100 ms fits many times into the 2 s
  // allowed below.
  build({.logDir = "", .healthInterval = 100ms, .stopGrace = 300ms});
  ASSERT_FALSE(lifecycle_->Start(Context::background()));
  // Installation calls the script with -y, which takes its first branch, so "dies" installs
  // normally and gives up only when started.
  ASSERT_EQ(installed("dies").Status, "installed");
  ASSERT_EQ(installed("inspector-kit").Status, "installed");

  // A server that ends by itself is seen as stopped, with its exit.
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "dies", {}));
  // Waits for the end and not for "running", which could come and go between two polls.
  ASSERT_TRUE(reaches("dies", "stopped", 2s));
  EXPECT_EQ(process("dies").ErrorMsg, "exit status 3");
  EXPECT_TRUE(waitFor([&] { return entryStatus("dies") == "installed"; }, 2s));

  // The liveness task probes the running ones.
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "inspector-kit", {}));
  ASSERT_TRUE(reaches("inspector-kit", "running"));
  // HealthCheck stays zero until the first probe has been made.
  EXPECT_TRUE(waitFor([&] { return !process("inspector-kit").HealthCheck.isZero(); }, 2s));
  ASSERT_FALSE(lifecycle_->StopServer("inspector-kit"));

  // A program that cannot be found: the record says so, the entry stays installed.
  registry_->updateServer("dies", [](MCPServer& s) { s.RunCommand = "no-such-program-here"; });
  // The start itself reports success, because the program is launched afterwards; the failure
  // appears in the process record.
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "dies", {}));
  ASSERT_TRUE(reaches("dies", "error", 2s));
  EXPECT_EQ(process("dies").ErrorMsg,
            "Failed to start process: exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(entryStatus("dies"), "installed");
}

TEST_F(MCPProcesses, StopKillsAServerThatIgnoresTerminate) {
  build({.logDir = "", .stopGrace = 300ms});
  // Selects the script branch that ignores SIGTERM, while the entry keeps its id and install
  // command.
  registry_->updateServer("dies", [](MCPServer& s) { s.RunCommand = "npx stubborn"; });
  ASSERT_EQ(installed("dies").Status, "installed");
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "dies", {}));
  ASSERT_TRUE(reaches("dies", "running"));
  const int64_t pid = process("dies").PID;
  // The script sets its trap before it prints "ready", so seeing that line proves that SIGTERM is
  // ignored. Stopping earlier could end it by SIGTERM and miss the case under test.
  ASSERT_TRUE(waitFor([&] { return fs::readFile(process("dies").LogFile).valueOr("") == "ready\n"; }, 5s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(lifecycle_->StopServer("dies"));
  // The stop has to wait out the whole grace period before it kills.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(waitFor([&] { return process("dies").ErrorMsg == "signal: killed"; }, 5s));
  // The script keeps starting sleep as a child, so the whole group must be gone, not just the
  // shell.
  EXPECT_TRUE(waitFor([&] { return groupGone(pid); }, 5s));
}

TEST_F(MCPProcesses, MonitoringOfRunningServers) {
  ASSERT_EQ(installed("inspector-kit").Status, "installed");
  EXPECT_TRUE(monitoring_->GetMetrics("").empty());
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "inspector-kit", {}));
  ASSERT_TRUE(reaches("inspector-kit", "running"));

  // The periodic task is not started in this test, so each direct call is exactly one pass and the
  // counts below are predictable.
  monitoring_->collectAndCheck();
  auto m = monitoring_->GetMetrics("inspector-kit").at("inspector-kit");
  const std::string first = json::write(m.toJson());
  // The comma after most numbers pins the whole value: "request_count":1, would not match 10.
  for (const char* member :
       {"\"status\":\"running\"", "\"request_count\":1,", "\"success_rate\":100,", "\"response_time_ms\":45.2,",
        "\"throughput_rps\":150,", "\"memory_usage\":52428800,", "\"cpu_usage\":15.5,",
        "\"disk_usage_bytes\":104857600,", "\"network_bytes_in\":0,", "\"network_bytes_out\":0,",
        "\"active_connections\":1,", "\"queue_size\":0,", "\"health_status\":\"healthy\"",
        "\"custom_metrics\":{\"feature_flags\":[\"streaming\",\"tools\",\"resources\"],"
        "\"protocol_version\":\"2023-11-05\",\"server_version\":\"1.0.0\"}"}) {
    EXPECT_NE(first.find(member), std::string::npos) << member << " in " << first;
  }
  // The member is left out while no error has occurred.
  EXPECT_EQ(first.find("last_error\""), std::string::npos);
  EXPECT_EQ(m.PerformanceHistory.size(), 1u);
  EXPECT_TRUE(monitoring_->GetAlerts("", "").empty());

  // Brings the total to 50 passes, one of which records the simulated error that raises the alert.
  for (int i = 2; i <= 50; ++i) monitoring_->collectAndCheck();
  m = monitoring_->GetMetrics("inspector-kit").at("inspector-kit");
  EXPECT_EQ(m.ErrorCount, 1);
  EXPECT_EQ(m.LastError, "Simulated timeout error");
  auto alerts = monitoring_->GetAlerts("", "");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Title, "Recent Error");
  EXPECT_EQ(alerts[0].Description, "Recent error: Simulated timeout error");
  // The level filter takes the lower-case form. The log file shows the level as WARN, but
  // filtering by "WARN" finds nothing.
  auto logs = monitoring_->GetLogs("", "warn", 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Message, "Alert created: Recent Error");
  EXPECT_EQ(logs[0].Source, "system");
  const std::string events = fs::readFile(fs::join(monitoring_->logDir(), "inspector-kit.log")).value();
  EXPECT_NE(events.find("] WARN [system] Alert created: Recent Error\n"), std::string::npos) << events;
  EXPECT_TRUE(monitoring_->GetLogs("", "WARN", 0).empty());

  monitoring_->collectAndCheck();
  EXPECT_EQ(monitoring_->GetMetrics("inspector-kit").at("inspector-kit").SuccessRate, 98);
  EXPECT_EQ(monitoring_->GetAlerts("", "active").size(), 1u) << "no second alert while one is active";

  EXPECT_EQ(monitoring_->ResolveAlert("alert_0").message(), "alert not found: alert_0");
  ASSERT_FALSE(monitoring_->ResolveAlert(alerts[0].ID));
  // Resolving the same alert again succeeds and changes nothing that is counted below.
  ASSERT_FALSE(monitoring_->ResolveAlert(alerts[0].ID));
  EXPECT_EQ(monitoring_->GetAlerts("", "resolved").size(), 1u);

  // A server no longer running keeps its record, stopped, and raises no unhealthy alert.
  ASSERT_FALSE(lifecycle_->StopServer("inspector-kit"));
  monitoring_->collectAndCheck();
  m = monitoring_->GetMetrics("inspector-kit").at("inspector-kit");
  EXPECT_EQ(m.Status, "stopped");
  EXPECT_EQ(m.HealthStatus, "unhealthy");
  EXPECT_EQ(m.Uptime, 0);
  for (const auto& a : monitoring_->GetAlerts("", "")) EXPECT_NE(a.Title, "Server Unhealthy");
  // 52 passes were made: 1, then 49, then 1 while running, and 1 after the stop. The last one
  // added no history entry, which leaves 51.
  EXPECT_EQ(m.PerformanceHistory.size(), 51u);
}

TEST_F(MCPProcesses, MonitoringTaskCollects) {
  // Replaces the fixture's monitor with one that collects every 50 ms; its task runs only after
  // Start.
  monitoring_ = std::make_shared<MCPMonitoringService>(registry_, lifecycle_, fs::join(data_.path(), "events"), 50ms);
  ASSERT_EQ(installed("inspector-kit").Status, "installed");
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "inspector-kit", {}));
  ASSERT_TRUE(reaches("inspector-kit", "running"));
  ASSERT_FALSE(monitoring_->Start());
  EXPECT_TRUE(waitFor(
      [&] {
        auto all = monitoring_->GetMetrics("");
        // A count of 2 shows that the task repeats. The check with count comes first because at
        // throws for a missing id.
        return all.count("inspector-kit") && all.at("inspector-kit").RequestCount >= 2;
      },
      5s));
}

// Every background task of the four services runs on a named thread that its service owns
// (the catalogue refresh, the periodic passes on the services' timers, installations and
// server processes), and the services take them all with them when they go.
TEST_F(MCPProcesses, TheServicesOwnEveryTaskAndLeaveNothingRunning) {
  // Counted before the tasks start, when the fixture's page server is already up; that server also
  // outlives the services, so it is on both sides of the comparison.
  const size_t before = orvane::testing::threadCount();
  ASSERT_FALSE(registry_->Start(Context::background()));
  ASSERT_FALSE(lifecycle_->Start(Context::background()));
  ASSERT_FALSE(monitoring_->Start());
  ASSERT_EQ(installed("memory").Status, "installed");
  ASSERT_FALSE(lifecycle_->StartServer(Context::background(), "memory", {}));
  ASSERT_TRUE(reaches("memory", "running"));
  EXPECT_EQ(orvane::testing::threadsNamed("mcp-catalogue"), 1u);
  EXPECT_EQ(orvane::testing::threadsNamed("mcp-monitor"), 1u);
  EXPECT_EQ(orvane::testing::threadsNamed("mcp-lifecycle"), 2u);  // the health pass and the server's process
  // The record can say "installed" shortly before its thread has ended, so this count is polled.
  EXPECT_TRUE(waitFor([] { return orvane::testing::threadsNamed("mcp-install") == 0; }, 5s));  // the install has ended
  // Read now because process needs lifecycle_, which is about to be released.
  const int64_t pid = process("memory").PID;
  monitoring_.reset();
  lifecycle_.reset();
  installation_.reset();
  registry_.reset();
  EXPECT_EQ(orvane::testing::waitThreadsAtMost(before, 5s), before);
  // Nobody called StopServer, so it is the release of the services that ended the server process.
  EXPECT_TRUE(waitFor([&] { return groupGone(pid); }, 5s));
}

// The real package runner and a published reference server from the npm registry; every
// wait is bounded so that the whole test stays under its 300-second limit.
TEST(MCPRealServer, InstallStartInitializeAndStop) {
  const std::string pkg = "@modelcontextprotocol/server-memory";
  auto npx = lookPath("npx");
  if (!npx.ok()) GTEST_SKIP() << "npx is not installed";
  // The waits add up to 30 s here, 190 s for the installation, 10 s for the start, 30 s for the
  // reply and 5 s for the end: 265 s, which leaves 35 s below the limit.
  auto [probeCtx, cancel] = Context::withTimeout(Context::background(), 30s);
  auto probe = runProcess(probeCtx, {.argv = {"npm", "view", pkg, "version"}});
  cancel();
  // An unreachable registry skips the test instead of failing it, so it can run on a machine
  // without a network.
  if (!probe.ok() || !probe->success()) {
    GTEST_SKIP() << "the npm registry cannot be reached: " << (probe.ok() ? probe->err : probe.error().message());
  }

  // As in the fixture, the page server and the folder are declared before the services and are
  // therefore destroyed after them.
  orvane::testing::LoopbackServer readme(orvane::testing::LoopbackServer::fixed(200, orvane::testing::kMCPReadme));
  orvane::testing::TempDir data;
  auto registry = std::make_shared<MCPRegistryService>(
      MCPCatalogueSettings{readme.url() + "/README.md", "https://github.com/modelcontextprotocol/servers", "github.com"});
  ASSERT_FALSE(registry->SyncWithGitHub(Context::background()));
  auto installation = std::make_shared<MCPInstallationService>(registry, fs::join(data.path(), "servers"),
                                                               std::chrono::milliseconds(90s));
  auto lifecycle = std::make_shared<MCPLifecycleService>(registry, installation,
                                                         MCPLifecycleOptions{.logDir = fs::join(data.path(), "logs")});

  ASSERT_FALSE(installation->InstallServer(Context::background(), "memory"));
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = installation->GetInstallationStatus("memory");
        return s->Status == "installed" || s->Status == "failed";
      },
      190s));
  auto rec = installation->GetInstallationStatus("memory").value();
  ASSERT_EQ(rec.Status, "installed") << rec.ErrorText << "\n" << text::join({rec.LogOutput.begin(), rec.LogOutput.end()}, "\n");

  ASSERT_FALSE(lifecycle->StartServer(Context::background(), "memory", {}));
  ASSERT_TRUE(waitFor([&] { return lifecycle->GetServerProcess("memory")->Status == "running"; }, 10s));
  const auto proc = lifecycle->GetServerProcess("memory").value();
  // The message ends with a newline because the stdio transport of MCP separates messages by line;
  // without it the server would go on waiting for the rest.
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"orvane-test","version":"1.0.0"}}})"
      "\n";
  {
    const int fd = ::open(("/proc/" + std::to_string(proc.PID) + "/fd/0").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(fd);
  }
  // The server's output goes to its log file, so the reply is looked for there by the id of the
  // request.
  ASSERT_TRUE(waitFor([&] { return fs::readFile(proc.LogFile).valueOr("").find("\"id\":1") != std::string::npos; }, 30s))
      << fs::readFile(proc.LogFile).valueOr("");
  const std::string log = fs::readFile(proc.LogFile).value();
  // An error reply would carry the same id, so the presence of a result is checked separately.
  EXPECT_NE(log.find("\"result\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"serverInfo\""), std::string::npos) << log;

  ASSERT_FALSE(lifecycle->StopServer("memory"));
  EXPECT_EQ(lifecycle->GetServerProcess("memory")->Status, "stopped");
  EXPECT_TRUE(waitFor([&] { return groupGone(proc.PID); }, 5s));
  EXPECT_EQ(registry->GetServerByID("memory")->Status, "installed");
}

}  // namespace
}  // namespace orvane::api
