/*
 * Carries a reply body from the HTTP client's callback to the caller's thread and cuts it into
 * lines. `StreamingTransfer::start` spawns a thread that hands over status and headers through a
 * mutex-guarded `Shared` block and the body through a `BodyPipe`, from which `LineReader` pulls.
 * Writer and reader of the pipe wait on one condition variable, so a change of its state notifies
 * all waiters. The two ways to end differ: `finish` lets queued bytes drain first, while `close`
 * discards them.
 */
#include "tessel/llm/stream_body.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace orvane::tessel::llm {

const Error& lineTooLong() {
  // One static instance, so callers can recognise this failure with `isError`.
  static const Error e = Error::sentinel("stream line too long");
  return e;
}

// ---- StringReader

Result<size_t> StringReader::read(const Context& ctx, char* buf, size_t size) {
  if (auto err = ctx.err()) return err;
  // At the end of the text this is 0, which readers take as the end. Five bytes with a step of 2
  // are read as 2, 2, 1 and then 0.
  size_t n = std::min(size, data_.size() - pos_);
  if (step_ > 0) n = std::min(n, step_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- BodyPipe

Context::Registration BodyPipe::wakeOnDone(const Context& ctx) {
  // The weak pointer keeps a pending callback from prolonging the pipe's life or touching a
  // destroyed one.
  std::weak_ptr<BodyPipe> weak = weak_from_this();
  return ctx.onDone([weak] {
    if (auto self = weak.lock()) {
      // Taking the lock before notifying closes the gap in which a waiter has tested its condition
      // but is not yet asleep, and would miss the wake-up.
      std::lock_guard<std::mutex> lk(self->mu_);
      self->cv_.notify_all();
    }
  });
}

bool BodyPipe::push(const Context& ctx, std::string_view data) {
  if (data.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    return !closed_;
  }
  // Wakes a waiting writer when the transfer's context ends.
  Context::Registration reg = wakeOnDone(ctx);
  // Locked after the registration is made and, as locals die in reverse order, released before it
  // is dropped, so the callback never meets a lock held by its own thread.
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] {
    // At a capacity of 256 KiB with 200 KiB queued, a 100 KiB write waits for room; a 300 KiB
    // write can pass only through the `buffered_ == 0` case.
    return closed_ || finished_ || buffered_ == 0 || buffered_ + data.size() <= capacity_ || ctx.done();
  });
  if (closed_ || finished_ || ctx.done()) return false;
  chunks_.emplace_back(data);
  buffered_ += data.size();
  cv_.notify_all();
  return true;
}

void BodyPipe::finish(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  finished_ = true;
  err_ = err;
  cv_.notify_all();
}

Result<size_t> BodyPipe::read(const Context& ctx, char* buf, size_t size) {
  if (size == 0) return size_t{0};
  Context::Registration reg = wakeOnDone(ctx);
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return buffered_ > 0 || finished_ || closed_ || ctx.done(); });
  // Tested before the end states, so queued bytes are delivered even when the context has ended.
  if (buffered_ > 0) {
    size_t n = 0;
    while (n < size && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      size_t take = std::min(size - n, front.size() - offset_);
      std::memcpy(buf + n, front.data() + offset_, take);
      n += take;
      offset_ += take;
      // A chunk leaves the queue only when used up: reading "abcdef" with size 4 gives "abcd" and
      // sets `offset_` to 4, and the next read starts at "ef".
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    buffered_ -= n;
    cv_.notify_all();
    return n;
  }
  if (closed_) return Error("read on closed body");
  if (finished_) {
    if (err_) return err_;
    return size_t{0};
  }
  return ctx.err();
}

void BodyPipe::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  chunks_.clear();
  // Zeroed with the queue, so that a later `read` reaches the closed error instead of the copy
  // loop.
  buffered_ = 0;
  offset_ = 0;
  cv_.notify_all();
}

size_t BodyPipe::buffered() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buffered_;
}

// ---- StreamingTransfer

struct StreamingTransfer::Shared {
  // Guards the fields below, which the transfer thread writes and `start` reads.
  std::mutex mu;
  std::condition_variable cv;
  bool headersIn = false;
  bool done = false;
  int status = 0;
  http::Headers headers;
  Error err;  // the request failed before the headers came
};

