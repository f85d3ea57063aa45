// The structured request handed to a model.
//
// `String` flattens a prompt into the text that providers receive:
//   NewPrompt("Hello").String() == "Hello\nMessages:\nuser: Hello\n"
// Tools and tool choice never appear in the text; they reach providers through the core's
// per-call options ("tools", "tool_choice").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/json.h"
#include "tessel/types/value.h"
#include "tessel/utils/jsonschema.h"
#include "tessel/utils/tools.h"

namespace orvane::tessel::llm {

// A prompt-cache kind, e.g. "ephemeral".
using CacheType = std::string;

struct PromptMessage {
  std::string Role;                          // "role"
  std::string Content;                       // "content"
  llm::CacheType CacheType;                  // "cache_type", left out when empty
  std::string Name;                          // "name", left out when empty
  std::vector<utils::ToolCall> ToolCalls;    // "tool_calls", left out when empty
  std::string ToolCallID;                    // "tool_call_id", left out when empty

  bool operator==(const PromptMessage&) const = default;
};

struct Prompt;
// An edit of a prompt.
using PromptOption = std::function<void(Prompt&)>;
using SchemaOption = utils::SchemaOption;

struct Prompt {
  std::string Input;                         // "input"
  std::string Output;                        // "output"
  std::vector<std::string> Directives;       // "directives"
  std::string Context;                       // "context"
  int MaxLength = 0;                         // "maxLength"
  std::vector<std::string> Examples;         // "examples"
  std::string SystemPrompt;                  // "systemPrompt"
  llm::CacheType SystemCacheType;            // "systemCacheType"
  std::vector<PromptMessage> Messages;       // "messages"
  std::vector<utils::Tool> Tools;            // "tools"
  types::ValueMap ToolChoice;                // "tool_choice"

  // Runs the options on the prompt in order.
  void Apply(const std::vector<PromptOption>& options);
  // The prompt's full text.
  std::string String() const;
  // The record check: `Input` not empty, `MaxLength` 0 or at least 1.
  orvane::Error Validate() const;
};

// A prompt whose `Input` is the text and whose `Messages` holds one "user" message with it;
// the options then run in order.
Prompt NewPrompt(const std::string& input, const std::vector<PromptOption>& options = {});
// Sets `SystemPrompt` and `SystemCacheType`.
PromptOption WithSystemPrompt(std::string systemPrompt, CacheType cacheType = {});

// The JSON form of a prompt (members in declaration order, empty ones left out).
Result<json::OrderedJson> toJson(const Prompt& prompt);
// The type description of the `Prompt` record for the JSON-schema generator.
utils::SchemaTypePtr promptSchemaType();
// The JSON schema of the `Prompt` record, encoded, after the options adjusted the generator.
Result<std::string> GenerateJSONSchema(const std::vector<SchemaOption>& options = {});

}  // namespace orvane::tessel::llm
