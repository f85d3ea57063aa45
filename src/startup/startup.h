// Start-up, as `main` runs it in order: the command line, the
// environment (".env" search and embedded defaults), the two ports, the token-signing secret,
// and the GUI server with the browser opener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"
#include "platform/os/child_reaper.h"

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

// ---- Disk

// What follows a failed start-up step's error when the disk that holds `path` (a folder, or
// its nearest existing parent) is full, less than 1 MiB left for this process:
// "; the disk holding <path> is full (<n> bytes free)"; otherwise "".
std::string diskFullNote(const std::string& path);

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
// the first start and reused after (64 hexadecimal digits; the text itself is the secret),
// and a line naming that file.
std::string settleJWTSecret();
// The persistent secret in `path`: read when the file holds one, else made and kept.
Result<std::string> persistentSecret(const std::string& path);

// ---- Tasks

// A task of start-up's own (the API server's, the GUI server's): a named thread that the
// shutdown joins once the task has ended. A task still in its start-up steps when the
// shutdown's deadline passes is left to end with the process, as the shutdown describes.
class StartupTask {
 public:
  StartupTask() = default;
  ~StartupTask();  // joins a task that has ended; one still running must not be destroyed
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

  // Runs `body` on a new thread called `name` (at most 15 bytes).
  void start(const std::string& name, std::function<void()> body);
  // Waits while `ctx` runs for the task to end, then joins it; true when it has been
  // joined (or never started), false when it still runs.
  bool join(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread thread_;
};

// ---- GUI server

// The slot through which the GUI task hands its HTTP server to the main task. Once the main
// task has closed it (at shutdown), a server comes too late and is refused.
class ServerSlot {
 public:
  // False once the slot is closed.
  bool set(std::shared_ptr<http::Server> server);
  std::shared_ptr<http::Server> get() const;
  // Closes the slot and gives the server it holds (none when the GUI task set none).
  std::shared_ptr<http::Server> close();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<http::Server> server_;
  bool closed_ = false;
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
// Serves the embedded bundle on `port` until shut down (then the closed-server error, also
// when the slot was closed before the server was made); `status` learns when it listens.
Error serveStaticGUI(int64_t port, ServerSlot& slot, GUIStatus* status = nullptr);
// Starts the GUI's development server through npm in "./gui": "npm install" first when
// "./gui/node_modules" is missing, then "npm run dev -- --port <port> --host <bind
// address>". Neither is waited for here: `children` watches them, starts the server once the
// install has succeeded, and hears how the server ends. `failed` gets the error of a step
// that fails and of a server that ends with one (on the reaper's thread, or on this one for
// what fails before a child runs).
void startReactGUI(int64_t port, ChildReaper& children, std::function<void(const Error&)> failed);
// Starts "xdg-open <url>" without waiting for it; `children` reaps it when it ends. What the
// opener writes to its standard output and error becomes one log line once it has ended;
// when it ends with a failure status (or by a signal), `failed` gets that status as its
// error (on the reaper's thread). An opener that cannot be started is the error returned.
Error openBrowser(const std::string& url, ChildReaper& children, std::function<void(const Error&)> failed = {});

}  // namespace orvane::startup
