#include "platform/http/client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/shared_library.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace {

struct BodyReadDetail : ErrorDetail {};

const std::shared_ptr<const ErrorDetail>& bodyReadDetail() {
  static const auto* d = new std::shared_ptr<const ErrorDetail>(std::make_shared<BodyReadDetail>());
  return *d;
}

// libcurl, loaded and set up at the first exchange (or by loadClientLibrary) rather than at
// every start.
#define LIBCURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_reset) \
  X(curl_easy_setopt) X(curl_easy_strerror) X(curl_global_init) X(curl_multi_add_handle) \
  X(curl_multi_cleanup) X(curl_multi_info_read) X(curl_multi_init) X(curl_multi_perform) \
  X(curl_multi_poll) X(curl_multi_remove_handle) X(curl_multi_wakeup) X(curl_share_init) \
  X(curl_share_setopt) X(curl_slist_append) X(curl_slist_free_all)
ORVANE_LIBRARY_TABLE(LibCurl, LIBCURL_FUNCTIONS);
constinit SharedLibrary curlLibrary{"libcurl.so.4"};
LibCurl lc;  // complete once loadClientLibrary succeeded

// Name look-ups and TLS sessions shared by every transfer handle, so that a new connection
// to a host another handle has talked to resumes its TLS session. (Connections themselves
// are not shared this way: libcurl does not support sharing them between threads.)
CURLSH* sharedCaches() {
  static CURLSH* share = [] {
    static std::mutex* locks = new std::mutex[CURL_LOCK_DATA_LAST];
    CURLSH* sh = lc.curl_share_init();
    if (!sh) return sh;
    lc.curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    });
    lc.curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    lc.curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lc.curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return share;
}

// One transfer handle with a connection cache of its own (the multi handle's). A handle
// serves one exchange at a time; between exchanges it waits in the pool below, keeping its
// open connection for the next call to the same host.
struct Handle {
  CURL* easy = lc.curl_easy_init();
  CURLM* multi = lc.curl_multi_init();
  std::chrono::steady_clock::time_point idleSince{};
  Handle() = default;
  ~Handle() {
    if (easy) lc.curl_easy_cleanup(easy);
    if (multi) lc.curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Idle handles by host ("scheme://host:port"), the most recently used last. Bounded per
// host and in all; a handle idle for longer than libcurl would keep its connection goes.
class HandlePool {
 public:
  static constexpr size_t kMaxIdlePerHost = 8;
  static constexpr size_t kMaxIdle = 32;
  static constexpr std::chrono::seconds kMaxIdleTime{118};

  std::unique_ptr<Handle> take(const std::string& host) {
    std::vector<std::unique_ptr<Handle>> expired;
    std::unique_ptr<Handle> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      expired = dropExpired();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->first == host) {
          found = std::move(it->second);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found) found = std::make_unique<Handle>();
    return found;
  }

  void give(const std::string& host, std::unique_ptr<Handle> handle) {
    handle->idleSince = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Handle>> dropped;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    dropped = dropExpired();
    idle_.emplace_back(host, std::move(handle));
    size_t sameHost = 0;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first == host && ++sameHost > kMaxIdlePerHost) {
        dropped.push_back(std::move(it->second));
        idle_.erase(std::next(it).base());
        break;
      }
    }
    while (idle_.size() > kMaxIdle) {
      dropped.push_back(std::move(idle_.front().second));
      idle_.pop_front();
    }
  }

 private:
  std::vector<std::unique_ptr<Handle>> dropExpired() {
    std::vector<std::unique_ptr<Handle>> out;
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front().second->idleSince > kMaxIdleTime) {
      out.push_back(std::move(idle_.front().second));
      idle_.pop_front();
    }
    return out;
  }

  std::mutex mu_;
  std::list<std::pair<std::string, std::unique_ptr<Handle>>> idle_;  // oldest first
};

HandlePool& handlePool() {
  static auto* pool = new HandlePool();  // never destroyed: calls may run until the process ends
  return *pool;
}

// Sockets of kept connections must not leak into child processes.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return true;
  }
  return false;
}

// The parts of an address that messages and checks need.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // as written, or the scheme's default
};

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return p;
  p.scheme = text::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    p.host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      p.port = std::string(authority.substr(close + 2));
    }
  } else {
    auto colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}


// "Post", "Get", "Delete": the method as messages name it.
std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + text::toLower(method.substr(1));
}

