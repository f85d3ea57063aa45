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

// What the service holds at most. A start body beyond `requestBytes` is refused (413). The
// records kept are at most `records` in number and `keptBytes` in size (a record counts its
// request twice, once for its input and once for the output that repeats the prompt); a start
// beyond either makes room by dropping the oldest finished records (completed, failed or
// cancelled) and is refused (429) when only unfinished ones are left. A prompt is logged with
// at most `loggedPromptChars` characters. The defaults are far beyond what a person starts
// by hand: a prompt of a quarter mebibyte, a thousand records, 64 MiB in all.
struct WorkflowLimits {
  size_t requestBytes = 256 * 1024;
  size_t records = 1000;
  size_t keptBytes = 64 * 1024 * 1024;
  size_t loggedPromptChars = 200;
};

class WorkflowOrchestrationService {
 public:
  explicit WorkflowOrchestrationService(std::shared_ptr<inference::InferenceService> inference,
                                        std::chrono::nanoseconds runTime = std::chrono::seconds(2),
                                        WorkflowLimits limits = {});
  WorkflowOrchestrationService(const WorkflowOrchestrationService&) = delete;
  WorkflowOrchestrationService& operator=(const WorkflowOrchestrationService&) = delete;

  // Stores a new pending record, starts its run and returns the record as stored (pending).
  // When the records kept are at their limits and none of them has finished:
  // "too many workflows in progress: the limit is <n>" (see WorkflowLimits).
  Result<WorkflowResult> StartWorkflow(const WorkflowRequest& request, int64_t ownerId);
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
  struct Entry {
    Record record;
    size_t bytes = 0;  // what the record counts against keptBytes
    uint64_t order = 0;  // the order of the starts
  };
  // Under the write lock: drops the oldest finished records until one of `bytes` more fits
  // within the limits; false when it does not fit even so.
  bool makeRoomLocked(size_t bytes);
  // The run's steps; each acts only on a record still in the state it expects.
  void beginRun(const Record& record);
  void completeRun(const Record& record, const std::string& prompt);
  // Under the write lock.
  static void failLocked(WorkflowResult& w, const std::string& message);

  mutable std::shared_mutex mutex_;  // the table and every field of its records
  std::map<std::string, Entry> workflows_;
  size_t keptBytes_ = 0;  // the sum of the entries' bytes
  uint64_t starts_ = 0;
  std::shared_ptr<inference::InferenceService> inferenceService_;  // held, not used by runs
  const std::chrono::nanoseconds runTime_;
  const WorkflowLimits limits_;
  // Last member: stopped (and its thread joined) before the table goes.
  Timer timer_{"workflow-runs"};
};

std::shared_ptr<WorkflowOrchestrationService> NewWorkflowOrchestrationService(
    std::shared_ptr<inference::InferenceService> inference);

}  // namespace orvane::api
