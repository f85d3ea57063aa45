// The container and virtual-machine environments against stand-in `docker`, `virsh` and
// `VBoxManage` commands placed first on PATH: the exact argument lists, the parsed
// statistics and the failure texts.
#include <gtest/gtest.h>

#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/environments/execution_environment.h"

namespace orvane::zelvix {
namespace {

// Installs the stand-in under the given names in a folder of its own, first on PATH.
class StandIns {
 public:
  // The list type is spelled out because empty braces would select this same constructor again.
  // Without names no tool is installed, but PATH and the answer folder are still set.
  StandIns() : StandIns(std::initializer_list<const char*>{}) {}
  // Checks use EXPECT since the ASSERT macros cannot be used in a constructor. One script serves
  // every name, and its answers are kept in files named after tool and subcommand.
  StandIns(std::initializer_list<const char*> names) {
    const std::string bin = dir_.file("bin");
    EXPECT_FALSE(fs::makeDirs(bin));
    auto script = fs::readFile(std::string(ZELVIX_FIXTURE_SOURCES) + "/../standins/standin.sh");
    EXPECT_TRUE(script.ok());
    for (const char* n : names) EXPECT_FALSE(fs::writeFile(bin + "/" + n, *script, 0755));
    env_.set("STANDIN_DIR", dir_.path());
    env_.set("PATH", bin + ":/usr/bin:/bin");
  }
  // Installs another stand-in script of the stand-ins folder under `name`.
  void install(const std::string& name, const std::string& script) {
    auto text = fs::readFile(std::string(ZELVIX_FIXTURE_SOURCES) + "/../standins/" + script);
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE(fs::writeFile(dir_.file("bin/" + name), *text, 0755));
  }
  // The answer of "<tool> <first argument>".
  void answer(const std::string& tool, const std::string& sub, const std::string& out, int exit = 0) {
    // Both files are written each time, so a later call without an exit code turns a failing step
    // back into a succeeding one. Text for standard error lives in a third file and stays until it
    // is overwritten.
    EXPECT_FALSE(fs::writeFile(dir_.file(tool + "." + sub + ".out"), out));
    EXPECT_FALSE(fs::writeFile(dir_.file(tool + "." + sub + ".exit"), std::to_string(exit)));
  }
  // What "<tool> <first argument>" writes to its standard error.
  void complain(const std::string& tool, const std::string& sub, const std::string& err) {
    EXPECT_FALSE(fs::writeFile(dir_.file(tool + "." + sub + ".err"), err));
  }
  // The calls so far, one a line, arguments separated by blanks.
  std::vector<std::string> calls() {
    auto data = fs::readFile(dir_.file("calls"));
    std::vector<std::string> out;
    // No file yet means that no tool was called, which is a valid answer and not an error.
    if (!data.ok()) return out;
    for (auto& line : text::split(*data, "\n")) {
      // Arguments are logged with tabs between them and shown with blanks, so an argument that
      // contains a blank cannot be told from two.
      if (!line.empty()) out.push_back(text::replaceAll(line, "\t", " "));
    }
    return out;
  }
  // Drops the log of calls but keeps the prepared answers. The result is ignored on purpose, as
  // there may be no log to remove.
  void clear() { (void)fs::removeAll(dir_.file("calls")); }
  std::string dir() const { return dir_.path(); }

