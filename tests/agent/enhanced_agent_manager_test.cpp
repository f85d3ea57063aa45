/*
 * Runs the agent manager against a real registry in a temporary folder and checks both what it
 * returns and the files it leaves. A record is registered first, since versions, backups and
 * health checks read it from the registry; restore goes the other way, from metadata file to
 * archive to extracted record and back into the registry. Many tests use the agents "a" and "a_b"
 * together, because record files start with the agent id and an underscore, so a match on names
 * alone would mix the two. Failure cases also check that no file or record was changed.
 */
#include "agent/enhanced_agent_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/core/context.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

// Built on the capturing fixture because a restore prints its progress, and some tests compare
// that text.
class ManagerTest : public orvane::testing::StdoutCapturingTest {
 protected:
  void SetUp() override {
    // The base class has to be set up first, so that capturing is in place before the registry and
    // the manager run.
    StdoutCapturingTest::SetUp();
    auto r = NewAgentRegistry(dir.file("db"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    registry = *r;
    // The manager shares its base folder with the registry. Its second argument is null in this
    // whole suite, so the operations tested here have to work without it.
    auto m = NewEnhancedAgentManager(registry, nullptr, dir.file("db"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager = *m;
  }
  // Counts names, folders included. A folder that does not exist gives 0 just like an empty one,
  // so a result of 0 means that nothing was written, not that the folder is there.
  size_t filesIn(const std::string& folder) {
    auto names = fs::listDir(folder);
    return names.ok() ? names->size() : 0;
  }

  // Members are destroyed in reverse order, so the folder outlives the registry and the manager
  // that work inside it. Keep it declared first.
  TempDir dir;
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<EnhancedAgentManager> manager;
};

// The entries of a .tar.gz as libarchive reads them.
struct Entry {
  std::string name;
  std::string content;
  mode_t mode;
  // Owner and time are read as well because the manager fixes them to make archives repeatable.
  int64_t uid, gid, mtime;
  std::string uname;
};
// Only gzip and tar are enabled, so an archive in another format fails here instead of being read
// by chance. The loop ends at the first result other than ARCHIVE_OK, be it the end or an error,
// so callers also check the number of entries.
std::vector<Entry> readArchive(const std::string& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused for the next header, so its texts are copied
    // into strings here. An absent user name becomes an empty text.
    Entry x{archive_entry_pathname(e), "", archive_entry_mode(e), archive_entry_uid(e), archive_entry_gid(e),
            archive_entry_mtime(e), archive_entry_uname(e) ? archive_entry_uname(e) : ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.content.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(x));
  }
  // Filter 0 is the outermost one. The question has to be asked before the reader is freed.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(a);
  return out;
}

// A .tar.gz with one crafted entry: a regular file of the given name, or a symlink.
void writeCraftedArchive(const std::string& path, const std::string& name, bool symlink) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  const std::string content = R"({"name":"evil"})";
  if (symlink) {
    // A link entry has a target and no body, so its size is 0 and no data follows the header.
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, "/etc/passwd");
    archive_entry_set_perm(e, 0777);
    archive_entry_set_size(e, 0);
  } else {
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // Tar stores the size in the header ahead of the data, so it must be known before the header
    // is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  }
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  if (!symlink) archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  // Closing writes the end of the archive and flushes the compressed data, so the file is complete
  // from here on.
  archive_write_close(a);
  archive_write_free(a);
}

TEST_F(ManagerTest, CreationMakesTheFourFoldersAndMayRepeat) {
  for (const char* name : {"backups", "versions", "analytics", "health"}) {
    EXPECT_TRUE(fs::isDir(dir.file("db/") + name)) << name;
  }
  // A second manager over the same base finds the four folders in place and must accept them.
  EXPECT_TRUE(NewEnhancedAgentManager(registry, nullptr, dir.file("db")).ok());
  // A base folder that is a file cannot hold the folders.
  ASSERT_FALSE(fs::writeFile(dir.file("plain"), "x"));
  auto bad = NewEnhancedAgentManager(registry, nullptr, dir.file("plain"));
  ASSERT_FALSE(bad.ok());
  // Asking rfind for a match at position 0 is a test for a prefix; the system's own reason follows
  // the colon. The error names backups, so that folder is the first one tried.
  EXPECT_EQ(bad.error().message().rfind("failed to create directory " + dir.file("plain/backups") + ": ", 0), 0u)
      << bad.error().message();
}

TEST_F(ManagerTest, VersionsAreReplacedByNameAndListedNewestFirstForThatAgentOnly) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}, {"description", 5}, {"plugin_path", "/p/a.so"}}));
  // This agent's version file is a_b_1.0.json, which also begins with "a_". It gets into the
  // listing of "a" unless the agent is told apart by more than the start of the name.
  ASSERT_FALSE(registry->RegisterAgent("a_b", {{"name", "Other"}}));

  auto first = manager->CreateAgentVersion("a", "1.0", "first", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Name, "Alpha");
  EXPECT_EQ(first->Description, "");  // not a text in the record
  EXPECT_EQ(first->PluginPath, "/p/a.so");
  // The same agent and version lead to the same file, so this call replaces the first record. The
  // empty tag list, in contrast to the absent one, must be written as [] and not null.
  auto replaced = manager->CreateAgentVersion("a", "1.0", "second", std::vector<std::string>{});
  ASSERT_TRUE(replaced.ok());
  auto later = manager->CreateAgentVersion("a", "2.0", "third", std::vector<std::string>{"x", "y"});
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(manager->CreateAgentVersion("a_b", "1.0", "not a's", std::nullopt).ok());
  // A file of the name pattern that is no record is passed over.
  ASSERT_FALSE(fs::writeFile(dir.file("db/versions/a_broken.json"), "{not json"));

  auto list = manager->ListAgentVersions("a");
  ASSERT_TRUE(list.ok());
  // Five files lie in the folder's history of calls here but two count: 1.0 was replaced, a_b
  // belongs to another agent, and the broken file is skipped without failing the listing.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Version, "2.0");
  EXPECT_EQ((*list)[1].Version, "1.0");
  EXPECT_EQ((*list)[1].ChangeLog, "second");
  // The version carries a copy of the agent's record as it was, not just the fields lifted out of
  // it.
  EXPECT_EQ((*list)[0].Config.at("name"), "Alpha");

  // The file form: record order, tags [] or null, two-space indentation, mode 0644.
  auto text = fs::readFile(dir.file("db/versions/a_1.0.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("{\n  \"version\": \"1.0\",\n  \"agent_id\": \"a\",\n  \"name\": \"Alpha\",", 0), 0u) << *text;
  EXPECT_NE(text->find("\"tags\": [],"), std::string::npos);
  EXPECT_NE(text->find("\"created_by\": \"system\""), std::string::npos);
  // Created without tags, so the file says null. Readers have to accept both null and a list.
  EXPECT_NE(fs::readFile(dir.file("db/versions/a_b_1.0.json"))->find("\"tags\": null"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("db/versions/a_1.0.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An agent without versions, even an unknown one, gives an empty list and no error.
  EXPECT_TRUE(manager->ListAgentVersions("nobody")->empty());
}

TEST_F(ManagerTest, VersionRefusalsWriteNothing) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  auto unknown = manager->CreateAgentVersion("ghost", "1.0", "", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("failed to get agent config: ", 0), 0u) << unknown.error().message();
  // The version becomes part of a file name, so path parts, separators, spaces and the empty text
  // are refused before anything is written.
  for (const char* version : {"../x", "a/b", "..", "", "1 0"}) {
    auto r = manager->CreateAgentVersion("a", version, "", std::nullopt);
    ASSERT_FALSE(r.ok()) << version;
    EXPECT_EQ(r.error().message().rfind("invalid version: invalid identifier: ", 0), 0u) << r.error().message();
  }
  // The agent id is held to the same standard, since it starts the file name.
  EXPECT_FALSE(manager->CreateAgentVersion("../a", "1.0", "", std::nullopt).ok());
  EXPECT_EQ(filesIn(dir.file("db/versions")), 0u);
  EXPECT_EQ(filesIn(dir.file("db")), 5u);  // the registry's folder and the four record folders
}

TEST_F(ManagerTest, BackupArchiveIsOneFixedEntryAndTheSameBytesEveryTime) {
  // Holds a number, a list and angle brackets, so the archive content is compared for more than
  // flat plain texts.
  const AnyMap record{{"name", "Alpha"}, {"version", "3.1"}, {"max_iterations", 4}, {"tools", {"x", "<y>"}}};
  ASSERT_FALSE(registry->RegisterAgent("a", record));
  auto backup = manager->CreateAgentBackup("a", "before change", "manual");
  ASSERT_TRUE(backup.ok()) << backup.error().message();
  EXPECT_EQ(backup->BackupID.rfind("a_", 0), 0u);
  EXPECT_EQ(backup->Version, "3.1");
  EXPECT_EQ(backup->BackupPath, dir.file("db/backups/" + backup->BackupID + ".tar.gz"));
  struct stat st {};
  ASSERT_EQ(::stat(backup->BackupPath.c_str(), &st), 0);
  // The size is that of the finished compressed file, not of the JSON inside.
  EXPECT_EQ(backup->Size, st.st_size);

  auto entries = readArchive(backup->BackupPath);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "config.json");
  // The mode inside the archive is fixed at 0644 and is independent of the archive file's own
  // mode, which the parallel backup test expects to be 0600.
  EXPECT_EQ(entries[0].mode, static_cast<mode_t>(AE_IFREG | 0644));
  EXPECT_EQ(entries[0].uid, 0);
  EXPECT_EQ(entries[0].gid, 0);
  EXPECT_EQ(entries[0].mtime, 0);
  EXPECT_EQ(entries[0].uname, "");
  auto stored = registry->GetAgent("a");
  ASSERT_TRUE(stored.ok());
  // The entry is compared twice: as text, which fixes the indentation and escapes, and as a parsed
  // value, which shows that it can be read back.
  EXPECT_EQ(entries[0].content, json::writeIndented(json::Json(*stored)));
  EXPECT_EQ(*json::parse(entries[0].content), json::Json(*stored));

  // The system's tar reads it too.
  auto tar = runProcess(Context::background(), {.argv = {"tar", "-tvzf", backup->BackupPath}});
  ASSERT_TRUE(tar.ok()) << tar.error().message();
  EXPECT_TRUE(tar->success()) << tar->err;
  // With no user name stored, tar shows the numeric owner 0/0.
  EXPECT_NE(tar->out.find("-rw-r--r-- 0/0"), std::string::npos) << tar->out;
  EXPECT_NE(tar->out.find("1970-01-01 00:00 config.json"), std::string::npos) << tar->out;

  // The gzip header carries no time, so another archive of the record is byte for byte the same.
  auto bytes = fs::readFile(backup->BackupPath);
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), 10u);
  // Bytes 4 to 7 of a gzip header hold the modification time, and zero means that none is given.
  EXPECT_EQ(bytes->substr(4, 4), std::string(4, '\0'));
  // Header times count whole seconds, so the pause is longer than one second. Without it, a time
  // that slipped into the file could be equal in both archives by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto again = EnhancedAgentManager::createBackupArchive(*stored, dir.file("again.tar.gz"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*fs::readFile(dir.file("again.tar.gz")), *bytes);
}

