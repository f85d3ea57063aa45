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
// Then the compile and the link apart, each beside the same step of the one-line object
// (alternating, medians of five): the rendered sources compiled with the SDK's compile flags
// to an object, and that object linked as a build links it.
//   plugin_compile_s, one_line_compile_s, plugin_compile_to_one_line_ratio
//   plugin_link_s, one_line_link_s, plugin_link_to_one_line_ratio
//
// ORVANE_AGENT_SDK_DIR and PLUGIN_BUILD_BENCH_TEMPLATES choose another SDK and templates
// folder (to compare two versions on one machine).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_builder.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "support/temp_dir.h"
#include "zelvix/agent_sdk.h"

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

// Runs argv in `dir`; the wall seconds, or -1 when it fails.
double timedRun(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::chrono::duration<double>(Clock::now() - start).count()
                                                        : -1;
}

struct Steps {
  std::vector<std::string> compile, link;
};

// The build's compile and link as two commands: the SDK's flags that name headers, symbol
// visibility and the compiler's pipe go to the compile, the rest (its libraries, the linker
// and its options) to the link; the one translation unit of a build is the file `unit`.
Steps pluginSteps(const std::string& sdk, const std::string& cxx, const std::string& unit, const std::string& dir) {
  Steps s;
  s.compile = {cxx, "-std=c++20", "-fPIC", "-O2", "-c", unit, "-o", dir + "/unit.o", "-pthread"};
  s.link = {cxx, "-shared", "-fPIC", dir + "/unit.o"};
  if (const std::string parts = orvane::fs::join(sdk, orvane::zelvix::kAgentSdkPartsLibrary); orvane::fs::exists(parts)) {
    s.link.push_back(parts);
  }
  s.link.insert(s.link.end(), {"-o", dir + "/unit.so"});
  auto flags = orvane::fs::readFile(orvane::fs::join(sdk, "plugin.flags"));
  for (const auto& line : orvane::text::split(flags.ok() ? *flags : "", "\n")) {
    const std::string arg = orvane::text::replaceAll(orvane::text::trimSpace(line), "{sdk}", sdk);
    if (arg.empty()) continue;
    const bool compiles = arg.starts_with("-I") || arg.starts_with("-fvisibility") || arg == "-pipe";
    (compiles ? s.compile : s.link).push_back(arg);
  }
  return s;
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

  // The compile and the link apart, from the sources a build renders.
  const std::string src = tmp.file("sources");
  if (fs::makeDirs(src) || (*builder)->processTemplateFiles((*builder)->createTemplateData(config), src)) {
    std::fprintf(stderr, "plugin_build_bench: the templates did not render\n");
    return 1;
  }
  std::string unit = "#include \"zelvix/plugin_settings.h\"\n";
  const auto names = fs::listDir(src);
  for (const auto& name : names.ok() ? *names : std::vector<std::string>{}) {
    if (name.ends_with(".cpp")) unit += "#include \"" + name + "\"\n";
  }
  (void)fs::writeFile(src + "/unit.cc", unit);
  const char* cxxSetting = std::getenv("ORVANE_CXX");
  const std::string cxx = cxxSetting && *cxxSetting ? cxxSetting : "c++";
  const Steps plugin = pluginSteps(std::getenv("ORVANE_AGENT_SDK_DIR"), cxx, "unit.cc", src);
  const std::string one = tmp.file("one.cpp");
  const Steps line{{cxx, "-std=c++20", "-fPIC", "-O2", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-c", one,
                    "-o", tmp.file("one.o"), "-pthread"},
                   {cxx, "-shared", "-fPIC", tmp.file("one.o"), "-o", tmp.file("one.so"), "-pthread"}};
  std::vector<double> compile, lineCompile, link, lineLink;
  for (int i = 0; i < 5; ++i) {
    for (auto [argv, out] : {std::pair{&plugin.compile, &compile}, std::pair{&line.compile, &lineCompile},
                             std::pair{&plugin.link, &link}, std::pair{&line.link, &lineLink}}) {
      const double t = timedRun(*argv, src);
      if (t < 0) {
        std::fprintf(stderr, "plugin_build_bench: %s failed\n", text::join(*argv, " ").c_str());
        return 1;
      }
      out->push_back(t);
    }
  }
  std::printf("plugin_compile_s: %.3f\n", median(compile));
  std::printf("one_line_compile_s: %.3f\n", median(lineCompile));
  std::printf("plugin_compile_to_one_line_ratio: %.1f\n", median(compile) / median(lineCompile));
  std::printf("plugin_link_s: %.3f\n", median(link));
  std::printf("one_line_link_s: %.3f\n", median(lineLink));
  std::printf("plugin_link_to_one_line_ratio: %.1f\n", median(link) / median(lineLink));
  return 0;
}
