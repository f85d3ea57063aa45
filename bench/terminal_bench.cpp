// The terminal WebSocket of the built program, as a GUI uses it: the output rate of a shell
// printing about 20 MB (every byte counted at the client) and the time from a keystroke to
// its echo (median of 200 single characters). The anchor is a bare reader of the same
// command: this program starts "/bin/bash" on a pseudo-terminal of its own (forkpty, same
// size and TERM), types the command and reads the terminal until the end mark. The two runs
// alternate, five of each, and every run must receive every byte of the output.
//   ws_output_mbps: X          (median)
//   bare_pty_output_mbps: B    (median)
//   ws_to_bare_pty_ratio: X/B
//   pty_output_mbps: Z         (the shell's own writing time, by its clock, in the WebSocket runs)
//   ws_echo_median_ms: Y
//
// The program runs in a temporary home with a test plug-in whose terminals are the agent
// SDK's, activated for one session; its language-model addresses lead nowhere.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/os/fs.h"
#include "platform/text/json.h"
#include "support/loopback_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/ws_probe.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "bench-terminal-admin-password";

int fail(const std::string& why) {
  std::fprintf(stderr, "terminal_bench: %s\n", why.c_str());
  return 1;
}

const std::string kMark = "END-OF-RUN";
constexpr int kRows = 50, kCols = 200;
constexpr int kRounds = 5;
// The base64 text of 15,000,000 bytes: 20,000,000 characters in lines of 76, each line
// ending in CR LF on the terminal.
constexpr size_t kPayloadBytes = 20000000 + 2 * ((20000000 + 75) / 76);

// The shell command of one run: the shell stamps the start and the end of its own writing.
std::string outputCommand(const std::string& started, const std::string& ended) {
  return "date +%s%N > '" + started + "'; head -c 15000000 /dev/urandom | base64; date +%s%N > '" + ended +
         "'; echo END-OF\"\"-RUN\n";
}

