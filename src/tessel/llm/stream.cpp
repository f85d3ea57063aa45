/*
 * Opens a streaming request and returns a stream that decodes the reply as the caller asks for
 * tokens. `CoreLLM::Stream` settles the configuration, sends the request and checks the status
 * before an `EventTokenStream` exists; each `Next` then takes bytes through the line reader, the
 * event decoder and the provider's parser. The stream does not reset its retry strategy, so the
 * retry count covers its whole life, not a single token.
 */
#include "tessel/llm/stream.h"

#include <fmt/format.h>

#include "tessel/llm/stream_body.h"
#include "tessel/llm/stream_sse.h"

namespace orvane::tessel::llm {

std::chrono::nanoseconds DefaultRetryStrategy::NextDelay() {
  std::chrono::nanoseconds delay = InitialWait;
  // Doubling stops once `MaxWait` is reached, which keeps a high count from growing the delay
  // without bound. With 1 s and 10 s, the successive calls give 1, 2, 4, 8, 10 and 10 s.
  for (int i = 0; i < attempts && delay < MaxWait; ++i) delay *= 2;
  if (delay > MaxWait) delay = MaxWait;
  ++attempts;
  return delay;
}

// Asking does not count as an attempt; only `NextDelay` raises the counter.
bool DefaultRetryStrategy::ShouldRetry(const orvane::Error&) { return attempts < MaxRetries; }

namespace {

// A stream over one reply body, decoded as server-sent events (or JSON lines where the reply
// says so).
class EventTokenStream : public TokenStream {
 public:
  EventTokenStream(std::unique_ptr<StreamingTransfer> transfer, std::shared_ptr<providers::Provider> provider,
                   StreamConfig config)
      : transfer_(std::move(transfer)),
        reader_(transfer_->body()),
        decoder_(reader_, framingFor(transfer_->header("Content-Type"))),
        provider_(std::move(provider)),
        config_(std::move(config)),
        retry_(config_.RetryStrategy) {}

  ~EventTokenStream() override { transfer_->close(); }

  orvane::Error Close() override {
    closed_ = true;
    transfer_->close();
    return {};
  }

  Result<StreamToken> Next(const Context& ctx) override {
    if (closed_) return orvane::Error("stream is closed");
    // Bounded by the strategy: every pass either returns or counts one retry.
    for (;;) {
      if (auto err = ctx.err()) return err;
      // The decoder's `Next` takes no context, so the reader must be told beforehand which one its
      // blocking reads obey.
      reader_.setContext(ctx);
      if (decoder_.Next()) {
        const llm::Event& ev = decoder_.Event();
        if (ev.Data.empty()) continue;
        auto text = provider_->ParseStreamResponse(ev.Data);
        if (text.ok()) return StreamToken{*text, ev.Type, position_, std::nullopt};
        if (isError(text.error(), EndOfStream())) return EndOfStream();
        continue;  // "skip token", and any other parse failure, passes the event over
      }
      const orvane::Error& readErr = decoder_.Err();
      if (!readErr) return EndOfStream();
      // With the default strategy at 3 retries and a 1 s delay, a broken body is reported after
      // pauses of 1, 2 and 4 s. A null strategy reports it at once.
      if (!retry_ || !retry_->ShouldRetry(readErr)) return readErr;
      // The pause honours the caller's context.
      if (auto err = ctx.sleepFor(retry_->NextDelay())) return err;
    }
  }

 private:
  // Order matters here: members are initialised as declared, and `reader_` needs the body of
  // `transfer_`, `decoder_` needs `reader_`, and `retry_` is taken from `config_`.
  std::unique_ptr<StreamingTransfer> transfer_;
  LineReader reader_;
  SSEDecoder decoder_;
  std::shared_ptr<providers::Provider> provider_;
  StreamConfig config_;
  std::shared_ptr<RetryStrategy> retry_;
  int position_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<TokenStream>> CoreLLM::Stream(const Context& ctx, const Prompt& prompt,
                                                     const std::vector<StreamOption>& options) {
  if (!Provider->SupportsStreaming()) {
    return NewLLMError(ErrorType::UnsupportedError, "streaming not supported by provider");
  }
  StreamConfig cfg;
  cfg.BufferSize = 100;
  // Set before the options run, so that an option can replace the strategy or clear it.
  cfg.RetryStrategy = std::make_shared<DefaultRetryStrategy>(MaxRetries, RetryDelay, RetryDelay * 10);
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }

  types::ValueMap opts = copyOptions();
  opts["stream"] = true;
  auto body = Provider->PrepareStreamRequest(prompt.String(), opts);
  if (!body.ok()) return NewLLMError(ErrorType::RequestError, "failed to prepare stream request", body.error());

  http::Request req;
  req.method = "POST";
  req.url = Provider->Endpoint();
  req.body = std::move(*body);
  req.timeout = clientTimeout();
  if (auto err = checkRequestUrl(req.url)) {
    return NewLLMError(ErrorType::RequestError, "failed to create stream request", err);
  }
  applyHeaders(req, true);

  // The transfer's context derives from this `ctx`, so ending it breaks the body off even if
  // `Next` is later given another context.
  auto transfer = StreamingTransfer::start(ctx, std::move(req));
  if (!transfer.ok()) return NewLLMError(ErrorType::APIError, "failed to make stream request", transfer.error());
  // Any status but 200 is an error, 204 included.
  if ((*transfer)->status() != 200) {
    int status = (*transfer)->status();
    (*transfer)->close();
    return NewLLMError(ErrorType::APIError, fmt::format("API error: status code {}", status));
  }
  return std::shared_ptr<TokenStream>(
      std::make_shared<EventTokenStream>(std::move(*transfer), Provider, std::move(cfg)));
}

}  // namespace orvane::tessel::llm
