// The filesystem kind: twelve file and folder operations below one base folder, with
// optional allowed and denied path prefixes, a read-only switch and a size limit for the
// contents that pass through the API.
//
// Every path is checked twice: once as text (the cleaned path joined to the base) and once
// as the file system resolves it (symbolic links followed as far as the path exists), so a
// link inside the base cannot lead outside it or around the lists. No path may reach inside
// the application-data folder (the authentication database, the document store, the
// signing secret), the program's own /proc entries or the .env files it loaded, whatever
// the base; tree-wide operations (and permission changes) may not name a parent of the
// application-data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "api/targets/app_data_guard.h"
#include "api/targets/connection.h"
#include "platform/core/id.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {

// Carries out file and folder operations for one configured base folder and answers in JSON. The
// constructor reads the settings once; after that run picks a handler by operation name, turning
// writing ones away first when the target is read-only. A handler takes its parameters, has
// validate turn the caller's path into a cleaned absolute one, and makes its system calls on that
// result, while replies repeat the path as the caller wrote it. Glob is a self-contained name
// matcher used by the search. The constant is the size limit in bytes, 104857600, for targets that
// set none.
constexpr int64_t kDefaultMaxFileSize = 100 * 1024 * 1024;

// Takes the error number as an argument, so the caller passes errno straight after the failed
// call, before something else can change it.
std::string statError(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + text::errnoText(e);
}

// Modification time in the machine's local zone, with the nanoseconds kept.
json::Json timeText(const struct stat& st) {
  return formatRFC3339Nano(Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local());
}

// Describes whatever the caller examined: with lstat a link appears as itself, with stat as the
// file it leads to.
json::Json entryObject(const std::string& name, const struct stat& st) {
  return {{"name", name},
          {"isDir", S_ISDIR(st.st_mode)},
          {"size", static_cast<int64_t>(st.st_size)},
          {"modTime", timeText(st)}};
}

// Shell-style matching of one name: "*", "?", "[...]" with ranges and "^", "\" escapes.
// Characters are UTF-8 code points; an invalid byte counts as one.
class Glob {
 public:
  explicit Glob(std::string_view pattern) : p_(pattern) {}

  // Nothing for a malformed pattern.
  std::optional<bool> match(std::string_view name) const {
    // The whole pattern is checked before matching starts, because matchFrom uses class results
    // and reads past a backslash without testing them. It also makes a malformed pattern give
    // nothing for every name, even one that would differ at the first character.
    if (!valid()) return std::nullopt;
    return matchFrom(0, name);
  }

