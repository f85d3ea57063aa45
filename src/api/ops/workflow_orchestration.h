// Workflows: records kept in memory, each run as a simulated task that completes two
// seconds after it started with a text built from its own request, and the four routes
// under "/api/v1/workflows" (every route acts for user 1).
//
// A run takes one step at a time under the write lock, and each step acts only while the
// record is still in the state the step expects: a cancelled workflow stays cancelled, and
// the run never writes over it. Runs wait on the service's one timer thread, not on a
// thread of their own. Readers get copies taken under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "inference/inference_service.h"
#include "platform/core/error.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"
#include "platform/http/router.h"
#include "platform/text/json.h"

namespace orvane::api {

inline constexpr const char* kWorkflowPending = "pending";
inline constexpr const char* kWorkflowRunning = "running";
inline constexpr const char* kWorkflowCompleted = "completed";
inline constexpr const char* kWorkflowFailed = "failed";
inline constexpr const char* kWorkflowCancelled = "cancelled";

// The body of the start route; nothing is checked.
struct WorkflowRequest {
  std::string agentId;
  std::string targetId;
  std::string capabilityId;
  json::Json input;  // an object, or null when the request had none
};

struct WorkflowResult {
  std::string id;
  std::string status;
  Time startTime;
  Time endTime;  // zero until the workflow ended
  std::string agentId;
  std::string targetId;
  std::string capabilityId;
  json::Json input;   // null when the request had none
  json::Json output;  // null until completed: {"text": ...}
  std::string error;
  int64_t ownerId = 0;
};

// The record's JSON form: members in declaration order, "end_time", "output" and "error"
// left out while empty.
json::OrderedJson toJson(const WorkflowResult& w);

class WorkflowOrchestrationService {
 public:
  explicit WorkflowOrchestrationService(std::shared_ptr<inference::InferenceService> inference,
                                        std::chrono::nanoseconds runTime = std::chrono::seconds(2));
  WorkflowOrchestrationService(const WorkflowOrchestrationService&) = delete;
  WorkflowOrchestrationService& operator=(const WorkflowOrchestrationService&) = delete;

  // Stores a new pending record, starts its run and returns the record as stored (pending).
  WorkflowResult StartWorkflow(const WorkflowRequest& request, int64_t ownerId);
  // "workflow not found: <id>".
  Result<WorkflowResult> GetWorkflow(const std::string& id) const;
  std::vector<WorkflowResult> ListWorkflows(int64_t ownerId) const;
  // A pending or running workflow of the owner becomes cancelled; otherwise
  // "workflow not found: <id>", "access denied: workflow belongs to another user" or
  // "cannot cancel workflow with status: <status>".
  Error CancelWorkflow(const std::string& id, int64_t ownerId);
  // Drops every record; runs in flight go on with records no longer listed.
  Error ClearAllWorkflows();
  void SetInferenceService(std::shared_ptr<inference::InferenceService> inference);

  // The route handlers; the route table (routes.cpp) puts each behind its access rule.
  http::ServerResponse handleStartWorkflow(http::ServerRequest& req);
  http::ServerResponse handleListWorkflows(http::ServerRequest& req);
  http::ServerResponse handleGetWorkflow(http::ServerRequest& req);
  http::ServerResponse handleCancelWorkflow(http::ServerRequest& req);

 private:
  using Record = std::shared_ptr<WorkflowResult>;
  // The run's steps; each acts only on a record still in the state it expects.
  void beginRun(const Record& record);
  void completeRun(const Record& record, const std::string& prompt);
  // Under the write lock.
  static void failLocked(WorkflowResult& w, const std::string& message);

  mutable std::shared_mutex mutex_;  // the table and every field of its records
  std::map<std::string, Record> workflows_;
  std::shared_ptr<inference::InferenceService> inferenceService_;  // held, not used by runs
  const std::chrono::nanoseconds runTime_;
  // Last member: stopped (and its thread joined) before the table goes.
  Timer timer_{"workflow-runs"};
};

std::shared_ptr<WorkflowOrchestrationService> NewWorkflowOrchestrationService(
    std::shared_ptr<inference::InferenceService> inference);

}  // namespace orvane::api
