// Whole numbers read from JSON values.
#pragma once

#include <cstdint>

#include "platform/text/json.h"

namespace orvane::json {

// A JSON number cut toward zero, saturating at the 64-bit limits (NaN and non-numbers give 0).
int64_t truncatedInt(const Json& number);

}  // namespace orvane::json