TEST_F(ManagerTest, BackupsListPerAgentNewestFirst) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  ASSERT_FALSE(registry->RegisterAgent("a_b", {{"name", "Beta"}}));
  auto b1 = manager->CreateAgentBackup("a", "one", "manual");
  ASSERT_TRUE(b1.ok());
  // Unlike the configuration itself, the version is optional: its absence leaves the field empty
  // and the backup still succeeds.
  EXPECT_EQ(b1->Version, "");  // the record has no version
  ASSERT_TRUE(manager->CreateAgentBackup("a_b", "other agent", "auto").ok());
  // Backup ids contain the Unix seconds. Waiting more than one second gives the two backups
  // different times, which the order newest first depends on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto b2 = manager->CreateAgentBackup("a", "two", "scheduled");
  ASSERT_TRUE(b2.ok());
  ASSERT_NE(b1->BackupID, b2->BackupID);

  auto list = manager->ListAgentBackups("a");
  ASSERT_TRUE(list.ok());
  // Three backups exist, but the one of a_b must not count although its id also starts with "a_".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Description, "two");
  EXPECT_EQ((*list)[0].Type, "scheduled");
  EXPECT_EQ((*list)[1].BackupID, b1->BackupID);
  EXPECT_TRUE(manager->ListAgentBackups("nobody")->empty());

  auto unknown = manager->CreateAgentBackup("ghost", "", "manual");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("failed to get agent config: ", 0), 0u);
}

