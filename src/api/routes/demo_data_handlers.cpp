// The demo-data switch and its status route.
#include <mutex>

#include "api/simple_server.h"
#include "api/utils.h"
#include "platform/core/log.h"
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

http::ServerResponse demoReply(json::Json out) { return respondWithJSON(200, out); }

}  // namespace

Result<DemoDataBackup> SimpleAPIServer::createDemoDataBackup(const Context& ctx) const {
  DemoDataBackup backup;
  backup.timestamp = Time::nowUTC();
  auto agents = agentRepo_->GetAgentsByOwner(ctx, kDemoOwner);
  if (!agents.ok()) return Error::wrap("failed to get agents for backup", agents.error());
  backup.agents = std::move(agents).value();
  log::logf("Created demo data backup with {} agents", backup.agents.size());
  return backup;
}

// Deletes exactly the records that were backed up: a record stored after the backup was
// read is not in it, and stays.
void SimpleAPIServer::clearSampleAgents(const Context& ctx, const DemoDataBackup& backup) const {
  for (const auto& agent : backup.agents) {
    if (auto err = agentRepo_->DeleteAgent(ctx, agent.ID)) {
      log::logf("Warning: Failed to delete agent {}: {}", agent.ID, err.message());
      continue;
    }
    log::logf("Deleted sample agent: {}", agent.Name);
  }
}

Error SimpleAPIServer::clearAllDemoData(const Context& ctx, const DemoDataBackup* agentsToDelete) const {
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

void SimpleAPIServer::restoreDemoDataFromBackup(const Context& ctx) const {
  for (auto agent : demoDataBackup_->agents) {
    if (auto err = agentRepo_->CreateAgent(ctx, agent)) {
      log::logf("Warning: Failed to restore agent {}: {}", agent.Name, err.message());
      continue;
    }
    log::logf("Restored agent: {}", agent.Name);
  }
  log::logf("Restored demo data from backup (timestamp: {})", plainTimeText(demoDataBackup_->timestamp));
}

http::ServerResponse SimpleAPIServer::handleToggleDemoData(http::ServerRequest&) const {
  const Context ctx = Context::background();
  std::unique_lock lock(demoDataMutex_);
  std::vector<std::string> errors;
  if (demoDataEnabled_) {
    log::logLine("🔄 Turning OFF demo data - creating backup...");
    const DemoDataBackup* taken = nullptr;
    auto backup = createDemoDataBackup(ctx);
    if (!backup.ok()) {
      // The earlier backup, if any, stays.
      log::logf("Error creating demo data backup: {}", backup.error().message());
      errors.push_back("Failed to create backup: " + backup.error().message());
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

http::ServerResponse SimpleAPIServer::handleDemoDataStatus(http::ServerRequest&) const {
  std::shared_lock lock(demoDataMutex_);
  json::Json out = {{"enabled", demoDataEnabled_},
                    {"has_backup", demoDataBackup_.has_value()},
                    {"timestamp", formatRFC3339Nano(Time::nowUTC())}};
  if (demoDataBackup_) out["backup_timestamp"] = formatRFC3339Nano(demoDataBackup_->timestamp);
  return demoReply(std::move(out));
}

}  // namespace orvane::api