 private:
  // Members are destroyed in reverse order, so the environment variables are restored before the
  // folder they point to is removed. Keep this order.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Follows one container from before its start to after its stop and compares the full list of tool
// calls at the end, so an extra, missing or reordered call fails the test.
TEST(ContainerTEETest, ToolCallsInTheirOrder) {
  StandIns tools{"docker"};
  tools.answer("docker", "create", "c0ffee42\n");
  tools.answer("docker", "exec", "inside\n", 4);
  const std::string work = tools.dir() + "/work";
  TEEConfig config{.WorkingDir = work, .Env = {{"A", "1"}, {"B", "two"}}, .Image = "python", .Tag = "3.12"};
  auto env = NewContainerTEE(config);

  ExecResult early = env->Execute("python", {});
  EXPECT_EQ(early.ExitCode, 1);
  EXPECT_EQ(early.Err.message(), "container not started");
  // The container kind takes limits only once it has a container, whereas the process kind accepts
  // them without having been started.
  EXPECT_EQ(env->SetResourceLimits(ResourceLimits{}).message(), "container not started");

  ASSERT_FALSE(env->Start());
  EXPECT_TRUE(fs::isDir(work));
  // The id is what the create step printed, without its line break, and every later call addresses
  // the container by it.
  EXPECT_EQ(env->GetInfo()["containerID"], "c0ffee42");
  ExecResult r = env->Execute("python", {"-c", "print(1)"});
  EXPECT_EQ(r.Stdout, "inside\n");
  // The exit status of the exec call is passed on as the status of the command.
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Err.message(), "exit status 4");
  // Refused before the tool is called.
  EXPECT_EQ(env->Execute("rm", {"-rf", "/"}).Err.message(),
            "command validation failed: file write command 'rm' is not allowed by security policy");
  EXPECT_EQ(env->Execute("curl", {}).Err.message(),
            "command validation failed: network command 'curl' is not allowed by security policy");
  ASSERT_FALSE(env->Stop());
  ASSERT_FALSE(env->Stop());  // no container: nothing to call
  // The two refused commands left no trace here, and neither did the second stop. The configured
  // folder becomes the mount at /workspace, which is also where commands run, and each variable
  // becomes its own -e pair ahead of the image.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "docker pull python:3.12",
                               "docker create --rm -v " + work + ":/workspace -e A=1 -e B=two python:3.12 tail -f /dev/null",
                               "docker start c0ffee42",
                               "docker exec -w /workspace c0ffee42 python -c print(1)",
                               "docker stop c0ffee42",
                           }));
  EXPECT_EQ(env->GetInfo()["containerID"], "");
}

TEST(ContainerTEETest, EmptyPartsArePassedUnchanged) {
  StandIns tools{"docker"};
  tools.answer("docker", "create", "id1\n");
  auto env = NewContainerTEE({.Image = "ubuntu"});
  ASSERT_FALSE(env->Start());
  auto calls = tools.calls();
  // Asserted first, because the lines below index into the list.
  ASSERT_EQ(calls.size(), 3u);
  // With an image but no tag and no folder, the colons of the reference and of the mount remain
  // and only the text beside them is empty. No variables means no -e at all.
  EXPECT_EQ(calls[0], "docker pull ubuntu:");
  EXPECT_EQ(calls[1], "docker create --rm -v :/workspace ubuntu: tail -f /dev/null");
}

// The image reference for every form of image, against a container tool that refuses what
// the real one refuses: a tag is added only to an image that names neither a tag nor a
// digest, and a registry's port is no tag.
TEST(ContainerTEETest, ImageReferenceNamesOneTag) {
  StandIns tools;
  tools.install("docker", "docker_reference.sh");
  // The stand-in is as strict as the tool: a reference with two tags is refused.
  for (const char* bad : {"ubuntu:latest:latest", "host:5000/img:1:2", "Ubuntu", "ubuntu:"}) {
    auto r = runProcess(Context::background(), {.argv = {"docker", "pull", bad}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode(), 1) << bad;
    EXPECT_EQ(r->err, "invalid reference format\n") << bad;
  }

  // A SHA-256 digest is written as 64 hexadecimal digits.
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string image, tag, reference;
  };
  // A colon counts as a tag only after the last slash. In localhost:5000/img it belongs to the
  // port, so the tag is added; in localhost:5000/img:3 the second colon already names one. A
  // digest contains a colon too, and with one present the configured tag is not used.
  const Case cases[] = {
      {"ubuntu", "latest", "ubuntu:latest"},
      {"ubuntu:latest", "latest", "ubuntu:latest"},  // the reference plug-in base's default
      {"ubuntu:22.04", "latest", "ubuntu:22.04"},
      {"python", "3.12-slim", "python:3.12-slim"},
      {"ubuntu@" + digest, "latest", "ubuntu@" + digest},
      {"ubuntu:22.04@" + digest, "latest", "ubuntu:22.04@" + digest},
      {"library/ubuntu", "24.04", "library/ubuntu:24.04"},
      {"localhost:5000/img", "latest", "localhost:5000/img:latest"},
      {"localhost:5000/team/img", "1.2", "localhost:5000/team/img:1.2"},
      {"localhost:5000/img:3", "latest", "localhost:5000/img:3"},
      {"registry.example.com:443/team/img@" + digest, "x", "registry.example.com:443/team/img@" + digest},
  };
  for (const auto& c : cases) {
    // Each case expects exactly three calls, so the log of the case before must go first.
    tools.clear();
    auto env = NewContainerTEE({.WorkingDir = tools.dir() + "/work", .Image = c.image, .Tag = c.tag});
    const Error started = env->Start();
    EXPECT_FALSE(started) << c.image << " " << c.tag << ": " << started.message();
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                                 "docker pull " + c.reference,
                                 "docker create --rm -v " + tools.dir() + "/work:/workspace " + c.reference +
                                     " tail -f /dev/null",
                                 "docker start c0ffee42",
                             }))
        << c.image << " " << c.tag;
    // The information keeps image and tag as configured, not the combined reference.
    EXPECT_EQ(env->GetInfo()["image"], c.image);
    EXPECT_EQ(env->GetInfo()["tag"], c.tag);
  }
}