TEST_F(ManagerTest, BackupsInOneSecondNeverShareAnIdAndAreOwnerOnly) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  constexpr int kBackups = 6;
  // The slots are filled in advance with an error, so a thread that did not store its result shows
  // up as "not run".
  std::vector<Result<AgentBackup>> made(kBackups, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kBackups; ++i) {
    // The index is captured by value and the rest by reference. A thread writes to its own slot in
    // a vector that does not grow, so the results need no lock.
    threads.emplace_back([&, i] { made[i] = manager->CreateAgentBackup("a", "parallel " + std::to_string(i), "manual"); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& b : made) {
    ASSERT_TRUE(b.ok()) << b.error().message();
    ids.insert(b->BackupID);
    // The first backup in a second is a_ plus ten digits, and later ones add _2, _3 and so on. Six
    // backups in the same second reach at most _6, within the range of the pattern. With more than
    // nine threads the pattern would have to change.
    EXPECT_TRUE(std::regex_match(b->BackupID, std::regex("a_[0-9]{10}(_[2-9])?"))) << b->BackupID;
    // A backup is a pair of files, the archive and its metadata, and both hold the agent's
    // configuration or its description. Each must be readable and writable by the owner alone.
    for (const std::string& file : {b->BackupPath, dir.file("db/backups/" + b->BackupID + ".json")}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kBackups));
  EXPECT_EQ(filesIn(dir.file("db/backups")), static_cast<size_t>(2 * kBackups));
  auto list = manager->ListAgentBackups("a");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), static_cast<size_t>(kBackups));
  std::set<std::string> descriptions;
  for (const auto& b : *list) descriptions.insert(b.Description);
  // Distinct ids alone would not reveal a metadata file overwritten by another thread. Six
  // distinct descriptions read back from disk do.
  EXPECT_EQ(descriptions.size(), static_cast<size_t>(kBackups));
  for (const auto& b : *list) {
    auto entries = readArchive(b.BackupPath);
    ASSERT_EQ(entries.size(), 1u) << b.BackupID;
  }

  // An archive that is already there is never written over.
  const std::string taken = (*list)[0].BackupPath;
  const std::string before = *fs::readFile(taken);
  // Called directly with another record, so that an overwrite would be visible in the bytes
  // compared afterwards.
  auto again = EnhancedAgentManager::createBackupArchive({{"name", "Other"}}, taken);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "open " + taken + ": file exists");
  EXPECT_EQ(*fs::readFile(taken), before);
}

