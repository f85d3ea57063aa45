// The text form of a function call: "<function_call>{json}</function_call>".
//
// Providers put a model's tool calls into the generated text in this form and read them
// back from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "tessel/types/value.h"

namespace orvane::tessel::utils {

// Every call written in `text`, left to right: the shortest run between the markers that
// holds no line feed, decoded as a JSON object; an "arguments" member that is a text is
// decoded as a JSON object in its place. A text without markers gives an empty list.
// Errors: "error unmarshaling function call: <cause>", "error parsing string arguments: <cause>".
Result<std::vector<types::ValueMap>> ExtractFunctionCalls(std::string_view text);

// "<function_call>{"arguments":...,"name":"..."}</function_call>", members in name order;
// arguments given as a text holding a JSON object are written as that object.
// Error: "error marshaling function call: <cause>".
Result<std::string> FormatFunctionCall(const std::string& name, const types::Value& arguments);

}  // namespace orvane::tessel::utils