// Lets the steps fail one after another on the same environment. A failed start can be repeated,
// and each attempt begins again with the pull.
TEST(ContainerTEETest, FailuresOfEachStep) {
  StandIns tools{"docker"};
  tools.answer("docker", "pull", "", 1);
  auto env = NewContainerTEE({.Image = "ubuntu:latest", .Tag = "latest"});
  EXPECT_EQ(env->Start().message(), "failed to pull container image: exit status 1");
  // One call only: after a failed pull nothing is created.
  EXPECT_EQ(tools.calls().size(), 1u);
  EXPECT_EQ(env->GetInfo()["containerID"], "");

  tools.answer("docker", "pull", "");
  tools.answer("docker", "create", "", 125);
  EXPECT_EQ(env->Start().message(), "failed to create container: exit status 125");

  // The id is trimmed on both sides, so the blanks around it must not reach later calls.
  tools.answer("docker", "create", "  id-7 \n");
  tools.answer("docker", "start", "", 1);
  EXPECT_EQ(env->Start().message(), "failed to start container: exit status 1");
  EXPECT_EQ(env->GetInfo()["containerID"], "id-7");  // remembered for a later stop

  tools.answer("docker", "stop", "", 1);
  EXPECT_EQ(env->Stop().message(), "failed to stop container: exit status 1");
  // A stop that fails keeps the id. Forgetting it would leave a container that no later call could
  // reach; here the second attempt stops it.
  EXPECT_EQ(env->GetInfo()["containerID"], "id-7");
  tools.answer("docker", "stop", "");
  tools.clear();
  ASSERT_FALSE(env->Stop());
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"docker stop id-7"}));

  testing::ScopedEnv noTools;
  noTools.set("PATH", tools.dir());
  EXPECT_EQ(env->Start().message(),
            "failed to pull container image: exec: \"docker\": executable file not found in $PATH");
}

