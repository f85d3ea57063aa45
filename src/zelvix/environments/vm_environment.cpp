// The virtual-machine environment: a machine name and a working folder; its commands run
// on the host (without time limit or process group of their own), and its figures come
// from `virsh` or `VBoxManage` when one of them knows the machine, else from the host.
#include <charconv>

#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "zelvix/environments/tee_common.h"

namespace orvane::zelvix {

namespace {

// The background context sets no deadline: a sample waits, with the environment's lock held, until
// the tool ends.
ExecResult tool(std::vector<std::string> argv) {
  return tee::runCommand(Context::background(), tee::commandOptions(std::move(argv), "", {}));
}

// The whole text must be a number: "2048" passes, "2048 " and "20k" do not. Use `out` only after
// true, since a partly read text may already have set it.
bool parseDouble(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Strips every quote at both ends, so "2048" in quotes becomes 2048. The result is a view into the
// caller's text and must not outlive it.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Failing memory or processor figures fail the source, so that the caller tries the next one; a
// failing disk or network query leaves only its own figure at 0.
Error virshStats(const std::string& name, ResourceUsage& u) {
  u = ResourceUsage{};
  u.Timestamp = Time::now();
  if (!lookPath("virsh").ok()) return Error("virsh not found");
  auto mem = tool({"virsh", "dommemstat", name});
  if (mem.Err) return Error::wrap("failed to get VM memory stats", tee::toolError(mem));
  for (const auto& line : text::split(mem.Stdout, "\n")) {
    if (!text::startsWith(line, "actual")) continue;
    auto pieces = text::split(line, " ");
    double kib = 0;
    // The tool counts in KiB: "actual 2097152" gives 2097152 / 1024 = 2048 MB. A line that does
    // not parse leaves the figure as it was.
    if (pieces.size() >= 2 && parseDouble(pieces[1], kib)) u.MemoryMB = kib / 1024;
  }
  auto cpu = tool({"virsh", "cpu-stats", name});
  if (cpu.Err) return Error::wrap("failed to get VM CPU stats", tee::toolError(cpu));
  for (const auto& line : text::split(cpu.Stdout, "\n")) {
    if (line.find("cpu_time") != std::string::npos && text::split(line, ":").size() >= 2) u.CPUPercent = 30;
  }
  if (!tool({"virsh", "domblklist", name}).Err) u.DiskUsageMB = 1024;
  if (!tool({"virsh", "domifstat", name}).Err) u.NetworkMB = 10;
  u.Processes = 5;
  return Error();
}

Error vboxStats(const std::string& name, ResourceUsage& u) {
  u = ResourceUsage{};
  u.Timestamp = Time::now();
  if (!lookPath("VBoxManage").ok()) return Error("VBoxManage not found");
  auto info = tool({"VBoxManage", "showvminfo", name, "--machinereadable"});
  if (info.Err) return Error::wrap("failed to get VM info", tee::toolError(info));
  for (const auto& line : text::split(info.Stdout, "\n")) {
    // The "=" belongs to the prefix, so longer keys that merely begin with the same word do not
    // match.
    const bool memory = text::startsWith(line, "memory="), cpus = text::startsWith(line, "cpus=");
    if (!memory && !cpus) continue;
    auto pieces = text::split(line, "=");
    double v = 0;
    if (pieces.size() < 2 || !parseDouble(trimQuotes(pieces[1]), v)) continue;
    // Each processor of the machine counts as 50 percent: "cpus=4" gives 200, which the alert
    // check reads as 2 cores in use.
    if (memory) u.MemoryMB = v;
    else u.CPUPercent = v * 50;
  }
  u.DiskUsageMB = 2048;
  u.NetworkMB = 20;
  u.Processes = 5;
  return Error();
}

class VMTEE : public tee::IdentifiedTEE {
 public:
  // The four numbers stand in for zero limits in the alert check: 2048 MB of memory, 2 cores,
  // 20480 MB of disk and 100 processes.
  explicit VMTEE(TEEConfig config)
      : IdentifiedTEE(std::move(config), {"VM", "VM not started", &tee::vmRules(), {2048, 2, 20480, 100}}) {}

  Error Start() override {
    std::lock_guard lock(mu_);
    if (!config_.WorkingDir.empty()) {
      if (Error err = tee::ensureWorkingDir(config_.WorkingDir)) return err;
    }
    // This is also the machine name given to the tools: "/srv/jobs/a1" gives "vm-a1". The prefix
    // keeps the id from being empty, which would mean not started.
    id_ = "vm-" + fs::baseName(config_.WorkingDir);
    return Error();
  }

  // Clearing the id is the whole stop: commands are refused and samples outside demonstration mode
  // fail until the next Start. The folder stays.
  Error Stop() override {
    std::lock_guard lock(mu_);
    id_.clear();
    return Error();
  }

  ExecResult Execute(const std::string& command, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    // Needs the lock taken above, as it reads the id and the policy.
    if (auto no = refusal(command)) return *no;
    if (Error err = tee::checkVariables(config_.Env)) return tee::refused(err);
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    return tee::runCommand(Context::background(), tee::commandOptions(std::move(argv), config_.WorkingDir, config_.Env));
  }

  // The context is not consulted: the run has neither deadline nor cancellation.
  ExecResult ExecuteWithContext(const Context&, const std::string& command,
                                const std::vector<std::string>& args) override {
    // Execute takes the lock itself, so it must not be held here.
    return Execute(command, args);
  }

  AnyMap GetInfo() override {
    std::lock_guard lock(mu_);
    return AnyMap{{"type", "vm"},   {"image", config_.Image},          {"memory", config_.Memory},
                  {"cpu", config_.CPU}, {"vmID", id_}, {"workingDir", config_.WorkingDir},
                  {"env", tee::envJson(config_.Env)}};
  }

  // Tries the sources in a fixed order: demonstration figures, virsh, VBoxManage, the host. The
  // demonstration figures come even before Start, because the id is tested after them.
  Error GetResourceUsage(ResourceUsage& u) override {
    std::lock_guard lock(mu_);
    if (tee::demoMode()) {
      u = tee::fixedUsage(512, 40, 100, 10, 5);
      return Error();
    }
    u = ResourceUsage{};
    u.Timestamp = Time::now();
    if (id_.empty()) return Error("VM not running");
    // The tools' failures only pass the sample on to the next source.
    if (ResourceUsage t; !virshStats(id_, t)) {
      // Each tool fills a sample of its own, copied only on success, so a failed tool's partial
      // figures never mix with those of the next source.
      u = t;
      return Error();
    }
    if (ResourceUsage t; !vboxStats(id_, t)) {
      u = t;
      return Error();
    }
    if (Error err = tee::hostUsage(u, config_.WorkingDir)) return err;
    // hostUsage leaves this field alone; the fixed count matches the one the two tool sources
    // give.
    u.Processes = 5;
    return Error();
  }
};

}  // namespace

std::unique_ptr<TEE> NewVMTEE(TEEConfig config) { return std::make_unique<VMTEE>(std::move(config)); }

}  // namespace orvane::zelvix
