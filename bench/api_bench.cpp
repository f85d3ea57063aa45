// The API port's hot paths, measured on the built program and, in the same run, on nginx
// serving the same bytes from a file (the anchor; left out when nginx is not installed):
//
//   signed_in_p50_ms / signed_in_p99_ms / signed_in_cpu_us   GET /api/v1/auth/tokens with a
//       bearer token, paced below the rate limit, on 1 and on 8 keep-alive connections; CPU is
//       the server's own (all its threads) per request
//   agent_list_100_p50_ms   GET /api/v1/agents?owner_id=1 with 100 records of owner 1
//   flood_rps               GET /api/v1/health from one address on 64 connections as fast as
//       they go (nearly all answers are the rate limiter's 429s); beside it the processor time
//       per reply of the server and of the load generator, and how many cores the generator
//       kept busy (near its thread count: the generator, not the server, sets the rate)
//
// Each figure is printed beside its anchor and as a ratio (program / anchor, or anchor /
// program for rates), e.g. "signed_in_p50_ms_1conn: 0.250 (nginx 0.170, ratio 1.47)".
//
// Arguments: [seconds per paced run (4); 0 leaves them out] [flood seconds (3)].
// API_BENCH_PROGRAM names another build of the program to measure (to compare two versions on
// one machine).

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_load.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "support/loopback_server.h"
#include "support/loopback_socket.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// The CPU time of every live thread of a process, in nanoseconds.
uint64_t processCpuNs(pid_t pid) {
  uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  ::closedir(d);
  return total;
}

// The CPU time of this process, ended threads included, in nanoseconds.
uint64_t ownCpuNs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000 + static_cast<uint64_t>(t.tv_usec) * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// One request on a blocking connection; the whole reply (head and body), or empty on failure.
std::string roundTrip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string in;
  char buf[65536];
  for (;;) {
    int status = 0;
    size_t len = bench::detail::completeReply(in, status);
    if (len == std::string::npos) return "";
    if (len > 0) return in.substr(0, len);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string bodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

struct Paced {
  double p50Ms = 0, p99Ms = 0, cpuUsPerRequest = 0;
  size_t requests = 0, failures = 0;
};

// `connections` keep-alive connections, each sending `request` at its share of `rate` per
// second for `seconds`, one at a time; latencies from send to the reply's last byte.
Paced paced(int port, pid_t server, const std::string& request, int connections, double rate, int seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::atomic<size_t> failures{0};
  const auto interval = std::chrono::duration<double>(static_cast<double>(connections) / rate);
  const uint64_t cpu0 = processCpuNs(server);
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = testing::connectLoopback(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      // Connections start spread over one interval.
      auto next = start + std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(c) / connections));
      while (next < end) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        std::string reply = roundTrip(fd, request);
        const auto t1 = Clock::now();
        if (reply.empty() || reply.compare(9, 3, "200") != 0) ++failures;
        else lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        next += std::chrono::duration_cast<Clock::duration>(interval);
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t cpu1 = processCpuNs(server);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Paced p;
  p.requests = all.size();
  p.failures = failures;
  if (!all.empty()) {
    p.p50Ms = all[all.size() / 2];
    p.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    p.cpuUsPerRequest = static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(all.size());
  }
  return p;
}

