// The status channel and the desktop shell's channel (websocket_handlers.cpp).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace orvane::http {
class WebSocket;
}

namespace orvane::api {

class AuthService;
class OriginPolicy;

class ChannelRoutes {
 public:
  // `authService` (may be nullptr) signs in the desktop shell's channel; `originPolicy` (the
  // browser origins served) outlives the group.
  ChannelRoutes(const std::shared_ptr<AuthService>& authService, const OriginPolicy& originPolicy)
      : authService_(authService), originPolicy_(originPolicy) {}

  http::ServerResponse mainWebSocketHandler(http::ServerRequest& req) const;
  http::ServerResponse desktopSecureWebSocketHandler(http::ServerRequest& req) const;
  // The number of open status-channel connections.
  size_t openStatusConnections() const;

 private:
  std::shared_ptr<AuthService> authService_;
  const OriginPolicy& originPolicy_;
  // Open status-channel connections by connection id ("conn_" and the Unix nanoseconds).
  mutable std::map<std::string, std::shared_ptr<http::WebSocket>> wsConnections_;
  mutable std::shared_mutex wsConnectionsMutex_;
};

// The loopback origins of the GUI on the given ports, by name and by address
// ("http://localhost:8080", "http://127.0.0.1:8080", "http://[::1]:8080", ...).
std::vector<std::string> guiOrigins(std::initializer_list<int> ports);

}  // namespace orvane::api