std::string hostPort(const std::string& host, long port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const std::function<void(const Response&)>* onHeaders = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  Response response;
  int pendingStatus = 0;
  Headers pendingHeaders;
  bool headersDone = false;
  bool stoppedByCaller = false;
  size_t maxBody = 0;  // 0: no limit
  size_t bodyBytes = 0;
  bool bodyTooLarge = false;
  bool bodyExpected = true;  // false for HEAD
  std::exception_ptr exception;
};

// True when the head announces a body longer than the limit.
bool announcedTooLarge(const Exchange& ex) {
  if (ex.maxBody == 0 || !ex.bodyExpected || ex.response.status == 204 || ex.response.status == 304) return false;
  std::string length = ex.response.header("Content-Length");
  if (length.empty()) return false;
  size_t v = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    if (v > (SIZE_MAX - 9) / 10) return true;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v > ex.maxBody;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->headersDone) return n;  // trailers after a chunked body
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer (1xx) may come before the final one.
    ex->pendingHeaders.clear();
    ex->pendingStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      ex->pendingStatus = code;
    }
    return n;
  }
  std::string_view trimmed = text::trimBlanks(line);
  if (trimmed.empty()) {
    if (ex->pendingStatus >= 200 || ex->pendingStatus == 101) {
      ex->response.status = ex->pendingStatus;
      ex->response.headers = std::move(ex->pendingHeaders);
      ex->headersDone = true;
      if (announcedTooLarge(*ex)) {
        ex->bodyTooLarge = true;
        return 0;
      }
      if (ex->onHeaders && *ex->onHeaders) {
        try {
          (*ex->onHeaders)(ex->response);
        } catch (...) {
          ex->exception = std::current_exception();
          return 0;
        }
      }
    }
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->pendingHeaders.empty()) {
    // A folded continuation of the previous header.
    ex->pendingHeaders.back().second += " " + std::string(trimmed);
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  ex->pendingHeaders.emplace_back(std::string(trimmed.substr(0, colon)),
                                  std::string(text::trimBlanks(trimmed.substr(colon + 1))));
  return n;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->maxBody > 0 && n > ex->maxBody - ex->bodyBytes) {
    ex->bodyTooLarge = true;
    return 0;
  }
  ex->bodyBytes += n;
  if (ex->onData) {
    try {
      if (!(*ex->onData)(std::string_view(data, n))) {
        ex->stoppedByCaller = true;
        return 0;
      }
    } catch (...) {
      ex->exception = std::current_exception();
      return 0;
    }
    return n;
  }
  ex->response.body.append(data, n);
  return n;
}

// Keeps a peer that closed its socket from raising SIGPIPE in the process while this thread
// runs a transfer (TLS writes may not pass MSG_NOSIGNAL); a SIGPIPE raised meanwhile is
// taken back before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
};

// Wakes the transfer loop from the context's thread; cleared before the handle goes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

std::string noProxyList() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// The request's headers as libcurl takes them. Only what the caller sets goes out: no
// default Accept, form type or Expect.
curl_slist* requestHeaders(const Request& req) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = lc.curl_slist_append(list, line.c_str());
  }
  if (!hasHeader(req.headers, "Accept")) list = lc.curl_slist_append(list, "Accept:");
  if (!hasHeader(req.headers, "Content-Type")) list = lc.curl_slist_append(list, "Content-Type:");
  if (!hasHeader(req.headers, "Expect")) list = lc.curl_slist_append(list, "Expect:");
  return list;
}

// What one exchange hands libcurl; it outlives the transfer.
struct TransferSetup {
  std::string method;  // upper case
  std::string noProxy = noProxyList();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~TransferSetup() { lc.curl_slist_free_all(headers); }
};

void configure(CURL* easy, const Request& req, TransferSetup& setup, Exchange& ex) {
  setup.headers = requestHeaders(req);
  lc.curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  lc.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lc.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  lc.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  lc.curl_easy_setopt(easy, CURLOPT_NOPROXY, setup.noProxy.c_str());
  lc.curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, setup.errbuf);
  lc.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers);
  lc.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
  lc.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  lc.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
  lc.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  lc.curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
  if (CURLSH* share = sharedCaches()) lc.curl_easy_setopt(easy, CURLOPT_SHARE, share);
  if (req.timeout.count() > 0) lc.curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  const std::string& method = setup.method;
  if (method == "HEAD") {
    lc.curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    lc.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") lc.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH" || !req.body.empty()) {
      lc.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      lc.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
}