bool waitHealthy(int port) {
  for (int i = 0; i < 300; ++i) {
    int fd = testing::connectLoopback(port);
    if (fd >= 0) {
      std::string r = roundTrip(fd, get("/api/v1/health"));
      ::close(fd);
      if (r.compare(0, 12, "HTTP/1.1 200") == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void figure(const char* name, double value, std::optional<double> anchor, bool higherIsBetter = false) {
  if (anchor && *anchor > 0 && value > 0) {
    const double ratio = higherIsBetter ? *anchor / value : value / *anchor;
    std::printf("%s: %.3f (nginx %.3f, ratio %.2f)\n", name, value, *anchor, ratio);
  } else {
    std::printf("%s: %.3f\n", name, value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int floodSeconds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::signal(SIGPIPE, SIG_IGN);

  auto root = fs::makeTempDir("api_bench");
  if (!root.ok()) {
    std::fprintf(stderr, "%s\n", root.error().message().c_str());
    return 1;
  }
  const std::string home = *root + "/home", work = *root + "/work", www = *root + "/www";
  for (const auto& d : {home, work, www}) (void)stdfs::create_directories(d);
  const int port = testing::freePort(), guiPort = testing::freePort();
  (void)fs::writeFile(work + "/ports.config",
                      "API_PORT=" + std::to_string(port) + "\nGUI_PORT=" + std::to_string(guiPort) + "\n");
  const std::string password = "bench-admin-password";

  // The program as `make run` starts it, on ports of its own; the model services and the MCP
  // catalogue on a closed loopback port, so nothing leaves the machine.
  ProcessOptions opts;
  const char* other = std::getenv("API_BENCH_PROGRAM");
  opts.argv = {other && *other ? other : ORVANE_BINARY, "-production"};
  opts.dir = work;
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "ELECTRON_MODE=true",
                                      "DEFAULT_ADMIN_PASSWORD=" + password,
                                      "JWT_SECRET=bench-signing-secret-0123456789abcdef",
                                      "CEREBRAS_API_KEY=csk-bench-cerebras-key-0123456789",
                                      "GEMINI_API_KEY=gem-bench-gemini-key-0123456789",
                                      "DEEPSEEK_API_KEY=sk-bench-deepseek-key-0123456789",
                                      "CEREBRAS_BASE_URL=http://127.0.0.1:9/v1/chat/completions",
                                      "DEEPSEEK_BASE_URL=http://127.0.0.1:9/chat/completions",
                                      "GEMINI_API_ENDPOINT=http://127.0.0.1:9/v1beta/",
                                      "ORVANE_MCP_README_URL=http://127.0.0.1:9/README.md"};
  // Its log lines would mix with the figures: both of its streams go to a file.
  const int logFd = ::open((*root + "/program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ChildProcess::Streams streams;
  streams.outFd = logFd;
  streams.errFd = logFd;
  auto started = ChildProcess::start(opts, streams);
  if (logFd >= 0) ::close(logFd);
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the program: %s\n", started.error().message().c_str());
    return 1;
  }
  ChildProcess& program = **started;
  if (!waitHealthy(port)) {
    std::fprintf(stderr, "the program did not answer on port %d\n", port);
    return 1;
  }
  const pid_t server = program.pid();

  int fd = testing::connectLoopback(port);
  const std::string login = "{\"username\":\"admin\",\"password\":\"" + password + "\"}";
  std::string reply = roundTrip(fd, "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " +
                                       std::to_string(login.size()) + "\r\n\r\n" + login);
  std::string body = bodyOf(reply);
  size_t at = body.find("\"token\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "sign-in failed: %s\n", reply.c_str());
    return 1;
  }
  const std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string csrf = [&] {
    std::string b = bodyOf(roundTrip(fd, get("/api/v1/auth/csrf-token")));
    size_t p = b.find("\"csrf_token\":\"");
    return p == std::string::npos ? std::string() : b.substr(p + 14, b.find('"', p + 14) - p - 14);
  }();
  // One API token, so that the list has a member.
  const std::string tokenBody = R"({"description":"bench"})";
  (void)roundTrip(fd, "POST /api/v1/auth/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "X-CSRF-Token: " + csrf +
                         "\r\nContent-Length: " + std::to_string(tokenBody.size()) + "\r\n\r\n" + tokenBody);
  // 100 agent records of owner 1.
  for (int i = 0; i < 100; ++i) {
    const std::string agent = "{\"name\":\"Bench agent " + std::to_string(i) +
                              "\",\"type\":\"standard\",\"config\":\"{\\\"collection\\\":\\\"Bench\\\","
                              "\\\"capabilities\\\":[\\\"web\\\",\\\"files\\\"]}\"}";
    std::string r = roundTrip(fd, "POST /api/v1/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + "X-CSRF-Token: " +
                                     csrf + "\r\nContent-Length: " + std::to_string(agent.size()) + "\r\n\r\n" + agent);
    if (r.compare(9, 1, "2") != 0) {
      std::fprintf(stderr, "creating an agent record failed: %s\n", r.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(12));  // below the rate limit
  }
  const std::string tokensReq = get("/api/v1/auth/tokens", bearer);
  const std::string listReq = get("/api/v1/agents?owner_id=1");
  (void)fs::writeFile(www + "/tokens.json", bodyOf(roundTrip(fd, tokensReq)));
  (void)fs::writeFile(www + "/agents.json", bodyOf(roundTrip(fd, listReq)));
  (void)fs::writeFile(www + "/health.json", bodyOf(roundTrip(fd, get("/api/v1/health"))));
  ::close(fd);

  // The anchor: nginx, one process, serving those bytes on a port of its own.
  std::unique_ptr<ChildProcess> nginx;
  int nginxPort = 0;
  pid_t nginxPid = 0;
  if (lookPath("nginx").ok()) {
    nginxPort = testing::freePort();
    const std::string conf = "daemon off; master_process off; worker_processes 1; error_log " + *root +
                             "/nginx.err; pid " + *root + "/nginx.pid;\nevents { worker_connections 1024; }\n"
                             "http { access_log off; keepalive_requests 1000000; default_type application/json;\n"
                             "  client_body_temp_path " + *root + "/nb; proxy_temp_path " + *root + "/np;\n"
                             "  fastcgi_temp_path " + *root + "/nf; uwsgi_temp_path " + *root + "/nu; scgi_temp_path " +
                             *root + "/ns;\n  server { listen 127.0.0.1:" + std::to_string(nginxPort) + "; root " + www +
                             "; location / { try_files $uri /tokens.json; } } }\n";
    (void)fs::writeFile(*root + "/nginx.conf", conf);
    ProcessOptions n;
    n.argv = {"nginx", "-c", *root + "/nginx.conf", "-p", *root};
    auto startedNginx = ChildProcess::start(n, {});
    if (!startedNginx.ok()) {
      std::fprintf(stderr, "nginx did not start: %s\n", startedNginx.error().message().c_str());
    } else {
      nginx = std::move(*startedNginx);
      nginxPid = nginx->pid();
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        int f = testing::connectLoopback(nginxPort);
        if (f >= 0) {
          up = true;
          ::close(f);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (!up) nginx.reset();
    }
  } else {
    std::fprintf(stderr, "nginx not found: figures without their anchor\n");
  }
  auto anchor = [&](const std::string& path, int conns, double rate) -> std::optional<Paced> {
    if (!nginx) return std::nullopt;
    return paced(nginxPort, nginxPid, get(path), conns, rate, seconds);
  };

  // Paced well below the limiter's 100 a second for one address.
  const double rate = 60;
  for (int conns : {1, 8}) {
    if (seconds <= 0) break;
    Paced p = paced(port, server, tokensReq, conns, rate, seconds);
    auto a = anchor("/tokens.json", conns, rate);
    const std::string suffix = "_" + std::to_string(conns) + "conn";
    figure(("signed_in_p50_ms" + suffix).c_str(), p.p50Ms, a ? std::optional(a->p50Ms) : std::nullopt);
    figure(("signed_in_p99_ms" + suffix).c_str(), p.p99Ms, a ? std::optional(a->p99Ms) : std::nullopt);
    figure(("signed_in_cpu_us" + suffix).c_str(), p.cpuUsPerRequest, a ? std::optional(a->cpuUsPerRequest) : std::nullopt);
    if (p.failures) std::printf("signed_in_failures%s: %zu of %zu\n", suffix.c_str(), p.failures, p.requests + p.failures);
  }
  if (seconds > 0) {
    Paced p = paced(port, server, listReq, 1, rate, seconds);
    auto a = anchor("/agents.json", 1, rate);
    figure("agent_list_100_p50_ms", p.p50Ms, a ? std::optional(a->p50Ms) : std::nullopt);
    figure("agent_list_100_cpu_us", p.cpuUsPerRequest, a ? std::optional(a->cpuUsPerRequest) : std::nullopt);
    if (p.failures) std::printf("agent_list_failures: %zu\n", p.failures);
  }
  {
    bench::HttpLoadOptions load;
    load.port = port;
    load.request = get("/api/v1/health");
    load.connections = 64;
    load.duration = std::chrono::seconds(floodSeconds);
    // The processor time of both sides per reply: when the client's (the load generator's
    // threads) approaches its thread count times the run's length, the client limits the rate.
    struct Flood {
      bench::HttpLoadResult result;
      double serverUs = 0, clientUs = 0, clientCores = 0;
    };
    auto flood = [&](pid_t target) {
      Flood f;
      const uint64_t server0 = processCpuNs(target), client0 = ownCpuNs();
      f.result = bench::runHttpLoad(load);
      const double replies = std::max<double>(1, static_cast<double>(f.result.replies));
      f.serverUs = static_cast<double>(processCpuNs(target) - server0) / 1000.0 / replies;
      const double clientNs = static_cast<double>(ownCpuNs() - client0);
      f.clientUs = clientNs / 1000.0 / replies;
      f.clientCores = f.result.seconds > 0 ? clientNs / 1e9 / f.result.seconds : 0;
      return f;
    };
    const Flood ours = flood(server);
    std::optional<Flood> theirs;
    if (nginx) {
      load.port = nginxPort;
      load.request = get("/health.json");
      theirs = flood(nginxPid);
    }
    for (const auto& [status, n] : ours.result.statuses) {
      std::printf("flood status %d: %.1f%%\n", status,
                  ours.result.replies ? 100.0 * static_cast<double>(n) / static_cast<double>(ours.result.replies) : 0.0);
    }
    figure("flood_rps", ours.result.perSecond(), theirs ? std::optional(theirs->result.perSecond()) : std::nullopt, true);
    figure("flood_server_cpu_us", ours.serverUs, theirs ? std::optional(theirs->serverUs) : std::nullopt);
    figure("flood_client_cpu_us", ours.clientUs, theirs ? std::optional(theirs->clientUs) : std::nullopt);
    std::printf("flood_client_cores: %.2f of %d threads (nginx run %.2f)\n", ours.clientCores, load.threads,
                theirs ? theirs->clientCores : 0.0);
  }
  std::fflush(stdout);

  if (nginx) nginx->signal(SIGTERM);
  program.signal(SIGTERM);
  (void)program.wait();
  if (nginx) (void)nginx->wait();
  (void)fs::removeAll(*root);
  return 0;
}
