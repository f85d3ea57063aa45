// Python's bcrypt module as an implementation independent of libcrypt, for checking hashes
// that our code writes.
#pragma once

#include <string>

#include "platform/os/process.h"

namespace orvane::testing {

// "match" or "mismatch" as Python's bcrypt module answers whether `password` matches `hashed`
// (both travel on standard input); "error: ..." when the check cannot run.
inline std::string pythonBcryptCheck(const std::string& hashed, const std::string& password) {
  ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-c",
               "import sys, bcrypt\n"
               "h, p = sys.stdin.buffer.read().split(b'\\n', 1)\n"
               "print('match' if bcrypt.checkpw(p, h) else 'mismatch')\n"};
  opts.stdinData = hashed + "\n" + password;
  auto r = runProcess(Context(), opts);
  if (!r.ok()) return "error: " + r.error().message();
  if (!r->success()) return "error: " + r->statusText() + " " + r->err;
  return r->out.substr(0, r->out.find('\n'));
}

}  // namespace orvane::testing
