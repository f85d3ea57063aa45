// Errors as values: the constructors live here rather than at every place an error is made.
#include "platform/core/error.h"

namespace orvane {

Error::Error(std::string message) : state_(std::make_shared<State>()) { state_->message = std::move(message); }

Error::Error(std::string message, const Error& cause) : Error(std::move(message)) {
  if (cause) state_->cause = cause.state_;
}

Error Error::wrap(const std::string& prefix, const Error& cause) {
  return Error(prefix + ": " + cause.message(), cause);
}

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.state_->sentinel = true;
  return e;
}

Error Error::withDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Error e(message());
  if (state_) {
    e.state_->cause = state_->cause;
    e.state_->sentinel = state_->sentinel;
  }
  e.state_->detail = std::move(detail);
  return e;
}

}  // namespace orvane
