// Checks of a request's declared size, method, path, query values and header values.
//
// The blocked patterns are RE2 expressions (linear-time matching, "." not matching a line
// break), compiled once by the constructor; a pattern blocks a text when it matches anywhere.
// A text is scanned once for all of them together; only when the combined scan cannot
// decide (its memory budget runs out on a long text) are the patterns tried one by one.
// Only values are checked, never parameter or header names. The Host header is not among
// the checked headers: the server's host check has already judged it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/server.h"

namespace orvane::api {

class InputValidator {
 public:
  // 10 MiB: of the declared "Content-Length" and of the bytes read (a chunked body too)
  static constexpr int64_t kMaxRequestSize = 10485760;

  InputValidator();
  ~InputValidator();
  InputValidator(const InputValidator&) = delete;
  InputValidator& operator=(const InputValidator&) = delete;

  // The first failure, in this order: "request size %d exceeds maximum %d" (the declared
  // length, or the bytes read when they are more),
  // "HTTP method %s not allowed", "invalid path: ...", "invalid query parameter %s: ...",
  // "invalid header %s: ..." (header names in their canonical spelling, "X-Custom-Header").
  Error ValidateRequest(const http::ServerRequest& req) const;
  // "path traversal detected" for ".." anywhere, else "null byte detected".
  Error validatePath(std::string_view path) const;
  // "blocked pattern detected: <the pattern's source text>" for the first pattern that matches.
  Error validateInput(std::string_view text) const;

  // The source texts of the blocked patterns, in the order they are tried.
  static const std::vector<std::string>& BlockedPatterns();

 private:
  std::vector<std::string> allowedMethods_;
  struct Patterns;  // the compiled patterns, one by one and together
  std::unique_ptr<Patterns> patterns_;
};

// A header name in its canonical form: the first letter and every letter after "-" upper
// case, the rest lower case ("content-type" -> "Content-Type"); a name holding a blank or
// another character that no header name has stays as it is.
std::string canonicalHeaderName(std::string_view name);

}  // namespace orvane::api
