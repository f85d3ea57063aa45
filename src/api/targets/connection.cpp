#include "api/targets/connection.h"

#include <mutex>

#include "api/utils.h"
#include "platform/text/text.h"

namespace orvane::api::targets {

namespace {
json::OrderedJson list(const std::optional<std::vector<std::string>>& l) {
  return l ? json::OrderedJson(*l) : json::OrderedJson(nullptr);
}
}  // namespace

json::OrderedJson toJson(const TargetSystem& t) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["type"] = t.type;
  o["description"] = t.description;
  o["status"] = t.status;
  o["capabilities"] = list(t.capabilities);
  o["permissions"] = list(t.permissions);
  o["security"] = t.security;
  o["connectionMethod"] = t.connectionMethod;
  o["dataAccess"] = list(t.dataAccess);
  o["lastActivity"] = formatRFC3339Nano(t.lastActivity);
  o["activeAgents"] = t.activeAgents;
  o["ownerId"] = t.ownerId;
  o["createdAt"] = formatRFC3339Nano(t.createdAt);
  o["updatedAt"] = formatRFC3339Nano(t.updatedAt);
  o["config"] = json::OrderedJson::parse(t.config.dump());
  o["connectionInfo"] = json::OrderedJson::parse(t.connectionInfo.dump());
  return o;
}

Result<std::shared_ptr<TargetSystemConnection>> createConnection(std::shared_ptr<const TargetSystem> target) {
  if (target->type == "browser") return NewBrowserConnection(std::move(target));
  if (target->type == "system") return NewSystemConnection(std::move(target));
  if (target->type == "application") return NewApplicationConnection(std::move(target));
  if (target->type == "network") return NewNetworkConnection(std::move(target));
  if (target->type == "mobile") return NewMobileConnection(std::move(target));
  if (target->type == "filesystem") return NewFilesystemConnection(std::move(target));
  if (target->type == "database") return NewDatabaseConnection(std::move(target));
  return Error("unsupported target type: " + target->type);
}

std::string getStringParam(const json::Json& params, std::string_view key, std::string def) {
  return getStringFromMap(params, key, std::move(def));
}
int64_t getIntParam(const json::Json& params, std::string_view key, int64_t def) {
  return getIntFromMap(params, key, def);
}
bool getBoolParam(const json::Json& params, std::string_view key, bool def) {
  return getBoolFromMap(params, key, def);
}
std::string getStringFromConfig(const json::Json& config, std::string_view key, std::string def) {
  return getStringFromMap(config, key, std::move(def));
}

Error SimpleConnection::Connect(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (connected_) return {};
  if (auto err = connectTest(ctx)) return err;
  connected_ = true;
  startTime_ = Time::now();
  return {};
}

Error SimpleConnection::Disconnect(const Context&) {
  std::unique_lock lock(mu_);
  connected_ = false;
  return {};
}

bool SimpleConnection::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

json::Json SimpleConnection::GetStatus() const {
  std::shared_lock lock(mu_);
  json::Json s = {{"connected", connected_},
                  {"type", GetType()},
                  {"uptime", text::duration(Time::now().since(startTime_))}};
  addStatus(s);
  return s;
}

Result<json::Json> SimpleConnection::Execute(const Context& ctx, const std::string& operation,
                                             const json::Json& params) {
  if (!IsConnected()) return Error(notConnectedText());
  auto result = run(ctx, operation, params);
  if (!result) return Error("unsupported operation: " + operation);
  return std::move(*result);
}

}  // namespace orvane::api::targets
