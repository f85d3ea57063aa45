/*
 * Keeps the configuration records in one map under one shared mutex and serves them over HTTP. A
 * lookup asks the registry when a server has no record yet; an update copies the record, applies
 * the JSON changes, puts the copy back and writes its file. JSON is read in two ways: a member of
 * the wrong kind makes a stored file be skipped whole, but in a change request only that member is
 * ignored. The handlers turn outcomes into replies, and those that update or delete check the id
 * before any record is touched.
 */
#include "api/mcp/mcp_config_http.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <unistd.h>

#include "api/utils.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"
#include "utils/appdata.h"

namespace orvane::api {

namespace {

const char* const kFixedStamp = "1640995200";

// Optional members of a file: null leaves them unset.
Error readOptional(const json::Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  // Unset and empty stay apart: a missing or null member leaves `out` as it is, while [] gives it
  // an empty list. `out` is assigned only once the whole member was read.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  std::vector<std::string> v;
  if (auto err = json::readField(obj, key, v)) return err;
  out = std::move(v);
  return Error();
}

Error readOptional(const json::Json& obj, std::string_view key, std::optional<std::vector<int64_t>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return json::fieldTypeError(*it, key, "[]int64");
  std::vector<int64_t> v;
  for (const auto& e : *it) {
    if (e.is_null()) {
      v.push_back(0);
    } else if (e.is_number_integer() && !(e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX)) {
      // Positive numbers may be held unsigned, so values above INT64_MAX are turned away first:
      // 9223372036854775808 would otherwise wrap to a negative number here.
      v.push_back(e.get<int64_t>());
    } else {
      return json::fieldTypeError(e, key, "int64");
    }
  }
  out = std::move(v);
  return Error();
}

Error readOptional(const json::Json& obj, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_object()) return json::fieldTypeError(*it, key, "map[string]string");
  std::map<std::string, std::string> v;
  for (const auto& [k, e] : it->items()) {
    if (e.is_null()) {
      // A null value becomes an empty text here, whereas applyChanges drops such an entry.
      v[k] = "";
    } else if (e.is_string()) {
      v[k] = e.get<std::string>();
    } else {
      return json::fieldTypeError(e, key, "string");
    }
  }
  out = std::move(v);
  return Error();
}

// A nested record member: absent or null leaves it, another kind than an object fails.
const json::Json* nested(const json::Json& obj, std::string_view key, Error& err) {
  // A null pointer comes back both for an absent member and for one of the wrong kind; only `err`
  // tells them apart, so the caller must check it.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    err = json::fieldTypeError(*it, key, "object");
    return nullptr;
  }
  return &*it;
}

