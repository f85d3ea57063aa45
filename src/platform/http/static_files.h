// Files laid into the program at build time, and a static file server over them.
//
// A `FileSet` is a read-only tree of files held in memory (the bytes live in the program's
// own data; nothing is read from disk). Names are slash-separated and relative
// ("gui/dist/index.html"); folders are implied by the files' paths and are entries too.
// A name is valid when it is "." or a sequence of non-empty parts without "." or ".."
// (no leading or trailing "/"); an invalid name never names an entry.
//
// `serveFiles` answers a request from a file set with the static file server of
// file_server.h: content types by extension, byte ranges, a folder's "index.html",
// redirects of ".../index.html" and of a folder path without a trailing "/", 404 for a
// folder without an index page (never a listing). Files of a set have no modification time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/server.h"

namespace orvane {

// One file as the generated sources describe it.
struct EmbeddedFile {
  const char* path;  // "gui/dist/index.html"
  const unsigned char* data;
  size_t size;
};

class FileSet {
 public:
  FileSet() = default;
  // A set over files whose bytes outlive it (static data).
  explicit FileSet(const std::vector<EmbeddedFile>& files);

  static bool validPath(std::string_view name);

  // True when `name` names a file or folder of the set.
  bool exists(std::string_view name) const;
  bool isDir(std::string_view name) const;
  // The bytes of a file; errors "open <name>: file does not exist", "open <name>: invalid
  // argument" (an invalid name) or "read <name>: is a directory".
  Result<std::string_view> readFile(std::string_view name) const;
  // The names directly inside a folder, sorted.
  Result<std::vector<std::string>> readDir(std::string_view name) const;
  // The sub-tree below folder `dir` as a set of its own ("sub <dir>: not a directory" when
  // `dir` is not a folder of the set).
  Result<FileSet> sub(std::string_view dir) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;  // "." included when the set is not empty
};

// Serves `req.path` from `files` (the path is taken relative to the set's root).
http::ServerResponse serveFiles(const FileSet& files, const http::ServerRequest& req);

}  // namespace orvane
