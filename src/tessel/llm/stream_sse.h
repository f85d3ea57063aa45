// Server-sent events: the decoder that turns a line reader into events.
//
// An event is the "event" and "data" fields of the lines before an empty line; each "data"
// value is appended with a line feed. Other fields and comment lines (a colon first) are
// ignored. Lines read after the last empty line when the body ends form no event.
#pragma once

#include <string>

#include "platform/error.h"
#include "tessel/llm/stream_body.h"

namespace orvane::tessel {

struct Event {
  std::string Type;
  std::string Data;
};

class SSEDecoder {
 public:
  explicit SSEDecoder(LineReader& reader) : reader_(reader) {}

  // Advances to the next complete event; false at the end of the body or after a read error.
  bool Next();
  // The last complete event.
  const tessel::Event& Event() const { return current_; }
  // The read error that stopped the decoder (empty at a clean end).
  const Error& Err() const { return err_; }

 private:
  LineReader& reader_;
  tessel::Event current_;
  Error err_;
};

}  // namespace orvane::tessel
