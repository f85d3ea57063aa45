// The agent record routes, the fixed target list and the sample agents.
//
// A record is the NFT-style `SimpleAgent` of the document store. Create and update read
// {"name", "type", "config"}, where "config" is the text of a JSON object of which
// "collection", "image_url", "status" (texts) and "capabilities" (the texts of a list) are
// used. Replies show a record as {"config": <compact JSON text>, "created_at", "id", "name",
// "owner_id", "type", "updated_at"}; failures are plain text.
#include <optional>
#include <vector>

#include "api/routes/agent_handlers.h"
#include "api/utils.h"
#include "database/simple_domain_db.h"
#include "platform/core/log.h"
#include "platform/core/time.h"
#include "platform/text/json_writer.h"

namespace orvane::api {

namespace {

using database::SimpleAgent;

// The "config" text of a request as an object; `null` reads as an empty one.
std::optional<json::Json> parseConfig(const std::string& text) {
  // Text that does not parse, and values such as `[1]` or `"x"`, give nullopt, which both callers
  // answer with 400 "Invalid config JSON".
  auto value = json::parse(text);
  if (!value.ok()) return std::nullopt;
  if (value->is_null()) return json::Json::object();
  if (!value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The text members of a config's "capabilities" list, in order; nothing when it holds none
// (the reply then shows null).
std::optional<std::vector<std::string>> requestedCapabilities(const json::Json& config) {
  // Members that are not texts are skipped without an error: `["a", 3, "b"]` gives a and b. A
  // missing list, `[]` and `[3]` all end as nullopt, so a caller that must tell them apart asks
  // `hasCapabilityList` first.
  auto it = config.find("capabilities");
  if (it == config.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> caps;
  for (const auto& c : *it) {
    if (c.is_string()) caps.push_back(c.get<std::string>());
  }
  if (caps.empty()) return std::nullopt;
  return caps;
}

// True for an empty list too. The update handler needs this to tell "clear the capabilities"
// (`[]`) from "leave them alone" (no such member), which `requestedCapabilities` reports alike.
bool hasCapabilityList(const json::Json& config) {
  auto it = config.find("capabilities");
  return it != config.end() && it->is_array();
}

// The reply form of a record, the one writer of it. `capabilities` is the list shown in the
// config text (nullptr: null); an empty `updatedAt` shows the creation time.
void writeAgentReply(json::Writer& w, const SimpleAgent& a, std::string_view type,
                     const std::vector<std::string>* capabilities, std::string_view updatedAt) {
  // Held in a local because the "updated_at" member below may view the same text.
  const std::string created = formatRFC3339(a.CreatedAt);
  // The config is a JSON text inside the reply, not a nested object, so a client has to parse it a
  // second time. The inner writer `c` builds that text; `w` must not be used until the lambda is
  // done.
  w.beginObject().key("config").jsonText([&](json::Writer& c) {
    c.beginObject().key("capabilities");
    if (capabilities) {
      c.beginArray();
      for (const auto& cap : *capabilities) c.string(cap);
      c.endArray();
    } else {
      c.null();
    }
    c.member("collection", a.Collection).member("image_url", a.ImageURL).member("status", a.Status);
    // A record holds no target types, so this list is empty in every reply.
    c.key("target_types").beginArray().endArray().endObject();
  });
  w.member("created_at", created).member("id", a.ID).member("name", a.Name).member("owner_id", a.OwnerID);
  // Both branches are string views: into `created`, or into the caller's text, which must live
  // until this call returns.
  w.member("type", type).member("updated_at", updatedAt.empty() ? std::string_view(created) : updatedAt);
  w.endObject();
}

// {"agent": <the record's reply form>}.
http::ServerResponse agentReply(int status, const SimpleAgent& a, std::string_view type,
                                const std::vector<std::string>* capabilities, std::string_view updatedAt = {}) {
  std::string body;
  json::Writer w(body);
  w.beginObject().key("agent");
  writeAgentReply(w, a, type, capabilities, updatedAt);
  w.endObject();
  body += '\n';
  return respondWithJSONText(status, std::move(body));
}

// The listing's form of a record, kept beside it in the store: the stored record's reply.
const database::SimpleAgentRepository::Form kListedForm{[](std::string& out, const SimpleAgent& a) {
  // The create and update handlers never put the request's type into the record, so a stored
  // record is shown with the fixed type "standard". The capabilities pointer is never null here: a
  // record without capabilities lists `[]`, although the reply to its creation showed null.
  json::Writer w(out);
  writeAgentReply(w, a, "standard", &a.Capabilities, {});
}};

// The success body shared by the stop and delete handlers, including the partial deletion.
json::Json acknowledgement(const std::string& message, const std::string& id) {
  return json::Json{{"success", true}, {"message", message}, {"agent_id", id}};
}

struct Target {
  const char* id;
  const char* name;
  const char* type;
  std::vector<std::string> capabilities;
  const char* description;
};

// Built on the first call and shared by all later ones; the initialisation of a local static is
// thread-safe, and callers get it read-only.
const std::vector<Target>& fixedTargets() {
  static const std::vector<Target> list = {
      {"browser-chrome", "Chrome Browser", "browser", {"web_scraping", "dom_analysis", "screenshot_capture"},
       "Web browser for accessing and interacting with web content"},
      {"filesystem-local", "Local File System", "filesystem", {"file_analysis", "document_processing", "data_mining"},
       "Access to local files and directories"},
      {"terminal-system", "System Terminal", "system",
       {"command_execution", "process_monitoring", "system_information"}, "System-level access and operations"},
      {"network-monitor", "Network Monitor", "network", {"network_analysis", "traffic_monitoring", "security_scanning"},
       "Network monitoring and analysis"},
  };
  return list;
}

struct SampleAgent {
  const char* name;
  const char* collection;
  std::vector<std::string> capabilities;
  const char* tokenID;
  const char* contract;
  int64_t owner;
  const char* image;
};

}  // namespace

// Checks the body, then the config text, and only then writes to the store, so a 400 answer leaves
// no record behind.
http::ServerResponse AgentRoutes::createAgentHandler(http::ServerRequest& req) const {
  std::string name, type, configText;
  if (readBody(req, {{"name", &name}, {"type", &type}, {"config", &configText}})) {
    return respondWithText(400, "Invalid JSON");
  }
  auto config = parseConfig(configText);
  if (!config) return respondWithText(400, "Invalid config JSON");

  int64_t owner = 1;
  if (auto id = userIDFrom(req.context)) {
    owner = *id;
  } else {
    log::logLine("Warning: No user ID found in context, using default owner ID");
  }

  // Kept as an optional beside the record's own list: the record stores an empty list either way,
  // while the reply shows null when the request named no usable capability.
  const auto caps = requestedCapabilities(*config);
  SimpleAgent agent;
  agent.Name = name;
  agent.Collection = getStringFromMap(*config, "collection", "default");
  agent.ImageURL = getStringFromMap(*config, "image_url", "");
  agent.Status = getStringFromMap(*config, "status", "active");
  agent.Capabilities = caps.value_or(std::vector<std::string>{});
  agent.TokenID = "0";
  agent.ContractAddr = "0x000...";
  agent.OwnerID = owner;
  // Nothing above sets the agent's ID or creation time, so the reply below must be written from
  // `agent` after this call, not from a copy made earlier.
  if (auto err = agentRepo_->CreateAgent(req.context, agent)) {
    log::logf("Error creating agent: {}", err.message());
    return respondWithText(500, "Failed to create agent");
  }
  // The type is echoed from the request here; a later read of the same record shows "standard".
  return agentReply(201, agent, type, caps ? &agent.Capabilities : nullptr);
}

http::ServerResponse AgentRoutes::getAgentsHandler(http::ServerRequest& req) const {
  const std::string ownerText = req.query("owner_id");
  if (ownerText.empty()) return respondWithText(400, "owner_id parameter is required");
  auto owner = parseInt64(ownerText);
  if (!owner) return respondWithText(400, "Invalid owner_id");
  // The records' forms, joined by commas, as the list's members: a text shared with the store,
  // sent as it is between the list's opening and its end.
  auto listed = agentRepo_->ListAgentsByOwner(req.context, *owner, kListedForm);
  if (!listed.ok()) {
    log::logf("Error getting agents: {}", listed.error().message());
    return respondWithText(500, "Failed to get agents");
  }
  // The body is sent in pieces: this opening, the shared members text, then the end. With no
  // members text the client receives `{"agents":[]}` and a newline.
  auto res = respondWithJSONText(200, "{\"agents\":[");
  // The reference is taken before the pointer is moved on the next line. The move hands over
  // ownership and leaves the text where it is, so the view stays valid for as long as the response
  // part holds the pointer. The closing piece is a literal and needs no owner.
  const std::string& members = *listed->text;
  res.bodyParts = {{std::move(listed->text), members}, {nullptr, "]}\n"}};
  return res;
}

http::ServerResponse AgentRoutes::getAgentHandler(http::ServerRequest& req) const {
  auto agent = agentRepo_->GetAgentByID(req.context, req.var("id"));
  if (!agent.ok()) {
    log::logf("Error getting agent: {}", agent.error().message());
    return respondWithText(404, "Agent not found");
  }
  // Passing the stored list's address, even when the list is empty, makes the reply show `[]` and
  // not null.
  return agentReply(200, *agent, "standard", &agent->Capabilities);
}

http::ServerResponse AgentRoutes::updateAgentHandler(http::ServerRequest& req) const {
  std::string name, type, configText;
  if (readBody(req, {{"name", &name}, {"type", &type}, {"config", &configText}})) {
    return respondWithText(400, "Invalid JSON");
  }
  // The lookup comes before the config check, so a bad config sent for an unknown id is answered
  // with 404, not 400.
  auto stored = agentRepo_->GetAgentByID(req.context, req.var("id"));
  if (!stored.ok()) {
    log::logf("Error getting agent for update: {}", stored.error().message());
    return respondWithText(404, "Agent not found");
  }
  auto config = parseConfig(configText);
  if (!config) return respondWithText(400, "Invalid config JSON");

  // Starting from a copy keeps what a request cannot change here: the ID, creation time, owner,
  // token ID and contract address. For the collection, image and status the stored value is also
  // the fallback when the config does not give one.
  SimpleAgent agent = *stored;
  agent.Name = name;
  agent.Collection = getStringFromMap(*config, "collection", agent.Collection);
  agent.ImageURL = getStringFromMap(*config, "image_url", agent.ImageURL);
  agent.Status = getStringFromMap(*config, "status", agent.Status);
  // Three cases: without a list the stored capabilities stay and are shown; `["a"]` replaces them;
  // `[]` or `[3]` clears them, and the reply then shows null, as it does on creation.
  bool capabilitiesShownNull = false;
  if (hasCapabilityList(*config)) {
    const auto caps = requestedCapabilities(*config);
    agent.Capabilities = caps.value_or(std::vector<std::string>{});
    capabilitiesShownNull = !caps;
  }
  // One replace of the whole record: a failed write leaves the stored one as it was.
  if (auto err = agentRepo_->UpdateAgent(req.context, agent)) {
    log::logf("Error updating agent: {}", err.message());
    return respondWithText(500, "Failed to update agent");
  }
  // The update time shown is the moment of this reply, not a value read from the record; later
  // reads show the creation time again. The temporary text lives until the call has returned,
  // which is long enough for the view taken of it.
  return agentReply(200, agent, type, capabilitiesShownNull ? nullptr : &agent.Capabilities,
                    formatRFC3339(Time::now()));
}

// The record is marked idle before the session is ended. If that write fails the session is left
// running; if ending the session fails, that is only logged and the answer is still 200.
http::ServerResponse AgentRoutes::stopAgentHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  auto agent = agentRepo_->GetAgentByID(req.context, id);
  if (!agent.ok()) return respondWithText(404, "Agent not found: " + agent.error().message());
  agent->Status = "idle";
  if (auto err = agentRepo_->UpdateAgent(req.context, *agent)) {
    return respondWithText(500, "Failed to update agent: " + err.message());
  }
  if (agentLinks_.deactivateSession) {
    // Runs to its end even when the client goes away.
    const std::string session = "agent_" + id;
    if (auto err = agentLinks_.deactivateSession(Context::background(), session)) {
      log::logf("Failed to deactivate agent session {}: {}", session, err.message());
    }
  }
  return respondWithJSON(200, acknowledgement("Agent stopped successfully", id));
}

// An agent may be known to the database, the registry or both, and either one is enough to go on.
// Sessions are ended first, then the registry entry goes, then the record.
http::ServerResponse AgentRoutes::deleteAgentHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  auto record = agentRepo_->GetAgentByID(req.context, id);
  const bool inDatabase = record.ok();
  if (!inDatabase) log::logf("Agent {} not found in database: {}", id, record.error().message());
  bool inRegistry = false;
  if (agentLinks_.findInRegistry) {
    // An `Error` tests true when it holds a failure, so "no error" means the registry has the id.
    Error err = agentLinks_.findInRegistry(id);
    inRegistry = !err;
    if (err) log::logf("Agent {} not found in registry: {}", id, err.message());
  }
  if (!inDatabase && !inRegistry) return respondWithText(404, "Agent not found in any system: " + id);

  if (agentLinks_.deactivateSession) {
    // Sessions may be bound under any of three names: for id `7` these are `agent_7`, `7` and
    // `session_7`. Each is tried even when an earlier one fails, and no failure here stops the
    // deletion.
    for (const std::string& session : {"agent_" + id, id, "session_" + id}) {
      if (auto err = agentLinks_.deactivateSession(Context::background(), session)) {
        log::logf("Failed to deactivate agent session {} before deletion: {}", session, err.message());
      } else {
        log::logf("Successfully deactivated agent session: {}", session);
      }
    }
  }

  // Remembered for the database step below, which needs it to choose between a partial success and
  // a plain failure.
  bool removedFromRegistry = false;
  if (inRegistry && agentLinks_.deleteFromRegistry) {
    if (auto err = agentLinks_.deleteFromRegistry(id)) {
      log::logf("Warning: Failed to delete agent from builder: {}", err.message());
    } else {
      removedFromRegistry = true;
      log::logf("Successfully deleted agent from builder: {}", id);
    }
  }

  if (inDatabase) {
    // When the record cannot be deleted, the answer depends on the registry step: 200 with the
    // "partially deleted" message if the entry there is already gone, otherwise 500 with the
    // cause.
    if (auto err = agentRepo_->DeleteAgent(req.context, id)) {
      log::logf("Warning: Failed to delete agent from database: {}", err.message());
      if (removedFromRegistry) {
        return respondWithJSON(200,
                               acknowledgement("Agent partially deleted (removed from registry but not database)", id));
      }
      return respondWithText(500, "Failed to delete agent: " + err.message());
    }
  }
  return respondWithJSON(200, acknowledgement("Agent deleted successfully", id));
}

// No target is contacted: the status "connected" is a constant, and the answer is the same for
// every request.
http::ServerResponse AgentRoutes::getTargetsHandler(http::ServerRequest&) const {
  json::Json list = json::Json::array();
  for (const auto& t : fixedTargets()) {
    list.push_back({{"id", t.id},
                    {"name", t.name},
                    {"type", t.type},
                    {"status", "connected"},
                    {"capabilities", t.capabilities},
                    {"description", t.description}});
  }
  return respondWithJSON(200, json::Json{{"targets", std::move(list)}});
}

Error AgentRoutes::CreateSampleData() const {
  static const std::vector<SampleAgent> samples = {
      {"Alpha Agent", "Genesis", {"web_scraping", "data_analysis"}, "1", "0x123...", 1,
       "https://example.com/agents/alpha-agent.png"},
      {"Beta Agent", "Genesis", {"api_integration", "automation"}, "2", "0x123...", 1,
       "https://example.com/agents/beta-agent.png"},
      {"Gamma Agent", "Advanced", {"machine_learning", "prediction"}, "3", "0x456...", 2,
       "https://example.com/agents/gamma-agent.png"},
  };
  for (const auto& s : samples) {
    SimpleAgent agent;
    agent.Name = s.name;
    agent.Collection = s.collection;
    agent.ImageURL = s.image;
    agent.Status = "active";
    agent.Capabilities = s.capabilities;
    agent.TokenID = s.tokenID;
    agent.ContractAddr = s.contract;
    agent.OwnerID = s.owner;
    // There is no request to take a context from, so the background one is used. Samples stored
    // before a failure stay: if the second fails, the first remains, and calling again adds it
    // once more.
    if (auto err = agentRepo_->CreateAgent(Context::background(), agent)) {
      return Error::wrap(std::string("failed to create sample agent ") + s.name, err);
    }
    log::logf("Created sample agent: {}", s.name);
  }
  return Error();
}

Result<json::Json> agentConfigToMap(const json::OrderedJson& encodedConfig) {
  // Going through text turns the ordered form into the plain `Json` type that the callers of this
  // function get.
  auto decoded = json::parse(json::write(encodedConfig));
  if (!decoded.ok()) return decoded.error();
  // A `null`, a list or a single value parses well but is refused here with a type error.
  if (!decoded->is_object()) return json::valueTypeError(*decoded, "map[string]interface {}");
  // An integer such as 3 comes out as the double 3.0, so code reading the map has one number type
  // to handle.
  return json::numbersAsDoubles(*decoded);
}

}  // namespace orvane::api
