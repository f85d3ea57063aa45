// The settings-independent parts of an agent plug-in made by the agent builder: the
// rendered sources hold the agent's settings as plain values (plugin_settings.h) and the
// agent object of the SDK's library hands them to these functions, which build the JSON
// records, count the agent's events and call its tools. Keeping the JSON work here,
// compiled once into the SDK's library, keeps JSON out of a plug-in's own translation unit
// and its build short.
//
// Part of the agent SDK.
#ifndef ORVANE_ZELVIX_PLUGIN_PARTS_H
#define ORVANE_ZELVIX_PLUGIN_PARTS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "zelvix/plugin_settings.h"
#include "zelvix/types.h"

namespace orvane::zelvix::plugin_parts {

inline std::string toString(Text text) { return std::string(text.data(), text.size()); }
std::vector<std::string> toStrings(List<Text> texts);

// The profile as one JSON object, "sub_agents" included.
Json profileJson(const AgentProfile& profile, List<Text> subAgents);

// What the base keeps as resources: a list of records with a name and a content, the
// profile ("agent_profile") first, then the files in their order.
Json resourceList(const Json& profile, List<AgentFile> files);

Json teeJson(const TeeSettings& tee);

// Posts a custom tool's arguments as JSON to its http or https endpoint with curl, within
// the time limit (300 s when the limit is not positive); the answer is its JSON value, or
// the text when it is no JSON.
Result<Json> callToolEndpoint(const std::string& name, const std::string& endpoint, const AnyMap& args,
                              int64_t timeoutSec, bool networkAccess);

// The settings as inference parameters, with the model's provider and whether the variable
// of its API key is set (never the key): "model", "provider", "api_key_variable",
// "api_key_present", "use_search", "use_code_execution", "use_vertex_search",
// "vertex_datastore_id", "max_iterations", "adaptive_router_url".
AnyMap modelParameters(const ModelSettings& settings);

// The request with the agent's model parameters added; parameters of the request win.
InferenceRequest withModelParameters(const InferenceRequest& request, const AnyMap& parameters);

// The configuration an agent starts with: the agent's own prompts (its instruction as the
// "system" prompt when there is one) and resources first, then those of the caller's
// configuration; "tee" from the agent's settings unless the caller gives one.
AnyMap startConfiguration(const AnyMap& config, const std::string& instruction, Json resources, const Json& tee);

// Sets each key of the map to its text.
void setTexts(AnyMap& map, std::initializer_list<std::pair<const char*, Text>> texts);

// The agent's part of its TEE information: "agent", "monitoring" and "sub_agents".
void addAgentInfo(AnyMap& info, const Json& profile, const Json& monitoring, List<Text> subAgents);

// The "deterministic_embedding" tool: the embedding of the "text" argument.
Result<Json> embeddingTool(const AnyMap& args, void (*embed)(Text, Embedding&));

// The counts of `recordEvent` (plugin_settings.h) by kind ({"calls": n, "failures": m}) and
// "agent_id".
Json eventCounts(const std::string& agentId);

}  // namespace orvane::zelvix::plugin_parts

#endif  // ORVANE_ZELVIX_PLUGIN_PARTS_H
