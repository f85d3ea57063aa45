/*
 * Follows workflows from pending through running to completed, failed or cancelled, by calling the
 * service and by sending requests to its routes. The run time is a constructor argument: tests
 * that wait for a run to finish use 150 to 300 ms and poll, while those that need runs to stay
 * unfinished use ten seconds or an hour. Each record belongs to the user number given at the
 * start, and the routes act as user 1. Further tests cover the limits on body size, record count
 * and kept bytes, where only finished records are dropped to make room. A LogCapture is set up
 * before the call whose lines are checked.
 */
#include "api/ops/workflow_orchestration.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api/route_request.h"
#include "inference/log_capture.h"
#include "support/thread_count.h"
#include "api/route_table.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;

// Polls every 5 ms and returns as soon as the condition holds, so the long default timeout costs
// time only on failure. The condition is tested before the clock, so it gets a last try after the
// final sleep. The steady clock keeps changes of the system time from cutting the wait short.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The defaults A, C and T are the names that show up in the output text of a completed run.
WorkflowRequest request(json::Json input, std::string agent = "A", std::string capability = "C",
                        std::string target = "T") {
  // The order changes here: the parameters run agent, capability, target, but the struct takes the
  // target before the capability. All three are strings, so a mix-up would compile.
  return WorkflowRequest{std::move(agent), std::move(target), std::move(capability), std::move(input)};
}

// Turns a lookup failure into the word "missing", so polling conditions can compare plain strings
// and a dropped record cannot pass for a finished one.
std::string statusOf(const WorkflowOrchestrationService& s, const std::string& id) {
  auto w = s.GetWorkflow(id);
  return w.ok() ? w->status : "missing";
}

using api::testing::routeReply;

// The workflow routes of `service` on a router of their own.
std::unique_ptr<http::Router> routesOf(WorkflowOrchestrationService& service) {
  // The route group holds a pointer to the service, so the service must outlive the returned
  // router. The tests declare it first for that reason.
  auto router = std::make_unique<http::Router>();
  RouteGroups groups;
  groups.workflows = &service;
  orvane::testing::installHandlers(*router, groups);
  return router;
}

TEST(WorkflowTest, ARunCompletesWithTheTextOfItsRequestAfterTheRunTime) {
  WorkflowOrchestrationService service(nullptr, 150ms);
  LogCapture log;
  const auto started = *service.StartWorkflow(request({{"prompt", "hi"}}), 1);
  EXPECT_EQ(started.status, "pending");  // the copy is taken before the run begins
  // 36 characters is the text length of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(started.id.size(), 36u);
  // Fields without a value yet are left out of the JSON, not written as null or as empty text.
  auto pendingForm = json::write(toJson(started));
  EXPECT_EQ(pendingForm.find("end_time"), std::string::npos);
  EXPECT_EQ(pendingForm.find("output"), std::string::npos);
  EXPECT_EQ(pendingForm.find("\"error\""), std::string::npos);

  // The stored record is already running when StartWorkflow returns, so no wait is needed. Only
  // the returned copy still says pending.
  EXPECT_EQ(statusOf(service, started.id), "running");
  ASSERT_TRUE(waitFor([&] { return statusOf(service, started.id) == "completed"; }));
  const auto done = *service.GetWorkflow(started.id);
  EXPECT_EQ(done.output, (json::Json{{"text", "Response from agent A using capability C on target T: Processed 'hi'"}}));
  // Only a lower bound is checked, since a busy machine may finish the run later than asked.
  EXPECT_GE(done.endTime.since(done.startTime), 150ms);
  EXPECT_TRUE(done.error.empty());

  // Parsed with the key order kept, because the order of the fields is part of what is compared.
  // There is no "error" key, as the run had none.
  auto form = json::parseOrdered(json::write(toJson(done)));
  ASSERT_TRUE(form.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : form->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "start_time", "end_time", "agent_id", "target_id",
                                            "capability_id", "input", "output", "owner_id"}));
  EXPECT_EQ((*form)["input"], (json::OrderedJson{{"prompt", "hi"}}));
  EXPECT_EQ((*form)["owner_id"], 1);

  auto lines = log.lines();
  // The lines are searched rather than compared by position, so other log lines between them do no
  // harm.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Executing workflow " + started.id + " with prompt: hi"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Workflow " + started.id + " completed successfully"), lines.end());
}

