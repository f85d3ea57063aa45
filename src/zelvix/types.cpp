/*
 * Turns the runtime's records into JSON and back. Going out, `toJson` fills an ordered object
 * member by member, so the order of the assignments is the order in the text. Coming in,
 * `fromJson` goes through `readRecord`, which settles null and non-objects, then reads the members
 * in turn and returns the first error. Members read before that error keep their new values, so a
 * record whose reading failed may be half filled. The list and map helpers here read into a local
 * instead, and move it over only when it is whole.
 */
#include "zelvix/types.h"

namespace orvane::zelvix {

namespace {

// ---- writing ----

OrderedJson any(const Json& v) { return OrderedJson(v); }

// The std::map is walked in ascending key order and the ordered object keeps that order, so equal
// maps give equal text.
OrderedJson anyMap(const AnyMap& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = any(v);
  return o;
}

OrderedJson strings(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// `toJson` is picked by the element type, so a new record type works here once it has its own
// overload.
template <class T>
OrderedJson list(const std::vector<T>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}

// An absent list writes null.
template <class T, class F>
OrderedJson optional(const std::optional<T>& v, F&& write) {
  // Only a missing list becomes null; one that is present but empty still goes to `write` and
  // comes out as `[]`.
  return v ? write(*v) : OrderedJson(nullptr);
}

// ---- reading ----

const Json* member(const Json& obj, const char* key) {
  // Folds a missing key and an explicit null into one answer, nullptr, so that callers treat both
  // as "not given".
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error readStrings(const Json& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  // Not given: `out` stays as it was, whether that was absent or a list from earlier. Without this
  // test, null would end up as a present, empty list.
  if (!member(obj, key)) return {};
  std::vector<std::string> items;
  if (auto err = json::readField(obj, key, items)) return err;
  out = std::move(items);
  return {};
}

Error readAnyMap(const Json& obj, const char* key, std::optional<AnyMap>& out) {
  // The same rule as in `readStrings`: null or missing leaves `out` alone, while `{}` makes it a
  // present, empty map.
  if (!member(obj, key)) return {};
  AnyMap m;
  if (auto err = json::readField(obj, key, m)) return err;
  out = std::move(m);
  return {};
}

// A list of records: null elements read as empty records.
template <class T>
Error readList(const Json& obj, const char* key, const char* type, std::vector<T>& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // The error names the list type, so a string under "history" is reported against
  // `[]zelvix.ConversationMessage`.
  if (!v->is_array()) return json::fieldTypeError(*v, key, std::string("[]") + type);
  std::vector<T> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    // Each element starts from defaults, and `fromJson` leaves a record untouched on null. So
    // `[null, {"role":"user"}]` gives two messages, the first with empty texts and timestamp 0.
    T item{};
    // Checked here although `readRecord` would refuse the element too, because only this place
    // knows the key to put in the error.
    if (!e.is_null() && !e.is_object()) return json::fieldTypeError(e, key, type);
    if (auto err = fromJson(e, item)) return err;
    items.push_back(std::move(item));
  }
  // Replaces the former list, never appends to it; a bad element anywhere in the array returns
  // earlier and leaves `out` unchanged.
  out = std::move(items);
  return {};
}

// The overload for lists that may be absent. It hands a plain vector to the reader above, then
// sets `out` even when that vector is empty, which is how `[]` stays apart from null.
template <class T>
Error readList(const Json& obj, const char* key, const char* type, std::optional<std::vector<T>>& out) {
  if (!member(obj, key)) return {};
  std::vector<T> items;
  if (auto err = readList(obj, key, type, items)) return err;
  out = std::move(items);
  return {};
}

}  // namespace

// ---- ConversationMessage ----

OrderedJson toJson(const ConversationMessage& v) {
  OrderedJson o = OrderedJson::object();
  o["role"] = v.Role;
  o["content"] = v.Content;
  o["timestamp"] = v.Timestamp;
  return o;
}

Error fromJson(const Json& j, ConversationMessage& out) {
  // The type name is passed for error messages only; it plays no part in choosing how the value is
  // read.
  return readRecord(j, "zelvix.ConversationMessage", [&]() -> Error {
    if (auto err = json::readField(j, "role", out.Role)) return err;
    if (auto err = json::readField(j, "content", out.Content)) return err;
    return json::readField(j, "timestamp", out.Timestamp);
  });
}

// ---- InferenceRequest ----

OrderedJson toJson(const InferenceRequest& v) {
  OrderedJson o = OrderedJson::object();
  o["input"] = v.Input;
  // An absent and an empty history are both left out, so an empty one reads back as absent after a
  // round trip.
  if (v.History && !v.History->empty()) o["history"] = list(*v.History);
  o["sessionId"] = v.SessionID;
  if (!v.Parameters.empty()) o["parameters"] = anyMap(v.Parameters);
  return o;
}

Error fromJson(const Json& j, InferenceRequest& out) {
  return readRecord(j, "zelvix.InferenceRequest", [&]() -> Error {
    if (auto err = json::readField(j, "input", out.Input)) return err;
    // `History` is optional, so this picks the overload that keeps `[]` apart from a missing list.
    if (auto err = readList(j, "history", "zelvix.ConversationMessage", out.History)) return err;
    if (auto err = json::readField(j, "sessionId", out.SessionID)) return err;
    return json::readField(j, "parameters", out.Parameters);
  });
}

// ---- ToolCall ----

OrderedJson toJson(const ToolCall& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  // Always written: a call without arguments gives `{}` when the map is present and null when it
  // is absent.
  o["input"] = optional(v.Input, anyMap);
  o["output"] = any(v.Output);
  o["timestamp"] = v.Timestamp;
  return o;
}

Error fromJson(const Json& j, ToolCall& out) {
  return readRecord(j, "zelvix.ToolCall", [&]() -> Error {
    if (auto err = json::readField(j, "name", out.Name)) return err;
    if (auto err = readAnyMap(j, "input", out.Input)) return err;
    if (auto err = json::readField(j, "output", out.Output)) return err;
    return json::readField(j, "timestamp", out.Timestamp);
  });
}

// ---- InferenceResponse ----

OrderedJson toJson(const InferenceResponse& v) {
  OrderedJson o = OrderedJson::object();
  o["output"] = v.Output;
  if (!v.ToolCalls.empty()) o["toolCalls"] = list(v.ToolCalls);
  if (!v.Reasoning.empty()) o["reasoning"] = v.Reasoning;
  if (!v.Metadata.empty()) o["metadata"] = anyMap(v.Metadata);
  return o;
}

Error fromJson(const Json& j, InferenceResponse& out) {
  return readRecord(j, "zelvix.InferenceResponse", [&]() -> Error {
    if (auto err = json::readField(j, "output", out.Output)) return err;
    // `ToolCalls` is a plain vector, so here null keeps the current list while `[]` clears it.
    if (auto err = readList(j, "toolCalls", "zelvix.ToolCall", out.ToolCalls)) return err;
    if (auto err = json::readField(j, "reasoning", out.Reasoning)) return err;
    return json::readField(j, "metadata", out.Metadata);
  });
}

// ---- AgentCapabilities ----

OrderedJson toJson(const AgentCapabilities& v) {
  OrderedJson o = OrderedJson::object();
  o["supportsStreaming"] = v.SupportsStreaming;
  o["supportsToolCalls"] = v.SupportsToolCalls;
  o["supportsReasoning"] = v.SupportsReasoning;
  o["maxContextLength"] = v.MaxContextLength;
  // Written even when absent, as null, unlike the optional "history" of a request.
  o["supportedParameters"] = optional(v.SupportedParameters, strings);
  return o;
}

// The lambda is needed because `toJson` is overloaded and its bare name could not be passed as the
// writer.
OrderedJson toJson(const std::optional<AgentCapabilities>& v) {
  return optional(v, [](const AgentCapabilities& c) { return toJson(c); });
}

Error fromJson(const Json& j, AgentCapabilities& out) {
  return readRecord(j, "zelvix.AgentCapabilities", [&]() -> Error {
    if (auto err = json::readField(j, "supportsStreaming", out.SupportsStreaming)) return err;
    if (auto err = json::readField(j, "supportsToolCalls", out.SupportsToolCalls)) return err;
    if (auto err = json::readField(j, "supportsReasoning", out.SupportsReasoning)) return err;
    if (auto err = json::readField(j, "maxContextLength", out.MaxContextLength)) return err;
    return readStrings(j, "supportedParameters", out.SupportedParameters);
  });
}

// ---- ParameterSchema / ToolSchema / ResourceSchema / PromptSchema / AgentSchema ----

OrderedJson toJson(const ParameterSchema& v) {
  OrderedJson o = OrderedJson::object();
  o["type"] = v.Type;
  o["description"] = v.Description;
  o["required"] = v.Required;
  // Only null is left out: a default of false, 0 or an empty string is a real default and is
  // written.
  if (!v.DefaultValue.is_null()) o["defaultValue"] = any(v.DefaultValue);
  return o;
}

Error fromJson(const Json& j, ParameterSchema& out) {
  return readRecord(j, "zelvix.ParameterSchema", [&]() -> Error {
    if (auto err = json::readField(j, "type", out.Type)) return err;
    if (auto err = json::readField(j, "description", out.Description)) return err;
    if (auto err = json::readField(j, "required", out.Required)) return err;
    return json::readField(j, "defaultValue", out.DefaultValue);
  });
}

OrderedJson toJson(const ToolSchema& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["description"] = v.Description;
  // Three outcomes: null for an absent map, `{}` for an empty one, else an object whose keys
  // ascend as in the std::map.
  o["parameters"] = optional(v.Parameters, [](const std::map<std::string, ParameterSchema>& m) {
    OrderedJson p = OrderedJson::object();
    for (const auto& [k, s] : m) p[k] = toJson(s);
    return p;
  });
  o["returnType"] = v.ReturnType;
  return o;
}

Error fromJson(const Json& j, ToolSchema& out) {
  return readRecord(j, "zelvix.ToolSchema", [&]() -> Error {
    if (auto err = json::readField(j, "name", out.Name)) return err;
    if (auto err = json::readField(j, "description", out.Description)) return err;
    // Read by hand because the values are records, which go through their own `fromJson`. Null or
    // a missing key skips the block and keeps the current parameters.
    if (const Json* p = member(j, "parameters")) {
      if (!p->is_object()) return json::fieldTypeError(*p, "parameters", "map[string]zelvix.ParameterSchema");
      std::map<std::string, ParameterSchema> params;
      for (auto it = p->begin(); it != p->end(); ++it) {
        ParameterSchema s;
        // A null entry passes and becomes a parameter with default fields; any other non-object
        // stops the reading. The error carries the key "parameters", not the name of the single
        // parameter.
        if (!it->is_null() && !it->is_object()) {
          return json::fieldTypeError(*it, "parameters", "zelvix.ParameterSchema");
        }
        if (auto err = fromJson(*it, s)) return err;
        params.emplace(it.key(), std::move(s));
      }
      // The new map replaces the old one as a whole, so parameters absent from the JSON do not
      // survive from an earlier read.
      out.Parameters = std::move(params);
    }
    return json::readField(j, "returnType", out.ReturnType);
  });
}

OrderedJson toJson(const ResourceSchema& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["description"] = v.Description;
  return o;
}

Error fromJson(const Json& j, ResourceSchema& out) {
  return readRecord(j, "zelvix.ResourceSchema", [&]() -> Error {
    if (auto err = json::readField(j, "name", out.Name)) return err;
    if (auto err = json::readField(j, "type", out.Type)) return err;
    return json::readField(j, "description", out.Description);
  });
}

OrderedJson toJson(const PromptSchema& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["variables"] = optional(v.Variables, strings);
  return o;
}

Error fromJson(const Json& j, PromptSchema& out) {
  return readRecord(j, "zelvix.PromptSchema", [&]() -> Error {
    if (auto err = json::readField(j, "name", out.Name)) return err;
    if (auto err = json::readField(j, "description", out.Description)) return err;
    return readStrings(j, "variables", out.Variables);
  });
}

OrderedJson toJson(const AgentSchema& v) {
  OrderedJson o = OrderedJson::object();
  // The generic lambda lets one form serve three element types; `list` then finds the right
  // `toJson` for each.
  o["tools"] = optional(v.Tools, [](const auto& l) { return list(l); });
  o["resources"] = optional(v.Resources, [](const auto& l) { return list(l); });
  o["prompts"] = optional(v.Prompts, [](const auto& l) { return list(l); });
  return o;
}

OrderedJson toJson(const std::optional<AgentSchema>& v) {
  return optional(v, [](const AgentSchema& s) { return toJson(s); });
}

Error fromJson(const Json& j, AgentSchema& out) {
  return readRecord(j, "zelvix.AgentSchema", [&]() -> Error {
    if (auto err = readList(j, "tools", "zelvix.ToolSchema", out.Tools)) return err;
    if (auto err = readList(j, "resources", "zelvix.ResourceSchema", out.Resources)) return err;
    return readList(j, "prompts", "zelvix.PromptSchema", out.Prompts);
  });
}

// Absent capabilities and schemas: null reads as none, anything else as the record.
template <class T>
static Error readOptional(const Json& j, std::optional<T>& out) {
  // Null has to be caught before `fromJson`, which accepts it without a change and would leave a
  // present record full of defaults. The reset also drops a record held from before.
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // Starts from a fresh record, so nothing of the former one shows through. The plain readers
  // differ: they write into the caller's record, where a null member keeps the old value.
  T v{};
  if (auto err = fromJson(j, v)) return err;
  out = std::move(v);
  return {};
}

Error fromJson(const Json& j, std::optional<AgentCapabilities>& out) { return readOptional(j, out); }
Error fromJson(const Json& j, std::optional<AgentSchema>& out) { return readOptional(j, out); }

// ---- GenerationOptions ----

OrderedJson toJson(const GenerationOptions& v) {
  OrderedJson o = OrderedJson::object();
  // Zero counts as not set, so an explicit temperature of 0 is not sent. With Temperature 0.5,
  // MaxTokens 256 and the rest at defaults, the object is `{"temperature":0.5,"max_tokens":256}`.
  if (v.Temperature != 0) o["temperature"] = v.Temperature;
  if (v.MaxTokens != 0) o["max_tokens"] = v.MaxTokens;
  if (v.TopP != 0) o["top_p"] = v.TopP;
  if (v.TopK != 0) o["top_k"] = v.TopK;
  if (!v.StopSequences.empty()) o["stop_sequences"] = strings(v.StopSequences);
  // The key appears only with the value true; a reader starting from a default record gets false
  // from its absence.
  if (v.Stream) o["stream"] = true;
  return o;
}

// Fields given as null keep what `out` holds, so options filled in beforehand act as defaults:
// MaxTokens 100 survives `{"max_tokens":null}`.
Error fromJson(const Json& j, GenerationOptions& out) {
  return readRecord(j, "zelvix.GenerationOptions", [&]() -> Error {
    if (auto err = json::readField(j, "temperature", out.Temperature)) return err;
    if (auto err = json::readField(j, "max_tokens", out.MaxTokens)) return err;
    if (auto err = json::readField(j, "top_p", out.TopP)) return err;
    if (auto err = json::readField(j, "top_k", out.TopK)) return err;
    if (auto err = json::readField(j, "stop_sequences", out.StopSequences)) return err;
    return json::readField(j, "stream", out.Stream);
  });
}

}  // namespace orvane::zelvix
