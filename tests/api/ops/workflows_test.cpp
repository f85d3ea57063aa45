#include "api/ops/workflow_orchestration.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "inference/log_capture.h"
#include "support/thread_count.h"
#include "api/route_table.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

WorkflowRequest request(json::Json input, std::string agent = "A", std::string capability = "C",
                        std::string target = "T") {
  return WorkflowRequest{std::move(agent), std::move(target), std::move(capability), std::move(input)};
}

std::string statusOf(const WorkflowOrchestrationService& s, const std::string& id) {
  auto w = s.GetWorkflow(id);
  return w.ok() ? w->status : "missing";
}

http::ServerResponse send(const http::Router& router, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  http::ServerRequest req;
  req.method = method;
  req.target = req.path = path;
  req.body = body;
  return router.serve(req);
}

TEST(WorkflowTest, ARunCompletesWithTheTextOfItsRequestAfterTheRunTime) {
  WorkflowOrchestrationService service(nullptr, 150ms);
  LogCapture log;
  const auto started = service.StartWorkflow(request({{"prompt", "hi"}}), 1);
  EXPECT_EQ(started.status, "pending");  // the copy is taken before the run begins
  EXPECT_EQ(started.id.size(), 36u);
  auto pendingForm = json::write(toJson(started));
  EXPECT_EQ(pendingForm.find("end_time"), std::string::npos);
  EXPECT_EQ(pendingForm.find("output"), std::string::npos);
  EXPECT_EQ(pendingForm.find("\"error\""), std::string::npos);

  EXPECT_EQ(statusOf(service, started.id), "running");
  ASSERT_TRUE(waitFor([&] { return statusOf(service, started.id) == "completed"; }));
  const auto done = *service.GetWorkflow(started.id);
  EXPECT_EQ(done.output, (json::Json{{"text", "Response from agent A using capability C on target T: Processed 'hi'"}}));
  EXPECT_GE(done.endTime.since(done.startTime), 150ms);
  EXPECT_TRUE(done.error.empty());

  auto form = json::parseOrdered(json::write(toJson(done)));
  ASSERT_TRUE(form.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : form->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "start_time", "end_time", "agent_id", "target_id",
                                            "capability_id", "input", "output", "owner_id"}));
  EXPECT_EQ((*form)["input"], (json::OrderedJson{{"prompt", "hi"}}));
  EXPECT_EQ((*form)["owner_id"], 1);

  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Executing workflow " + started.id + " with prompt: hi"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Workflow " + started.id + " completed successfully"), lines.end());
}

TEST(WorkflowTest, AMissingOrNonTextPromptFailsTheWorkflowAtOnce) {
  WorkflowOrchestrationService service(nullptr, 10s);
  for (const json::Json& input : {json::Json(), json::Json::object(), json::Json{{"prompt", 5}},
                                  json::Json{{"prompt", nullptr}}, json::Json{{"text", "hi"}}}) {
    LogCapture log;
    const auto w = service.StartWorkflow(request(input), 1);
    EXPECT_EQ(w.status, "pending");
    const auto failed = *service.GetWorkflow(w.id);
    EXPECT_EQ(failed.status, "failed") << input.dump();
    EXPECT_EQ(failed.error, "Missing or invalid prompt in input");
    EXPECT_FALSE(failed.endTime.isZero());
    EXPECT_TRUE(failed.output.is_null());
    EXPECT_EQ(log.lines().front(), "Workflow " + w.id + " failed: Missing or invalid prompt in input");
  }
}

TEST(WorkflowTest, ACancelWinsOverTheRunAndOnlyPendingOrRunningWorkflowsCancel) {
  WorkflowOrchestrationService service(nullptr, 300ms);
  const auto w = service.StartWorkflow(request({{"prompt", "slow"}}), 1);
  EXPECT_EQ(service.CancelWorkflow(w.id, 2).message(), "access denied: workflow belongs to another user");
  ASSERT_FALSE(service.CancelWorkflow(w.id, 1));
  auto cancelled = *service.GetWorkflow(w.id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.error, "Workflow cancelled by user");
  const Time cancelledAt = cancelled.endTime;

  // A second workflow started later completes, so the first one's run has passed too.
  const auto later = service.StartWorkflow(request({{"prompt", "x"}}), 1);
  ASSERT_TRUE(waitFor([&] { return statusOf(service, later.id) == "completed"; }));
  cancelled = *service.GetWorkflow(w.id);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.endTime, cancelledAt);
  EXPECT_TRUE(cancelled.output.is_null());
  EXPECT_EQ(cancelled.error, "Workflow cancelled by user");

  EXPECT_EQ(service.CancelWorkflow(w.id, 1).message(), "cannot cancel workflow with status: cancelled");
  EXPECT_EQ(service.CancelWorkflow(later.id, 1).message(), "cannot cancel workflow with status: completed");
  EXPECT_EQ(service.CancelWorkflow("nope", 1).message(), "workflow not found: nope");
  const auto failed = service.StartWorkflow(request(nullptr), 1);
  EXPECT_EQ(service.CancelWorkflow(failed.id, 1).message(), "cannot cancel workflow with status: failed");
}

