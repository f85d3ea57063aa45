// The API port's hot paths, measured on the built program and, in the same run, on nginx
// serving the same bytes from files (the anchor; left out when nginx is not installed), nginx
// with as many worker processes as the program has I/O threads (one per core, at most 8):
//
//   signed_in_p50_ms / signed_in_p99_ms / signed_in_cpu_us   GET /api/v1/auth/tokens with a
//       bearer token, paced below the rate limit, on 1 and on 8 keep-alive connections; CPU is
//       the server's own (all its threads, all nginx's processes) per request
//   agent_list_<n>_p50_ms   GET /api/v1/agents?owner_id=<n>, the owner holding n records, for
//       n = 10, 100, 1000 and 10000 (14,110 records in the store, of five owners)
//   health_p50_ms / health_p99_ms   GET /api/v1/health paced on one connection (50 a second,
//       500 answers a round), idle and while 4 clients read the 3,000-record list as fast as
//       they go (beside the idle figure); nginx the same way, its file of the same bytes read
//       by the 4 clients (what the machine leaves a server's quick replies under such a load)
//   first_start_ms / later_start_ms   from starting the program on a fresh home (then on the
//       same home again) to its first health reply, beside nginx's start to its first reply;
//       each is asked for every 0.2 ms, and the program is stopped once a sign-in answers; a
//       round's figure is the median of 7 such starts, each in a home of its own
//   flood_rps   GET /api/v1/health from one address on 64 connections as fast as they go
//       (nearly all answers are the rate limiter's 429s); beside it the processor time per
//       reply of the server and of the load generator, and how many cores the generator kept
//       busy (near its thread count: the generator, not the server, sets the rate)
//
// A figure and its anchor are taken in alternating rounds; each is printed as the median of
// its rounds, with the median of the rounds' ratios (program / anchor, or anchor / program
// for rates), e.g. "signed_in_p50_ms_1conn: 0.250 (nginx 0.170, ratio 1.47)"; at the end the
// growth table, one line per figure.
//
// The records are written into the program's store before it starts, and the program's home
// lies in /dev/shm where there is one (nginx's files beside it), so that setting up thousands
// of records costs no disk syncs; the start-up figures use a home on the temporary folder's
// disk.
//
// Arguments: [seconds per paced run (2); 0 leaves them out] [flood seconds (3)] [rounds (3)].
// API_BENCH_PROGRAM names another build of the program to measure (to compare two versions on
// one machine).

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/simple_domain_db.h"
#include "http_load.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "support/loopback_server.h"
#include "support/loopback_socket.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// The CPU time of every live thread of a process and of its children (nginx's workers), in
// nanoseconds.
uint64_t processCpuNs(pid_t pid) {
  uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<pid_t> children;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
    std::ifstream kids(dir + "/" + e->d_name + "/children");
    for (pid_t c; kids >> c;) children.push_back(c);
  }
  ::closedir(d);
  for (pid_t c : children) total += processCpuNs(c);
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

// Whether `path` answers 200 on `port` within about 15 s; asked every 0.2 ms, so that the
// asking adds little to a start of 10 ms, the program's or nginx's.
bool waitServing(int port, const std::string& path) {
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    int fd = testing::connectLoopback(port);
    if (fd >= 0) {
      std::string r = roundTrip(fd, get(path));
      ::close(fd);
      if (r.compare(0, 12, "HTTP/1.1 200") == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A figure and its anchor over the rounds: medians, and the median of the rounds' ratios.
struct Figure {
  explicit Figure(std::string n, bool higher = false) : name(std::move(n)), higherIsBetter(higher) {}
  std::string name;
  std::vector<double> values, anchors;
  bool higherIsBetter = false;
  std::string anchorName = "nginx";

  void add(double value, std::optional<double> anchor) {
    values.push_back(value);
    if (anchor) anchors.push_back(*anchor);
  }
  double value() const { return median(values); }
  double anchor() const { return median(anchors); }
  std::optional<double> ratio() const {
    if (anchors.size() != values.size() || anchors.empty()) return std::nullopt;
    std::vector<double> r;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] > 0 && anchors[i] > 0) r.push_back(higherIsBetter ? anchors[i] / values[i] : values[i] / anchors[i]);
    }
    if (r.empty()) return std::nullopt;
    return median(r);
  }
  void print() const {
    if (auto r = ratio()) {
      std::printf("%s: %.3f (%s %.3f, ratio %.2f)\n", name.c_str(), value(), anchorName.c_str(), anchor(), *r);
    } else {
      std::printf("%s: %.3f\n", name.c_str(), value());
    }
  }
};

