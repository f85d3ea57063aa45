// The MCP catalogue: the README parser on a fixture, and the catalogue's sync, merge and
// filters against a README served from loopback.
#include <gtest/gtest.h>

#include "api/mcp/mcp_registry_http.h"
#include "platform/text/text.h"
#include "support/loopback_server.h"
#include "support/mcp_readme_fixture.h"

namespace orvane::api {
namespace {

// The fixture's settings() swaps the first field for the loopback server's address and reuses the
// other two, so the parser tests and the registry tests expect the same repository links.
const MCPCatalogueSettings kSettings{"", "https://github.com/modelcontextprotocol/servers", "github.com"};

// Returns a pointer into the caller's list, so the list must outlive it and must not grow
// meanwhile. With duplicate IDs the first entry wins; with no match the result is null, which is
// why callers assert it before reading fields.
const MCPServer* find(const std::vector<MCPServer>& list, const std::string& id) {
  for (const auto& s : list) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string tags(const MCPServer& s) { return s.Tags ? text::join(*s.Tags, ",") : "<none>"; }

TEST(MCPCatalogueParser, EntriesOfBothSections) {
  struct Want {
    std::string id, type, category, tags, repository, install, run;
    double rating;
  };
  // Names ten of the twelve parsed entries: six of the eight reference ones and all four
  // third-party ones. Third-party commands take the last path segment of a repository on the code
  // host: acme-db gives "npx -y acme-db-mcp", a trailing slash leaves the package name blank, and
  // a link to another host or a relative path gives no command at all.
  const std::vector<Want> wants = {
      {"everything", "typescript", "general", "<none>", kSettings.repositoryURL,
       "npx -y @modelcontextprotocol/server-everything", "npx @modelcontextprotocol/server-everything", 4.5},
      {"fetch", "typescript", "web", "web", kSettings.repositoryURL, "npx -y @modelcontextprotocol/server-fetch",
       "npx @modelcontextprotocol/server-fetch", 4.5},
      {"filesystem", "typescript", "file", "file", kSettings.repositoryURL,
       "npx -y @modelcontextprotocol/server-filesystem", "npx @modelcontextprotocol/server-filesystem", 4.5},
      {"git", "python", "file", "git", kSettings.repositoryURL, "uvx mcp-server-git", "uvx mcp-server-git", 4.5},
      {"memory", "typescript", "system", "<none>", kSettings.repositoryURL,
       "npx -y @modelcontextprotocol/server-memory", "npx @modelcontextprotocol/server-memory", 4.5},
      // U+0130 and U+212A lower-case into "i" and "k".
      {"inspector-kit", "typescript", "general", "ai", kSettings.repositoryURL,
       "npx -y @modelcontextprotocol/server-inspectorkit", "npx @modelcontextprotocol/server-inspectorkit", 4.5},
      {"acme-db", "typescript", "data", "database,cloud", "https://github.com/acme/acme-db-mcp", "npx -y acme-db-mcp",
       "npx acme-db-mcp", 4.0},
      {"slash", "typescript", "general", "<none>", "https://github.com/acme/slash/", "npx -y ", "npx ", 4.0},
      {"elsewhere", "typescript", "general", "<none>", "https://gitlab.com/x/elsewhere", "", "", 4.0},
      {"relative", "typescript", "general", "<none>", "docs/relative.md", "", "", 4.0},
  };
  // The same table must hold for both line endings. The second pass turns every "\n" into "\r\n",
  // and the description check at the end of the loop catches a carriage return left on an entry.
  for (const std::string& doc : {testing::kMCPReadme, text::replaceAll(testing::kMCPReadme, "\n", "\r\n")}) {
    const auto all = mcp_catalogue::parseServersFromReadme(doc, kSettings);
    // Must abort on a mismatch, because the next lines index the list directly.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[0].ID, "everything");  // reference entries first, in their order
    // Indexes 0 to 7 hold the reference entries, so the first third-party entry sits at 8.
    EXPECT_EQ(all[8].ID, "acme-db");
    EXPECT_FALSE(find(all, "empty")) << "a line without description is no entry";
    EXPECT_FALSE(find(all, "old-thing")) << "archived entries are left out";
    EXPECT_FALSE(find(all, "framework"));
    for (const auto& w : wants) {
      SCOPED_TRACE(w.id);
      const MCPServer* s = find(all, w.id);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Type, w.type);
      EXPECT_EQ(s->Category, w.category);
      EXPECT_EQ(tags(*s), w.tags);
      EXPECT_EQ(s->Repository, w.repository);
      EXPECT_EQ(s->InstallCommand, w.install);
      EXPECT_EQ(s->RunCommand, w.run);
      // Rating and downloads depend only on the section: 4.5 and 1000 for reference entries, 4.0
      // and 500 for third-party ones. Both ratings are exact in binary, so plain equality works.
      EXPECT_EQ(s->Rating, w.rating);
      EXPECT_EQ(s->Downloads, w.rating == 4.5 ? 1000 : 500);
      EXPECT_FALSE(text::endsWith(s->Description, "\r"));
    }
    EXPECT_EQ(find(all, "fetch")->Description, "Web content fetching and conversion for efficient LLM usage");
  }
}

TEST(MCPCatalogueParser, MissingMarkers) {
  // Without its end marker the reference section runs to the end of the document.
  const std::string noArchive = text::replaceAll(testing::kMCPReadme, "### Archived", "### Older");
  auto all = mcp_catalogue::parseServersFromReadme(noArchive, kSettings);
  // The fourteen are the usual eight, the archived old-thing, the four third-party entries and
  // framework. The third-party section is still parsed on its own, so its four entries appear
  // twice in the list.
  ASSERT_EQ(all.size(), 18u);  // 14 reference entries, then the 4 third-party ones again
  const MCPServer* asReference = nullptr;
  for (const auto& s : all) {
    // Keeps the first acme-db, which is the copy read as a reference entry, since those come
    // before the third-party ones.
    if (s.ID == "acme-db" && !asReference) asReference = &s;
  }
  ASSERT_TRUE(asReference);
  EXPECT_EQ(asReference->Rating, 4.5);
  // Read as a reference entry, the command is built from the entry's name and not from its
  // repository: "acmedb" here, against "acme-db-mcp" in the table above.
  EXPECT_EQ(asReference->InstallCommand, "npx -y @modelcontextprotocol/server-acmedb");
  EXPECT_TRUE(find(all, "old-thing"));
  EXPECT_TRUE(find(all, "framework"));

  // Without the third-party end marker that section runs to the end too.
  const std::string noFrameworks = text::replaceAll(testing::kMCPReadme, "\xF0\x9F\x93\x9A Frameworks", "Frameworks");
  // Four entries as before, plus the one that follows the heading no longer recognised as the end.
  EXPECT_EQ(mcp_catalogue::parseThirdPartyServers(noFrameworks, "github.com").size(), 5u);

  // The headings are found only with their emoji.
  const std::string plain = text::replaceAll(testing::kMCPReadme, "\xF0\x9F\x8C\x9F ", "");
  EXPECT_TRUE(mcp_catalogue::parseReferenceServers(plain, kSettings.repositoryURL).empty());
  // A missing reference section yields no entries rather than an error, and the four third-party
  // ones are still found because their heading does not depend on the removed prefix.
  EXPECT_EQ(mcp_catalogue::parseServersFromReadme(plain, kSettings).size(), 4u);
}

TEST(MCPCatalogueParser, DerivedFields) {
  // Letters are lower-cased, the space becomes a hyphen and the parentheses vanish without leaving
  // a hyphen at the end.
  EXPECT_EQ(mcp_catalogue::generateServerID("Web Fetch (beta)"), "web-fetch-beta");
  EXPECT_EQ(mcp_catalogue::generateServerID("\xC4\xB0 \xE2\x84\xAA"), "i-k");
  // A name with no usable character gives an empty ID.
  EXPECT_EQ(mcp_catalogue::generateServerID("***"), "");
  MCPServer s;
  s.Name = "Web Fetch (beta)";
  s.Type = mcp_catalogue::detectServerType(s.Name, "Fetch pages for Python scripts");
  // The type has to be set first, since it selects the command form: "python" gives uvx,
  // "typescript" gives npx. Here the type comes from the description, as the name does not mention
  // Python.
  mcp_catalogue::setServerCommands(s);
  EXPECT_EQ(s.Type, "python");
  // Unlike the ID, the package name loses the space and the capitals but keeps the parentheses.
  EXPECT_EQ(s.InstallCommand, "uvx mcp-server-webfetch(beta)");
  EXPECT_EQ(mcp_catalogue::categorizeServer(s.Name, "Fetch pages for Python scripts"), "web");
  // Only the description is passed in, so "Web" in the name adds no tag, and a text without any
  // keyword gives no list instead of an empty one.
  EXPECT_FALSE(mcp_catalogue::extractTags("Fetch pages for Python scripts"));
  // Substring tests: "auth" in author, "git" in digital, "api" in capital.
  EXPECT_EQ(mcp_catalogue::categorizeServer("Notes", "by the author"), "security");
  EXPECT_EQ(mcp_catalogue::categorizeServer("Notes", "digital notes"), "file");
  EXPECT_EQ(mcp_catalogue::categorizeServer("Git API", "x"), "web");  // categories in table order
}

class MCPRegistry : public ::testing::Test {
 protected:
  MCPRegistry()
      : server_([this](const orvane::testing::RecordedRequest&, orvane::testing::Reply& reply) {
          // The handler and serve() share this lock, so a reply never pairs the status of one call
          // with the body of another.
          std::lock_guard lock(mu_);
          reply.send(status_, {{"Content-Type", "text/plain"}}, doc_);
        }) {}
  MCPCatalogueSettings settings() const {
    return {server_.url() + "/README.md", kSettings.repositoryURL, kSettings.codeHost};
  }
  void serve(int status, std::string doc) {
    std::lock_guard lock(mu_);
    status_ = status;
    doc_ = std::move(doc);
  }