TEST(WorkflowTest, AMissingOrNonTextPromptFailsTheWorkflowAtOnce) {
  // A ten-second run time proves that the failure comes from the start itself: if the prompt were
  // checked at the end of the run, the read below would still say running.
  WorkflowOrchestrationService service(nullptr, 10s);
  // No input at all, an empty object, a number, a null prompt, and text under another key.
  for (const json::Json& input : {json::Json(), json::Json::object(), json::Json{{"prompt", 5}},
                                  json::Json{{"prompt", nullptr}}, json::Json{{"text", "hi"}}}) {
    LogCapture log;
    const auto w = *service.StartWorkflow(request(input), 1);
    // Even a start that fails at once returns without an error and with a pending copy; the
    // failure is seen only by reading the record again.
    EXPECT_EQ(w.status, "pending");
    const auto failed = *service.GetWorkflow(w.id);
    EXPECT_EQ(failed.status, "failed") << input.dump();
    EXPECT_EQ(failed.error, "Missing or invalid prompt in input");
    // Failing counts as finishing, so the end time is set although nothing ran.
    EXPECT_FALSE(failed.endTime.isZero());
    EXPECT_TRUE(failed.output.is_null());
    EXPECT_EQ(log.lines().front(), "Workflow " + w.id + " failed: Missing or invalid prompt in input");
  }
}

TEST(WorkflowTest, ACancelWinsOverTheRunAndOnlyPendingOrRunningWorkflowsCancel) {
  WorkflowOrchestrationService service(nullptr, 300ms);
  const auto w = *service.StartWorkflow(request({{"prompt", "slow"}}), 1);
  // The attempt by user 2 must leave the workflow as it was, since the owner's cancel right after
  // it still has to succeed.
  EXPECT_EQ(service.CancelWorkflow(w.id, 2).message(), "access denied: workflow belongs to another user");
  // The returned error converts to false when there is none, so ASSERT_FALSE here means that the
  // cancel worked.
  ASSERT_FALSE(service.CancelWorkflow(w.id, 1));
  auto cancelled = *service.GetWorkflow(w.id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.error, "Workflow cancelled by user");
  // Kept for comparison: a run that finished the cancelled record after all would move its end
  // time as well as its status.
  const Time cancelledAt = cancelled.endTime;

  // A second workflow started later completes, so the first one's run has passed too.
  const auto later = *service.StartWorkflow(request({{"prompt", "x"}}), 1);
  ASSERT_TRUE(waitFor([&] { return statusOf(service, later.id) == "completed"; }));
  // Read again, because the earlier copy would not show a later change.
  cancelled = *service.GetWorkflow(w.id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.endTime, cancelledAt);
  EXPECT_TRUE(cancelled.output.is_null());
  EXPECT_EQ(cancelled.error, "Workflow cancelled by user");

  EXPECT_EQ(service.CancelWorkflow(w.id, 1).message(), "cannot cancel workflow with status: cancelled");
  EXPECT_EQ(service.CancelWorkflow(later.id, 1).message(), "cannot cancel workflow with status: completed");
  EXPECT_EQ(service.CancelWorkflow("nope", 1).message(), "workflow not found: nope");
  // A null input has no prompt, so this one has failed by the time the start returns. With it, all
  // three finished states are shown to refuse a cancel.
  const auto failed = *service.StartWorkflow(request(nullptr), 1);
  EXPECT_EQ(service.CancelWorkflow(failed.id, 1).message(), "cannot cancel workflow with status: failed");
}

