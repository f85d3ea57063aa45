// Header lists of HTTP requests and replies, in the order sent; names keep their spelling.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace orvane::http
