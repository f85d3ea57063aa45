#include "platform/http/static_files.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "platform/http/content_type.h"
#include "platform/os/fs.h"
#include "platform/core/id.h"

namespace orvane {

namespace {

// Lexical clean of a rooted slash path ("/a/./b/../c" -> "/a/c"); the result starts with
// "/" and has no trailing "/" unless it is "/".
std::string cleanRooted(std::string_view p) { return fs::cleanPath("/" + std::string(p)); }

http::ServerResponse textError(int status, std::string message) {
  http::ServerResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::move(message) + "\n";
  return res;
}

http::ServerResponse localRedirect(const http::ServerRequest& req, std::string to) {
  if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
  http::ServerResponse res;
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
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a Range header against a body of `size` bytes. Errors: "invalid range" and
// "invalid range: failed to overlap".
Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return Error("invalid range");
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = trimBlanks(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Error("invalid range");
      std::string_view startText = trimBlanks(ra.substr(0, dash));
      std::string_view endText = trimBlanks(ra.substr(dash + 1));
      ByteRange r{};
      if (startText.empty()) {
        // The last N bytes.
        auto n = parseNonNegative(endText);
        if (!n) return Error("invalid range");
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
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
            int64_t last = std::min(*end, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return Error("invalid range: failed to overlap");
  return out;
}

http::ServerResponse serveContent(const http::ServerRequest& req, std::string_view name,
                                  std::string_view data) {
  http::ServerResponse res;
  std::string ctype = http::contentTypeByExtension(name);
  if (ctype.empty()) ctype = http::detectContentType(data.substr(0, std::min<size_t>(512, data.size())));
  const int64_t size = static_cast<int64_t>(data.size());

  std::string rangeHeader = req.header("Range");
  // Without a validator an If-Range condition never holds: the whole file is sent.
  if (!req.header("If-Range").empty()) rangeHeader.clear();

  res.setHeader("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    auto parsed = parseRange(rangeHeader, size);
    if (!parsed.ok()) {
      auto err = textError(416, parsed.error().message());
      if (parsed.error().message() == "invalid range: failed to overlap") {
        err.setHeader("Content-Range", "bytes */" + std::to_string(size));
      }
      return err;
    }
    ranges = std::move(*parsed);
    int64_t total = 0;
    for (auto& r : ranges) total += r.length;
    if (total > size) ranges.clear();  // asking for more than the file: send it whole
  }

  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    res.status = 206;
    res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                       std::to_string(r.start + r.length - 1) + "/" +
                                       std::to_string(size));
    res.setHeader("Content-Type", ctype);
    res.body.assign(data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
  } else if (ranges.size() > 1) {
    const std::string boundary = id::randomHex(30);
    res.status = 206;
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const auto& r : ranges) {
      res.body += first ? "--" : "\r\n--";
      first = false;
      res.body += boundary;
      res.body += "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                  std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
      res.body += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      res.body.append(data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
    }
    res.body += "\r\n--" + boundary + "--\r\n";
  } else {
    res.status = 200;
    res.setHeader("Content-Type", ctype);
    res.body.assign(data);
  }
  return res;
}

}  // namespace

FileSet::FileSet(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) {
    std::string path = f.path;
    if (!validPath(path) || path == ".") continue;
    files_[path] = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
    dirs_.insert(".");
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      dirs_.insert(path.substr(0, slash));
    }
  }
}

bool FileSet::validPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    std::string_view part = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

bool FileSet::exists(std::string_view name) const {
  if (!validPath(name)) return false;
  return files_.find(name) != files_.end() || dirs_.find(name) != dirs_.end();
}

bool FileSet::isDir(std::string_view name) const {
  return validPath(name) && dirs_.find(name) != dirs_.end();
}

Result<std::string_view> FileSet::readFile(std::string_view name) const {
  if (!validPath(name)) return Error("open " + std::string(name) + ": invalid argument");
  auto it = files_.find(name);
  if (it != files_.end()) return it->second;
  if (dirs_.find(name) != dirs_.end()) return Error("read " + std::string(name) + ": is a directory");
  return Error("open " + std::string(name) + ": file does not exist");
}

Result<std::vector<std::string>> FileSet::readDir(std::string_view name) const {
  if (!isDir(name)) return Error("open " + std::string(name) + ": file does not exist");
  std::string prefix = name == "." ? "" : std::string(name) + "/";
  std::set<std::string> names;
  auto collect = [&](const std::string& path) {
    if (path == "." || path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) return;
    std::string rest = path.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  };
  for (const auto& [path, data] : files_) collect(path);
  for (const auto& path : dirs_) collect(path);
  return std::vector<std::string>(names.begin(), names.end());
}

Result<FileSet> FileSet::sub(std::string_view dir) const {
  if (!isDir(dir)) return Error("sub " + std::string(dir) + ": not a directory");
  if (dir == ".") return *this;
  FileSet out;
  std::string prefix = std::string(dir) + "/";
  out.dirs_.insert(".");
  for (const auto& [path, data] : files_) {
    if (path.compare(0, prefix.size(), prefix) == 0) out.files_[path.substr(prefix.size())] = data;
  }
  for (const auto& path : dirs_) {
    if (path.compare(0, prefix.size(), prefix) == 0) out.dirs_.insert(path.substr(prefix.size()));
  }
  return out;
}

http::ServerResponse serveFiles(const FileSet& files, const http::ServerRequest& req) {
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');

  // ".../index.html" is served under its folder's address.
  constexpr std::string_view kIndex = "/index.html";
  if (upath.size() >= kIndex.size() &&
      upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    return localRedirect(req, "./");
  }

  std::string clean = cleanRooted(upath);
  std::string name = clean == "/" ? "." : clean.substr(1);
  if (!files.exists(name)) return textError(404, "404 page not found");

  if (files.isDir(name)) {
    if (upath.back() != '/') return localRedirect(req, fs::baseName(upath) + "/");
    std::string index = name == "." ? "index.html" : name + "/index.html";
    auto data = files.readFile(index);
    if (!data.ok()) return textError(404, "404 page not found");  // never a folder listing
    return serveContent(req, index, *data);
  }
  if (upath.back() == '/') return localRedirect(req, "../" + fs::baseName(upath));
  auto data = files.readFile(name);
  if (!data.ok()) return textError(500, "500 Internal Server Error");
  return serveContent(req, name, *data);
}

}  // namespace orvane
