// The library's error record: a kind, a message and an optional cause.
//
// Failures of one try or request are reported as an `orvane::Error` that carries an
// `LLMError` detail: its text is the record's text, its cause is the record's cause. Test
// for the record with `asError<llm::LLMError>(err)`, for the cause with `isError`.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "tessel/utils/logging.h"

namespace orvane::tessel::llm {

enum class ErrorType : int {
  ProviderError = 1,
  RequestError = 2,
  ResponseError = 3,
  APIError = 4,
  RateLimitError = 5,
  AuthenticationError = 6,
  InvalidInputError = 7,
  UnsupportedError = 8,
};

struct LLMError : ErrorDetail {
  ErrorType Type = ErrorType::ProviderError;
  std::string Message;
  orvane::Error Err;  // the cause, or empty

  // "Kind (message): cause" with a cause, "Kind: message" without.
  std::string Error() const;
  // The kind's name; "UnknownError" for values outside the table.
  std::string TypeString() const;
  orvane::Error Unwrap() const { return Err; }
  // "error_type", kind name, "message", message, "error", cause.
  utils::LogFields LoggableFields() const;
};

// The end of a token stream (text "EOF"): returned by a provider's ParseStreamResponse for
// the vendor's closing marker and by a stream's Next once the stream is over. Test with isError.
const orvane::Error& EndOfStream();
// The text of the error with which ParseStreamResponse asks the stream to skip an event.
inline constexpr const char* kSkipToken = "skip token";

// An error carrying a new LLMError record.
orvane::Error NewLLMError(ErrorType type, std::string message, const orvane::Error& cause = {});

}  // namespace orvane::tessel::llm
