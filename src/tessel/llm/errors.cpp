/*
 * Builds the library's errors: the kind's name, the message and the cause's text become one line,
 * which travels in an `orvane::Error` together with the record it was made from.
 */
#include "tessel/llm/errors.h"

#include <memory>

namespace orvane::tessel::llm {

std::string LLMError::TypeString() const {
  switch (Type) {
    case ErrorType::ProviderError: return "ProviderError";
    case ErrorType::RequestError: return "RequestError";
    case ErrorType::ResponseError: return "ResponseError";
    case ErrorType::APIError: return "APIError";
    case ErrorType::RateLimitError: return "RateLimitError";
    case ErrorType::AuthenticationError: return "AuthenticationError";
    case ErrorType::InvalidInputError: return "InvalidInputError";
    case ErrorType::UnsupportedError: return "UnsupportedError";
  }
  return "UnknownError";
}

std::string LLMError::Error() const {
  if (Err) return TypeString() + " (" + Message + "): " + Err.message();
  return TypeString() + ": " + Message;
}

utils::LogFields LLMError::LoggableFields() const {
  return {"error_type", TypeString(), "message", Message, "error", Err};
}

const orvane::Error& EndOfStream() {
  // Built once, on first use, so every call returns the same object.
  static const orvane::Error eof = orvane::Error::sentinel("EOF");
  return eof;
}

orvane::Error NewLLMError(ErrorType type, std::string message, const orvane::Error& cause) {
  auto rec = std::make_shared<LLMError>();
  rec->Type = type;
  rec->Message = std::move(message);
  rec->Err = cause;
  // The record must be filled before `Error()` reads it. The cause is kept in the record for
  // `Unwrap` and on the returned error for `isError`.
  return orvane::Error(rec->Error(), cause).withDetail(rec);
}

}  // namespace orvane::tessel::llm