  std::mutex mu_;
  int status_ = 200;
  std::string doc_ = testing::kMCPReadme;
  // Declared last on purpose: the handler reads the lock, status and document, which must exist
  // before the server can answer and must outlive it on destruction.
  orvane::testing::LoopbackServer server_;
};

TEST_F(MCPRegistry, SyncMergeAndFilters) {
  MCPRegistryService registry(settings());
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that Start and its
  // first sync succeeded.
  ASSERT_FALSE(registry.Start(Context::background()));
  EXPECT_FALSE(registry.lastSync().isZero());
  EXPECT_EQ(registry.GetServers({}).size(), 12u);
  // Sorting the IDs keeps the expected strings independent of the order in which GetServers
  // returns entries.
  auto byFilter = [&](MCPServerFilter f) {
    std::vector<std::string> ids;
    for (const auto& s : registry.GetServers(f)) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    return text::join(ids, ",");
  };
  EXPECT_EQ(byFilter({.Category = "web"}), "fetch");
  // Category is compared exactly, case included, while the search text and the tags below ignore
  // case.
  EXPECT_EQ(byFilter({.Category = "Web"}), "");
  EXPECT_EQ(byFilter({.Type = "python"}), "git");
  EXPECT_EQ(byFilter({.Search = "FILE"}), "filesystem");
  EXPECT_EQ(byFilter({.Tags = {"WEB"}}), "fetch");
  // One matching tag is enough: git carries "git" and acme-db carries "cloud", and neither has
  // both.
  EXPECT_EQ(byFilter({.Tags = {"git", "cloud"}}), "acme-db,git");
  EXPECT_EQ(byFilter({.Status = "installed"}), "");

  // A sync keeps the status, creation time and capability keys of known entries.
  const Time created = registry.GetServerByID("memory")->CreatedAt;
  ASSERT_TRUE(registry.updateServer("memory", [](MCPServer& s) {
    s.Status = "installed";
    s.Configuration = std::map<std::string, std::string>{{"capability_created", "true"}};
  }));
  // An entry the README no longer lists stays.
  serve(200, text::replaceAll(testing::kMCPReadme, "- **[Fetch](src/fetch)**", "- Fetch"));
  ASSERT_FALSE(registry.SyncWithGitHub(Context::background()));
  auto memory = registry.GetServerByID("memory");
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(memory->Status, "installed");
  EXPECT_EQ(memory->CreatedAt, created);
  ASSERT_TRUE(memory->Configuration);
  EXPECT_EQ(memory->Configuration->at("capability_created"), "true");
  EXPECT_TRUE(registry.GetServerByID("fetch").ok());
  EXPECT_EQ(registry.GetServerByID("nope").error().message(), "server not found: nope");

  // A failing fetch leaves the catalogue as it was.
  serve(503, "down");
  EXPECT_EQ(registry.SyncWithGitHub(Context::background()).message(),
            "failed to fetch README: GitHub API returned status 503");
  // Still twelve: this count includes fetch, which the last successfully read README no longer
  // listed.
  EXPECT_EQ(registry.GetServers({}).size(), 12u);

  // Clears the whole catalogue, the installed entry included, and resets the sync time to zero.
  EXPECT_FALSE(registry.ClearDemoData());
  EXPECT_TRUE(registry.GetServers({}).empty());
  EXPECT_TRUE(registry.lastSync().isZero());
}

TEST_F(MCPRegistry, StartFailsWithoutTheReadme) {
  serve(404, "");
  MCPRegistryService registry(settings());
  EXPECT_EQ(registry.Start(Context::background()).message(),
            "initial sync failed: failed to fetch README: GitHub API returned status 404");
  orvane::testing::DeadPort dead;
  MCPRegistryService unreachable({dead.url() + "/README.md", "", "github.com"});
  // Only the prefix is compared, because the rest of the message comes from the failed connection
  // and its wording may vary.
  EXPECT_TRUE(text::startsWith(unreachable.Start(Context::background()).message(),
                               "initial sync failed: failed to fetch README: "));
}

TEST_F(MCPRegistry, HourlyTaskRefreshes) {
  MCPRegistryService registry(settings(), std::chrono::milliseconds(50));
  ASSERT_FALSE(registry.Start(Context::background()));
  // Start accounts for one request, so three prove that the timer fired at least twice. The five
  // seconds are only an upper bound.
  EXPECT_TRUE(server_.waitForRequests(3, std::chrono::seconds(5)));
}

TEST(MCPServerRecord, WireForm) {
  MCPServer s;
  s.ID = "x";
  s.Rating = 4.0;
  s.Downloads = 500;
  s.Status = "available";
  const std::string zero = "0001-01-01T00:00:00Z";
  // Comparing the whole text pins the key order, null for unset optional fields, a rating of 4.0
  // written as 4, and the zero time for unset dates.
  EXPECT_EQ(json::write(s.toJson()),
            "{\"id\":\"x\",\"name\":\"\",\"description\":\"\",\"type\":\"\",\"category\":\"\",\"repository\":\"\","
            "\"install_command\":\"\",\"run_command\":\"\",\"status\":\"available\",\"version\":\"\","
            "\"dependencies\":null,\"configuration\":null,\"tags\":null,\"rating\":4,\"downloads\":500,"
            "\"last_updated\":\"" +
                zero + "\",\"owner_id\":null,\"created_at\":\"" + zero + "\",\"updated_at\":\"" + zero + "\"}");
}

}  // namespace
}  // namespace orvane::api
