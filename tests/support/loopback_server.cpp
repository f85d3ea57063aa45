#include "support/loopback_server.h"

#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace {

// 1 MiB. Limits both the bytes buffered while looking for a line's end and the summed length of a
// request's head lines.
constexpr size_t kMaxHead = 1 << 20;

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text; copy it before that text changes, as readRequest() does
// with its reused line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// A case-insensitive substring search, so "keep-alive, Close" contains the token "close". Repeated
// headers of the same name are all looked at.
bool headerHasToken(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name) && lower(v).find(lower(token)) != std::string::npos) return true;
  }
  return false;
}

// Returns a bound socket that is not yet listening, and the caller owns it. Throws
// std::runtime_error when no socket can be made or bound.
int boundLoopbackSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Buffered reading from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  bool fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      // A signal interrupted the call before data came: try again. End of stream and real errors
      // both give false.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  // A line ending in "\r\n" (or "\n"), without the ending.
  bool line(std::string* out) {
    // Searches the buffer before receiving, so lines that came in one packet are returned without
    // blocking. Bytes after the line stay for the next call.
    for (;;) {
      auto pos = buf_.find('\n');
      if (pos != std::string::npos) {
        size_t end = pos;
        if (end > 0 && buf_[end - 1] == '\r') --end;
        out->assign(buf_, 0, end);
        buf_.erase(0, pos + 1);
        return true;
      }
      if (buf_.size() > kMaxHead || !fill()) return false;
    }
  }
  // Appends to out rather than replacing it, which lets readRequest() gather a body chunk by chunk
  // in req->body.
  bool exact(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool empty() const { return buf_.empty(); }

 private:
  int fd_;
  std::string buf_;
};

// eof closes the connection without an answer, while bad makes serve() send a 400 first.
enum class ReadOutcome { ok, eof, bad };

// Reads one request; `continueSent` answers "Expect: 100-continue" before the body.
ReadOutcome readRequest(Reader& r, int fd, RecordedRequest* req, bool* wantsClose) {
  std::string line;
  // Tolerate blank lines between requests.
  do {
    if (!r.line(&line)) return ReadOutcome::eof;
  } while (line.empty());
  // The first and last spaces delimit the target: in "GET /a?b HTTP/1.1" they are at 3 and 8,
  // giving the target "/a?b". A line with a single space has sp1 == sp2 and is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return ReadOutcome::bad;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  if (version.rfind("HTTP/1.", 0) != 0) return ReadOutcome::bad;
  auto q = req->target.find('?');
  // Without a '?' q is npos, and substr(0, npos) takes the whole target.
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);

  size_t headBytes = line.size();
  for (;;) {
    // An end of stream inside the head is bad, not eof, because a request had already begun.
    if (!r.line(&line)) return ReadOutcome::bad;
    if (line.empty()) break;
    headBytes += line.size();
    if (headBytes > kMaxHead) return ReadOutcome::bad;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return ReadOutcome::bad;
    req->headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }

  // HTTP/1.0 closes unless the client asks for keep-alive; later 1.x versions stay open unless it
  // asks for close.
  bool http10 = version == "HTTP/1.0";
  *wantsClose = headerHasToken(req->headers, "Connection", "close") ||
                (http10 && !headerHasToken(req->headers, "Connection", "keep-alive"));

  bool chunked = headerHasToken(req->headers, "Transfer-Encoding", "chunked");
  std::string length = req->header("Content-Length");
  bool hasBody = chunked || (!length.empty() && length != "0");
  // Such a client may hold back its body until it sees the interim answer, so this must go out
  // before any body byte is read.
  if (hasBody && headerHasToken(req->headers, "Expect", "100-continue")) {
    if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::eof;
  }

  // Checked before Content-Length, so a request carrying both headers is read as chunked.
  if (chunked) {
    req->chunked = true;
    for (;;) {
      if (!r.line(&line)) return ReadOutcome::bad;
      auto semi = line.find(';');
      // Cuts off a chunk extension after ';'. Without one semi is npos and the whole line is the
      // size.
      std::string sizeText(trim(std::string_view(line).substr(0, semi)));
      if (sizeText.empty()) return ReadOutcome::bad;
      size_t size = 0;
      for (char c : sizeText) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        // Tests size before multiplying, so the shift by one hex digit cannot overflow. For "1a"
        // size goes 0, 1, then 1 * 16 + 10 = 26.
        if (d < 0 || size > (SIZE_MAX >> 4)) return ReadOutcome::bad;
        size = size * 16 + static_cast<size_t>(d);
      }
      if (size == 0) break;
      if (!r.exact(size, &req->body)) return ReadOutcome::bad;
      // The data must be followed directly by its line ending; other bytes there mean the
      // announced size was wrong.
      if (!r.line(&line) || !line.empty()) return ReadOutcome::bad;
    }
    // Trailers up to the empty line.
    for (;;) {
      if (!r.line(&line)) return ReadOutcome::bad;
      if (line.empty()) break;
    }
  } else if (!length.empty()) {
    size_t n = 0;
    for (char c : length) {
      if (c < '0' || c > '9') return ReadOutcome::bad;
      n = n * 10 + static_cast<size_t>(c - '0');
      // Checked after every digit, so n stays far below overflow; lengths above 2^34 bytes (16
      // GiB) are refused.
      if (n > (size_t{1} << 34)) return ReadOutcome::bad;
    }
    if (!r.exact(n, &req->body)) return ReadOutcome::bad;
  }
  return ReadOutcome::ok;
}

}  // namespace