// A number of a change, cut toward zero (and held inside 64 bits).
int64_t truncated(const json::Json& v) {
  // 3.9 gives 3 and -3.9 gives -3. The limits are compared before the cast because converting a
  // double outside the int64_t range is undefined behaviour.
  const double d = v.get<double>();
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

std::vector<std::string> textElements(const json::Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Merges a change into a record. A member that is absent, null or of the wrong kind leaves its
// field alone, and nested records merge member by member: {"health_check": {"timeout": 5}} on a
// default record keeps Enabled true and Interval 30. "server_id" is not looked at, so a change
// cannot move a record to another key or file.
void applyChanges(MCPServerConfig& c, const json::Json& ch) {
  auto get = [&](const json::Json& o, const char* key) -> const json::Json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  auto text = [&](const json::Json& o, const char* key, std::string& out) {
    if (auto* v = get(o, key); v && v->is_string()) out = v->get<std::string>();
  };
  auto flag = [&](const json::Json& o, const char* key, bool& out) {
    if (auto* v = get(o, key); v && v->is_boolean()) out = v->get<bool>();
  };
  auto number = [&](const json::Json& o, const char* key, int64_t& out) {
    if (auto* v = get(o, key); v && v->is_number()) out = truncated(*v);
  };
  text(ch, "name", c.Name);
  text(ch, "description", c.Description);
  if (auto* v = get(ch, "environment"); v && v->is_object()) {
    // The environment is replaced as a whole, not merged: sending {"B": "2"} over a map with A and
    // B leaves only B, and {} empties it.
    std::map<std::string, std::string> env;
    for (const auto& [k, e] : v->items()) {
      if (e.is_string()) env[k] = e.get<std::string>();
    }
    c.Environment = std::move(env);
  }
  if (auto* v = get(ch, "arguments"); v && v->is_array()) c.Arguments = textElements(*v);
  text(ch, "working_dir", c.WorkingDir);
  flag(ch, "auto_start", c.AutoStart);
  flag(ch, "restart_on_fail", c.RestartOnFail);
  number(ch, "max_restarts", c.MaxRestarts);
  if (auto* v = get(ch, "health_check"); v && v->is_object()) {
    flag(*v, "enabled", c.HealthCheck.Enabled);
    number(*v, "interval", c.HealthCheck.Interval);
    number(*v, "timeout", c.HealthCheck.Timeout);
  }
  if (auto* v = get(ch, "resources"); v && v->is_object()) {
    number(*v, "max_memory", c.Resources.MaxMemory);
    number(*v, "max_cpu", c.Resources.MaxCPU);
  }
  if (auto* v = get(ch, "security"); v && v->is_object()) {
    flag(*v, "sandboxed", c.Security.Sandboxed);
    if (auto* a = get(*v, "allowed_paths"); a && a->is_array()) c.Security.AllowedPaths = textElements(*a);
    if (auto* a = get(*v, "allowed_hosts"); a && a->is_array()) c.Security.AllowedHosts = textElements(*a);
    if (auto* a = get(*v, "allowed_ports"); a && a->is_array()) {
      std::vector<int64_t> ports;
      for (const auto& e : *a) {
        if (e.is_number()) ports.push_back(truncated(e));
      }
      c.Security.AllowedPorts = std::move(ports);
    }
    flag(*v, "read_only_mode", c.Security.ReadOnlyMode);
  }
}

}  // namespace

// The one form used for replies and files alike. fromJson and applyChanges read the same keys, so
// a key renamed here must be renamed in both.
json::OrderedJson MCPServerConfig::toJson() const {
  json::OrderedJson o;
  o["server_id"] = ServerID;
  o["name"] = Name;
  o["description"] = Description;
  if (Environment) {
    json::OrderedJson env = json::OrderedJson::object();
    for (const auto& [k, v] : *Environment) env[k] = v;
    o["environment"] = env;
  } else {
    o["environment"] = nullptr;
  }
  o["arguments"] = listOrNull(Arguments);
  o["working_dir"] = WorkingDir;
  o["auto_start"] = AutoStart;
  o["restart_on_fail"] = RestartOnFail;
  o["max_restarts"] = MaxRestarts;
  json::OrderedJson hc;
  hc["enabled"] = HealthCheck.Enabled;
  hc["interval"] = HealthCheck.Interval;
  hc["timeout"] = HealthCheck.Timeout;
  o["health_check"] = hc;
  json::OrderedJson res;
  res["max_memory"] = Resources.MaxMemory;
  res["max_cpu"] = Resources.MaxCPU;
  o["resources"] = res;
  json::OrderedJson sec;
  sec["sandboxed"] = Security.Sandboxed;
  sec["allowed_paths"] = listOrNull(Security.AllowedPaths);
  sec["allowed_hosts"] = listOrNull(Security.AllowedHosts);
  sec["allowed_ports"] = listOrNull(Security.AllowedPorts);
  sec["read_only_mode"] = Security.ReadOnlyMode;
  o["security"] = sec;
  o["created_at"] = CreatedAt;
  o["updated_at"] = UpdatedAt;
  return o;
}

// Reading goes on after a failure, so `c` may be half filled by the end; it is returned only while
// `err` is still empty. `all` keeps the first failure it is given.
Result<MCPServerConfig> MCPServerConfig::fromJson(const json::Json& v) {
  if (!v.is_object()) return json::valueTypeError(v, "api.MCPServerConfig");
  MCPServerConfig c;
  Error err;
  auto all = [&](std::initializer_list<Error> errs) {
    for (const auto& e : errs) {
      if (e && !err) err = e;
    }
  };
  all({json::readField(v, "server_id", c.ServerID), json::readField(v, "name", c.Name),
       json::readField(v, "description", c.Description), readOptional(v, "environment", c.Environment),
       readOptional(v, "arguments", c.Arguments), json::readField(v, "working_dir", c.WorkingDir),
       json::readField(v, "auto_start", c.AutoStart), json::readField(v, "restart_on_fail", c.RestartOnFail),
       json::readField(v, "max_restarts", c.MaxRestarts), json::readField(v, "created_at", c.CreatedAt),
       json::readField(v, "updated_at", c.UpdatedAt)});
  if (auto* hc = nested(v, "health_check", err)) {
    all({json::readField(*hc, "enabled", c.HealthCheck.Enabled), json::readField(*hc, "interval", c.HealthCheck.Interval),
         json::readField(*hc, "timeout", c.HealthCheck.Timeout)});
  }
  if (auto* r = nested(v, "resources", err)) {
    all({json::readField(*r, "max_memory", c.Resources.MaxMemory), json::readField(*r, "max_cpu", c.Resources.MaxCPU)});
  }
  if (auto* s = nested(v, "security", err)) {
    all({json::readField(*s, "sandboxed", c.Security.Sandboxed), readOptional(*s, "allowed_paths", c.Security.AllowedPaths),
         readOptional(*s, "allowed_hosts", c.Security.AllowedHosts),
         readOptional(*s, "allowed_ports", c.Security.AllowedPorts),
         json::readField(*s, "read_only_mode", c.Security.ReadOnlyMode)});
  }
  if (err) return err;
  return c;
}

MCPServerConfig MCPServerConfig::defaults(const MCPServer& server) {
  MCPServerConfig c;
  c.ServerID = server.ID;
  c.Name = server.Name;
  c.Description = server.Description;
  c.Environment.emplace();
  c.Arguments.emplace();
  c.RestartOnFail = true;
  c.MaxRestarts = 3;
  // The values are Enabled, Interval and Timeout, and on the next line MaxMemory and MaxCPU.
  // Braces follow the order of declaration, so moving a field in the struct changes what these
  // numbers set.
  c.HealthCheck = {true, 30, 10};
  c.Resources = {512, 50};
  c.Security.Sandboxed = true;
  c.Security.AllowedPaths = std::vector<std::string>{"/tmp", "/var/tmp"};
  c.Security.AllowedHosts = std::vector<std::string>{"localhost", "127.0.0.1"};
  c.Security.AllowedPorts = std::vector<int64_t>{80, 443, 8080};
  c.CreatedAt = c.UpdatedAt = kFixedStamp;
  return c;
}

MCPConfigService::MCPConfigService(std::shared_ptr<MCPRegistryService> registry, std::string configDir)
    : registry_(std::move(registry)), configDir_(std::move(configDir)) {
  if (configDir_.empty()) configDir_ = utils::GetMCPConfigDir().valueOr("mcp_configs");
  // Failing to make the folder does not stop construction: there is then nothing to load, and
  // trouble with writing shows at the first save.
  if (utils::EnsureDir(configDir_)) (void)fs::makeDirs(configDir_, 0755);
  loadConfigs();
}

// Called from the constructor, before other threads can reach the object, so it takes no lock. A
// file that cannot be read, parsed or converted is passed over and the others still load.
void MCPConfigService::loadConfigs() {
  auto names = fs::listDir(configDir_);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    if (!text::endsWith(name, ".json")) continue;
    auto content = fs::readFile(fs::join(configDir_, name));
    if (!content.ok()) continue;
    auto value = json::parse(*content);
    if (!value.ok()) continue;
    auto config = MCPServerConfig::fromJson(*value);
    if (!config.ok()) continue;
    // The id inside the file is the key, not the file's name; of two files with the same id, the
    // one listed later wins.
    configs_[config->ServerID] = std::move(*config);
  }
}

