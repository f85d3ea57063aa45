// The demo-data switch on a server over a fresh home, document store and authentication
// database.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "api/simple_server.h"
#include "database/auth_fixture.h"
#include "database/simple_domain_db.h"
#include "inference/log_capture.h"
#include "api/server_fixture.h"
#include "api/ops/analytics_service.h"
#include "api/ops/performance_cache.h"
#include "api/ops/workflow_orchestration.h"
#include "api/targets/target_service.h"
#include "platform/os/fs.h"

namespace orvane::api {
namespace {

using orvane::testing::LogCapture;

// Switches demo data off and on through the routes and checks what happens to owner 1's agents,
// workflows, targets, the cache and the backup file. A test calls build() itself, after it has
// seeded the store or changed dbPath_, since the server takes the path at that moment. The
// workflow service is shared with the server, so tests can start workflows and see them cleared.
// Agent records are read back through a separately opened store.
class DemoDataTest : public testing::SignedInServerTest {
 protected:
  void SetUp() override {
    SignedInServerTest::SetUp();
    workflows_ = std::make_shared<WorkflowOrchestrationService>(nullptr, std::chrono::seconds(30));
  }
  // The server goes first, as it was built from the authentication service and folder of the base
  // class.
  void TearDown() override {
    server_.reset();
    SignedInServerTest::TearDown();
  }
  // An ASSERT in here leaves only this helper, not the calling test.
  void build() {
    SimpleAPIServerDeps deps;
    deps.dbPath = dbPath_;
    deps.authService = auth_;
    deps.analyticsService = NewAnalyticsService(workflows_, std::chrono::minutes(5));
    auto server = NewSimpleAPIServer(std::move(deps));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }
  // The agent store of the server's folder, opened on its own.
  std::shared_ptr<database::SimpleAgentRepository> agents() {
    auto store = database::NewSimpleDomainDB(dbPath_);
    auto collection = (*store)->GetOrCreateCollection("agents");
    return database::NewSimpleAgentRepository(*collection);
  }
  // Hands the request straight to the router with no network between; signedIn = false leaves the
  // Authorization header out.
  http::ServerResponse send(const std::string& method, const std::string& path, bool signedIn = true) {
    http::ServerRequest req = testing::routeRequest(method, path);
    if (signedIn) req.headers.emplace_back("Authorization", "Bearer " + adminToken());
    return server_->router().serve(req);
  }
  // Expects 200, which covers partial success too. Tests of a refused switch call send themselves
  // to see the status code.
  json::Json toggle() {
    auto res = send("POST", "/api/v1/debug/toggle-demo-data");
    EXPECT_EQ(res.status, 200) << res.body;
    return *json::parse(res.body);
  }
  // Asked without signing in: reading the state is open, while changing it is not.
  json::Json status() { return *json::parse(send("GET", "/api/v1/debug/demo-data-status", false).body); }
  // Owner 1's records as id and creation time, in id order.
  std::vector<std::pair<std::string, int64_t>> ownerOne() {
    // Sorted by id, so two snapshots compare equal whatever order the store returns. Creation
    // times are compared in whole seconds.
    auto list = agents()->GetAgentsByOwner(Context::background(), 1);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& a : list.ok() ? *list : std::vector<database::SimpleAgent>{}) out.push_back({a.ID, a.CreatedAt.unix()});
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<WorkflowOrchestrationService> workflows_;
  std::unique_ptr<SimpleAPIServer> server_;
  std::string dbPath_ = tmp_.file("domain.db");  // the document store's folder
};

// Matches a complete line, not a part of one.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Follows one full cycle: fill every kind of demo data, switch off, look at what is left, switch
// on, and compare the agents with the first snapshot.
TEST_F(DemoDataTest, OffBacksUpAndClearsOnRestoresTheSameRecords) {
  build();
  ASSERT_FALSE(server_->CreateSampleData());
  const auto before = ownerOne();
  ASSERT_EQ(before.size(), 2u);
  (void)workflows_->StartWorkflow({"A", "T", "C", {{"prompt", "p"}}}, 1);
  targets::TargetSystem target;
  target.ownerId = 1;
  server_->targetSystemService()->CreateTarget(target);
  ASSERT_EQ(server_->targetSystemService()->ListTargets(1).size(), 1u);
  // The entry would live for a minute, so the zero count after switching off comes from the
  // clearing and not from its expiry.
  ASSERT_FALSE(server_->performanceManager().GetCacheManager().Set("k", json::Json(1), std::chrono::minutes(1)));

  auto initial = status();
  EXPECT_EQ(initial["enabled"], true);
  EXPECT_EQ(initial["has_backup"], false);
  // The member is left out, not sent empty, while no backup is held.
  EXPECT_FALSE(initial.contains("backup_timestamp"));

  // The refused call must also leave the switch as it was, which the next status confirms.
  EXPECT_EQ(send("POST", "/api/v1/debug/toggle-demo-data", false).status, 401);
  EXPECT_EQ(status()["enabled"], true);

  LogCapture log;
  auto off = toggle();
  auto lines = log.lines();
  EXPECT_EQ(off["status"], "success");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["message"], "Demo data disabled");
  EXPECT_EQ(off["has_backup"], true);
  EXPECT_FALSE(off.contains("errors"));
  EXPECT_TRUE(parseRFC3339(off["timestamp"].get<std::string>()).ok());
  EXPECT_EQ(lines.front(), "🔄 Turning OFF demo data - creating backup...");
  EXPECT_TRUE(has(lines, "Created demo data backup with 2 agents"));
  EXPECT_TRUE(has(lines, "Deleted sample agent: Alpha Agent"));
  EXPECT_TRUE(has(lines, "Deleted sample agent: Beta Agent"));
  EXPECT_TRUE(has(lines, "All workflows cleared from memory"));
  EXPECT_TRUE(has(lines, "All MCP demo data cleared from registry"));
  EXPECT_TRUE(has(lines, "All target system demo data cleared"));
  EXPECT_EQ(lines.back(), "✅ Demo data turned OFF");

