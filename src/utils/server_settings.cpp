#include "utils/server_settings.h"

#include <cstdlib>

#include "platform/text/text.h"

namespace orvane::utils {

std::string ServerBindAddress() {
  const char* v = std::getenv("ORVANE_BIND_ADDRESS");
  std::string addr = v ? text::trimSpace(v) : std::string();
  return addr.empty() ? "127.0.0.1" : addr;
}

std::vector<std::string> ServerAllowedHosts() {
  std::vector<std::string> out;
  const char* v = std::getenv("ORVANE_ALLOWED_HOSTS");
  if (!v) return out;
  for (const auto& part : text::split(v, ",")) {
    std::string name = text::trimSpace(part);
    if (!name.empty()) out.push_back(text::toLower(name));
  }
  return out;
}

http::ServerOptions ServerOptionsFor(int port) {
  http::ServerOptions opts;
  opts.address = ServerBindAddress();
  opts.port = port;
  opts.restrictHosts = true;
  opts.allowedHosts = ServerAllowedHosts();
  return opts;
}

}  // namespace orvane::utils
