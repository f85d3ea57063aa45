// Black-box tests of the agent life-cycle routes over HTTP: the synchronisation and the
// merged agent list, versions, backups and their restore, health checks, analytics, the
// template catalogue and the compiled-plug-in routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api_e2e.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/os/process.h"
#include "platform/text/json.h"
#include "support/http_probe.h"

namespace orvane::e2e {
namespace {

namespace stdfs = std::filesystem;

// Fixture for the life-cycle routes. The tests work on two stores: the document store, which
// createRecord fills through the API, and the registry, which versions, backups and health checks
// read their configuration from. sync() carries a record from the first to the second, so a test
// that wants versions or backups of a created record has to call createRecord, then sync, then the
// route.
class LifecycleE2E : public ApiE2E {
 protected:
  // A folder in spite of its ending: filesIn walks below it, and backup archives are expected at
  // backups/<backup id>.tar.gz inside it.
  std::string store() const { return layout_.appData() + "/data/domain.db"; }
  // Counts regular files at any depth below one folder of the store. A folder that does not exist
  // yet sets ec and the count is 0, so a test can take a count before the program has written
  // anything there.
  size_t filesIn(const std::string& folder) const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(store() + "/" + folder, ec);
         !ec && it != stdfs::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  // A document-store record of owner 1, made through the agent record route.
  std::string createRecord(const std::string& name) {
    // The status is checked with EXPECT because a fatal gtest assertion can only be used in a
    // function returning void, and this one returns the new id. A caller that cannot go on without
    // an id has to assert that itself.
    auto res = adminCall("POST", "/api/v1/agents",
                    json::write(json::Json{{"name", name}, {"type", "standard"}, {"config", "{}"}}));
    EXPECT_EQ(res.status, 201) << res.body;
    return body(res)["agent"].value("id", "");
  }
  // Needed after createRecord and before the version and backup routes: without a registry record
  // they answer 500 with "failed to get agent config".
  http::Response sync() { return adminCall("POST", "/api/v1/agents/sync"); }
};

// Follows one record from the document store into the registry, with plug-in files laid down
// before the program starts. The files are only listed by name, so their content does not matter
// here.
TEST_F(LifecycleE2E, SyncAndMergedListShowRecordsAndDiscoveredPlugins) {
  // Names have the form agent_<name>_<version> plus the ending, split at the last underscore:
  // agent_my_agent_1.0.so gives the name part my_agent and the version 1.0. agent_solo.so has no
  // version part and is there to be left out of the list.
  for (const char* name : {"agent_my_agent_1.0.so", "agent_mytest_3.so", "agent_solo.so"}) {
    writeFile(layout_.appData() + "/plugins/" + name, "not loaded by the list");
  }
  writeFile(layout_.appData() + "/plugins/agent_mytest_2.wasm", "\0asm");
  start();
  const std::string id = createRecord("Alpha Agent");
  ASSERT_FALSE(id.empty());

  auto all = call("GET", "/api/v1/agents/all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(all.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  auto list = body(all);
  // One record plus three of the four files: agent_solo.so is not counted. The record is at index
  // 0 and the discovered plug-ins follow it.
  ASSERT_EQ(list["total"], 4) << all.body;
  const auto& agents = list["agents"];
  EXPECT_EQ(agents[0]["id"], id);
  EXPECT_EQ(agents[0]["source"], "database");
  EXPECT_EQ(agents[0]["type"], "database");
  EXPECT_EQ(agents[0]["target_types"], json::Json({"application"}));
  // The record has not been changed since it was made, so both times must be the same.
  EXPECT_EQ(agents[0]["created_at"], agents[0]["updated_at"]);
  // Discovered: shared objects first, then modules; the kind follows the file's ending.
  struct Want {
    const char* id;
    const char* name;
    const char* version;
    const char* type;
    const char* fileType;
  };
  // The order is part of the check. my_agent stands before mytest, which agrees with byte order,
  // where '_' (0x5F) comes before 't' (0x74); mytest_3 stands before mytest_2 because shared
  // objects precede modules. The display name turns underscores into spaces and capitalises each
  // word.
  const Want want[] = {{"my_agent_1.0", "My Agent", "1.0", "plugin", ".so"},
                       {"mytest_3", "Mytest", "3", "plugin", ".so"},
                       {"mytest_2", "Mytest", "2", "wasm", ".wasm"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = agents[i + 1];
    EXPECT_EQ(e["id"], want[i].id);
    EXPECT_EQ(e["name"], want[i].name);
    EXPECT_EQ(e["version"], want[i].version);
    EXPECT_EQ(e["type"], want[i].type);
    EXPECT_EQ(e["file_type"], want[i].fileType);
    EXPECT_EQ(e["collection"], "Discovered Agents");
    EXPECT_EQ(e["status"], "available");
    EXPECT_EQ(e["source"], "discovered");
  }
  // Members in byte order of their names.
  EXPECT_EQ(all.body.find("{\"capabilities\":[\"General Purpose\"],\"collection\":\"Discovered Agents\",\"created_at\":"),
            all.body.find("{\"capabilities\":[\"General Purpose\"]")) << all.body;

  // The record is not in the registry yet: no health check.
  auto before = call("GET", "/api/v1/agents/" + id + "/health");
  EXPECT_EQ(before.status, 500);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The rest of the message, the store's own wording, is left open. The same idiom is used
  // for the other prefixes below.
  EXPECT_EQ(before.body.rfind("Failed to perform health check: failed to get agent config: ", 0), 0u) << before.body;

  auto synced = sync();
  ASSERT_EQ(synced.status, 200);
  EXPECT_EQ(synced.body, "{\"message\":\"Agent synchronization completed\",\"success\":true}\n");
  EXPECT_TRUE(prog_->waitForLine("Successfully synced agent " + id + " to registry", kWait));
  // The counts are those found before the run wrote anything: the registry stands at 0 although
  // this run has just added the record. The second run below then reports 1 and 1.
  EXPECT_TRUE(prog_->waitForLine("Agent synchronization completed: 1 database agents, 0 registry agents", kWait));

  // The synchronised record has no plug-in: critical, and not among the compiled plug-ins.
  auto health = call("GET", "/api/v1/agents/" + id + "/health");
  // A failed check is still a successful request: the bad news is in the body's status and issues,
  // not in the HTTP status.
  ASSERT_EQ(health.status, 200) << health.body;
  auto h = body(health);
  EXPECT_EQ(h["status"], "critical");
  EXPECT_EQ(h["health_score"], 0);
  EXPECT_EQ(h["issues"], json::Json({"Plugin file not found"}));
  // The critical result just returned has left no history entry, and an empty history is written
  // as null, not as []. The built agent further down, whose plug-in file exists, does get an entry
  // from its check.
  EXPECT_EQ(call("GET", "/api/v1/agents/" + id + "/health/history").body, "null\n");
  EXPECT_EQ(call("GET", "/api/v1/plugins").body, "{\"plugins\":[]}\n");

  // A second run over unchanged stores writes nothing.
  ASSERT_EQ(sync().status, 200);
  EXPECT_TRUE(prog_->waitForLine("Agent synchronization completed: 1 database agents, 1 registry agents", kWait));
  // Looked for only after the run's closing line has arrived; sooner, the line could be missing
  // merely because the log had not been read that far. The text covers both runs, so neither may
  // have written back to the document store.
  EXPECT_EQ(prog_->text().find("Successfully synced agent " + id + " to database"), std::string::npos);
}

// Uses the creation of a version as the probe for the registry record: it copies the record's
// configuration, so it succeeds with the record there and fails with 500 when it is gone.
TEST_F(LifecycleE2E, VersionsBackupsAndRestore) {
  start();
  const std::string id = createRecord("Beta Agent");
  ASSERT_EQ(sync().status, 200);
  const std::string agent = "/api/v1/agents/" + id;

  auto v1 = adminCall("POST", agent + "/versions", R"({"version":"1.0","change_log":"first","tags":["x","y"]})");
  ASSERT_EQ(v1.status, 200) << v1.body;
  auto version = body(v1);
  EXPECT_EQ(version["name"], "Beta Agent");
  // createRecord gave no description, so the synchronisation made one from the name: "Beta Agent"
  // becomes "Beta Agent agent". The type "general" and the model "default" in the configuration
  // below are filled in likewise; the record's own type "standard" does not appear there.
  EXPECT_EQ(version["description"], "Beta Agent agent");
  EXPECT_EQ(version["plugin_path"], "");
  EXPECT_EQ(version["config"], json::Json({{"agent_id", id},
                                           {"agent_type", "general"},
                                           {"description", "Beta Agent agent"},
                                           {"model", "default"},
                                           {"name", "Beta Agent"},
                                           {"plugin_path", ""}}));
  EXPECT_EQ(version["tags"], json::Json({"x", "y"}));
  // Checks the raw text because looking up members of the parsed object cannot show their order:
  // here version, agent_id and name come first, not in order of their names.
  EXPECT_EQ(v1.body.rfind("{\"version\":\"1.0\",\"agent_id\":\"" + id + "\",\"name\":", 0), 0u) << v1.body;
  ASSERT_EQ(adminCall("POST", agent + "/versions", R"({"version":"2.0"})").status, 200);
  auto versions = json::parse(call("GET", agent + "/versions").body);
  ASSERT_TRUE(versions.ok() && versions->is_array());
  ASSERT_EQ(versions->size(), 2u);
  // Newest first: 2.0 was made after 1.0. It was sent without tags, and these come back as null,
  // not as an empty array.
  EXPECT_EQ((*versions)[0]["version"], "2.0");
  EXPECT_EQ((*versions)[0]["tags"], json::Json());
  EXPECT_EQ(call("GET", "/api/v1/agents/nobody/versions").body, "null\n");
  EXPECT_EQ(adminCall("POST", agent + "/versions", "not json").body, "Invalid JSON\n");

  // A backup, and another of the same record a second later: the archives are the same bytes.
  auto b1 = adminCall("POST", agent + "/backup", "{}");
  ASSERT_EQ(b1.status, 200) << b1.body;
  auto backup = body(b1);
  // The request body was an empty object, so "manual" is the default type. The version stays empty
  // even though versions 1.0 and 2.0 exist: a backup is not tied to one of them.
  EXPECT_EQ(backup["type"], "manual");
  EXPECT_EQ(backup["version"], "");
  const std::string archive = backup["backup_path"];
  EXPECT_EQ(archive, store() + "/backups/" + backup["backup_id"].get<std::string>() + ".tar.gz");
  EXPECT_EQ(backup["size"], static_cast<int64_t>(stdfs::file_size(archive)));
  // A backup id is the agent id, an underscore and a time in whole seconds. Waiting 1100 ms
  // guarantees a new second; two backups within one second would share an id and the check for
  // different ids below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto b2 = adminCall("POST", agent + "/backup", R"({"description":"second","type":"scheduled"})");
  ASSERT_EQ(b2.status, 200) << b2.body;
  ASSERT_NE(body(b2)["backup_id"], backup["backup_id"]);
  // The second backup has another time, description and type, yet the same bytes. So none of these
  // may go into the archive, neither as content nor as a time stamp in the tar or gzip headers;
  // they belong to the backup's metadata, a .json file beside it.
  EXPECT_EQ(readFile(body(b2)["backup_path"]), readFile(archive));
  auto backups = json::parse(call("GET", agent + "/backups").body);
  ASSERT_TRUE(backups.ok() && backups->is_array());
  ASSERT_EQ(backups->size(), 2u);
  EXPECT_EQ((*backups)[0]["description"], "second");

  // The archive opens with tar: one entry, the registry record.
  auto tar = runProcess(Context::background(), {.argv = {"tar", "-xzOf", archive, "config.json"}});
  ASSERT_TRUE(tar.ok() && tar->success()) << (tar.ok() ? tar->statusText() + tar->err : tar.error().message());
  EXPECT_EQ(*json::parse(tar->out), version["config"]);

  // Deleting the registry record (the plug-in delete route) loses the agent's configuration ...
  const std::string token = signIn("admin", kAdminPassword);
  // The CSRF headers alone do not authorise a deletion: without the sign-in token the answer is
  // 401. This has to come before the real deletion, while there is still a record to protect.
  EXPECT_EQ(call("DELETE", "/api/v1/plugins/" + id, "", api_.csrf()).status, 401);
  auto headers = api_.csrf();
  auto deleted = api_.signedCall("DELETE", "/api/v1/plugins/" + id, token, "", headers);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"message\":\"Agent plugin deleted successfully\"}\n");
  auto gone = adminCall("POST", agent + "/versions", R"({"version":"3.0"})");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body.rfind("Failed to create agent version: failed to get agent config: ", 0), 0u) << gone.body;

  // ... and the restore brings it back, through the agent's own path only: through another
  // agent's the backup is one that is not there.
  const std::string backupId = backup["backup_id"];
  // The backup exists, but it belongs to another agent than the one in the path. The reply is
  // worded as if its metadata file were missing.
  auto elsewhere = adminCall("POST", "/api/v1/agents/other-id/restore/" + backupId);
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(elsewhere.body, "Failed to restore agent from backup: failed to load backup metadata: open " + store() +
                                "/backups/" + backupId + ".json: no such file or directory\n");
  // The version 3.0 is used again and again on purpose: a refused creation stores nothing, so the
  // same number is still free when the restore has succeeded.
  EXPECT_EQ(adminCall("POST", agent + "/versions", R"({"version":"3.0"})").status, 500) << "nothing was restored";
  // The restore reports its steps on standard output, not in the log. A zero wait asks only about
  // what has been read so far, and no extraction may have begun for the refused request.
  EXPECT_FALSE(prog_->waitForLine("Extracting backup from ", std::chrono::milliseconds(0), testing::Program::Stream::Out));

  auto restored = adminCall("POST", agent + "/restore/" + backupId);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, "{\"agent_id\":\"" + id + "\",\"backup_id\":\"" + backupId +
                               "\",\"message\":\"Agent " + id + " restored from backup " + backupId +
                               "\",\"success\":true}\n");
  // One file, the configuration: this agent has no plug-in that could have been archived with it.
  EXPECT_TRUE(prog_->waitForLine("Archive contains 1 files for agent " + id, kWait, testing::Program::Stream::Out));
  auto v3 = adminCall("POST", agent + "/versions", R"({"version":"3.0"})");
  ASSERT_EQ(v3.status, 200) << v3.body;
  EXPECT_EQ(body(v3)["config"], version["config"]);