// A failing tool's own first line of standard error follows its exit status, in every step.
TEST(ContainerTEETest, FailuresKeepTheToolsOwnMessage) {
  // The expected texts show the rule: the first line that is not blank is trimmed and added after
  // the exit status. Later lines are dropped, and output of blanks alone adds nothing, not even a
  // colon.
  StandIns tools{"docker"};
  tools.answer("docker", "create", "id-9\n");
  auto env = NewContainerTEE({.Image = "ubuntu", .Tag = "22.04"});
  struct Case {
    std::string step;   // the docker subcommand that fails
    std::string err;    // what it writes to standard error
    int exit;
    std::string message;
  };
  const std::string daemon = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  // In the second case a blank line comes first and the message is indented, so the text is found
  // only by skipping and trimming. The last case ends without a line break.
  const Case cases[] = {
      {"pull", daemon + "\n", 1, "failed to pull container image: exit status 1: " + daemon},
      {"pull", "\n  Error response from daemon: manifest unknown  \nsecond line\n", 1,
       "failed to pull container image: exit status 1: Error response from daemon: manifest unknown"},
      {"pull", "", 1, "failed to pull container image: exit status 1"},
      {"pull", " \n\n", 2, "failed to pull container image: exit status 2"},
      {"create", "docker: invalid reference format.\nSee 'docker create --help'.\n", 125,
       "failed to create container: exit status 125: docker: invalid reference format."},
      {"start", "Error response from daemon: No such container: id-9", 1,
       "failed to start container: exit status 1: Error response from daemon: No such container: id-9"},
  };
  for (const auto& c : cases) {
    // Answers stay in their files between cases, so the steps that should succeed are reset each
    // time. Without this the failing pull of an earlier case would hide the create and start
    // cases. The create step also needs its id back.
    for (const char* step : {"pull", "create", "start"}) {
      if (step != c.step) {
        tools.answer("docker", step, step == std::string("create") ? "id-9\n" : "");
        tools.complain("docker", step, "");
      }
    }
    tools.answer("docker", c.step, "", c.exit);
    tools.complain("docker", c.step, c.err);
    EXPECT_EQ(env->Start().message(), c.message) << c.step << " " << c.err;
  }

  tools.answer("docker", "start", "");
  tools.complain("docker", "start", "");
  // The calls that follow need a running container. The stop below fails and so keeps the id,
  // which lets the statistics and the command after it still address id-9.
  ASSERT_FALSE(env->Start());
  tools.answer("docker", "stop", "", 1);
  tools.complain("docker", "stop", "Error response from daemon: cannot stop container: id-9: permission denied\n");
  EXPECT_EQ(env->Stop().message(),
            "failed to stop container: exit status 1: Error response from daemon: cannot stop container: id-9: "
            "permission denied");
  tools.answer("docker", "stats", "", 1);
  tools.complain("docker", "stats", "Error: No such container: id-9\n");
  ResourceUsage u;
  EXPECT_EQ(env->GetResourceUsage(u).message(), "failed to get container stats: exit status 1: Error: No such container: id-9");
  // A command run inside the container keeps its standard error in the result, apart.
  tools.answer("docker", "exec", "", 3);
  tools.complain("docker", "exec", "oops\n");
  ExecResult r = env->Execute("python", {});
  // The error is the bare exit status. The text belongs to the command that ran and not to the
  // tool, so it is delivered as standard error only.
  EXPECT_EQ(r.Err.message(), "exit status 3");
  EXPECT_EQ(r.Stderr, "oops\n");
}

