// The agent synchronisation between the document store's agent records (owner 1) and the
// agent builder's registry, the merged agent list of the GUI, the fixed template catalogue
// and the compiled plug-ins of the registry.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_builder.h"
#include "agent/enhanced_agent_manager.h"
#include "api/simple_server.h"
#include "api/utils.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/os/fs.h"
#include "platform/text/text.h"

namespace orvane::api {

namespace {

using database::SimpleAgent;

// Used both to read records and to write new ones. The two must agree: a record written under
// another owner would be missing from the next run's list.
constexpr int64_t kSyncOwner = 1;

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Every letter at the start or after a character that is no letter or digit becomes upper
// case; the rest stays as it is. Characters beyond ASCII count as letters.
std::string titleWords(std::string_view s) {
  std::string out;
  bool startOfWord = true;
  for (size_t i = 0; i < s.size();) {
    // The byte must be unsigned: where char is signed, bytes from 0x80 up are negative and the
    // comparisons below would never match.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // The first byte of a UTF-8 character tells its length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0
    // gives 4. A stray byte from 0x80 to 0xBF is taken alone with length 1.
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // A character cut off at the end of the text is clipped to the bytes that are left, so a final
    // lone 0xE2 has length 1 and the index ends exactly at the size.
    len = std::min(len, s.size() - i);
    const std::string_view ch = s.substr(i, len);
    const bool letter = c >= 0x80 || isAsciiLetter(c);
    out += (letter && startOfWord) ? text::toUpper(ch) : std::string(ch);
    // A digit ends the start of a word just as a letter does, so "3d model" becomes "3d Model".
    // Any other ASCII character opens a new word, which turns "don't" into "Don'T".
    startOfWord = !(letter || isAsciiDigit(c));
    i += len;
  }
  return out;
}

}  // namespace

// The display name of a discovered "<id>_<version>" name: the id with blanks for "_",
// each word capitalised ("my_agent" → "My Agent").
std::string discoveredDisplayName(std::string_view base) { return titleWords(text::replaceAll(base, "_", " ")); }

// Reads both sides in full before writing, so a failed read of either one ends the run with
// nothing changed. It uses a background context, not that of a request. Agents present on both
// sides are left as they are; differences in their fields are not compared.
void SimpleAPIServer::syncAllAgents() const {
  const Context ctx = Context::background();
  auto records = agentRepo_->GetAgentsByOwner(ctx, kSyncOwner);
  if (!records.ok()) {
    log::logf("Failed to get agents from database for sync: {}", records.error().message());
    return;
  }
  auto registry = agentBuilder_->GetRegistry();
  auto registryIds = registry->ListAgents();
  if (!registryIds.ok()) {
    log::logf("Failed to get agents from registry for sync: {}", registryIds.error().message());
    return;
  }
  // Both sets are snapshots from before the first write. With records a and b and registry agents
  // b and c, the first loop registers a, the second writes a record for c, and b is skipped by
  // both. The second loop walks the old registry list, so it doesn't meet a again.
  std::set<std::string> recordIds, registered(registryIds->begin(), registryIds->end());
  for (const auto& r : *records) recordIds.insert(r.ID);

  for (const auto& r : *records) {
    if (!registered.count(r.ID)) syncAgentToRegistry(r);
  }
  for (const auto& id : *registryIds) {
    if (recordIds.count(id)) continue;
    auto table = registry->GetAgent(id);
    if (!table.ok()) {
      // One unreadable registry agent is logged and passed over, so the others still get their
      // records.
      log::logf("Failed to get agent {} from registry for sync: {}", id, table.error().message());
      continue;
    }
    syncAgentToDatabase(ctx, id, json::Json(*table));
  }
  // The numbers are the sizes of the two lists as read at the start, not the count of agents
  // written: the example above logs 2 and 2.
  log::logf("Agent synchronization completed: {} database agents, {} registry agents", records->size(),
            registryIds->size());
}

// Looks the agent up again before writing, so an entry that has appeared since the list was read
// is not replaced.
void SimpleAPIServer::syncAgentToRegistry(const SimpleAgent& record) const {
  if (agentBuilder_->GetRegistry()->GetAgent(record.ID).ok()) return;
  // Only the id and the name come from the record; the rest are fixed defaults. The empty
  // plugin_path marks an agent with nothing built, which getCompiledPluginsHandler relies on to
  // leave it out.
  const agent::AnyMap entry{
      {"agent_id", record.ID},      {"agent_type", "general"},          {"name", record.Name},
      {"description", record.Name + " agent"}, {"model", "default"}, {"plugin_path", ""},
  };
  if (auto err = agentBuilder_->GetRegistry()->RegisterAgent(record.ID, entry)) {
    log::logf("Failed to sync agent {} to registry: {}", record.ID, err.message());
    return;
  }
  log::logf("Successfully synced agent {} to registry", record.ID);
}

// Called by the full synchronisation and by getCompiledPluginsHandler. An existing record ends the
// call at once, so a name or status already stored is never overwritten from the registry.
void SimpleAPIServer::syncAgentToDatabase(const Context& ctx, const std::string& agentId,
                                          const json::Json& table) const {
  if (agentRepo_->GetAgentByID(ctx, agentId).ok()) return;
  SimpleAgent record;
  record.ID = agentId;
  record.OwnerID = kSyncOwner;
  // The name is the only field taken from the table; the others are fixed, and CreatedAt is the
  // moment of the synchronisation, not of the agent's making.
  record.Name = getStringFromMap(table, "name", "Unknown Agent");
  record.Collection = "default";
  record.Status = "idle";
  record.Capabilities = {"General Purpose"};
  record.CreatedAt = Time::now();
  if (auto err = agentRepo_->CreateAgent(ctx, record)) {
    log::logf("Failed to sync agent {} to database: {}", agentId, err.message());
    return;
  }
  log::logf("Successfully synced agent {} to database", agentId);
}

http::ServerResponse SimpleAPIServer::syncAgentsHandler(http::ServerRequest&) const {
  // syncAllAgents returns nothing and reports its failures to the log, so this answer tells only
  // that the run has ended.
  syncAllAgents();
  return respondWithJSON(200, json::Json{{"message", "Agent synchronization completed"}, {"success", true}});
}

http::ServerResponse SimpleAPIServer::getAllAgentsHandler(http::ServerRequest& req) const {
  json::Json agents;  // null until something is listed
  // If the records can't be read, the database part is left out and the discovered agents are
  // still listed; the answer stays 200.
  if (auto records = agentRepo_->GetAgentsByOwner(req.context, kSyncOwner); records.ok()) {
    for (const auto& r : *records) {
      const std::string created = formatRFC3339(r.CreatedAt);
      agents.push_back(json::Json{{"capabilities", r.Capabilities},
                                  {"collection", r.Collection},
                                  {"created_at", created},
                                  {"id", r.ID},
                                  {"image_url", r.ImageURL},
                                  {"name", r.Name},
                                  {"source", "database"},
                                  {"status", r.Status},
                                  {"target_types", {"application"}},
                                  {"type", "database"},
                                  {"updated_at", created}});
    }
  }
  // Without an inferencer the list holds database records only. Discovered agents are added as
  // they are, with no comparison against the records above.
  if (agentInferencer_) {
    for (const auto& found : agentInferencer_->ListDiscoveredAgents(req.context)) {
      // The last underscore separates id and version, so an id may hold underscores itself:
      // "my_agent_2" is cut at index 8, giving the name "My Agent" and the version "2", while "id"
      // keeps the whole text. A name without an underscore has no version part and is skipped.
      const auto cut = found.name.rfind('_');
      if (cut == std::string::npos) continue;
      agents.push_back(json::Json{{"capabilities", {"General Purpose"}},
                                  {"collection", "Discovered Agents"},
                                  {"created_at", formatRFC3339(Time::now())},
                                  {"file_type", found.wasm ? ".wasm" : ".so"},
                                  {"id", found.name},
                                  {"name", discoveredDisplayName(std::string_view(found.name).substr(0, cut))},
                                  {"source", "discovered"},
                                  {"status", "available"},
                                  {"target_types", {"application"}},
                                  {"type", found.wasm ? "wasm" : "plugin"},
                                  {"version", found.name.substr(cut + 1)}});
    }
  }
  // Counted before the next statement moves the list away. A list still null counts as 0 and goes
  // out as null.
  const size_t total = agents.is_null() ? 0 : agents.size();
  auto res = respondWithJSON(200, json::Json{{"agents", std::move(agents)}, {"total", total}});
  // These tell a browser which methods and request headers a page from another origin may use.
  res.setHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  return res;
}

http::ServerResponse SimpleAPIServer::getAgentTemplatesHandler(http::ServerRequest&) const {
  struct Template {
    const char* id;
    const char* name;
    const char* description;
    const char* flag1;
    const char* flag2;  // nullptr: one flag only
  };
  // The flag names are used as keys of the configuration schema. A new template needs at least
  // flag1, as only flag2 is tested for null.
  static const Template kTemplates[] = {
      {"standard", "Standard Agent", "A basic agent with standard capabilities", "use_search", "use_code_execution"},
      {"search", "Search Agent", "An agent with enhanced search capabilities", "use_search", "use_vertex_search"},
      {"code", "Code Execution Agent", "An agent with code execution capabilities", "use_code_execution", nullptr},
  };
  json::Json templates = json::Json::array();
  for (const auto& t : kTemplates) {
    json::Json schema{{"agent_name", "string"},
                      {"agent_description", "string"},
                      {"model", "string"},
                      {"instruction", "string"},
                      {t.flag1, "boolean"}};
    // The "code" template has no second flag, so its schema has five keys while the other two have
    // six.
    if (t.flag2) schema[t.flag2] = "boolean";
    templates.push_back(json::Json{
        {"id", t.id}, {"name", t.name}, {"description", t.description}, {"type", t.id}, {"config_schema", schema}});
  }
  return respondWithJSON(200, json::Json{{"templates", templates}});
}

// Besides listing, this route writes: each agent with a plug-in and a readable configuration gets
// a database record if it has none. Only a failed agent list gives a 500; trouble with a single
// agent drops that agent from the answer.
http::ServerResponse SimpleAPIServer::getCompiledPluginsHandler(http::ServerRequest& req) const {
  auto ids = agentBuilder_->ListAgents();
  if (!ids.ok()) {
    log::logf("Error listing agents: {}", ids.error().message());
    return respondWithText(500, "Failed to list compiled plugins");
  }
  json::Json plugins = json::Json::array();
  for (const auto& id : *ids) {
    auto path = agentBuilder_->GetPluginPath(id);
    // Records without a plug-in (those the synchronisation writes) have nothing to show.
    if (!path.ok() || path->empty()) continue;
    auto config = agentBuilder_->GetAgent(id);
    if (!config.ok()) continue;
    // The typed configuration is turned into a plain table because syncAgentToDatabase looks its
    // values up by key.
    auto table = agentConfigToMap(agent::toJson(*config));
    if (!table.ok()) {
      log::logf("Failed to convert agent config to map: {}", table.error().message());
      continue;
    }
    syncAgentToDatabase(req.context, id, *table);

    // These defaults stand when the side file is missing, can't be parsed or is no object; none of
    // that is treated as an error.
    std::string createdAt, version = "1.0";
    int64_t size = 0;
    // The side file's name is the full plug-in path with ".meta" added, so "a.so" is described by
    // "a.so.meta".
    if (auto meta = fs::readFile(*path + ".meta"); meta.ok()) {
      if (auto m = json::parse(*meta); m.ok() && m->is_object()) {
        createdAt = getStringFromMap(*m, "created_at", "");
        version = getStringFromMap(*m, "version", "1.0");
        size = getIntFromMap(*m, "file_size", 0);
      }
    }
    // A missing creation time is what sends us to the file itself. The size is then replaced as
    // well, even if the side file gave one, while its version is kept.
    if (createdAt.empty()) {
      struct stat st {};
      if (::stat(path->c_str(), &st) == 0) {
        // The last modification, in whole seconds, stands in for the creation time.
        createdAt = formatRFC3339(Time::fromUnix(st.st_mtim.tv_sec).local());
        size = static_cast<int64_t>(st.st_size);
      } else {
        // With no file to ask, the current time is used, so created_at changes from request to
        // request; the size stays what it was before.
        createdAt = formatRFC3339(Time::now());
      }
    }
    plugins.push_back(json::Json{{"agent_id", id},
                                 {"agent_name", config->Name},
                                 {"created_at", createdAt},
                                 {"filename", fs::baseName(*path)},
                                 {"id", id},
                                 {"path", *path},
                                 {"size", size},
                                 {"version", version}});
  }
  return respondWithJSON(200, json::Json{{"plugins", plugins}});
}

http::ServerResponse SimpleAPIServer::deleteAgentPluginHandler(http::ServerRequest& req) const {
  const std::string agentId = req.var("id");
  // The id is checked before the builder sees it, so a refused id deletes nothing and gets a 400,
  // while an error from the builder itself is logged and answered 500 with its message.
  if (auto err = agent::invalidIdentifier("agent id", agentId)) {
    return respondWithText(400, "Failed to delete agent plugin: " + err.message());
  }
  if (auto err = agentBuilder_->DeleteAgent(agentId)) {
    log::logf("Error deleting agent plugin: {}", err.message());
    return respondWithText(500, "Failed to delete agent plugin: " + err.message());
  }
  return respondWithJSON(200, json::Json{{"message", "Agent plugin deleted successfully"}});
}

}  // namespace orvane::api