// How a transfer ended, and between which addresses it ran.
struct TransferEnd {
  bool ctxEnded = false;
  bool multiFailed = false;
  bool finished = false;
  CURLcode rc = CURLE_OK;
  int osErrno = 0;
  std::string remote;  // "ip:port" of the peer (the request's host and port when unknown)
  std::string local;
};

// Runs the configured transfer until it ends or the context does (the caller keeps SIGPIPE
// held back meanwhile).
TransferEnd runTransfer(const Context& ctx, CURLM* multi, CURL* easy, const UrlParts& parts) {
  TransferEnd end;
  lc.curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto registration = ctx.onDone([waker] {
    std::lock_guard<std::mutex> lock(waker->mu);
    if (waker->multi) lc.curl_multi_wakeup(waker->multi);
  });
  for (;;) {
    int running = 0;
    if (lc.curl_multi_perform(multi, &running) != CURLM_OK) {
      end.multiFailed = true;
      break;
    }
    if (running == 0) break;
    if (ctx.done()) {
      end.ctxEnded = true;
      break;
    }
    if (lc.curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      end.multiFailed = true;
      break;
    }
  }
  registration = Context::Registration();
  {
    std::lock_guard<std::mutex> lock(waker->mu);
    waker->multi = nullptr;
  }

  int left = 0;
  while (CURLMsg* msg = lc.curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      end.rc = msg->data.result;
      end.finished = true;
    }
  }
  long osErrno = 0;
  lc.curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  end.osErrno = static_cast<int>(osErrno);
  char* primaryIp = nullptr;
  char* localIp = nullptr;
  long primaryPort = 0, localPort = 0;
  lc.curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primaryIp);
  lc.curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &primaryPort);
  lc.curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localIp);
  lc.curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
  end.remote = primaryIp && *primaryIp ? hostPort(primaryIp, primaryPort)
                                       : hostPort(parts.host, std::atol(parts.port.c_str()));
  end.local = localIp && *localIp ? hostPort(localIp, localPort) : "";
  lc.curl_multi_remove_handle(multi, easy);
  return end;
}

// The text of a transfer that libcurl ended with an error code; `cause` is set where the
// error is a kind callers test for.
std::string curlFailureText(const TransferEnd& end, const Request& req, const UrlParts& parts, const char* errbuf,
                            bool inBody, Error& cause) {
  const std::string detail = errbuf[0] ? errbuf : lc.curl_easy_strerror(end.rc);
  const int e = end.osErrno;
  switch (end.rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (req.timeout.count() <= 0) return "dial tcp " + end.remote + ": i/o timeout";
      cause = clientTimeout();
      return inBody ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                    : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_COULDNT_CONNECT:
      return "dial tcp " + end.remote + ": connect: " + text::errnoText(e ? e : ECONNREFUSED);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + parts.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (e) return "read tcp " + end.local + "->" + end.remote + ": read: " + text::errnoText(e);
      return inBody ? "unexpected EOF" : "EOF";
    case CURLE_SEND_ERROR:
      if (e) return "write tcp " + end.local + "->" + end.remote + ": write: " + text::errnoText(e);
      return inBody ? "unexpected EOF" : "EOF";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "net/http: HTTP/1.x transport connection broken: malformed HTTP response";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: " + detail;
    default:
      return detail;
  }
}

// The error of a failed exchange. Errors before the answer's head carry the request's
// method and address; errors in the body are the body's own.
Error transferError(const Context& ctx, const Request& req, const UrlParts& parts, const std::string& prefix,
                    const Exchange& ex, const TransferEnd& end, const char* errbuf) {
  const bool inBody = ex.headersDone;
  Error cause;
  std::string causeText;
  if (ex.bodyTooLarge) {
    cause = responseTooLarge();
    causeText = cause.message() + " (more than " + std::to_string(req.maxBodyBytes) + " bytes)";
  } else if (end.ctxEnded || (!end.finished && ctx.done())) {
    cause = ctx.err();
    causeText = cause.message();
  } else if (end.multiFailed || !end.finished) {
    causeText = "transfer failed";
  } else {
    causeText = curlFailureText(end, req, parts, errbuf, inBody, cause);
  }
  std::string msg = inBody ? causeText : prefix + causeText;
  Error err = cause ? Error(msg, cause) : Error(msg);
  if (inBody) err = err.withDetail(bodyReadDetail());
  return err;
}

