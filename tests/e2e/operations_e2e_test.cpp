// Workflows, analytics, web connections with the OAuth callback page, and the demo-data
// switch over HTTP against the built program.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "api_e2e.h"
#include "platform/core/time.h"
#include "platform/os/fs.h"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Adds workflow helpers to the shared API fixture. The tests call start() and stop() themselves,
// so a test can change the environment or the port file first, or start the program a second time
// on the same data.
class OperationsE2E : public ApiE2E {
 protected:
  // A started workflow's id (the start asks for the CSRF token).
  std::string startWorkflow(const std::string& body) {
    // The run goes on after the reply, so the new workflow is still "pending" here. If the
    // creation failed, the returned id is empty.
    auto res = adminCall("POST", "/api/v1/workflows", body, api_.csrf());
    EXPECT_EQ(res.status, 201) << res.body;
    auto w = ApiE2E::body(res)["workflow"];
    EXPECT_EQ(w["status"], "pending");
    return w.value("id", "");
  }
  json::Json workflow(const std::string& id) { return body(call("GET", "/api/v1/workflows/" + id))["workflow"]; }
  // Polls until the workflow leaves "pending" and "running" (or the deadline passes).
  json::Json waitEnded(const std::string& id, std::chrono::seconds deadline = 15s) {
    // The steady clock keeps the deadline right when the system time changes. If time runs out,
    // the last state is returned still "pending" or "running", and the caller's check on the
    // status fails.
    const auto end = std::chrono::steady_clock::now() + deadline;
    json::Json w = workflow(id);
    while ((w["status"] == "pending" || w["status"] == "running") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      w = workflow(id);
    }
    return w;
  }
};

TEST_F(OperationsE2E, WorkflowsRunTwoSecondsCancelsWinAndAMissingPromptFails) {
  start();
  // With no workflows the list is null, not an empty array; the demo-data test relies on the same
  // form to see that they were cleared.
  EXPECT_EQ(call("GET", "/api/v1/workflows").body, "{\"workflows\":null}\n");
  // Starting is a state change outside the exempt paths: it needs the CSRF token.
  EXPECT_EQ(call("POST", "/api/v1/workflows", R"({"input":{"prompt":"x"}})").status, 403);

  // Taken before the start request, so the measured time covers the whole run. The limit of 1900
  // ms is a little under the two seconds, to allow for differences between clocks.
  const auto before = std::chrono::steady_clock::now();
  const std::string id = startWorkflow(R"({"agent_id":"A","capability_id":"C","target_id":"T","input":{"prompt":"hi"}})");
  const std::string early = workflow(id)["status"];
  EXPECT_TRUE(early == "pending" || early == "running") << early;
  auto done = waitEnded(id);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"]["text"], "Response from agent A using capability C on target T: Processed 'hi'");
  EXPECT_FALSE(done.contains("error"));
  const auto startTime = parseRFC3339(done["start_time"].get<std::string>());
  const auto endTime = parseRFC3339(done["end_time"].get<std::string>());
  ASSERT_TRUE(startTime.ok() && endTime.ok());
  // The recorded times must span the full two seconds by themselves; the upper limit only catches
  // a run that hangs.
  EXPECT_GE(endTime->since(*startTime), 2s);
  EXPECT_LT(endTime->since(*startTime), 10s);

  // A cancel within the run's two seconds wins, also after they have passed.
  const std::string cancelled = startWorkflow(R"({"input":{"prompt":"slow"}})");
  auto cancel = adminCall("POST", "/api/v1/workflows/" + cancelled + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"message\":\"Workflow cancelled successfully\"}\n");
  // Started after the cancelled workflow, so once this one completes, the other's two seconds have
  // passed as well. Only then does reading the cancelled one prove that its run did not overwrite
  // the state.
  const std::string later = startWorkflow(R"({"input":{"prompt":"later"}})");
  EXPECT_EQ(waitEnded(later)["status"], "completed");  // the cancelled one's run is over too
  auto stillCancelled = workflow(cancelled);
  EXPECT_EQ(stillCancelled["status"], "cancelled");
  EXPECT_EQ(stillCancelled["error"], "Workflow cancelled by user");
  EXPECT_FALSE(stillCancelled.contains("output"));
  EXPECT_TRUE(stillCancelled.contains("end_time"));

  // The first workflow has completed, and a finished state is final: the cancel is refused and
  // names that state.
  auto again = adminCall("POST", "/api/v1/workflows/" + id + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Failed to cancel workflow: cannot cancel workflow with status: completed\n");

  // The input without a prompt, the prompt that is a number and the missing input are all accepted
  // at the start. The error appears only when the workflow runs, so it has to be read from the
  // ended workflow.
  for (const char* body : {R"({"input":{"text":"no prompt"}})", R"({"input":{"prompt":7}})", "{}"}) {
    const std::string failed = startWorkflow(body);
    auto w = waitEnded(failed);
    EXPECT_EQ(w["status"], "failed") << body;
    EXPECT_EQ(w["error"], "Missing or invalid prompt in input") << body;
  }
  auto bad = adminCall("POST", "/api/v1/workflows", "not json", api_.csrf());
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can match only at the beginning, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.body.rfind("Invalid request: ", 0), 0u) << bad.body;
  auto missing = call("GET", "/api/v1/workflows/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Failed to get workflow: workflow not found: nope\n");
  // One completed, one cancelled, one later and three failed make six. The request without a CSRF
  // token and the one that was not JSON left no record.
  EXPECT_EQ(body(call("GET", "/api/v1/workflows"))["workflows"].size(), 6u);
  stop();
}

