/*
 * Converts function calls between their marked text form and value maps. Extraction scans for
 * marker pairs, decodes the JSON between them and then decodes arguments that came as a text.
 * Formatting turns such a text into an object before encoding. The two directions share the
 * markers and keep no state.
 */
#include "tessel/utils/response_parser.h"

#include "platform/text/json.h"

namespace orvane::tessel::utils {

namespace {

constexpr std::string_view kOpen = "<function_call>";
constexpr std::string_view kClose = "</function_call>";

// Decodes a JSON text into a map the way a decoder into a map does: an object gives its
// members, null gives an empty map, anything else is an error.
Result<types::ValueMap> decodeObject(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return types::ValueMap{};
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->is_array() ? "array" : parsed->is_string() ? "string"
                                                             : parsed->is_boolean()              ? "bool"
                                                                                                 : "number") +
                 " into Go value of type map[string]interface {}");
  }
  return types::mapFromJson(*parsed);
}

}  // namespace

Result<std::vector<types::ValueMap>> ExtractFunctionCalls(std::string_view text) {
  std::vector<types::ValueMap> calls;
  size_t from = 0;
  while (from <= text.size()) {
    size_t open = text.find(kOpen, from);
    if (open == std::string_view::npos) break;
    size_t start = open + kOpen.size();
    size_t close = text.find(kClose, start);
    size_t lineFeed = text.find('\n', start);
    // With no closing marker from here on, no later opening marker can match either, so the scan
    // ends.
    if (close == std::string_view::npos) break;
    if (lineFeed != std::string_view::npos && lineFeed < close) {
      // No match starts here; a later opening marker may still match.
      from = open + 1;
      continue;
    }
    auto call = decodeObject(text.substr(start, close - start));
    // One call that cannot be decoded fails the whole extraction, and the calls gathered before it
    // are not returned.
    if (!call.ok()) return Error("error unmarshaling function call: " + call.error().message(), call.error());
    auto it = call->find("arguments");
    if (it != call->end() && it->second.isText()) {
      auto args = decodeObject(it->second.asText());
      if (!args.ok()) return Error("error parsing string arguments: " + args.error().message(), args.error());
      it->second = types::Value(std::move(*args));
    }
    calls.push_back(std::move(*call));
    from = close + kClose.size();
  }
  return calls;
}

Result<std::string> FormatFunctionCall(const std::string& name, const types::Value& arguments) {
  types::Value args = arguments;
  // Only a text holding an object or null is replaced. Any other text, such as "hello" or "[1]",
  // stays a text and is encoded as one, so this step causes no error.
  if (arguments.isText()) {
    auto parsed = json::parse(arguments.asText());
    if (parsed.ok() && parsed->is_object()) {
      args = types::Value(types::mapFromJson(*parsed));
    } else if (parsed.ok() && parsed->is_null()) {
      args = types::Value();
    }
  }
  types::ValueMap call{{"arguments", args}, {"name", name}};
  auto encoded = types::encodeMap(call);
  if (!encoded.ok()) return Error("error marshaling function call: " + encoded.error().message(), encoded.error());
  return std::string(kOpen) + *encoded + std::string(kClose);
}

}  // namespace orvane::tessel::utils
