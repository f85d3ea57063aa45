/*
 * Fills an in-memory catalogue by fetching a README, cutting two sections out of it and turning
 * each matching bullet into an entry whose id, type, category, tags and commands are derived from
 * its text. SyncWithGitHub runs that whole path and merges the result into servers_ by id. Start,
 * the background thread and the sync route all go through it. mu_ guards servers_ and lastSync_,
 * while taskMu_ guards only the thread and its cancel function. The parser functions keep no
 * state, so fetching and parsing happen before mu_ is taken and readers wait only for the merge.
 */
#include "api/mcp/mcp_registry_http.h"

#include <array>
#include <cstdlib>
#include <pthread.h>

#include <re2/re2.h>

#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/http/client.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

// 5 << 20 is 5,242,880 bytes, handed to the fetch as its body limit.
constexpr size_t kMaxReadmeBytes = 5u << 20;
constexpr auto kFetchTimeout = std::chrono::seconds(30);

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

MCPCatalogueSettings MCPCatalogueSettings::fromEnvironment() {
  // The values are matched to the fields by position, so their order must stay readmeURL,
  // repositoryURL, codeHost.
  return {envOr("ORVANE_MCP_README_URL", "https://raw.githubusercontent.com/modelcontextprotocol/servers/main/README.md"),
          envOr("ORVANE_MCP_REPOSITORY_URL", "https://github.com/modelcontextprotocol/servers"),
          envOr("ORVANE_MCP_CODE_HOST", "github.com")};
}

// Optional fields that were never set are written as null rather than left out, so each record
// carries the same keys.
json::OrderedJson MCPServer::toJson() const {
  json::OrderedJson o;
  o["id"] = ID;
  o["name"] = Name;
  o["description"] = Description;
  o["type"] = Type;
  o["category"] = Category;
  o["repository"] = Repository;
  o["install_command"] = InstallCommand;
  o["run_command"] = RunCommand;
  o["status"] = Status;
  o["version"] = Version;
  o["dependencies"] = listOrNull(Dependencies);
  // A configuration that is set but has no entries gives an empty object, which clients can tell
  // from the null of one never set.
  if (Configuration) {
    json::OrderedJson c = json::OrderedJson::object();
    for (const auto& [k, v] : *Configuration) c[k] = v;
    o["configuration"] = c;
  } else {
    o["configuration"] = nullptr;
  }
  o["tags"] = listOrNull(Tags);
  o["rating"] = Rating;
  o["downloads"] = Downloads;
  o["last_updated"] = mcpTime(LastUpdated);
  o["owner_id"] = OwnerID ? json::OrderedJson(*OwnerID) : json::OrderedJson(nullptr);
  o["created_at"] = mcpTime(CreatedAt);
  o["updated_at"] = mcpTime(UpdatedAt);
  return o;
}

