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
  // A value that is no positive number keeps the default.
  if (const char* v = std::getenv("ORVANE_MAX_CONNECTIONS")) {
    const std::string text = text::trimSpace(v);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (!text.empty() && text[0] != '-' && *end == '\0' && n > 0) opts.maxConnections = static_cast<size_t>(n);
  }
  return opts;
}

}  // namespace orvane::utils
