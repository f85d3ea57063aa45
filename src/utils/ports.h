// The ports file ("ports.config" in the working folder): the API and GUI ports.
//
//   # comment
//   API_PORT=8081
//   GUI_PORT=8080
//
// Lines are trimmed; empty and "#" lines, lines without "=", other keys (compared exactly)
// and values that are not a decimal integer (optional sign) are skipped; the last valid
// value of a key wins. No range check is made. A line may hold at most 65,535 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"

namespace orvane::utils {

struct PortConfig {
  int64_t APIPort = 8081;
  int64_t GUIPort = 8080;
};

// A missing file gives the defaults without error. Other failures:
// "failed to open ports config file: <cause>" and "error reading ports config file: <cause>".
Result<PortConfig> ReadPortConfig(const std::string& path);

}  // namespace orvane::utils