TEST(WorkflowTest, RunsWaitOnOneTimerThreadAndClearingDropsEveryRecord) {
  WorkflowOrchestrationService service(nullptr, 200ms);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(service.StartWorkflow(request({{"prompt", "p"}}), 1)->id);
  // Counted while all twenty runs are waiting: one shared thread, not one for each workflow.
  EXPECT_EQ(orvane::testing::threadsNamed("workflow-runs"), 1u);
  EXPECT_EQ(service.ListWorkflows(1).size(), 20u);
  // Lists are kept apart by owner: user 2 sees none of user 1's twenty.
  EXPECT_TRUE(service.ListWorkflows(2).empty());
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return statusOf(service, id) == "completed"; });
  }));

  // A run in flight when the table is cleared finishes on its own record, listed nowhere.
  const auto inFlight = *service.StartWorkflow(request({{"prompt", "p"}}), 1);
  LogCapture log;
  EXPECT_FALSE(service.ClearAllWorkflows());
  EXPECT_EQ(log.lines().front(), "All workflows cleared from memory");
  EXPECT_TRUE(service.ListWorkflows(1).empty());
  EXPECT_EQ(service.GetWorkflow(ids[0]).error().message(), "workflow not found: " + ids[0]);
  // Longer than the 200 ms run time, so the run in flight comes due after the clearing. Without
  // this wait the last check would not show that a finishing run leaves the table empty.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(service.GetWorkflow(inFlight.id).ok());
}

TEST(WorkflowTest, RoutesAnswerForUserOneWithPlainTextFailures) {
  // Long enough that the workflow started below is still running when it is read and cancelled.
  WorkflowOrchestrationService service(nullptr, 10s);
  auto routes = routesOf(service);
  const http::Router& router = *routes;

  auto empty = routeReply(router, "GET", "/api/v1/workflows");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"workflows\":null}\n");

  struct BadBody {
    std::string body;
    std::string reply;
  };
  // An empty body and a cut-off one give different texts: "EOF" when nothing came, "unexpected
  // EOF" when the JSON broke off.
  for (const auto& c : std::vector<BadBody>{
           {"", "Invalid request: EOF\n"},
           {"{", "Invalid request: unexpected EOF\n"},
           {R"({"agent_id":5})", "Invalid request: json: cannot unmarshal number 5 into field agent_id of type string\n"},
           {R"({"input":[1]})",
            "Invalid request: json: cannot unmarshal array into field input of type map[string]interface {}\n"},
       }) {
    auto res = routeReply(router, "POST", "/api/v1/workflows", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
  }
  EXPECT_TRUE(service.ListWorkflows(1).empty());  // nothing stored for a refused body

  // The unknown key "x" and the text after the closing brace are both accepted: reading stops at
  // the end of the first JSON value.
  auto started = routeReply(router, "POST", "/api/v1/workflows", R"({"agent_id":"A","input":{"prompt":"hi","n":2},"x":1} tail)");
  ASSERT_EQ(started.status, 201) << started.body;
  auto rec = json::parse(started.body)->at("workflow");
  EXPECT_EQ(rec["status"], "pending");
  EXPECT_EQ(rec["input"], (json::Json{{"prompt", "hi"}, {"n", 2}}));
  // A field left out of the request is stored as an empty string and is no reason to refuse.
  EXPECT_EQ(rec["target_id"], "");
  const std::string id = rec["id"];

  auto got = routeReply(router, "GET", "/api/v1/workflows/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)->at("workflow")["status"], "running");
  auto listed = json::parse(routeReply(router, "GET", "/api/v1/workflows").body);
  EXPECT_EQ(listed->at("workflows").size(), 1u);

  auto missing = routeReply(router, "GET", "/api/v1/workflows/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Failed to get workflow: workflow not found: nope\n");

  // Started through the service for user 7, because the start route creates records for user 1.
  const auto other = *service.StartWorkflow(request({{"prompt", "x"}}), 7);
  auto denied = routeReply(router, "GET", "/api/v1/workflows/" + other.id);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "Access denied\n");
  // The same foreign record gives 403 on a read but 400 on a cancel, where the service's own
  // message is passed on behind a fixed prefix.
  auto notYours = routeReply(router, "POST", "/api/v1/workflows/" + other.id + "/cancel");
  EXPECT_EQ(notYours.status, 400);
  EXPECT_EQ(notYours.body, "Failed to cancel workflow: access denied: workflow belongs to another user\n");

  auto cancel = routeReply(router, "POST", "/api/v1/workflows/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"message\":\"Workflow cancelled successfully\"}\n");
  // A second cancel is an error, not a silent success, so a client that repeats the request must
  // expect 400.
  auto again = routeReply(router, "POST", "/api/v1/workflows/" + id + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Failed to cancel workflow: cannot cancel workflow with status: cancelled\n");
  auto unknown = routeReply(router, "POST", "/api/v1/workflows/nope/cancel");
  EXPECT_EQ(unknown.body, "Failed to cancel workflow: workflow not found: nope\n");
}

// A start body is held to 256 KiB: one beyond is refused with 413, naming the limit, and
// nothing is stored; one of just that size starts.
TEST(WorkflowTest, AStartBodyBeyondItsLimitIsRefusedNamingIt) {
  WorkflowOrchestrationService service(nullptr, 10s);
  auto routes = routesOf(service);
  const http::Router& router = *routes;
  // The two parts around the prompt take 20 and 3 bytes, so the filler can bring the body to an
  // exact size.
  const std::string head = R"({"input":{"prompt":")", tail = R"("}})";
  const size_t limit = WorkflowLimits{}.requestBytes;
  ASSERT_EQ(limit, 256u * 1024);
  struct Case {
    size_t size;
    int status;
  };
  // The last size that fits, the first that does not, and 4 MiB, far beyond it.
  for (const auto& c : std::vector<Case>{{limit, 201}, {limit + 1, 413}, {4u << 20, 413}}) {
    // At the limit of 262144 bytes the filler is 262121 characters; one more makes 262145 and is
    // refused.
    const std::string body = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), c.size);
    auto res = routeReply(router, "POST", "/api/v1/workflows", body);
    EXPECT_EQ(res.status, c.status) << c.size;
    if (c.status == 413) {
      EXPECT_EQ(res.body, "Invalid request: a workflow request may hold at most 256 KiB\n");
    }
  }
  // Only the body of exactly the limit left a record.
  EXPECT_EQ(service.ListWorkflows(1).size(), 1u);
}

