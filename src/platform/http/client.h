// Outgoing HTTP(S) over libcurl.
//
// One exchange per call, bounded by a whole-exchange time limit (connecting, sending and
// reading the whole body), by the context and by a limit on the body's size. Connections
// are kept and reused per host ("scheme://host:port"): calls to one host take turns on the
// connections kept for it, so that a call does not pay a new connection and TLS handshake
// each time; calls in parallel each get a connection of their own. Safe from any thread.
// Redirects are not followed (a 3xx reply is returned as it is); proxies from the
// environment are honoured except for loopback addresses.
//
// Errors before the status and headers arrived read
//   Post "http://127.0.0.1:9/v1": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   Post "http://127.0.0.1:9/v1": context canceled
//   Post "http://127.0.0.1:9/v1": dial tcp 127.0.0.1:9: connect: connection refused
//   Post "http://nohost.invalid/v1": dial tcp: lookup nohost.invalid: no such host
//   Post "http://127.0.0.1:8/v1": EOF                      (closed without an answer)
// with the address's password shown as "***" and redacted as `redactUrl` does. Errors while
// reading the body carry no such prefix and are marked with `bodyReadFailure()`:
//   unexpected EOF                                          (body shorter than announced,
//                                                            chunked body not finished)
//   read tcp 127.0.0.1:40000->127.0.0.1:8: read: connection reset by peer
//   context deadline exceeded (Client.Timeout or context cancellation while reading body)
//   context canceled
//   http: response body too large (more than 67108864 bytes)
// A time-out of the request's own limit keeps `clientTimeout()` as cause (which in turn
// wraps `deadlineExceeded()`); an ended context keeps the context's own error as cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/headers.h"

namespace orvane::http {

inline constexpr size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};  // 0: no limit beyond the context
  // The most body bytes read (or handed to a streaming reader) before the exchange fails
  // with `responseTooLarge()`; a body announced longer fails at once. 0: no limit, for
  // streams whose reader bounds what it keeps and that may run on without end.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
};

struct Response {
  int status = 0;
  Headers headers{};  // names as sent by the server
  std::string body{};
  // The first value of a header, compared without regard to case ("" when absent).
  std::string header(std::string_view name) const;
};

// Error when the client gave up on the exchange because of its own time limit; test with isError.
const Error& clientTimeout();
// Cause of the error when a body passed `Request::maxBodyBytes` (also a `bodyReadFailure()`);
// test with isError.
const Error& responseTooLarge();
// Mark of errors that happened after the status and headers had arrived, while reading the
// body; test with isError.
const Error& bodyReadFailure();

// Loads libcurl and sets it up, once (every exchange does so first); for start-up, which
// has it done beside its other work. The error names the library when it cannot be loaded.
Error loadClientLibrary();

// Sends the request and reads the whole reply.
Result<Response> send(const Context& ctx, const Request& req);

// Sends the request and hands the body to `onData` as it arrives (return false to stop;
// the call then ends with success). The returned response holds status and headers, and
// an empty body. `onHeaders` (may be empty) runs once, as soon as status and headers are
// in, before the first data. Both run on the calling thread; an exception they throw ends
// the exchange and is passed on to the caller.
Result<Response> sendStreaming(const Context& ctx, const Request& req,
                               const std::function<void(const Response&)>& onHeaders,
                               const std::function<bool(std::string_view)>& onData);

// Text for logs: the value of the query parameter "key" replaced by "[REDACTED]".
std::string redactUrl(std::string_view url);
// True for headers whose values never reach a log: Authorization and every name that ends
// in "key" (any letter case).
bool isSecretHeader(std::string_view name);
// "Name: value" lines for logs (joined by "\n", none after the last), secret values
// replaced by "[REDACTED]".
std::string redactHeaders(const Headers& headers);

// Percent-encoding for query values and path segments: every byte other than A-Z a-z 0-9
// "-" "." "_" "~" becomes "%XX" (upper-case hex; a blank is "%20").
std::string urlEncode(std::string_view s);
// Undoes "%XX" (either letter case); "+" stays "+", a "%" not followed by two hex digits stays.
std::string urlDecode(std::string_view s);

}  // namespace orvane::http