TEST(ContainerTEETest, StatisticsParsed) {
  StandIns tools{"docker"};
  tools.answer("docker", "create", "abc\n");
  auto env = NewContainerTEE({.Image = "i", .Tag = "t"});
  ResourceUsage u;
  EXPECT_EQ(env->GetResourceUsage(u).message(), "container not running");
  ASSERT_FALSE(env->Start());

  struct Case {
    const char* output;
    double memory, cpu, network, disk;
    int64_t processes;
  };
  // Memory takes the part before the slash, while network and disk add both parts. 3GB is 3 × 1024
  // = 3072 MB, 1048576B is 1 MB and 1KiB is 1/1024 MB; a number without a unit counts as MB. An
  // empty or unreadable CPU or process field gives 0, and fields after the sixth are ignored.
  const Case cases[] = {
      {"512MiB / 2GiB,12.5%,1.5kB / 2MB,3GB / 0B,7\n", 512, 12.5, 3.5, 3072, 7},
      {"1.5GiB / 4GiB,,1048576B / 1KiB,1TB / 1MB,12", 1536, 0, 1 + 1.0 / 1024, 1048577, 12},
      {"2TiB / 4TiB,abc%,x / y,1 / 2,n", 0, 0, 0, 3, 0},
      {"100KiB / 1GiB,0.50%,0B / 0B,5MB,3,extra", 100.0 / 1024, 0.5, 0, 0, 3},
  };
  for (const auto& c : cases) {
    tools.answer("docker", "stats", c.output);
    ASSERT_FALSE(env->GetResourceUsage(u)) << c.output;
    EXPECT_DOUBLE_EQ(u.MemoryMB, c.memory) << c.output;
    EXPECT_DOUBLE_EQ(u.CPUPercent, c.cpu) << c.output;
    EXPECT_DOUBLE_EQ(u.NetworkMB, c.network) << c.output;
    EXPECT_DOUBLE_EQ(u.DiskUsageMB, c.disk) << c.output;
    EXPECT_EQ(u.Processes, c.processes) << c.output;
  }
  // The order of the fields in the format is the order in which the parser reads them, so the two
  // have to change together.
  EXPECT_EQ(tools.calls().back(),
            "docker stats --no-stream --format {{.MemUsage}},{{.CPUPerc}},{{.NetIO}},{{.BlockIO}},{{.PIDs}} abc");

  tools.answer("docker", "stats", "1MiB / 2MiB,1%,0B / 0B,0B / 0B\n");
  // Too few fields are an error and not a partly filled result. The message quotes the raw output,
  // including its line break.
  EXPECT_EQ(env->GetResourceUsage(u).message(), "invalid stats output format: 1MiB / 2MiB,1%,0B / 0B,0B / 0B\n");
  tools.answer("docker", "stats", "");
  EXPECT_EQ(env->GetResourceUsage(u).message(), "empty stats output for container abc");
  tools.answer("docker", "stats", "", 1);
  EXPECT_EQ(env->GetResourceUsage(u).message(), "failed to get container stats: exit status 1");
  auto alerts = env->CheckResourceAlerts();
  ASSERT_FALSE(alerts.ok());
  // Two prefixes, one from the alert check and one from the usage call, precede the tool's exit
  // status.
  EXPECT_EQ(alerts.error().message(), "failed to get container resource usage: failed to get container stats: exit status 1");

  // Limits set once started are logged and used by the alert check.
  tools.answer("docker", "stats", "900MiB / 2GiB,0%,0B / 0B,0B / 0B,1\n");
  // 900 of 1000 MB is exactly 90.0%, which already counts as critical. The limits left at zero
  // raise no alert at this light use.
  ResourceLimits limits;
  limits.MemoryMB = 1000;
  limits.CPUCores = 1.5;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(env->SetResourceLimits(limits));
  auto checked = env->CheckResourceAlerts();
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("TEE: Updated resource limits for container abc: Memory=1000MB, CPU=1.5 cores"),
            std::string::npos);
  ASSERT_TRUE(checked.ok());
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_EQ((*checked)[0].Message, "Container memory usage critical: 900.00 MB (90.0% of limit)");
}

