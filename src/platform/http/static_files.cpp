/*
 * Keeps files that live in the program's memory in a map from path to byte view, with the folders
 * implied by those paths in a separate set, and serves them over HTTP. The constructor fills both
 * containers; look-ups, listings and sub-trees afterwards only read them. A request goes from
 * serveFiles through a temporary EmbeddedTree, whose open turns a name into an EmbeddedEntry for
 * the general file server. Bytes are copied only when an entry is read, so the data must outlive
 * the sets and entries that view it.
 */
#include "platform/http/static_files.h"

#include "platform/core/time.h"
#include "platform/http/file_server.h"

namespace orvane {

namespace {

class EmbeddedEntry : public http::OpenedFile {
 public:
  EmbeddedEntry(bool dir, std::string_view data) : dir_(dir), data_(data) {}
  bool isDir() const override { return dir_; }
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  Time modTime() const override { return Time::zero(); }  // built into the program: no time
  Result<std::string> read(int64_t offset, int64_t length) const override {
    if (offset < 0 || length < 0 || offset + length > size()) return Error("unexpected EOF");
    return std::string(data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }

 private:
  bool dir_;
  std::string_view data_;
};

class EmbeddedTree : public http::FileTree {
 public:
  explicit EmbeddedTree(const FileSet& files) : files_(files) {}
  Result<std::unique_ptr<http::OpenedFile>> open(std::string_view name) const override {
    if (!files_.exists(name)) return Error("open " + std::string(name) + ": file does not exist", http::fileNotFound());
    // Folders are picked out before readFile, which answers a folder name with an error. Their
    // entry carries no data, so its size is 0.
    if (files_.isDir(name)) return std::unique_ptr<http::OpenedFile>(new EmbeddedEntry(true, {}));
    auto data = files_.readFile(name);
    if (!data.ok()) return data.error();
    return std::unique_ptr<http::OpenedFile>(new EmbeddedEntry(false, *data));
  }

 private:
  // Held by reference, so the set must outlive the tree; serveFiles builds the tree for a single
  // call.
  const FileSet& files_;
};

}  // namespace

FileSet::FileSet(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) {
    std::string path = f.path;
    // Invalid paths are skipped without an error, and so is ".", which is kept for the root
    // folder.
    if (!validPath(path) || path == ".") continue;
    // When a path occurs twice, the later entry replaces the earlier one.
    files_[path] = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
    dirs_.insert(".");
    // Records every parent folder: "gui/dist/index.html" adds "gui", then "gui/dist".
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
  // "a/" fails on the empty part after its slash, "/a" on the empty part before it.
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
  // For "gui" the prefix is "gui/", so "gui/dist/index.html" leaves "dist/index.html" and yields
  // "dist", while "guide/x" does not match. The set merges a name reached through several paths.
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
  // The loops below find only paths under `dir`, so the new root has to be added by hand. The new
  // set shares the byte views and copies no file data.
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
  return http::serveFileTree(EmbeddedTree(files), req);
}

}  // namespace orvane
