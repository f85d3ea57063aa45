// One shared-object build of the shipped default template, from the data map to the plug-in
// in place (a fresh temporary folder, rendering, the compiler run, the checks and the
// metadata file), against the SDK of the build tree. The compiler runs as builds run it,
// never through a compiler cache. Prints the wall time of each of three builds and the
// median:
//   plugin_build_s: X
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/agent_builder.h"
#include "platform/os/fs.h"
#include "support/temp_dir.h"

int main() {
  using namespace orvane;
  using Clock = std::chrono::steady_clock;
  ::setenv("ORVANE_AGENT_SDK_DIR", AGENT_SDK_DIR, 0);
  ::setenv("CCACHE_DISABLE", "1", 1);
  testing::TempDir tmp;
  auto builder = agent::NewAgentBuilder(tmp.file("registry"), AGENT_TEMPLATES_DIR, tmp.file("plugins"));
  if (!builder.ok()) {
    std::fprintf(stderr, "plugin_build_bench: %s\n", builder.error().message().c_str());
    return 1;
  }
  agent::AgentConfig config;
  config.AgentID = "bench";
  config.Name = "Bench_Agent";
  config.AgentType = "assistant";
  config.Instruction = "You answer briefly.";
  std::vector<double> seconds;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto built = (*builder)->buildPluginFromTemplates(config);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!built.ok()) {
      std::fprintf(stderr, "plugin_build_bench: %s\n", built.error().message().c_str());
      return 1;
    }
    std::printf("build %d: %.2f s\n", i + 1, s);
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("plugin_build_s: %.2f\n", seconds[1]);
  return 0;
}