TEST(VMTEETest, NameCommandsAndSetters) {
  StandIns tools;
  const std::string work = tools.dir() + "/tmp";
  auto env = NewVMTEE({.WorkingDir = work, .Env = {{"VM_VAR", "v"}}, .Image = "img", .Memory = 2048, .CPU = 2});
  // Before a start there is no machine name, and both running a command and setting limits are
  // refused.
  EXPECT_EQ(env->Execute("echo", {}).Err.message(), "VM not started");
  EXPECT_EQ(env->SetResourceLimits(ResourceLimits{}).message(), "VM not started");
  ::testing::internal::CaptureStderr();
  // A policy, unlike limits, is accepted before the start. The name in the log line is still
  // empty, hence the blank before the colon.
  ASSERT_FALSE(env->SetSecurityPolicy(SecurityPolicy{.AllowNetworkAccess = true}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "TEE: Updated security policy for VM : NetworkAccess=true, FileSystemWrite=false"),
            std::string::npos);

  ASSERT_FALSE(env->Start());
  AnyMap info = env->GetInfo();
  // The name is "vm-" followed by the last part of the working folder.
  EXPECT_EQ(info["vmID"], "vm-tmp");
  EXPECT_EQ(info["memory"], 2048);
  EXPECT_EQ(info["type"], "vm");
  // Commands run on the host, in the working folder, without isolation.
  ExecResult r = env->Execute("sh", {"-c", "pwd; echo $VM_VAR; echo data > written"});
  // The script prints its folder and the configured variable, so one comparison checks both.
  EXPECT_EQ(r.Stdout, work + "\nv\n");
  EXPECT_TRUE(fs::exists(work + "/written"));
  ::testing::internal::CaptureStderr();
  // Replaces the open policy set before the start; the next command is judged by the new one.
  ASSERT_FALSE(env->SetSecurityPolicy(SecurityPolicy{}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(env->Execute("ping", {}).Err.message(),
            "command validation failed: network command 'ping' is not allowed by VM security policy");

  auto unnamed = NewVMTEE({});
  ASSERT_FALSE(unnamed->Start());
  // With no working folder the last part of the path is ".", and that goes into the name.
  EXPECT_EQ(unnamed->GetInfo()["vmID"], "vm-.");
  ASSERT_FALSE(unnamed->Stop());
  EXPECT_EQ(unnamed->GetInfo()["vmID"], "");
}

TEST(VMTEETest, FiguresFromVirshThenVBoxManageThenTheHost) {
  StandIns tools{"virsh", "VBoxManage"};
  auto env = NewVMTEE({.WorkingDir = tools.dir() + "/m1"});
  ASSERT_FALSE(env->Start());
  ResourceUsage u;

  // virsh reports memory in KiB, so 2097152 becomes 2097152 / 1024 = 2048 MB.
  tools.answer("virsh", "dommemstat", "actual 2097152\nswap_in 0\nrss 1000\n");
  tools.answer("virsh", "cpu-stats", "Total:\n\tcpu_time: 12.5 seconds\n");
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_EQ(u.MemoryMB, 2048);
  EXPECT_EQ(u.CPUPercent, 30);
  EXPECT_EQ(u.DiskUsageMB, 1024);
  EXPECT_EQ(u.NetworkMB, 10);
  EXPECT_EQ(u.Processes, 5);
  // Four separate queries make up one sample, with the memory query first.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"virsh dommemstat vm-m1", "virsh cpu-stats vm-m1",
                                                     "virsh domblklist vm-m1", "virsh domifstat vm-m1"}));

  tools.answer("virsh", "domblklist", "", 1);
  tools.answer("virsh", "domifstat", "", 1);
  // Losing the disk or network query sets that figure to 0 and is no error; memory and CPU are
  // still delivered.
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_EQ(u.DiskUsageMB, 0);
  EXPECT_EQ(u.NetworkMB, 0);

  // No machine of that name for virsh: VBoxManage is asked next.
  tools.clear();
  // The memory query decides whether virsh knows the machine. Once it fails, the other three virsh
  // queries are not made, as the list of calls below shows.
  tools.answer("virsh", "dommemstat", "", 1);
  // Memory is given without quotes and the processor count with them; the machine-readable listing
  // can hold both forms.
  tools.answer("VBoxManage", "showvminfo", "name=\"m1\"\nmemory=4096\ncpus=\"2\"\n");
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_EQ(u.MemoryMB, 4096);
  EXPECT_EQ(u.CPUPercent, 100);
  EXPECT_EQ(u.DiskUsageMB, 2048);
  EXPECT_EQ(u.NetworkMB, 20);
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"virsh dommemstat vm-m1", "VBoxManage showvminfo vm-m1 --machinereadable"}));

  // Neither knows it: host figures with five processes.
  tools.answer("VBoxManage", "showvminfo", "", 1);
  // Two failing tools still give a successful call. The host's memory and disk figures vary, so
  // they are only checked for being above zero, while the process count is fixed.
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_GT(u.MemoryMB, 0);
  EXPECT_EQ(u.Processes, 5);
  EXPECT_GT(u.DiskUsageMB, 0);
}

// Tools that are not installed have to lead to the same host figures as tools that fail, so a
// machine without virsh and VBoxManage can still be sampled.
TEST(VMTEETest, HostFiguresWithoutTools) {
  StandIns tools;
  auto env = NewVMTEE({});
  ASSERT_FALSE(env->Start());
  ResourceUsage u;
  ASSERT_FALSE(env->GetResourceUsage(u));
  EXPECT_EQ(u.Processes, 5);
  EXPECT_GT(u.MemoryMB, 0);
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace orvane::zelvix
