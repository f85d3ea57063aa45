// The network kind (name resolution and the machine's interfaces) and the mobile kind, which
// stands for a device and answers with fixed device data.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "api/targets/connection.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

// The host the connect test resolves: the setting ORVANE_NETWORK_TEST_HOST, else a
// well-known public name.
std::string testHost() {
  const char* v = std::getenv("ORVANE_NETWORK_TEST_HOST");
  // A variable that is set but empty counts as unset, so the fallback name is used then too.
  return v && *v ? v : "google.com";
}

// Gives an empty string for a family other than IPv4 or IPv6, because the buffer starts zeroed and
// neither branch writes to it; lookupHost relies on that to skip such entries. The buffer has the
// IPv6 text size, which also holds the shorter IPv4 form. The pointer must not be null.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every address of `host`, version 4 and 6, in the resolver's order without repeats.
Result<std::vector<std::string>> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type (stream, datagram,
  // raw); asking for one keeps the list short.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read here before another call can
    // change it. Other codes have their own text from gai_strerror.
    const std::string why = rc == EAI_SYSTEM ? text::errnoText(errno) : text::toLower(gai_strerror(rc));
    return Error("lookup " + host + ": " + why);
  }
  std::vector<std::string> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    std::string a = addressText(ai->ai_addr);
    // A linear search keeps the resolver's order, which a set would lose.
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  // The texts in `out` are copies, so the resolver's list can go before either return below.
  freeaddrinfo(res);
  if (out.empty()) return Error("lookup " + host + ": no such host");
  return out;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Joins the names of the set flags with "|" in table order, so IFF_UP, IFF_LOOPBACK and
// IFF_RUNNING give "up|loopback|running". Flags outside the table are dropped, and "0" stands for
// no named flag.
std::string flagsText(unsigned flags) {
  static const std::pair<unsigned, const char*> names[] = {{IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"},
                                                           {IFF_LOOPBACK, "loopback"}, {IFF_POINTOPOINT, "pointtopoint"},
                                                           {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (flags & bit) out += (out.empty() ? "" : "|") + std::string(name);
  }
  return out.empty() ? "0" : out;
}

// Builds one record per interface out of getifaddrs, which lists one entry per address, so an
// interface with two addresses shows up several times and is merged by name.
Result<json::Json> networkInfo() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error("failed to get network interfaces: " + text::errnoText(errno));
  struct Interface {
    unsigned index = 0;
    unsigned flags = 0;
    std::vector<std::string> addresses;
  };
  std::map<std::string, Interface> byName;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    // The first entry of a name creates its record, whatever the address family, so an interface
    // without an IP address is still reported.
    auto& i = byName[ifa->ifa_name];
    i.index = if_nametoindex(ifa->ifa_name);
    i.flags = ifa->ifa_flags;
    // ifa_addr may be null for an interface that has no address, so it is tested before the family
    // is read.
    if (ifa->ifa_addr && (ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6)) {
      i.addresses.push_back(addressText(ifa->ifa_addr) + "/" + std::to_string(prefixLength(ifa->ifa_netmask)));
    }
  }
  // Names and addresses have been copied into byName by now; nothing after this line may use
  // `list`.
  freeifaddrs(list);
  std::vector<std::pair<std::string, Interface>> ordered(byName.begin(), byName.end());
  // The map yields names alphabetically; the stable sort then orders by kernel index and keeps the
  // name order between equal indexes, such as 0, which if_nametoindex returns on failure.
  std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.second.index < b.second.index; });
  // Starts as null and turns into an array at the first push_back, so a machine with no interfaces
  // reports null, not an empty array.
  json::Json interfaces = nullptr;
  for (auto& [name, i] : ordered) {
    interfaces.push_back({{"name", name},
                          {"addresses", i.addresses.empty() ? json::Json(nullptr) : json::Json(i.addresses)},
                          {"flags", flagsText(i.flags)}});
  }
  const size_t count = ordered.size();
  return json::Json{{"success", true}, {"interfaces", std::move(interfaces)}, {"count", count}};
}

