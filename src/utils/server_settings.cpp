/*
 * Turns environment variables into settings for the servers. Text is trimmed before it is judged,
 * so an unset, an empty and a blank variable count the same: the address falls back to loopback
 * and the lists come out empty. ServerOptionsFor joins the address, the hosts and the connection
 * cap; origins and proxies are no part of it.
 */
#include "utils/server_settings.h"

#include <cstdlib>

#include "platform/text/text.h"

namespace orvane::utils {

std::string ServerBindAddress() {
  const char* v = std::getenv("ORVANE_BIND_ADDRESS");
  std::string addr = v ? text::trimSpace(v) : std::string();
  return addr.empty() ? "127.0.0.1" : addr;
}

namespace {

// The comma-separated items of a variable, trimmed, without empty ones.
std::vector<std::string> listSetting(const char* name) {
  std::vector<std::string> out;
  const char* v = std::getenv(name);
  if (!v) return out;
  for (const auto& part : text::split(v, ",")) {
    std::string item = text::trimSpace(part);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<std::string> ServerAllowedHosts() {
  std::vector<std::string> out = listSetting("ORVANE_ALLOWED_HOSTS");
  for (auto& name : out) name = text::toLower(name);
  return out;
}

std::vector<std::string> ServerAllowedOrigins() { return listSetting("ORVANE_ALLOWED_ORIGINS"); }

std::vector<std::string> ServerTrustedProxies() { return listSetting("ORVANE_TRUSTED_PROXIES"); }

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
    // strtoull accepts a minus sign and wraps the value, so "-1" would become a huge cap without
    // the sign test. "64" is taken; "64x" stops before the end and "0" fails the last test.
    if (!text.empty() && text[0] != '-' && *end == '\0' && n > 0) opts.maxConnections = static_cast<size_t>(n);
  }
  return opts;
}

}  // namespace orvane::utils