// At most 1000 records are kept: a start beyond drops the oldest finished one first (older
// unfinished ones stay), and is refused while every record kept is still unfinished.
TEST(WorkflowTest, TheRecordsKeptAreBoundedAndTheOldestFinishedGoFirst) {
  // With a run time of an hour no workflow finishes by itself, so the cancels below alone decide
  // which records may be dropped.
  WorkflowOrchestrationService service(nullptr, std::chrono::hours(1));
  auto routes = routesOf(service);
  const http::Router& router = *routes;
  std::vector<std::string> ids;
  for (size_t i = 0; i < WorkflowLimits{}.records; ++i) {
    auto w = service.StartWorkflow(request({{"prompt", "p" + std::to_string(i)}}), 1);
    ASSERT_TRUE(w.ok()) << i;
    ids.push_back(w->id);
  }
  ASSERT_EQ(ids.size(), 1000u);
  // With all 1000 records unfinished the new start is refused and none of the kept ones is given
  // up for it.
  auto full = service.StartWorkflow(request({{"prompt", "one more"}}), 1);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "too many workflows in progress: the limit is 1000 workflows and 64 MiB");
  auto refused = routeReply(router, "POST", "/api/v1/workflows", R"({"input":{"prompt":"one more"}})");
  // The route reports a full table as 429, apart from the 400 for a bad request.
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Failed to start workflow: too many workflows in progress: the limit is 1000 workflows and 64 MiB\n");
  EXPECT_EQ(service.ListWorkflows(1).size(), 1000u);

  // Two finish (cancelled), the later-started one first; the earlier-started goes first.
  ASSERT_FALSE(service.CancelWorkflow(ids[7], 1));
  ASSERT_FALSE(service.CancelWorkflow(ids[3], 1));
  // Needs one place, so just one finished record goes: number 3, while number 7 stays until the
  // next start.
  auto a = service.StartWorkflow(request({{"prompt", "a"}}), 1);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(service.GetWorkflow(ids[3]).ok());
  EXPECT_TRUE(service.GetWorkflow(ids[7]).ok());
  EXPECT_TRUE(service.GetWorkflow(ids[0]).ok());  // older, but still running
  auto b = routeReply(router, "POST", "/api/v1/workflows", R"({"input":{"prompt":"b"}})");
  EXPECT_EQ(b.status, 201) << b.body;
  EXPECT_FALSE(service.GetWorkflow(ids[7]).ok());
  // Both finished records are gone by now, so the table is full of unfinished ones and refuses
  // again.
  EXPECT_FALSE(service.StartWorkflow(request({{"prompt", "c"}}), 1).ok());
  // Two records were dropped and two added, which leaves the count at 1000.
  EXPECT_EQ(service.ListWorkflows(1).size(), 1000u);
  EXPECT_EQ(service.GetWorkflow(a->id)->status, "running");
}