TEST_F(ManagerTest, RestorePutsTheBackedUpRecordBackIntoTheRegistry) {
  const AnyMap original{{"name", "Alpha"}, {"model", "gpt-4"}, {"plugin_path", ""}};
  ASSERT_FALSE(registry->RegisterAgent("a", original));
  auto backup = manager->CreateAgentBackup("a", "", "manual");
  ASSERT_TRUE(backup.ok());
  // Replaces the record in the registry, so a restore that does nothing could not pass.
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Changed"}, {"model", "claude-3-sonnet"}}));
  (void)output();

  // The output up to this point has just been thrown away, so the text compared below begins with
  // the first line of the restore.
  ASSERT_FALSE(manager->RestoreAgentFromBackup("a", backup->BackupID));
  auto restored = registry->GetAgent("a");
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(json::Json(*restored), json::Json(original));

  const std::string extracts = dir.file("db/backups/extracts/a");
  // The extracted copy stays on disk after a successful restore, in a folder named after the
  // agent.
  EXPECT_EQ(*fs::readFile(extracts + "/config.json"), json::writeIndented(json::Json(original)));
  // The registry's own line about the record it stores follows.
  const std::string out = output();
  // The lines are compared as one block, so their wording and order are both fixed: source and
  // target first, then each file, then the count.
  EXPECT_EQ(out.rfind("Extracting backup from " + backup->BackupPath + " for agent a to " + extracts +
                          "\nStarting extraction of files for agent a\nFound file in archive: config.json\n"
                          "Archive contains 1 files for agent a\n", 0), 0u) << out;
}

