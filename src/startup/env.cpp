/*
 * Settles what the process runs with: environment variables, the two ports and the secret that
 * signs tokens. The .env candidates are tried in order until one loads; only when none does are
 * the built-in defaults applied. The process environment is the shared state, so it must be
 * settled before the token secret, which looks there for JWT_SECRET first. Failures of these steps
 * become log lines and a fallback value, so start-up goes on.
 */
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text/dotenv.h"
#include "platform/os/fs.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"
#include "startup/embedded_files.h"
#include "startup/startup.h"
#include "utils/appdata.h"
#include "utils/appdata_guard.h"
#include "utils/ports.h"

namespace orvane::startup {

std::vector<std::string> envSearchList() {
  std::vector<std::string> list;
  list.push_back(".env");
  if (auto app = utils::GetAppDataDir(); app.ok()) list.push_back(fs::join(*app, ".env"));
  auto exe = fs::executablePath();
  // With the program at /opt/app/bin/prog this adds /opt/app/bin/.env, then /opt/app/.env. The
  // .env files themselves are not checked here; settleEnvironment skips the missing ones.
  if (exe.ok()) {
    std::string exeDir = fs::dirName(*exe);
    list.push_back(fs::join(exeDir, ".env"));
    list.push_back(fs::join(fs::dirName(exeDir), ".env"));
    std::string resources = fs::join(exeDir, "resources");
    if (fs::exists(resources)) {
      list.push_back(fs::join(resources, ".env"));
      list.push_back(fs::join(fs::join(resources, "backend"), ".env"));
      std::string app = fs::join(resources, "app");
      if (fs::exists(app)) list.push_back(fs::join(app, ".env"));
    }
  }
  return list;
}

void settleEnvironment() {
  for (const auto& candidate : envSearchList()) {
    if (!fs::exists(candidate)) continue;
    log::logf("Found .env file at: {}", candidate);
    // Read in part or whole, it holds secrets that no target may read.
    utils::noteLoadedEnvFile(candidate);
    if (auto err = dotenv::load(candidate)) {
      log::logf("Error loading .env file from {}: {}", candidate, err.message());
      continue;
    }
    log::logf("Successfully loaded environment variables from {}", candidate);
    return;
  }
  log::logLine("No .env file found, loading embedded defaults and system environment variables");
  if (auto err = loadEmbeddedEnv()) {
    log::logf("Warning: Failed to load embedded environment variables: {}", err.message());
  }
}

Error loadEmbeddedEnv() {
  auto text = embedded::defaultEnvFile().readFile("default.env");
  if (!text.ok()) return text.error();
  auto entries = dotenv::parse(*text);
  if (!entries.ok()) return entries.error();
  for (const auto& [name, value] : *entries) {
    if (name.empty() || value.empty()) continue;
    const char* current = std::getenv(name.c_str());
    // A variable set to "" counts as missing, so setenv must be told to overwrite; otherwise the
    // empty value would stay.
    if (current && *current) continue;
    log::logf("Setting default environment variable: {}", name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return Error();
}

Ports settlePorts(int64_t flagGuiPort, const std::string& portsFile) {
  Ports ports;
  int64_t fileGui = 8080;
  auto cfg = utils::ReadPortConfig(portsFile);
  if (!cfg.ok()) {
    log::logf("⚠️  Warning: Failed to read ports.config: {}. Using defaults.", cfg.error().message());
  } else {
    ports.api = cfg->APIPort;
    fileGui = cfg->GUIPort;
  }
  // An explicit 8080 cannot be told from the flag's default: with 3000 in the file, 8080 gives
  // 3000, while 9000 gives 9000.
  ports.gui = flagGuiPort == 8080 ? fileGui : flagGuiPort;
  return ports;
}

Result<std::string> persistentSecret(const std::string& path) {
  // A kept secret is used as it is.
  if (auto kept = fs::readFile(path); kept.ok()) {
    std::string secret = text::trimSpace(*kept);
    if (secret.size() >= 32) {
      (void)::chmod(path.c_str(), 0600);  // whatever mode an earlier run left
      return secret;
    }
  } else if (fs::exists(path)) {
    // Stopping here protects a secret that exists but cannot be read; going on would reach the
    // rename below and replace it, and tokens signed with it would no longer verify.
    return Error("failed to read " + path + ": " + kept.error().message());
  }

  // A new one goes into a private temporary file first and is then put in place, so that
  // no reader ever sees a part of it and two starts at once agree on one secret.
  const std::string secret = id::randomHex(32);
  const std::string tmp = path + ".tmp-" + id::randomHex(6);
  if (auto err = fs::writeFileAtomic(tmp, secret + "\n", 0600)) {
    return Error("failed to create " + tmp + ": " + err.message());
  }

  // link fails when the path already exists, so of two starts at once only one puts its secret in
  // place. Afterwards both names mean the same file, and removing the temporary one leaves the
  // secret.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return secret;
  }
  int e = errno;
  if (e == EEXIST) {
    // Another start made it meanwhile, or the file held no usable secret.
    if (auto kept = fs::readFile(path); kept.ok()) {
      std::string other = text::trimSpace(*kept);
      if (other.size() >= 32) {
        ::unlink(tmp.c_str());
        return other;
      }
    }
    // Reached when the existing file is unreadable or holds fewer than 32 characters; unlike link,
    // rename replaces it.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return secret;
    e = errno;
  }
  ::unlink(tmp.c_str());
  return Error("failed to keep " + path + ": " + text::osError("link", path, e));
}

std::string settleJWTSecret() {
  const char* env = std::getenv("JWT_SECRET");
  if (env && *env) return env;
  log::logLine("⚠️  Warning: Using embedded default JWT secret. Set JWT_SECRET environment variable in production.");
  auto dir = utils::GetConfigDir();
  const std::string path = dir.ok() ? fs::join(*dir, "jwt_secret") : std::string();
  // A missing configuration folder is passed on as the secret's error, so both failures end in the
  // one warning below.
  Result<std::string> secret = dir.ok() ? persistentSecret(path) : Result<std::string>(dir.error());
  if (secret.ok()) {
    // The warning names an embedded secret; what signs the tokens is the kept one.
    log::logf("🔑 Tokens are signed with the random secret kept in {} (made at the first start, reused after)", path);
    return *secret;
  }
  log::logf("⚠️  Warning: Failed to keep the JWT secret: {}. Sign-ins will not survive a restart.",
            secret.error().message());
  // This secret lives only in memory, so the next start cannot verify tokens signed with it.
  return id::randomHex(32);
}

}  // namespace orvane::startup
