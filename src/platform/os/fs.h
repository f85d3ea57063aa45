// File-system helpers with OS errors in their usual text form
// ("open /p: no such file or directory").
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/core/error.h"

namespace orvane::fs {

Result<std::string> readFile(const std::string& path);
// Inside a `NoWaitScope` (platform/core/no_wait.h) the three writes below refuse, writing
// nothing: the work there only reads.
// Writes a whole file in place (created with `mode` when new).
Error writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes to a temporary file in the same folder, syncs it, then renames it over `path`
// and syncs the folder, so readers see the old or the new content, never a part; the
// temporary file is removed on failure. With `sync` false nothing waits for the disk: the
// replacement is whole for readers, but a crash may lose it.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644, bool sync = true);
// Makes a file's content, or a folder's names (a rename or a new file in it), durable.
Error syncPath(const std::string& path);
// Syncs the file at `from`, renames it to `to` (replacing what is there) and syncs the
// folder: a file built whole under a name of its own appears at `to` complete and durable.
Error moveIntoPlace(const std::string& from, const std::string& to);
// Creates a folder and its parents (like mkdir -p); an existing folder is success.
Error makeDirs(const std::string& path, mode_t mode = 0755);
Error removeAll(const std::string& path);
bool exists(const std::string& path);
bool isDir(const std::string& path);
// Names in a folder (not "." or ".."), sorted.
Result<std::vector<std::string>> listDir(const std::string& path);
// Joins two path parts with a single "/" between them (an empty part gives the other).
std::string join(std::string_view a, std::string_view b);
// The path of the running program's own file.
Result<std::string> executablePath();
// The lexical clean-up of a slash path: single separators, no "." parts, ".." folded where
// it can be (dropped at the root), no trailing separator; "" becomes "."
// ("a//b/./../c/" -> "a/c", "/../a" -> "/a", "../a" -> "../a").
std::string cleanPath(std::string_view path);
// All but the last element, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string dirName(std::string_view path);
// The last element, trailing slashes dropped ("a/b/" -> "b", "" -> ".", "/" -> "/").
std::string baseName(std::string_view path);
// A new empty folder under the system's temporary area ("$TMPDIR" or "/tmp").
Result<std::string> makeTempDir(std::string_view prefix);

// Identifiers that become file or folder names (agent ids, versions, backup ids, plug-in
// names, ...): 1 to 128 of the characters A-Z a-z 0-9 "_" "." "-", and not "." or "..".
// Such a name never holds a separator, so it always stays below the folder it is put in.
bool isSafeIdentifier(std::string_view id);
// `dir` joined with `id` when `id` is a safe identifier; otherwise the error
// "invalid identifier: ..." (the identifier itself is not repeated).
Result<std::string> joinIdentifier(std::string_view dir, std::string_view id);

// The cause `lockFile` gives when another holder has the lock.
const Error& errFileLocked();  // "resource temporarily unavailable"
// Takes an exclusive lock (flock) on `path` without waiting, creating the file (0600) when
// missing, and returns its descriptor: the lock holds while it stays open (for the rest of
// the process when the caller keeps it). The descriptor is not passed on to child programs.
// Fails with a cause of `errFileLocked` when another open file holds the lock.
Result<int> lockFile(const std::string& path);

}  // namespace orvane::fs