// A backup restores only as the agent it belongs to: through another agent it is a backup
// that is not there, and nothing of either agent changes.
TEST_F(ManagerTest, RestoreThroughAnotherAgentIsRefused) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  ASSERT_FALSE(registry->RegisterAgent("b", {{"name", "Beta"}}));
  auto backup = manager->CreateAgentBackup("a", "", "manual");
  ASSERT_TRUE(backup.ok());
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Changed"}}));
  (void)output();

  auto err = manager->RestoreAgentFromBackup("b", backup->BackupID);
  // The cause can be recognised by code through isError, while the message reads exactly like that
  // of a missing file. Callers that need the difference must ask for the error, not compare texts.
  EXPECT_TRUE(isError(err, backupOfAnotherAgent())) << err.message();
  EXPECT_EQ(err.message(), "failed to load backup metadata: open " + dir.file("db/backups/" + backup->BackupID) +
                               ".json: no such file or directory");
  EXPECT_EQ(registry->GetAgent("a")->at("name"), "Changed");
  EXPECT_EQ(registry->GetAgent("b")->at("name"), "Beta");
  // No extract folder and no output show that the owner is checked before any extraction begins.
  EXPECT_FALSE(fs::exists(dir.file("db/backups/extracts")));
  EXPECT_EQ(output(), "");

  // An unknown backup is not taken for another agent's.
  EXPECT_FALSE(isError(manager->RestoreAgentFromBackup("b", "b_123"), backupOfAnotherAgent()));
  // The refused attempt leaves the backup usable for its real owner.
  ASSERT_FALSE(manager->RestoreAgentFromBackup("a", backup->BackupID));
  EXPECT_EQ(registry->GetAgent("a")->at("name"), "Alpha");
}

TEST_F(ManagerTest, RestoreFailures) {
  // The agent is not registered either, yet the error speaks of the metadata: that is loaded
  // first.
  auto missing = manager->RestoreAgentFromBackup("a", "a_123");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind("failed to load backup metadata: open ", 0), 0u) << missing.message();
  // The id is checked before it is made into a path, so the error is about the id and not about a
  // file.
  EXPECT_EQ(manager->RestoreAgentFromBackup("a", "../a_1").message().rfind("invalid backup id: ", 0), 0u);

  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  auto backup = manager->CreateAgentBackup("a", "", "manual");
  ASSERT_TRUE(backup.ok());
  // The metadata stays while the archive goes, which takes the restore past its first step and
  // lets it fail in the second.
  ASSERT_EQ(::unlink(backup->BackupPath.c_str()), 0);
  EXPECT_EQ(manager->RestoreAgentFromBackup("a", backup->BackupID).message(),
            "failed to extract backup: backup file not found at path: " + backup->BackupPath);

  // Now the archive exists again but does not begin with a gzip header, so the failure moves on
  // from finding the file to reading it.
  ASSERT_FALSE(fs::writeFile(backup->BackupPath, "plain text, no gzip"));
  EXPECT_EQ(manager->RestoreAgentFromBackup("a", backup->BackupID).message(),
            "failed to extract backup: failed to create gzip reader: gzip: invalid header");
}

// The identifier rule holds for the agent id; the backup id it composes ("_" and the Unix
// seconds added) may be longer, and is backed up, listed and restored like any other.
TEST_F(ManagerTest, AgentIdsUpToTheLimitAreBackedUpAndRestored) {
  struct Case {
    size_t length;
    bool backedUp;
  };
  // An underscore and ten digits add 11 characters: 117 gives a backup id of 128, still within the
  // identifier limit, while 118 gives 129 and 128 gives 139, which need the wider rule for backup
  // ids. At 129 the agent id itself is too long.
  for (const Case& c : {Case{117, true}, Case{118, true}, Case{128, true}, Case{129, false}}) {
    const std::string id(c.length, 'a');
    // The registry accepts all four lengths, so the refusal of 129 further down comes from the
    // manager.
    ASSERT_FALSE(registry->RegisterAgent(id, {{"name", "Long"}, {"model", "gpt-4"}})) << c.length;
    auto backup = manager->CreateAgentBackup(id, "long id", "manual");
    if (!c.backedUp) {
      ASSERT_FALSE(backup.ok()) << c.length;
      EXPECT_EQ(backup.error().message(), "invalid agent id: invalid identifier: longer than 128 characters");
      continue;
    }
    ASSERT_TRUE(backup.ok()) << c.length << ": " << backup.error().message();
    EXPECT_EQ(backup->BackupID.rfind(id + "_", 0), 0u);
    EXPECT_EQ(manager->ListAgentBackups(id)->size(), 1u) << c.length;
    // Changing the name first makes the final comparison prove that the restore took effect.
    ASSERT_FALSE(registry->RegisterAgent(id, {{"name", "Changed"}})) << c.length;
    auto err = manager->RestoreAgentFromBackup(id, backup->BackupID);
    EXPECT_FALSE(err) << c.length << ": " << err.message();
    EXPECT_EQ(registry->GetAgent(id)->at("name"), "Long") << c.length;
  }
  (void)output();
}

