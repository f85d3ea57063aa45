/*
 * Installs catalogue servers in background tasks and lets clients poll how far each one is.
 * InstallServer queues a record and returns; performInstallation then makes the server's folder,
 * runs the Python or npm commands through runCommandWithOutput and marks the server in the
 * registry. The map and the running task share the record, and mu_ guards both the map and the
 * records' fields. The helpers that change a record take mu_ themselves, so they must be called
 * without it.
 */
#include "api/mcp/mcp_installation_http.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <re2/re2.h>

#include "api/utils.h"
#include "platform/os/environment.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "utils/appdata.h"

namespace orvane::api {

namespace {

constexpr size_t kMaxLogLines = 100;
constexpr size_t kMaxLineBytes = 64 * 1024;

// The local time of day, "15:04:05".
std::string clockTime() {
  const std::string stamp = formatLogStamp(Time::now());  // "YYYY/MM/DD HH:MM:SS"
  return stamp.substr(stamp.size() - 8);
}

// Reads lines from `fd` until its end, or until `stopAt` (set once the command has ended)
// has passed: a line feed ends a line, a carriage return before it is dropped, a line longer
// than 64 KiB keeps its first 64 KiB and the rest of it is read and dropped.
void readLines(int fd, const std::function<void(const std::string&)>& onLine,
               const std::atomic<int64_t>& stopAtNanos) {
  std::string line;
  bool cut = false;
  char buf[16 * 1024];
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
    line.clear();
    cut = false;
  };
  while (true) {
    const int64_t stopAt = stopAtNanos.load();
    // Checked on every round, also while data keeps coming, so a process that goes on writing
    // cannot hold the reader. 0 means no limit is set yet, and the 100 ms poll timeout brings a
    // silent pipe back here.
    if (stopAt && Time::now().unixNano() > stopAt) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit();
      } else if (line.size() < kMaxLineBytes) {
        line += buf[i];
      } else {
        cut = true;
      }
    }
  }
  if (!line.empty() || cut) emit();
}

// Package names go to the package runner as one argument; names that could pass for an
// option, or that hold blanks, control or shell characters, are refused.
bool acceptablePackageName(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fail
  // the blank test below. "@scope/pkg" passes, while "pkg[extra]" is refused for its brackets.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string_view("`$;|&<>(){}[]\\'\"*?!#~,").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// The npm error code when npm could not find or fetch the package ("E404", "ENOTFOUND").
std::string npmFetchError(const std::string& output) {
  // The first match counts: "npm ERR! code E404" gives "E404". A code that does not start with E,
  // as in "npm error code 1", gives an empty text.
  static const RE2 kCode(R"(npm (?:ERR!|error) code (E[A-Z0-9_]+))");
  std::string code;
  if (RE2::PartialMatch(output, kCode, &code)) return code;
  return "";
}

}  // namespace

json::OrderedJson MCPInstallationStatus::toJson() const {
  json::OrderedJson o;
  o["server_id"] = ServerID;
  o["status"] = Status;
  o["progress"] = Progress;
  o["message"] = Message;
  if (!ErrorText.empty()) o["error"] = ErrorText;
  o["started_at"] = mcpTime(StartedAt);
  o["completed_at"] = mcpTime(CompletedAt);
  o["log_output"] = json::OrderedJson::array();
  for (const auto& l : LogOutput) o["log_output"].push_back(l);
  return o;
}

std::string mapMCPCategoryToCapabilityType(const std::string& category) {
  static const std::map<std::string, std::string> kTypes = {
      {"ai", "ai_analysis"},       {"web", "web_interaction"},  {"data", "data_processing"},
      {"file", "file_system"},     {"cloud", "cloud_services"}, {"social", "social_media"},
      {"system", "system_tools"},  {"security", "security"}};
  auto it = kTypes.find(category);
  return it == kTypes.end() ? "general" : it->second;
}

std::string estimateProcessingTime(const std::string&, const std::string& category) {
  if (category == "ai") return "5-15 seconds";
  if (category == "data") return "2-10 seconds";
  if (category == "file") return "1-3 seconds";
  return "1-5 seconds";
}

