// Tool records: the functions a prompt offers a model, and the calls a model makes.
#pragma once

#include <string>
#include <vector>

#include "platform/text/json.h"
#include "tessel/types/value.h"

namespace orvane::tessel::utils {

struct Function {
  std::string Name;                   // "name"
  std::string Description;            // "description"
  types::ValueMap Parameters;         // "parameters": the JSON schema of the arguments

  bool operator==(const Function&) const = default;
};

struct Tool {
  std::string Type;                   // "type"
  utils::Function Function;           // "function"

  bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
  std::string Name;                   // "name"
  std::string Arguments;              // "arguments": raw JSON, passed on as it came

  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string ID;                     // "id"
  std::string Type;                   // "type"
  ToolCallFunction Function;          // "function"

  bool operator==(const ToolCall&) const = default;
};

// Record forms, members in declaration order. Fail only on a non-finite number inside
// `Parameters`. An empty `Arguments` is written as null.
Result<json::OrderedJson> toJson(const Tool& tool);
Result<json::OrderedJson> toJson(const ToolCall& call);

}  // namespace orvane::tessel::utils
