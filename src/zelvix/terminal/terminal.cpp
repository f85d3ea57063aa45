#include "zelvix/terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/os/environment.h"
#include "platform/os/process.h"
#include "platform/os/process_owner.h"
#include "platform/text/text.h"

namespace orvane::zelvix {

namespace {

Error notFound(const std::string& id) { return Error("terminal session not found: " + id); }

Error setWindowSize(int fd, int rows, int cols) {
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Error(text::errnoText(errno));
  return Error();
}

// A pseudo-terminal pair, both sides close-on-exec (so that no other child inherits them);
// the terminal side is handed to the shell as its standard streams and controlling terminal.
struct PtyPair {
  int master = -1, slave = -1;
  ~PtyPair() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  Error open() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return Error(text::osError("open", "/dev/ptmx", errno));
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return Error(text::osError("unlockpt", "/dev/ptmx", errno));
    char name[128];
    if (int e = ::ptsname_r(master, name, sizeof name); e != 0) return Error(text::osError("ptsname", "/dev/ptmx", e));
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return Error(text::osError("open", name, errno));
    return Error();
  }
};

}  // namespace

// ---- ChunkChannel

bool ChunkChannel::tryPush(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (closed_ || chunks_.size() >= capacity_) return false;
  chunks_.emplace_back(chunk);
  cv_.notify_one();
  return true;
}

void ChunkChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChunkChannel::receive(const Context& ctx) {
  // Registered before the lock is taken: the callback takes it to wake the wait.
  auto registration = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || closed_ || ctx.done(); });
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

size_t ChunkChannel::size() {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

bool ChunkChannel::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- TerminalSession

TerminalSession::TerminalSession(std::string id, AgentPluginInterface* agent, int rows, int cols)
    : ID(std::move(id)), Agent(agent), rows_(rows), cols_(cols) {}

TerminalSession::~TerminalSession() {
  shut();
  if (reaper_.joinable()) {
    if (process_) process_->terminate(ChildProcess::Clock::duration::zero());
    reaper_.join();
  }
  if (closeFd_ >= 0) ::close(closeFd_);
}

int TerminalSession::rows() {
  std::shared_lock lock(mu_);
  return rows_;
}

int TerminalSession::cols() {
  std::shared_lock lock(mu_);
  return cols_;
}

bool TerminalSession::active() {
  std::shared_lock lock(mu_);
  return active_;
}

size_t TerminalSession::unreadBytes() {
  std::shared_lock lock(mu_);
  return outputBuffer_.size();
}

pid_t TerminalSession::shellPid() const { return process_ ? process_->pid() : -1; }

void TerminalSession::readLoop() {
  // Reads of up to 4096 bytes, handed on in chunks of at most 1024: each read's chunks go
  // into the buffer under one lock, as many as find room, and then to the channel (a fresh
  // copy only for a chunk the channel has room for).
  char buf[kReadBytes];
  size_t have = 0, at = 0;
  for (;;) {
    const size_t from = at;
    {
      // A full buffer holds the reader (and so the shell) until someone reads it; it passes
      // the limit by less than one chunk.
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] { return !active_ || outputBuffer_.size() < kMaxUnread; });
      if (!active_) break;
      while (at < have && outputBuffer_.size() < kMaxUnread) {
        const size_t take = std::min(kChunkBytes, have - at);
        outputBuffer_.append(buf + at, take);
        at += take;
      }
    }
    for (size_t c = from; c < at; c += kChunkBytes) {
      // A full channel misses the chunk (the buffer has it).
      (void)outputChan_->tryPush(std::string_view(buf + c, std::min(kChunkBytes, at - c)));
    }
    if (at < have) continue;
    // Read first (the terminal is non-blocking); wait only when it has nothing.
    ssize_t n = ::read(pty_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{pty_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;  // the session closes
      continue;
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log::outLine("Error reading from PTY: " + text::osError("read", "/dev/ptmx", errno));
      break;
    }
    have = static_cast<size_t>(n);
    at = 0;
  }
  outputChan_->close();
}

void TerminalSession::shut() {
  {
    std::unique_lock lock(mu_);
    active_ = false;
  }
  if (closeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(closeFd_, &one, sizeof one);
  }
  space_.notify_all();
  if (reader_.joinable()) reader_.join();
  std::lock_guard writing(writeMu_);  // a writer under way leaves on the close signal
  std::unique_lock lock(mu_);
  if (pty_ >= 0) {
    ::close(pty_);
    pty_ = -1;
  }
}

// ---- TerminalManager

TerminalManager::TerminalManager() : shells_(std::make_unique<ProcessOwner>(ChildProcess::Clock::duration::zero())) {}

TerminalManager::~TerminalManager() {
  std::unique_lock lock(mu_);
  for (auto& [id, s] : sessions_) closeLocked(*s);
  sessions_.clear();
}

