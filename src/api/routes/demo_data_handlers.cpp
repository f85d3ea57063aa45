// The demo-data switch and its status route.
//
// The backup of owner 1's records is written to a file of the document store's folder
// (mode 0600, a temporary file renamed into place) before anything is cleared, so a
// restart between the two switches loses nothing: a server that finds the file starts
// switched off with that backup held, and switching on restores it and removes the file.
// A switch-off whose backup cannot be written (a full disk) fails and clears nothing; a file
// that is there but cannot be read is never written over: switching off is refused, naming
// it, and the status says so ("backup_error").
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "api/mcp/mcp_registry_http.h"
#include "api/ops/performance_cache.h"
#include "api/ops/workflow_orchestration.h"
#include "api/routes/agent_handlers.h"
#include "api/routes/demo_data_handlers.h"
#include "api/targets/target_service.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

constexpr int64_t kDemoOwner = 1;

const char* stateName(bool enabled) { return enabled ? "enabled" : "disabled"; }

// A time in its plain text form: "2024-01-15 10:30:00.5 +0000 UTC".
std::string plainTimeText(const Time& utc) {
  std::string text = formatRFC3339Nano(utc.utc());  // "2024-01-15T10:30:00.5Z"
  text[10] = ' ';
  text.pop_back();
  return text + " +0000 UTC";
}

constexpr const char* kBackupFileName = "demo_data_backup.json";

// Beside the store's collections, which never take a plain file for one of theirs.
std::string backupFile(const std::string& dbPath) { return fs::join(dbPath, kBackupFileName); }

std::string encodeBackup(const DemoDataBackup& backup) {
  json::OrderedJson agents = json::OrderedJson::array();
  for (const auto& a : backup.agents) agents.push_back(database::toJSON(a));
  json::OrderedJson out;
  out["timestamp"] = formatRFC3339Nano(backup.timestamp);
  out["agents"] = std::move(agents);
  return json::writeIndented(out);
}

Result<Time> timeMember(const json::Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return Error(std::string("missing time \"") + key + "\"");
  return parseRFC3339(j[key].get<std::string>());
}

Result<DemoDataBackup> decodeBackup(const std::string& text) {
  auto j = json::parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object() || !j->contains("agents") || !(*j)["agents"].is_array()) return Error("not a demo data backup");
  DemoDataBackup backup;
  auto when = timeMember(*j, "timestamp");
  if (!when.ok()) return when.error();
  backup.timestamp = *when;
  for (const auto& a : (*j)["agents"]) {
    if (!a.is_object()) return Error("not an agent record");
    database::SimpleAgent agent;
    auto textOf = [&](const char* key) { return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : ""; };
    agent.ID = textOf("id");
    agent.Name = textOf("name");
    agent.Collection = textOf("collection");
    agent.ImageURL = textOf("image_url");
    agent.Status = textOf("status");
    if (a.contains("capabilities") && a["capabilities"].is_array()) {
      for (const auto& c : a["capabilities"]) {
        if (c.is_string()) agent.Capabilities.push_back(c.get<std::string>());
      }
    }
    agent.TokenID = textOf("token_id");
    agent.ContractAddr = textOf("contract_addr");
    if (a.contains("owner_id") && a["owner_id"].is_number_integer()) agent.OwnerID = a["owner_id"].get<int64_t>();
    auto created = timeMember(a, "created_at");
    if (!created.ok()) return created.error();
    agent.CreatedAt = *created;
    if (agent.ID.empty()) return Error("agent record without id");
    backup.agents.push_back(std::move(agent));
  }
  return backup;
}

http::ServerResponse demoReply(json::Json out) { return respondWithJSON(200, out); }

}  // namespace

DemoDataRoutes::DemoDataRoutes(DemoDataStores stores)
    : dbPath_(std::move(stores.dbPath)),
      agentRepo_(std::move(stores.agentRepo)),
      agents_(stores.agents),
      mcpRegistryService_(std::move(stores.mcpRegistry)),
      performanceManager_(std::move(stores.performanceManager)),
      targetSystemService_(std::move(stores.targetSystemService)),
      workflowService_(std::move(stores.workflowService)) {}