  EXPECT_TRUE(ownerOne().empty());
  EXPECT_EQ(agents()->GetAgentsByOwner(Context::background(), 2)->size(), 1u);  // other owners stay
  EXPECT_TRUE(workflows_->ListWorkflows(1).empty());
  EXPECT_TRUE(server_->targetSystemService()->ListTargets(1).empty());
  EXPECT_EQ(server_->performanceManager().GetCacheManager().GetStats().TotalEntries, 0);

  auto held = status();
  EXPECT_EQ(held["enabled"], false);
  EXPECT_EQ(held["has_backup"], true);
  const std::string backupTime = held["backup_timestamp"];
  auto parsed = parseRFC3339(backupTime);
  ASSERT_TRUE(parsed.ok());
  // The text comparison further down relies on this closing 'Z': it is removed there and replaced
  // by " +0000 UTC".
  EXPECT_EQ(backupTime.back(), 'Z');

  LogCapture onLog;
  auto on = toggle();
  lines = onLog.lines();
  EXPECT_EQ(on["status"], "success");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["message"], "Demo data enabled");
  EXPECT_EQ(on["has_backup"], true);
  EXPECT_EQ(lines.front(), "🔄 Turning ON demo data...");
  EXPECT_TRUE(has(lines, "Restored agent: Alpha Agent"));
  // The backup's time in its plain form: "2024-01-15 10:30:00.5 +0000 UTC".
  std::string plain = backupTime;
  // Position 10 is the 'T' between date and time. "2024-01-15T10:30:00.5Z" becomes "2024-01-15
  // 10:30:00.5" once the 'Z' is dropped as well.
  plain[10] = ' ';
  plain.pop_back();
  EXPECT_TRUE(has(lines, "Restored demo data from backup (timestamp: " + plain + " +0000 UTC)")) << plain;
  EXPECT_EQ(lines.back(), "✅ Demo data turned ON");
  // Sample agents created anew would carry other ids or add to the number, so equality shows that
  // the records came from the backup.
  EXPECT_EQ(ownerOne(), before);  // the same ids and creation times, no sample agents added
  EXPECT_EQ(status()["backup_timestamp"], backupTime);  // the backup stays held
}