// Returns the first word after `tool` that is not an option: "npx -y @scope/pkg --stdio" with the
// tool "npx" gives "@scope/pkg". The tool must be a whole word, so "/usr/bin/npx" does not match;
// without a match the result is empty.
std::string extractPackageName(const std::string& installCommand, const std::string& tool) {
  std::vector<std::string> fields;
  for (const auto& f : text::split(text::replaceAll(text::replaceAll(installCommand, "\t", " "), "\n", " "), " ")) {
    // Two blanks in a row leave an empty piece. If it were kept, it would pass the test for '-'
    // below and be returned as the package name.
    if (!f.empty() && f != "\r" && f != "\v" && f != "\f") fields.push_back(f);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != tool) continue;
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[j][0] != '-') return fields[j];
    }
  }
  return "";
}

MCPInstallationService::MCPInstallationService(std::shared_ptr<MCPRegistryService> registry, std::string installDir,
                                               std::chrono::milliseconds verifyLimit)
    : registry_(std::move(registry)), installDir_(std::move(installDir)), verifyLimit_(verifyLimit) {
  if (installDir_.empty()) installDir_ = utils::GetMCPServersDir().valueOr("mcp_servers");
  (void)fs::makeDirs(installDir_, 0755);
}

// The request's context is not used: the work belongs to tasks_, not to the request. An unknown or
// busy server is refused at once, while later failures show only in the record.
Error MCPInstallationService::InstallServer(const Context&, const std::string& serverID) {
  auto server = registry_->GetServerByID(serverID);
  if (!server.ok()) return Error::wrap("server not found", server.error());
  auto rec = std::make_shared<MCPInstallationStatus>();
  {
    // The check and the insert share one lock, so of two simultaneous requests for a server only
    // one starts. A finished or failed record is replaced, so a retry begins with an empty log.
    std::unique_lock lock(mu_);
    auto it = records_.find(serverID);
    // A queued installation is as busy as a running one.
    if (it != records_.end() && (it->second->Status == "installing" || it->second->Status == "pending")) {
      return Error("server is already being installed");
    }
    rec->ServerID = serverID;
    rec->Status = "pending";
    rec->Message = "Installation queued";
    rec->StartedAt = Time::now();
    records_[serverID] = rec;
  }
  // The task has its own copy of the server and a share of the record, but a bare `this`: the
  // service must outlive its tasks.
  tasks_.spawn([this, s = *server, rec] { performInstallation(s, rec); });
  return Error();
}

Result<MCPInstallationStatus> MCPInstallationService::GetInstallationStatus(const std::string& serverID) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(serverID);
  if (it == records_.end()) return Error("no installation status found for server: " + serverID);
  // Returned as a copy, because the task may go on changing the record once the lock is released.
  return *it->second;
}

void MCPInstallationService::updateStatus(const Record& rec, const std::string& status, int64_t progress,
                                          const std::string& message) {
  std::unique_lock lock(mu_);
  rec->Status = status;
  rec->Progress = progress;
  rec->Message = message;
}

void MCPInstallationService::updateStatusError(const Record& rec, const std::string& message) {
  std::unique_lock lock(mu_);
  rec->Status = "failed";
  rec->Progress = 0;
  rec->ErrorText = message;
  rec->CompletedAt = Time::now();
  // mu_ is still held during this call, so neither the registry nor the callback may come back
  // into this service, which would lock mu_ twice.
  registry_->updateServer(rec->ServerID, [](MCPServer& s) {
    s.Status = "available";
    s.UpdatedAt = Time::now();
  });
}

void MCPInstallationService::addLogOutput(const Record& rec, const std::string& line) {
  std::unique_lock lock(mu_);
  rec->LogOutput.push_back("[" + clockTime() + "] " + line);
  while (rec->LogOutput.size() > kMaxLogLines) rec->LogOutput.pop_front();
}

void MCPInstallationService::createCapabilityFromMCPServer(const MCPServer& server) {
  registry_->updateServer(server.ID, [&](MCPServer& s) {
    if (!s.Configuration) s.Configuration.emplace();
    auto& c = *s.Configuration;
    c["capability_id"] = "mcp-" + server.ID;
    c["capability_created"] = "true";
    c["capability_name"] = server.Name;
    c["capability_type"] = mapMCPCategoryToCapabilityType(server.Category);
  });
}