 private:
  // Gives the code point at i and its length in bytes; i must lie inside s. The lead byte sets the
  // length: C3 A9 starts with 110, so two bytes, and 3 shifted left by 6 joined with 29 hex gives
  // E9, the letter é.
  static std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length returned is at least 1 even for a broken sequence, so loops that step by it
    // advance.
    if (len == 0 || i + len > s.size()) return {c, 1};
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 2) return {c, 1};
      cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
  }

  // One class member character at `i` (escapes taken); nothing when malformed.
  std::optional<uint32_t> classChar(size_t& i) const {
    // A bare "-" or "]" cannot be a member and has to be escaped. The end of the pattern also
    // gives nothing, which is what stops matchClass on an unclosed class.
    if (i >= p_.size() || p_[i] == '-' || p_[i] == ']') return std::nullopt;
    if (p_[i] == '\\' && ++i >= p_.size()) return std::nullopt;
    auto [cp, len] = decode(p_, i);
    i += len;
    return cp;
  }

  // The class starting after "[" at `i`: whether `c` is in it, `i` moved past "]";
  // nothing when malformed. With no `c` it only checks the form.
  std::optional<bool> matchClass(size_t& i, std::optional<uint32_t> c) const {
    bool negated = false;
    if (i < p_.size() && p_[i] == '^') {
      negated = true;
      ++i;
    }
    bool hit = false;
    int ranges = 0;
    for (;;) {
      // "]" closes the class only after at least one member, so "[]" reaches classChar, is refused
      // there and counts as malformed.
      if (i < p_.size() && p_[i] == ']' && ranges > 0) {
        ++i;
        break;
      }
      auto lo = classChar(i);
      if (!lo) return std::nullopt;
      uint32_t hi = *lo;
      // A single character is a range of one. In "[a-c]" the bounds are 97 and 99, so b, 98, is a
      // hit; "[a-]" is malformed, and "[c-a]" is well formed but contains nothing.
      if (i < p_.size() && p_[i] == '-') {
        ++i;
        auto h = classChar(i);
        if (!h) return std::nullopt;
        hi = *h;
      }
      // The loop goes on after a hit, because i has to end up past "]" for the caller to continue
      // from there.
      if (c && *lo <= *c && *c <= hi) hit = true;
      ++ranges;
    }
    // For "[^a]" and the character b, hit is false and negated true, so the class matches.
    return hit != negated;
  }

  // Stepping one byte at a time outside escapes and classes is enough, since the later bytes of a
  // UTF-8 character are never equal to a backslash or "[".
  bool valid() const {
    for (size_t i = 0; i < p_.size();) {
      if (p_[i] == '\\') {
        if (i + 1 >= p_.size()) return false;
        // Skips the escaped character as well, so "\[" does not open a class.
        i += 1 + decode(p_, i + 1).second;
      } else if (p_[i] == '[') {
        ++i;
        if (!matchClass(i, std::nullopt)) return false;
      } else {
        ++i;
      }
    }
    return true;
  }

  // Matches the pattern from pi against all of s. Everything but a star uses up one character of
  // the name per round; a star tries each possible length by recursion. Needs a pattern that valid
  // has accepted.
  bool matchFrom(size_t pi, std::string_view s) const {
    while (pi < p_.size()) {
      const char pc = p_[pi];
      if (pc == '*') {
        while (pi < p_.size() && p_[pi] == '*') ++pi;
        // Tries the rest of the pattern after zero characters, then one, and so on. For "*.txt"
        // and "a.txt", k = 0 fails because a is not a dot, and k = 1 leaves ".txt", which matches.
        for (size_t k = 0;; ) {
          if (matchFrom(pi, s.substr(k))) return true;
          // Tested after the attempt, so the empty remainder is tried too and a trailing star can
          // take the whole name. A star does not cross a slash.
          if (k >= s.size() || s[k] == '/') return false;
          // Moves by a whole code point, so the rest of the pattern is not tried from the middle
          // of a character.
          k += decode(s, k).second;
        }
      }
      if (s.empty()) return false;
      auto [cp, len] = decode(s, 0);
      if (pc == '?') {
        if (cp == '/') return false;
        ++pi;
      } else if (pc == '[') {
        ++pi;
        // The result can be used without a test because valid has already read this class; pi now
        // stands after its "]".
        if (!*matchClass(pi, cp)) return false;
      } else {
        if (pc == '\\') ++pi;
        auto [want, wlen] = decode(p_, pi);
        if (want != cp) return false;
        pi += wlen;
      }
      s.remove_prefix(len);
    }
    // With the pattern used up, the name must be used up too: "ab" does not match "abc".
    return s.empty();
  }

  // Only a view: the text given to the constructor must outlive the Glob.
  std::string_view p_;
};

Result<json::Json> fail(std::string message) { return Error(std::move(message)); }

// The settings fields are not changed after construction, so the const handlers can read them
// without a lock.
class FilesystemConnection : public SimpleConnection {
 public:
  // The pointer is copied to the base class rather than moved, because the body still reads the
  // settings through it.
  explicit FilesystemConnection(std::shared_ptr<const TargetSystem> target) : SimpleConnection(target) {
    const json::Json& c = target->config;
    basePath_ = getStringFromConfig(c, "basePath", "/tmp");
    allowed_ = stringList(c, "allowedPaths");
    denied_ = stringList(c, "deniedPaths");
    readOnly_ = getBoolParam(c, "readOnly", false);
    maxFileSize_ = getIntParam(c, "maxFileSize", kDefaultMaxFileSize);
  }

