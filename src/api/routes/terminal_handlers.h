// Terminals of agent sessions and their WebSocket (terminal_handlers.cpp).
#pragma once

#include <memory>

#include "platform/http/server.h"

namespace orvane {
class Timer;
}
namespace orvane::zelvix {
class AgentInferencer;
}

namespace orvane::api {

class OriginPolicy;

class TerminalRoutes {
 public:
  // `originPolicy` (the browser origins served) outlives the group.
  TerminalRoutes(const std::shared_ptr<zelvix::AgentInferencer>& agentInferencer, const OriginPolicy& originPolicy);
  ~TerminalRoutes();

  http::ServerResponse createTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse writeToTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse readFromTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse resizeTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse closeTerminalHandler(http::ServerRequest& req) const;
  http::ServerResponse terminalWebSocketHandler(http::ServerRequest& req) const;

 private:
  std::shared_ptr<zelvix::AgentInferencer> agentInferencer_;
  const OriginPolicy& originPolicy_;
  // The output pumps of the terminal WebSockets, all on one thread (a pump keeps it alive).
  std::shared_ptr<Timer> terminalPumps_;
};

}  // namespace orvane::api
