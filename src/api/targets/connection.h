// Target systems and their live connections.
//
// A `TargetSystem` is the record of one outside system that agents act on; a
// `TargetSystemConnection` is the live object through which the target service reaches it.
// Every kind implements the same seven operations; `createConnection` builds the kind a
// record names (exact type text) without connecting it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/text/json.h"

namespace orvane::api::targets {

struct TargetSystem {
  std::string id;
  std::string name;
  std::string type;
  std::string description;
  std::string status;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> permissions;
  std::string security;
  std::string connectionMethod;
  std::optional<std::vector<std::string>> dataAccess;
  Time lastActivity;
  int64_t activeAgents = 0;
  int64_t ownerId = 0;
  Time createdAt;
  Time updatedAt;
  json::Json config;          // null only where an update left it out
  json::Json connectionInfo;  // the same
};

// The record's JSON form, members in declaration order.
json::OrderedJson toJson(const TargetSystem& t);

class TargetSystemConnection {
 public:
  virtual ~TargetSystemConnection() = default;
  virtual Error Connect(const Context& ctx) = 0;
  virtual Error Disconnect(const Context& ctx) = 0;
  virtual Result<json::Json> Execute(const Context& ctx, const std::string& operation, const json::Json& params) = 0;
  virtual std::vector<std::string> GetCapabilities() const = 0;
  virtual json::Json GetStatus() const = 0;
  virtual std::string GetType() const = 0;
  virtual bool IsConnected() const = 0;
};

// The live connection for the record's kind, not yet connected; "unsupported target type: %s"
// for a kind this build has no connection for.
Result<std::shared_ptr<TargetSystemConnection>> createConnection(std::shared_ptr<const TargetSystem> target);

// The readers of operation parameters and settings: the value under `key` when it has the
// asked JSON kind, else the default; an absent object reads as empty. `getIntParam` takes
// any JSON number, cut toward zero.
std::string getStringParam(const json::Json& params, std::string_view key, std::string def);
int64_t getIntParam(const json::Json& params, std::string_view key, int64_t def);
bool getBoolParam(const json::Json& params, std::string_view key, bool def);
std::string getStringFromConfig(const json::Json& config, std::string_view key, std::string def);

// The common shape of the simple kinds: the record, a connected flag and the start time under
// one lock. A kind gives its connect test, its not-connected text, its operations and its
// status extras.
class SimpleConnection : public TargetSystemConnection {
 public:
  Error Connect(const Context& ctx) override;
  Error Disconnect(const Context& ctx) override;
  Result<json::Json> Execute(const Context& ctx, const std::string& operation, const json::Json& params) override;
  json::Json GetStatus() const override;
  bool IsConnected() const override;

 explicit SimpleConnection(std::shared_ptr<const TargetSystem> target) : target_(std::move(target)) {}

 protected:
  virtual Error connectTest(const Context& ctx) = 0;
  virtual std::string notConnectedText() const = 0;
  // The operation's result; nullopt for an operation the kind does not run.
  virtual std::optional<Result<json::Json>> run(const Context& ctx, const std::string& operation,
                                                const json::Json& params) = 0;
  virtual void addStatus(json::Json&) const {}
  const json::Json& config() const { return target_->config; }

 private:
  std::shared_ptr<const TargetSystem> target_;
  mutable std::shared_mutex mu_;
  bool connected_ = false;
  Time startTime_;
};

std::shared_ptr<TargetSystemConnection> NewSystemConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewApplicationConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewNetworkConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewMobileConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewFilesystemConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewDatabaseConnection(std::shared_ptr<const TargetSystem> target);
std::shared_ptr<TargetSystemConnection> NewBrowserConnection(std::shared_ptr<const TargetSystem> target);
// The browser executables a browser target starts: the first known install path that can be
// run, else the first name found on PATH, else the bare name "google-chrome" ("microsoft-edge").
std::string findChromeBinary();
std::string findEdgeBinary();

}  // namespace orvane::api::targets
