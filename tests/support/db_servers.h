// Throwaway PostgreSQL and MariaDB servers for tests: each in a temporary folder of its own,
// listening on a free loopback port, with one user whose password holds a space and a
// connection keyword (" host=evil"), stopped and removed at the end. A missing server
// program is a failure, never a skip.
//
// PostgreSQL refuses to run as root: as root, its folder belongs to `nobody` and initdb and
// postgres run as that user (setpriv). MariaDB runs as root only with --user=root.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/os/process.h"
#include "support/loopback_server.h"

namespace orvane::testing {

// The password of the servers' test user.
inline const std::string& dbTestPassword() {
  static const std::string pw = "s3cret host=evil";
  return pw;
}

class DbServer {
 public:
  ~DbServer() { stop(); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // Empty when the server runs; else what went wrong.
  const std::string& failure() const { return failure_; }

  void stop() {
    if (child_) {
      child_->signal(stopSignal_);
      if (!child_->waitFor(std::chrono::seconds(20))) child_->terminate(std::chrono::seconds(2));
      child_.reset();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 protected:
  // A new folder under /tmp (every user can reach it).
  bool makeDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail("mkdtemp failed");
    dir_ = tmpl;
    return true;
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  // Runs a set-up step to its end; false (with the step's output) when it fails.
  bool step(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessOptions o;
    o.argv = argv;
    o.dir = dir_;
    o.stdinData = input;
    auto r = runProcess(Context::background(), o);
    if (!r.ok()) return fail(argv[0] + ": " + r.error().message());
    if (!r->success()) return fail(argv[0] + ": " + r->statusText() + "\n" + r->out + r->err);
    return true;
  }

  bool launch(const std::vector<std::string>& argv) {
    const std::string log = dir_ + "/server.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create " + log);
    ProcessOptions o;
    o.argv = argv;
    o.dir = dir_;
    ChildProcess::Streams s;
    s.outFd = fd;
    s.errFd = fd;
    auto c = ChildProcess::start(o, s);
    ::close(fd);
    if (!c.ok()) return fail(argv[0] + ": " + c.error().message());
    child_ = std::move(*c);
    return true;
  }

  // Polls `probe` until it succeeds, the server ends or 30 s pass.
  bool awaitReady(const std::vector<std::string>& probe) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      ProcessOptions o;
      o.argv = probe;
      auto r = runProcess(Context::background(), o);
      if (r.ok() && r->success()) return true;
      if (child_->poll()) return fail("server ended at start:\n" + readLog());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("server not ready after 30s:\n" + readLog());
  }

  std::string readLog() const {
    std::string out;
    if (FILE* f = std::fopen((dir_ + "/server.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

  static bool exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

  std::unique_ptr<ChildProcess> child_;
  std::string dir_;
  std::string failure_;
  int port_ = 0;
  int stopSignal_ = SIGTERM;
};

// PostgreSQL from /usr/lib/postgresql/<version>/bin; superuser "postgres" with the test
// password (scram-sha-256 for every connection).
class PostgresServer : public DbServer {
 public:
  PostgresServer() { stopSignal_ = SIGINT; }  // the fast shutdown: open sessions do not hold it
  bool start() {
    const std::string bin = binDir();
    if (bin.empty()) return fail("PostgreSQL server programs not found in /usr/lib/postgresql/*/bin");
    if (!makeDir("orvane-pg-")) return false;
    std::vector<std::string> as;  // the unprivileged user the server runs as, when we are root
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) return fail("no user nobody");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown failed");
      as = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
            "--clear-groups", "--"};
    }
    const std::string pwfile = dir_ + "/pw";
    {
      FILE* f = std::fopen(pwfile.c_str(), "w");
      if (!f) return fail("cannot write " + pwfile);
      std::fputs(dbTestPassword().c_str(), f);
      std::fclose(f);
      ::chmod(pwfile.c_str(), 0644);
    }
    auto with = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), as.begin(), as.end());
      return argv;
    };
    if (!step(with({bin + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--pwfile=" + pwfile,
                    "-A", "scram-sha-256", "--no-sync", "-E", "UTF8", "--locale=C.UTF-8"}))) {
      return false;
    }
    port_ = freePort();
    if (!launch(with({bin + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_,
                      "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off",
                      "-c", "synchronous_commit=off", "-c", "shared_buffers=16MB", "-c", "max_connections=60"}))) {
      return false;
    }
    return awaitReady({bin + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres"});
  }

  static std::string binDir() {
    std::error_code ec;
    std::string best;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string bin = e.path().string() + "/bin";
      if (exists(bin + "/postgres") && exists(bin + "/initdb") && bin > best) best = bin;
    }
    return best;
  }
};

// MariaDB (mariadbd) with a database "orvane_test" and the user "orvane" (test password,
// every right) reachable over TCP.
class MariaDBServer : public DbServer {
 public:
  bool start() {
    const std::string server = find({"/usr/sbin/mariadbd", "/usr/sbin/mysqld"});
    const std::string install = find({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
    const std::string client = find({"/usr/bin/mariadb", "/usr/bin/mysql"});
    if (server.empty() || install.empty() || client.empty()) return fail("MariaDB server programs not found");
    if (!makeDir("orvane-my-")) return false;
    const std::string data = dir_ + "/data", sock = dir_ + "/sock";
    std::vector<std::string> user;
    if (::geteuid() == 0) user = {"--user=root"};
    std::vector<std::string> init = {install, "--no-defaults", "--datadir=" + data, "--skip-test-db",
                                     "--auth-root-authentication-method=normal", "--skip-name-resolve"};
    init.insert(init.end(), user.begin(), user.end());
    if (!step(init)) return false;
    port_ = freePort();
    std::vector<std::string> run = {server, "--no-defaults", "--datadir=" + data, "--socket=" + sock,
                                    "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                    "--skip-name-resolve", "--innodb-buffer-pool-size=16M",
                                    "--innodb-log-file-size=8M", "--pid-file=" + dir_ + "/pid",
                                    "--log-error=" + dir_ + "/server.log"};
    run.insert(run.end(), user.begin(), user.end());
    if (!launch(run)) return false;
    if (!awaitReady({client, "--no-defaults", "-S", sock, "-uroot", "-e", "SELECT 1"})) return false;
    return step({client, "--no-defaults", "-S", sock, "-uroot"},
                "CREATE DATABASE orvane_test;\n"
                "CREATE USER 'orvane'@'%' IDENTIFIED BY '" + dbTestPassword() + "';\n"
                "GRANT ALL PRIVILEGES ON *.* TO 'orvane'@'%';\n");
  }

 private:
  static std::string find(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      if (exists(p)) return p;
    }
    return {};
  }
};

}  // namespace orvane::testing