// The environment the program runs with: `make run`'s, on ports of its own; the model services
// and the MCP catalogue on a closed loopback port, so nothing leaves the machine.
std::vector<std::string> programEnv(const std::string& home, const std::string& password) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + home,
          "ELECTRON_MODE=true",
          "DEFAULT_ADMIN_PASSWORD=" + password,
          "JWT_SECRET=bench-signing-secret-0123456789abcdef",
          "CEREBRAS_API_KEY=csk-bench-cerebras-key-0123456789",
          "GEMINI_API_KEY=gem-bench-gemini-key-0123456789",
          "DEEPSEEK_API_KEY=sk-bench-deepseek-key-0123456789",
          "CEREBRAS_BASE_URL=http://127.0.0.1:9/v1/chat/completions",
          "DEEPSEEK_BASE_URL=http://127.0.0.1:9/chat/completions",
          "GEMINI_API_ENDPOINT=http://127.0.0.1:9/v1beta/",
          "ORVANE_MCP_README_URL=http://127.0.0.1:9/README.md",
          // The list load below comes through a "proxy" on loopback that names a client of
          // its own for each request, so that the per-client limit is not what it measures.
          "ORVANE_TRUSTED_PROXIES=127.0.0.1"};
}

// The program on `home` with `work` as its working folder (its ports file there); both of its
// streams go to `log`, so that its lines do not mix with the figures.
Result<std::unique_ptr<ChildProcess>> startProgram(const std::string& home, const std::string& work,
                                                   const std::string& log, const std::string& password) {
  ProcessOptions opts;
  const char* other = std::getenv("API_BENCH_PROGRAM");
  opts.argv = {other && *other ? other : ORVANE_BINARY, "-production"};
  opts.dir = work;
  opts.env = programEnv(home, password);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ChildProcess::Streams streams;
  streams.outFd = logFd;
  streams.errFd = logFd;
  auto started = ChildProcess::start(opts, streams);
  if (logFd >= 0) ::close(logFd);
  return started;
}

void writePorts(const std::string& work, int port, int guiPort) {
  (void)stdfs::create_directories(work);
  (void)fs::writeFile(work + "/ports.config",
                      "API_PORT=" + std::to_string(port) + "\nGUI_PORT=" + std::to_string(guiPort) + "\n");
}

// nginx serving `www` on `port` with `workers` worker processes, its files under `prefix`.
Result<std::unique_ptr<ChildProcess>> startNginx(const std::string& prefix, const std::string& www, int port,
                                                 int workers) {
  (void)stdfs::create_directories(prefix);
  const std::string conf = "daemon off; master_process on; worker_processes " + std::to_string(workers) +
                           "; user root root; error_log " + prefix + "/nginx.err; pid " + prefix +
                           "/nginx.pid;\nevents { worker_connections 1024; }\n"
                           "http { access_log off; keepalive_requests 1000000; default_type application/json;\n"
                           "  client_body_temp_path " + prefix + "/nb; proxy_temp_path " + prefix + "/np;\n"
                           "  fastcgi_temp_path " + prefix + "/nf; uwsgi_temp_path " + prefix + "/nu; scgi_temp_path " +
                           prefix + "/ns;\n  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + www +
                           "; location / { try_files $uri /tokens.json; } } }\n";
  std::string c = conf;
  if (::geteuid() != 0) c.replace(c.find(" user root root;"), 16, "");
  (void)fs::writeFile(prefix + "/nginx.conf", c);
  ProcessOptions n;
  n.argv = {"nginx", "-c", prefix + "/nginx.conf", "-p", prefix};
  return ChildProcess::start(n, {});
}

void stop(ChildProcess& p) {
  p.signal(SIGTERM);
  (void)p.wait();
}

