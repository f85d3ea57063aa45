// The records at the border of the agent runtime, and their JSON forms.
//
// They travel as JSON between HTTP clients, the API server and the runtime. Keys are
// camelCase (those of `GenerationOptions` snake_case); records write their members in
// declaration order, free-form maps in ascending key order. A member marked "omitted when
// empty" is left out when its value is an empty string or list or map, zero, false or null.
//
// "Any value" fields are JSON values. Read from JSON, their numbers are doubles (as in
// every free-form map the server reads), so `{"n":1}` reads back as 1.0 and writes as 1.
//
// A list that may be absent is a `std::optional` list: an absent list writes `null` (or is
// omitted where the member is), an empty one writes `[]`; readers keep the two apart.
// Capabilities and schema objects may be absent as a whole (`std::nullopt`), and every
// reader and writer here handles that (written as `null`).
//
// Part of the agent SDK: plug-ins compile against this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"

namespace orvane::zelvix {

using Json = json::Json;
using OrderedJson = json::OrderedJson;
// A map from string to any value.
using AnyMap = std::map<std::string, Json>;

struct ConversationMessage {
  std::string Role;  // "user", "assistant" or "system"
  std::string Content;
  int64_t Timestamp = 0;  // Unix seconds
};

struct InferenceRequest {
  std::string Input;
  // Earlier messages supplied by the caller; absent and empty differ ("history", omitted when empty).
  std::optional<std::vector<ConversationMessage>> History;
  std::string SessionID;
  AnyMap Parameters;  // "parameters", omitted when empty
};

struct ToolCall {
  std::string Name;
  std::optional<AnyMap> Input;  // arguments by parameter name; absent writes null
  Json Output;                  // what the tool returned, or an error text
  int64_t Timestamp = 0;
};

struct InferenceResponse {
  std::string Output;
  std::vector<ToolCall> ToolCalls;  // "toolCalls", omitted when empty
  std::string Reasoning;            // omitted when empty
  AnyMap Metadata;                  // omitted when empty
};

struct AgentCapabilities {
  bool SupportsStreaming = false;
  bool SupportsToolCalls = false;
  bool SupportsReasoning = false;
  int64_t MaxContextLength = 0;
  std::optional<std::vector<std::string>> SupportedParameters;
};

struct ParameterSchema {
  std::string Type;
  std::string Description;
  bool Required = false;
  Json DefaultValue;  // "defaultValue", omitted when null
};

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::optional<std::map<std::string, ParameterSchema>> Parameters;
  std::string ReturnType;
};

struct ResourceSchema {
  std::string Name;
  std::string Type;
  std::string Description;
};

struct PromptSchema {
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::string>> Variables;
};

struct AgentSchema {
  std::optional<std::vector<ToolSchema>> Tools;
  std::optional<std::vector<ResourceSchema>> Resources;
  std::optional<std::vector<PromptSchema>> Prompts;
};

// Settings of one generation by an `LLMProvider`; every key is omitted when empty.
struct GenerationOptions {
  double Temperature = 0;
  int64_t MaxTokens = 0;
  double TopP = 0;
  int64_t TopK = 0;
  std::vector<std::string> StopSequences;
  bool Stream = false;
};

// ---- JSON forms -----------------------------------------------------------------------------
// `toJson` gives the record form (write it with json::write); `fromJson` reads a decoded
// value with the request-body rules: unknown members are ignored, null leaves a field as
// it is, a member of the wrong kind is an error ("json: cannot unmarshal ..."). A value
// that is not an object (other than null) cannot be read into a record.

OrderedJson toJson(const ConversationMessage& v);
OrderedJson toJson(const InferenceRequest& v);
OrderedJson toJson(const ToolCall& v);
OrderedJson toJson(const InferenceResponse& v);
OrderedJson toJson(const AgentCapabilities& v);
OrderedJson toJson(const std::optional<AgentCapabilities>& v);
OrderedJson toJson(const ParameterSchema& v);
OrderedJson toJson(const ToolSchema& v);
OrderedJson toJson(const ResourceSchema& v);
OrderedJson toJson(const PromptSchema& v);
OrderedJson toJson(const AgentSchema& v);
OrderedJson toJson(const std::optional<AgentSchema>& v);
OrderedJson toJson(const GenerationOptions& v);

Error fromJson(const Json& j, ConversationMessage& out);
Error fromJson(const Json& j, InferenceRequest& out);
Error fromJson(const Json& j, ToolCall& out);
Error fromJson(const Json& j, InferenceResponse& out);
Error fromJson(const Json& j, AgentCapabilities& out);
Error fromJson(const Json& j, std::optional<AgentCapabilities>& out);  // null: absent
Error fromJson(const Json& j, ParameterSchema& out);
Error fromJson(const Json& j, ToolSchema& out);
Error fromJson(const Json& j, ResourceSchema& out);
Error fromJson(const Json& j, PromptSchema& out);
Error fromJson(const Json& j, AgentSchema& out);
Error fromJson(const Json& j, std::optional<AgentSchema>& out);  // null: absent
Error fromJson(const Json& j, GenerationOptions& out);

// The frame of every record reader: null leaves the record as it is, a value that is not
// an object is an error naming `type`, an object is read by `read`.
template <class F>
Error readRecord(const Json& j, const char* type, F&& read) {
  if (j.is_null()) return {};
  if (!j.is_object()) return json::valueTypeError(j, type);
  return read();
}

// Parses a whole text and reads it into a record (errors as json::parse and fromJson give).
template <class T>
Result<T> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  T out{};
  if (auto err = fromJson(*parsed, out)) return err;
  return out;
}

// The compact wire text of a record.
template <class T>
std::string encode(const T& v) {
  return json::write(toJson(v));
}

}  // namespace orvane::zelvix