TEST(BackupIdRuleTest, AnAgentIdWithItsSecondsOrAnIdentifier) {
  const std::string longest(128, 'a');
  struct Case {
    std::string id;
    bool safe;
  };
  // A long id passes if an agent id of at most 128 characters is left after taking off the seconds
  // and, where present, a counter. With _1_2_3 two numbers come off and 130 characters remain, so
  // it fails. A number may have 20 digits but not 21. An id such as plain.id-x has no number and
  // passes as an ordinary identifier.
  for (const Case& c : std::vector<Case>{{"a_1", true},
                                         {longest + "_1765800000", true},
                                         {longest + "_1765800000_2", true},
                                         {longest + "_1_2_3", false},
                                         {longest + "_" + std::string(20, '9'), true},
                                         {"plain.id-x", true},
                                         {longest + "_" + std::string(21, '9'), false},
                                         {longest + "a_1765800000", false},
                                         {longest + "_17658x", false},
                                         {longest + "_", false},
                                         {"../a_1", false},
                                         {"a/b_1", false},
                                         {"..", false},
                                         {"", false}}) {
    const Error err = invalidBackupId(c.id);
    // An Error is true when it holds a failure, so its negation means that the id was accepted.
    EXPECT_EQ(!err, c.safe) << c.id << ": " << err.message();
    if (err) {
      EXPECT_EQ(err.message().rfind("invalid backup id: invalid identifier: ", 0), 0u) << err.message();
    }
  }
}

TEST_F(ManagerTest, CraftedArchivesAreRefusedAndWriteNothing) {
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "Alpha"}}));
  auto backup = manager->CreateAgentBackup("a", "", "manual");
  ASSERT_TRUE(backup.ok());
  struct Case {
    const char* name;
    bool symlink;
    const char* error;
  };
  // Covers a direct step upwards, one hidden behind a subfolder, an absolute path, and an entry
  // with the expected name that is a link instead of a file. The last shows that the name alone
  // does not decide.
  const Case cases[] = {
      {"../x", false, "invalid file name in archive: \"../x\""},
      {"sub/../../x", false, "invalid file name in archive: \"sub/../../x\""},
      {"/tmp/abs-entry", false, "invalid file name in archive: \"/tmp/abs-entry\""},
      {"config.json", true, "not a regular file in archive: \"config.json\""},
  };
  for (const auto& c : cases) {
    // The crafted file takes the place of the real archive while the metadata stays valid, so the
    // restore gets as far as reading entries.
    writeCraftedArchive(backup->BackupPath, c.name, c.symlink);
    auto err = manager->RestoreAgentFromBackup("a", backup->BackupID);
    EXPECT_EQ(err.message(), std::string("failed to extract backup: ") + c.error) << c.name;
  }
  // Both names with steps upwards would end here: extracts/a/../x and extracts/a/sub/../../x are
  // the same place.
  EXPECT_FALSE(fs::exists(dir.file("db/backups/extracts/x")));
  EXPECT_FALSE(fs::exists(dir.file("db/backups/x")));
  EXPECT_EQ(filesIn(dir.file("db/backups/extracts/a")), 0u);
  EXPECT_EQ(registry->GetAgent("a")->at("name"), "Alpha");
}

