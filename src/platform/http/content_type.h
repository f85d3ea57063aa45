// Content types of replies: from a file name's extension, or sniffed from a body's first bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvane::http {

// "text/javascript; charset=utf-8" for ".js", "image/png" for ".png", ... ("" when unknown).
std::string contentTypeByExtension(std::string_view name);
// A content type from the first bytes of a body: HTML, plain text, PNG, JPEG, GIF, PDF,
// JSON-free text, else "application/octet-stream".
std::string detectContentType(std::string_view data);

}  // namespace orvane::http
