// The set-up every black-box test of the program shares: a temporary tree with a copy of the
// built program in "bin/", a working folder "work/" (with a "ports.config" that gives the API
// a free port of its own), a home folder with its configuration and
// cache folders, and a clean environment (fake model keys, model addresses on an unused
// loopback port, the MCP catalogue's README on that port too, no browser: ELECTRON_MODE=true unless a test says otherwise;
// the loopback peer is a trusted proxy, so the client addresses tests forward count).
//
//   E2ELayout l;                    // a fresh tree
//   auto env = l.env();             // the base environment, as "NAME=value"
//   setEnv(env, "ELECTRON_MODE", std::nullopt);
//   auto prog = l.start({"-production", "-gui-port", "4321"}, env);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/model_peers.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace orvane::e2e {

// Sets (or with nullopt removes) one variable of an environment list.
void setEnv(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value);

class E2ELayout {
 public:
  E2ELayout();
  const std::string& root() const { return tmp_.path(); }
  std::string bin() const { return root() + "/bin"; }
  std::string program() const { return bin() + "/orvane"; }
  std::string work() const { return root() + "/work"; }
  std::string home() const { return root() + "/home"; }
  std::string config() const { return home() + "/.config"; }
  std::string cache() const { return home() + "/.cache"; }
  std::string appData() const { return config() + "/Orvane"; }
  std::string fakeBin() const { return root() + "/fakebin"; }
  // A fake "xdg-open" in fakeBin() that appends its arguments to this file.
  std::string browserLog() const { return root() + "/browser.log"; }

  std::vector<std::string> env() const;
  // Puts fakeBin() (with the fake xdg-open) first on PATH and lets the browser open.
  void useFakeBrowser(std::vector<std::string>& env) const;
  // A "./gui" with its packages installed and a fake npm in fakeBin() whose development
  // server runs until the program that started it has ended.
  void useFakeDevServer(std::vector<std::string>& env) const;

  std::unique_ptr<testing::Program> start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                          const std::string& dir = "") const;

 private:
  testing::TempDir tmp_;
};

// `env` with the model addresses on the peers and the tests' fake keys of the three vendors.
std::vector<std::string> modelEnv(std::vector<std::string> env, const testing::ModelPeers& peers);

// Writes a file (making its folder).
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

bool exitedWith(const std::optional<int>& status, int code);

// Whether the process has the library `soname` mapped (its file: the soname or a name that
// goes on from it, "libpq.so.5.15").
bool mapsLibrary(pid_t pid, const std::string& soname);

// Whether `done()` comes true within 10 s, asked every 20 ms.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A GET on 127.0.0.1:port, retried until the server answers (bounded).
std::optional<std::string> waitListening(int port, std::chrono::milliseconds timeout);

}  // namespace orvane::e2e