TEST_F(OperationsE2E, TheAnalyticsSummaryCountsTheRunsAndIsCachedForFiveMinutes) {
  start();
  const std::string a = startWorkflow(R"({"capability_id":"C","agent_id":"A","input":{"prompt":"1"}})");
  const std::string b = startWorkflow(R"({"capability_id":"C","agent_id":"B","input":{"prompt":"2"}})");
  // Without an input this one fails, which gives the summary two completed runs out of three.
  const std::string c = startWorkflow(R"({"capability_id":"C","agent_id":"A"})");
  for (const auto& id : {a, b, c}) EXPECT_NE(waitEnded(id)["status"], "running");

  auto res = call("GET", "/api/v1/analytics/summary");
  ASSERT_EQ(res.status, 200);
  // Compared as text to fix the field order and the digits of the rate: 2 of 3 is
  // 66.66666666666667 percent, not rounded.
  EXPECT_NE(res.body.find("\"total_workflows\":3,\"completed_workflows\":2,\"failed_workflows\":1,"
                          "\"success_rate\":66.66666666666667,"),
            std::string::npos)
      << res.body;
  auto s = body(res)["summary"];
  EXPECT_GE(s["average_response_time_ms"].get<double>(), 2000);
  EXPECT_LT(s["average_response_time_ms"].get<double>(), 10000);
  EXPECT_EQ(s["today_workflows"], 3);
  // Agents are counted once each: A, B and A again make two. The target count is 1 although none
  // of the three workflows names a target.
  EXPECT_EQ(s["agent_count"], 2);
  EXPECT_EQ(s["target_count"], 1);
  EXPECT_EQ(s["top_capabilities"], (json::Json::parse(R"([{"id":"C","name":"C","count":3}])")));
  EXPECT_EQ(body(call("GET", "/api/v1/analytics/top-capabilities?limit=abc"))["capabilities"].size(), 1u);

  // A fourth workflow after the first summary. The next summary must still say three and carry the
  // same update time, which shows that it came from the cache.
  startWorkflow(R"({"capability_id":"D","input":{"prompt":"new"}})");
  auto cached = body(call("GET", "/api/v1/analytics/summary"))["summary"];
  EXPECT_EQ(cached["total_workflows"], 3);
  EXPECT_EQ(cached["last_updated"], s["last_updated"]);
  EXPECT_EQ(body(call("GET", "/api/v1/analytics/agent/any/activity"))["activities"].size(), 2u);
  stop();
}

