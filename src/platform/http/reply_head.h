// Inside the HTTP layer: the header rules of replies and the writer of a reply's head (its
// status line and headers), apart from the connections that send them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace orvane::http::detail {

// Reply headers the server treats apart when it writes them.
enum class Special { None, Framing, Connection, Date, ContentType };
Special specialHeader(std::string_view name);

// True when `headers` holds one of that name (in any letter case).
bool holdsHeader(std::span<const Headers::value_type> headers, std::string_view name);

// The line `name: value`, the value's line breaks sent as blanks; nothing for a bad name.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// What the connection knows of the reply it is about to send.
struct HeadPlan {
  std::optional<size_t> length;  // the body's; nothing for a streamed reply
  bool chunked = false;          // a streamed reply sent in chunks
  bool keepAlive = true;         // the connection may serve another request after it
  unsigned version = 11;         // of the request: 10 for HTTP/1.0
};

struct Head {
  std::string text;
  bool closeAfter = false;  // the connection ends after this reply
};

// The status line and headers of `res` (a status out of range becomes 500): its headers in
// order with its presets in their place, the framing headers the server's own, "Date" and a
// sniffed "Content-Type" where the reply has none, "Connection" as the plan and the reply say.
Head writeHead(ServerResponse& res, const HeadPlan& plan);

}  // namespace orvane::http::detail
