// The process's own routes: the health answer and the shutdown request of the GUI. Their
// handlers are defined beside the route table (routes.cpp).
#pragma once

#include "platform/http/server.h"

namespace orvane {
class NotifyQueue;
}

namespace orvane::api {

class ProcessRoutes {
 public:
  // `shutdownQueue` (may be nullptr) gets one value when the shutdown route is called.
  explicit ProcessRoutes(NotifyQueue* shutdownQueue) : shutdownSignalChan_(shutdownQueue) {}

  http::ServerResponse healthHandler(http::ServerRequest& req) const;
  http::ServerResponse handleShutdownRequest(http::ServerRequest& req) const;

 private:
  NotifyQueue* shutdownSignalChan_;
};

}  // namespace orvane::api