Result<Response> perform(const Context& ctx, const Request& req,
                         const std::function<void(const Response&)>* onHeaders,
                         const std::function<bool(std::string_view)>* onData) {
  const std::string shownUrl = redactUrl(text::maskUrlPassword(req.url));
  const std::string prefix = methodWord(req.method) + " \"" + shownUrl + "\": ";
  auto early = [&](const std::string& cause, const Error& kept = Error()) {
    return kept ? Error(prefix + cause, kept) : Error(prefix + cause);
  };

  UrlParts parts = splitUrl(req.url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return early("unsupported protocol scheme \"" + parts.scheme + "\"");
  }
  if (parts.host.empty()) return early("http: no Host in request URL");
  if (auto err = ctx.err()) return early(err.message(), err);
  if (auto err = loadClientLibrary()) return early(err.message(), err);

  // Calls to one host take turns on the handles (and so the connections) kept for it.
  const std::string poolKey = parts.scheme + "://" + text::toLower(parts.host) + ":" + parts.port;
  std::unique_ptr<Handle> handle = handlePool().take(poolKey);
  if (!handle->easy || !handle->multi) return early("cannot set up the transfer");
  CURL* easy = handle->easy;
  lc.curl_easy_reset(easy);

  TransferSetup setup;
  setup.method = text::toUpper(req.method.empty() ? "GET" : req.method);
  Exchange ex;
  ex.onHeaders = onHeaders;
  ex.onData = onData;
  ex.maxBody = req.maxBodyBytes;
  ex.bodyExpected = setup.method != "HEAD";
  configure(easy, req, setup, ex);
  SigpipeGuard sigpipeGuard;  // until the handle is given back or gone
  const TransferEnd end = runTransfer(ctx, handle->multi, easy, parts);
  lc.curl_easy_reset(easy);  // the handle keeps its connections, nothing that points here

  const bool succeeded = !ex.exception && !end.ctxEnded && end.finished && end.rc == CURLE_OK;
  // Only a handle whose exchange ended cleanly goes back for reuse; after a failure, a
  // cancellation or a body cut short its connection is in no known state.
  if (succeeded) handlePool().give(poolKey, std::move(handle));
  handle.reset();

  if (ex.exception) std::rethrow_exception(ex.exception);
  if (succeeded) return std::move(ex.response);
  if (ex.stoppedByCaller && end.finished && end.rc == CURLE_WRITE_ERROR) {
    ex.response.body.clear();
    return std::move(ex.response);
  }
  return transferError(ctx, req, parts, prefix, ex, end, setup.errbuf);
}

}  // namespace

Error loadClientLibrary() {
  return curlLibrary.bind(lc, [](LibCurl& table) {
    return table.curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? Error() : Error("cannot set up libcurl");
  });
}

const Error& clientTimeout() {
  static const Error e("context deadline exceeded (Client.Timeout exceeded)", deadlineExceeded());
  return e;
}

const Error& responseTooLarge() {
  static const Error e("http: response body too large");
  return e;
}

const Error& bodyReadFailure() {
  static const Error e = Error("error reading the response body").withDetail(bodyReadDetail());
  return e;
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  return "";
}

Result<Response> send(const Context& ctx, const Request& req) { return perform(ctx, req, nullptr, nullptr); }

Result<Response> sendStreaming(const Context& ctx, const Request& req,
                               const std::function<void(const Response&)>& onHeaders,
                               const std::function<bool(std::string_view)>& onData) {
  std::function<bool(std::string_view)> sink = onData ? onData : [](std::string_view) { return true; };
  return perform(ctx, req, &onHeaders, &sink);
}

std::string redactUrl(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    std::string_view param = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && urlDecode(param.substr(0, eq)) == "key") {
      out.append(param.substr(0, eq + 1));
      out += "[REDACTED]";
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

bool isSecretHeader(std::string_view name) {
  std::string lower = text::toLower(name);
  return lower == "authorization" || text::endsWith(lower, "key");
}

std::string redactHeaders(const Headers& headers) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!out.empty()) out += '\n';
    out += k + ": " + (isSecretHeader(k) ? std::string("[REDACTED]") : v);
  }
  return out;
}

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::hexDigit(s[i + 1]) >= 0 && text::hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(text::hexDigit(s[i + 1]) * 16 + text::hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace orvane::http