// One record that cannot be read makes the whole backup fail. Owner 1's agents are then left
// alone, but the remaining steps run and the switch still ends in the off state, reported as
// partial success.
TEST_F(DemoDataTest, AFailedBackupKeepsOwnerOnesRecordsAndStillClearsTheRest) {
  {
    // A record of owner 1 that cannot be read back.
    auto store = database::NewSimpleDomainDB(tmp_.file("domain.db"));
    auto collection = (*store)->GetOrCreateCollection("agents");
    // Added to the collection directly, because a record with "not a time" as created_at has to
    // get past the repository, which reads that field as a time.
    ASSERT_FALSE((*collection)->addDocument(
        Context::background(),
        Document{"broken", {{"owner_id", "1"}, {"created_at", "not a time"}, {"name", "Broken"}}, {}, "Broken agent"}));
    // A sound record beside the broken one: it must survive too, although it could have been read
    // and deleted on its own.
    database::SimpleAgent kept;
    kept.Name = "Kept";
    kept.OwnerID = 1;
    ASSERT_FALSE(database::NewSimpleAgentRepository(*collection)->CreateAgent(Context::background(), kept));
  }
  build();
  (void)workflows_->StartWorkflow({"A", "T", "C", {{"prompt", "p"}}}, 1);

  LogCapture log;
  auto off = toggle();
  auto lines = log.lines();
  EXPECT_EQ(off["status"], "partial_success");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["has_backup"], false);
  EXPECT_EQ(off["message"], "Demo data toggle completed with some errors. Current state: disabled");
  ASSERT_EQ(off["errors"].size(), 1u);
  const std::string error = off["errors"][0];
  // Only the start is fixed; what follows comes from parsing the time.
  EXPECT_EQ(error.rfind("Failed to create backup: failed to get agents for backup: invalid created_at timestamp: ", 0),
            0u)
      << error;
  // The log carries the same error without the reply's "Failed to create backup: " in front, so
  // that part is cut off before comparing.
  EXPECT_TRUE(has(lines, "Error creating demo data backup: " + error.substr(std::string("Failed to create backup: ").size())));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Deleted", 0) == 0; }), 0);
  EXPECT_TRUE(workflows_->ListWorkflows(1).empty());  // the other steps ran
  EXPECT_EQ(lines.back(), "✅ Demo data turned OFF");
  EXPECT_FALSE(status().contains("backup_timestamp"));
  // Nothing of owner 1 was deleted.
  auto collection = *(*database::NewSimpleDomainDB(tmp_.file("domain.db")))->GetOrCreateCollection("agents");
  // The broken record and the kept one.
  EXPECT_EQ(collection->count(), 2u);

  // Without a backup, switching on stores the sample agents.
  LogCapture onLog;
  auto on = toggle();
  EXPECT_EQ(on["status"], "success");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["has_backup"], false);
  EXPECT_TRUE(has(onLog.lines(), "Created sample agent: Gamma Agent"));
  // The two surviving records plus three sample agents, of which Gamma belongs to another owner.
  EXPECT_EQ((*(*database::NewSimpleDomainDB(tmp_.file("domain.db")))->GetOrCreateCollection("agents"))->count(), 5u);
}

// A backup file that is there but cannot be read is never written over: switching off is
// refused with the file's name, nothing is cleared, the file keeps every byte, and the status
// says so; once the file is gone, switching off works again.
TEST_F(DemoDataTest, AnUnreadableBackupIsNeverWrittenOver) {
  // Four kinds of damage: JSON cut off in the middle, bytes that are no text, an agent without an
  // id, and valid JSON of the wrong shape. The second entry gives its length because it starts
  // with a zero byte, which would otherwise end the string at once.
  const std::vector<std::string> damaged = {
      R"({"timestamp":"2024-01-15T10:30:00Z","agents":[{"id":"a1","name":"Alpha Ag)",
      std::string("\x00\xff\xfe{\"agents\"", 11),
      R"({"timestamp":"2024-01-15T10:30:00Z","agents":[{"name":"no id","created_at":"2024-01-15T10:30:00Z"}]})",
      R"([1,2,3])",
  };
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(json::dump(json::Json(bytes)));
    // Each round needs a fresh start. The server is dropped before its folder is removed, and the
    // workflows are cleared by hand because their service outlives the server; otherwise the count
    // of 1 below would fail from the second round on.
    server_.reset();
    ASSERT_FALSE(fs::removeAll(dbPath_));
    ASSERT_FALSE(workflows_->ClearAllWorkflows());
    build();
    ASSERT_FALSE(server_->CreateSampleData());
    const auto before = ownerOne();
    const std::string file = dbPath_ + "/demo_data_backup.json";
    // Written after the server was built, so the file has to be noticed when the status or the
    // switch is asked for, not just at start-up.
    ASSERT_FALSE(fs::writeFile(file, bytes));
    (void)workflows_->StartWorkflow({"A", "T", "C", {{"prompt", "p"}}}, 1);

    auto shown = status();
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["has_backup"], false);
    // The status, the reply and the log share this wording, and it names the file so that an
    // operator can find it.
    const std::string named = "demo data backup " + file + " cannot be read and is kept as it is: ";
    EXPECT_EQ(shown.value("backup_error", "").rfind(named, 0), 0u) << shown.dump();

    LogCapture log;
    auto res = send("POST", "/api/v1/debug/toggle-demo-data");
    auto lines = log.lines();
    // A conflict with what lies on the disk gives 409, unlike the 200 with partial success for an
    // unreadable record and the 500 for a full disk.
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body.rfind("Failed to create backup: " + named, 0), 0u) << res.body;
    EXPECT_TRUE(has(lines, "Error creating demo data backup: " + shown.value("backup_error", "")));
    // Compared byte for byte, so even a rewrite with equal meaning would be noticed.
    EXPECT_EQ(*fs::readFile(file), bytes);
    EXPECT_EQ(ownerOne(), before);
    EXPECT_EQ(workflows_->ListWorkflows(1).size(), 1u);
    EXPECT_EQ(status()["enabled"], true);
  }

  // Goes on with the server of the last round: removing the file is enough, no restart is needed.
  ASSERT_EQ(::unlink((dbPath_ + "/demo_data_backup.json").c_str()), 0);
  auto off = toggle();
  EXPECT_EQ(off["status"], "success");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_FALSE(status().contains("backup_error"));
}

