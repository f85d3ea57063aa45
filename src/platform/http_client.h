// Outgoing HTTP(S) over libcurl.
//
// One exchange per call, bounded by a whole-exchange time limit (connecting, sending and
// reading the whole body) and by the context. Errors read like
//   Post "http://127.0.0.1:9/v1": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
// with the request's address redacted as `redactUrl` does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds timeout{0};  // 0: no limit beyond the context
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

// Sends the request and reads the whole reply.
Result<Response> send(const Context& ctx, const Request& req);

// Sends the request and hands the body to `onData` as it arrives (return false to stop;
// the call then ends with success). The returned response holds status and headers, and
// an empty body. `onHeaders` runs once before the first data with status and headers.
Result<Response> sendStreaming(const Context& ctx, const Request& req,
                               const std::function<void(const Response&)>& onHeaders,
                               const std::function<bool(std::string_view)>& onData);

// Text for logs: the value of the query parameter "key" replaced by "[REDACTED]".
std::string redactUrl(std::string_view url);
// True for headers whose values never reach a log: Authorization and every name that ends
// in "key" (any letter case).
bool isSecretHeader(std::string_view name);
// "Name: value" lines for logs, secret values replaced by "[REDACTED]".
std::string redactHeaders(const Headers& headers);

// Percent-encoding for query values and path segments.
std::string urlEncode(std::string_view s);
std::string urlDecode(std::string_view s);

}  // namespace orvane::http