  // A well-formed backup id of this very agent for which no backup was made: it passes the
  // identifier check and fails only when its metadata is loaded, hence 500 and not 400.
  auto unknown = adminCall("POST", agent + "/restore/" + id + "_1");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body.rfind("Failed to restore agent from backup: failed to load backup metadata: ", 0), 0u);
}

TEST_F(LifecycleE2E, AnalyticsTemplatesAndRefusedIdentifiers) {
  start();
  auto analytics = call("GET", "/api/v1/agents/no-such-agent/analytics/weekly");
  ASSERT_EQ(analytics.status, 200) << analytics.body;
  EXPECT_EQ(analytics.header("Content-Type"), "application/json");
  // The time of generation is the one member that changes between runs, so it is taken from the
  // reply and put back into the expected text; everything else is compared byte for byte.
  const std::string generatedAt = body(analytics)["generated_at"];
  // The agent does not exist and still gets a full report with fixed figures. They agree with each
  // other: 950 of 1000 requests is the rate 95, the errors 5 + 10 + 20 + 15 make the 50 failures,
  // and the patterns 150 + 150 + 200 + 100 + 400 make the 1000 requests.
  EXPECT_EQ(analytics.body,
            R"({"agent_id":"no-such-agent","analytics_period":"weekly","total_requests":1000,"successful_requests":950,)"
            R"("failed_requests":50,"success_rate":95,"average_response_time":250000000,"median_response_time":200000000,)"
            R"("p95_response_time":500000000,"p99_response_time":800000000,"throughput_per_second":10.5,)"
            R"("error_distribution":{"network":5,"system":10,"timeout":20,"validation":15},)"
            R"("resource_utilization":{"avg_cpu_usage":25.5,"avg_memory_usage":134217728,"peak_cpu_usage":45,)"
            R"("peak_memory_usage":268435456},"sub_agent_metrics":{"avg_lifetime":300000000000,"success_rate":92,)"
            R"("total_spawned":25},"orchestration_metrics":{"patterns_used":{"others":150,"parallel_hierarchy":150,)"
            R"("sequential_agents":200,"single_agent_mcp_tools":100,"single_agent_tools":400}},"generated_at":")" +
                generatedAt + "\"}\n");
  EXPECT_EQ(filesIn("analytics"), 1u);

  const std::string id = createRecord("Gamma");
  ASSERT_EQ(sync().status, 200);
  // Taken after the set-up and before the refused requests, which must leave both counts as they
  // are. For the analytics folder the count of 1 just checked serves the same purpose.
  const size_t versionsBefore = filesIn("versions"), backupsBefore = filesIn("backups");

  struct Case {
    const char* method;
    std::string path;
    const char* body;
    const char* reply;
  };
  // Each reply is a prefix. An encoded slash (%2F) stays inside its path segment, so the request
  // reaches its route, which refuses the identifier in its own words. A path with ".." in it is
  // turned away earlier with "Invalid request". The same dots in a JSON body get the route's own
  // message, since there they are not part of the path.
  const Case refused[] = {
      {"POST", "/api/v1/agents/a%2Fb/versions", R"({"version":"1.0"})",
       "Failed to create agent version: invalid agent id: invalid identifier: "},
      {"POST", "/api/v1/agents/" + id + "/versions", R"({"version":"x/y"})",
       "Failed to create agent version: invalid version: invalid identifier: "},
      {"POST", "/api/v1/agents/" + id + "/versions", R"({"version":"1.0/../../../x"})",
       "Failed to create agent version: invalid version: invalid identifier: "},
      {"POST", "/api/v1/agents/" + id + "%2F..%2Fx/backup", "{}", "Invalid request"},
      {"POST", "/api/v1/agents/a%2Fb/backup", "{}", "Failed to create agent backup: invalid agent id: "},
      {"GET", "/api/v1/agents/a%2Fb/backups", "", "Failed to list agent backups: invalid agent id: "},
      {"POST", "/api/v1/agents/" + id + "/restore/x%2Fy", "", "Failed to restore agent from backup: invalid backup id: "},
      {"POST", "/api/v1/agents/" + id + "/restore/" + std::string(129, 'x') + "_1700000000", "",
       "Failed to restore agent from backup: invalid backup id: "},
      {"GET", "/api/v1/agents/a%2Fb/health", "", "Failed to perform health check: invalid agent id: "},
      {"GET", "/api/v1/agents/a%2Fb/health/history", "", "Failed to get health history: invalid agent id: "},
      {"GET", "/api/v1/agents/" + id + "/analytics/a%2Fb", "", "Failed to generate analytics: invalid period: "},
      {"GET", "/api/v1/agents/" + id + "/analytics/a..b", "", "Invalid request"},
      {"GET", "/api/v1/agents/a%2Fb/versions", "", "Failed to list agent versions: invalid agent id: "},
  };
  // The checks inside do not stop the loop, so one wrong row does not hide the rows after it; the
  // path in each message tells which row failed.
  for (const auto& c : refused) {
    auto res = adminCall(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path << ": " << res.body;
    EXPECT_EQ(res.body.rfind(c.reply, 0), 0u) << c.path << ": " << res.body;
  }
  // The backup id of a 128-character agent id is longer than an identifier, and still named.
  auto longId = adminCall("POST", "/api/v1/agents/" + id + "/restore/" + std::string(128, 'b') + "_1700000000");
  // The limit applies to the agent part: 128 characters plus the 11 of "_1700000000" make 139, and
  // the id goes on to the loading of the metadata. The row above with 129 characters in that part
  // is refused with 400.
  EXPECT_EQ(longId.status, 500) << longId.body;
  EXPECT_EQ(longId.body.rfind("Failed to restore agent from backup: failed to load backup metadata: ", 0), 0u)
      << longId.body;
  // A whole ".." segment is sent to the clean path first (the probe sends the path as it is).
  testing::HttpProbe probe(apiPort_);
  ASSERT_TRUE(probe.send("GET /api/v1/agents/" + id + "/analytics/../x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto redirected = probe.readReply();
  EXPECT_EQ(redirected.status, 301);
  // Cleaning drops "analytics" together with the ".." after it. Dots inside a longer segment, such
  // as a..b in the table, are not redirected but refused.
  EXPECT_EQ(redirected.header("Location"), "/api/v1/agents/" + id + "/x");
  // Still the one report from the start of the test: neither the refused periods nor the
  // redirected request wrote another.
  EXPECT_EQ(filesIn("analytics"), 1u);
  EXPECT_EQ(filesIn("versions"), versionsBefore);
  EXPECT_EQ(filesIn("backups"), backupsBefore);

  auto templates = call("GET", "/api/v1/templates");
  ASSERT_EQ(templates.status, 200);
  // The whole body is fixed. Members stand in order of their names, so config_schema comes before
  // description, while the templates keep an order of their own: standard, search, code.
  EXPECT_EQ(templates.body,
            R"({"templates":[{"config_schema":{"agent_description":"string","agent_name":"string","instruction":"string",)"
            R"("model":"string","use_code_execution":"boolean","use_search":"boolean"},)"
            R"("description":"A basic agent with standard capabilities","id":"standard","name":"Standard Agent","type":"standard"},)"
            R"({"config_schema":{"agent_description":"string","agent_name":"string","instruction":"string","model":"string",)"
            R"("use_search":"boolean","use_vertex_search":"boolean"},"description":"An agent with enhanced search capabilities",)"
            R"("id":"search","name":"Search Agent","type":"search"},{"config_schema":{"agent_description":"string",)"
            R"("agent_name":"string","instruction":"string","model":"string","use_code_execution":"boolean"},)"
            R"("description":"An agent with code execution capabilities","id":"code","name":"Code Execution Agent","type":"code"}]})"
            "\n");
}

#if defined(AGENT_TEMPLATES_DIR) && defined(AGENT_SDK_DIR)
// The road of a built agent: build it through the build route, check its health, list it,
// back it up, build it again with another configuration and restore the backup.
TEST_F(LifecycleE2E, BuiltAgentIsHealthyListedAndRestored) {
  // The templates, the SDK setting and the extra plug-in file all have to be in place before
  // start(), which launches the program with this folder and env_.
  stdfs::create_directories(layout_.work() + "/agent");
  stdfs::copy(AGENT_TEMPLATES_DIR, layout_.work() + "/agent/templates", stdfs::copy_options::recursive);
  setEnv(env_, "ORVANE_AGENT_SDK_DIR", std::string(AGENT_SDK_DIR));
  writeFile(layout_.appData() + "/plugins/agent_helper_tool_2.0.so", "found, never loaded by the list");
  start();
  const std::string token = signIn("admin", kAdminPassword);
  // A compile may take longer than the shared client waits.
  auto build = [&](const std::string& description) {
    // This request goes through http::send directly to get its own time limit of 300 seconds, so
    // it has to bring the CSRF headers, the sign-in token and the content type itself.
    http::Headers headers = api_.csrf();
    headers.emplace_back("Authorization", "Bearer " + token);
    headers.emplace_back("Content-Type", "application/json");
    // Only the description differs between two builds. It is the mark by which the checks below
    // tell which build's configuration the registry holds.
    const json::Json config{{"agent_name", "lifebot"}, {"agent_description", description}, {"model", "gpt-4"}};
    auto res = http::send(Context::background(),
                          {.method = "POST",
                           .url = "http://127.0.0.1:" + std::to_string(apiPort_) + "/api/v1/agents/lifebot/build",
                           .headers = std::move(headers),
                           .body = json::write(json::Json{{"template_id", "default"}, {"config", config}}),
                           .timeout = std::chrono::seconds(300)});
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : http::Response{};
  };
  auto built = build("First");
  ASSERT_EQ(built.status, 200) << built.body << prog_->text();
  // The request names no version, and the file gets 1.0. Both builds write to this same path, so
  // the second replaces the first one's file.
  const std::string plugin = layout_.appData() + "/plugins/agent_lifebot_1.0.so";
  ASSERT_TRUE(stdfs::exists(plugin));

  auto health = call("GET", "/api/v1/agents/lifebot/health");
  ASSERT_EQ(health.status, 200) << health.body;
  auto h = body(health);
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["health_score"], 100);
  EXPECT_EQ(h["issues"], json::Json::array());
  EXPECT_EQ(h["performance_metrics"]["plugin_size"], static_cast<int64_t>(stdfs::file_size(plugin)));
  EXPECT_TRUE(h["performance_metrics"]["plugin_modified"].is_string());
  auto history = json::parse(call("GET", "/api/v1/agents/lifebot/health/history").body);
  ASSERT_TRUE(history.ok() && history->is_array());
  ASSERT_EQ(history->size(), 1u);
  // The same time in both replies shows that the entry is the check made by the request above, and
  // that reading the history did not run another.
  EXPECT_EQ((*history)[0]["last_health_check"], h["last_health_check"]);

  // The compiled plug-in, and through it an owner-1 record of the agent.
  auto plugins = body(call("GET", "/api/v1/plugins"))["plugins"];
  // The helper file lies in the same folder but has no registry record, so it is not listed here;
  // the merged list below, which goes by file names, does show it.
  ASSERT_EQ(plugins.size(), 1u) << plugins.dump();
  EXPECT_EQ(plugins[0]["id"], "lifebot");
  EXPECT_EQ(plugins[0]["agent_name"], "lifebot");
  EXPECT_EQ(plugins[0]["filename"], "agent_lifebot_1.0.so");
  EXPECT_EQ(plugins[0]["version"], "1.0");
  EXPECT_EQ(plugins[0]["size"], static_cast<int64_t>(stdfs::file_size(plugin)));

  // The merged list: the record, then the discovered plug-ins with their display names.
  auto all = body(call("GET", "/api/v1/agents/all"));
  // One record and two files. The built agent appears twice: as the record lifebot and as the
  // discovered file lifebot_1.0, whose id includes the version. The list of compiled plug-ins has
  // to be asked for first, because it brings about the record.
  ASSERT_EQ(all["total"], 3) << all.dump();
  EXPECT_EQ(all["agents"][0]["id"], "lifebot");
  EXPECT_EQ(all["agents"][0]["source"], "database");
  EXPECT_EQ(all["agents"][1]["id"], "helper_tool_2.0");
  EXPECT_EQ(all["agents"][1]["name"], "Helper Tool");
  EXPECT_EQ(all["agents"][2]["id"], "lifebot_1.0");
  EXPECT_EQ(all["agents"][2]["name"], "Lifebot");
  EXPECT_EQ(all["agents"][2]["version"], "1.0");
  EXPECT_EQ(all["agents"][2]["type"], "plugin");

  // Back up, change the agent by building it again, restore.
  auto first = adminCall("POST", "/api/v1/agents/lifebot/versions", R"({"version":"first"})");
  // The three versions first, changed and restored are snapshots of the registry record before the
  // second build, after it and after the restore.
  ASSERT_EQ(first.status, 200) << first.body;
  auto backup = adminCall("POST", "/api/v1/agents/lifebot/backup", R"({"description":"first build"})");
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(body(backup)["version"], "");
  ASSERT_EQ(build("Second").status, 200);
  auto changed = adminCall("POST", "/api/v1/agents/lifebot/versions", R"({"version":"changed"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(body(changed)["description"], "Second");
  const std::string backupId = body(backup)["backup_id"];
  ASSERT_EQ(adminCall("POST", "/api/v1/agents/lifebot/restore/" + backupId).status, 200);
  auto restored = adminCall("POST", "/api/v1/agents/lifebot/versions", R"({"version":"restored"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(body(restored)["description"], "First");
  EXPECT_EQ(body(restored)["plugin_path"], plugin);
  EXPECT_EQ(body(restored)["config"], body(first)["config"]);
  // Gives the comparison above its meaning: had the second build left the configuration as it was,
  // the restored one would equal the first without any restore.
  EXPECT_NE(body(changed)["config"], body(first)["config"]);
}
#endif

}  // namespace
}  // namespace orvane::e2e