// Answers its operations from the local resolver and interface list; no socket to the named host
// is opened here.
class NetworkConnection : public SimpleConnection {
 public:
  using SimpleConnection::SimpleConnection;

  std::vector<std::string> GetCapabilities() const override {
    return {"ping", "port_scan", "dns_lookup", "trace_route", "network_info", "bandwidth_test"};
  }
  std::string GetType() const override { return "network"; }

 protected:
  // Passes as soon as the test host resolves to at least one address.
  Error connectTest(const Context&) override {
    auto r = lookupHost(testHost());
    if (!r.ok()) return Error::wrap("network connectivity test failed", r.error());
    return {};
  }
  std::string notConnectedText() const override { return "network not connected"; }

  // Returns nullopt for an operation it does not handle, which differs from an Error: that means
  // the operation was recognised but failed.
  std::optional<Result<json::Json>> run(const Context&, const std::string& op, const json::Json& params) override {
    if (op == "network_info") return networkInfo();
    // Tested before the host parameter, so an unhandled operation gives nullopt and not a
    // complaint about a missing host.
    if (op != "ping" && op != "dns_lookup") return std::nullopt;
    const std::string host = getStringParam(params, "host", "");
    if (host.empty()) return Result<json::Json>(Error("host parameter is required"));
    // The steady clock is not moved by changes to the system time, so the measured duration cannot
    // turn negative.
    const auto started = std::chrono::steady_clock::now();
    auto ips = lookupHost(host);
    // Here a ping is a timed name lookup. A failed one is still a normal reply, with "success"
    // false and the reason in "error", while dns_lookup below turns the same failure into an
    // Error. On success "error" holds the text "<nil>".
    if (op == "ping") {
      const auto took = std::chrono::steady_clock::now() - started;
      return json::Json{{"success", ips.ok()},
                        {"host", host},
                        {"duration", text::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(took))},
                        {"error", ips.ok() ? std::string("<nil>") : ips.error().message()}};
    }
    if (!ips.ok()) return Result<json::Json>(Error::wrap("DNS lookup failed", ips.error()));
    const size_t count = ips->size();
    return json::Json{{"success", true}, {"host", host}, {"ips", *ips}, {"count", count}};
  }
};

// Holds no device link: the replies are constants, apart from the device id that get_device_info
// repeats from its parameters.
class MobileConnection : public SimpleConnection {
 public:
  using SimpleConnection::SimpleConnection;

  std::vector<std::string> GetCapabilities() const override {
    return {"list_devices", "install_app", "launch_app", "send_notification", "take_screenshot", "get_device_info"};
  }
  std::string GetType() const override { return "mobile"; }

 protected:
  Error connectTest(const Context&) override { return {}; }
  std::string notConnectedText() const override { return "mobile not connected"; }

  std::optional<Result<json::Json>> run(const Context&, const std::string& op, const json::Json& params) override {
    if (op == "list_devices") {
      return json::Json{{"success", true},
                        {"devices", json::Json::array({{{"id", "emulator-5554"},
                                                        {"name", "Android Emulator"},
                                                        {"platform", "android"},
                                                        {"status", "online"}}})},
                        {"count", 1}};
    }
    // The id must be present and not empty, but it is not compared with the one list_devices
    // returns; the same info comes back for each id.
    if (op == "get_device_info") {
      const std::string device = getStringParam(params, "deviceId", "");
      if (device.empty()) return Result<json::Json>(Error("deviceId parameter is required"));
      return json::Json{{"success", true},
                        {"deviceId", device},
                        {"info", {{"model", "Pixel 6"}, {"os", "Android 13"}, {"battery", 85}, {"connected", true}}}};
    }
    return std::nullopt;
  }
};

}  // namespace

// The connection classes are local to this source file, so other code gets them through these two
// functions and sees just the base type.
std::shared_ptr<TargetSystemConnection> NewNetworkConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<NetworkConnection>(std::move(target));
}
std::shared_ptr<TargetSystemConnection> NewMobileConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<MobileConnection>(std::move(target));
}

}  // namespace orvane::api::targets