namespace mcp_catalogue {

// The result includes the start marker and stops just before the end marker: "xAbCd" with markers
// "A" and "C" gives "Ab". The end is looked for only after the start, so an earlier occurrence
// does not matter. Without a start marker the result is empty; without an end marker it runs to
// the end of the document.
std::string extractSection(std::string_view doc, std::string_view start, std::string_view end) {
  const size_t from = doc.find(start);
  if (from == std::string_view::npos) return "";
  const size_t to = doc.find(end, from + start.size());
  return std::string(doc.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// Spaces become hyphens, letters are lowered, and what is then not a-z, 0-9 or a hyphen is
// dropped: "AWS S3 (beta)" becomes "aws-s3-beta". The id is the key of the catalogue, so changing
// this rule would detach existing entries from their status and owner at the next sync.
std::string generateServerID(std::string_view name) {
  const std::string lowered = text::toLower(text::replaceAll(name, " ", "-"));
  std::string id;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') id += c;
  }
  return id;
}

// Typescript is the default: an entry is python only when its name or description contains that
// word in some letter case.
std::string detectServerType(std::string_view name, std::string_view description) {
  if (contains(text::toLower(description), "python") || contains(text::toLower(name), "python")) return "python";
  return "typescript";
}

std::string categorizeServer(std::string_view name, std::string_view description) {
  // Tried in this order, so that a name and description with keywords of several
  // categories always get the same one.
  static const std::array<std::pair<const char*, std::array<const char*, 5>>, 8> kCategories = {{
      {"web", {"web", "browser", "fetch", "http", "api"}},
      {"file", {"file", "filesystem", "git", "directory", nullptr}},
      {"data", {"database", "sql", "postgres", "redis", "data"}},
      {"ai", {"vision", "image", "nlp", "openai", "anthropic"}},
      {"system", {"system", "terminal", "command", "process", nullptr}},
      {"security", {"security", "auth", "token", "encryption", nullptr}},
      {"cloud", {"aws", "azure", "gcp", "cloud", "s3"}},
      {"social", {"slack", "discord", "twitter", "social", nullptr}},
  }};
  const std::string n = text::toLower(name), d = text::toLower(description);
  for (const auto& [category, keywords] : kCategories) {
    for (const char* k : keywords) {
      // Rows with fewer than five keywords are padded with null, which must be skipped before the
      // search. The match is by substring and the first hit wins: "Query a Postgres database over
      // HTTP" is "web", because "http" is tried before the "data" row.
      if (k && (contains(d, k) || contains(n, k))) return category;
    }
  }
  return "general";
}

// Tags come out in the order of the table, not of the text: "Git file api" gives api, file, git.
// With no match the result is unset, which the JSON form shows as null.
std::optional<std::vector<std::string>> extractTags(std::string_view description) {
  static const std::array<const char*, 13> kTags = {"web",    "api",      "database", "file",       "git",
                                                    "vision", "ai",       "security", "cloud",      "social",
                                                    "automation", "monitoring", "analytics"};
  const std::string d = text::toLower(description);
  std::vector<std::string> tags;
  for (const char* t : kTags) {
    if (contains(d, t)) tags.emplace_back(t);
  }
  if (tags.empty()) return std::nullopt;
  return tags;
}

// Name and Type must be set before the call. Spaces are removed here, while generateServerID turns
// them into hyphens, so the package suffix is not the same string as the id.
void setServerCommands(MCPServer& s) {
  const std::string n = text::toLower(text::replaceAll(s.Name, " ", ""));
  if (s.Type == "python") {
    s.InstallCommand = s.RunCommand = "uvx mcp-server-" + n;
  } else {
    s.InstallCommand = "npx -y @modelcontextprotocol/server-" + n;
    s.RunCommand = "npx @modelcontextprotocol/server-" + n;
  }
}

// The last path segment of the repository is taken as the package name: a python entry whose
// address ends in acme/foo-mcp gets "uvx foo-mcp" for both commands. An address without the code
// host in it leaves both commands empty.
void setThirdPartyCommands(MCPServer& s, std::string_view codeHost) {
  if (!contains(s.Repository, codeHost)) return;
  const auto parts = text::split(s.Repository, "/");
  if (parts.size() < 2) return;
  const std::string& p = parts.back();
  if (s.Type == "python") {
    s.InstallCommand = s.RunCommand = "uvx " + p;
  } else {
    s.InstallCommand = "npx -y " + p;
    s.RunCommand = "npx " + p;
  }
}

namespace {

MCPServer newEntry(const std::string& name, std::string description, std::string repository, double rating,
                   int64_t downloads) {
  // A document with Windows line ends leaves the carriage return at the end of each line;
  // it is no part of the description (and a line with nothing else there is no entry).
  if (text::endsWith(description, "\r")) description.pop_back();
  MCPServer s;
  s.ID = generateServerID(name);
  s.Name = name;
  s.Type = detectServerType(name, description);
  s.Category = categorizeServer(name, description);
  s.Tags = extractTags(description);
  // The move has to come after the type, category and tags are worked out, since they read the
  // same string.
  s.Description = std::move(description);
  s.Repository = std::move(repository);
  s.Rating = rating;
  s.Downloads = downloads;
  s.LastUpdated = Time::now();
  return s;
}

}  // namespace

std::vector<MCPServer> parseReferenceServers(std::string_view doc, std::string_view repositoryURL) {
  // Compiled once, on the first call; RE2 allows matching from several threads, so overlapping
  // syncs can share it. The dot does not match a line end, so a description stops with its line.
  static const RE2 kEntry(R"(\*\*\[([^\]]+)\]\([^)]+\)\*\* - (.+))");
  const std::string section = extractSection(doc, "🌟 Reference Servers", "### Archived");
  std::vector<MCPServer> out;
  // This is only a view into `section`, which must outlive the loop; each match moves it past the
  // text just read.
  re2::StringPiece input(section);
  std::string name, description;
  while (RE2::FindAndConsume(&input, kEntry, &name, &description)) {
    if (description == "\r") continue;
    // The link in the bullet is matched but not captured, as reference entries share the
    // collection's repository. Rating and downloads are fixed values, not figures from the
    // document.
    out.push_back(newEntry(name, description, std::string(repositoryURL), 4.5, 1000));
    setServerCommands(out.back());
  }
  return out;
}

std::vector<MCPServer> parseThirdPartyServers(std::string_view doc, std::string_view codeHost) {
  // Unlike the reference pattern this one captures the link too, which becomes the entry's
  // repository and the source of its commands.
  static const RE2 kEntry(R"(\*\*\[([^\]]+)\]\(([^)]+)\)\*\* - (.+))");
  const std::string section = extractSection(doc, "🤝 Third-Party Servers", "📚 Frameworks");
  std::vector<MCPServer> out;
  re2::StringPiece input(section);
  std::string name, link, description;
  while (RE2::FindAndConsume(&input, kEntry, &name, &link, &description)) {
    if (description == "\r") continue;
    out.push_back(newEntry(name, description, link, 4.0, 500));
    setThirdPartyCommands(out.back(), codeHost);
  }
  return out;
}

std::vector<MCPServer> parseServersFromReadme(std::string_view doc, const MCPCatalogueSettings& settings) {
  // Reference entries come first. The merge goes through the list in order, so when two entries
  // reduce to one id, the later one takes the place of the earlier.
  auto out = parseReferenceServers(doc, settings.repositoryURL);
  for (auto& s : parseThirdPartyServers(doc, settings.codeHost)) out.push_back(std::move(s));
  return out;
}

}  // namespace mcp_catalogue

MCPRegistryService::MCPRegistryService(MCPCatalogueSettings settings, std::chrono::nanoseconds syncInterval)
    : settings_(std::move(settings)), syncInterval_(syncInterval) {}

MCPRegistryService::~MCPRegistryService() {
  std::lock_guard lock(taskMu_);
  // Cancelling must come before the join, or the join would wait for a thread still sleeping out
  // its interval. Holding taskMu_ meanwhile cannot deadlock, because periodicSync does not take
  // it.
  if (stopTask_) stopTask_();
  if (task_.joinable()) task_.join();
}

Result<std::string> MCPRegistryService::fetchGitHubReadme(const Context& ctx) const {
  auto res = http::send(ctx, {.method = "GET", .url = settings_.readmeURL, .timeout = kFetchTimeout,
                              .maxBodyBytes = kMaxReadmeBytes});
  if (!res.ok()) return res.error();
  // Only 200 counts as success, so the text of an error page is not parsed as a catalogue.
  if (res->status != 200) return Error("GitHub API returned status " + std::to_string(res->status));
  return std::move(res->body);
}

// A failed fetch returns before anything is changed, so the previous catalogue stays in use. The
// merge adds and replaces entries but erases none: a server that has left the document remains
// listed.
Error MCPRegistryService::SyncWithGitHub(const Context& ctx) {
  auto doc = fetchGitHubReadme(ctx);
  if (!doc.ok()) return Error::wrap("failed to fetch README", doc.error());
  auto entries = mcp_catalogue::parseServersFromReadme(*doc, settings_);
  std::unique_lock lock(mu_);
  for (auto& entry : entries) {
    const Time now = Time::now();
    auto it = servers_.find(entry.ID);
    if (it != servers_.end()) {
      // Status, owner and creation time belong to the catalogue, not to the document, and must be
      // carried over, or each sync would reset an installed server.
      entry.Status = it->second.Status;
      entry.OwnerID = it->second.OwnerID;
      entry.CreatedAt = it->second.CreatedAt;
      // An installed server keeps what its installation registered, so that its
      // capability stays listed.
      if (it->second.Configuration) entry.Configuration = it->second.Configuration;
    } else {
      entry.Status = "available";
      entry.CreatedAt = now;
    }
    entry.UpdatedAt = now;
    // The key is read from entry.ID before the move assignment empties the entry.
    servers_[entry.ID] = std::move(entry);
  }
  lastSync_ = Time::now();
  return Error();
}

Error MCPRegistryService::Start(const Context& ctx) {
  if (auto err = SyncWithGitHub(ctx)) return Error::wrap("initial sync failed", err);
  std::lock_guard lock(taskMu_);
  // The thread stays joinable until the destructor joins it, so repeated calls sync again but do
  // not start a second thread.
  if (task_.joinable()) return Error();
  auto [taskCtx, cancel] = Context::withCancel(ctx);
  stopTask_ = cancel;
  // The init capture gives the thread its own copy of the context, which must outlast this call;
  // C++17 does not allow a structured binding to be captured directly.
  task_ = std::thread([this, taskCtx = taskCtx] { periodicSync(taskCtx); });
  pthread_setname_np(task_.native_handle(), "mcp-catalogue");
  return Error();
}

void MCPRegistryService::periodicSync(Context ctx) {
  // A true result from the sleep ends the loop. A failed pass is only logged, and the next try
  // comes after a full interval.
  while (!ctx.sleepFor(syncInterval_)) {
    if (auto err = SyncWithGitHub(ctx)) log::outLine("Periodic sync failed: " + err.message());
  }
}

// All given criteria must hold, and an empty one matches everything. Category, type and status
// compare exactly; the search text is a substring of name or description in either case. Results
// come in id order, as the map is sorted.
std::vector<MCPServer> MCPRegistryService::GetServers(const MCPServerFilter& f) const {
  const std::string search = text::toLower(f.Search);
  std::vector<std::string> wanted;
  for (const auto& t : f.Tags) wanted.push_back(text::toLower(t));
  std::shared_lock lock(mu_);
  std::vector<MCPServer> out;
  for (const auto& [id, s] : servers_) {
    if (!f.Category.empty() && s.Category != f.Category) continue;
    if (!f.Type.empty() && s.Type != f.Type) continue;
    if (!f.Status.empty() && s.Status != f.Status) continue;
    if (!search.empty() && !contains(text::toLower(s.Name), search) && !contains(text::toLower(s.Description), search))
      continue;
    if (!wanted.empty()) {
      bool any = false;
      // One shared tag is enough, compared whole and without regard to case. An entry without tags
      // fails when tags are asked for.
      for (const auto& t : s.Tags.value_or(std::vector<std::string>{})) {
        for (const auto& w : wanted) any = any || text::toLower(t) == w;
      }
      if (!any) continue;
    }
    out.push_back(s);
  }
  return out;
}

Result<MCPServer> MCPRegistryService::GetServerByID(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return Error("server not found: " + id);
  return it->second;
}

bool MCPRegistryService::updateServer(const std::string& id, const std::function<void(MCPServer&)>& change) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return false;
  // The callback runs with mu_ held, so it must not call methods of this service that lock it,
  // such as GetServerByID. It should also leave ID alone, because the map key does not follow.
  change(it->second);
  return true;
}

