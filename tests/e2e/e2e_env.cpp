#include "e2e_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "support/http_probe.h"
#include "support/loopback_server.h"

namespace orvane::e2e {

namespace stdfs = std::filesystem;

void setEnv(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value) {
  for (auto it = env.begin(); it != env.end();) {
    if (it->compare(0, name.size() + 1, name + "=") == 0) {
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  if (value) env.push_back(name + "=" + *value);
}

void writeFile(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

E2ELayout::E2ELayout() {
  for (const auto& dir : {bin(), work(), home(), fakeBin()}) stdfs::create_directories(dir);
  stdfs::copy_file(ORVANE_BINARY, program());
  stdfs::permissions(program(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  writeFile(fakeBin() + "/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + browserLog() + "'\n");
  stdfs::permissions(fakeBin() + "/xdg-open", stdfs::perms::owner_all);
  // An API port of its own: a program that cannot bind its API port ends, so programs side
  // by side must not all take the default one. Tests of the ports file write their own.
  writeFile(work() + "/ports.config", "API_PORT=" + std::to_string(testing::freePort()) + "\n");
}

std::vector<std::string> E2ELayout::env() const {
  // Model services point at a loopback port nothing listens on.
  static const int unused = testing::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(unused);
  std::vector<std::string> env = {
      "HOME=" + home(),
      "XDG_CONFIG_HOME=" + config(),
      "XDG_CACHE_HOME=" + cache(),
      "PATH=/usr/bin:/bin",
      "ELECTRON_MODE=true",
      "CEREBRAS_API_KEY=test-cerebras-key-0123456789abcdef",
      "GEMINI_API_KEY=test-gemini-key-0123456789abcdef",
      "DEEPSEEK_API_KEY=test-deepseek-key-0123456789abcdef",
      "CEREBRAS_BASE_URL=" + base + "/v1/chat/completions",
      "DEEPSEEK_BASE_URL=" + base + "/chat/completions",
      "GEMINI_API_ENDPOINT=" + base + "/v1beta/",
      // The MCP catalogue's source: refused at once, so the API port opens without waiting.
      "ORVANE_MCP_README_URL=" + base + "/mcp/README.md",
      // The tests stand in for a local proxy: the client addresses they forward count, so
      // that many requests of one test stay below the per-client rate limit.
      "ORVANE_TRUSTED_PROXIES=127.0.0.1",
  };
  // A sanitizer build of the program reports where the test run asks it to.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void E2ELayout::useFakeBrowser(std::vector<std::string>& env) const {
  setEnv(env, "PATH", fakeBin() + ":/usr/bin:/bin");
  setEnv(env, "ELECTRON_MODE", std::nullopt);
}

void E2ELayout::useFakeDevServer(std::vector<std::string>& env) const {
  stdfs::create_directories(work() + "/gui/node_modules");
  writeFile(fakeBin() + "/npm", "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  stdfs::permissions(fakeBin() + "/npm", stdfs::perms::owner_all);
  setEnv(env, "PATH", fakeBin() + ":/usr/bin:/bin");
}

std::unique_ptr<testing::Program> E2ELayout::start(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env, const std::string& dir) const {
  testing::Program::Options opts;
  opts.path = program();
  opts.args = args;
  opts.dir = dir.empty() ? work() : dir;
  opts.env = env;
  return testing::Program::start(opts);
}

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool mapsLibrary(pid_t pid, const std::string& soname) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name == soname || name.rfind(soname + ".", 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> waitListening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    testing::HttpProbe probe(port, std::chrono::seconds(2));
    if (probe.connected()) {
      auto reply = testing::HttpProbe::get(port, "/");
      if (reply.status != 0) return reply.body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::vector<std::string> modelEnv(std::vector<std::string> env, const testing::ModelPeers& peers) {
  setEnv(env, "CEREBRAS_BASE_URL", peers.cerebrasAddress());
  setEnv(env, "DEEPSEEK_BASE_URL", peers.deepseekAddress());
  setEnv(env, "GEMINI_API_ENDPOINT", peers.geminiBase());
  setEnv(env, "CEREBRAS_API_KEY", testing::kFakeCerebrasKey);
  setEnv(env, "GEMINI_API_KEY", testing::kFakeGeminiKey);
  setEnv(env, "DEEPSEEK_API_KEY", testing::kFakeDeepseekKey);
  return env;
}

}  // namespace orvane::e2e
