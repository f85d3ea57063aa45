// Start-up, as `main` runs it in order: the command line, the
// environment (".env" search and embedded defaults), the two ports, the token-signing secret,
// and the GUI server with the browser opener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"

namespace orvane::startup {

// ---- Command line

struct Flags {
  bool production = false;  // serve the embedded GUI bundle, skip the sample data
  int64_t guiPort = 8080;   // 8080 gives way to the ports file
  bool cleanDB = false;     // delete and recreate the database folder first
};

struct FlagParse {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  Flags flags;
  std::string error;  // "flag provided but not defined: -x", ...
};

// Parses the arguments after the program name: "-name" or "--name", the value after "=" or
// as the next argument, a boolean flag alone meaning true; parsing stops at the first
// argument that is not a flag (or after "--"); the rest is ignored.
FlagParse parseFlagArgs(const std::vector<std::string>& args);
// The usage text: "Usage of <program>:" and each flag with its help text and default.
std::string usageText(const std::string& program);
// Parses the process's command line; prints the usage and ends the process with status 0
// on "-h"/"-help", prints the error and the usage and ends it with status 2 on a bad flag.
Flags parseCommandLine(int argc, char** argv);

// ---- Environment

// The ".env" candidates in search order (only those whose condition holds).
std::vector<std::string> envSearchList();
// Loads the first candidate that loads; when none does, applies the embedded defaults.
// Every failure is a warning line.
void settleEnvironment();
// Applies "default.env" to the variables that are unset or empty.
Error loadEmbeddedEnv();

// ---- Ports

struct Ports {
  int64_t api = 8081;
  int64_t gui = 8080;
};
// Reads "ports.config" (a failure is a warning and gives 8081 and 8080); the GUI port is the
// file's unless the flag's value is other than 8080.
Ports settlePorts(int64_t flagGuiPort, const std::string& portsFile = "ports.config");

// ---- One instance per home

// The lock file in the application-data folder.
inline constexpr const char* kInstanceLockFile = "orvane.lock";
// Takes the exclusive lock on the application-data folder's lock file and keeps it for the
// rest of the process (the file then holds this process's id). When another instance holds
// it: "Another Orvane instance is already running with the data folder <dir> (pid <n>)".
Error lockAppData(const std::string& appDataDir);

// ---- Token-signing secret

// JWT_SECRET when it is set and not empty. Otherwise the warning line, then the random
// secret kept in the file "jwt_secret" (mode 0600) of the configuration folder, made on
// the first start and reused after (64 hexadecimal digits; the text itself is the secret).
std::string settleJWTSecret();
// The persistent secret in `path`: read when the file holds one, else made and kept.
Result<std::string> persistentSecret(const std::string& path);

// ---- GUI server

// The slot through which the GUI task hands its HTTP server to the main task.
class ServerSlot {
 public:
  void set(std::shared_ptr<http::Server> server);
  std::shared_ptr<http::Server> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<http::Server> server_;
};

// What the GUI task tells the main task before the browser is opened: that its server
// listens (production) or that starting it failed, so no browser is sent to an address
// where something else may answer.
class GUIStatus {
 public:
  enum class State { Starting, Listening, Failed };
  void set(State state);
  // The state as soon as it is no longer Starting, else Starting after `timeout`.
  State wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::Starting;
};

// The GUI server's handler over the embedded bundle (`bundle` holds "gui/dist/...").
http::ServerResponse serveGUIPath(const FileSet& bundle, const FileSet& dist, const http::ServerRequest& req);
// Serves the embedded bundle on `port` until shut down (then the closed-server error);
// `status` learns when it listens.
Error serveStaticGUI(int64_t port, ServerSlot& slot, GUIStatus* status = nullptr);
// Runs the GUI's development server through npm in "./gui" and waits for it: "npm install"
// first when "./gui/node_modules" is missing, then "npm run dev -- --port <port> --host
// <bind address>".
Error startReactGUI(int64_t port);
// Starts "xdg-open <url>" without waiting for it (its end is reaped in the background).
Error openBrowser(const std::string& url);

}  // namespace orvane::startup