// The caller must hold mu_ exclusively. Taking it here would deadlock, since a shared_mutex is not
// recursive.
Error MCPConfigService::saveConfig(const MCPServerConfig& config) const {
  // The id names the file: only ids that are safe file names.
  auto path = fs::joinIdentifier(configDir_, config.ServerID);
  if (!path.ok()) return path.error();
  // Configurations carry the servers' tokens: the owner's alone.
  return fs::writeFileAtomic(*path + ".json", json::writeIndented(config.toJson()), 0600);
}

// The registry is asked with no lock held. A default made here stays in memory, as only
// UpdateServerConfig writes files, so after a restart an unchanged default is built again from the
// registry's entry.
Result<MCPServerConfig> MCPConfigService::GetServerConfig(const std::string& serverID) {
  {
    std::shared_lock lock(mu_);
    auto it = configs_.find(serverID);
    if (it != configs_.end()) return it->second;
  }
  auto server = registry_->GetServerByID(serverID);
  if (!server.ok()) return Error::wrap("server not found", server.error());
  std::unique_lock lock(mu_);
  // Another thread may have stored a record between the two locks. emplace then keeps that one and
  // it is returned, so defaults never overwrite an update made in the gap.
  auto [it, inserted] = configs_.emplace(serverID, MCPServerConfig::defaults(*server));
  return it->second;
}

