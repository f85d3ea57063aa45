/*
 * Runs a child process and collects its standard output and error as lines while it runs. One
 * reader thread per pipe splits the bytes into lines and stores them under a shared mutex, and a
 * condition variable wakes the callers that wait for a line or for both streams to end. The exit
 * status is kept once seen, which tells the destructor whether the child still has to be killed.
 * Signal handling is read from the child's status file under /proc.
 */
#include "support/program.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace orvane::testing {

std::unique_ptr<Program> Program::start(const Options& opts, std::string* error) {
  ProcessOptions p;
  p.argv.push_back(opts.path);
  p.argv.insert(p.argv.end(), opts.args.begin(), opts.args.end());
  p.dir = opts.dir;
  p.env = opts.env;
  p.captureOutput = false;
  ChildProcess::Streams pipes;
  pipes.out = true;
  pipes.err = true;
  auto child = ChildProcess::start(p, pipes);
  if (!child.ok()) {
    if (error) *error = child.error().message();
    return nullptr;
  }
  std::unique_ptr<Program> prog(new Program());
  prog->child_ = std::move(*child);
  // The readers hold the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller. The child must be in place before they start, since they take their descriptors from
  // it.
  prog->outReader_ = std::thread([raw = prog.get()] { raw->readLoop(raw->child_->stdoutFd(), Stream::Out); });
  prog->errReader_ = std::thread([raw = prog.get()] { raw->readLoop(raw->child_->stderrFd(), Stream::Err); });
  return prog;
}

Program::~Program() {
  if (!status_) {
    child_->signal(SIGKILL);
    auto r = child_->wait();
    (void)r;
  }
  {
    // A process started by the child may still hold the pipes open, so the readers cannot count on
    // end of file and need this flag before the joins.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Program::readLoop(int fd, Stream stream) {
  std::string partial;
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit bounds how long a silent pipe can keep the thread from noticing the stop
    // flag.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard lock(mu_);
    auto& lines = stream == Stream::Out ? out_ : err_;
    // Only finished lines are published: after "ab\ncd", "ab" is stored and "cd" waits for its
    // line break or the end of the stream.
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  auto& lines = stream == Stream::Out ? out_ : err_;
  if (!partial.empty()) lines.push_back(partial);
  (stream == Stream::Out ? outEnded_ : errEnded_) = true;
  cv_.notify_all();
}

std::optional<std::string> Program::waitForLine(std::string_view needle, std::chrono::milliseconds timeout,
                                                Stream stream) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto& lines = stream == Stream::Out ? out_ : err_;
  const bool& ended = stream == Stream::Out ? outEnded_ : errEnded_;
  // Lines are only ever appended, so an index stays valid across waits when the vector
  // reallocates, and no line is searched twice. Starting at 0 means lines printed before the call
  // match too.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines.size(); ++seen) {
      if (lines[seen].find(needle) != std::string::npos) return lines[seen];
    }
    if (ended) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have been stored just as the time ran out, so the new ones get a last look.
      for (; seen < lines.size(); ++seen) {
        if (lines[seen].find(needle) != std::string::npos) return lines[seen];
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> Program::lines(Stream stream) const {
  std::lock_guard lock(mu_);
  return stream == Stream::Out ? out_ : err_;
}

std::string Program::text(Stream stream) const {
  std::string all;
  for (const auto& line : lines(stream)) all += line + "\n";
  return all;
}

std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto st = child_->poll()) {
      status_ = *st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the readers take in the last lines.
  std::unique_lock lock(mu_);
  // The wait is bounded because another process can keep a pipe open after the child has exited;
  // the status is returned either way.
  cv_.wait_until(lock, deadline + std::chrono::seconds(2), [this] { return outEnded_ && errEnded_; });
  return status_;
}

bool Program::catching(std::initializer_list<int> signals) const { return inSignalMask("SigCgt:", signals); }

bool Program::ignoring(std::initializer_list<int> signals) const { return inSignalMask("SigIgn:", signals); }

bool Program::inSignalMask(std::string_view field, std::initializer_list<int> signals) const {
  std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field)) continue;
    // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a mask of
    // 4002 holds SIGTERM and SIGINT. All the given signals must be set.
    unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
    for (int sig : signals) {
      if (!(mask & (1ULL << (sig - 1)))) return false;
    }
    return true;
  }
  return false;
}

// The state is checked before the clock, so even a zero timeout gets one look.
bool Program::waitCatching(std::initializer_list<int> signals, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (catching(signals)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvane::testing