Error DemoDataRoutes::CreateSampleData() const { return agents_->CreateSampleData(); }

Result<DemoDataBackup> DemoDataRoutes::createDemoDataBackup(const Context& ctx) const {
  DemoDataBackup backup;
  backup.timestamp = Time::nowUTC();
  auto agents = agentRepo_->GetAgentsByOwner(ctx, kDemoOwner);
  if (!agents.ok()) return Error::wrap("failed to get agents for backup", agents.error());
  backup.agents = std::move(agents).value();
  log::logf("Created demo data backup with {} agents", backup.agents.size());
  return backup;
}

Error DemoDataRoutes::saveDemoDataBackup(const DemoDataBackup& backup) const {
  if (auto err = fs::writeFileAtomic(backupFile(dbPath_), encodeBackup(backup), 0600)) {
    return Error::wrap("failed to save backup", err);
  }
  return Error();
}

// Deletes exactly the records that were backed up: a record stored after the backup was
// read is not in it, and stays.
void DemoDataRoutes::clearSampleAgents(const Context& ctx, const DemoDataBackup& backup) const {
  for (const auto& agent : backup.agents) {
    if (auto err = agentRepo_->DeleteAgent(ctx, agent.ID)) {
      log::logf("Warning: Failed to delete agent {}: {}", agent.ID, err.message());
      continue;
    }
    log::logf("Deleted sample agent: {}", agent.Name);
  }
}

Error DemoDataRoutes::clearAllDemoData(const Context& ctx, const DemoDataBackup* agentsToDelete) const {
  std::vector<std::string> errors;
  // Without a backup of this moment the agent records stay: deleting them would lose them.
  if (agentsToDelete) clearSampleAgents(ctx, *agentsToDelete);
  if (performanceManager_) performanceManager_->GetCacheManager().Clear();
  if (workflowService_) {
    if (auto err = workflowService_->ClearAllWorkflows()) {
      log::logf("Error clearing workflows: {}", err.message());
      errors.push_back("Failed to clear workflows: " + err.message());
    }
  }
  if (mcpRegistryService_) {
    if (auto err = mcpRegistryService_->ClearDemoData()) {
      log::logf("Error clearing MCP demo data: {}", err.message());
      errors.push_back("Failed to clear MCP demo data: " + err.message());
    }
  }
  if (targetSystemService_) targetSystemService_->ClearDemoData();
  if (!errors.empty()) return Error("errors occurred during cleanup: [" + text::join(errors, " ") + "]");
  return Error();
}

void DemoDataRoutes::restoreDemoDataFromBackup(const Context& ctx) const {
  bool all = true;
  for (auto agent : demoDataBackup_->agents) {
    if (auto err = agentRepo_->CreateAgent(ctx, agent)) {
      log::logf("Warning: Failed to restore agent {}: {}", agent.Name, err.message());
      all = false;
      continue;
    }
    log::logf("Restored agent: {}", agent.Name);
  }
  log::logf("Restored demo data from backup (timestamp: {})", plainTimeText(demoDataBackup_->timestamp));
  // The file goes once every record is back; a record that could not be stored keeps it.
  const std::string file = backupFile(dbPath_);
  if (all && fs::exists(file) && ::unlink(file.c_str()) != 0) {
    log::logf("Warning: Failed to remove demo data backup file: {}", text::osError("remove", file, errno));
  }
}

