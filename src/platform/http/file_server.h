// The one static file server behind both the embedded file sets and folders on disk.
//
// `serveFileTree` answers a request from a tree of files the way a static file server
// does:
// - the request's (decoded) path names a file below the tree's root, cleaned lexically
//   ("/a/../b" is "b"; nothing above the root can be named);
// - a path ending in "/index.html" is redirected (301) to the same path without
//   "index.html" ("./"), a folder path without a trailing "/" to the path with one, and a
//   file path with a trailing "/" to the path without it; the query is kept;
// - a folder is answered with its "index.html"; a folder without one is answered 404: no
//   folder listing is ever produced;
// - a missing file is answered 404 "404 page not found", one that may not be read 403
//   "403 Forbidden", any other failure 500 "500 Internal Server Error";
// - the content type comes from the file's extension, sniffed from its first bytes when
//   the extension is unknown;
// - byte ranges ("Accept-Ranges: bytes", 206, multipart for several ranges, 416 for a
//   range outside the file); a Range header of another unit than "bytes" is ignored;
// - with a modification time: "Last-Modified", and the conditions If-Modified-Since (304),
//   If-Unmodified-Since (412) and If-Range; If-Match and If-None-Match see no entity tag
//   (none is sent), so only "*" matches.
// Every method is answered alike; the server leaves out the body of a HEAD answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/server.h"

namespace orvane::http {

// One file or folder of a tree, opened.
class OpenedFile {
 public:
  virtual ~OpenedFile() = default;
  virtual bool isDir() const = 0;
  virtual int64_t size() const = 0;
  // Zero when the tree keeps no times (then no Last-Modified and no date conditions).
  virtual Time modTime() const = 0;
  // Exactly `length` bytes from `offset` (an error when fewer are there).
  virtual Result<std::string> read(int64_t offset, int64_t length) const = 0;
};

// A tree of files a file server answers from.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Opens a clean name relative to the root: "." for the root itself, else parts joined by
  // "/" without "." or "..". Errors that carry `fileNotFound()` are answered 404, those
  // that carry `fileForbidden()` 403, others 500.
  virtual Result<std::unique_ptr<OpenedFile>> open(std::string_view name) const = 0;
};

// Causes of open errors; test with isError.
const Error& fileNotFound();
const Error& fileForbidden();

ServerResponse serveFileTree(const FileTree& tree, const ServerRequest& req);

}  // namespace orvane::http