// With the document store on a full disk, a switch-off whose backup cannot be written fails
// and clears nothing: owner 1's records, the workflows and the state stay as they were.
TEST_F(DemoDataTest, OnAFullDiskSwitchingOffFailsAndClearsNothing) {
  const std::string mnt = tmp_.file("small-disk");
  ASSERT_FALSE(fs::makeDirs(mnt));
  // Mounting needs rights the test run may not have, so the test is skipped then instead of
  // failing. The small size lets the disk be filled quickly.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test after the mount, including a failed ASSERT. It runs
  // before TearDown, while the server still exists, so MNT_DETACH is used: it detaches the folder
  // even if files there are still in use.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Has to come before build(), which passes the path to the server.
  dbPath_ = mnt + "/domain.db";
  build();
  ASSERT_FALSE(server_->CreateSampleData());
  const auto before = ownerOne();
  ASSERT_EQ(before.size(), 2u);
  (void)workflows_->StartWorkflow({"A", "T", "C", {{"prompt", "p"}}}, 1);

  // Fill the disk to its last byte.
  {
    // Whole blocks until a write fails; less than a block may then still be free.
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  {
    // Takes up that remainder. Flushing after each byte makes a full disk show at once instead of
    // leaving the bytes in the stream's buffer.
    std::ofstream rest(mnt + "/filler-rest", std::ios::binary);
    while (rest.put('x')) rest.flush();
  }

  LogCapture log;
  auto res = send("POST", "/api/v1/debug/toggle-demo-data");
  auto lines = log.lines();
  EXPECT_EQ(res.status, 500) << res.body;
  // The two prefixes tell this failure to write the backup from the failure to read the agents
  // tested above.
  EXPECT_EQ(res.body.rfind("Failed to create backup: failed to save backup: ", 0), 0u) << res.body;
  EXPECT_NE(res.body.find("no space left on device"), std::string::npos) << res.body;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Deleted", 0) == 0; }), 0);
  EXPECT_FALSE(has(lines, "✅ Demo data turned OFF"));
  // Deleting may begin only once the backup is stored, so a failed write must leave the agents,
  // workflows and switch as they were.
  EXPECT_EQ(ownerOne(), before);
  EXPECT_EQ(workflows_->ListWorkflows(1).size(), 1u);
  auto shown = status();
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["has_backup"], false);
  // No partly written file may stay behind: it would count as an unreadable backup and block the
  // next switch-off.
  EXPECT_FALSE(fs::exists(dbPath_ + "/demo_data_backup.json"));

  // With room again the same switch-off backs up and clears.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  // Removing the large filler is enough, and the same server succeeds without being rebuilt.
  auto off = toggle();
  EXPECT_EQ(off["status"], "success");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(ownerOne().empty());
  EXPECT_TRUE(fs::exists(dbPath_ + "/demo_data_backup.json"));
}

}  // namespace
}  // namespace orvane::api
