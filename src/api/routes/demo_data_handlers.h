// The demo-data switch (demo_data_handlers.cpp). Switching off backs up owner 1's agent
// records and only then deletes them, and empties the cache, the workflows, the MCP
// catalogue and the target systems; switching on restores the backup or, without one,
// stores the sample agents.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "database/simple_domain_db.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/http/server.h"

namespace orvane::api {

class AgentRoutes;
class MCPRegistryService;
class PerformanceManager;
class WorkflowOrchestrationService;
namespace targets {
class TargetSystemService;
}

// The agent records of owner 1 as the demo-data switch found them when it switched off.
struct DemoDataBackup {
  Time timestamp;  // UTC
  std::vector<database::SimpleAgent> agents;
};

// The services the switch empties and fills; `workflowService` may be nullptr.
struct DemoDataStores {
  std::string dbPath;  // the document store's folder, where the backup file is kept
  std::shared_ptr<database::SimpleAgentRepository> agentRepo;
  const AgentRoutes* agents = nullptr;  // makes the sample agents
  std::shared_ptr<MCPRegistryService> mcpRegistry;
  std::shared_ptr<PerformanceManager> performanceManager;
  std::shared_ptr<targets::TargetSystemService> targetSystemService;
  std::shared_ptr<WorkflowOrchestrationService> workflowService;
};

class DemoDataRoutes {
 public:
  explicit DemoDataRoutes(DemoDataStores stores);

  http::ServerResponse handleToggleDemoData(http::ServerRequest& req) const;
  http::ServerResponse handleDemoDataStatus(http::ServerRequest& req) const;

 private:
  Result<DemoDataBackup> createDemoDataBackup(const Context& ctx) const;
  // Writes the backup file (mode 0600, atomically).
  Error saveDemoDataBackup(const DemoDataBackup& backup) const;
  Error clearAllDemoData(const Context& ctx, const DemoDataBackup* agentsToDelete) const;
  void clearSampleAgents(const Context& ctx, const DemoDataBackup& backup) const;
  void restoreDemoDataFromBackup(const Context& ctx) const;
  Error CreateSampleData() const;

  std::string dbPath_;
  std::shared_ptr<database::SimpleAgentRepository> agentRepo_;
  const AgentRoutes* agents_;
  std::shared_ptr<MCPRegistryService> mcpRegistryService_;
  std::shared_ptr<PerformanceManager> performanceManager_;
  std::shared_ptr<targets::TargetSystemService> targetSystemService_;
  std::shared_ptr<WorkflowOrchestrationService> workflowService_;
  // On at construction, no backup; both only under demoDataMutex_.
  mutable bool demoDataEnabled_ = true;
  mutable std::optional<DemoDataBackup> demoDataBackup_;
  mutable std::shared_mutex demoDataMutex_;
};

}  // namespace orvane::api