Result<std::unique_ptr<StreamingTransfer>> StreamingTransfer::start(const Context& ctx, http::Request req,
                                                                     size_t capacity) {
  std::unique_ptr<StreamingTransfer> t(new StreamingTransfer());
  auto [tctx, cancel] = Context::withCancel(ctx);
  t->cancel_ = cancel;
  t->shared_ = std::make_shared<Shared>();
  t->pipe_ = std::make_shared<BodyPipe>(capacity);
  auto sh = t->shared_;
  auto pipe = t->pipe_;
  Context transferCtx = tctx;
  // Captures the shared pointers and not `t`, so the thread does not depend on the
  // `StreamingTransfer` object's address.
  t->thread_ = std::thread([sh, pipe, transferCtx, req = std::move(req)] {
    bool stoppedByContext = false;
    auto setHeaders = [&](int status, const http::Headers& headers) {
      std::lock_guard<std::mutex> lk(sh->mu);
      // The first call wins; the one made after a successful transfer matters only if the header
      // callback never ran.
      if (sh->headersIn) return;
      sh->status = status;
      sh->headers = headers;
      sh->headersIn = true;
      sh->cv.notify_all();
    };
    auto res = http::sendStreaming(
        transferCtx, req, [&](const http::Response& r) { setHeaders(r.status, r.headers); },
        [&](std::string_view data) {
          if (pipe->push(transferCtx, data)) return true;
          if (transferCtx.done()) stoppedByContext = true;
          return false;
        });
    if (!res.ok()) {
      pipe->finish(res.error());
      std::lock_guard<std::mutex> lk(sh->mu);
      // Once the headers are in, `start` may have returned, so a later failure reaches the reader
      // through the pipe alone.
      if (!sh->headersIn) sh->err = res.error();
    } else {
      // A transfer stopped because its context ended is a broken body, not a complete one.
      pipe->finish(stoppedByContext ? transferCtx.err() : Error());
      setHeaders(res->status, res->headers);
    }
    std::lock_guard<std::mutex> lk(sh->mu);
    sh->done = true;
    sh->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->headersIn || sh->done; });
    if (sh->headersIn) {
      t->status_ = sh->status;
      t->headers_ = sh->headers;
      return t;
    }
  }
  // Read without the lock: the wait ended on `done`, which the thread sets after its last write to
  // `err`.
  Error err = sh->err ? sh->err : Error("stream request ended without an answer");
  t->close();
  return err;
}

StreamingTransfer::~StreamingTransfer() { close(); }

void StreamingTransfer::close() {
  // Cancelling and closing the pipe must come before the join, since the thread may be blocked in
  // `push` on a full queue and would otherwise never finish.
  if (cancel_) cancel_();
  if (pipe_) pipe_->close();
  if (thread_.joinable()) thread_.join();
}

std::string StreamingTransfer::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // HTTP header names ignore case. The first match wins, and an absent header gives an empty
    // string.
    if (text::toLower(k) == text::toLower(name)) return v;
  }
  return {};
}

// ---- LineReader

std::optional<std::string> LineReader::next() {
  if (stopped_) return std::nullopt;
  char tmp[16 * 1024];
  for (;;) {
    size_t pos = buf_.find('\n', scanned_);
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buf_.size();
    if (eof_) {
      // Leftover text is returned once as the last line; a body ending in "\n" leaves nothing
      // here, so no extra empty line follows.
      stopped_ = true;
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Reached only when no "\n" was found. With a limit of 65536, 65535 characters and their "\n"
    // pass, while 65536 bytes without one fail.
    if (buf_.size() >= max_) {
      err_ = lineTooLong();
      stopped_ = true;
      return std::nullopt;
    }
    // Keeps `buf_` within `max_`. The check above makes this at least 1, so a read of 0 can only
    // mean the end.
    size_t want = std::min(sizeof(tmp), max_ - buf_.size());
    auto r = src_.read(ctx_, tmp, want);
    if (!r.ok()) {
      // The unfinished line in `buf_` is not handed out, so a broken body cannot pass off a cut
      // line as a whole one.
      err_ = r.error();
      stopped_ = true;
      return std::nullopt;
    }
    if (*r == 0) {
      eof_ = true;
    } else {
      buf_.append(tmp, *r);
    }
  }
}

}  // namespace orvane::tessel::llm
