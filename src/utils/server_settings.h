// Where the process's servers listen and which host names they answer.
//
// `ORVANE_BIND_ADDRESS` (default "127.0.0.1") is the address both servers listen on;
// `ORVANE_ALLOWED_HOSTS` is a comma-separated list of host names accepted in the Host
// header besides the loopback ones; `ORVANE_MAX_CONNECTIONS` (a positive number, default
// 1024) caps the connections each server serves at once; `ORVANE_ALLOWED_ORIGINS` is a
// comma-separated list of browser origins the API serves besides the GUI's own;
// `ORVANE_TRUSTED_PROXIES` is a comma-separated list of peer addresses whose forwarding
// headers count (default: none). All are read at every call.
#pragma once

#include <string>
#include <vector>

#include "platform/http/server.h"

namespace orvane::utils {

std::string ServerBindAddress();
std::vector<std::string> ServerAllowedHosts();
// The listed origins as given (blanks trimmed, empty items left out).
std::vector<std::string> ServerAllowedOrigins();
// The listed addresses as given (blanks trimmed, empty items left out).
std::vector<std::string> ServerTrustedProxies();

// Options for a server on `port` with the bind address, the Host check and the connection
// cap.
http::ServerOptions ServerOptionsFor(int port);

}  // namespace orvane::utils
