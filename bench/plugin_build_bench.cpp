// One shared-object build of the shipped default template, from the data map to the plug-in
// in place (a fresh temporary folder, rendering, the compiler run, the checks and the
// metadata file), against the SDK of the build tree. The compiler runs as builds run it,
// never through a compiler cache. The anchor, in the same run and alternating with the
// builds: the same compiler making a shared object of one line with the plug-in flags. Prints
// the wall time of each of five builds, then the medians (wall and the compiler's processor
// time) and the ratio to the anchor:
//   plugin_build_s: X
//   plugin_build_cpu_s: C
//   one_line_so_s: Y
//   plugin_build_to_one_line_ratio: X/Y
//
// ORVANE_AGENT_SDK_DIR and PLUGIN_BUILD_BENCH_TEMPLATES choose another SDK and templates
// folder (to compare two versions on one machine).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_builder.h"
#include "platform/os/fs.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double childrenCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// c++ -std=c++20 -shared -fPIC -O2 one.cpp -o one.so, with the plug-in flags; the seconds.
double oneLineBuild(const std::string& dir) {
  const std::string src = dir + "/one.cpp", out = dir + "/one.so";
  (void)orvane::fs::writeFile(src, "int one = 1;\n");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* cxx = std::getenv("ORVANE_CXX");
    const char* c = cxx && *cxx ? cxx : "c++";
    ::execlp(c, c, "-std=c++20", "-shared", "-fPIC", "-O2", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
             src.c_str(), "-o", out.c_str(), "-pthread", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status == 0 ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

}  // namespace

int main() {
  using namespace orvane;
  ::setenv("ORVANE_AGENT_SDK_DIR", AGENT_SDK_DIR, 0);
  ::setenv("CCACHE_DISABLE", "1", 1);
  const char* templates = std::getenv("PLUGIN_BUILD_BENCH_TEMPLATES");
  testing::TempDir tmp;
  auto builder = agent::NewAgentBuilder(tmp.file("registry"), templates && *templates ? templates : AGENT_TEMPLATES_DIR,
                                        tmp.file("plugins"));
  if (!builder.ok()) {
    std::fprintf(stderr, "plugin_build_bench: %s\n", builder.error().message().c_str());
    return 1;
  }
  agent::AgentConfig config;
  config.AgentID = "bench";
  config.Name = "Bench_Agent";
  config.AgentType = "assistant";
  config.Instruction = "You answer briefly.";
  std::vector<double> seconds, cpu, anchor;
  for (int i = 0; i < 5; ++i) {
    const double line = oneLineBuild(tmp.path());
    if (line < 0) {
      std::fprintf(stderr, "plugin_build_bench: the one-line build failed\n");
      return 1;
    }
    anchor.push_back(line);
    const double cpuBefore = childrenCpuSeconds();
    const auto start = Clock::now();
    auto built = (*builder)->buildPluginFromTemplates(config);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!built.ok()) {
      std::fprintf(stderr, "plugin_build_bench: %s\n", built.error().message().c_str());
      return 1;
    }
    cpu.push_back(childrenCpuSeconds() - cpuBefore);
    std::printf("build %d: %.2f s\n", i + 1, s);
    seconds.push_back(s);
  }
  std::printf("plugin_build_s: %.2f\n", median(seconds));
  std::printf("plugin_build_cpu_s: %.2f\n", median(cpu));
  std::printf("one_line_so_s: %.3f\n", median(anchor));
  std::printf("plugin_build_to_one_line_ratio: %.1f\n", median(seconds) / median(anchor));
  return 0;
}
