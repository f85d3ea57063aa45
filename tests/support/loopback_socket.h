// The socket steps of the raw loopback test clients (HttpProbe, RawWebSocket): connect, send
// everything, receive what comes within a time-out, wait for the peer to hang up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::testing {

// A connected TCP socket to 127.0.0.1:port, or -1; a `receiveBufferBytes` above 0 sets the
// socket's receive buffer before it connects (a peer then holds little unread in the kernel);
// `from` (another loopback address, such as "127.0.0.12") is the address it connects from;
// a `maxSegmentBytes` above 0 caps the size of the segments it sends (and so what the peer
// takes for a full segment when it decides to open its window again).
int connectLoopback(int port, int receiveBufferBytes = 0, const std::string& from = "", int maxSegmentBytes = 0);
// A TCP socket bound to 127.0.0.1:port (with SO_REUSEADDR, not yet listening), or -1.
int bindLoopback(int port);
// Sends all of `bytes`; false when the connection failed.
bool sendAll(int fd, std::string_view bytes);
// Appends what arrives within `timeout` to `buffer`; false on end, error or time-out.
bool receiveInto(int fd, std::string& buffer, std::chrono::milliseconds timeout);
// True when the peer closed the connection within `timeout`; bytes that came first are
// appended to `buffer`.
bool waitForEnd(int fd, std::string& buffer, std::chrono::milliseconds timeout);

}  // namespace orvane::testing