// ---- RecordedRequest

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const { return findHeader(headers, name); }

// ---- Reply

Reply::Reply(LoopbackServer* server, int fd, bool requestWantsClose)
    : server_(server), fd_(fd), wantClose_(requestWantsClose) {}

// Leaves out the blank line, so that callers can add framing headers before ending the head.
std::string Reply::head(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

// Raw bytes tell the server nothing about where the reply ends, so framed_ is cleared and the
// connection closes after the handler, unless keepAlive(true) overrides that. This holds for a
// body written after writeHead() too.
void Reply::write(std::string_view bytes) {
  framed_ = false;
  if (!alive()) return;
  if (!sendAll(fd_, bytes)) failed_ = true;
}

void Reply::send(int status, const HeaderList& headers, std::string_view body) {
  if (headerHasToken(headers, "Connection", "close")) wantClose_ = true;
  std::string out = head(status, headers);
  // A Content-Length given by the handler is sent as it stands, even if it differs from the body's
  // size.
  if (!findHeader(headers, "Content-Length")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  if (!alive()) return;
  if (!sendAll(fd_, out)) failed_ = true;
}

void Reply::writeHead(int status, const HeaderList& headers) {
  if (headerHasToken(headers, "Connection", "close")) wantClose_ = true;
  bool framed = findHeader(headers, "Content-Length");
  std::string out = head(status, headers) + "\r\n";
  if (alive() && !sendAll(fd_, out)) failed_ = true;
  // Without a length only the end of the connection can mark the end of the body, so it must not
  // be kept open.
  if (!framed) framed_ = false;
}

void Reply::beginChunked(int status, const HeaderList& headers) {
  if (headerHasToken(headers, "Connection", "close")) wantClose_ = true;
  std::string out = head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n";
  if (alive() && !sendAll(fd_, out)) failed_ = true;
  // Until endChunked() clears this, keepOpen() is false: a handler that returns midway leaves the
  // client with a cut-off body and a closed connection.
  inChunked_ = true;
}

void Reply::writeChunk(std::string_view data) {
  // A chunk of size 0 would end the body, so empty data is skipped. Otherwise 26 bytes go out as
  // "1a", CRLF, the data, CRLF.
  if (data.empty() || !alive()) return;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  if (!sendAll(fd_, out)) failed_ = true;
}

void Reply::endChunked() {
  inChunked_ = false;
  if (alive() && !sendAll(fd_, "0\r\n\r\n")) failed_ = true;
}

bool Reply::sleep(std::chrono::milliseconds d) { return server_->sleepFor(d); }

// ended_ tells serve() that the descriptor is already closed. Setting fd_ to -1 makes later
// close() or reset() calls do nothing.
void Reply::close() {
  if (fd_ < 0) return;
  server_->closeFd(fd_, false);
  fd_ = -1;
  ended_ = true;
}

void Reply::reset() {
  if (fd_ < 0) return;
  server_->closeFd(fd_, true);
  fd_ = -1;
  ended_ = true;
}

void Reply::keepAlive(bool keep) { keepOverride_ = keep ? 1 : 0; }

// An ended or failed connection is never kept. After that keepAlive() has the last word, and only
// without it do framing and the Connection headers decide.
bool Reply::keepOpen() const {
  if (ended_ || !alive()) return false;
  if (keepOverride_ >= 0) return keepOverride_ == 1;
  return framed_ && !inChunked_ && !wantClose_;
}

// ---- LoopbackServer

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  if (!handler_) handler_ = fixed(200, "");
  listenFd_ = boundLoopbackSocket(&port_);
  if (::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Started last, since the thread uses the listening socket, the pipe and the handler at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the accept thread is joined first, so no connection can be added while the
// remaining ones are shut down and their threads collected.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The byte makes the pipe readable, which wakes acceptLoop() from a poll() that has no time-out.
  char c = 'x';
  (void)!::write(wakePipe_[1], &c, 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes threads blocked in recv() or send(). The descriptors are only shut down here; each
    // serving thread still closes its own.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, because the threads need it in closeFd() before they can finish.
  for (auto& t : threads) t.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// serve() copies the handler for each request, so a running call finishes with the old one and the
// next request gets the new one, even on an open connection.
void LoopbackServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = handler ? std::move(handler) : fixed(200, "");
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t LoopbackServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

// Counts requests since the server started, not since this call. A request is logged before its
// handler runs, so true does not mean that it has been answered.
bool LoopbackServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

size_t LoopbackServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

LoopbackServer::Handler LoopbackServer::fixed(int status, std::string body, HeaderList headers) {
  return [status, body = std::move(body), headers = std::move(headers)](const RecordedRequest&, Reply& reply) {
    reply.send(status, headers, body);
  };
}

// True when the full time passed, false as soon as the server stops; a handler that sleeps in a
// loop should return on false, or it holds up the destructor's join.
bool LoopbackServer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void LoopbackServer::closeFd(int fd, bool abortive) {
  std::lock_guard<std::mutex> lock(mu_);
  if (abortive) {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset
    // instead of an orderly end.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // Removed and closed under one lock: the kernel may reuse the number at once, and the destructor
  // must not shut down a stranger's descriptor.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe means stop, and it is checked before a waiting connection is accepted.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that registers the connection, so none is added once stopping_
    // is set.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    openFds_.push_back(fd);
    // The new thread may reach mu_ before this lock is released; it simply waits. Finished threads
    // stay in the list until the destructor joins them.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // One Reader for the whole connection: it may already hold the start of a pipelined next
  // request.
  Reader reader(fd);
  for (;;) {
    RecordedRequest req;
    bool wantsClose = false;
    auto outcome = readRequest(reader, fd, &req, &wantsClose);
    if (outcome == ReadOutcome::eof) break;
    if (outcome == ReadOutcome::bad) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(req);
      // Copied so that the handler can run after the lock is released, while setHandler() replaces
      // the original.
      handler = handler_;
      if (stopping_) break;
    }
    cv_.notify_all();
    Reply reply(this, fd, wantsClose);
    handler(req, reply);
    // Closing here again could hit a descriptor that has since been given the same number.
    if (reply.ended_) return;  // the handler closed or reset the connection
    if (!reply.keepOpen()) break;
  }
  closeFd(fd, false);
}

// ---- DeadPort, freePort

DeadPort::DeadPort() { fd_ = boundLoopbackSocket(&port_); }

DeadPort::~DeadPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DeadPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {
const std::string kPortClaims = "/tmp/orvane-test-ports";
}  // namespace

int freePort() {
  // The program that gets the port binds it only later, and tests run side by side: the
  // claim is a lock on a file named after the port, in one folder all test processes share
  // (whatever their TMPDIR), held by a descriptor kept open until the process ends.
  const std::string& claims = kPortClaims;
  (void)::mkdir(claims.c_str(), 01777);
  for (int attempt = 0;; ++attempt) {
    int port = 0;
    ::close(boundLoopbackSocket(&port));
    // Close-on-exec keeps the claim out of programs the test starts; an inherited descriptor would
    // hold the lock beyond the test's own end.
    const int claim = ::open((claims + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (claim < 0) return port;  // nowhere to claim it: the port as the system handed it out
    if (::flock(claim, LOCK_EX | LOCK_NB) == 0) return port;
    ::close(claim);
    // Attempts run from 0 to 100, so up to 101 ports are tried.
    if (attempt == 100) return port;  // every port offered is claimed: the last, unclaimed
  }
}

// Waits for one given port, needing both the lock that freePort() also uses and a successful trial
// bind. On time-out held_ is not set. A port that freePort() gave to this same process counts as
// taken, since flock() sets separately opened descriptors against each other.
PortClaim::PortClaim(int port, std::chrono::milliseconds timeout) {
  (void)::mkdir(kPortClaims.c_str(), 01777);
  const auto until = std::chrono::steady_clock::now() + timeout;
  fd_ = ::open((kPortClaims + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  // The lock only binds programs that use the claim folder; the trial bind also notices others.
  // Its socket is closed at once so that the real user can bind the port.
  auto bindable = [port] {
    const int s = bindLoopback(port);
    if (s >= 0) ::close(s);
    return s >= 0;
  };
  bool locked = false;
  while (std::chrono::steady_clock::now() < until) {
    // Once taken, the lock is kept across rounds while the port itself is still in use.
    locked = locked || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (locked && bindable()) {
      held_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Closing the descriptor releases the lock; the file stays in the folder for the next claim.
PortClaim::~PortClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvane::testing
