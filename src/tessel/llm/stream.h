// Token streams: one streaming request whose reply is read as server-sent events while it
// arrives, each event turned into a token by the provider.
//
//   auto stream = model->Stream(ctx, prompt);
//   if (!stream.ok()) ...
//   for (;;) {
//     auto tok = (*stream)->Next(ctx);
//     if (!tok.ok()) { if (isError(tok.error(), llm::EndOfStream())) break; ...error... }
//     std::cout << tok->Text;
//   }
//   (*stream)->Close();
//
// The request is made once. A read failure of the reply is retried by the stream's retry
// strategy only in the sense of waiting (the body cannot be read again), and then reported;
// a reply that broke off is never reported as a clean end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "tessel/llm/llm.h"
#include "tessel/types/value.h"

namespace orvane::tessel::llm {

struct StreamToken {
  std::string Text;
  std::string Type;   // the event's type ("" when the event named none)
  int Index = 0;      // the stream's position counter, which stays at 0
  std::optional<types::ValueMap> Metadata;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // Releases the reply body.
  virtual orvane::Error Close() = 0;
  // The next token, `EndOfStream()` once the stream is over, or an error.
  virtual Result<StreamToken> Next(const Context& ctx) = 0;
};

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  virtual std::chrono::nanoseconds NextDelay() = 0;
  virtual void Reset() = 0;
  virtual bool ShouldRetry(const orvane::Error& err) = 0;
};

class DefaultRetryStrategy : public RetryStrategy {
 public:
  DefaultRetryStrategy(int maxRetries, std::chrono::nanoseconds initialWait, std::chrono::nanoseconds maxWait)
      : MaxRetries(maxRetries), InitialWait(initialWait), MaxWait(maxWait) {}

  // InitialWait * 2^attempts, at most MaxWait; counts one attempt.
  std::chrono::nanoseconds NextDelay() override;
  void Reset() override { attempts = 0; }
  // Whether fewer than MaxRetries attempts were counted (the error is not looked at).
  bool ShouldRetry(const orvane::Error& err) override;

  int MaxRetries;
  std::chrono::nanoseconds InitialWait;
  std::chrono::nanoseconds MaxWait;

 private:
  int attempts = 0;
};

struct StreamConfig {
  int BufferSize = 100;
  std::shared_ptr<llm::RetryStrategy> RetryStrategy;
};

}  // namespace orvane::tessel::llm
