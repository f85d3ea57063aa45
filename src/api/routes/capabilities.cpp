// The capability catalogue: two fixed system capabilities and one for every installed MCP
// server whose installation registered a capability, built afresh at every request.
#include "api/mcp/mcp_installation_http.h"
#include "api/mcp/mcp_registry_http.h"
#include "api/routes/capabilities.h"
#include "api/utils.h"

namespace orvane::api {

namespace {

// Sets its members in the same alphabetical order as the MCP entries, so both kinds read alike in
// the list. The caller passes only what differs; provider, status and the system flag are the same
// for both built-in entries.
json::OrderedJson systemCapability(const char* category, const char* description, const char* estimated,
                                   const char* id, const char* name, const char* type) {
  json::OrderedJson c;
  c["category"] = category;
  c["description"] = description;
  c["estimated_time"] = estimated;
  c["id"] = id;
  c["name"] = name;
  c["provider"] = "System";
  c["status"] = "available";
  c["system"] = true;
  c["type"] = type;
  return c;
}

// The count is taken from the array itself, so the two cannot disagree; an empty array gives a
// count of 0.
json::OrderedJson capabilityList(const json::OrderedJson& capabilities) {
  json::OrderedJson out;
  out["capabilities"] = capabilities;
  out["count"] = capabilities.size();
  return out;
}

}  // namespace

json::OrderedJson CapabilityRoutes::getMCPDerivedCapabilities() const {
  // Made an array at once: with no matching server the reply then holds an empty list and not
  // null.
  json::OrderedJson out = json::OrderedJson::array();
  MCPServerFilter installed;
  installed.Status = "installed";
  for (const auto& s : mcpRegistryService_->GetServers(installed)) {
    if (!s.Configuration) continue;
    const auto& config = *s.Configuration;
    // A key that is not there reads as empty text, so a missing flag fails the test below, and a
    // missing id, name or type goes out as "".
    auto key = [&](const char* k) {
      auto it = config.find(k);
      return it == config.end() ? std::string() : it->second;
    };
    // The flag is text and must match exactly: "True" or "1" does not list the server.
    if (key("capability_created") != "true") continue;
    json::OrderedJson c;
    c["category"] = s.Category;
    // The time of this request, not of the installation, so it differs from one call to the next.
    c["created_at"] = formatRFC3339(Time::now());
    c["description"] = s.Description + " (via MCP Server)";
    c["downloads"] = s.Downloads;
    c["estimated_time"] = estimateProcessingTime(s.Type, s.Category);
    c["id"] = key("capability_id");
    c["mcp_server_id"] = s.ID;
    c["name"] = key("capability_name");
    c["provider"] = "MCP Server";
    c["rating"] = s.Rating;
    c["status"] = "available";
    c["system"] = false;
    c["tags"] = listOrNull(s.Tags);
    c["type"] = key("capability_type");
    out.push_back(c);
  }
  return out;
}

http::ServerResponse CapabilityRoutes::handleListCapabilities(http::ServerRequest&) const {
  json::OrderedJson all = json::OrderedJson::array();
  all.push_back(systemCapability("web", "Search the web for information", "2-5 seconds", "web-search", "Web Search",
                                 "web_interaction"));
  all.push_back(systemCapability("file", "Read, write, and manage files", "1-3 seconds", "file-operations",
                                 "File Operations", "file_system"));
  // The built-in entries come first: three MCP capabilities make a list of five, with a count of
  // 5.
  for (const auto& c : getMCPDerivedCapabilities()) all.push_back(c);
  return respondWithJSON(200, capabilityList(all));
}

http::ServerResponse CapabilityRoutes::handleListMCPCapabilities(http::ServerRequest&) const {
  // Leaves out the built-in entries, so the count here covers MCP capabilities alone.
  return respondWithJSON(200, capabilityList(getMCPDerivedCapabilities()));
}

}  // namespace orvane::api
