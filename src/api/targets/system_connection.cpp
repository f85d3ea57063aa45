// The system kind (shell commands, host facts, the environment) and the application kind
// (programs started detached, shell commands, program look-ups).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "api/targets/connection.h"
#include "api/targets/secrets.h"
#include "platform/os/child_reaper.h"
#include "platform/os/environment.h"
#include "platform/os/process.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

constexpr const char* kOS = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

// The most a command's answer keeps of each of its output streams.
constexpr size_t kOutputLimit = 32u << 20;

// A shell command under the request's context; a cancelled request kills the shell with its
// whole process group, and so does output beyond the limit (what came before it is kept).
// Commands get our environment without its secrets.
Result<ProcessResult> runShell(const Context& ctx, const std::string& command) {
  ProcessOptions opts;
  // The command is a single argument to the shell, which itself interprets the quotes, pipes and
  // variables in it.
  opts.argv = {"sh", "-c", command};
  opts.env = environmentWithoutSecrets();
  opts.newProcessGroup = true;
  opts.maxOutput = kOutputLimit;
  opts.keepOutputAtLimit = true;
  return runProcess(ctx, opts);
}

// Gives an empty string when the directory cannot be read, for example after it was removed; the
// error_code form keeps current_path from throwing for that.
std::string workingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Counts the threads of this process: /proc/self/task has one entry for each. A read error ends
// the loop with the count so far, and the result is at least 1 because the calling thread exists.
int taskCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n < 1 ? 1 : n;
}

// Counts the CPUs the calling thread may run on, not those of the machine: pinned to 2 of 8, it
// gives 2. The call fails when the kernel's CPU mask is larger than cpu_set_t; the number of
// online processors is used then, or 1 if that is unknown too.
int numCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

class SystemConnection : public SimpleConnection {
 public:
  using SimpleConnection::SimpleConnection;

  std::vector<std::string> GetCapabilities() const override {
    return {"execute_command", "get_system_info", "get_environment",
            "list_processes",  "get_memory_info", "get_disk_info"};
  }
  std::string GetType() const override { return "system"; }

 protected:
  // The test is whether the working directory still resolves; it fails, for instance, when that
  // directory was deleted under the running process.
  Error connectTest(const Context&) override {
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    if (ec) return Error("system access test failed: " + text::errnoText(ec.value()));
    return {};
  }
  std::string notConnectedText() const override { return "system not connected"; }
  void addStatus(json::Json& s) const override {
    s["os"] = kOS;
    s["arch"] = kArch;
  }

  std::optional<Result<json::Json>> run(const Context& ctx, const std::string& op, const json::Json& params) override {
    if (op == "execute_command") return executeCommand(ctx, params);
    if (op == "get_system_info") {
      char host[256] = {0};
      // One byte less than the buffer is offered, so the zero at its end stays and the name is
      // terminated even if cut short. A failed call gives an empty name.
      std::string hostname = gethostname(host, sizeof host - 1) == 0 ? host : "";
      // runtimeVersion is fixed when the program is built, since __VERSION__ is the compiler's own
      // version text; the host name, directory and counts are read anew for each request.
      return json::Json{{"success", true},
                        {"os", kOS},
                        {"arch", kArch},
                        {"hostname", hostname},
                        {"workingDir", workingDir()},
                        {"runtimeVersion", std::string("g++ ") + __VERSION__},
                        {"numCPU", numCPU()},
                        {"taskCount", taskCount()}};
    }
    if (op == "get_environment") {
      json::Json env = json::Json::object();
      for (const auto& entry : currentEnvironment()) {
        // Split at the first equals sign, so A=b=c gives the name A and the value b=c. Entries
        // without one are skipped, and the secret check looks at the name alone, not at the value.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (secretLookingName(name)) continue;
        env[name] = entry.substr(eq + 1);
      }
      // Taken before env is moved: braced initialisers are evaluated left to right, so calling
      // env.size() in the last pair would read the moved-from object.
      const auto count = env.size();
      return json::Json{{"success", true}, {"environment", std::move(env)}, {"count", count}};
    }
    // No value means that the operation has no branch here, which is distinct from a Result
    // holding an Error.
    return std::nullopt;
  }