// The records kept are bounded in size too: big finished ones make room for a new one,
// oldest first, whatever their number.
TEST(WorkflowTest, TheSizeOfTheRecordsKeptIsBounded) {
  WorkflowLimits limits;
  // At some 20 KiB a record, three fit into 64 KiB (about 60) and a fourth would not (about 80).
  // The count limit of 1000 stays far away.
  limits.keptBytes = 64 * 1024;
  WorkflowOrchestrationService service(nullptr, std::chrono::hours(1), limits);
  const std::string prompt(10 * 1024, 'x');  // a record counts some 20 KiB
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto w = service.StartWorkflow(request({{"prompt", prompt}}), 1);
    ASSERT_TRUE(w.ok()) << i << " " << w.error().message();
    ids.push_back(w->id);
    // Cancelling makes the record finished, so a later start may drop it; without this the fourth
    // start would be refused.
    ASSERT_FALSE(service.CancelWorkflow(w->id, 1));
  }
  EXPECT_EQ(service.ListWorkflows(1).size(), 3u);
  // Records 0 to 6 were dropped in starting order, which leaves 7, 8 and 9.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(service.GetWorkflow(ids[i]).ok(), i >= 7) << i;
  // Unfinished, they make no room: the fourth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.StartWorkflow(request({{"prompt", prompt}}), 1).ok());
  // The three starts above pushed out the last finished records. The refusal names the limit in
  // force, here in KiB rather than the default's MiB.
  EXPECT_EQ(service.StartWorkflow(request({{"prompt", prompt}}), 1).error().message(),
            "too many workflows in progress: the limit is 1000 workflows and 64 KiB");
  // Clearing gives the room back.
  EXPECT_FALSE(service.ClearAllWorkflows());
  EXPECT_TRUE(service.StartWorkflow(request({{"prompt", prompt}}), 1).ok());
}

// A long prompt is logged by its first 200 characters (not bytes) and its length.
TEST(WorkflowTest, ALongPromptIsLoggedByItsBeginning) {
  WorkflowOrchestrationService service(nullptr, 10s);
  std::string prompt;
  // This letter takes two bytes in UTF-8, so a cut at 200 bytes would show only 100 of them and
  // fail the comparison.
  for (int i = 0; i < 100000; ++i) prompt += "é";
  std::string shown;
  for (int i = 0; i < 200; ++i) shown += "é";
  LogCapture log;
  const auto w = *service.StartWorkflow(request({{"prompt", prompt}}), 1);
  const auto lines = log.lines();
  // The run has ten seconds to go, so the start's own line is the only one so far.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Executing workflow " + w.id + " with prompt: " + shown + "... (100000 characters)");
  // A prompt of 200 characters is logged whole.
  LogCapture again;
  // The edge case: at exactly 200 characters nothing is cut, so neither the dots nor the length is
  // added.
  const auto short200 = *service.StartWorkflow(request({{"prompt", shown}}), 1);
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"Executing workflow " + short200.id + " with prompt: " + shown}));
}

}  // namespace
}  // namespace orvane::api