namespace {

// A backup file left by an earlier run, taken up once by a server that holds no backup:
// the switch is then off with that backup held, so that switching on restores it. A file
// that is there but cannot be read is left as it is (it may still be read by hand) and
// named in what comes back: no backup may be written over it.
std::optional<std::string> adoptLeftOverBackup(const std::string& dbPath, std::optional<DemoDataBackup>& held,
                                               bool& enabled) {
  if (held) return std::nullopt;
  const std::string file = backupFile(dbPath);
  if (!fs::exists(file)) return std::nullopt;
  auto data = fs::readFile(file);
  auto backup = data.ok() ? decodeBackup(*data) : Result<DemoDataBackup>(data.error());
  if (!backup.ok()) return "demo data backup " + file + " cannot be read and is kept as it is: " + backup.error().message();
  log::logf("Found demo data backup with {} agents (timestamp: {}); demo data stays off until it is restored",
            backup->agents.size(), plainTimeText(backup->timestamp));
  held = std::move(backup).value();
  enabled = false;
  return std::nullopt;
}

}  // namespace

http::ServerResponse DemoDataRoutes::handleToggleDemoData(http::ServerRequest&) const {
  const Context ctx = Context::background();
  std::unique_lock lock(demoDataMutex_);
  const auto unreadable = adoptLeftOverBackup(dbPath_, demoDataBackup_, demoDataEnabled_);
  std::vector<std::string> errors;
  if (demoDataEnabled_) {
    log::logLine("🔄 Turning OFF demo data - creating backup...");
    // Switching off writes the backup file: one that cannot be read is never written over.
    if (unreadable) {
      log::logf("Error creating demo data backup: {}", *unreadable);
      return respondWithText(409, "Failed to create backup: " + *unreadable);
    }
    const DemoDataBackup* taken = nullptr;
    auto backup = createDemoDataBackup(ctx);
    if (!backup.ok()) {
      // The earlier backup, if any, stays.
      log::logf("Error creating demo data backup: {}", backup.error().message());
      errors.push_back("Failed to create backup: " + backup.error().message());
    } else if (auto err = saveDemoDataBackup(*backup)) {
      // Nothing is cleared unless the backup is on disk: the switch stays on, as it was.
      log::logf("Error creating demo data backup: {}", err.message());
      return respondWithText(500, "Failed to create backup: " + err.message());
    } else {
      demoDataBackup_ = std::move(backup).value();
      taken = &*demoDataBackup_;
    }
    if (auto err = clearAllDemoData(ctx, taken)) {
      log::logf("Error clearing demo data: {}", err.message());
      errors.push_back("Failed to clear demo data: " + err.message());
    }
    demoDataEnabled_ = false;
    log::logLine("✅ Demo data turned OFF");
  } else {
    log::logLine("🔄 Turning ON demo data...");
    if (demoDataBackup_) {
      restoreDemoDataFromBackup(ctx);
    } else if (auto err = CreateSampleData()) {
      log::logf("Error creating demo data: {}", err.message());
      errors.push_back("Failed to create demo data: " + err.message());
    }
    demoDataEnabled_ = true;
    log::logLine("✅ Demo data turned ON");
  }

  json::Json out = {{"status", "success"},
                    {"enabled", demoDataEnabled_},
                    {"message", std::string("Demo data ") + stateName(demoDataEnabled_)},
                    {"timestamp", formatRFC3339Nano(Time::nowUTC())},
                    {"has_backup", demoDataBackup_.has_value()}};
  if (!errors.empty()) {
    out["status"] = "partial_success";
    out["errors"] = errors;
    out["message"] =
        std::string("Demo data toggle completed with some errors. Current state: ") + stateName(demoDataEnabled_);
  }
  return demoReply(std::move(out));
}

http::ServerResponse DemoDataRoutes::handleDemoDataStatus(http::ServerRequest&) const {
  std::unique_lock lock(demoDataMutex_);
  const auto unreadable = adoptLeftOverBackup(dbPath_, demoDataBackup_, demoDataEnabled_);
  json::Json out = {{"enabled", demoDataEnabled_},
                    {"has_backup", demoDataBackup_.has_value()},
                    {"timestamp", formatRFC3339Nano(Time::nowUTC())}};
  if (demoDataBackup_) out["backup_timestamp"] = formatRFC3339Nano(demoDataBackup_->timestamp);
  if (unreadable) out["backup_error"] = *unreadable;
  return demoReply(std::move(out));
}

}  // namespace orvane::api
