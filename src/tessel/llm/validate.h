// Record checks and the JSON-schema check of model answers.
//
// The record check collects one report line per violated field:
//   Key: 'Config.Temperature' Error:Field validation for 'Temperature' failed on the 'lte' tag
// joined by line feeds. The rule "apikey" on `Config.APIKeys` asks whether the configured
// provider has a usable key; for "ollama" it probes the local model server instead
// (HEAD <OllamaEndpoint>/api/tags, bounded by kApiKeyProbeTimeout).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "tessel/config/config.h"
#include "tessel/llm/prompt.h"
#include "tessel/types/value.h"

namespace orvane::tessel::llm {

// A silent server must not hold up model construction.
inline constexpr std::chrono::seconds kApiKeyProbeTimeout{5};

// Details carried by a failed record check: one entry per violated field.
struct FieldError {
  std::string Namespace;  // "Config.Temperature"
  std::string Field;      // "Temperature"
  std::string Tag;        // "lte"
  std::string Error() const;  // the report line
};
struct ValidationErrors : ErrorDetail {
  std::vector<FieldError> Errors;
};

orvane::Error ValidateConfig(const config::Config& config);
orvane::Error ValidatePrompt(const Prompt& prompt);

// Checks a JSON answer against a schema given as a map (Kind::Map), JSON bytes, a JSON text,
// a schema object or any other value that encodes to a schema. The first fault is reported:
//   response does not match schema: invalid field 'a': expected string, got float64
orvane::Error ValidateAgainstSchema(std::string_view jsonText, const types::Value& schema);

}  // namespace orvane::tessel::llm