 private:
  // Only a missing command is returned as an Error. Every other outcome, a failed start included,
  // becomes an answer with success, output, exitCode and error, so callers must read success.
  static Result<json::Json> executeCommand(const Context& ctx, const json::Json& params) {
    const std::string command = getStringParam(params, "command", "");
    if (command.empty()) return Error("command parameter is required");
    auto res = runShell(ctx, command);
    json::Json out = {{"command", command}};
    // Tested before the ordinary ending because a run stopped at the limit is also ok(). It has no
    // exit status of its own to report, hence -1, and the output kept so far is passed on.
    if (res.ok() && res->outputLimited) {
      out["success"] = false;
      out["output"] = res->out;
      out["exitCode"] = -1;
      out["error"] = outputLimitText(kOutputLimit);
    } else if (res.ok()) {
      out["success"] = res->success();
      out["output"] = res->out;
      out["exitCode"] = res->success() ? 0 : res->exitCode();
      // The error field is a non-empty text even on success, so testing it for emptiness does not
      // tell the outcome.
      out["error"] = res->success() ? "<nil>" : res->statusText();
    } else if (ctx.done()) {
      // The shell was killed (with its group) before it ended.
      out["success"] = false;
      out["output"] = "";
      out["exitCode"] = -1;
      out["error"] = "signal: killed";
    } else {
      // The run failed while the context was still live. exitCode is 0 beside a false success, so
      // the code alone does not show that a command worked.
      out["success"] = false;
      out["output"] = "";
      out["exitCode"] = 0;
      out["error"] = res.error().message();
    }
    return out;
  }
};

class ApplicationConnection : public SimpleConnection {
 public:
  using SimpleConnection::SimpleConnection;

  std::vector<std::string> GetCapabilities() const override {
    return {"launch_app", "send_command", "get_app_info", "list_processes", "kill_process"};
  }
  std::string GetType() const override { return "application"; }

 protected:
  // The configured program is optional: without appName there is nothing to look up and the test
  // passes.
  Error connectTest(const Context&) override {
    const std::string app = getStringFromConfig(config(), "appName", "");
    if (!app.empty() && !lookPath(app).ok()) return Error("application not found: " + app);
    return {};
  }
  std::string notConnectedText() const override { return "application not connected"; }

  std::optional<Result<json::Json>> run(const Context& ctx, const std::string& op, const json::Json& params) override {
    if (op == "launch_app") {
      const std::string app = getStringParam(params, "app", "");
      if (app.empty()) return Result<json::Json>(Error("app parameter is required"));
      return launch(app);
    }
    if (op == "send_command") {
      const std::string command = getStringParam(params, "command", "");
      if (command.empty()) return Result<json::Json>(Error("command parameter is required"));
      // Unlike execute_command, a failure here is returned as an Error, and the output gathered
      // before a non-zero exit or the limit is dropped.
      auto res = runShell(ctx, command);
      if (!res.ok()) return Result<json::Json>(Error::wrap("command failed", res.error()));
      if (res->outputLimited) return Result<json::Json>(Error("command failed: " + outputLimitText(kOutputLimit)));
      if (!res->success()) return Result<json::Json>(Error("command failed: " + res->statusText()));
      return json::Json{{"success", true}, {"command", command}, {"output", res->out}};
    }
    if (op == "get_app_info") {
      const std::string app = getStringParam(params, "app", "");
      if (app.empty()) return Result<json::Json>(Error("app parameter is required"));
      auto path = lookPath(app);
      if (!path.ok()) return Result<json::Json>(Error::wrap("app not found", path.error()));
      return json::Json{{"success", true}, {"app", app}, {"path", *path}};
    }
    return std::nullopt;
  }

 private:
  // Starts the program detached from the request, its streams on the null device; the
  // connection's reaper reaps it when it ends, and lets it run on when the connection goes.
  Result<json::Json> launch(const std::string& app) {
    // O_CLOEXEC keeps this descriptor from being inherited by programs that other threads start in
    // the meantime.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return Error("failed to launch app: " + text::osError("open", "/dev/null", errno));
    ProcessOptions opts;
    // No shell and no arguments: a text such as "editor notes.txt" is taken whole as the program's
    // name.
    opts.argv = {app};
    opts.env = environmentWithoutSecrets();
    ChildProcess::Streams streams;
    streams.outFd = devnull;
    streams.errFd = devnull;
    // Our copy of the descriptor is closed right after the start and before its result is checked,
    // so neither path leaks it.
    auto child = ChildProcess::start(opts, streams);
    ::close(devnull);
    if (!child.ok()) return Error::wrap("failed to launch app", child.error());
    // The pid is read before the child is moved into the reaper, since child no longer owns the
    // process object after that.
    const pid_t pid = (*child)->pid();
    launched_.watch(std::move(*child));
    return json::Json{{"success", true}, {"app", app}, {"pid", pid}};
  }

  ChildReaper launched_{"app-reaper"};
};

}  // namespace

std::shared_ptr<TargetSystemConnection> NewSystemConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<SystemConnection>(std::move(target));
}
// Each call makes a separate connection with its own reaper, so launched programs are tracked per
// connection and not shared between those of the same target.
std::shared_ptr<TargetSystemConnection> NewApplicationConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<ApplicationConnection>(std::move(target));
}

}  // namespace orvane::api::targets
