/*
 * Runs the agent plug-in loader on real shared objects, which each test copies into a temporary
 * folder of its own. A file has to lie there under the name agent_<id>_<version>.so before
 * LoadPlugin can find it. The tests then compare the returned pointers and read the counters the
 * plug-in keeps about itself, which show whether a load opened a new object, reused a cached one
 * or initialised an old one again. Discovery and import are tested on the file names and bytes in
 * the same folder, and a last group builds a plug-in with the SDK folder's own command and loads
 * it.
 */
#include <gtest/gtest.h>

#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/text/text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvix/loader/agent_plugin_loader.h"
#include "zelvix/agent_sdk.h"

namespace orvane::zelvix {
namespace {

// Every test gets an empty folder and a loader that has nothing loaded.
class PluginLoaderTest : public ::testing::Test {
 protected:
  // Copies a built test plug-in into the plug-ins folder under the agent naming rule.
  std::string install(const std::string& fixture, const std::string& id, const std::string& version) {
    auto bytes = fs::readFile(std::string(ZELVIX_FIXTURES) + "/" + fixture + ".so");
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    // For example, id "good" and version "1.0" give agent_good_1.0.so. The copy is a file of its
    // own, which the dynamic linker takes for a separate object, so counters do not carry over
    // from one test's copy to another's.
    const std::string path = dir.file("agent_" + id + "_" + version + ".so");
    EXPECT_FALSE(fs::writeFile(path, *bytes, 0755));
    return path;
  }
  // Gives an empty map when the call fails, so that a test's look-up of a counter fails its
  // comparison instead of reading a result that is not there.
  static AnyMap tee(AgentPluginInterface& agent) {
    auto info = agent.GetTEEInfo();
    EXPECT_TRUE(info.ok());
    return info.ok() ? *info : AnyMap{};
  }