TEST_F(OperationsE2E, WebConnectionsNeverEchoCredentialsAndTheOAuthPageKeepsValuesInsideItsScript) {
  // Has to come before start(), as the program receives its environment when it is launched. The
  // callback page must later name exactly this origin.
  setEnv(env_, "ORVANE_GUI_ORIGIN", "http://gui.test:3001");
  start();
  const std::string record =
      R"({"id":"slack","name":"Slack","provider":"slack","auth_type":"oauth2","scopes":["chat:write"],)"
      R"("credentials":{"client_secret":"very-secret-value"}})";
  EXPECT_EQ(call("POST", "/api/v1/web-connections", record).status, 403);  // no CSRF token
  auto created = adminCall("POST", "/api/v1/web-connections", record, api_.csrf());
  ASSERT_EQ(created.status, 201) << created.body;
  // The request names no owner; the program fills it in.
  EXPECT_EQ(body(created)["connection"]["owner_id"], 1);

  // An update replaces the record as a whole: the scopes are not sent again, so they are gone
  // afterwards.
  auto changed = adminCall("PUT", "/api/v1/web-connections/slack",
                      R"({"name":"Slack 2","provider":"slack","credentials":{"token":"another-secret"}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(body(changed)["connection"].contains("scopes"));
  auto tested = adminCall("POST", "/api/v1/web-connections/slack/test");
  EXPECT_EQ(tested.body, "{\"message\":\"Connection test successful\",\"success\":true}\n");
  EXPECT_TRUE(prog_->waitForLine("Testing connection slack to slack", 5s));
  auto read = call("GET", "/api/v1/web-connections/slack");
  EXPECT_EQ(body(read)["connection"]["status"], "connected");
  auto list = call("GET", "/api/v1/web-connections");
  // All five replies are searched for the field name and for "secret", a word that both stored
  // values contain, so a leak of either value would be found whichever field carried it.
  for (const auto* res : {&created, &changed, &tested, &read, &list}) {
    EXPECT_EQ(res->body.find("credentials"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << res->body;
  }
  auto gone = adminCall("DELETE", "/api/v1/web-connections/slack");
  EXPECT_EQ(gone.body, "{\"message\":\"Connection deleted successfully\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/web-connections/slack").status, 404);

  // A closing tag in the state stays inside the script's string literal.
  const std::string cb = "/api/v1/web-connections/oauth/callback?code=abc";
  // Decoded, the state is x</script><script>alert(2) followed by a double quote, a single quote
  // and a backslash: each character that could end the string or the script.
  auto page = call("GET", cb + "&state=x%3C%2Fscript%3E%3Cscript%3Ealert(2)%22%27%5C");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  size_t scripts = 0;
  // Only the page's own opening tag may be found. An unescaped state would add a second one.
  for (size_t at = page.body.find("<script"); at != std::string::npos; at = page.body.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u) << page.body;
  EXPECT_NE(page.body.find(R"(state: "x\u003c/script\u003e\u003cscript\u003ealert(2)\"'\\")"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find(R"(postMessage(message, "http://gui.test:3001"))"), std::string::npos);
  EXPECT_TRUE(prog_->waitForLine("OAuth callback received with state: ", 5s));
  // The log line is awaited first, so the callback's output is there to be searched: it may name
  // the state but not the authorization code.
  EXPECT_EQ(prog_->text().find("code=abc"), std::string::npos);

  // The whole script element in a state never reaches the page: the request-security layer
  // refuses it first, and the page would carry it escaped all the same.
  auto injected = call("GET", cb + "&state=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_NE(injected.status, 200);
  EXPECT_EQ(injected.body.find("<script>alert(1)"), std::string::npos);

  // The address also carries a code, so this shows that a reported error takes precedence over it.
  EXPECT_EQ(call("GET", cb + "&error=denied").body, "OAuth error: denied\n");
  EXPECT_EQ(call("GET", "/api/v1/web-connections/oauth/callback").body, "Missing authorization code\n");

  auto token = adminCall("POST", "/api/v1/authkit-token", "{}");
  ASSERT_EQ(token.status, 200);
  auto t = body(token);
  // The two times are in seconds and lie one day apart: 24 * 60 * 60 = 86400.
  EXPECT_EQ(t["expiresAt"].get<int64_t>() - t["createdAt"].get<int64_t>(), 86400);
  EXPECT_EQ(t["token"], "authkit_" + std::to_string(t["createdAt"].get<int64_t>()) + "_user_default");
  EXPECT_EQ(token.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  stop();
}

TEST_F(OperationsE2E, TheOAuthPageAddressesTheOpenedGUIAddressByDefault) {
  const int guiPort = testing::freePort();
  // Replaces the port file before the start so that the test knows the GUI port. The API port must
  // be written again unchanged, because the calls go to apiPort_.
  writeFile(layout_.work() + "/ports.config",
            "API_PORT=" + std::to_string(apiPort_) + "\nGUI_PORT=" + std::to_string(guiPort) + "\n");
  start();
  auto page = call("GET", "/api/v1/web-connections/oauth/callback?code=c&state=s");
  EXPECT_NE(page.body.find("postMessage(message, \"http://localhost:" + std::to_string(guiPort) + "\")"),
            std::string::npos)
      << page.body;
  stop();
}

TEST_F(OperationsE2E, TheDemoDataSwitchBacksUpClearsAndRestoresTheSameRecords) {
  start();
  const std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());
  for (const char* name : {"First", "Second"}) {
    auto res = adminCall("POST", "/api/v1/agents", std::string(R"({"name":")") + name + R"(","type":"standard","config":"{}"})");
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // Reads owner 1's agents as sorted pairs of id and creation time. Agents created anew under the
  // same names would differ in these, so equal lists mean the old records came back.
  auto records = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const json::Json listed = body(call("GET", "/api/v1/agents?owner_id=1"));
    for (const auto& a : listed["agents"]) {
      out.push_back({a["id"], a["created_at"]});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = records();
  ASSERT_EQ(before.size(), 2u);
  // The switch must clear workflows as well as agents, so there has to be one to clear.
  startWorkflow(R"({"input":{"prompt":"p"}})");

  auto initial = body(call("GET", "/api/v1/debug/demo-data-status"));
  EXPECT_EQ(initial["enabled"], true);
  EXPECT_EQ(initial["has_backup"], false);
  EXPECT_FALSE(initial.contains("backup_timestamp"));

  // A refused call must not flip the switch; the signed call that follows still reports the change
  // from on to off.
  auto unsigned_ = call("POST", "/api/v1/debug/toggle-demo-data");
  EXPECT_EQ(unsigned_.status, 401);

  auto off = signedCall("POST", "/api/v1/debug/toggle-demo-data", token);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.header("Access-Control-Allow-Origin"), "");  // no Origin, none named
  auto o = body(off);
  EXPECT_EQ(o["status"], "success");
  EXPECT_EQ(o["enabled"], false);
  EXPECT_EQ(o["message"], "Demo data disabled");
  EXPECT_EQ(o["has_backup"], true);
  EXPECT_TRUE(prog_->waitForLine("Created demo data backup with 2 agents", 5s));
  EXPECT_TRUE(prog_->waitForLine("✅ Demo data turned OFF", 5s));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(call("GET", "/api/v1/workflows").body, "{\"workflows\":null}\n");
  auto held = body(call("GET", "/api/v1/debug/demo-data-status"));
  EXPECT_EQ(held["enabled"], false);
  ASSERT_TRUE(held.contains("backup_timestamp"));
  EXPECT_TRUE(parseRFC3339(held["backup_timestamp"].get<std::string>()).ok());

  auto on = body(signedCall("POST", "/api/v1/debug/toggle-demo-data", token));
  EXPECT_EQ(on["status"], "success");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["message"], "Demo data enabled");
  EXPECT_TRUE(prog_->waitForLine("Restored demo data from backup (timestamp: ", 5s));
  EXPECT_EQ(records(), before);  // the same ids and creation times
  // The agents must come from the backup; this log line would show that samples had been created
  // instead.
  EXPECT_EQ(prog_->text().find("Created sample agent"), std::string::npos);
  auto after = body(call("GET", "/api/v1/debug/demo-data-status"));
  EXPECT_EQ(after["enabled"], true);
  // The timestamp stays the same after the restore, so switching on did not make a newer backup.
  EXPECT_EQ(after["backup_timestamp"], held["backup_timestamp"]);
  stop();
}

TEST_F(OperationsE2E, ADemoBackupOutlivesAKilledProgramAndComesBackWhole) {
  start();
  std::string token = signIn("admin", kAdminPassword);
  ASSERT_FALSE(token.empty());
  for (const char* name : {"Kept-One", "Kept-Two", "Kept-Three"}) {
    auto res = adminCall("POST", "/api/v1/agents", std::string(R"({"name":")") + name + R"(","type":"standard","config":"{}"})");
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // Every record of owner 1 in its reply form, in id order.
  auto records = [&] {
    json::Json listed = body(call("GET", "/api/v1/agents?owner_id=1"))["agents"];
    std::vector<std::string> out;
    // The whole record is kept as text, so a change in any field of the reply shows up, not only
    // in the id or the creation time.
    for (const auto& a : listed) out.push_back(a.dump());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = records();
  ASSERT_EQ(before.size(), 3u);

  ASSERT_EQ(body(signedCall("POST", "/api/v1/debug/toggle-demo-data", token))["enabled"], false);
  EXPECT_TRUE(records().empty());
  const std::string file = layout_.appData() + "/data/domain.db/demo_data_backup.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  // The backup holds complete records, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGKILL cannot be caught, so the program has no chance to save anything on the way out. What
  // the second start finds must already have been on disk when the switch was answered.
  prog_->signal(SIGKILL);
  // The old process must be gone before the next start, which uses the same port and the same data
  // folder.
  ASSERT_TRUE(prog_->waitExit(kWait).has_value());
  start();
  // The program must come up with the demo data still off: the backup is reported, but not
  // restored without being asked for.
  EXPECT_TRUE(records().empty());
  auto found = body(call("GET", "/api/v1/debug/demo-data-status"));
  EXPECT_EQ(found["enabled"], false);
  EXPECT_EQ(found["has_backup"], true);
  EXPECT_TRUE(prog_->waitForLine("Found demo data backup with 3 agents", 5s));
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "the backup is kept until it is restored";

  // Signs in again with the restarted program instead of relying on a token issued before the
  // kill.
  token = signIn("admin", kAdminPassword);
  auto on = body(signedCall("POST", "/api/v1/debug/toggle-demo-data", token));
  EXPECT_EQ(on["status"], "success") << on.dump();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(records(), before);  // byte for byte
  // Once the records are back the file is removed, so a later start has no old backup to find.
  EXPECT_FALSE(fs::exists(file));
  stop();
}

}  // namespace
}  // namespace orvane::e2e