// The exclusive lock is held from the lookup to the file write, so two updates of one server
// follow each other and neither loses the other's members. The registry is called with mu_ held,
// so it must not call back into this service.
Result<MCPServerConfig> MCPConfigService::UpdateServerConfig(const std::string& serverID, const json::Json& changes) {
  std::unique_lock lock(mu_);
  MCPServerConfig config;
  if (auto it = configs_.find(serverID); it != configs_.end()) {
    config = it->second;
  } else {
    auto server = registry_->GetServerByID(serverID);
    if (!server.ok()) return Error::wrap("server not found", server.error());
    config = MCPServerConfig::defaults(*server);
  }
  if (changes.is_object()) applyChanges(config, changes);
  config.UpdatedAt = kFixedStamp;
  configs_[serverID] = config;
  if (auto err = saveConfig(config)) return Error::wrap("failed to save configuration", err);
  return config;
}

Error MCPConfigService::DeleteServerConfig(const std::string& serverID) {
  std::unique_lock lock(mu_);
  configs_.erase(serverID);
  auto path = fs::joinIdentifier(configDir_, serverID);
  if (!path.ok()) return Error::wrap("failed to delete configuration file", path.error());
  const std::string file = *path + ".json";
  // A missing file is no failure: a default that was only read never had one.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Error("failed to delete configuration file: " + text::osError("remove", file, errno));
  }
  return Error();
}

std::map<std::string, MCPServerConfig> MCPConfigService::GetAllConfigs() const {
  std::shared_lock lock(mu_);
  return configs_;
}

namespace {

http::ServerResponse configReply(const MCPServerConfig& c) {
  json::OrderedJson out;
  out["config"] = c.toJson();
  return respondWithJSON(200, out);
}

// A server id names the configuration file: one that is no safe file name is bad input.
std::optional<http::ServerResponse> refuseUnsafeId(const std::string& configDir, const std::string& id) {
  auto path = fs::joinIdentifier(configDir, id);
  if (path.ok()) return std::nullopt;
  return respondWithText(400, path.error().message());
}

}  // namespace

http::ServerResponse MCPConfigService::handleGetConfig(http::ServerRequest& req) {
  auto c = GetServerConfig(req.var("id"));
  if (!c.ok()) return respondWithText(404, c.error().message());
  return configReply(*c);
}

http::ServerResponse MCPConfigService::handleUpdateConfig(http::ServerRequest& req) {
  auto body = json::parseFirst(req.body);
  // null passes as a change without members: the record is still stamped, stored and written.
  // Arrays, texts and numbers are refused.
  if (!body.ok() || !(body->is_object() || body->is_null())) return respondWithText(400, "Invalid JSON");
  // This must come before UpdateServerConfig, which puts the record into the map before saveConfig
  // looks at the id. Without it an unusable id would stay in memory and be answered with 500, not
  // 400.
  if (auto bad = refuseUnsafeId(configDir_, req.var("id"))) return *bad;
  auto c = UpdateServerConfig(req.var("id"), *body);
  if (!c.ok()) return respondWithText(500, c.error().message());
  return configReply(*c);
}

http::ServerResponse MCPConfigService::handleDeleteConfig(http::ServerRequest& req) {
  if (auto bad = refuseUnsafeId(configDir_, req.var("id"))) return *bad;
  if (auto err = DeleteServerConfig(req.var("id"))) return respondWithText(500, err.message());
  return respondWithJSON(200, json::OrderedJson{{"message", "Configuration deleted successfully"}});
}

http::ServerResponse MCPConfigService::handleListConfigs(http::ServerRequest&) const {
  const auto all = GetAllConfigs();
  // Made an object at once, so that an empty map prints as {} and not null. Only servers whose
  // record was loaded, read or changed appear.
  json::OrderedJson configs = json::OrderedJson::object();
  for (const auto& [id, c] : all) configs[id] = c.toJson();
  json::OrderedJson out;
  out["configs"] = configs;
  out["count"] = all.size();
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