TEST_F(ManagerTest, HealthOfMissingAndPresentPlugins) {
  // The file holds no loadable code. The health check gets its facts from the file's attributes,
  // and the size 1234 comes back in the metrics below.
  ASSERT_FALSE(fs::writeFile(dir.file("agent_a_1.0.so"), std::string(1234, 'x')));
  ASSERT_FALSE(registry->RegisterAgent("a", {{"name", "A"}, {"plugin_path", dir.file("agent_a_1.0.so")}}));
  ASSERT_FALSE(registry->RegisterAgent("a_b", {{"name", "B"}, {"plugin_path", ""}}));
  ASSERT_FALSE(registry->RegisterAgent("c", {{"name", "C"}, {"plugin_path", dir.file("gone.so")}}));

  // An empty path and a path to an absent file give the same answer.
  for (const char* id : {"a_b", "c"}) {
    auto h = manager->PerformHealthCheck(id);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Status, "critical");
    EXPECT_EQ(h->HealthScore, 0);
    EXPECT_EQ(h->Issues, std::vector<std::string>{"Plugin file not found"});
  }
  // A plug-in that is not found ends the check before its result is saved, so no health file
  // appears.
  EXPECT_EQ(filesIn(dir.file("db/health")), 0u);

  auto h = manager->PerformHealthCheck("a");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Status, "healthy");
  EXPECT_EQ(h->HealthScore, 100);
  EXPECT_TRUE(h->Issues.empty());
  EXPECT_EQ(h->PerformanceMetrics.at("plugin_size"), 1234);
  EXPECT_TRUE(h->PerformanceMetrics.at("plugin_modified").is_string());
  const std::string wire = json::write(toJson(*h));
  // The lists are written as [] when empty, and last_error is left out altogether, as checked
  // below.
  EXPECT_NE(wire.find("\"health_score\":100,\"issues\":[],\"recommendations\":[],"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\"uptime\":0}"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("last_error"), std::string::npos);

  auto second = manager->PerformHealthCheck("a");
  ASSERT_TRUE(second.ok());
  auto history = manager->GetAgentHealthHistory("a");
  ASSERT_TRUE(history.ok());
  // Two checks leave one record, because the file a_latest.json is overwritten. The time compared
  // next shows that the later one was kept.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].LastHealthCheck, second->LastHealthCheck);
  EXPECT_EQ((*history)[0].PerformanceMetrics.at("plugin_size"), 1234);
  // Agent "a_b" never saved a check: it does not see "a"'s, and "a" not a planted one of "a_b".
  EXPECT_TRUE(manager->GetAgentHealthHistory("a_b")->empty());
  AgentHealthStatus planted;
  planted.AgentID = "a_b";
  planted.Status = "healthy";
  // Written by hand, as a_b has no plug-in and its checks are not saved. The file name starts with
  // "a_", so it would turn up for "a" if names alone decided.
  ASSERT_FALSE(fs::writeFile(dir.file("db/health/a_b_latest.json"), json::writeIndented(toJson(planted))));
  EXPECT_EQ(manager->GetAgentHealthHistory("a")->size(), 1u);
  EXPECT_EQ(manager->GetAgentHealthHistory("a_b")->size(), 1u);

  auto unknown = manager->PerformHealthCheck("ghost");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("failed to get agent config: ", 0), 0u);
}

TEST_F(ManagerTest, PluginFileThatCannotBeExaminedScoresEighty) {
  // A symbolic link loop exists as a name but cannot be looked up.
  ASSERT_EQ(::symlink(dir.file("loop").c_str(), dir.file("loop").c_str()), 0);
  ASSERT_FALSE(registry->RegisterAgent("a", {{"plugin_path", dir.file("loop")}}));
  auto h = manager->PerformHealthCheck("a");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Issues, std::vector<std::string>{"Cannot access plugin file"});
  // A single issue that mentions "Cannot access" takes 20 from 100. The result lies exactly on the
  // lower edge of the healthy band.
  EXPECT_EQ(h->HealthScore, 80);
  EXPECT_EQ(h->Status, "healthy");  // the bands: 80 and above
  // Size and time come from the lookup that failed here, so there are no metrics to report.
  EXPECT_TRUE(h->PerformanceMetrics.empty());
  // Unlike a missing plug-in, this result is saved.
  EXPECT_TRUE(fs::exists(dir.file("db/health/a_latest.json")));
}

TEST(HealthScoreTest, IssuesAndBands) {
  struct Case {
    std::vector<std::string> issues;
    double score;
    const char* status;
  };
  // Issues are weighed by the words in them. A plain one costs 10, so nine leave 10, and two
  // warnings at 20 each leave 60. The mixed case loses 20 + 10 + 50 and ends at 20. Several "not
  // found" stop at 0 and do not go below. Here 0 means unknown, so the status critical of a
  // missing plug-in is not derived from these bands.
  const Case cases[] = {
      {{}, 100, "healthy"},
      {{"a warning", "plain", "critical thing"}, 20, "critical"},
      {{"x not found", "not found", "not found", "not found"}, 0, "unknown"},
      {{"Cannot access plugin file"}, 80, "healthy"},
      {{"warning", "warning"}, 60, "warning"},
      {{"Critical"}, 90, "healthy"},  // the words are matched case-sensitively
      {{"plain", "plain", "plain", "plain", "plain", "plain", "plain", "plain", "plain"}, 10, "unknown"},
  };
  for (const auto& c : cases) {
    AgentHealthStatus h;
    h.Issues = c.issues;
    // Both functions are static and work on their arguments, so no registry or folder is needed.
    const double score = EnhancedAgentManager::calculateHealthScore(h);
    EXPECT_EQ(score, c.score) << ::testing::PrintToString(c.issues);
    EXPECT_EQ(EnhancedAgentManager::determineHealthStatus(score), c.status) << score;
  }
}

