// Reading a streamed HTTP reply body as it arrives.
//
// libcurl pushes the body into a callback on its own thread; the token stream pulls it from
// the caller's thread. `BodyPipe` sits between the two: a queue bounded in bytes, so a slow
// reader holds the transfer back instead of letting the body pile up in memory.
// `StreamingTransfer` runs one request on its own thread and feeds a pipe; `LineReader`
// cuts the pulled bytes into lines with a bounded line buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"

namespace orvane::tessel::llm {

// A source of bytes pulled by one reader. `read` blocks until at least one byte is there,
// the source has ended (0), it failed (its error), or `ctx` ended (the context's error).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(const Context& ctx, char* buf, size_t size) = 0;
};

// A fixed text, read in slices of at most `step` bytes (0: as much as asked).
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t step = 0) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(const Context& ctx, char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

// A byte-bounded queue from one writer thread to one reader thread. Always held by a
// shared_ptr (waits register context callbacks that must not outlive it).
class BodyPipe : public ByteReader, public std::enable_shared_from_this<BodyPipe> {
 public:
  static constexpr size_t kDefaultCapacity = 256 * 1024;
  explicit BodyPipe(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Writer: queues `data`, waiting while the queue is full. A write larger than the whole
  // capacity is taken once the queue is empty. Returns false (data dropped) once the reader
  // closed the pipe or `ctx` ended.
  bool push(const Context& ctx, std::string_view data);
  // Writer: the body is complete (empty error) or broke off (the error). Only the first
  // call counts; the reader sees queued bytes first, then the end or the error.
  void finish(const Error& err);

  Result<size_t> read(const Context& ctx, char* buf, size_t size) override;
  // Reader: no more reading; a waiting or later `push` returns false at once.
  void close();

  size_t buffered() const;

 private:
  // Wakes every waiter when `ctx` ends, for as long as the registration lives.
  Context::Registration wakeOnDone(const Context& ctx);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;    // consumed bytes of chunks_.front()
  size_t buffered_ = 0;  // unread bytes in chunks_
  bool finished_ = false;
  bool closed_ = false;
  Error err_;
};

// One streaming request on a thread of its own. `start` returns once the reply's status and
// headers are in (or the request failed before them); the body then flows through `body()`.
class StreamingTransfer {
 public:
  static Result<std::unique_ptr<StreamingTransfer>> start(const Context& ctx, http::Request req,
                                                          size_t capacity = BodyPipe::kDefaultCapacity);
  ~StreamingTransfer();
  StreamingTransfer(const StreamingTransfer&) = delete;
  StreamingTransfer& operator=(const StreamingTransfer&) = delete;

  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const;
  ByteReader& body() { return *pipe_; }

  // Stops the transfer (if still running) and waits for its thread. Safe to call twice.
  void close();

 private:
  StreamingTransfer() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<BodyPipe> pipe_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  int status_ = 0;
  http::Headers headers_;
};

// Cuts a byte source into lines. A line ends at "\n"; the "\n" and one "\r" before it are
// not part of it; a last line without "\n" still counts. A line (with its end) longer than
// `maxLine` bytes stops the reader with an error.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineReader(ByteReader& source, size_t maxLine = kMaxLine) : src_(source), max_(maxLine) {}

  // Context for the reads that follow (the reader's own; background when never set).
  void setContext(const Context& ctx) { ctx_ = ctx; }
  // The next line; nullopt at the end or on an error (see err()).
  std::optional<std::string> next();
  const Error& err() const { return err_; }

 private:
  ByteReader& src_;
  size_t max_;
  Context ctx_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool eof_ = false;
  bool stopped_ = false;
  Error err_;
};

// The error a line longer than the line buffer gives.
const Error& lineTooLong();

}  // namespace orvane::tessel::llm