void MCPInstallationService::performInstallation(MCPServer server, Record rec) {
  updateStatus(rec, "installing", 10, "Starting installation...");
  auto dir = fs::joinIdentifier(installDir_, server.ID);
  Error dirErr = dir.ok() ? fs::makeDirs(*dir, 0755) : dir.error();
  if (dirErr) return updateStatusError(rec, "Failed to create directory: " + dirErr.message());
  updateStatus(rec, "installing", 20, "Created installation directory");

  Error err;
  if (server.Type == "python") {
    err = installPythonServer(server, rec, *dir);
  } else if (server.Type == "typescript") {
    err = installTypescriptServer(server, rec, *dir);
  }
  if (err) return updateStatusError(rec, "Installation failed: " + err.message());

  // The registry is changed before the record says "installed", so a client that sees this status
  // finds the catalogue entry already updated.
  registry_->updateServer(server.ID, [](MCPServer& s) {
    s.Status = "installed";
    s.UpdatedAt = Time::now();
  });
  createCapabilityFromMCPServer(server);
  updateStatus(rec, "installed", 98, "Created capability from MCP server");
  updateStatus(rec, "installed", 100, "Installation completed successfully");
  // Locked only now because updateStatus locks mu_ itself; holding it across those calls would
  // deadlock.
  std::unique_lock lock(mu_);
  rec->CompletedAt = Time::now();
}

// The checks run before any command of the installation starts: the tool must be found, the
// install command must name a package, and the name must be acceptable. Nothing else of the
// install command is used.
Result<std::string> MCPInstallationService::packageToInstall(const MCPServer& server, const Record& rec,
                                                             const std::string& tool) {
  if (auto found = lookPath(tool); !found.ok()) return Error::wrap(tool + " not found", found.error());
  updateStatus(rec, "installing", 40, tool + " found, proceeding with installation...");
  const std::string pkg = extractPackageName(server.InstallCommand, tool);
  if (pkg.empty()) return Error("could not extract package name from install command");
  if (!acceptablePackageName(pkg)) return Error("invalid package name: " + json::quote(pkg));
  updateStatus(rec, "installing", 50, "Installing package: " + pkg);
  return pkg;
}

Error MCPInstallationService::installPythonServer(const MCPServer& server, const Record& rec, const std::string& dir) {
  updateStatus(rec, "installing", 30, "Installing Python dependencies...");
  auto found = packageToInstall(server, rec, "uvx");
  if (!found.ok()) return found.error();
  const std::string pkg = *found;
  // A limit of 0 means none, so a slow download is not cut off; only the end of the context of
  // tasks_ stops it.
  auto run = runCommandWithOutput(rec, {"uvx", "install", pkg}, dir, std::chrono::milliseconds(0));
  if (run.error) return Error::wrap("uvx install failed", run.error);
  updateStatus(rec, "installing", 80, "Python package installed successfully");
  addLogOutput(rec, "Installation output: " + run.output);
  updateStatus(rec, "installing", 90, "Verifying installation...");
  // Verification collects its output without logging it line by line.
  auto verify = runCommandWithOutput(nullptr, {"uvx", "run", pkg, "--help"}, "", verifyLimit_);
  // Verification can only add a log line: the package is installed by now, so a failed or
  // timed-out check does not fail the installation.
  if (verify.error) {
    addLogOutput(rec, "Verification warning: " + verify.error.message());
  } else {
    addLogOutput(rec, "Installation verified successfully");
  }
  return Error();
}

