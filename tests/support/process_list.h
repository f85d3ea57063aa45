// Processes looked up by their command line, and folders by the names of their entries
// (to see that children ended and left nothing behind).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvane::testing {

// The processes that still run (zombies aside) whose command line holds `text`.
inline std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream cmd(dir + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (line.find(text) == std::string::npos) continue;
    std::ifstream stat(dir + "/stat");
    std::string all;
    std::getline(stat, all);
    auto close = all.rfind(')');
    if (close == std::string::npos || all.size() <= close + 2 || all[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  if (d) ::closedir(d);
  return out;
}

// The children of `parent` that still run (zombies aside) whose command name is `name`.
inline std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string all;
    std::getline(stat, all);
    // "pid (comm) state ppid ..."
    const auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos || all.size() <= close + 4) continue;
    if (all.compare(open + 1, close - open - 1, name) != 0 || all[close + 2] == 'Z') continue;
    if (std::stol(all.substr(close + 4)) == parent) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  if (d) ::closedir(d);
  return out;
}

// The paths of the entries of `dir` whose names begin with `prefix`.
inline std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace orvane::testing