  // Has to stand before `loader`, whose initialiser uses the path.
  testing::TempDir dir;
  AgentPluginLoader loader{dir.path()};
};

TEST_F(PluginLoaderTest, LoadsInitialisesOnceAndCaches) {
  install("plugin_good", "good", "1.0");
  // The configuration names version "9.9" while "1.0" is loaded. The loader adds its own "agentID"
  // entry but leaves a version given by the caller alone, as the written configuration below
  // shows.
  auto first = loader.LoadPlugin("good", "1.0", AnyMap{{"version", "9.9"}, {"extra", 1}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  AnyMap info = tee(**first);
  EXPECT_EQ(info["initCalls"], 1);
  EXPECT_EQ(json::write(info["config"]), R"({"agentID":"good","extra":1,"version":"9.9"})");

  // The cached agent is returned, so this other configuration causes no second initialisation: the
  // pointer is the same and initCalls stays at 1.
  auto second = loader.LoadPlugin("good", "1.0", AnyMap{{"other", true}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(tee(**second)["initCalls"], 1);
  EXPECT_EQ(loader.ListLoadedPlugins(), std::vector<std::string>{"good_1.0"});

  // A plug-in without capabilities or schema still answers.
  EXPECT_FALSE((*first)->GetCapabilities().has_value());
  EXPECT_FALSE((*first)->GetSchema().has_value());
  InferenceRequest req;
  req.Input = "hello";
  req.SessionID = "s1";
  auto resp = (*first)->ProcessInference(Context::background(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(encode(*resp), R"({"output":"echo: hello","metadata":{"session":"s1"}})");
  // An exception thrown inside the plug-in comes back as an error.
  auto boom = (*first)->CallTool(Context::background(), "explode", {});
  ASSERT_FALSE(boom.ok());
  // The loader's side puts the name of the call in front of the exception's own text, "boom".
  EXPECT_EQ(boom.error().message(), "plugin CallTool raised an exception: boom");
}

TEST_F(PluginLoaderTest, RefusesWhatIsNoAgentPlugin) {
  install("plugin_no_symbol", "nosym", "1");
  install("plugin_wrong_abi", "abi", "1");
  install("plugin_wrong_magic", "magic", "1");
  install("plugin_init_fails", "init", "1");
  // The name fits and the file exists, so this load gets as far as the dynamic linker and fails
  // there.
  ASSERT_FALSE(fs::writeFile(dir.file("agent_text_1.so"), "not an ELF file"));
  struct Case {
    std::string id, version, message;
  };
  // The first three files have different faults but share one message; the difference is only in
  // the error's cause. The last two rows are refused for their names, before any file is looked
  // for.
  const Case cases[] = {
      {"nosym", "1", "plugin does not implement AgentPluginInterface"},
      {"abi", "1", "plugin does not implement AgentPluginInterface"},
      {"magic", "1", "plugin does not implement AgentPluginInterface"},
      {"init", "1", "failed to initialize plugin: initialization refused by the test plug-in"},
      {"missing", "1", "plugin file not found: " + dir.file("agent_missing_1.so")},
      {"x/../../y", "1", "invalid agent id: \"x/../../y\""},
      {"ok", "..", "invalid version: \"..\""},
  };
  for (const auto& c : cases) {
    auto r = loader.LoadPlugin(c.id, c.version);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  auto sym = loader.LoadPlugin("nosym", "1");
  EXPECT_TRUE(text::startsWith(sym.error().cause().message(), "failed to find Plugin symbol: ")) << sym.error().cause().message();
  EXPECT_NE(sym.error().cause().message().find("Plugin"), std::string::npos);
  auto text = loader.LoadPlugin("text", "1");
  ASSERT_FALSE(text.ok());
  // Only the start is compared, because the rest is the dynamic linker's own wording.
  EXPECT_TRUE(text::startsWith(text.error().message(), "failed to load plugin: ")) << text.error().message();
  // A failed load leaves no entry, not even the plug-in that was opened and then refused its
  // initialisation.
  EXPECT_TRUE(loader.ListLoadedPlugins().empty());
}

TEST_F(PluginLoaderTest, UnloadStopsAndAReloadFindsTheSameObject) {
  EXPECT_EQ(loader.UnloadPlugin("a", "1").message(), "plugin not loaded: a_1");
  install("plugin_good", "stubborn", "1");
  // The "failStop" entry makes this plug-in refuse to stop, which is needed to see what a failed
  // unload leaves behind.
  auto stubborn = loader.LoadPlugin("stubborn", "1", AnyMap{{"failStop", true}});
  ASSERT_TRUE(stubborn.ok());
  EXPECT_EQ(loader.UnloadPlugin("stubborn", "1").message(), "failed to stop plugin: stop refused");
  // A plug-in that would not stop stays in the list, so it still counts as loaded.
  EXPECT_EQ(loader.ListLoadedPlugins(), std::vector<std::string>{"stubborn_1"});

  install("plugin_good", "good", "2");
  auto first = loader.LoadPlugin("good", "2");
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(loader.UnloadPlugin("good", "2"));
  // The pointer from before the unload is used here: unloading stops the agent and drops it from
  // the list but leaves the object in memory.
  EXPECT_EQ(tee(**first)["stops"], 1);
  auto again = loader.LoadPlugin("good", "2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  // The reload found the same object with its counter kept, so its second initialisation is
  // counted as 2 and not as 1.
  EXPECT_EQ(tee(**again)["initCalls"], 2);
}

// A rebuild lays a new file at the plug-in's path (written aside, renamed into place): the
// next load opens it, while the agent of the earlier file stays loaded and answers.
TEST_F(PluginLoaderTest, ANewFileAtThePathIsLoadedAnew) {
  // Installs under version "1.0.new" first, then renames over agent_r_1.0.so. The rename gives the
  // path a new file and leaves the mapped one as it was; writing into the old file would change
  // the code of an agent that is still in use.
  auto rebuild = [&](const std::string& fixture) {
    const std::string path = install(fixture, "r", "1.0.new");
    ASSERT_EQ(::rename(path.c_str(), dir.file("agent_r_1.0.so").c_str()), 0);
  };
  // Returns the error text in place of the output, so a failed call shows its reason in the
  // comparison.
  auto answer = [](AgentPluginInterface& agent) {
    InferenceRequest req;
    req.Input = "hi";
    auto r = agent.ProcessInference(Context::background(), req);
    return r.ok() ? r->Output : r.error().message();
  };
  rebuild("plugin_good");
  auto first = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(answer(**first), "echo: hi");

  rebuild("plugin_rebuilt");
  auto second = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(answer(**second), "rebuilt: hi");
  // The rebuilt file is an object of its own whose counter starts afresh, while the first object
  // goes on answering beside it.
  EXPECT_EQ(tee(**second)["initCalls"], 1);
  EXPECT_EQ(answer(**first), "echo: hi");  // the earlier build is still mapped
  // Two builds are in memory, but the list goes by id and version and so has one entry.
  EXPECT_EQ(loader.ListLoadedPlugins(), std::vector<std::string>{"r_1.0"});

  // The same file again: the cached agent, not initialised again; new times on the same
  // file change nothing either.
  auto again = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), second->get());
  // A null pointer for the times sets both to now. The cached agent must survive this, so the
  // loader cannot be going by the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("agent_r_1.0.so").c_str(), nullptr, 0), 0);
  auto touched = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->get(), second->get());
  EXPECT_EQ(tee(**touched)["initCalls"], 1);

  // A file with the first build's bytes is still a new file: a third object.
  rebuild("plugin_good");
  auto third = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(third.ok());
  // Equal bytes are not enough to count as the same file: the new copy is loaded anew although the
  // first build is still mapped.
  EXPECT_NE(third->get(), first->get());
  EXPECT_NE(third->get(), second->get());
  EXPECT_EQ(answer(**third), "echo: hi");

  // After an unload the file of the moment is loaded: here the unchanged one, whose object
  // is initialised again rather than opened twice.
  ASSERT_FALSE(loader.UnloadPlugin("r", "1.0"));
  auto reloaded = loader.LoadPlugin("r", "1.0");
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->get(), third->get());
  // The third object was initialised once when it was loaded and once more after the unload.
  EXPECT_EQ(tee(**reloaded)["initCalls"], 2);

  // A second loader over the same folder opens the same file as the same object.
  AgentPluginLoader other(dir.path());
  // This loader has no cached entry of its own, so it initialises the agent again. The linker
  // hands it the object that is already mapped, which is why the counter goes on from 2 to 3.
  auto shared = other.LoadPlugin("r", "1.0");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(answer(**shared), "echo: hi");
  EXPECT_EQ(tee(**shared)["initCalls"], 3);
}

TEST_F(PluginLoaderTest, ConcurrentLoadsShareOneInstanceAndCallsAreSafe) {
  install("plugin_good", "shared", "1");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. No lock is needed, and join() makes the values visible to the test.
  std::vector<AgentPluginInterface*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      auto r = loader.LoadPlugin("shared", "1");
      seen[t] = r.ok() ? r->get() : nullptr;
      if (!r.ok()) return;
      for (int i = 0; i < 200; ++i) {
        // Each key belongs to one thread and one round, such as "k3_17", so a value read back that
        // differs can only mean that calls disturbed each other.
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_FALSE((*r)->SetMemory(key, i));
        auto v = (*r)->GetMemory(key);
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(*v, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Eight loads at the same time led to one initialisation: the threads that came later waited for
  // the first or found its result.
  EXPECT_EQ(tee(*seen[0])["initCalls"], 1);
}

TEST_F(PluginLoaderTest, DiscoveryReadsNamesAndDescribesEveryFile) {
  // The contents are four plain characters, so no file here could be loaded. Discovery has to work
  // from the names and must not open anything as a plug-in.
  for (const char* name : {"agent_my_agent_2.1.so", "agent_solo.so", "agent_x_.so", "libhelper.so", "agent_w_1.wasm",
                           "agent_notes.txt"}) {
    ASSERT_FALSE(fs::writeFile(dir.file(name), "1234"));
  }
  // A link whose target does not exist: its name can be listed, but asking for its size and time
  // fails.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("agent_link_1.so").c_str()), 0);

  auto names = loader.DiscoverPlugins();
  ASSERT_TRUE(names.ok());
  // Only names that start with "agent_" and end in ".so" count here, cut down to the part between.
  // The broken link is among them, since only its name is read.
  EXPECT_EQ(*names, (std::vector<std::string>{"link_1", "my_agent_2.1", "solo", "x_"}));

  auto all = loader.DiscoverAllPlugins();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> files;
  for (const auto& info : *all) files.push_back(info.FileName);
  // This listing takes every ".so" file, helper libraries too, and leaves out the WebAssembly and
  // text files.
  EXPECT_EQ(files, (std::vector<std::string>{"agent_link_1.so", "agent_my_agent_2.1.so", "agent_solo.so", "agent_x_.so",
                                             "libhelper.so"}));
  const std::string meta =
      R"("metadata":{"fileType":"shared_library","hasPluginInterface":false,"note":"Plugin validation requires loading - will be validated during import","potentialPlugin":true,"validationStatus":"pending"})";
  // For the broken link the description still comes, with size 0, the zero time and the error
  // text, but without metadata. One bad file does not fail the whole listing.
  const auto& link = (*all)[0];
  EXPECT_EQ(json::write(toJson(link)),
            R"({"filePath":")" + link.FilePath + R"(","fileName":"agent_link_1.so","isRegistered":false,"size":0,"modTime":"0001-01-01T00:00:00Z","error":"failed to stat file: stat )" +
                link.FilePath + R"(: no such file or directory"})");
  // The name is split at its last underscore: "my_agent_2.1" gives id "my_agent" and version
  // "2.1", so an id may contain underscores.
  const auto& mine = (*all)[1];
  EXPECT_EQ(mine.AgentID, "my_agent");
  EXPECT_EQ(mine.Version, "2.1");
  EXPECT_TRUE(mine.IsRegistered);
  EXPECT_EQ(mine.Size, 4);
  EXPECT_NE(json::write(toJson(mine)).find(meta), std::string::npos);
  // "solo" has no underscore to split at, so there is neither an id nor a version, and the file
  // counts as not registered.
  EXPECT_FALSE((*all)[2].IsRegistered);  // agent_solo.so
  EXPECT_TRUE((*all)[2].AgentID.empty());
  // In "x_" the version after the underscore is empty. The file is still registered under id "x",
  // and the empty version is left out of the JSON.
  const auto x = json::write(toJson((*all)[3]));
  EXPECT_NE(x.find(R"("agentId":"x","isRegistered":true)"), std::string::npos) << x;
  EXPECT_EQ(x.find(R"("version")"), std::string::npos) << x;
  EXPECT_FALSE((*all)[4].IsRegistered);  // libhelper.so
  EXPECT_NE(json::write(toJson((*all)[4])).find(meta), std::string::npos);

  // A plug-ins folder that does not exist gives empty lists and no error.
  AgentPluginLoader missing(dir.file("nowhere"));
  EXPECT_TRUE(missing.DiscoverPlugins()->empty());
  EXPECT_TRUE(missing.DiscoverAllPlugins()->empty());
}

TEST_F(PluginLoaderTest, ImportCopiesUnderTheNamingRule) {
  testing::TempDir src;
  testing::ScopedEnv env;
  // With XDG_CONFIG_HOME set below, this is the application's data folder, from which nothing may
  // be imported.
  const std::string app = src.file("config/Orvane");
  env.set("XDG_CONFIG_HOME", src.file("config"));
  // The literal is split after \x7f because a hexadecimal escape would otherwise take the
  // following "E" as another digit.
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + "plugin bytes";
  // The length is given because the first byte is zero: without it the string would end up empty.
  const std::string wasm = std::string("\0asm\x01\0\0\0", 8);
  ASSERT_FALSE(fs::writeFile(src.file("built.so"), elf));
  ASSERT_FALSE(fs::writeFile(src.file("module.wasm"), wasm));
  ASSERT_FALSE(fs::writeFile(src.file("text.so"), "plain text, no plug-in"));
  // Two bytes, shorter than the four an ELF file starts with, so the check must cope with a short
  // read.
  ASSERT_FALSE(fs::writeFile(src.file("short.so"), "\x7f" "E"));
  ASSERT_FALSE(fs::writeFile(src.file("secret.so"), elf));
  ASSERT_EQ(::chmod(src.file("secret.so").c_str(), 0), 0);
  ASSERT_FALSE(fs::makeDirs(app + "/config"));
  ASSERT_FALSE(fs::writeFile(app + "/config/jwt_secret", "k"));
  ASSERT_FALSE(fs::writeFile(app + "/data.so", elf));  // even a real plug-in, inside the data folder
  // This link and the one to the folder below lead into the data folder from outside, so a
  // comparison of the path as given would not notice them.
  ASSERT_EQ(::symlink((app + "/data.so").c_str(), src.file("door.so").c_str()), 0);
  ASSERT_EQ(::symlink(app.c_str(), src.file("appdir").c_str()), 0);
  // Opening a pipe for reading normally blocks until there is a writer, and here there is none.
  // The import has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(src.file("fifo").c_str(), 0600), 0);
  const std::string existing = dir.file("agent_a_1.so");
  ASSERT_FALSE(fs::writeFile(existing, "old"));
  // For root the mode 0 of secret.so is no obstacle, so that case is added only for other users.
  const bool root = ::geteuid() == 0;

  struct Case {
    ImportPluginRequest req;
    std::string message;
  };
  auto refused = [](const std::string& path) { return "source plugin file is not an importable plugin: " + path; };
  // The order of the checks shows in the fourth row: its source is no plug-in, yet the reply is
  // that the id and version exist, so the target is checked first. Under the free id "r13" the
  // same source is refused for its content.
  std::vector<Case> cases = {
      {{"", "a", "1"}, "filePath, agentId, and version are required"},
      {{src.file("built.so"), "a", ""}, "filePath, agentId, and version are required"},
      {{src.file("built.so"), "a", "1"}, "plugin with ID 'a' and version '1' already exists"},
      {{existing, "a", "1"}, "plugin with ID 'a' and version '1' already exists"},
      {{src.file("built.so"), "x/../../y", "1"}, "invalid agent id: \"x/../../y\""},
      // Every refused source: one text.
      {{src.file("none.so"), "r1", "1"}, refused(src.file("none.so"))},
      {{src.path(), "r2", "1"}, refused(src.path())},
      {{"/dev/zero", "r3", "1"}, refused("/dev/zero")},
      {{src.file("fifo"), "r4", "1"}, refused(src.file("fifo"))},
      {{src.file("text.so"), "r5", "1"}, refused(src.file("text.so"))},
      {{src.file("short.so"), "r6", "1"}, refused(src.file("short.so"))},
      {{"/etc/passwd", "r7", "1"}, refused("/etc/passwd")},
      {{app + "/config/jwt_secret", "r8", "1"}, refused(app + "/config/jwt_secret")},
      {{app + "/data.so", "r9", "1"}, refused(app + "/data.so")},
      {{src.file("door.so"), "r10", "1"}, refused(src.file("door.so"))},
      {{src.file("appdir/data.so"), "r11", "1"}, refused(src.file("appdir/data.so"))},
      {{src.file("appdir/../config/Orvane/data.so"), "r12", "1"}, refused(src.file("appdir/../config/Orvane/data.so"))},
      {{dir.file("agent_a_1.so"), "r13", "1"}, refused(dir.file("agent_a_1.so"))},  // not a plug-in either
  };
  if (!root) cases.push_back({{src.file("secret.so"), "r14", "1"}, refused(src.file("secret.so"))});
  for (const auto& c : cases) EXPECT_EQ(loader.ImportPlugin(c.req).message(), c.message) << c.req.FilePath;
  EXPECT_EQ(*fs::readFile(existing), "old");
  const auto made = fs::listDir(dir.path());
  ASSERT_TRUE(made.ok());
  // Searching backwards from position 0 can match only at the start of the name. All refused
  // sources used ids beginning with "r", so no such file, not even a partial one, may be left.
  for (const auto& name : *made) EXPECT_EQ(name.rfind("agent_r", 0), std::string::npos) << name;

  ASSERT_FALSE(loader.ImportPlugin({src.file("built.so"), "new_agent", "2.0"}));
  EXPECT_EQ(*fs::readFile(dir.file("agent_new_agent_2.0.so")), elf);
  // A module goes where the WebAssembly loader reads it.
  ASSERT_FALSE(loader.ImportPlugin({src.file("module.wasm"), "wasm_agent", "1.0"}));
  EXPECT_EQ(*fs::readFile(dir.file("agent_wasm_agent_1.0.wasm")), wasm);
  EXPECT_FALSE(fs::exists(dir.file("agent_wasm_agent_1.0.so")));
  // One agent id and version, one file of either kind.
  EXPECT_EQ(loader.ImportPlugin({src.file("built.so"), "wasm_agent", "1.0"}).message(),
            "plugin with ID 'wasm_agent' and version '1.0' already exists");
  // The clash is checked in both directions: a module is refused where a shared object has the id
  // and version, and the other way round above.
  EXPECT_EQ(loader.ImportPlugin({src.file("module.wasm"), "new_agent", "2.0"}).message(),
            "plugin with ID 'new_agent' and version '2.0' already exists");
  for (const char* name : {"agent_new_agent_2.0.so", "agent_wasm_agent_1.0.wasm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
    // The copies get mode 0600 and do not take over the mode of their source.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto req = decode<ImportPluginRequest>(R"({"filePath":"/p","agentId":"a","version":"1"})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(encode(*req), R"({"filePath":"/p","agentId":"a","version":"1"})");
}

// The SDK folder of the build tree is complete: a plug-in compiled by the one compiler run
// that builds use loads and answers.
TEST_F(PluginLoaderTest, PluginBuiltAgainstTheSdkFolderLoads) {
  const std::string sdk = ZELVIX_AGENT_SDK_DIR;
  ASSERT_FALSE(checkAgentSdk(sdk));
  // The plug-ins folder holds no SDK, so the check names a file that is missing with its full
  // path.
  EXPECT_EQ(checkAgentSdk(dir.path()).message(),
            "agent SDK incomplete: " + dir.file("include/zelvix/agent_plugin.h") + " is missing");
  // The output goes straight into the plug-ins folder under the naming rule, so the loader finds
  // it as "built", version "1.0", with no further copy.
  auto argv = pluginBuildCommand(sdk, {std::string(ZELVIX_FIXTURE_SOURCES) + "/test_plugin.cc"},
                                 dir.file("agent_built_1.0.so"));
  ASSERT_TRUE(argv.ok()) << argv.error().message();
  // A compiler run that hangs is cut off after three minutes instead of holding up the test.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::minutes(3));
  ProcessOptions opts;
  opts.argv = *argv;
  auto run = runProcess(ctx, opts);
  cancel();
  ASSERT_TRUE(run.ok()) << run.error().message();
  // The check before this one says that the compiler could be run, this one that it finished
  // without error. Its error output is shown if it did not.
  ASSERT_TRUE(run->success()) << run->err;
  auto agent = loader.LoadPlugin("built", "1.0");
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  EXPECT_EQ(tee(**agent)["initCalls"], 1);
  // Only the record is exported.
  auto nm = runProcess(Context::background(), ProcessOptions{.argv = {"nm", "-D", "--defined-only", dir.file("agent_built_1.0.so")}});
  ASSERT_TRUE(nm.ok());
  // nm puts the name at the end of each line, so the blank and the line end make this match the
  // whole name and not a part of a longer one. Any C++ symbol from the project's namespace would
  // contain "orvane".
  EXPECT_NE(nm->out.find(" Plugin\n"), std::string::npos) << nm->out;
  EXPECT_EQ(nm->out.find("orvane"), std::string::npos) << nm->out;
}

TEST(AgentSdk, DirectoryFromSettingOrBesideTheProgram) {
  testing::ScopedEnv env;
  env.set(kAgentSdkDirSetting, "/opt/sdk");
  EXPECT_EQ(*agentSdkDir(), "/opt/sdk");
  // An empty setting counts as none, so the folder falls back to "agent-sdk" next to the running
  // program.
  env.set(kAgentSdkDirSetting, "");
  EXPECT_EQ(*agentSdkDir(), fs::join(fs::dirName(*fs::executablePath()), "agent-sdk"));
}

}  // namespace
}  // namespace orvane::zelvix
