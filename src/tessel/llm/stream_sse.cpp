#include "tessel/llm/stream_sse.h"

namespace orvane::tessel {

bool SSEDecoder::Next() {
  if (err_) return false;
  std::string data;
  std::string type;
  while (auto line = reader_.next()) {
    if (line->empty()) {
      current_ = tessel::Event{std::move(type), std::move(data)};
      return true;
    }
    std::string name;
    std::string value;
    size_t colon = line->find(':');
    if (colon == std::string::npos) {
      name = std::move(*line);
    } else {
      name = line->substr(0, colon);
      value = line->substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    }
    if (name == "data") {
      data += value;
      data += '\n';
    } else if (name == "event") {
      type = std::move(value);
    }
  }
  if (reader_.err()) err_ = reader_.err();
  return false;
}

}  // namespace orvane::tessel
