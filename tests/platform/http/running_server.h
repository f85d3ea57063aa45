// A server on a free loopback port, serving on a thread of its own, for the HTTP tests.
#pragma once

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/core/context.h"
#include "platform/http/server.h"

namespace orvane::http {

class Running {
 public:
  explicit Running(Handler handler, ServerOptions opts = {}) : server(opts, std::move(handler)) {
    auto err = server.listen();
    EXPECT_FALSE(err) << err.message();
    done = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~Running() {
    if (!stopped) {
      auto r = server.shutdown(Context::withTimeout(Context::background(), std::chrono::seconds(2)).first);
      (void)r;
    }
    if (done.valid()) done.wait();
  }
  Error stop(std::chrono::milliseconds limit) {
    stopped = true;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), limit);
    auto err = server.shutdown(ctx);
    cancel();
    return err;
  }
  int port() const { return server.port(); }
  Server server;
  std::future<Error> done;
  bool stopped = false;
};

}  // namespace orvane::http
