/*
 * Takes a workflow from an HTTP request through a timed, simulated run to a final state, and
 * answers queries about it. StartWorkflow stores a record and hands it to beginRun, which checks
 * the prompt and sets the timer whose callback, completeRun, writes the result. The table, its
 * byte total and the records' fields share one mutex. Functions ending in "Locked" expect the
 * caller to hold it for writing; the service methods and the run's steps take it themselves, so
 * calling them with it held would deadlock.
 */
#include "api/ops/workflow_orchestration.h"

#include <mutex>

#include "api/utils.h"
#include "platform/core/id.h"
#include "platform/core/log.h"
#include "platform/text/text.h"

namespace orvane::api {

json::OrderedJson toJson(const WorkflowResult& w) {
  json::OrderedJson out;
  out["id"] = w.id;
  out["status"] = w.status;
  out["start_time"] = formatRFC3339Nano(w.startTime);
  if (!w.endTime.isZero()) out["end_time"] = formatRFC3339Nano(w.endTime);
  out["agent_id"] = w.agentId;
  out["target_id"] = w.targetId;
  out["capability_id"] = w.capabilityId;
  // Written even when null, unlike the output below, so a client sees that the request had no
  // input.
  out["input"] = w.input;
  if (!w.output.is_null() && !w.output.empty()) out["output"] = w.output;
  if (!w.error.empty()) out["error"] = w.error;
  out["owner_id"] = w.ownerId;
  return out;
}

std::shared_ptr<WorkflowOrchestrationService> NewWorkflowOrchestrationService(
    std::shared_ptr<inference::InferenceService> inference) {
  // Leaves the run time and the limits at the constructor's defaults.
  return std::make_shared<WorkflowOrchestrationService>(std::move(inference));
}

WorkflowOrchestrationService::WorkflowOrchestrationService(std::shared_ptr<inference::InferenceService> inference,
                                                           std::chrono::nanoseconds runTime, WorkflowLimits limits)
    : inferenceService_(std::move(inference)), runTime_(runTime), limits_(limits) {}

void WorkflowOrchestrationService::SetInferenceService(std::shared_ptr<inference::InferenceService> inference) {
  std::unique_lock lock(mutex_);
  inferenceService_ = std::move(inference);
}

namespace {

// The states that no later step changes. makeRoomLocked may drop only these, so a new status that
// ends a workflow must be added here or its records would never make room.
bool finished(const WorkflowResult& w) {
  return w.status == kWorkflowCompleted || w.status == kWorkflowFailed || w.status == kWorkflowCancelled;
}

// What a record of this request counts against the kept bytes: its texts, and its input
// twice (the output repeats the prompt).
size_t footprint(const WorkflowRequest& r) {
  // Measured as written-out JSON. Three ids of 2 bytes each and an input that writes as 15 bytes
  // count 6 + 2 * 15 = 36.
  const size_t input = r.input.is_null() ? 0 : json::write(r.input).size();
  return r.agentId.size() + r.targetId.size() + r.capabilityId.size() + 2 * input;
}

// A limit in bytes as messages name it: "64 MiB", "256 KiB", "1000 bytes".
std::string sizeText(size_t bytes) {
  // A unit is used only when it divides the size exactly, so no message rounds a limit: 1536 *
  // 1024 bytes is not a whole number of MiB and reads "1536 KiB".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool WorkflowOrchestrationService::makeRoomLocked(size_t bytes) {
  // The + 1 stands for the record about to be stored: with a limit of 1000, 999 kept records leave
  // room and 1000 cost one drop. Both limits are tested again after each drop, since one large
  // record may free enough or several small ones may be needed.
  while (workflows_.size() + 1 > limits_.records || keptBytes_ + bytes > limits_.keptBytes) {
    auto oldest = workflows_.end();
    // The map is sorted by id, which says nothing of age, so each drop scans the whole table for
    // the lowest start number.
    for (auto it = workflows_.begin(); it != workflows_.end(); ++it) {
      if (!finished(*it->second.record)) continue;
      if (oldest == workflows_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == workflows_.end()) return false;
    // Subtracted before the erase, which makes the iterator invalid.
    keptBytes_ -= oldest->second.bytes;
    workflows_.erase(oldest);
  }
  return true;
}

Result<WorkflowResult> WorkflowOrchestrationService::StartWorkflow(const WorkflowRequest& request, int64_t ownerId) {
  auto record = std::make_shared<WorkflowResult>();
  // Reads only the request, so the JSON is written out before the lock is taken.
  const size_t bytes = footprint(request);
  WorkflowResult copy;
  {
    std::unique_lock lock(mutex_);
    if (!makeRoomLocked(bytes)) {
      return Error("too many workflows in progress: the limit is " + std::to_string(limits_.records) +
                   " workflows and " + sizeText(limits_.keptBytes));
    }
    record->id = id::newUUID();
    record->status = kWorkflowPending;
    record->startTime = Time::now();
    record->agentId = request.agentId;
    record->targetId = request.targetId;
    record->capabilityId = request.capabilityId;
    record->input = request.input;
    record->ownerId = ownerId;
    // The same byte count goes into the entry and the total, so that a later drop takes off
    // exactly what was added here. The start number is unique because it is raised under the lock.
    workflows_[record->id] = Entry{record, bytes, ++starts_};
    keptBytes_ += bytes;
    // Copied before the run begins: the caller gets a pending record even if beginRun fails it at
    // once for a missing prompt, and learns of that by a later query.
    copy = *record;
  }
  // Called after the lock is released, because beginRun takes it again.
  beginRun(record);
  return copy;
}

void WorkflowOrchestrationService::failLocked(WorkflowResult& w, const std::string& message) {
  w.status = kWorkflowFailed;
  w.error = message;
  w.endTime = Time::now();
  log::logf("Workflow {} failed: {}", w.id, message);
}

void WorkflowOrchestrationService::beginRun(const Record& record) {
  std::string prompt, id;
  {
    std::unique_lock lock(mutex_);
    // A cancel can slip in between StartWorkflow's unlock and this lock; the run then ends here
    // and no timer is set.
    if (record->status != kWorkflowPending) return;
    record->status = kWorkflowRunning;
    const json::Json& input = record->input;
    auto it = input.is_object() ? input.find("prompt") : input.end();
    // The object test comes first, so the iterator is read only when it points at a found member.
    // An empty prompt string passes.
    if (!input.is_object() || it == input.end() || !it->is_string()) {
      failLocked(*record, "Missing or invalid prompt in input");
      return;
    }
    // Copied out so that the logging and the timer callback need neither the lock nor the record's
    // input.
    prompt = it->get<std::string>();
    id = record->id;
  }
  // The log shows the prompt's beginning only: a long prompt is no reason for a long line.
  const size_t chars = text::charCount(prompt);
  if (chars > limits_.loggedPromptChars) {
    log::logf("Executing workflow {} with prompt: {}... ({} characters)", id,
              text::firstChars(prompt, limits_.loggedPromptChars), chars);
  } else {
    log::logf("Executing workflow {} with prompt: {}", id, prompt);
  }
  // The record (not the table entry) is held: a run whose workflow was cleared meanwhile
  // finishes on its own record.
  timer_.after(runTime_, [this, record, prompt] { completeRun(record, prompt); });
}

void WorkflowOrchestrationService::completeRun(const Record& record, const std::string& prompt) {
  std::unique_lock lock(mutex_);
  if (record->status != kWorkflowRunning) return;  // cancelled meanwhile: it stays so
  // Status, output and end time change under one lock, so no reader sees a completed workflow
  // without its text.
  record->status = kWorkflowCompleted;
  record->output = json::Json{{"text", "Response from agent " + record->agentId + " using capability " +
                                           record->capabilityId + " on target " + record->targetId +
                                           ": Processed '" + prompt + "'"}};
  record->endTime = Time::now();
  log::logf("Workflow {} completed successfully", record->id);
}

// Finds a record of any owner; a caller acting for a user must compare ownerId, as
// handleGetWorkflow does.
Result<WorkflowResult> WorkflowOrchestrationService::GetWorkflow(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = workflows_.find(id);
  if (it == workflows_.end()) return Error("workflow not found: " + id);
  return *it->second.record;
}

// The result follows the map's order, by id, not by start time.
std::vector<WorkflowResult> WorkflowOrchestrationService::ListWorkflows(int64_t ownerId) const {
  std::shared_lock lock(mutex_);
  std::vector<WorkflowResult> out;
  for (const auto& [id, entry] : workflows_) {
    if (entry.record->ownerId == ownerId) out.push_back(*entry.record);
  }
  return out;
}

Error WorkflowOrchestrationService::CancelWorkflow(const std::string& id, int64_t ownerId) {
  std::unique_lock lock(mutex_);
  auto it = workflows_.find(id);
  if (it == workflows_.end()) return Error("workflow not found: " + id);
  WorkflowResult& w = *it->second.record;
  if (w.ownerId != ownerId) return Error("access denied: workflow belongs to another user");
  if (w.status != kWorkflowPending && w.status != kWorkflowRunning) {
    return Error("cannot cancel workflow with status: " + w.status);
  }
  // The timer is left running: its callback finds the status changed and returns. The record stays
  // listed and keeps counting against the limits until it is dropped.
  w.status = kWorkflowCancelled;
  w.endTime = Time::now();
  w.error = "Workflow cancelled by user";
  return Error();
}

Error WorkflowOrchestrationService::ClearAllWorkflows() {
  std::unique_lock lock(mutex_);
  workflows_.clear();
  // Must be reset together with the table, or the dropped records would go on using up the limit.
  // The start counter runs on, which keeps later starts in order.
  keptBytes_ = 0;
  log::logLine("All workflows cleared from memory");
  return Error();
}

// ---- routes ----

namespace {

json::OrderedJson workflowReply(const WorkflowResult& w) {
  json::OrderedJson out;
  out["workflow"] = toJson(w);
  return out;
}

}  // namespace

http::ServerResponse WorkflowOrchestrationService::handleStartWorkflow(http::ServerRequest& req) {
  // Checked before the body is parsed, so an oversized one costs no JSON work.
  if (req.body.size() > limits_.requestBytes) {
    return respondWithText(413, "Invalid request: a workflow request may hold at most " + sizeText(limits_.requestBytes));
  }
  WorkflowRequest request;
  Error err = readBody(req, {{"agent_id", &request.agentId},
                             {"target_id", &request.targetId},
                             {"capability_id", &request.capabilityId},
                             {"input", &request.input}});
  // A null input is let through: the start is answered 201 and the run then fails for lack of a
  // prompt.
  if (!err && !request.input.is_null() && !request.input.is_object()) {
    err = json::fieldTypeError(request.input, "input", "map[string]interface {}");
  }
  if (err) return respondWithText(400, "Invalid request: " + err.message());
  auto started = StartWorkflow(request, kRouteUser);
  // Reaching the limits is the only error StartWorkflow returns, hence the fixed 429.
  if (!started.ok()) return respondWithText(429, "Failed to start workflow: " + started.error().message());
  return respondWithJSON(201, workflowReply(*started));
}

http::ServerResponse WorkflowOrchestrationService::handleListWorkflows(http::ServerRequest&) {
  // Starts as null, so a user without workflows gets "workflows": null rather than an empty array.
  json::OrderedJson list = nullptr;
  for (const auto& w : ListWorkflows(kRouteUser)) list.push_back(toJson(w));
  json::OrderedJson out;
  out["workflows"] = std::move(list);
  return respondWithJSON(200, out);
}

http::ServerResponse WorkflowOrchestrationService::handleGetWorkflow(http::ServerRequest& req) {
  auto w = GetWorkflow(req.var("id"));
  if (!w.ok()) return respondWithText(404, "Failed to get workflow: " + w.error().message());
  if (w->ownerId != kRouteUser) return respondWithText(403, "Access denied");
  return respondWithJSON(200, workflowReply(*w));
}

http::ServerResponse WorkflowOrchestrationService::handleCancelWorkflow(http::ServerRequest& req) {
  // An unknown id, another owner and a workflow that has already ended all answer 400; only the
  // text tells them apart.
  if (auto err = CancelWorkflow(req.var("id"), kRouteUser)) {
    return respondWithText(400, "Failed to cancel workflow: " + err.message());
  }
  return respondWithJSON(200, json::Json{{"message", "Workflow cancelled successfully"}});
}

}  // namespace orvane::api
