#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/log.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "startup/embedded_files.h"
#include "startup/startup.h"
#include "utils/server_settings.h"

namespace orvane::startup {

bool ServerSlot::set(std::shared_ptr<http::Server> server) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  server_ = std::move(server);
  return true;
}

std::shared_ptr<http::Server> ServerSlot::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return server_;
}

std::shared_ptr<http::Server> ServerSlot::get() const {
  std::lock_guard lock(mu_);
  return server_;
}

void GUIStatus::set(State state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  cv_.notify_all();
}

GUIStatus::State GUIStatus::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return state_ != State::Starting; });
  return state_;
}

http::ServerResponse serveGUIPath(const FileSet& bundle, const FileSet& dist, const http::ServerRequest& req) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  // A path that names no entry of the bundle gets the application's page, so that the
  // client's own routes load it.
  if (!bundle.exists("gui/dist" + path)) {
    http::ServerResponse res;
    auto index = dist.readFile("index.html");
    if (!index.ok()) {
      res.status = 500;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "500 Internal Server Error\n";
      return res;
    }
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body.assign(*index);
    return res;
  }
  return serveFiles(dist, req);
}

Error serveStaticGUI(int64_t port, ServerSlot& slot, GUIStatus* status) {
  auto dist = embedded::embeddedGUI().sub("gui/dist");
  if (!dist.ok()) return Error("failed to create embedded filesystem: " + dist.error().message(), dist.error());
  log::logf("🎨 Serving static GUI on port {}...", port);
  if (port < 0 || port > 65535) return Error("listen tcp: address " + std::to_string(port) + ": invalid port");

  auto files = std::make_shared<FileSet>(std::move(*dist));
  auto server = std::make_shared<http::Server>(
      utils::ServerOptionsFor(static_cast<int>(port)),
      [files](const http::ServerRequest& req) { return serveGUIPath(embedded::embeddedGUI(), *files, req); });
  if (!slot.set(server)) return http::serverClosed();  // the shutdown came first
  if (auto err = server->listen()) return err;
  if (status) status->set(GUIStatus::State::Listening);
  return server->serve();
}

namespace {

// "npm run dev ...", watched by `children`; `failed` hears of a start that fails and of an
// end with an error.
void startDevServer(int64_t port, const std::string& dir, ChildReaper& children,
                    const std::function<void(const Error&)>& failed) {
  log::logf("🎨 Starting React GUI server on port {}...", port);
  ProcessOptions dev;
  // The development server listens where the program's own servers do (loopback unless
  // ORVANE_BIND_ADDRESS says otherwise).
  dev.argv = {"npm", "run", "dev", "--", "--port", std::to_string(port), "--host", utils::ServerBindAddress()};
  dev.dir = dir;
  auto child = ChildProcess::start(dev, ChildProcess::Streams{});
  if (!child.ok()) return failed(child.error());
  children.watch(std::move(*child), [failed](const ProcessResult& r) {
    if (!r.success()) failed(Error(r.statusText()));
  });
}

}  // namespace

void startReactGUI(int64_t port, ChildReaper& children, std::function<void(const Error&)> failed) {
  const std::string dir = "./gui";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return failed(Error("GUI directory not found: " + dir));

  if (::stat((dir + "/node_modules").c_str(), &st) != 0 && errno == ENOENT) {
    log::logLine("📦 Installing GUI dependencies...");
    ProcessOptions install;
    install.argv = {"npm", "install"};
    install.dir = dir;
    auto child = ChildProcess::start(install, ChildProcess::Streams{});
    if (!child.ok()) {
      return failed(Error("failed to install GUI dependencies: " + child.error().message(), child.error()));
    }
    // The server starts once the install has succeeded, from the reaper's thread.
    children.watch(std::move(*child), [port, dir, &children, failed](const ProcessResult& r) {
      if (!r.success()) return failed(Error("failed to install GUI dependencies: " + r.statusText()));
      startDevServer(port, dir, children, failed);
    });
    return;
  }
  startDevServer(port, dir, children, failed);
}

namespace {

// At most this much of what the opener writes reaches the log.
constexpr size_t kOpenerOutputChars = 1000;

// An anonymous file that takes the opener's output: unlike a pipe it never fills up, so the
// opener (or a browser it starts in the foreground) never blocks on it and never gets a
// broken pipe once we have stopped reading.
struct OutputFile {
  int fd = -1;
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
  // The output so far as one line: its lines, trimmed and without the empty ones, joined by
  // "; ", cut at kOpenerOutputChars characters.
  std::string oneLine() const {
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    if (fd < 0) return all;
    for (off_t at = 0; all.size() < 4 * kOpenerOutputChars && (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
      all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    for (const auto& line : text::split(all, "\n")) {
      std::string t = text::trimSpace(line);
      if (!t.empty()) lines.push_back(std::move(t));
    }
    return text::firstChars(text::join(lines, "; "), kOpenerOutputChars);
  }
};

}  // namespace

Error openBrowser(const std::string& url, ChildReaper& children, std::function<void(const Error&)> failed) {
  auto output = std::make_shared<OutputFile>();
  // Without such a file (hardly ever) the opener writes where we do.
  output->fd = ::memfd_create("xdg-open output", MFD_CLOEXEC);
  ProcessOptions opts;
  opts.argv = {"xdg-open", url};
  ChildProcess::Streams streams;
  streams.outFd = output->fd;
  streams.errFd = output->fd;
  auto child = ChildProcess::start(opts, streams);
  if (!child.ok()) return child.error();
  // Not waited for: reaped when it ends, and only then is its output read.
  children.watch(std::move(*child), [output, failed = std::move(failed)](const ProcessResult& r) {
    if (auto said = output->oneLine(); !said.empty()) log::logf("xdg-open: {}", said);
    if (!r.success() && failed) failed(Error(r.statusText()));
  });
  return Error();
}

}  // namespace orvane::startup
