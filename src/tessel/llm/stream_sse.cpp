#include "tessel/llm/stream_sse.h"

#include "platform/text/text.h"

namespace orvane::tessel::llm {

bool SSEDecoder::Next() {
  if (err_) return false;
  std::string data;
  std::string type;
  while (auto line = reader_.next()) {
    if (framing_ == Framing::JSONLines) {
      if (text::trimSpace(*line).empty()) continue;
      current_ = llm::Event{std::string(), std::move(*line)};
      return true;
    }
    if (line->empty()) {
      current_ = llm::Event{std::move(type), std::move(data)};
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

SSEDecoder::Framing framingFor(std::string_view contentType) {
  std::string media = text::toLower(text::trimSpace(contentType.substr(0, contentType.find(';'))));
  return media == "application/x-ndjson" ? SSEDecoder::Framing::JSONLines
                                         : SSEDecoder::Framing::ServerSentEvents;
}

}  // namespace orvane::tessel::llm
