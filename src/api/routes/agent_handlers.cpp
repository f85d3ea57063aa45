// The agent record routes, the fixed target list and the sample agents.
//
// A record is the NFT-style `SimpleAgent` of the document store. Create and update read
// {"name", "type", "config"}, where "config" is the text of a JSON object of which
// "collection", "image_url", "status" (texts) and "capabilities" (the texts of a list) are
// used. Replies show a record as {"config": <compact JSON text>, "created_at", "id", "name",
// "owner_id", "type", "updated_at"}; failures are plain text.
#include <vector>

#include "api/routes/agent_handlers.h"
#include "api/utils.h"
#include "database/simple_domain_db.h"
#include "platform/core/log.h"
#include "platform/core/time.h"

namespace orvane::api {

namespace {

using database::SimpleAgent;

// The "config" text of a request as an object; `null` reads as an empty one.
std::optional<json::Json> parseConfig(const std::string& text) {
  auto value = json::parse(text);
  if (!value.ok()) return std::nullopt;
  if (value->is_null()) return json::Json::object();
  if (!value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The text members of a config's "capabilities" list, in order; none: null.
json::Json requestedCapabilities(const json::Json& config) {
  json::Json caps;  // null
  auto it = config.find("capabilities");
  if (it == config.end() || !it->is_array()) return caps;
  for (const auto& c : *it) {
    if (c.is_string()) caps.push_back(c);
  }
  return caps;
}

bool hasCapabilityList(const json::Json& config) {
  auto it = config.find("capabilities");
  return it != config.end() && it->is_array();
}

std::vector<std::string> toStrings(const json::Json& caps) {
  std::vector<std::string> out;
  if (caps.is_array()) {
    for (const auto& c : caps) out.push_back(c.get<std::string>());
  }
  return out;
}

// The reply form of a record. `capabilities` is the list shown in the config text: the
// request's (null when it held no text) or the stored one ([] when empty).
json::Json agentReply(const SimpleAgent& a, const std::string& type, const json::Json& capabilities,
                      const std::string& updatedAt) {
  const json::Json config = {{"capabilities", capabilities},
                             {"collection", a.Collection},
                             {"image_url", a.ImageURL},
                             {"status", a.Status},
                             {"target_types", json::Json::array()}};
  const std::string created = formatRFC3339(a.CreatedAt);
  return json::Json{{"config", json::write(config)},
                    {"created_at", created},
                    {"id", a.ID},
                    {"name", a.Name},
                    {"owner_id", a.OwnerID},
                    {"type", type},
                    {"updated_at", updatedAt.empty() ? created : updatedAt}};
}

json::Json storedReply(const SimpleAgent& a) { return agentReply(a, "standard", a.Capabilities, ""); }

// `storedReply(a)` in its wire form, written straight from the record (the listing's hot
// path): the same members in the same order, the same escapes, each text escaped once (the
// config text straight in the form it takes inside its string).
void appendStoredReply(std::string& out, const SimpleAgent& a) {
  out += "{\"config\":\"{\\\"capabilities\\\":[";
  for (size_t i = 0; i < a.Capabilities.size(); ++i) {
    if (i) out += ',';
    json::appendStringInString(out, a.Capabilities[i]);
  }
  out += "],\\\"collection\\\":";
  json::appendStringInString(out, a.Collection);
  out += ",\\\"image_url\\\":";
  json::appendStringInString(out, a.ImageURL);
  out += ",\\\"status\\\":";
  json::appendStringInString(out, a.Status);
  out += ",\\\"target_types\\\":[]}\",\"created_at\":";
  const size_t created = out.size();
  json::appendString(out, formatRFC3339(a.CreatedAt));
  const size_t createdEnd = out.size();
  out += ",\"id\":";
  json::appendString(out, a.ID);
  out += ",\"name\":";
  json::appendString(out, a.Name);
  out += ",\"owner_id\":";
  out += std::to_string(a.OwnerID);
  out += ",\"type\":\"standard\",\"updated_at\":";
  out.append(out, created, createdEnd - created);
  out += '}';
}

// The listing's form of a record, kept beside it in the store.
const database::SimpleAgentRepository::Form kListedForm{appendStoredReply};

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

  const json::Json caps = requestedCapabilities(*config);
  SimpleAgent agent;
  agent.Name = name;
  agent.Collection = getStringFromMap(*config, "collection", "default");
  agent.ImageURL = getStringFromMap(*config, "image_url", "");
  agent.Status = getStringFromMap(*config, "status", "active");
  agent.Capabilities = toStrings(caps);
  agent.TokenID = "0";
  agent.ContractAddr = "0x000...";
  agent.OwnerID = owner;
  if (auto err = agentRepo_->CreateAgent(req.context, agent)) {
    log::logf("Error creating agent: {}", err.message());
    return respondWithText(500, "Failed to create agent");
  }
  return respondWithJSON(201, json::Json{{"agent", agentReply(agent, type, caps, "")}});
}

http::ServerResponse AgentRoutes::getAgentsHandler(http::ServerRequest& req) const {
  const std::string ownerText = req.query("owner_id");
  if (ownerText.empty()) return respondWithText(400, "owner_id parameter is required");
  auto owner = parseInt64(ownerText);
  if (!owner) return respondWithText(400, "Invalid owner_id");
  std::string body = "{\"agents\":[";
  auto listed = agentRepo_->AppendAgentsByOwner(req.context, *owner, kListedForm, body);
  if (!listed.ok()) {
    log::logf("Error getting agents: {}", listed.error().message());
    return respondWithText(500, "Failed to get agents");
  }
  body += "]}\n";
  return respondWithJSONText(200, std::move(body));
}

http::ServerResponse AgentRoutes::getAgentHandler(http::ServerRequest& req) const {
  auto agent = agentRepo_->GetAgentByID(req.context, req.var("id"));
  if (!agent.ok()) {
    log::logf("Error getting agent: {}", agent.error().message());
    return respondWithText(404, "Agent not found");
  }
  return respondWithJSON(200, json::Json{{"agent", storedReply(*agent)}});
}

http::ServerResponse AgentRoutes::updateAgentHandler(http::ServerRequest& req) const {
  std::string name, type, configText;
  if (readBody(req, {{"name", &name}, {"type", &type}, {"config", &configText}})) {
    return respondWithText(400, "Invalid JSON");
  }
  auto stored = agentRepo_->GetAgentByID(req.context, req.var("id"));
  if (!stored.ok()) {
    log::logf("Error getting agent for update: {}", stored.error().message());
    return respondWithText(404, "Agent not found");
  }
  auto config = parseConfig(configText);
  if (!config) return respondWithText(400, "Invalid config JSON");

  SimpleAgent agent = *stored;
  agent.Name = name;
  agent.Collection = getStringFromMap(*config, "collection", agent.Collection);
  agent.ImageURL = getStringFromMap(*config, "image_url", agent.ImageURL);
  agent.Status = getStringFromMap(*config, "status", agent.Status);
  json::Json caps = agent.Capabilities;
  if (hasCapabilityList(*config)) {
    caps = requestedCapabilities(*config);
    agent.Capabilities = toStrings(caps);
  }
  // One replace of the whole record: a failed write leaves the stored one as it was.
  if (auto err = agentRepo_->UpdateAgent(req.context, agent)) {
    log::logf("Error updating agent: {}", err.message());
    return respondWithText(500, "Failed to update agent");
  }
  return respondWithJSON(200, json::Json{{"agent", agentReply(agent, type, caps, formatRFC3339(Time::now()))}});
}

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

http::ServerResponse AgentRoutes::deleteAgentHandler(http::ServerRequest& req) const {
  const std::string id = req.var("id");
  auto record = agentRepo_->GetAgentByID(req.context, id);
  const bool inDatabase = record.ok();
  if (!inDatabase) log::logf("Agent {} not found in database: {}", id, record.error().message());
  bool inRegistry = false;
  if (agentLinks_.findInRegistry) {
    Error err = agentLinks_.findInRegistry(id);
    inRegistry = !err;
    if (err) log::logf("Agent {} not found in registry: {}", id, err.message());
  }
  if (!inDatabase && !inRegistry) return respondWithText(404, "Agent not found in any system: " + id);

  if (agentLinks_.deactivateSession) {
    for (const std::string& session : {"agent_" + id, id, "session_" + id}) {
      if (auto err = agentLinks_.deactivateSession(Context::background(), session)) {
        log::logf("Failed to deactivate agent session {} before deletion: {}", session, err.message());
      } else {
        log::logf("Successfully deactivated agent session: {}", session);
      }
    }
  }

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
    if (auto err = agentRepo_->CreateAgent(Context::background(), agent)) {
      return Error::wrap(std::string("failed to create sample agent ") + s.name, err);
    }
    log::logf("Created sample agent: {}", s.name);
  }
  return Error();
}

Result<json::Json> agentConfigToMap(const json::OrderedJson& encodedConfig) {
  auto decoded = json::parse(json::write(encodedConfig));
  if (!decoded.ok()) return decoded.error();
  if (!decoded->is_object()) return json::valueTypeError(*decoded, "map[string]interface {}");
  return json::numbersAsDoubles(*decoded);
}

}  // namespace orvane::api