// Removes every entry, installed ones included, whatever the name suggests. The next successful
// sync lists the servers again as "available", without their former owner or configuration.
Error MCPRegistryService::ClearDemoData() {
  {
    std::unique_lock lock(mu_);
    servers_.clear();
    lastSync_ = Time::zero();
  }
  log::logLine("All MCP demo data cleared from registry");
  return Error();
}

Time MCPRegistryService::lastSync() const {
  std::shared_lock lock(mu_);
  return lastSync_;
}


http::ServerResponse MCPRegistryService::GetServersHandler(http::ServerRequest& req) const {
  MCPServerFilter f{req.query("category"), req.query("type"), req.query("status"), req.query("search"), {}};
  if (const std::string tags = req.query("tags"); !tags.empty()) f.Tags = text::split(tags, ",");
  const auto servers = GetServers(f);
  // Starts as null and becomes an array with the first push, so a query without matches answers
  // "servers": null.
  json::OrderedJson list = nullptr;
  for (const auto& s : servers) list.push_back(s.toJson());
  json::OrderedJson out;
  out["count"] = servers.size();
  out["last_sync"] = mcpTime(lastSync());
  out["servers"] = list;
  return respondWithJSON(200, out);
}

http::ServerResponse MCPRegistryService::GetServerHandler(http::ServerRequest& req) const {
  auto s = GetServerByID(req.var("id"));
  if (!s.ok()) return respondWithText(404, "Server not found");
  json::OrderedJson out;
  out["server"] = s->toJson();
  return respondWithJSON(200, out);
}

http::ServerResponse MCPRegistryService::SyncServersHandler(http::ServerRequest& req) {
  // The request's own context governs the fetch, and the client gets a fixed text instead of the
  // cause.
  if (auto err = SyncWithGitHub(req.context)) return respondWithText(500, "Sync failed");
  json::OrderedJson out;
  {
    // One lock covers both values, so they describe the same state. The count is that of the whole
    // catalogue, not of the entries just read.
    std::shared_lock lock(mu_);
    out["count"] = servers_.size();
    out["last_sync"] = mcpTime(lastSync_);
  }
  out["message"] = "Sync completed successfully";
  return respondWithJSON(200, out);
}

}  // namespace orvane::api