TEST(WorkflowTest, RunsWaitOnOneTimerThreadAndClearingDropsEveryRecord) {
  WorkflowOrchestrationService service(nullptr, 200ms);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(service.StartWorkflow(request({{"prompt", "p"}}), 1).id);
  EXPECT_EQ(testing::threadsNamed("workflow-runs"), 1u);
  EXPECT_EQ(service.ListWorkflows(1).size(), 20u);
  EXPECT_TRUE(service.ListWorkflows(2).empty());
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return statusOf(service, id) == "completed"; });
  }));

  // A run in flight when the table is cleared finishes on its own record, listed nowhere.
  const auto inFlight = service.StartWorkflow(request({{"prompt", "p"}}), 1);
  LogCapture log;
  EXPECT_FALSE(service.ClearAllWorkflows());
  EXPECT_EQ(log.lines().front(), "All workflows cleared from memory");
  EXPECT_TRUE(service.ListWorkflows(1).empty());
  EXPECT_EQ(service.GetWorkflow(ids[0]).error().message(), "workflow not found: " + ids[0]);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(service.GetWorkflow(inFlight.id).ok());
}

TEST(WorkflowTest, RoutesAnswerForUserOneWithPlainTextFailures) {
  WorkflowOrchestrationService service(nullptr, 10s);
  http::Router router;
  RouteGroups groups;
  groups.workflows = &service;
  testing::installHandlers(router, groups);

  auto empty = send(router, "GET", "/api/v1/workflows");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"workflows\":null}\n");

  struct BadBody {
    std::string body;
    std::string reply;
  };
  for (const auto& c : std::vector<BadBody>{
           {"", "Invalid request: EOF\n"},
           {"{", "Invalid request: unexpected EOF\n"},
           {R"({"agent_id":5})", "Invalid request: json: cannot unmarshal number 5 into field agent_id of type string\n"},
           {R"({"input":[1]})",
            "Invalid request: json: cannot unmarshal array into field input of type map[string]interface {}\n"},
       }) {
    auto res = send(router, "POST", "/api/v1/workflows", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
  }
  EXPECT_TRUE(service.ListWorkflows(1).empty());  // nothing stored for a refused body

  auto started = send(router, "POST", "/api/v1/workflows", R"({"agent_id":"A","input":{"prompt":"hi","n":2},"x":1} tail)");
  ASSERT_EQ(started.status, 201) << started.body;
  auto rec = json::parse(started.body)->at("workflow");
  EXPECT_EQ(rec["status"], "pending");
  EXPECT_EQ(rec["input"], (json::Json{{"prompt", "hi"}, {"n", 2}}));
  EXPECT_EQ(rec["target_id"], "");
  const std::string id = rec["id"];

  auto got = send(router, "GET", "/api/v1/workflows/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)->at("workflow")["status"], "running");
  auto listed = json::parse(send(router, "GET", "/api/v1/workflows").body);
  EXPECT_EQ(listed->at("workflows").size(), 1u);

  auto missing = send(router, "GET", "/api/v1/workflows/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Failed to get workflow: workflow not found: nope\n");

  const auto other = service.StartWorkflow(request({{"prompt", "x"}}), 7);
  auto denied = send(router, "GET", "/api/v1/workflows/" + other.id);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "Access denied\n");
  auto notYours = send(router, "POST", "/api/v1/workflows/" + other.id + "/cancel");
  EXPECT_EQ(notYours.status, 400);
  EXPECT_EQ(notYours.body, "Failed to cancel workflow: access denied: workflow belongs to another user\n");

  auto cancel = send(router, "POST", "/api/v1/workflows/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"message\":\"Workflow cancelled successfully\"}\n");
  auto again = send(router, "POST", "/api/v1/workflows/" + id + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Failed to cancel workflow: cannot cancel workflow with status: cancelled\n");
  auto unknown = send(router, "POST", "/api/v1/workflows/nope/cancel");
  EXPECT_EQ(unknown.body, "Failed to cancel workflow: workflow not found: nope\n");
}

}  // namespace
}  // namespace orvane::api