// Milliseconds from starting `start` to the first 200 of `path` on `port`; then, once
// `settled` (when given) has answered, it is stopped.
std::optional<double> startUp(const std::function<Result<std::unique_ptr<ChildProcess>>()>& start, int port,
                              const std::string& path, const std::function<bool()>& settled = {}) {
  const auto t0 = Clock::now();
  auto p = start();
  if (!p.ok()) return std::nullopt;
  const bool up = waitServing(port, path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (up && settled && !settled()) std::fprintf(stderr, "the program did not finish its start on port %d\n", port);
  stop(**p);
  if (!up) return std::nullopt;
  return ms;
}

// First and later starts in a round of the start-up figures (see main).
constexpr int kStartsPerRound = 7;

// Agent records of owners 10, 100, 1000, 3000 and 10000, each holding that many, written into
// the store the program will open.
bool writeRecords(const std::string& home) {
  auto db = database::NewSimpleDomainDB(home + "/.config/Orvane/data/domain.db");
  if (!db.ok()) return false;
  auto c = (*db)->GetOrCreateCollection("agents");
  if (!c.ok()) return false;
  database::SimpleAgentRepository repo(*c);
  // The embedding writes a line to standard output for every record.
  std::fflush(stdout);
  const int savedOut = ::dup(1), devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  bool ok = true;
  for (int owner : {10, 100, 1000, 3000, 10000}) {
    for (int i = 0; i < owner && ok; ++i) {
      database::SimpleAgent a;
      a.Name = "Bench agent " + std::to_string(owner) + "-" + std::to_string(i);
      a.Collection = "Bench";
      a.Status = "active";
      a.Capabilities = {"web", "files"};
      a.TokenID = "0";
      a.ContractAddr = "0x000...";
      a.OwnerID = owner;
      ok = !repo.CreateAgent(Context(), a);
    }
  }
  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(devNull);
  ::close(savedOut);
  return ok;
}

// Clients reading `path` one request after another as fast as they go, each request from a
// client address of its own (forwarded by the trusted loopback "proxy").
class ListReaders {
 public:
  ListReaders(int port, const std::string& path, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, path, c] {
        int fd = testing::connectLoopback(port);
        for (unsigned i = 0; fd >= 0 && !stop_.load(); ++i) {
          const std::string from = "10." + std::to_string(c) + "." + std::to_string(i / 250 % 250) + "." +
                                   std::to_string(i % 250 + 1);
          std::string reply = roundTrip(fd, get(path, "X-Forwarded-For: " + from + "\r\n"));
          if (reply.empty()) {
            ::close(fd);
            fd = testing::connectLoopback(port);
          } else {
            ++replies_;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
  }
  ~ListReaders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint64_t replies() const { return replies_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> replies_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  const int floodSeconds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  // The program's I/O threads: one per core, at most 8; nginx gets as many workers.
  const int ioThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

  // The main run in memory where it can be.
  struct stat shm {};
  if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  auto root = fs::makeTempDir("api_bench");
  ::unsetenv("TMPDIR");
  auto diskRoot = fs::makeTempDir("api_bench_start");
  if (!root.ok() || !diskRoot.ok()) {
    std::fprintf(stderr, "%s\n", (root.ok() ? diskRoot : root).error().message().c_str());
    return 1;
  }
  const bool haveNginx = lookPath("nginx").ok();
  if (!haveNginx) std::fprintf(stderr, "nginx not found: figures without their anchor\n");
  // nginx's workers read the files as another user where it is started by root.
  ::chmod(root->c_str(), 0755);
  const std::string home = *root + "/home", work = *root + "/work", www = *root + "/www";
  for (const auto& d : {home, work, www}) (void)stdfs::create_directories(d);
  ::chmod(www.c_str(), 0755);
  const std::string password = "bench-admin-password";

  // ---- start-up: a fresh home, then the same home again; nginx the same way ----
  Figure firstStart{"first_start_ms"}, laterStart{"later_start_ms"};
  {
    const int port = testing::freePort(), guiPort = testing::freePort(), nginxPort = testing::freePort();
    (void)fs::writeFile(www + "/health.json", "{\"status\":\"ok\"}\n");
    ::chmod((www + "/health.json").c_str(), 0644);
    // A first start stores its administrator beside its first replies: the program is stopped
    // once a sign-in answers, so that the later start finds the home a first start leaves
    // behind.
    auto signedIn = [&] {
      const std::string login = "{\"username\":\"admin\",\"password\":\"" + password + "\"}";
      const std::string request = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/json\r\nContent-Length: " +
                                  std::to_string(login.size()) + "\r\n\r\n" + login;
      int fd = testing::connectLoopback(port);
      if (fd < 0) return false;
      const std::string reply = roundTrip(fd, request);
      ::close(fd);
      return reply.compare(0, 12, "HTTP/1.1 200") == 0;
    };
    // One start swings with what the machine does at that moment, the program's and nginx's
    // alike: a round takes the median of several, each in a home of its own and each beside
    // one of nginx's.
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> ours[2], theirs[2];
      for (int k = 0; k < kStartsPerRound; ++k) {
        const std::string dir = *diskRoot + "/round" + std::to_string(r) + "-" + std::to_string(k);
        writePorts(dir + "/work", port, guiPort);
        auto program = [&] { return startProgram(dir + "/home", dir + "/work", dir + "/program.log", password); };
        auto nginx = [&] { return startNginx(dir + "/nginx", www, nginxPort, ioThreads); };
        for (int later = 0; later < 2; ++later) {
          auto mine = startUp(program, port, "/api/v1/health", signedIn);
          if (!mine) {
            std::fprintf(stderr, "the program did not start on port %d (log: %s/program.log)\n", port, dir.c_str());
            return 1;
          }
          ours[later].push_back(*mine);
          if (!haveNginx) continue;
          if (auto t = startUp(nginx, nginxPort, "/health.json")) theirs[later].push_back(*t);
        }
      }
      auto anchor = [](const std::vector<double>& v) {
        return v.empty() ? std::nullopt : std::optional<double>(median(v));
      };
      firstStart.add(median(ours[0]), anchor(theirs[0]));
      laterStart.add(median(ours[1]), anchor(theirs[1]));
    }
  }

  // ---- the program with its records ----
  if (!writeRecords(home)) {
    std::fprintf(stderr, "writing the agent records failed\n");
    return 1;
  }
  const int port = testing::freePort(), guiPort = testing::freePort();
  writePorts(work, port, guiPort);
  auto started = startProgram(home, work, *root + "/program.log", password);
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the program: %s\n", started.error().message().c_str());
    return 1;
  }
  ChildProcess& program = **started;
  if (!waitServing(port, "/api/v1/health")) {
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
  const std::string tokensReq = get("/api/v1/auth/tokens", bearer);
  const int listSizes[] = {10, 100, 1000, 10000};
  auto listPath = [](int n) { return "/api/v1/agents?owner_id=" + std::to_string(n); };
  auto keep = [&](const std::string& name, const std::string& request) {
    (void)fs::writeFile(www + "/" + name, bodyOf(roundTrip(fd, request)));
    ::chmod((www + "/" + name).c_str(), 0644);
  };
  keep("tokens.json", tokensReq);
  for (int n : listSizes) keep("agents_" + std::to_string(n) + ".json", get(listPath(n)));
  keep("agents_3000.json", get(listPath(3000)));
  ::close(fd);

  // The anchor: nginx serving those bytes on a port of its own.
  std::unique_ptr<ChildProcess> nginx;
  int nginxPort = 0;
  pid_t nginxPid = 0;
  if (haveNginx) {
    nginxPort = testing::freePort();
    auto startedNginx = startNginx(*root + "/nginx", www, nginxPort, ioThreads);
    if (!startedNginx.ok()) {
      std::fprintf(stderr, "nginx did not start: %s\n", startedNginx.error().message().c_str());
    } else if (!waitServing(nginxPort, "/health.json")) {
      std::fprintf(stderr, "nginx did not answer\n");
      stop(**startedNginx);
    } else {
      nginx = std::move(*startedNginx);
      nginxPid = nginx->pid();
    }
  }
  auto anchor = [&](const std::string& path, int conns, double rate) -> std::optional<Paced> {
    if (!nginx) return std::nullopt;
    return paced(nginxPort, nginxPid, get(path), conns, rate, seconds);
  };

  std::vector<Figure> printed;
  // Paced well below the limiter's 100 a second for one address.
  const double rate = 60;
  if (seconds > 0) {
    for (int conns : {1, 8}) {
      const std::string suffix = "_" + std::to_string(conns) + "conn";
      Figure p50{"signed_in_p50_ms" + suffix}, p99{"signed_in_p99_ms" + suffix}, cpu{"signed_in_cpu_us" + suffix};
      size_t failures = 0, requests = 0;
      for (int r = 0; r < rounds; ++r) {
        Paced p = paced(port, server, tokensReq, conns, rate, seconds);
        auto a = anchor("/tokens.json", conns, rate);
        p50.add(p.p50Ms, a ? std::optional(a->p50Ms) : std::nullopt);
        p99.add(p.p99Ms, a ? std::optional(a->p99Ms) : std::nullopt);
        cpu.add(p.cpuUsPerRequest, a ? std::optional(a->cpuUsPerRequest) : std::nullopt);
        failures += p.failures;
        requests += p.requests + p.failures;
      }
      for (const Figure* f : {&p50, &p99, &cpu}) {
        f->print();
        printed.push_back(*f);
      }
      if (failures) std::printf("signed_in_failures%s: %zu of %zu\n", suffix.c_str(), failures, requests);
    }
    for (int n : listSizes) {
      Figure p50{"agent_list_" + std::to_string(n) + "_p50_ms"}, cpu{"agent_list_" + std::to_string(n) + "_cpu_us"};
      size_t failures = 0;
      for (int r = 0; r < rounds; ++r) {
        Paced p = paced(port, server, get(listPath(n)), 1, rate, seconds);
        auto a = anchor("/agents_" + std::to_string(n) + ".json", 1, rate);
        p50.add(p.p50Ms, a ? std::optional(a->p50Ms) : std::nullopt);
        cpu.add(p.cpuUsPerRequest, a ? std::optional(a->cpuUsPerRequest) : std::nullopt);
        failures += p.failures;
      }
      p50.print();
      cpu.print();
      printed.push_back(p50);
      if (failures) std::printf("agent_list_%d_failures: %zu\n", n, failures);
    }
    // Health, idle and while 4 clients read the 3,000-record list; the idle figure is the anchor.
    // One client asks 50 times a second (under the rate limit of its address) for five times
    // the paced runs' length: 500 answers a round, so that the p99 is the fifth slowest rather
    // than the slowest of 100, which any hiccup of the machine sets alone.
    Figure p50{"health_p50_ms_under_list_load"}, p99{"health_p99_ms_under_list_load"};
    Figure nginxP99{"nginx_health_p99_ms_under_list_load"};
    p50.anchorName = p99.anchorName = nginxP99.anchorName = "idle";
    const int healthSeconds = 5 * seconds;
    uint64_t listReplies = 0, nginxListReplies = 0;
    // The same load on nginx: 4 clients reading its file of the list's bytes while health.json
    // is asked for at the same pace.
    auto underLoad = [&](int at, pid_t pid, const std::string& health, const std::string& list, uint64_t& replies) {
      Paced idle = paced(at, pid, get(health), 1, 50, healthSeconds);
      ListReaders readers(at, list, 4);
      Paced busy = paced(at, pid, get(health), 1, 50, healthSeconds);
      replies += readers.replies();
      return std::pair{idle, busy};
    };
    for (int r = 0; r < rounds; ++r) {
      auto [idle, busy] = underLoad(port, server, "/api/v1/health", listPath(3000), listReplies);
      p50.add(busy.p50Ms, idle.p50Ms);
      p99.add(busy.p99Ms, idle.p99Ms);
      if (nginx) {
        auto [nginxIdle, nginxBusy] =
            underLoad(nginxPort, nginxPid, "/health.json", "/agents_3000.json", nginxListReplies);
        nginxP99.add(nginxBusy.p99Ms, nginxIdle.p99Ms);
      }
    }
    p50.print();
    p99.print();
    if (nginx) nginxP99.print();
    const double loadSeconds = static_cast<double>(rounds * healthSeconds);
    std::printf("list_load_replies_per_s: %.0f", static_cast<double>(listReplies) / loadSeconds);
    if (nginx) std::printf(" (nginx %.0f)", static_cast<double>(nginxListReplies) / loadSeconds);
    std::printf("\n");
    printed.push_back(p50);
    printed.push_back(p99);
    if (nginx) printed.push_back(nginxP99);
  }
  firstStart.print();
  laterStart.print();
  printed.push_back(firstStart);
  printed.push_back(laterStart);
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
    Figure rps{"flood_rps", true}, serverUs{"flood_server_cpu_us"}, clientUs{"flood_client_cpu_us"};
    rps.add(ours.result.perSecond(), theirs ? std::optional(theirs->result.perSecond()) : std::nullopt);
    serverUs.add(ours.serverUs, theirs ? std::optional(theirs->serverUs) : std::nullopt);
    clientUs.add(ours.clientUs, theirs ? std::optional(theirs->clientUs) : std::nullopt);
    rps.print();
    serverUs.print();
    clientUs.print();
    std::printf("flood_client_cores: %.2f of %d threads (nginx run %.2f)\n", ours.clientCores, load.threads,
                theirs ? theirs->clientCores : 0.0);
  }

  std::printf("\n| figure | program | anchor | ratio |\n|---|---|---|---|\n");
  for (const Figure& f : printed) {
    auto r = f.ratio();
    std::printf("| %s | %.3f | %s %.3f | %s |\n", f.name.c_str(), f.value(), f.anchorName.c_str(), f.anchor(),
                r ? std::to_string(*r).substr(0, 4).c_str() : "-");
  }
  std::fflush(stdout);

  if (nginx) stop(*nginx);
  stop(program);
  (void)fs::removeAll(*root);
  (void)fs::removeAll(*diskRoot);
  return 0;
}
