/*
 * Turns a request path into a reply read from an abstract tree of files. serveFileTree settles the
 * "/index.html" redirect first, opens the cleaned name, swaps a folder for its index page and
 * hands the opened result to serveContent. There the request's conditions are checked before any
 * content is read, then the content type is found, then the byte ranges are parsed, and the body
 * is read whole, as one part or as several. The two fixed errors near the end link both sides:
 * trees put them in their open errors and openError turns them into statuses.
 */
#include "platform/http/file_server.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/id.h"
#include "platform/http/content_type.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::http {

namespace {

// An error that carries neither known cause falls through to 500. Its own text is not copied into
// the reply, so details such as paths stay on the server.
ServerResponse openError(const Error& err) {
  if (isError(err, fileNotFound())) return plainTextReply(404, "404 page not found");
  if (isError(err, fileForbidden())) return plainTextReply(403, "403 Forbidden");
  return plainTextReply(500, "500 Internal Server Error");
}

// A relative `to` is resolved by the client against the address it asked for, so this code need
// not know under which prefix the tree is served. With `to` "docs/" and the query "v=2" the
// Location is "docs/?v=2".
ServerResponse localRedirect(const ServerRequest& req, std::string to) {
  if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
  ServerResponse res;
  res.status = 301;
  res.setHeader("Location", to);
  return res;
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

std::optional<int64_t> parseNonNegative(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined. At v =
    // 922337203685477580 the digit 7 still fits (it gives INT64_MAX) and 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses the range set of a "bytes=" header (the part after "=") against a body of `size`
// bytes. Errors: "invalid range" and "invalid range: failed to overlap".
Result<std::vector<ByteRange>> parseByteRanges(std::string_view set, int64_t size) {
  std::vector<ByteRange> out;
  // Remembers a well-formed range that lies outside the body; it becomes an error only when no
  // other range could be kept.
  bool noOverlap = false;
  while (true) {
    size_t comma = set.find(',');
    // Without a further comma, substr(0, npos) takes the rest of the set. Blank elements are
    // skipped, so "0-1,,5-6" gives two ranges.
    std::string_view ra = text::trimBlanks(set.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Error("invalid range");
      std::string_view startText = text::trimBlanks(ra.substr(0, dash));
      std::string_view endText = text::trimBlanks(ra.substr(dash + 1));
      ByteRange r{};
      if (startText.empty()) {
        // The last N bytes.
        auto n = parseNonNegative(endText);
        if (!n) return Error("invalid range");
        // "-0" asks for no bytes and an empty body has none to give. Neither may yield a range of
        // length 0, whose last position would come before its start.
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the body shrinks to all of it: for size 1000, "-200" gives start
          // 800 and length 200, "-5000" gives start 0 and length 1000.
          int64_t take = std::min(*n, size);
          r.start = size - take;
          r.length = take;
          out.push_back(r);
        }
      } else {
        auto start = parseNonNegative(startText);
        if (!start) return Error("invalid range");
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (endText.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseNonNegative(endText);
            if (!end || *end < r.start) return Error("invalid range");
            // The end position is inclusive and may lie past the body: for size 1000, "990-2000"
            // gives last 999 and length 10.
            int64_t last = std::min(*end, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // One usable range is enough to go on. A set of blanks alone returns an empty list without an
  // error, and serveContent then sends the whole body.
  if (noOverlap && out.empty()) return Error("invalid range: failed to overlap");
  return out;
}

// The range set of a Range header in bytes, or nothing for a header of another unit (which
// a server ignores).
std::optional<std::string_view> byteRangeSet(std::string_view header) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !text::equalFold(text::trimBlanks(header.substr(0, eq)), "bytes")) {
    return std::nullopt;
  }
  return header.substr(eq + 1);
}

// Outcome of a request condition: absent, holds, fails.
enum class Cond { none, yes, no };

bool readsOnly(const ServerRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

// An HTTP date compared at whole seconds against a known modification time.
Cond compareDate(const std::string& header, const Time& modTime, bool wantNotAfter) {
  // Without a usable time the condition counts as absent, so it can neither refuse the request nor
  // lead to a 304.
  if (header.empty() || modTime.isZero() || modTime.unix() == 0) return Cond::none;
  auto t = parseHTTPDate(header);
  if (!t.ok()) return Cond::none;
  bool notAfter = modTime.unix() <= t->unix();
  return notAfter == wantNotAfter ? Cond::yes : Cond::no;
}

// No entity tag is ever sent, so a list of tags matches only as "*".
Cond matchesAnyTag(const std::string& header) {
  if (text::trimBlanks(header).empty()) return Cond::none;
  for (const auto& part : text::split(header, ",")) {
    if (text::trimBlanks(part) == "*") return Cond::yes;
  }
  return Cond::no;
}

// Evaluates the request's conditions; an answer when they settle the request, else the
// Range header still to honour ("" for none).
std::optional<ServerResponse> checkConditions(const ServerRequest& req, const Time& modTime,
                                              std::string& rangeHeader) {
  Cond c = matchesAnyTag(req.header("If-Match"));
  // The date is consulted only when If-Match is absent; an If-Match that is present decides alone.
  if (c == Cond::none) c = compareDate(req.header("If-Unmodified-Since"), modTime, true);
  if (c == Cond::no) {
    ServerResponse res;
    res.status = 412;
    return res;
  }
  Cond noneMatch = matchesAnyTag(req.header("If-None-Match"));
  bool notModified = false;
  if (noneMatch == Cond::yes) {
    // "*" matches whatever is there. For a reading method that means the client's copy will do
    // (304), for others that the request must not go ahead (412).
    if (!readsOnly(req)) {
      ServerResponse res;
      res.status = 412;
      return res;
    }
    notModified = true;
  } else if (noneMatch == Cond::none && readsOnly(req)) {
    notModified = compareDate(req.header("If-Modified-Since"), modTime, true) == Cond::yes;
  }
  if (notModified) {
    ServerResponse res;
    res.status = 304;
    return res;
  }

  rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && readsOnly(req)) {
    std::string ifRange = std::string(text::trimBlanks(req.header("If-Range")));
    if (!ifRange.empty()) {
      // An entity tag never matches (none is sent); a date must be the very modification time.
      auto date = parseHTTPDate(ifRange);
      if (!date.ok() || modTime.isZero() || date->unix() != modTime.unix()) rangeHeader.clear();
    }
  }
  return std::nullopt;
}

ServerResponse serveContent(const ServerRequest& req, std::string_view name, const OpenedFile& file) {
  ServerResponse res;
  const Time modTime = file.modTime();
  if (!modTime.isZero() && modTime.unix() != 0) res.setHeader("Last-Modified", formatHTTPDate(modTime));
  std::string rangeHeader;
  if (auto settled = checkConditions(req, modTime, rangeHeader)) {
    // The settled reply has only a status so far, so replacing its header list loses nothing.
    settled->headers = res.headers;  // Last-Modified stays
    return std::move(*settled);
  }

  const int64_t size = file.size();
  std::string ctype = contentTypeByExtension(name);
  if (ctype.empty()) {
    // read fails when fewer bytes are there than asked for, so the count is capped at the size; a
    // 10-byte file is sniffed from 10 bytes.
    auto head = file.read(0, std::min<int64_t>(512, size));
    if (!head.ok()) return plainTextReply(500, "500 Internal Server Error");
    ctype = detectContentType(*head);
  }

  std::vector<ByteRange> ranges;
  if (auto set = byteRangeSet(rangeHeader)) {
    auto parsed = parseByteRanges(*set, size);
    if (!parsed.ok()) {
      auto err = plainTextReply(416, parsed.error().message());
      if (auto stamp = res.headers; !stamp.empty()) err.headers.insert(err.headers.begin(), stamp.begin(), stamp.end());
      if (parsed.error().message() == "invalid range: failed to overlap") {
        err.setHeader("Content-Range", "bytes */" + std::to_string(size));
      }
      return err;
    }
    ranges = std::move(*parsed);
    int64_t total = 0;
    for (auto& r : ranges) total += r.length;
    // Keeps overlapping ranges from inflating the reply. For size 100, "0-99,0-0" adds up to 101
    // and is answered whole with 200, while "0-49,50-99" adds up to 100 and stays multipart.
    if (total > size) ranges.clear();  // asking for more than the file: send it whole
  }

  res.setHeader("Accept-Ranges", "bytes");
  auto contentRange = [&](const ByteRange& r) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
  };
  if (ranges.size() == 1) {
    auto part = file.read(ranges.front().start, ranges.front().length);
    if (!part.ok()) return plainTextReply(500, "500 Internal Server Error");
    res.status = 206;
    res.setHeader("Content-Range", contentRange(ranges.front()));
    res.setHeader("Content-Type", ctype);
    res.body = std::move(*part);
  } else if (ranges.size() > 1) {
    const std::string boundary = id::randomHex(30);
    res.status = 206;
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const auto& r : ranges) {
      auto part = file.read(r.start, r.length);
      if (!part.ok()) return plainTextReply(500, "500 Internal Server Error");
      // The line break before a delimiter belongs to the delimiter and not to the part's data, so
      // the first one, at the very start of the body, goes without.
      res.body += first ? "--" : "\r\n--";
      first = false;
      res.body += boundary;
      res.body += "\r\nContent-Range: " + contentRange(r);
      res.body += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      res.body += *part;
    }
    res.body += "\r\n--" + boundary + "--\r\n";
  } else {
    auto whole = file.read(0, size);
    if (!whole.ok()) return plainTextReply(500, "500 Internal Server Error");
    res.status = 200;
    res.setHeader("Content-Type", ctype);
    res.body = std::move(*whole);
  }
  return res;
}

}  // namespace

const Error& fileNotFound() {
  static const Error e("file does not exist");
  return e;
}

const Error& fileForbidden() {
  static const Error e("permission denied");
  return e;
}

ServerResponse serveFileTree(const FileTree& tree, const ServerRequest& req) {
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');

  // ".../index.html" is served under its folder's address.
  if (text::endsWith(upath, "/index.html")) return localRedirect(req, "./");

  const std::string clean = fs::cleanPath(upath);
  // Trees expect names without a leading "/": "/a/b.txt" becomes "a/b.txt", and the root becomes
  // ".".
  std::string name = clean == "/" ? "." : clean.substr(1);
  auto opened = tree.open(name);
  if (!opened.ok()) return openError(opened.error());
  std::unique_ptr<OpenedFile> file = std::move(*opened);

  if (file->isDir()) {
    // Without the trailing "/", relative links in the index page would resolve against the parent
    // folder. For "/docs" the client is sent to "docs/".
    if (upath.back() != '/') return localRedirect(req, fs::baseName(upath) + "/");
    // `name` moves on to the index page as well, because serveContent takes the content type from
    // its extension.
    name = name == "." ? "index.html" : name + "/index.html";
    auto index = tree.open(name);
    // Never a folder listing.
    if (!index.ok() || (*index)->isDir()) return plainTextReply(404, "404 page not found");
    file = std::move(*index);
  } else if (upath.back() == '/') {
    // To the client the trailing "/" makes the last part a folder, so "../" is needed to climb out
    // of it before naming the file again.
    return localRedirect(req, "../" + fs::baseName(upath));
  }
  return serveContent(req, name, *file);
}

}  // namespace orvane::http