// npx fetches and runs the package in one step, so there is no separate install command. A run may
// also fail for the package's own reasons, such as not knowing --help; hence the second try with
// --version. Even two failed runs count as installed unless npm printed an error code. Each run
// has its own verifyLimit_.
Error MCPInstallationService::installTypescriptServer(const MCPServer& server, const Record& rec,
                                                      const std::string& dir) {
  updateStatus(rec, "installing", 30, "Installing Node.js dependencies...");
  auto found = packageToInstall(server, rec, "npx");
  if (!found.ok()) return found.error();
  const std::string pkg = *found;

  // npm naming an error code means the package was not found or could not be fetched: no
  // later run can succeed, and the installation fails.
  auto fetchFailure = [&](const RunOutcome& run) -> Error {
    const std::string code = npmFetchError(run.output);
    if (code.empty()) return Error();
    return Error("npm could not fetch package " + pkg + " (" + code + ")");
  };
  auto run = runCommandWithOutput(rec, {"npx", "-y", pkg, "--help"}, dir, verifyLimit_);
  if (!run.error) {
    updateStatus(rec, "installing", 80, "TypeScript package verified successfully");
    addLogOutput(rec, "Verification output: " + run.output);
  } else {
    if (auto err = fetchFailure(run)) return err;
    auto second = runCommandWithOutput(rec, {"npx", "-y", pkg, "--version"}, "", verifyLimit_);
    if (!second.error) {
      updateStatus(rec, "installing", 80, "TypeScript package verified successfully");
      addLogOutput(rec, "Verification output: " + second.output);
    } else {
      if (auto err = fetchFailure(second)) return err;
      updateStatus(rec, "installing", 80, "Package installation completed (runtime verification)");
      addLogOutput(rec, "Package " + pkg + " will be verified at runtime");
    }
  }
  updateStatus(rec, "installing", 90, "Installation completed");
  return Error();
}

MCPInstallationService::RunOutcome MCPInstallationService::runCommandWithOutput(const Record& rec,
                                                                               std::vector<std::string> argv,
                                                                               const std::string& dir,
                                                                               std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.dir = dir;
  // A protocol server keeps the user's variables (its package may need a key of its own),
  // not the program's secrets.
  opts.env = environmentWithoutProgramSecrets();
  // A group of its own lets a time-out reach the command's children too: npx, for one, runs the
  // package as a further process.
  opts.newProcessGroup = true;
  auto child = ChildProcess::start(opts, {.out = true, .err = true});
  if (!child.ok()) return {"", child.error()};

  std::mutex outMu;
  std::string collected;
  std::atomic<int64_t> stopAt{0};
  // outMu covers the text both reader threads append to. It is released before addLogOutput takes
  // mu_, so the two locks are never held together. Lines of the two streams mix in order of
  // arrival. A null `rec` means the output is only collected.
  auto onLine = [&](const std::string& line) {
    {
      std::lock_guard lock(outMu);
      collected += line;
      collected += '\n';
    }
    if (rec) addLogOutput(rec, line);
  };
  // Each pipe has its own reader: if one were left unread, a child that filled it would block and
  // never end.
  std::thread outReader([&] { readLines((*child)->stdoutFd(), onLine, stopAt); });
  std::thread errReader([&] { readLines((*child)->stderrFd(), onLine, stopAt); });

  auto [ctx, cancel] = limit.count() > 0 ? Context::withTimeout(tasks_.context(), limit)
                                         : Context::withCancel(tasks_.context());
  auto waited = (*child)->wait(ctx);
  Error err;
  if (!waited.ok()) {
    (*child)->terminate(std::chrono::seconds(0));
    err = Error(ctx.err() && tasks_.context().done()
                    ? std::string("installation cancelled")
                    : "timed out after " + text::duration(limit) + ", process group killed");
  } else if (!waited->success()) {
    err = Error(waited->statusText());
  }
  cancel();
  // Whatever still holds the pipes (a child outside the group) does not hold the run.
  stopAt = Time::now().add(std::chrono::seconds(2)).unixNano();
  // The threads use the locals above by reference, so both joins must come before the return;
  // after them `collected` can be read without its lock. The stop time is set only once the wait
  // is over, which leaves the readers up to two seconds for what is still in the pipes.
  outReader.join();
  errReader.join();
  // The output goes back even with an error, because npmFetchError has to search it.
  return {collected, err};
}

http::ServerResponse MCPInstallationService::handleInstallServer(http::ServerRequest& req) {
  if (auto err = InstallServer(req.context, req.var("id"))) return respondWithText(400, err.message());
  // This only says that the work is queued. Its outcome comes from the status route, where a
  // failed installation is also a 200, with the status "failed".
  return respondWithJSON(200, json::OrderedJson{{"message", "Installation started"}});
}

http::ServerResponse MCPInstallationService::handleInstallationStatus(http::ServerRequest& req) const {
  auto rec = GetInstallationStatus(req.var("id"));
  if (!rec.ok()) return respondWithText(404, "Installation status not found");
  json::OrderedJson out;
  out["status"] = rec->toJson();
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
