// Server-sent events: the decoder that turns a line reader into events.
//
// An event is the "event" and "data" fields of the lines before an empty line; each "data"
// value is appended with a line feed. Other fields and comment lines (a colon first) are
// ignored. Lines read after the last empty line when the body ends form no event.
//
// Replies framed as JSON lines ("application/x-ndjson", as the local model server streams)
// are read in line mode instead: every non-empty line is one event whose data is the line.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "tessel/llm/stream_body.h"

namespace orvane::tessel::llm {

struct Event {
  std::string Type;
  std::string Data;
};

class SSEDecoder {
 public:
  enum class Framing { ServerSentEvents, JSONLines };
  explicit SSEDecoder(LineReader& reader, Framing framing = Framing::ServerSentEvents)
      : reader_(reader), framing_(framing) {}

  // Advances to the next complete event; false at the end of the body or after a read error.
  bool Next();
  // The last complete event.
  const llm::Event& Event() const { return current_; }
  // The read error that stopped the decoder (empty at a clean end).
  const Error& Err() const { return err_; }

 private:
  LineReader& reader_;
  Framing framing_;
  llm::Event current_;
  Error err_;
};

// The framing a reply's Content-Type announces.
SSEDecoder::Framing framingFor(std::string_view contentType);

}  // namespace orvane::tessel::llm