Result<std::shared_ptr<TerminalSession>> TerminalManager::NewTerminalSession(AgentPluginInterface* agent, int rows,
                                                                             int cols) {
  std::unique_lock lock(mu_);
  std::shared_ptr<TerminalSession> s(new TerminalSession(id::newUUID(), agent, rows, cols));

  PtyPair pty;
  if (Error err = pty.open()) return Error::wrap("failed to start PTY", err);
  ProcessOptions opts;
  opts.argv = {"/bin/bash"};
  opts.env = environmentWithoutSecrets();
  opts.extraEnv = {"TERM=xterm-256color"};
  auto shell = shells_->start(std::move(opts), {.terminalFd = pty.slave});
  if (!shell.ok()) return Error::wrap("failed to start PTY", shell.error());
  ::close(pty.slave);
  pty.slave = -1;
  int fl = ::fcntl(pty.master, F_GETFL);
  if (fl >= 0) ::fcntl(pty.master, F_SETFL, fl | O_NONBLOCK);
  s->process_ = *shell;
  s->active_ = true;

  if (Error err = setWindowSize(pty.master, rows, cols)) {
    ::close(pty.master);
    pty.master = -1;
    shells_->end(s->process_);
    return Error::wrap("failed to set terminal size", err);
  }
  s->closeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->closeFd_ < 0) {
    shells_->end(s->process_);
    return Error::wrap("failed to start PTY", Error(text::osError("eventfd", "", errno)));
  }
  s->pty_ = pty.master;
  pty.master = -1;
  s->reader_ = std::thread([raw = s.get()] { raw->readLoop(); });
  s->reaper_ = std::thread([shell = s->process_] { (void)shell->wait(); });
  sessions_[s->ID] = s;
  return s;
}

Result<std::shared_ptr<TerminalSession>> TerminalManager::find(const std::string& sessionId) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return notFound(sessionId);
  return it->second;
}

Result<std::shared_ptr<TerminalSession>> TerminalManager::GetTerminalSession(const std::string& sessionId) {
  return find(sessionId);
}

std::vector<std::string> TerminalManager::ListTerminalSessions() {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  return ids;
}

Error TerminalManager::ResizeTerminal(const std::string& sessionId, int rows, int cols) {
  auto s = find(sessionId);
  if (!s.ok()) return s.error();
  TerminalSession& t = **s;
  std::unique_lock lock(t.mu_);
  t.rows_ = rows;
  t.cols_ = cols;
  if (t.pty_ < 0) return Error();
  return setWindowSize(t.pty_, rows, cols);
}

Error TerminalManager::WriteToTerminal(const std::string& sessionId, const std::string& data) {
  auto s = find(sessionId);
  if (!s.ok()) return s.error();
  TerminalSession& t = **s;
  std::lock_guard writing(t.writeMu_);
  int fd;
  {
    std::shared_lock lock(t.mu_);
    if (t.pty_ < 0 || !t.active_) return Error("terminal session not active: " + sessionId);
    fd = t.pty_;
  }
  // The terminal stays open while writeMu_ is held; a shell that reads nothing makes the
  // write wait for room, until the session closes.
  std::string_view rest(data);
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w > 0) {
      rest.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {t.closeFd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return Error("terminal session not active: " + sessionId);
      continue;
    }
    return Error(text::osError("write", "/dev/ptmx", errno));
  }
  return Error();
}

Result<std::string> TerminalManager::ReadFromTerminal(const std::string& sessionId) {
  auto s = find(sessionId);
  if (!s.ok()) return s.error();
  TerminalSession& t = **s;
  std::lock_guard reading(t.readMu_);  // reads one after another, each byte returned once
  {
    std::unique_lock lock(t.mu_);
    t.taken_.swap(t.outputBuffer_);  // the buffer goes on with the other storage, empty
  }
  t.space_.notify_all();
  std::string out(t.taken_);
  t.taken_.clear();  // the storage stays for reuse
  return out;
}

Result<std::shared_ptr<ChunkChannel>> TerminalManager::GetTerminalOutput(const std::string& sessionId) {
  auto s = find(sessionId);
  if (!s.ok()) return s.error();
  return (*s)->outputChan_;
}

void TerminalManager::closeLocked(TerminalSession& s) {
  s.shut();
  if (s.process_) shells_->end(s.process_);  // SIGKILL to the shell's session, then reaped
  if (s.reaper_.joinable()) s.reaper_.join();  // its wait ends with the shell
}

Error TerminalManager::CloseTerminalSession(const std::string& sessionId) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return notFound(sessionId);
  closeLocked(*it->second);
  sessions_.erase(it);
  return Error();
}

}  // namespace orvane::zelvix