  // Follows the read-only rule of run, so a read-only target does not offer operations that it
  // would refuse.
  std::vector<std::string> GetCapabilities() const override {
    std::vector<std::string> caps{"read_file", "list_directory", "get_file_info", "search_files", "watch_directory"};
    if (!readOnly_) {
      caps.insert(caps.end(), {"write_file", "create_directory", "delete_file", "delete_directory", "move_file",
                               "copy_file", "set_permissions"});
    }
    return caps;
  }
  std::string GetType() const override { return "filesystem"; }

 protected:
  // Checks that the base exists, then that a file can be created and written in it. The probe file
  // is closed and removed whether or not the write succeeded.
  Error connectTest(const Context&) override {
    struct stat st {};
    if (::stat(basePath_.c_str(), &st) != 0) {
      return Error("base path not accessible: " + statError("stat", basePath_, errno));
    }
    // A fresh name opened exclusively without following links, so nothing planted in the
    // base is written through.
    int fd = -1;
    std::string probe;
    int e = 0;
    // Only a name already taken is worth another random name, up to five in all; any other error
    // would come back and ends the loop at once.
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
      probe = fs::join(basePath_, ".orvane_test." + id::randomHex(8));
      fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      e = errno;
      if (fd < 0 && e != EEXIST) break;
    }
    Error err;
    if (fd < 0) {
      err = Error(text::osError("open", probe, e));
    } else {
      if (::write(fd, "test", 4) != 4) err = Error(text::osError("write", probe, errno));
      ::close(fd);
      ::unlink(probe.c_str());
    }
    // A read-only target still makes the attempt, but its failure does not stop the connection.
    if (err && !readOnly_) return Error::wrap("write access test failed", err);
    return {};
  }
  std::string notConnectedText() const override { return "filesystem not connected"; }

  void addStatus(json::Json& s) const override {
    s["basePath"] = basePath_;
    s["readOnly"] = readOnly_;
    s["maxFileSize"] = maxFileSize_;
    struct stat st {};
    // Relies on "connected" already being in the status when this is called. The details under
    // diskUsage are those of the base folder's own entry, so the size is not the total of the
    // files below it.
    if (s["connected"].get<bool>() && ::stat(basePath_.c_str(), &st) == 0) {
      json::Json usage = entryObject("", st);
      usage.erase("name");
      usage["path"] = basePath_;
      usage["exists"] = true;
      s["diskUsage"] = std::move(usage);
    }
  }

  // Reading operations are served first; a name that is neither reading nor writing gives nullopt,
  // which is distinct from a failure. The read-only test sits ahead of every writing handler, so a
  // new writing operation belongs below it and in the list.
  std::optional<Result<json::Json>> run(const Context&, const std::string& op, const json::Json& params) override {
    static const std::vector<std::string> writing{"write_file",       "create_directory", "delete_file",
                                                  "delete_directory", "move_file",        "copy_file",
                                                  "set_permissions"};
    const bool writes = std::find(writing.begin(), writing.end(), op) != writing.end();
    if (op == "read_file") return readFile(params);
    if (op == "list_directory") return listDirectory(params);
    if (op == "get_file_info") return fileInfo(params);
    if (op == "search_files") return searchFiles(params);
    if (op == "watch_directory") return watchDirectory(params);
    if (!writes) return std::nullopt;
    if (readOnly_) return fail("filesystem is read-only");
    if (op == "write_file") return writeFile(params);
    if (op == "create_directory") return createDirectory(params);
    if (op == "delete_file") return deleteFile(params);
    if (op == "delete_directory") return deleteDirectory(params);
    if (op == "move_file" || op == "copy_file") return moveOrCopy(op == "move_file", params);
    // Reached only by set_permissions, the one listed name without a branch above. A name added to
    // the list without its own branch would end up here.
    return setPermissions(params);
  }

 private:
  // A missing key or a value that is not an array gives an empty list, and entries that are not
  // texts are dropped. For allowedPaths, an empty list means no restriction.
  static std::vector<std::string> stringList(const json::Json& config, const char* key) {
    std::vector<std::string> out;
    if (!config.is_object()) return out;
    auto it = config.find(key);
    if (it == config.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
  }

  // An absolute path is not joined to the base, and ".." may climb out of it: with base /srv/data,
  // "a/../b" gives /srv/data/b and "../x" gives /srv/x. Refusing the latter is left to checkForm.
  std::string resolve(const std::string& path) const {
    const std::string cleaned = fs::cleanPath(path);
    if (text::startsWith(cleaned, "/")) return cleaned;
    return fs::cleanPath(fs::join(basePath_, cleaned));
  }

  // The checks on one form of the path, the base and the list entries in the same form.
  std::optional<std::string> checkForm(const std::string& p, const std::string& shown, bool real) const {
    // Both sides of a comparison need the same form. If the base is a link, the resolved path
    // starts with the link's destination and would not lie within the base as written. An entry
    // that cannot be resolved is compared as text.
    auto form = [&](const std::string& entry) {
      const std::string lexical = fs::cleanPath(entry);
      if (!real) return lexical;
      return realForm(lexical).value_or(lexical);
    };
    if (!within(p, form(basePath_))) return "path outside base directory: " + shown;
    // Denied entries are tested before the allowed ones, so they win when both cover a path. They
    // are compared as plain text prefixes: /srv/a also denies /srv/ab.
    for (const auto& d : denied_) {
      if (text::startsWith(p, form(d))) return "path is denied: " + shown;
    }
    // An empty list allows everything below the base; otherwise one matching entry is enough.
    if (!allowed_.empty()) {
      bool ok = false;
      for (const auto& a : allowed_) ok = ok || within(p, form(a));
      if (!ok) return "path not in allowed list: " + shown;
    }
    return std::nullopt;
  }

  // The resolved path, or the failure of the checks. `tree`: the operation acts on a whole
  // folder tree, so it may not name a parent of the application-data folder either.
  // The required "path" parameter into `path`, checked and resolved as `validate` does.
  Result<std::string> requiredPath(const json::Json& params, std::string& path) const {
    if (!required(params, "path", path)) return Error("path parameter is required");
    return validate(path);
  }

  Result<std::string> validate(const std::string& path, bool tree = false) const {
    const std::string resolved = resolve(path);
    if (auto why = checkForm(resolved, path, false)) return Error(*why);
    const auto real = realForm(resolved);
    // Without a resolved form it cannot be shown that the path stays inside the base, so it is
    // refused.
    if (!real) return Error("path outside base directory: " + path);
    if (auto why = checkForm(*real, path, true)) return Error(*why);
    for (const auto& app : appDataForms()) {
      for (const std::string* p : {&resolved, &*real}) {
        // Both forms are tested against each application-data form. The tree case also looks the
        // other way round: if the data lies in /srv/app, a tree operation on /srv is refused,
        // because it would take /srv/app with it.
        if (within(*p, app) || (tree && within(app, *p))) return Error("path is denied: " + path);
      }
    }
    if (privateToProgram(resolved)) return Error("path is denied: " + path);
    // Returns the cleaned form, not the one with links resolved, so an operation on a link can act
    // on the link itself, as unlink does.
    return resolved;
  }

  static bool required(const json::Json& params, const char* key, std::string& out) {
    out = getStringParam(params, key, "");
    return !out.empty();
  }

  // The entries of a folder in name order with their own details (links not followed);
  // entries that vanished are left out.
  static Result<json::Json> entries(const std::string& dir, bool withMode) {
    auto names = fs::listDir(dir);
    if (!names.ok()) return Error::wrap("failed to read directory", names.error());
    // Remains null for an empty folder, so replies carry "files": null; callers therefore test for
    // null before counting.
    json::Json files = nullptr;
    for (const auto& name : *names) {
      struct stat st {};
      if (::lstat(fs::join(dir, name).c_str(), &st) != 0) continue;
      json::Json e = entryObject(name, st);
      if (withMode) e["mode"] = text::fileMode(st.st_mode);
      files.push_back(std::move(e));
    }
    return files;
  }

  Result<json::Json> readFile(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return fail("file not found: " + statError("stat", *resolved, errno));
    // Compared before the contents are loaded, so an oversized file is not read into memory.
    if (st.st_size > maxFileSize_) {
      return fail("file too large: " + std::to_string(st.st_size) + " bytes (max: " + std::to_string(maxFileSize_) + ")");
    }
    auto data = fs::readFile(*resolved);
    if (!data.ok()) return Error::wrap("failed to read file", data.error());
    // The number of bytes read from the file; the sanitised text in "data" can differ in length
    // when the file is not valid UTF-8.
    const size_t size = data->size();
    return json::Json{{"success", true}, {"data", text::sanitizeUtf8(*data)}, {"size", size}, {"path", path}};
  }

  Result<json::Json> writeFile(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    // An empty text writes an empty file; no text at all writes nothing.
    auto given = params.is_object() ? params.find("data") : params.end();
    if (!params.is_object() || given == params.end() || !given->is_string()) return fail("data parameter is required");
    const std::string& data = given->get_ref<const std::string&>();
    // Checked before the parent folders are made, so refused data leaves nothing behind on disk.
    if (static_cast<int64_t>(data.size()) > maxFileSize_) {
      return fail("data too large: " + std::to_string(data.size()) + " bytes (max: " + std::to_string(maxFileSize_) + ")");
    }
    if (auto err = fs::makeDirs(fs::dirName(*resolved), 0755)) return Error::wrap("failed to create directory", err);
    if (auto err = fs::writeFile(*resolved, data, 0644)) return Error::wrap("failed to write file", err);
    return json::Json{{"success", true}, {"path", path}, {"size", data.size()}};
  }

  Result<json::Json> listDirectory(const json::Json& params) const {
    std::string path = getStringParam(params, "path", ".");
    // An empty path means the base folder, like a missing one, whereas the handlers that use
    // requiredPath refuse it.
    if (path.empty()) path = ".";
    auto resolved = validate(path);
    if (!resolved.ok()) return resolved.error();
    auto files = entries(*resolved, true);
    if (!files.ok()) return files.error();
    const size_t count = files->is_null() ? 0 : files->size();
    return json::Json{{"success", true}, {"path", path}, {"files", std::move(*files)}, {"count", count}};
  }

  Result<json::Json> fileInfo(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    struct stat st {};
    // Follows links, so the size, time and mode are those of the file a link leads to;
    // list_directory shows the link itself.
    if (::stat(resolved->c_str(), &st) != 0) return fail("file not found: " + statError("stat", *resolved, errno));
    json::Json r = entryObject(fs::baseName(*resolved), st);
    r["success"] = true;
    r["path"] = path;
    r["mode"] = text::fileMode(st.st_mode);
    return r;
  }

  // Depth first from `dir`, the folder itself first, entries in name order; links listed,
  // not followed; a visit that fails is skipped.
  void walk(const std::string& path, const std::string& rel, const Glob& glob, json::Json& matches) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::string name = fs::baseName(path);
    // Each path found is validated anew, so denied places and links leading out of the base are
    // not reported. The check decides what is listed, not where the walk goes. The pattern is
    // compared with the last name alone, not with rel.
    if (validate(path).ok() && glob.match(name).value_or(false)) {
      json::Json m = entryObject(name, st);
      m["path"] = rel;
      matches.push_back(std::move(m));
    }
    // Because lstat was used, a link to a folder is not a folder here, which keeps the walk from
    // going round in circles through links.
    if (!S_ISDIR(st.st_mode)) return;
    auto names = fs::listDir(path);
    if (!names.ok()) return;
    // The starting folder is "." and is not repeated in front of its children: they become "a",
    // then "a/b".
    for (const auto& n : *names) walk(fs::join(path, n), rel == "." ? n : rel + "/" + n, glob, matches);
  }

  Result<json::Json> searchFiles(const json::Json& params) const {
    const std::string path = getStringParam(params, "path", ".");
    auto resolved = validate(path);
    if (!resolved.ok()) return resolved.error();
    const std::string pattern = getStringParam(params, "pattern", "*");
    // Glob holds only a view of pattern, so pattern has to stay a local variable that lives as
    // long as the search.
    const Glob glob(pattern);
    json::Json matches = nullptr;
    if (getBoolParam(params, "recursive", false)) {
      walk(*resolved, ".", glob, matches);
    } else {
      auto names = fs::listDir(*resolved);
      if (!names.ok()) return Error::wrap("failed to read directory", names.error());
      for (const auto& name : *names) {
        struct stat st {};
        // A malformed pattern is not an error: it matches nothing, here as in walk, and the reply
        // has count 0.
        if (!glob.match(name).value_or(false) || ::lstat(fs::join(*resolved, name).c_str(), &st) != 0) continue;
        json::Json m = entryObject(name, st);
        m["path"] = name;
        matches.push_back(std::move(m));
      }
    }
    const size_t count = matches.is_null() ? 0 : matches.size();
    return json::Json{
        {"success", true}, {"path", path}, {"pattern", pattern}, {"matches", std::move(matches)}, {"count", count}};
  }

  // The reply is one snapshot of the folder, stamped with the current time; a later state takes
  // another call. Modes are left out, unlike in list_directory.
  Result<json::Json> watchDirectory(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return fail("directory not found: " + statError("stat", *resolved, errno));
    if (!S_ISDIR(st.st_mode)) return fail("path is not a directory");
    auto files = entries(*resolved, false);
    if (!files.ok()) return files.error();
    const size_t count = files->is_null() ? 0 : files->size();
    return json::Json{{"success", true},
                      {"path", path},
                      {"watching", true},
                      {"files", std::move(*files)},
                      {"count", count},
                      {"timestamp", formatRFC3339Nano(Time::now())}};
  }

  Result<json::Json> createDirectory(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    Error err;
    // Missing parents are created unless the caller sets recursive to false; plain mkdir then
    // fails if the parent is missing or the folder already exists.
    if (getBoolParam(params, "recursive", true)) {
      err = fs::makeDirs(*resolved, 0755);
    } else if (::mkdir(resolved->c_str(), 0755) != 0) {
      err = Error(text::osError("mkdir", *resolved, errno));
    }
    if (err) return Error::wrap("failed to create directory", err);
    return json::Json{{"success", true}, {"path", path}};
  }

  Result<json::Json> deleteFile(const json::Json& params) const {
    std::string path;
    auto resolved = requiredPath(params, path);
    if (!resolved.ok()) return resolved.error();
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return fail("file not found: " + statError("stat", *resolved, errno));
    // stat follows links, so a link to a folder is refused as well. For a link to a file, unlink
    // removes the link and leaves the file it points to.
    if (S_ISDIR(st.st_mode)) return fail("path is a directory, use delete_directory instead");
    if (::unlink(resolved->c_str()) != 0) return fail("failed to delete file: " + text::osError("remove", *resolved, errno));
    return json::Json{{"success", true}, {"path", path}};
  }

  Result<json::Json> deleteDirectory(const json::Json& params) const {
    std::string path;
    if (!required(params, "path", path)) return fail("path parameter is required");
    auto resolved = validate(path, true);
    if (!resolved.ok()) return resolved.error();
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return fail("directory not found: " + statError("stat", *resolved, errno));
    if (!S_ISDIR(st.st_mode)) return fail("path is not a directory");
    Error err;
    // Recursion must be asked for; by default rmdir removes the folder only if it is empty.
    if (getBoolParam(params, "recursive", false)) {
      err = fs::removeAll(*resolved);
    } else if (::rmdir(resolved->c_str()) != 0) {
      err = Error(text::osError("remove", *resolved, errno));
    }
    if (err) return Error::wrap("failed to delete directory", err);
    return json::Json{{"success", true}, {"path", path}};
  }

  Result<json::Json> moveOrCopy(bool move, const json::Json& params) const {
    std::string src, dst;
    if (!required(params, "src", src) || !required(params, "dst", dst)) {
      return fail("src and dst parameters are required");
    }
    // A move can carry off a whole folder, so it gets the tree rule for both paths. A copy handles
    // a single file and does not need it.
    auto from = validate(src, move);
    if (!from.ok()) return Error::wrap("invalid src path", from.error());
    auto to = validate(dst, move);
    if (!to.ok()) return Error::wrap("invalid dst path", to.error());
    if (move) {
      if (auto err = fs::makeDirs(fs::dirName(*to), 0755)) return Error::wrap("failed to create destination directory", err);
      // rename replaces an existing destination file in one step, but it fails when the two paths
      // are on different file systems; there is no fallback to copying.
      if (::rename(from->c_str(), to->c_str()) != 0) {
        return fail("failed to move file: rename " + *from + " " + *to + ": " + text::errnoText(errno));
      }
      return json::Json{{"success", true}, {"src", src}, {"dst", dst}};
    }
    // The source is opened before the destination is created or emptied, so a missing or
    // unreadable source leaves the destination untouched.
    const int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("failed to open source file: " + text::osError("open", *from, errno));
    if (auto err = fs::makeDirs(fs::dirName(*to), 0755)) {
      ::close(in);
      return Error::wrap("failed to create destination directory", err);
    }
    const int out = ::open(to->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
      // Saved first, because closing the source may change errno.
      const int e = errno;
      ::close(in);
      return fail("failed to create destination file: " + text::osError("open", *to, e));
    }
    int64_t copied = 0;
    std::string why;
    char buf[65536];
    // why doubles as the stop flag: while it is empty nothing has failed. A read or write
    // interrupted by a signal is simply repeated.
    while (why.empty()) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = text::osError("read", *from, errno);
      if (n <= 0) break;
      // write may take fewer bytes than offered. After reading 65536 and writing 40000, the next
      // round offers the remaining 25536 from buf + 40000.
      for (ssize_t done = 0; done < n && why.empty();) {
        const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) why = text::osError("write", *to, errno);
        else done += w;
      }
      if (why.empty()) copied += n;
    }
    ::close(in);
    ::close(out);
    if (!why.empty()) return fail("failed to copy file: " + why);
    return json::Json{{"success", true}, {"src", src}, {"dst", dst}, {"size", copied}};
  }

  Result<json::Json> setPermissions(const json::Json& params) const {
    std::string path, mode;
    if (!required(params, "path", path)) return fail("path parameter is required");
    if (!required(params, "mode", mode)) return fail("mode parameter is required");
    // A folder's mode guards its whole tree, so the tree rule of move and delete holds here.
    auto resolved = validate(path, true);
    if (!resolved.ok()) return resolved.error();
    // An octal number of at most 32 bits.
    uint64_t value = 0;
    bool ok = true;
    // Each digit shifts the value by three bits: "755" goes 7, 61, 493, which is 0755. The limit
    // is tested after each digit, so a long text stops early and cannot overflow the 64-bit value.
    for (char ch : mode) {
      if (ch < '0' || ch > '7') ok = false;
      else value = value * 8 + static_cast<uint64_t>(ch - '0');
      if (value > 0xFFFFFFFFull) ok = false;
      if (!ok) break;
    }
    // Reading the first character is possible because an empty mode was refused above.
    if (!ok) return fail((mode[0] == '0' ? "invalid octal mode: " : "invalid mode: ") + mode);
    // Keeps only the read, write and execute bits: "4755" is accepted but applied as 0755, and the
    // reply shows the mode actually set.
    const auto bits = static_cast<mode_t>(value & 0777);
    if (::chmod(resolved->c_str(), bits) != 0) {
      return fail("failed to set permissions: " + text::osError("chmod", *resolved, errno));
    }
    return json::Json{{"success", true}, {"path", path}, {"mode", text::fileMode(bits)}};
  }

  // Kept as configured; checkForm cleans it and resolves its links for each comparison.
  std::string basePath_;
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
  bool readOnly_ = false;
  // In bytes; applies to read_file and write_file, not to copies, whose contents do not pass
  // through a request or reply.
  int64_t maxFileSize_ = kDefaultMaxFileSize;
};

}  // namespace

std::shared_ptr<TargetSystemConnection> NewFilesystemConnection(std::shared_ptr<const TargetSystem> target) {
  return std::make_shared<FilesystemConnection>(std::move(target));
}

}  // namespace orvane::api::targets