// Watches a byte stream for the end mark, across message boundaries.
struct MarkWatch {
  std::string tail;  // the last bytes seen, shorter than the mark
  bool seen(std::string_view data) {
    const std::string edge = tail + std::string(data.substr(0, kMark.size() - 1));
    const bool found = edge.find(kMark) != std::string::npos || data.find(kMark) != std::string::npos;
    const std::string joined = tail + std::string(data.substr(data.size() >= kMark.size() ? data.size() - kMark.size() + 1 : 0));
    tail = joined.substr(joined.size() >= kMark.size() ? joined.size() - kMark.size() + 1 : 0);
    return found;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The anchor: "/bin/bash" on a pseudo-terminal of this program's own, read through a
// 4096-byte buffer with blocking reads until the end mark; the bytes and the seconds from
// typing the command. Zero bytes when the shell could not start.
std::pair<size_t, double> bareRun(const std::string& command, const std::vector<std::string>& env) {
  struct winsize ws {};
  ws.ws_row = kRows;
  ws.ws_col = kCols;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {0, 0};
  if (pid == 0) {
    ::clearenv();
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::putenv(const_cast<char*>("TERM=xterm-256color"));
    ::execl("/bin/bash", "/bin/bash", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The prompt first, so that both runs time the command alone.
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) break;
    if (::read(master, buf, sizeof buf) <= 0) break;
  }
  size_t bytes = 0;
  MarkWatch watch;
  const auto began = Clock::now();
  (void)!::write(master, command.data(), command.size());
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<size_t>(n);
    if (watch.seen(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::kill(pid, SIGKILL);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return {bytes, seconds};
}

}  // namespace

int main() {
  testing::TempDir tmp;
  const std::string home = tmp.file("home"), work = tmp.file("work");
  const int apiPort = testing::freePort(), unused = testing::freePort();
  (void)fs::makeDirs(work);
  (void)fs::makeDirs(home + "/.config/Orvane/plugins");
  (void)fs::writeFile(work + "/ports.config", "API_PORT=" + std::to_string(apiPort) +
                                                  "\nGUI_PORT=" + std::to_string(testing::freePort()) + "\n");
  auto plugin = fs::readFile(std::string(ZELVIX_FIXTURES) + "/plugin_terminals.so");
  if (!plugin.ok()) return fail(plugin.error().message());
  (void)fs::writeFile(home + "/.config/Orvane/plugins/agent_term_1.0.so", *plugin, 0755);

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(unused);
  testing::Program::Options opts;
  opts.path = ORVANE_BINARY;
  opts.args = {"-production"};
  opts.dir = work;
  opts.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
              "PATH=/usr/bin:/bin", "ELECTRON_MODE=true", "DEFAULT_ADMIN_PASSWORD=" + kPassword,
              "JWT_SECRET=bench-terminal-signing-secret-0123456789", "CEREBRAS_API_KEY=bench-cerebras-key-0123456789abcdef",
              "GEMINI_API_KEY=bench-gemini-key-0123456789abcdef",
              "DEEPSEEK_API_KEY=bench-deepseek-key-0123456789abcdef",
              "CEREBRAS_BASE_URL=" + nowhere + "/v1/chat/completions", "DEEPSEEK_BASE_URL=" + nowhere,
              "GEMINI_API_ENDPOINT=" + nowhere + "/"};
  std::string error;
  auto prog = testing::Program::start(opts, &error);
  if (!prog) return fail(error);
  if (!prog->waitForLine("Starting Simple API server on", 30s)) return fail("no start:\n" + prog->text());

  const std::string base = "http://127.0.0.1:" + std::to_string(apiPort);
  auto post = [&](const std::string& path, const json::Json& body, const std::string& token) {
    http::Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http::send(Context::background(),
                      {.method = "POST", .url = base + path, .headers = headers, .body = json::write(body), .timeout = 15s});
  };
  std::optional<Result<http::Response>> login;
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    login = post("/api/v1/auth/login", {{"username", "admin"}, {"password", kPassword}}, "");
    if (login->ok()) break;
  }
  if (!login || !login->ok() || (*login)->status != 200) return fail("no sign-in");
  const std::string token = json::parse((*login)->body).valueOr(json::Json()).value("token", "");
  auto activated = post("/api/v1/zid/agents/activate", {{"agentId", "term"}, {"version", "1.0"}, {"sessionId", "b"}}, token);
  if (!activated.ok() || activated->status != 200) return fail("no activation");
  auto created = post("/api/v1/terminal/create", {{"sessionId", "b"}, {"rows", 50}, {"cols", 200}}, token);
  if (!created.ok() || created->status != 200) return fail("no terminal");
  const std::string id = json::parse(created->body).valueOr(json::Json()).value("terminalId", "");

  testing::WebSocketProbe ws(apiPort, "/api/v1/terminal/ws?sessionId=b&terminalId=" + id + "&token=" + token,
                             {"Origin: http://localhost:8080"});
  if (ws.status() != 101) return fail("no WebSocket: " + std::to_string(ws.status()));
  auto drain = [&] {
    while (ws.receive(300ms)) {
    }
  };
  drain();

  // Output rate: every byte the client receives until the end mark, against the bare reader,
  // alternating. The shell also stamps the start and the end of its own writing: the rate at
  // which its terminal took the output bounds the rate the WebSocket can deliver.
  const std::string started = tmp.file("shell-started"), ended = tmp.file("shell-ended");
  auto stamp = [](const std::string& path) { return std::strtoll(fs::readFile(path).valueOr("0").c_str(), nullptr, 10); };
  const std::vector<std::string> shellEnv = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<double> wsRates, bareRates, shellRates;
  size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    ws.sendText(outputCommand(started, ended));
    bytes = 0;
    MarkWatch watch;
    const auto began = Clock::now();
    for (auto until = began + 120s; Clock::now() < until;) {
      auto msg = ws.receive(5s);
      if (!msg) return fail("output stopped after " + std::to_string(bytes) + " bytes");
      bytes += msg->size();
      if (watch.seen(*msg)) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    drain();
    if (bytes < kPayloadBytes) return fail("the WebSocket lost output: " + std::to_string(bytes) + " bytes");
    wsRates.push_back(static_cast<double>(bytes) / 1e6 / seconds);
    const double shellSeconds = static_cast<double>(stamp(ended) - stamp(started)) / 1e9;
    if (shellSeconds > 0) shellRates.push_back(static_cast<double>(bytes) / 1e6 / shellSeconds);

    auto [bareBytes, bareSeconds] = bareRun(outputCommand(started, ended), shellEnv);
    if (bareBytes < kPayloadBytes) return fail("the bare reader lost output: " + std::to_string(bareBytes) + " bytes");
    bareRates.push_back(static_cast<double>(bareBytes) / 1e6 / bareSeconds);
  }

  // Keystroke to echo, one character at a time at the prompt, each after a pause of its own
  // (as a typist's keys fall at any moment of the pump's 100 ms round).
  std::vector<double> echoes;
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    const char c = static_cast<char>('a' + i % 26);
    const auto sent = Clock::now();
    ws.sendText(std::string(1, c));
    for (auto until = sent + 5s; Clock::now() < until;) {
      auto msg = ws.receive(5s);
      if (msg && msg->find(c) != std::string::npos) break;
    }
    echoes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  ws.sendText("\x15");  // clear the line
  std::sort(echoes.begin(), echoes.end());

  std::printf("ws_output_bytes: %zu\n", bytes);
  std::printf("ws_output_mbps: %.1f\n", median(wsRates));
  std::printf("bare_pty_output_mbps: %.1f\n", median(bareRates));
  std::printf("ws_to_bare_pty_ratio: %.2f\n", median(wsRates) / median(bareRates));
  if (!shellRates.empty()) std::printf("pty_output_mbps: %.1f\n", median(shellRates));
  std::printf("ws_echo_median_ms: %.1f\n", echoes[echoes.size() / 2]);
  ws.close();
  prog->signal(SIGTERM);
  prog->waitExit(10s);
  return 0;
}
