/*
 * Picks a Content-Type value in two independent ways: from a name's extension, or from the first
 * bytes of the data. Neither calls the other, so a caller wanting both chooses the order. An
 * unknown extension gives "", whereas detection always gives a type. The only shared state is a
 * constant table, built on first use.
 */
#include "platform/http/content_type.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace orvane::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined
  // behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has its dot at 2 and slash
  // at 4, giving "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = lower(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

std::string detectContentType(std::string_view data) {
  std::string_view s = data.substr(0, std::min<size_t>(512, data.size()));
  auto startsWith = [&](std::string_view sig) { return s.substr(0, sig.size()) == sig; };
  if (startsWith("\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith("\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  if (startsWith("%PDF-")) return "application/pdf";
  // The explicit length is needed: as a plain literal the leading NUL would make an empty
  // signature, which matches every input.
  if (startsWith(std::string_view("\0asm", 4))) return "application/wasm";

  std::string_view t = s;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' ||
                        t.front() == '\r' || t.front() == '\f')) {
    t.remove_prefix(1);
  }
  // Sixteen bytes suffice: the longest signature has 14, plus the byte after it.
  std::string head = lower(t.substr(0, 16));
  static const char* kHtml[] = {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1",
                                "<div", "<font", "<table", "<a", "<style", "<title", "<b",
                                "<body", "<br", "<p", "<!--"};
  for (const char* sig : kHtml) {
    std::string_view sv(sig);
    if (head.size() > sv.size() && head.compare(0, sv.size(), sv) == 0) {
      // The tag must end here, so "<b" rejects "<body>" (next byte 'o') and the separate "<body"
      // entry matches it.
      char after = head[sv.size()];
      if (after == ' ' || after == '>') return "text/html; charset=utf-8";
    }
  }
  if (head.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";

  // Tab, LF, FF, CR, ESC and bytes from 0x80 up count as text; empty data skips the loop and is
  // text/plain.
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace orvane::http
