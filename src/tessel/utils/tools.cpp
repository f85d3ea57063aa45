/*
 * Builds the ordered JSON records of tools and tool calls. Each function fills the inner object
 * first and moves it into the outer record, and the order of the assignments sets the order of the
 * members.
 */
#include "tessel/utils/tools.h"

namespace orvane::tessel::utils {

Result<json::OrderedJson> toJson(const Tool& tool) {
  json::OrderedJson fn = json::OrderedJson::object();
  fn["name"] = tool.Function.Name;
  fn["description"] = tool.Function.Description;
  // An empty map is written as null, not as {}.
  if (tool.Function.Parameters.empty()) {
    fn["parameters"] = nullptr;
  } else {
    auto params = types::mapToJson(tool.Function.Parameters);
    if (!params.ok()) return params.error();
    fn["parameters"] = std::move(*params);
  }
  json::OrderedJson o = json::OrderedJson::object();
  o["type"] = tool.Type;
  o["function"] = std::move(fn);
  return o;
}

Result<json::OrderedJson> toJson(const ToolCall& call) {
  json::OrderedJson fn = json::OrderedJson::object();
  fn["name"] = call.Function.Name;
  if (call.Function.Arguments.empty()) {
    fn["arguments"] = nullptr;
  } else {
    // The text is parsed so that {"a":1} appears as a nested object, not as a quoted string;
    // invalid JSON fails the whole record.
    auto args = json::parseOrdered(call.Function.Arguments);
    if (!args.ok()) return Error("json: error calling MarshalJSON for type json.RawMessage: " +
                                 args.error().message(), args.error());
    fn["arguments"] = std::move(*args);
  }
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = call.ID;
  o["type"] = call.Type;
  o["function"] = std::move(fn);
  return o;
}

}  // namespace orvane::tessel::utils