TEST_F(ManagerTest, AnalyticsAreTheFixedRecordSavedPerCall) {
  // The agent is not registered and the call still succeeds, so no record is looked up here.
  auto a = manager->GeneratePerformanceAnalytics("no-such-agent", "7d");
  ASSERT_TRUE(a.ok()) << a.error().message();
  const std::string wire = json::write(toJson(*a));
  // The figures agree with each other: 950 + 50 requests make 1000, the four kinds of error add up
  // to the 50 failures, and the patterns add up to 1000. Just the time of generation varies, so it
  // is taken from the result.
  const std::string expected =
      R"({"agent_id":"no-such-agent","analytics_period":"7d","total_requests":1000,"successful_requests":950,)"
      R"("failed_requests":50,"success_rate":95,"average_response_time":250000000,"median_response_time":200000000,)"
      R"("p95_response_time":500000000,"p99_response_time":800000000,"throughput_per_second":10.5,)"
      R"("error_distribution":{"network":5,"system":10,"timeout":20,"validation":15},)"
      R"("resource_utilization":{"avg_cpu_usage":25.5,"avg_memory_usage":134217728,"peak_cpu_usage":45,)"
      R"("peak_memory_usage":268435456},"sub_agent_metrics":{"avg_lifetime":300000000000,"success_rate":92,)"
      R"("total_spawned":25},"orchestration_metrics":{"patterns_used":{"others":150,"parallel_hierarchy":150,)"
      R"("sequential_agents":200,"single_agent_mcp_tools":100,"single_agent_tools":400}},"generated_at":")" +
      formatRFC3339Nano(a->GeneratedAt) + "\"}";
  EXPECT_EQ(wire, expected);
  // The file name joins agent id, period and Unix seconds, so calls in different seconds keep
  // separate files.
  const std::string file =
      dir.file("db/analytics/no-such-agent_7d_" + std::to_string(a->GeneratedAt.unix()) + ".json");
  EXPECT_EQ(*fs::readFile(file), json::writeIndented(toJson(*a)));

  // The period is part of the file name and is held to the identifier rule for that reason.
  for (const char* period : {"a/b", "..", "../x", ""}) {
    auto r = manager->GeneratePerformanceAnalytics("a", period);
    ASSERT_FALSE(r.ok()) << period;
    EXPECT_EQ(r.error().message().rfind("invalid period: invalid identifier: ", 0), 0u);
  }
  EXPECT_FALSE(manager->GeneratePerformanceAnalytics("a/b", "7d").ok());
  // The one file is from the first call; the refused calls added none.
  EXPECT_EQ(filesIn(dir.file("db/analytics")), 1u);
}

TEST(RecordFormsTest, RecordsReadBackAsWritten) {
  AgentVersion v;
  v.Version = "1";
  v.AgentID = "a";
  // The keys are not in alphabetical order and the text holds characters that are escaped in the
  // file, so the round trip covers both.
  v.Config = {{"k", {{"z", 1}, {"a", "<&>"}}}};
  v.CreatedAt = Time::now();
  v.Status = "active";
  auto back = agentVersionFromJson(*json::parse(json::writeIndented(toJson(v))));
  ASSERT_TRUE(back.ok());
  // The times must be equal without loss, so the text form has to keep the full precision of
  // Time::now().
  EXPECT_EQ(back->CreatedAt, v.CreatedAt);
  // Tags that were not set must come back as not set, not as an empty list.
  EXPECT_FALSE(back->Tags.has_value());
  EXPECT_EQ(json::Json(back->Config), json::Json(v.Config));
  EXPECT_NE(json::writeIndented(toJson(v)).find("\\u003c\\u0026\\u003e"), std::string::npos);
  // A member of the wrong kind makes the file unreadable.
  EXPECT_FALSE(agentBackupFromJson(json::Json{{"size", "big"}}).ok());
  // A time is stored as text, so the kind is right in this case and the content is what fails.
  EXPECT_FALSE(agentHealthStatusFromJson(json::Json{{"last_health_check", "yesterday"}}).ok());
}

}  // namespace
}  // namespace orvane::agent
